#include "platform/shared_sqlite.h"

#include <sqlite3.h>

#include <chrono>
#include <filesystem>

namespace nvl {
namespace {

// Runs `sql`, again while it is refused for another process's lock, until `deadline`.
int ExecWaiting(sqlite3* db, const std::string& sql,
                std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    // Masking with 0xff compares the primary result code, so extended busy codes are retried too.
    if ((rc & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) return rc;
    sqlite3_sleep(5);
  }
}

}  // namespace

sqlite3* OpenSharedSqlite(const std::string& path, const char* pragmas, const char* schema,
                          int busy_ms, std::string& error) {
  std::error_code ec;
  const auto parent = std::filesystem::path(path).parent_path();
  // Folder creation errors are ignored here. A folder that cannot be made shows up as a failed
  // open.
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    // A failed open may still leave a handle holding the error message. The handle is closed
    // either way.
    error = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, busy_ms);
  // One deadline covers both steps, so the whole setup waits at most `busy_ms`.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_ms);
  if (ExecWaiting(db, std::string("PRAGMA journal_mode=WAL;") + pragmas, deadline) != SQLITE_OK ||
      ExecWaiting(db, schema, deadline) != SQLITE_OK) {
    error = sqlite3_errmsg(db);
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}

}  // namespace nvl
