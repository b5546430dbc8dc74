/*
 * Helpers for the tests: a temporary directory that is removed with its contents when destroyed,
 * file reading, and a fixture that builds a simulated station from JSON and installs it behind a
 * RecordingIo. A runner also starts an executable in a child process and captures its output.
 * LoadStation and TearDown work as a pair: the first installs the IO library, sets the clock's
 * time scale and resets global state, and the second undoes each of these. StationDir places the
 * executable in a fresh folder and runs it there, with environment variables that point it at that
 * folder's event database and station file.
 */
#include "support/sim_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "discovery/utility.h"
#include "firmware/fw_image.h"
#include "platform/clock.h"

namespace nvl::test {

TempDir::TempDir() {
  // mkdtemp replaces the six X's with a unique suffix and creates the directory, writing the name
  // back into tmpl's own buffer.
  std::string tmpl = (std::filesystem::temp_directory_path() / "nvltest-XXXXXX").string();
  char* p = mkdtemp(tmpl.data());
  path_ = p ? p : "/tmp";
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

void TempDir::Write(const std::string& name, const std::string& content) const {
  std::ofstream out(File(name), std::ios::binary);
  out << content;
}

std::string TempDir::Read(const std::string& name) const {
  return ReadFile(File(name));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sorting lets tests compare output whatever order its lines were written in.
std::vector<std::string> SortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

void SimStationTest::LoadStation(const std::string& station_json, double time_scale) {
  std::string error;
  auto specs = sim::ParseStationText(station_json, "(test)", error);
  ASSERT_TRUE(specs.has_value()) << error;
  auto station = std::make_unique<sim::Station>(std::move(*specs));
  // station_ and io_ keep raw pointers taken before ownership moves into the installed library;
  // TearDown clears them when it installs nullptr.
  station_ = station.get();
  auto rec = std::make_unique<RecordingIo>(MakeMailboxIoLibrary(std::move(station)));
  io_ = rec.get();
  InstallIoLibrary(std::move(rec));
  ASSERT_NE(LoadNvlIODriver(), 0);
  Clock::SetTimeScale(time_scale);
  g_Utility.vResetForTest();
  g_FirmwareFile.vResetForTest();
  // Drops the lines from the driver load, so a test sees only the calls it causes itself.
  io_->Clear();
}

void SimStationTest::TearDown() {
  InstallIoLibrary(nullptr);
  Clock::SetTimeScale(1.0);
  g_Utility.vResetForTest();
  g_FirmwareFile.vResetForTest();
  station_ = nullptr;
  io_ = nullptr;
}

// Works only between LoadStation and TearDown, since station_ is null otherwise.
sim::VirtualController* SimStationTest::Board(uint8_t bus, uint8_t device, uint8_t function) {
  return station_->Board({bus, device, function});
}

ProcessResult RunProcess(const std::string& exe, const std::vector<std::string>& args,
                         const RunOptions& o) {
  const bool stdin_held = o.stdin_held;
  ProcessResult r;
  // in_pipe stays at -1 unless stdin is held; without a held stdin, the child reads /dev/null.
  int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
  if (pipe(out_pipe) != 0) return r;
  if (o.stderr_terminal) {
    // The terminal's side is err_pipe[1], the side read here err_pipe[0].
    err_pipe[0] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (err_pipe[0] < 0 || grantpt(err_pipe[0]) != 0 || unlockpt(err_pipe[0]) != 0) return r;
    err_pipe[1] = open(ptsname(err_pipe[0]), O_RDWR | O_NOCTTY);
    if (err_pipe[1] < 0) return r;
    // Gives the terminal a fixed size, so the child sees the same rows and columns on every
    // machine.
    const winsize size{kTerminalRows, kTerminalColumns, 0, 0};
    ioctl(err_pipe[0], TIOCSWINSZ, &size);
  } else if (pipe(err_pipe) != 0) {
    return r;
  }
  if (stdin_held && pipe(in_pipe) != 0) return r;
  const pid_t pid = fork();
  if (pid == 0) {
    // With a held stdin, the child reads a pipe whose write end the parent closes only after
    // waitpid, so the child sees no end of input while it runs.
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(err_pipe[1]);
    dup2(stdin_held ? in_pipe[0] : open("/dev/null", O_RDONLY), 0);
    if (stdin_held) close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    // Exit code 127 marks a failed chdir or exec, the same code a shell uses for a command it
    // cannot run.
    if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) _exit(127);
    // The tool runs as on a line PC without a desktop, whatever session the tests run in: a
    // run without /S would otherwise open its window there.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
      unsetenv(name);
    for (const auto& [k, v] : o.env)
      setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const auto& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  // The parent closes its copies of the write ends, so its reads reach end of file once the child
  // closes its own.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (stdin_held) close(in_pipe[0]);
  const auto start = std::chrono::steady_clock::now();
  // A run that passes timeout_seconds is killed with SIGKILL, and its status becomes -1 because it
  // did not exit normally.
  const auto deadline = start + std::chrono::seconds(o.timeout_seconds);
  // The signal's clock starts at once, or when stdout first holds the text it waits for.
  std::optional<std::chrono::steady_clock::time_point> term_from;
  if (o.term_after_text.empty()) term_from = start;
  const bool term_wanted = o.term_after_ms > 0 || !o.term_after_text.empty();
  bool termed = false;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  // Reads both streams until each reaches end of file. A read of zero or an error closes that
  // stream and sets its fd to -1, which poll ignores.
  while (open_fds > 0) {
    const auto now = std::chrono::steady_clock::now();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    int wait_ms = static_cast<int>(left.count());
    // Once stdout holds term_after_text, the delay counts from that moment. Example: with
    // term_after_ms 200 and the text seen at 1.0 s, the action fires on the first pass at or after
    // 1.2 s, and until then poll waits at most the remaining time.
    if (term_wanted && !termed && !term_from && r.out.find(o.term_after_text) != std::string::npos)
      term_from = now;
    if (term_wanted && !termed && term_from) {
      const auto since =
          std::chrono::duration_cast<std::chrono::milliseconds>(now - *term_from).count();
      if (since >= o.term_after_ms) {
        // When at_term is given it runs instead of the signal, and termed makes either one happen
        // only once.
        if (o.at_term) {
          o.at_term();
        } else {
          kill(pid, o.term_signal);
        }
        termed = true;
      } else {
        wait_ms = std::min(wait_ms, static_cast<int>(o.term_after_ms - since));
      }
    }
    // A timeout or an interrupted poll loops back to check the deadline and the signal timing
    // again.
    if (poll(fds, 2, wait_ms) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (auto& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (stdin_held) close(in_pipe[1]);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

StationDir::StationDir() {
  // The program finds its settings beside its own file, so it must be in the folder itself.
  std::error_code ec;
  // A hard link is tried first, and a copy is made only when linking fails, for example across
  // file systems.
  std::filesystem::create_hard_link(NVL_EXE_PATH, dir_.File("nvl7310-mptool"), ec);
  if (ec) std::filesystem::copy_file(NVL_EXE_PATH, dir_.File("nvl7310-mptool"));
}

std::string StationDir::exe() const {
  return dir_.File("nvl7310-mptool");
}

void StationDir::WriteStation(const std::string& json) const {
  dir_.Write("station.json", json);
}

ProcessResult StationDir::Run(const std::vector<std::string>& args,
                              std::map<std::string, std::string> env) const {
  RunOptions options;
  options.env = std::move(env);
  return Run(args, std::move(options));
}

ProcessResult StationDir::Run(const std::vector<std::string>& args, RunOptions options) const {
  auto& env = options.env;
  // emplace keeps any value the caller already set, so these are only defaults.
  env.emplace("NVL_EVENTLOG_DB", dir_.File("events.db"));
  env.emplace("NVL_TIME_SCALE", "0.01");
  env.emplace("TZ", "UTC");
  if (std::filesystem::exists(dir_.File("station.json")))
    env.emplace("NVLIO_STATION", dir_.File("station.json"));
  // Unless told otherwise, the program runs in the station folder itself.
  if (options.cwd.empty()) options.cwd = dir_.path();
  return RunProcess(options.exe.empty() ? exe() : options.exe, args, options);
}

void StationDir::WriteExampleSettings() const {
  dir_.Write("NVL7310MPTool.ini",
             ReadFile(std::string(NVL_SOURCE_DIR) + "/examples/NVL7310MPTool.ini"));
}

}  // namespace nvl::test
