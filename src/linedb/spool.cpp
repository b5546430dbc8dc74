#include "linedb/spool.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <vector>

#include "linedb/pg_session.h"

namespace nvl::linedb {
namespace {

std::string SpoolPath(const std::string& outbox_path) {
  return outbox_path + ".spool";
}

std::string Errno(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// Opens the spool for appending and takes its lock; again when a forward renamed the file
// between the open and the lock (the record would land in a file already read).
int OpenLocked(const std::string& path, int flags, std::string& error) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno != ENOENT || (flags & O_CREAT) != 0) error = Errno("cannot open", path);
      return -1;
    }
    struct stat opened {};
    struct stat named {};
    if (::flock(fd, LOCK_EX) != 0 || ::fstat(fd, &opened) != 0) {
      error = Errno("cannot lock", path);
      ::close(fd);
      return -1;
    }
    if (::stat(path.c_str(), &named) == 0 && named.st_ino == opened.st_ino &&
        named.st_dev == opened.st_dev)
      return fd;
    ::close(fd);
  }
}

// The records of one spooled file, lines cut short left out.
std::vector<OutboxRow> SpooledRows(const std::string& file) {
  std::vector<OutboxRow> rows;
  std::ifstream in(file, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;  // cut short: never acknowledged
    rows.push_back({j.value("run_id", ""), j.value("station", ""), j.value("record", "")});
  }
  return rows;
}

// The spooled files a forward has to move: those renamed by earlier forwards.
std::vector<std::string> TakenFiles(const std::string& outbox_path) {
  namespace fs = std::filesystem;
  const fs::path spool = SpoolPath(outbox_path);
  const fs::path folder = spool.has_parent_path() ? spool.parent_path() : fs::path(".");
  const std::string prefix = spool.filename().string() + ".";
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().filename().string().rfind(prefix, 0) == 0) files.push_back(e.path().string());
  return files;
}

}  // namespace

bool AppendToSpool(const std::string& outbox_path, const OutboxRow& row, std::string& error) {
  const std::string path = SpoolPath(outbox_path);
  const std::string line =
      nlohmann::json{{"run_id", row.run_id}, {"station", row.station}, {"record", row.record}}
          .dump() +
      "\n";
  const int fd = OpenLocked(path, O_WRONLY | O_APPEND | O_CREAT, error);
  if (fd < 0) return false;
  bool ok = true;
  for (size_t done = 0; ok && done < line.size();) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  if (!ok || ::fsync(fd) != 0) {
    error = Errno("cannot write", path);
    ok = false;
  }
  ::close(fd);  // the lock goes with it
  return ok;
}

int64_t MoveSpoolIntoOutbox(Outbox& outbox, std::chrono::steady_clock::time_point deadline,
                            const std::atomic<bool>* stop, std::string& error) {
  const std::string spool = SpoolPath(outbox.path());
  // The spool is renamed under its lock, so no run appends to what is being moved.
  std::string open_error;
  if (const int fd = OpenLocked(spool, O_RDONLY, open_error); fd >= 0) {
    // A name no earlier file has: process ids repeat (a tool that is process 1 in its container
    // every time), and a file left by an earlier forward must never be replaced.
    static std::random_device entropy;
    int rc = -1;
    for (int tries = 0; rc != 0 && tries < 8; ++tries) {
      char name[32];
      std::snprintf(name, sizeof name, ".%08x%08x", entropy(), entropy());
      rc = ::renameat2(AT_FDCWD, spool.c_str(), AT_FDCWD, (spool + name).c_str(), RENAME_NOREPLACE);
      if (rc != 0 && errno != EEXIST) break;
    }
    if (rc != 0) error = Errno("cannot rename", spool);
    ::close(fd);
  } else if (!open_error.empty()) {
    error = open_error;
  }
  int64_t left = 0;
  for (const std::string& file : TakenFiles(outbox.path())) {
    const std::vector<OutboxRow> rows = SpooledRows(file);
    int64_t put = 0;
    for (const OutboxRow& row : rows) {
      if ((stop != nullptr && stop->load()) || std::chrono::steady_clock::now() >= deadline) {
        const bool stopped = stop != nullptr && stop->load();
        if (error.empty())
          error = stopped ? kStoppedError : "out of time with records still in the spool " + file;
        break;
      }
      std::string put_error;
      if (outbox.Put(row, put_error)) {
        ++put;
      } else if (error.empty()) {
        error = "outbox " + outbox.path() + ": " + put_error;
      }
    }
    const int64_t size = static_cast<int64_t>(rows.size());
    if (put == size) {
      std::error_code ec;
      std::filesystem::remove(file, ec);
    } else {
      left += size - put;
    }
  }
  return left;
}

int64_t SpooledCount(const std::string& outbox_path) {
  int64_t count = static_cast<int64_t>(SpooledRows(SpoolPath(outbox_path)).size());
  for (const std::string& file : TakenFiles(outbox_path))
    count += static_cast<int64_t>(SpooledRows(file).size());
  return count;
}

}  // namespace nvl::linedb
