// One tool per station: two processes driving the same boards' mailboxes at once would corrupt
// each other's commands.  A station is claimed with an exclusive flock on a lock file; the kernel
// releases it when the holder ends, however it ends, so a crashed tool never blocks the line.
// The holder writes its process id and executable into the file, so a refused start can name it.
#pragma once

#include <memory>
#include <string>

namespace nvl {

class InstanceLock {
 public:
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Claims the station whose lock file is `path` (created when missing) without waiting.  On
  // failure returns null and says why in `error`: the holder ("in use by process 1234
  // (/usr/bin/nvl7310-mptool)") or the system's reason the file cannot be locked.
  static std::unique_ptr<InstanceLock> Acquire(const std::string& path, std::string& error);

  const std::string& path() const { return path_; }

 private:
  InstanceLock(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
};

}  // namespace nvl
