// The station's outbox (SQLite): what it keeps, in which order, and how it fails.
#include <gtest/gtest.h>

#include <filesystem>

#include "linedb/outbox.h"
#include "support/sim_fixture.h"

namespace nvl::linedb {
namespace {

// Collects the run ids of up to 100 queued rows in the order Peek returns them; a failing Peek
// marks the test failed and leaves the list empty.
std::vector<std::string> Ids(Outbox& o) {
  std::vector<OutboxRow> rows;
  std::string error;
  EXPECT_TRUE(o.Peek(100, rows, error)) << error;
  std::vector<std::string> ids;
  for (const auto& r : rows)
    ids.push_back(r.run_id);
  return ids;
}

TEST(Outbox, KeepsRecordsInQueuedOrderOncePerRunIdAcrossReopening) {
  test::TempDir dir;
  std::string error;
  {
    // The first handle lives only inside this block, so it is closed before the reopen below and
    // the rows must come from the file.
    auto o = Outbox::Open(dir.File("sub/out.db"), error);
    ASSERT_TRUE(o) << error;
    ASSERT_TRUE(o->Put({"r-b", "ST1", "{\"n\":1}"}, error)) << error;
    ASSERT_TRUE(o->Put({"r-a", "ST1", "{\"n\":2}"}, error)) << error;
    // A run id queued again keeps its first record.
    ASSERT_TRUE(o->Put({"r-b", "ST1", "{\"n\":3}"}, error)) << error;
  }
  auto o = Outbox::Open(dir.File("sub/out.db"), error);
  ASSERT_TRUE(o) << error;
  // Queued order, not id order: r-b stays ahead of r-a, and the repeated r-b neither moved it nor
  // added a row.
  EXPECT_EQ(Ids(*o), (std::vector<std::string>{"r-b", "r-a"}));
  std::vector<OutboxRow> rows;
  // A limit of 1 returns only the oldest row, and its record is the first payload {"n":1}, not the
  // later {"n":3}.
  ASSERT_TRUE(o->Peek(1, rows, error));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].record, "{\"n\":1}");
  EXPECT_EQ(rows[0].station, "ST1");
  // Removing an id that was never queued ("r-unknown") does not make the call fail.
  ASSERT_TRUE(o->Remove({"r-b", "r-unknown"}, error)) << error;
  EXPECT_EQ(Ids(*o), (std::vector<std::string>{"r-a"}));
  EXPECT_EQ(o->Count(), 1);
}

TEST(Outbox, KeepsTheLastForwardsError) {
  test::TempDir dir;
  std::string error;
  auto o = Outbox::Open(dir.File("out.db"), error);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->LastError(), "");
  // Each call replaces the kept text; only the second survives.
  o->SetLastError("server closed the connection");
  o->SetLastError("no answer from the server in time");
  // Read through a second handle while `o` is still open, so the value is stored in the file.
  EXPECT_EQ(Outbox::Open(dir.File("out.db"), error)->LastError(),
            "no answer from the server in time");
}

TEST(Outbox, ThatCannotBeOpenedSaysWhy) {
  test::TempDir dir;
  // A directory standing where the database file should be makes Open fail and fill `error`.
  std::filesystem::create_directory(dir.File("out.db"));
  std::string error;
  EXPECT_FALSE(Outbox::Open(dir.File("out.db"), error));
  EXPECT_NE(error, "");
}

}  // namespace
}  // namespace nvl::linedb
