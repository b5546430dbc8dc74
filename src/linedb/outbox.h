// The station's outbox: run records waiting for the line database, in a SQLite database of the
// station's own (NVL7310LineDb.outbox.db beside the run records unless the config names
// another).  A record is committed here in the same step that appends its JSON line, and leaves
// only after the line database has committed it (linedb/forwarder.h).
//
// Decisions of this implementation (also in docs/line-database.md):
//   - Keyed by the record's run_id: queuing a run_id again keeps the first record.
//   - Every write is its own SQLite transaction in WAL mode with synchronous=FULL: a record the
//     outbox said it holds survives a power cut.  Several processes of one station may share the
//     outbox (a run and a forwarding timer): SQLite's locks order them, with a busy wait.
//   - The last forward's error and time are kept in the outbox too, so a status command and the
//     next run see them.
//   - A record the line database refuses (its data, not the connection) is set aside in the
//     outbox's `refused` table with the server's reason, so it no longer holds the records
//     queued after it; it is never deleted (docs/line-database.md).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct sqlite3;

namespace nvl::linedb {

struct OutboxRow {
  std::string run_id;
  std::string station;
  std::string record;  // the JSON line, without its "\n"
};

class Outbox {
 public:
  // Opens (creating it and its folder when needed) the outbox at `path`; null with `error` set
  // when it cannot be opened.  Each step waits up to `busy_ms` for another process's lock.
  static std::unique_ptr<Outbox> Open(const std::string& path, std::string& error,
                                      int busy_ms = 10000);
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Commits one record.  False with `error` when it is not in the outbox.
  bool Put(const OutboxRow& row, std::string& error);
  // The oldest `limit` records, in the order they were queued.
  bool Peek(int limit, std::vector<OutboxRow>& rows, std::string& error);
  // Deletes the records of `run_ids` in one transaction.
  bool Remove(const std::vector<std::string>& run_ids, std::string& error);
  // Records waiting; -1 when the outbox cannot be read.
  int64_t Count();
  // Moves the record of `run_id` to the refused records, with the server's `reason`.
  bool SetAside(const std::string& run_id, const std::string& reason, std::string& error);
  // Records set aside; -1 when the outbox cannot be read.
  int64_t RefusedCount();

  // The last forward's outcome: its error (empty when it succeeded) and when it happened.
  void SetLastError(const std::string& error);
  std::string LastError();

  const std::string& path() const { return path_; }

  // From now on a wait for another process's lock ends at `deadline`, or as soon as `*stop`
  // turns true (null: no stop): a forward's outbox work is bounded by the forward's limit.
  void LimitWaits(std::chrono::steady_clock::time_point deadline, const std::atomic<bool>* stop);

 private:
  Outbox(sqlite3* db, std::string path);
  // Runs `body` in one write transaction; `mutex_` is held by the caller.
  bool InTransaction(const std::function<bool()>& body, std::string& error);
  sqlite3* db_;
  std::string path_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point wait_deadline_;
  const std::atomic<bool>* wait_stop_ = nullptr;
};

}  // namespace nvl::linedb
