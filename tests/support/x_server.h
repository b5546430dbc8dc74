// A private X server (Xvfb) for the tests that need a display a person would see: the operator
// window over a run, and its display going away mid-run.  Tests skip when Xvfb is not installed.
#pragma once

#include <sys/types.h>

#include <string>

namespace nvl::test {

class XServer {
 public:
  // Starts Xvfb on a free display number; display() is empty when it could not.
  XServer();
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  // ":N", or empty.
  const std::string& display() const { return display_; }
  // The server goes away now, as a lost X connection does to its clients.
  void Kill();

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace nvl::test
