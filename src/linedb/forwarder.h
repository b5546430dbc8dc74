// The forwarder: sends the outbox's records to the line database in batches and deletes them
// locally only after the server has committed them.
//
// Decisions of this implementation (also in docs/line-database.md):
//   - Exactly once by run_id: each batch is one call of linedb.ingest, one statement and so one
//     server transaction, which inserts each run with ON CONFLICT (run_id) DO NOTHING.  The local
//     delete follows the server's answer; a forwarder killed between the two sends the batch
//     again next time, and the server stores none of it twice.
//   - Bounded: everything (connect, every batch) happens before one deadline; a server that
//     never answers costs the deadline and nothing more.  Records left over wait for the next
//     forward.
//   - Nothing to send: no connection is made.
//   - The outcome's error (empty when all went well) is kept in the outbox for the status line.
//   - A batch the server refuses for its data (SQLSTATE classes 22 and 23: a value the record's
//     field cannot hold) is sent again one record at a time; a record refused on its own is set
//     aside in the outbox with the server's reason, so one bad record never holds the line's
//     others back.  The connection's and the schema's errors leave every record waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "linedb/outbox.h"

namespace nvl::linedb {

struct ForwardOptions {
  std::chrono::milliseconds budget{3000};
  int batch = 100;
  // Called after the server committed a batch of `count` records and before they leave the
  // outbox (test support: the moment a killed forwarder duplicates nothing).
  std::function<void(size_t count)> after_commit;
  // Set: once true, the forward ends within a moment, as at its deadline (the process is
  // ending).  What the server committed and the outbox still holds is sent again next time.
  const std::atomic<bool>* stop = nullptr;
};

struct ForwardReport {
  int64_t sent = 0;     // records the server took from this forward (stored, or had already)
  int64_t waiting = 0;  // records left in the outbox; -1 when it could not be read
  int64_t refused = 0;  // records set aside in the outbox (by this and earlier forwards)
  std::string error;    // empty when the forward ended with nothing left to do
};

// Sends what `outbox` holds to the database of `conninfo`.  The error is redacted.
ForwardReport Forward(Outbox& outbox, const std::string& conninfo, const ForwardOptions& options);

}  // namespace nvl::linedb
