// A SQLite database that several processes of one station share (the event store; the line
// database's outbox, which a run and a forwarding timer write at once).
#pragma once

#include <string>

struct sqlite3;

namespace nvl {

// Opens (creating it and its folder when needed) the database at `path` in WAL mode, runs
// `pragmas` and then `schema`, and waits up to `busy_ms` whenever another process holds a lock a
// step needs.  Null with `error` set when it cannot be opened.
//
// SQLite's busy wait does not cover the switch to WAL: while another process writes a database
// that is still in its first, rollback journal mode (it is creating it too), the switch fails at
// once with "database is locked".  Every opening step is therefore tried again until `busy_ms`.
sqlite3* OpenSharedSqlite(const std::string& path, const char* pragmas, const char* schema,
                          int busy_ms, std::string& error);

}  // namespace nvl
