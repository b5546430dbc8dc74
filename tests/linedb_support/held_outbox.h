// Another process holding a station's outbox (for tests).
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "linedb/outbox.h"

namespace nvl::test {

// Another process holds the outbox's write lock (a forward stopped with Ctrl-Z, a backup, an
// open sqlite3 session).
class HeldOutbox {
 public:
  explicit HeldOutbox(const std::string& path) {
    std::string error;
    EXPECT_TRUE(linedb::Outbox::Open(path, error)) << error;  // made as a station makes it
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_,
                           "BEGIN IMMEDIATE; INSERT INTO state(key, value) VALUES('held', 'x') "
                           "ON CONFLICT(key) DO UPDATE SET value = 'x';",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  ~HeldOutbox() { Release(); }
  void Release() {
    if (db_) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace nvl::test
