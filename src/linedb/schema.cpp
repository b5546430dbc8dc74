#include "linedb/schema.h"

namespace nvl::linedb {
namespace {

// Any key shared by the line's stations: one applier at a time.
constexpr const char* kLock = "SELECT pg_advisory_lock(7310)";
constexpr const char* kUnlock = "SELECT pg_advisory_unlock(7310)";

}  // namespace

int LatestSchemaVersion() {
  return SchemaSteps().empty() ? 0 : SchemaSteps().back().version;
}

int ServerSchemaVersion(PgSession& session, Deadline deadline, std::string& error) {
  // The version table is looked for first: a query naming a missing table fails as a whole.
  PgResult r =
      session.Exec("SELECT to_regclass('linedb.schema_version') IS NOT NULL", {}, deadline);
  if (r.ok && !r.rows.empty() && r.rows[0][0] == "t")
    r = session.Exec("SELECT coalesce(max(version), 0) FROM linedb.schema_version", {}, deadline);
  else if (r.ok)
    return 0;
  if (!r.ok || r.rows.empty()) {
    error = r.ok ? "no schema version" : r.error;
    return -1;
  }
  return std::stoi(r.rows[0][0]);
}

bool ApplySchema(PgSession& session, int target, Deadline deadline, std::vector<int>& applied,
                 std::string& error) {
  if (target <= 0) target = LatestSchemaVersion();
  PgResult r = session.Exec(kLock, {}, deadline);
  if (!r.ok) {
    error = r.error;
    return false;
  }
  const int current = ServerSchemaVersion(session, deadline, error);
  bool ok = current >= 0;
  for (const SchemaStep& step : SchemaSteps()) {
    if (!ok || step.version <= current || step.version > target) continue;
    // A script of several statements sent without parameters runs as one transaction.
    r = session.Exec(std::string("BEGIN;\n") + step.sql + "\nCOMMIT;", {}, deadline);
    if (!r.ok) {
      error = std::string(step.name) + ": " + r.error;
      session.Exec("ROLLBACK", {}, deadline);
      ok = false;
      break;
    }
    applied.push_back(step.version);
  }
  if (session.connected()) session.Exec(kUnlock, {}, deadline);
  return ok;
}

}  // namespace nvl::linedb
