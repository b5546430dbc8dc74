/*
 * Builds, starts and tears down a throwaway PostgreSQL cluster for tests, and also provides a
 * socket that takes connections but never answers. The constructor runs initdb, writes the
 * password file, starts the server on a Unix socket inside its temporary folder, creates the
 * station role and the line database, and then can apply the schema and the grants. The first
 * failing step leaves its reason in error_ and skips the rest, so ok() tells whether the whole
 * setup worked. Every server command goes through Run, which hands it to the postgres user when
 * the process is root. The destructor stops the server and removes the folder, but only when
 * mkdtemp had succeeded.
 */
#include "linedb_support/pg_server.h"

#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "linedb/schema.h"

namespace nvl::test {
namespace {

constexpr const char* kAdminPassword = "admin-pw-7310";
constexpr const char* kStationPassword = "station-pw-7310";

// Each connect and statement here gets its own 30-second deadline on the steady clock, so a server
// that never answers fails that one step instead of hanging the test.
linedb::Deadline Soon() {
  return std::chrono::steady_clock::now() + std::chrono::seconds(30);
}

// Truncates, writes, then sets the mode; failures of the stream or of chmod are not reported.
// libpq ignores a password file readable by others, hence the 0600 the callers pass.
void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

}  // namespace

// Checks that initdb is executable first. As root, it also requires a postgres account, because
// Run hands every server command to it. An empty result means the constructor may be tried.
std::string PgServer::MissingReason() {
  if (::access((std::string(kPgBin) + "/initdb").c_str(), X_OK) != 0)
    return std::string("PostgreSQL 15 server binaries not found in ") + kPgBin +
           " (scripts/bootstrap installs postgresql-15)";
  if (::geteuid() == 0 && ::getpwnam("postgres") == nullptr)
    return "running as root and there is no postgres user to run the server as";
  return {};
}

PgServer::PgServer(int schema_version) {
  // Decided once, so Run and the ownership step below agree on whether commands go to the postgres
  // user.
  root_ = ::geteuid() == 0;
  // mkdtemp replaces the trailing X's in place, so afterwards tmpl holds the created folder's
  // name.
  char tmpl[] = "/tmp/nvl-linedb-pg.XXXXXX";
  if (!::mkdtemp(tmpl)) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  ::chmod(dir_.c_str(), 0755);
  const std::string data = dir_ + "/data";
  // initdb reads the superuser's password from this file. It is written before the chown so that
  // the postgres user can read it.
  WriteFile(dir_ + "/adminpw", std::string(kAdminPassword) + "\n", 0600);
  // The server refuses to run as root and must own its data folder, so as root the folder and
  // initdb's password file are given to postgres.
  if (root_) {
    const passwd* pg = ::getpwnam("postgres");
    if (!pg || ::chown(dir_.c_str(), pg->pw_uid, pg->pw_gid) != 0 ||
        ::chown((dir_ + "/adminpw").c_str(), pg->pw_uid, pg->pw_gid) != 0) {
      error_ = "cannot give the folder to the postgres user";
      return;
    }
  }
  // initdb's output goes to a log in the folder. --no-sync skips flushing because the cluster is
  // thrown away. With scram-sha-256, every connection needs a password, even over the socket.
  if (!Run(std::string(kPgBin) + "/initdb -D " + data + " -U linedb_admin --pwfile=" + dir_ +
           "/adminpw --auth=scram-sha-256 --no-sync"
           " -E UTF8 --locale=C >" +
           dir_ + "/initdb.log 2>&1")) {
    error_ = "initdb failed: see " + dir_ + "/initdb.log";
    return;
  }
  // Holds one entry per role, matching any host, port and database. Every connection string built
  // below points at this file.
  WriteFile(dir_ + "/pgpass",
            std::string("*:*:*:linedb_admin:") + kAdminPassword +
                "\n*:*:*:station:" + kStationPassword + "\n",
            0600);
  // Start sets error_ itself when it fails.
  if (!Start()) return;
  // The role and the database are created from the default postgres database, because line does
  // not exist yet.
  const std::string admin_postgres = AdminConninfo("postgres");
  linedb::PgSession s;
  std::string error;
  if (!s.Connect(admin_postgres, Soon(), error)) {
    error_ = "admin connect: " + error;
    return;
  }
  // Runs the two statements in order; the first failure stops construction with that statement and
  // the server's error in error_.
  for (const std::string& sql :
       {std::string("CREATE ROLE station LOGIN PASSWORD '") + kStationPassword + "'",
        std::string("CREATE DATABASE line")}) {
    const auto r = s.Exec(sql, {}, Soon());
    if (!r.ok) {
      error_ = sql + ": " + r.error;
      return;
    }
  }
  // With -1, line is left with no schema and no grants.
  if (schema_version < 0) return;
  linedb::PgSession line;
  std::vector<int> applied;
  // A failed connection and a failed ApplySchema both report under the same "schema:" prefix.
  if (!line.Connect(AdminConninfo(), Soon(), error) ||
      !linedb::ApplySchema(line, schema_version, Soon(), applied, error)) {
    error_ = "schema: " + error;
    return;
  }
  // The station role may use the schema, call ingest, and read the tables that exist now; tables
  // created later are not covered by this grant.
  const auto grants = Admin(
      "GRANT USAGE ON SCHEMA linedb TO station;"
      "GRANT EXECUTE ON FUNCTION linedb.ingest(jsonb) TO station;"
      "GRANT SELECT ON ALL TABLES IN SCHEMA linedb TO station;");
  if (!grants.ok) error_ = "grants: " + grants.error;
}

// An empty dir_ means mkdtemp failed, so there is nothing to stop or remove. Errors from the
// removal are swallowed through ec.
PgServer::~PgServer() {
  if (dir_.empty()) return;
  Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// The command runs through the shell, so the redirections that callers put in the command work.
// Only exit status 0 counts as success.
bool PgServer::Run(const std::string& command) const {
  const std::string full = root_ ? "runuser -u postgres -- " + command : command;
  return std::system(full.c_str()) == 0;
}

// -w waits until the server accepts connections. An empty listen_addresses turns off TCP, and the
// socket goes into dir_, the folder the connection strings name as host.
bool PgServer::Start() {
  // fsync off: a test's cluster never outlives the test.
  if (!Run(std::string(kPgBin) + "/pg_ctl -D " + dir_ + "/data -w -s -l " + dir_ +
           "/server.log -o \"-c listen_addresses='' -c unix_socket_directories=" + dir_ +
           " -c fsync=off -c max_connections=40\" start")) {
    error_ = "the server did not start: see " + dir_ + "/server.log";
    return false;
  }
  return true;
}

// Fast mode disconnects clients instead of waiting for them to leave.
bool PgServer::Stop() {
  return Run(std::string(kPgBin) + "/pg_ctl -D " + dir_ + "/data -w -s -m fast stop");
}

// libpq treats a host beginning with a slash as a socket folder, so host=dir_ reaches the server's
// socket there.
std::string PgServer::StationConninfo(const std::string& dbname) const {
  return "host=" + dir_ + " dbname=" + dbname + " user=station passfile=" + dir_ + "/pgpass";
}

std::string PgServer::AdminConninfo(const std::string& dbname) const {
  return "host=" + dir_ + " dbname=" + dbname + " user=linedb_admin passfile=" + dir_ + "/pgpass";
}

// Every call overwrites the same file, so only the latest text is in effect for all the strings
// this method has returned.
std::string PgServer::ConninfoWithPassfile(const std::string& passfile_text) const {
  const std::string path = dir_ + "/other-pgpass";
  WriteFile(path, passfile_text, 0600);
  return "host=" + dir_ + " dbname=line user=station passfile=" + path;
}

linedb::PgResult PgServer::Admin(const std::string& sql) const {
  linedb::PgSession s;
  linedb::PgResult r;
  // When the connection fails, the connect error is left in the result and no statement runs.
  if (!s.Connect(AdminConninfo(), Soon(), r.error)) return r;
  return s.Exec(sql, {}, Soon());
}

std::string PgServer::Value(const std::string& sql) const {
  const auto r = Admin(sql);
  // Empty both when the query fails and when the first value is itself empty; callers cannot tell
  // these apart.
  return r.ok && !r.rows.empty() && !r.rows[0].empty() ? r.rows[0][0] : std::string();
}

// 5432 is libpq's default port, so a client given `dir` and no port finds this socket. copy stops
// one byte short and the address was zero-initialised, so a long path is cut and still ends in a
// zero. If bind or listen fails the socket is closed, and ok() then reports false.
SilentServer::SilentServer(const std::string& dir) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  (dir + "/.s.PGSQL.5432").copy(a.sun_path, sizeof a.sun_path - 1);
  if (fd_ >= 0 &&
      (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0))
    Close();
}

SilentServer::~SilentServer() {
  Close();
}

// A listening socket becomes readable when a connection is pending. The connection is never
// accepted, so the client waits for an answer that never comes.
bool SilentServer::WaitForAClient() const {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 60000) == 1;
}

// Setting fd_ to -1 keeps the destructor from closing the socket again after an explicit Close.
void SilentServer::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace nvl::test
