// The outbox's spool: where a run's record waits when the outbox cannot take it at once (another
// process holds its lock: a forward stopped with Ctrl-Z, a backup, an open sqlite3 session), so
// the run is neither held up nor its record missed by the line database.
//
// Decisions of this implementation (also in docs/line-database.md):
//   - One file beside the outbox, `<outbox>.spool`, one JSON object per line ({"run_id",
//     "station", "record"}), each line appended whole under an exclusive flock and fsync'd
//     before the run goes on.
//   - A forward first moves the spool into the outbox: it renames the file (under the same lock)
//     to `<outbox>.spool.<16 random hex digits>` (never over an existing file), puts each record
//     in the outbox (a run_id already there is
//     kept as it was) and deletes the file once every record is in.  A file left by a forward
//     that died is moved by the next one; a record put twice is queued once.
//   - A line cut short (a process killed in its write, before it was told the record was kept)
//     is skipped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "linedb/outbox.h"

namespace nvl::linedb {

// Appends `row` to the spool of the outbox at `outbox_path`.  False with `error` otherwise.
bool AppendToSpool(const std::string& outbox_path, const OutboxRow& row, std::string& error);

// Moves every spooled record into `outbox`, before `deadline` and until `*stop` turns true (a
// null `stop`: no stop).  Returns the records still spooled (0 when all moved); `error` says why
// some are left.
int64_t MoveSpoolIntoOutbox(Outbox& outbox, std::chrono::steady_clock::time_point deadline,
                            const std::atomic<bool>* stop, std::string& error);

// The records spooled beside the outbox at `outbox_path` (for the status line).
int64_t SpooledCount(const std::string& outbox_path);

}  // namespace nvl::linedb
