/*
 * Checks that OpenSharedSqlite waits for another connection that holds the write lock on a
 * database it is still creating, and then switches the database to WAL. It also checks that the
 * open gives up with SQLite's own message when that lock is never released. The fixture's other_
 * connection takes the lock in SetUp and holds it until a test commits or TearDown closes it.
 */
#include "platform/shared_sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "support/sim_fixture.h"

namespace nvl::test {
namespace {

constexpr const char* kSchema = "CREATE TABLE IF NOT EXISTS rows (x INTEGER);";

// Returns the first column of the first row as text. It is empty when the prepare or the step
// fails, or when no row comes.
std::string Value(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  std::string value;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    value = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  return value;
}

// Another process of the station is creating the same database: it writes in the database's
// first journal mode, which the switch to WAL cannot wait for with SQLite's own busy wait.
class SharedSqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(dir_.File("shared.db").c_str(), &other_), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once, and the table's creation stays uncommitted.
    ASSERT_EQ(sqlite3_exec(other_, "BEGIN IMMEDIATE; CREATE TABLE IF NOT EXISTS rows (x INTEGER);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  void TearDown() override { sqlite3_close(other_); }

  TempDir dir_;
  sqlite3* other_ = nullptr;
};

TEST_F(SharedSqliteTest, OpeningWaitsForAnotherProcessCreatingTheDatabase) {
  sqlite3* db = nullptr;
  std::string error;
  // Opens on another thread so this thread can release the lock while the open is waiting; 10000
  // is the wait limit passed in.
  std::thread opener(
      [&] { db = OpenSharedSqlite(dir_.File("shared.db"), "", kSchema, 10000, error); });
  // Gives the opener time to be waiting before the commit releases the lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(sqlite3_exec(other_, "INSERT INTO rows VALUES (7); COMMIT;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  opener.join();
  ASSERT_NE(db, nullptr) << error;
  // The switch to WAL happened after the wait, and the row committed by the other connection is
  // visible.
  EXPECT_EQ(Value(db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(Value(db, "SELECT x FROM rows"), "7");
  sqlite3_close(db);
}

TEST_F(SharedSqliteTest, ALockThatIsNeverReleasedFailsTheOpenWithSQLitesReason) {
  std::string error;
  // The 100 wait limit is far shorter than the lock, which is held until TearDown.
  EXPECT_EQ(OpenSharedSqlite(dir_.File("shared.db"), "", kSchema, 100, error), nullptr);
  EXPECT_EQ(error, "database is locked");
}

}  // namespace
}  // namespace nvl::test
