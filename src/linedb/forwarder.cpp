#include "linedb/forwarder.h"

#include <nlohmann/json.hpp>

#include "linedb/config.h"
#include "linedb/pg_session.h"

namespace nvl::linedb {
namespace {

// The batch as linedb.ingest takes it: [{"station": ..., "record": <the line as written>}].
std::string BatchText(const std::vector<OutboxRow>& rows) {
  std::string text = "[";
  for (const OutboxRow& row : rows) {
    if (text.size() > 1) text += ',';
    text +=
        "{\"station\":" + nlohmann::json(row.station).dump() + ",\"record\":" + row.record + "}";
  }
  return text + "]";
}

std::string ServerError(const PgResult& r) {
  // The function is missing when the schema was never applied.
  if (r.sqlstate == "42883" || r.sqlstate == "3F000")
    return r.error + " (apply the schema: nvl-linedb schema)";
  return r.error;
}

// The server refused the batch for what a record holds, not for the connection or the schema.
bool DataRefused(const PgResult& r) {
  return r.sqlstate.size() == 5 &&
         (r.sqlstate.rfind("22", 0) == 0 || r.sqlstate.rfind("23", 0) == 0);
}

}  // namespace

ForwardReport Forward(Outbox& outbox, const std::string& conninfo, const ForwardOptions& options) {
  const Deadline deadline = std::chrono::steady_clock::now() + options.budget;
  ForwardReport report;
  std::vector<OutboxRow> rows;
  std::string error;
  PgSession session;
  session.SetStop(options.stop);
  int batch = options.batch;
  std::string refusals;
  for (;;) {
    if (!outbox.Peek(batch, rows, error)) {
      report.error = "outbox " + outbox.path() + ": " + error;
      break;
    }
    if (rows.empty()) break;
    if (session.stopped()) {
      report.error = kStoppedError;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      report.error = "out of time with records still waiting";
      break;
    }
    if (!session.connected() && !session.Connect(conninfo, deadline, error)) {
      report.error = error;
      break;
    }
    const PgResult r = session.Exec("SELECT linedb.ingest($1::jsonb)", {BatchText(rows)}, deadline);
    if (!r.ok && DataRefused(r) && rows.size() > 1) {
      batch = 1;  // find the record it refuses
      continue;
    }
    if (!r.ok && DataRefused(r)) {
      if (!outbox.SetAside(rows.front().run_id, r.error, error)) {
        report.error = "outbox " + outbox.path() + ": " + error;
        break;
      }
      batch = options.batch;
      refusals += (refusals.empty() ? "" : "; ") + std::string("record ") + rows.front().run_id +
                  " refused by the line database and set aside: " +
                  r.error.substr(0, r.error.find(" CONTEXT:"));  // the reason, not its SQL
      continue;
    }
    if (!r.ok) {
      report.error = ServerError(r);
      break;
    }
    if (options.after_commit) options.after_commit(rows.size());
    std::vector<std::string> ids;
    for (const OutboxRow& row : rows)
      ids.push_back(row.run_id);
    if (!outbox.Remove(ids, error)) {
      report.error = "outbox " + outbox.path() + ": " + error;
      break;
    }
    report.sent += static_cast<int64_t>(rows.size());
  }
  if (!refusals.empty())
    report.error = refusals + (report.error.empty() ? "" : "; " + report.error);
  report.error = RedactSecrets(report.error);
  report.waiting = outbox.Count();
  report.refused = outbox.RefusedCount();
  outbox.SetLastError(report.error);
  return report;
}

}  // namespace nvl::linedb
