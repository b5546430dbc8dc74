/*
 * Gives one process at a time a station by holding an exclusive, non-blocking flock on a lock
 * file. The holder writes a description of itself into the file. A refused caller reads that
 * description back to name who holds the station. The lock lasts as long as the returned object
 * keeps its descriptor open.
 */
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nvl {
namespace {

std::string ReadHolder(int fd) {
  char buf[512];
  // Reads at most 511 bytes from the file's start. pread leaves the file offset unchanged.
  const ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return {};
  std::string text(buf, static_cast<size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  return text;
}

std::string SelfDescription() {
  char exe[4096];
  // readlink writes no terminating NUL, so only the returned length is used.
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string text = "process " + std::to_string(getpid());
  if (n > 0) text += " (" + std::string(exe, static_cast<size_t>(n)) + ")";
  return text;
}

}  // namespace

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) close(fd_);  // closing the descriptor releases the flock
}

std::unique_ptr<InstanceLock> InstanceLock::Acquire(const std::string& path, std::string& error) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = "cannot open the station lock " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    // EWOULDBLOCK means another process holds the lock. Any other errno is a system failure.
    if (e == EWOULDBLOCK) {
      const std::string holder = ReadHolder(fd);
      error = "the station is in use by " +
              (holder.empty() ? std::string("another process") : holder) + " (lock " + path + ")";
    } else {
      error = "cannot lock " + path + ": " + std::strerror(e);
    }
    close(fd);
    return nullptr;
  }
  const std::string me = SelfDescription() + "\n";
  // Failures to truncate or write are ignored. The lock is held either way, and only the holder's
  // description may be missing.
  if (ftruncate(fd, 0) == 0) (void)!pwrite(fd, me.data(), me.size(), 0);
  return std::unique_ptr<InstanceLock>(new InstanceLock(path, fd));
}

}  // namespace nvl
