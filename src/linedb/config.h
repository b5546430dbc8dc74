// The station's line database setting: a small file of its own beside the settings INI
// (NVL7310LineDb.conf in the program's directory), because the INI is full and refuses keys it
// does not know.  No file: the line database is off, and nothing of it runs.
//
//   # lines starting with '#' are comments; blank lines are ignored
//   connection = host=linedb.plant dbname=line user=station passfile=/etc/nvl7310-mptool/pgpass
//   station = ST-07            (optional; the record's host name when not given)
//   outbox = linedb-outbox.db  (optional; relative to the file's folder)
//   forward_seconds = 3        (optional, 1..60: the most a forward may take)
//   batch = 100                (optional, 1..1000: records per server transaction)
//
// Decisions of this implementation (also in docs/line-database.md):
//   - `connection` is a libpq connection string, keyword or URI form.  A password in it is
//     refused: the password lives in libpq's password file (passfile= or PGPASSFILE), never in a
//     file that is copied between stations or in any message the tool prints.
//   - Every message that may quote a connection string goes through RedactSecrets first.
//   - A file with a problem still names the outbox: records are kept locally (nothing is lost)
//     and only the forwarding is off until the file is mended.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nvl::linedb {

inline constexpr const char* kConfigFileName = "NVL7310LineDb.conf";
inline constexpr const char* kDefaultOutboxName = "NVL7310LineDb.outbox.db";
inline constexpr int kDefaultForwardSeconds = 3;
inline constexpr int kDefaultBatch = 100;

struct Config {
  std::string connection;   // libpq connection string; empty when the file has a problem
  std::string station;      // empty: each record's host name
  std::string outbox_path;  // absolute or relative to the working directory, never empty
  int forward_seconds = kDefaultForwardSeconds;
  int batch = kDefaultBatch;
  std::string problem;  // why the file cannot be used for forwarding (redacted); empty when fine
};

// Parses the text of a config file found in `dir` (the folder the outbox is relative to).
Config ParseConfig(std::string_view text, const std::string& dir);

// Reads `dir`/NVL7310LineDb.conf.  False when there is no such file (the line database is off);
// a file that cannot be read is a Config with a problem.
bool LoadConfig(const std::string& dir, Config& config);

// Reads the file at `path` (its folder is the outbox's base).  False when it does not exist.
bool LoadConfigFile(const std::string& path, Config& config);

// `text` with every password of a connection string in it replaced by "***": a `password`
// keyword's value (quoted or not), the password of a URI's user part (up to its last '@'), and a
// URI's `password` parameter (its name percent-encoded too, as libpq decodes it).  Used on
// connection strings and on any message that may quote one; it may hide more than a password,
// never less.
std::string RedactSecrets(std::string_view text);

// libpq's reason for not reading a connection string, with every quoted part of it (a token of
// the string, possibly a password's) replaced by "***"; a lone quoted sign ("=") is kept.
std::string UnreadableReason(const char* libpq_error);

// The options `conninfo` gives, as libpq reads them (keyword, value).  False when libpq cannot
// read it, with `unreadable` set to its reason (see UnreadableReason).
bool ParseConnection(const std::string& conninfo,
                     std::vector<std::pair<std::string, std::string>>& options,
                     std::string& unreadable);

// Whether `conninfo` carries a password of its own, as libpq reads it.  When libpq cannot read
// the string at all, false with `unreadable` set to its reason (redacted).
bool HasPassword(const std::string& conninfo, std::string& unreadable);

}  // namespace nvl::linedb
