/*
 * Replaces a file's contents so that a crash leaves either the old bytes or the new ones. The
 * bytes go to a sibling ".tmp" file, which is flushed and renamed over the target, and then the
 * folder is flushed so the rename survives. WriteAll retries partial and interrupted writes.
 * Failed turns an errno into the message returned in `error`.
 */
#include "platform/durable_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace nvl {
namespace {

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as a failure, so the loop cannot spin forever.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool Failed(std::string& error, const std::string& what, int system_error) {
  error = what + ": " + std::strerror(system_error);
  return false;
}

}  // namespace

bool ReplaceFileDurably(const std::string& path, const std::string& bytes, std::string& error) {
  const std::string temp = path + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Failed(error, "cannot create " + temp, errno);
  bool ok = WriteAll(fd, bytes) && ::fsync(fd) == 0;
  // errno is saved before close can change it. When close also fails, its own errno replaces this
  // one.
  int system_error = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    system_error = errno;
  }
  std::string what = "cannot write " + temp;
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    system_error = errno;
    what = "cannot rename " + temp + " to " + path;
  }
  // The temporary file is removed on any failure, so `path` keeps its old contents.
  if (!ok) {
    ::unlink(temp.c_str());
    return Failed(error, what, system_error);
  }
  // The rename is kept only once the folder is on the disk too.
  std::string folder = std::filesystem::path(path).parent_path().string();
  // A bare file name such as "station.ini" has an empty parent, so the current folder is flushed.
  if (folder.empty()) folder = ".";
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return Failed(error, "cannot open the folder " + folder, errno);
  ok = ::fsync(dir) == 0;
  system_error = errno;
  ::close(dir);
  // Returns true, or false with `error` set. By now the rename has already taken effect.
  return ok || Failed(error, "cannot flush the folder " + folder, system_error);
}

}  // namespace nvl
