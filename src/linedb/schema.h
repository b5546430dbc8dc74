// The line database's schema: the SQL files of sql/linedb/ (built into the program), applied in
// order, each in one transaction that also records its version in linedb.schema_version.
// Applying is idempotent: versions already there are skipped; two stations applying at once are
// ordered by an advisory lock.
#pragma once

#include <string>
#include <vector>

#include "linedb/pg_session.h"

namespace nvl::linedb {

struct SchemaStep {
  int version;
  const char* name;  // the file's name
  const char* sql;
};

// Every version, in order (generated from sql/linedb/*.sql).
const std::vector<SchemaStep>& SchemaSteps();
int LatestSchemaVersion();

// The server's schema version: 0 when none is applied, -1 when it could not be read (`error`).
int ServerSchemaVersion(PgSession& session, Deadline deadline, std::string& error);

// Brings the connected database up to `target` (0: the latest).  `applied` gets the versions
// applied by this call.  False with `error` when a step failed (that step left nothing).
bool ApplySchema(PgSession& session, int target, Deadline deadline, std::vector<int>& applied,
                 std::string& error);

}  // namespace nvl::linedb
