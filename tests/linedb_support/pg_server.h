// A real PostgreSQL 15 server for the line database's tests: initdb in a temporary folder, the
// server on a Unix socket in that folder only (no TCP port), stopped and removed at the end.
// PostgreSQL refuses to run as root: as root the server runs as the `postgres` user the
// package creates (runuser), the folder owned by it; otherwise as the test's own user.
//
// The cluster has a superuser `linedb_admin`, a database `line` with the schema applied (unless
// asked not to), and a role `station` that may only call linedb.ingest and read; passwords are
// in a password file of the test's own (scram-sha-256 over the socket).
#pragma once

#include <string>

#include "linedb/pg_session.h"

namespace nvl::test {

inline constexpr const char* kPgBin = "/usr/lib/postgresql/15/bin";

class PgServer {
 public:
  // Why the server cannot run here (empty: it can): the test skips with it.
  static std::string MissingReason();

  // Creates and starts the cluster; `schema_version` 0 applies the latest, -1 none.
  explicit PgServer(int schema_version = 0);
  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& dir() const { return dir_; }

  bool Start();
  bool Stop();

  // Connection strings (keyword form) through the password file.
  std::string StationConninfo(const std::string& dbname = "line") const;
  std::string AdminConninfo(const std::string& dbname = "line") const;
  // A password file of the test's own with the station's password replaced by `password`.
  std::string ConninfoWithPassfile(const std::string& passfile_text) const;

  // Runs `sql` as the superuser in `line`; the rows of its last result.
  linedb::PgResult Admin(const std::string& sql) const;
  // The single value of a one-row, one-column query (empty when it failed).
  std::string Value(const std::string& sql) const;

 private:
  bool Run(const std::string& command) const;
  std::string dir_;
  std::string error_;
  bool root_ = false;
};

// A Unix socket at `dir`/.s.PGSQL.5432, where a server's would be, that takes connections and
// never answers.
class SilentServer {
 public:
  explicit SilentServer(const std::string& dir);
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  bool ok() const { return fd_ >= 0; }
  // Waits (at most 60 s) until a client's connection is waiting; false when none came.
  bool WaitForAClient() const;
  // Closes the socket: a connection waiting on it is reset.
  void Close();

 private:
  int fd_ = -1;
};

}  // namespace nvl::test
