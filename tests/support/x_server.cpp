#include "support/x_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace nvl::test {

namespace {

constexpr const char* kXvfb = "/usr/bin/Xvfb";
constexpr int kStartWaitMs = 20000;  // a busy 2-core machine may be slow to start it

}  // namespace

XServer::XServer() {
  if (::access(kXvfb, X_OK) != 0) return;
  int fds[2];
  if (::pipe(fds) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(fds[0]);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    // -displayfd: the server picks a free display number and writes it to the pipe when it is
    // ready for clients.
    const std::string fd = std::to_string(fds[1]);
    ::execl(kXvfb, kXvfb, "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
            "1280x1024x24", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid_ < 0) {
    ::close(fds[0]);
    return;
  }
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  while (::poll(&p, 1, kStartWaitMs) > 0) {
    char c = 0;
    if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  ::close(fds[0]);
  if (number.empty()) {
    Kill();
    return;
  }
  display_ = ":" + number;
}

XServer::~XServer() {
  Kill();
}

void XServer::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace nvl::test
