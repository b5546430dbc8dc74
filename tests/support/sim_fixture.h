// Test fixtures: a simulated station installed behind the IO library, fresh process-wide state,
// temporary folders and a subprocess runner for end-to-end tests of the executable.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "hw/sim/station.h"
#include "support/recording_io.h"

namespace nvl::test {

// A temporary folder removed at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  void Write(const std::string& name, const std::string& content) const;
  std::string Read(const std::string& name) const;

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
// The lines of `text`, sorted: output of boards in parallel compared whatever their order.
std::vector<std::string> SortedLines(const std::string& text);

// Installs a simulated station made from `station_json` behind the IO library, with a recorder
// around it, loads the driver and resets g_Utility.  The time scale is set low so waits are short.
class SimStationTest : public ::testing::Test {
 protected:
  void TearDown() override;
  // Parses the station text (fails the test on error) and loads it.
  void LoadStation(const std::string& station_json, double time_scale = 0.001);
  sim::Station* station() { return station_; }
  RecordingIo* io() { return io_; }
  sim::VirtualController* Board(uint8_t bus, uint8_t device = 0, uint8_t function = 0);

 private:
  sim::Station* station_ = nullptr;
  RecordingIo* io_ = nullptr;
};

struct ProcessResult {
  int status = -1;  // exit status 0..255, or -1 when it did not exit normally
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string exe;                         // empty: the executable in the station folder
  std::string cwd;                         // empty: the station folder
  std::map<std::string, std::string> env;  // extra environment variables
  int term_after_ms = 0;                   // > 0: send term_signal once this long has passed
  std::string term_after_text;    // not empty: ... counted from when stdout first holds this
  int term_signal = SIGTERM;      // SIGKILL: a kill the tool cannot see
  std::function<void()> at_term;  // set: called then instead of sending the signal
  bool stdin_held = false;        // stdin a pipe nobody writes to (a silent scanner) until the end
  int timeout_seconds = 60;       // then SIGKILL
  // Standard error is a pseudo-terminal of kTerminalRows x kTerminalColumns opened here (not the
  // child's controlling terminal), read into ProcessResult::err as the terminal received it.
  bool stderr_terminal = false;
};
inline constexpr int kTerminalRows = 30;
inline constexpr int kTerminalColumns = 100;

// Runs `exe` with `args` in `o.cwd` with `o.env` added (`o.exe` is not used); stdin is empty
// unless `o.stdin_held`.
// The child has no display (DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM unset) unless `env`
// gives it one.
ProcessResult RunProcess(const std::string& exe, const std::vector<std::string>& args,
                         const RunOptions& o);
inline ProcessResult RunProcess(const std::string& exe, const std::vector<std::string>& args,
                                const std::string& cwd,
                                const std::map<std::string, std::string>& env) {
  RunOptions o;
  o.cwd = cwd;
  o.env = env;
  return RunProcess(exe, args, o);
}

// A station folder laid out as on a line PC: the executable copied (symlinked) in, with an
// event store and a station file of its own.
class StationDir {
 public:
  StationDir();
  const TempDir& dir() const { return dir_; }
  std::string exe() const;
  void WriteStation(const std::string& json) const;
  // Runs the executable with `args`; NVLIO_STATION points at the station file when it exists.
  ProcessResult Run(const std::vector<std::string>& args,
                    std::map<std::string, std::string> env = {}) const;
  ProcessResult Run(const std::vector<std::string>& args, RunOptions options) const;
  // Writes the example settings file (examples/NVL7310MPTool.ini) beside the executable.
  void WriteExampleSettings() const;

 private:
  TempDir dir_;
};

}  // namespace nvl::test
