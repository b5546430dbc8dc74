/*
 * Keeps the station's queued run records, the records the line database refused, and a last_error
 * value in one SQLite file. Every public method takes `mutex_` and prepares its statement anew, so
 * one Outbox can be used from several threads. Remove and SetAside change several rows and go
 * through InTransaction; the other writes are single statements. LimitWaits replaces the lock wait
 * that Open set up with one bounded by a deadline and a stop flag.
 */
#include "linedb/outbox.h"

#include "platform/shared_sqlite.h"

#include <sqlite3.h>

#include <ctime>
#include <functional>

namespace nvl::linedb {
namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS outbox ("
    "  seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  run_id TEXT NOT NULL UNIQUE,"
    "  station TEXT NOT NULL,"
    "  record TEXT NOT NULL,"
    "  queued_at INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS refused ("
    "  run_id TEXT PRIMARY KEY,"
    "  station TEXT NOT NULL,"
    "  record TEXT NOT NULL,"
    "  reason TEXT NOT NULL,"
    "  refused_at INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS state ("
    "  key TEXT PRIMARY KEY,"
    "  value TEXT NOT NULL);";

// Owns one prepared statement. A failed prepare leaves it null, which tests false, and finalizing
// null does nothing.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  explicit operator bool() const { return stmt_ != nullptr; }
  sqlite3_stmt* get() const { return stmt_; }
  void Bind(int i, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so `text` may go away before the step runs.
    sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Reads the text before asking for its byte count, the order SQLite needs for the count to be that
// of the text. A NULL column gives an empty string.
std::string Text(sqlite3_stmt* s, int i) {
  const auto* p = sqlite3_column_text(s, i);
  return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(s, i))
           : std::string();
}

}  // namespace

std::unique_ptr<Outbox> Outbox::Open(const std::string& path, std::string& error, int busy_ms) {
  // Several processes of the station may write at once (four in the line's tests).
  sqlite3* db = OpenSharedSqlite(path, "PRAGMA synchronous=FULL;", kSchema, busy_ms, error);
  return db ? std::unique_ptr<Outbox>(new Outbox(db, path)) : nullptr;
}

Outbox::Outbox(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}

void Outbox::LimitWaits(std::chrono::steady_clock::time_point deadline,
                        const std::atomic<bool>* stop) {
  std::lock_guard lock(mutex_);
  wait_deadline_ = deadline;
  wait_stop_ = stop;
  // A busy handler replaces any busy timeout set on the handle, so from here on `busy_ms` no
  // longer applies. Returning 0 gives the waiting step SQLITE_BUSY; returning 1 retries it after a
  // 5 ms sleep.
  sqlite3_busy_handler(
      db_,
      [](void* self, int) {
        const auto* o = static_cast<const Outbox*>(self);
        if ((o->wait_stop_ != nullptr && o->wait_stop_->load()) ||
            std::chrono::steady_clock::now() >= o->wait_deadline_)
          return 0;
        sqlite3_sleep(5);
        return 1;
      },
      this);
}

Outbox::~Outbox() {
  sqlite3_close(db_);
}

bool Outbox::Put(const OutboxRow& row, std::string& error) {
  std::lock_guard lock(mutex_);
  // A run_id already queued is left alone and the call still returns true, so the first record
  // queued for a run is the one kept.
  Statement st(db_,
               "INSERT INTO outbox(run_id, station, record, queued_at) VALUES(?1, ?2, ?3, ?4) "
               "ON CONFLICT(run_id) DO NOTHING");
  if (st) {
    st.Bind(1, row.run_id);
    st.Bind(2, row.station);
    st.Bind(3, row.record);
    // Queued time in whole seconds since the epoch.
    sqlite3_bind_int64(st.get(), 4, static_cast<int64_t>(std::time(nullptr)));
    if (sqlite3_step(st.get()) == SQLITE_DONE) return true;
  }
  error = sqlite3_errmsg(db_);
  return false;
}

bool Outbox::Peek(int limit, std::vector<OutboxRow>& rows, std::string& error) {
  // Cleared before anything else, so a failure leaves the caller no stale rows.
  rows.clear();
  std::lock_guard lock(mutex_);
  // The order of seq is the order of Put. A negative `limit` means no limit to SQLite.
  Statement st(db_, "SELECT run_id, station, record FROM outbox ORDER BY seq LIMIT ?1");
  if (st) {
    sqlite3_bind_int(st.get(), 1, limit);
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW)
      rows.push_back({Text(st.get(), 0), Text(st.get(), 1), Text(st.get(), 2)});
    // Any result other than SQLITE_DONE, a busy timeout included, ends the read with an error, and
    // `rows` keeps the rows read before it.
    if (rc == SQLITE_DONE) return true;
  }
  error = sqlite3_errmsg(db_);
  return false;
}

bool Outbox::InTransaction(const std::function<bool()>& body, std::string& error) {
  // BEGIN IMMEDIATE takes the write lock at the start, so any wait for another process happens
  // here and not halfway through the body.
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK) {
    const bool ok = body();
    // The message is the connection's last error, which is the failing step's when the body failed
    // on a SQLite call.
    if (!ok) error = sqlite3_errmsg(db_);
    if (ok && sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    if (ok) error = sqlite3_errmsg(db_);
    // Run after a failed body or a failed commit, so a failure leaves none of the body's changes.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
  }
  error = sqlite3_errmsg(db_);
  return false;
}

bool Outbox::Remove(const std::vector<std::string>& run_ids, std::string& error) {
  std::lock_guard lock(mutex_);
  return InTransaction(
      [&] {
        Statement st(db_, "DELETE FROM outbox WHERE run_id = ?1");
        bool ok = static_cast<bool>(st);
        // A run_id that is not in the outbox deletes nothing and still counts as success.
        for (size_t i = 0; ok && i < run_ids.size(); ++i) {
          st.Bind(1, run_ids[i]);
          ok = sqlite3_step(st.get()) == SQLITE_DONE;
          // Resetting lets the same prepared delete run for the next id. The next Bind replaces
          // the old value.
          sqlite3_reset(st.get());
        }
        return ok;
      },
      error);
}

bool Outbox::SetAside(const std::string& run_id, const std::string& reason, std::string& error) {
  std::lock_guard lock(mutex_);
  return InTransaction(
      [&] {
        // Copies the row from the outbox table, so an unknown run_id inserts nothing and the call
        // still returns true. A run already refused keeps its first record and only gets the new
        // reason and time.
        Statement keep(db_,
                       "INSERT INTO refused(run_id, station, record, reason, refused_at) "
                       "SELECT run_id, station, record, ?2, ?3 FROM outbox WHERE run_id = ?1 "
                       "ON CONFLICT(run_id) DO UPDATE SET reason = ?2, refused_at = ?3");
        Statement drop(db_, "DELETE FROM outbox WHERE run_id = ?1");
        if (!keep || !drop) return false;
        keep.Bind(1, run_id);
        keep.Bind(2, reason);
        sqlite3_bind_int64(keep.get(), 3, static_cast<int64_t>(std::time(nullptr)));
        drop.Bind(1, run_id);
        // The copy runs before the delete, so the record is never in neither table, and both steps
        // sit in one transaction.
        return sqlite3_step(keep.get()) == SQLITE_DONE && sqlite3_step(drop.get()) == SQLITE_DONE;
      },
      error);
}

int64_t Outbox::RefusedCount() {
  std::lock_guard lock(mutex_);
  Statement st(db_, "SELECT count(*) FROM refused");
  // A failed prepare or step gives -1; an empty table gives 0.
  if (!st || sqlite3_step(st.get()) != SQLITE_ROW) return -1;
  return sqlite3_column_int64(st.get(), 0);
}

int64_t Outbox::Count() {
  std::lock_guard lock(mutex_);
  Statement st(db_, "SELECT count(*) FROM outbox");
  if (!st || sqlite3_step(st.get()) != SQLITE_ROW) return -1;
  return sqlite3_column_int64(st.get(), 0);
}

void Outbox::SetLastError(const std::string& error) {
  std::lock_guard lock(mutex_);
  Statement st(db_,
               "INSERT INTO state(key, value) VALUES('last_error', ?1) "
               "ON CONFLICT(key) DO UPDATE SET value = ?1");
  if (!st) return;
  st.Bind(1, error);
  // The result of the step is not checked, so a failed write leaves the earlier value.
  sqlite3_step(st.get());
}

std::string Outbox::LastError() {
  std::lock_guard lock(mutex_);
  Statement st(db_, "SELECT value FROM state WHERE key = 'last_error'");
  // Empty both when no error was ever stored and when the read failed.
  if (!st || sqlite3_step(st.get()) != SQLITE_ROW) return {};
  return Text(st.get(), 0);
}

}  // namespace nvl::linedb
