// How an unattended run ends, through the executable as a station script starts it: on every
// page, with and without /S, with no display and with one that is named but cannot be opened;
// runs that would do nothing; the window mode that has no display; one "ErroCode" line after a
// signal.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

#include <algorithm>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "discovery/run_window.h"
#include "support/firmware_station.h"
#include "support/sim_fixture.h"

namespace nvl::test {
namespace {

// Two boards that pass everything: a 10 Gb/s partner and a device on every root port.
constexpr const char* kPassingBoards = R"({"memory": "station.mem", "boards": [
    {"location": "3:0:0", "firmware_version": "010101_01_01_01",
     "connectors": [{"link": "10G"}, {"link": "10G"}],
     "usb": [{"port": 1}, {"port": 2}, {"port": 3}, {"port": 4}]},
    {"location": "5:0:0", "firmware_version": "010101_01_01_01",
     "connectors": [{"link": "10G"}, {"link": "10G"}],
     "usb": [{"port": 1}, {"port": 2}, {"port": 3}, {"port": 4}]}]})";

// A display that no server answers.
constexpr const char* kUnreachableDisplay = ":97";

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

class UnattendedEnd : public FirmwareRunFolderTest {
 protected:
  UnattendedEnd() : FirmwareRunFolderTest(kPassingBoards) {}
  ProcessResult Run(const std::vector<std::string>& args, const std::string& display = "",
                    int term_after_ms = 0) {
    RunOptions o;
    o.env["NVL_TIME_SCALE"] = "0.01";
    if (!display.empty()) o.env["DISPLAY"] = display;
    o.term_after_ms = term_after_ms;
    o.timeout_seconds = 60;
    return st_.Run(args, o);
  }
  bool DailyLogWritten() const {
    return std::any_of(std::filesystem::directory_iterator(st_.dir().path()), {},
                       [](const auto& e) { return e.path().extension() == ".log"; });
  }
};

enum class Display { kNone, kUnreachable };

// Option, /S, page, display.
using EndParam = std::tuple<const char*, bool, int, Display>;

class UnattendedRunEndTest : public UnattendedEnd,
                             public ::testing::WithParamInterface<EndParam> {};

// The settings enable the firmware update and check only.  So every run passes, except /A on the
// Test page, which has nothing to run there, and /G or /F on the Upgrade page, which runs no port
// test: both are refused with -1.
TEST_P(UnattendedRunEndTest, EndsWithTheRunsCode) {
  const auto& [option, silent, page, display] = GetParam();
  Settings({{"init_main", std::to_string(page)}});
  std::vector<std::string> args{option};
  if (std::string(option) != "/A") args.push_back("14");
  if (silent) args.push_back("/S");
  const ProcessResult r = Run(args, display == Display::kUnreachable ? kUnreachableDisplay : "");
  ASSERT_NE(r.status, -1) << "the process did not end\n" << r.out << r.err;
  const bool nothing_to_run =
      std::string(option) == "/A" ? page == PAGE_TEST : page == PAGE_UPGRADE;
  const int code = nothing_to_run ? -1 : 0;
  EXPECT_EQ(r.status, code & 0xFF) << r.out << r.err;
  EXPECT_EQ(Count(r.out, "ErroCode ["), 1u) << r.out;
  EXPECT_NE(r.out.find("ErroCode [" + std::to_string(code) + "]\r\n"), std::string::npos) << r.out;
  // Said once, on stderr, when a window was wanted and its display does not open.
  const size_t said = Count(r.err, "cannot be opened");
  EXPECT_EQ(said, !silent && display == Display::kUnreachable ? 1u : 0u) << r.err;
  EXPECT_EQ(DailyLogWritten(), !nothing_to_run);
}

std::string EndName(const ::testing::TestParamInfo<EndParam>& info) {
  const auto& [option, silent, page, display] = info.param;
  static const char* const kPages[] = {"MainPage", "UpgradePage", "TestPage"};
  return std::string(option + 1) + (silent ? "Silent" : "") + "_" + kPages[page] +
         (display == Display::kNone ? "_NoDisplay" : "_UnreachableDisplay");
}

INSTANTIATE_TEST_SUITE_P(
    Runs, UnattendedRunEndTest,
    ::testing::Combine(::testing::Values("/A", "/G", "/F"), ::testing::Bool(),
                       ::testing::Values(int{PAGE_MAIN}, int{PAGE_UPGRADE}, int{PAGE_TEST}),
                       ::testing::Values(Display::kNone, Display::kUnreachable)),
    EndName);

struct RefusedCase {
  const char* name;
  std::map<std::string, std::string> settings;
  std::vector<std::string> args;
  std::string line;
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
  *os << c.name;
}

class RefusedRunTest : public UnattendedEnd, public ::testing::WithParamInterface<RefusedCase> {};

// A run that would do nothing, or would program IDs nobody gave, ends with -1 and its line before
// any board is touched: a station script must not read it as a pass.
TEST_P(RefusedRunTest, EndsWithMinusOneBeforeAnyBoardIsTouched) {
  const RefusedCase& c = GetParam();
  Settings(c.settings);
  const ProcessResult r = Run(c.args);
  EXPECT_EQ(r.status, 255) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find(c.line), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("ErroCode [-1]\r\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Testing Item"), std::string::npos) << r.out;
  EXPECT_FALSE(DailyLogWritten());
  // Nothing was programmed.
  EXPECT_EQ(Run({"/S", "/T", "010101_01_01_01"}).status, 0);
}

const char* const kNothing = "No test item is enabled on this page, nothing was run!!";
INSTANTIATE_TEST_SUITE_P(
    Runs, RefusedRunTest,
    ::testing::Values(
        RefusedCase{"MainPageWithNoItem",
                    {{"fw_update_enable", "0"}, {"fw_check_enable", "0"}},
                    {"/A", "/S"},
                    kNothing},
        RefusedCase{
            "MainPageWithTheLoopBackTestOnly",
            {{"fw_update_enable", "0"}, {"fw_check_enable", "0"}, {"loopback_test_enable", "1"}},
            {"/A", "/S"},
            kNothing},
        RefusedCase{"TestPageWithNoTest", {{"init_main", "2"}}, {"/A", "/S"}, kNothing},
        RefusedCase{"UpgradePageWithNoFirmwareItem",
                    {{"init_main", "1"}, {"fw_update_enable", "0"}, {"fw_check_enable", "0"}},
                    {"/A", "/S"},
                    kNothing},
        RefusedCase{"SignalLineTestOnTheUpgradePage",
                    {{"init_main", "1"}},
                    {"/S", "/G", "14"},
                    "The Upgrade page runs no port test: /G and /F were not run!!"},
        RefusedCase{"FixtureTestThatSelectsNoConnector",
                    {{"test_port", "0"}, {"fixture_test_enable", "1"}},
                    {"/A", "/S"},
                    "The port test selects no connector or no speed it runs at (test_port=0, "
                    "test_speed=7): nothing was run!!"},
        RefusedCase{"SubSysWithAnEmptySvid",
                    {{"svid", ""}},
                    {"/A", "/S"},
                    "Sub_Sys is checked, but SVID [] is not 1 to 4 hexadecimal digits: nothing "
                    "was run!!"},
        // The settings page refuses the value as the file loads ("Invalid SSID") and empties it.
        RefusedCase{"SubSysWithAnSsidThatIsNotHex",
                    {{"ssid", "12G4"}},
                    {"/A"},
                    "Sub_Sys is checked, but SSID [] is not 1 to 4 hexadecimal digits: nothing "
                    "was run!!"}),
    [](const auto& p) { return std::string(p.param.name); });

// Window mode with a display that does not open ends with 1 and says so, before start-up touches
// anything (no station is loaded, no file is written).  A command text that holds no option
// ("--help", a mistyped word) is window mode too: it never waits unseen for a close.
TEST_F(UnattendedEnd, WindowModeWithADisplayThatDoesNotOpenEndsWithOne) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--help"},
        std::vector<std::string>{"show", "version"}}) {
    for (const char* display : {"", kUnreachableDisplay}) {
      SCOPED_TRACE(display);
      SCOPED_TRACE(args.empty() ? "no arguments" : args[0]);
      RunOptions o;
      o.env["NVL_TIME_SCALE"] = "0.01";
      if (*display != '\0') o.env["DISPLAY"] = display;
      o.timeout_seconds = 20;  // ends at once; a process that waits is killed then
      const ProcessResult r = st_.Run(args, o);
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_NE(r.err.find("nvl7310-mptool: no display for the operator window"), std::string::npos)
          << r.err;
      EXPECT_EQ(r.err.find("simulated station"), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "");
    }
  }
}

// After a signal during an /A run, the run thread and timer 1 both end the process: one of them
// says its code, once.
TEST_F(UnattendedEnd, ASignalDuringAnAutoRunPrintsOneErroCode) {
  st_.WriteStation(
      TwoFirmwareBoards(R"(, "faults": [{"effect": "delay", "command": "0x1E", "ms": 100}])"));
  for (const bool silent : {false, true}) {
    SCOPED_TRACE(silent);
    RunOptions o;
    o.env["NVL_TIME_SCALE"] = "0.1";
    o.term_after_ms = 1500;  // the second board is being written then
    const ProcessResult r =
        st_.Run(silent ? std::vector<std::string>{"/A", "/S"} : std::vector<std::string>{"/A"}, o);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(Count(r.out, "ErroCode ["), 1u) << r.out;
    EXPECT_NE(r.out.find("ErroCode [1]\r\n"), std::string::npos) << r.out;
  }
}

// A close signal while the run waits for a serial number that no scanner types ends the question:
// the run stops before the firmware stage, no board is touched, and the process ends with 1.
// SIGHUP (a terminal or SSH session closed) is taken as SIGINT and SIGTERM are.
class SignalDuringTheSerialNumberTest : public UnattendedEnd,
                                        public ::testing::WithParamInterface<int> {};

TEST_P(SignalDuringTheSerialNumberTest, EndsTheQuestionAndTouchesNoBoard) {
  Settings({{"savelogBarCode_enable", "1"}});
  RunOptions o;
  o.env["NVL_TIME_SCALE"] = "0.01";
  o.term_after_text = "Testing Item [2]";
  o.term_after_ms = 300;  // the run is waiting for the scanner then
  o.term_signal = GetParam();
  o.stdin_held = true;
  o.timeout_seconds = 30;
  const ProcessResult r = st_.Run({"/A", "/S"}, o);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(Count(r.out, "ErroCode ["), 1u) << r.out;
  EXPECT_NE(r.out.find("ErroCode [1]\r\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("stopping the run at the next safe point"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("[FW Update ]"), std::string::npos) << r.out;

  // The boards kept their firmware: a check alone still finds the old version.
  Settings({{"fw_update_enable", "0"}});
  const ProcessResult check = Run({"/A", "/S"});
  EXPECT_EQ(check.status, 1) << check.out << check.err;
  EXPECT_NE(check.out.find("Host[0],[FW Check ]--> [FAIL]"), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("Host[1],[FW Check ]--> [FAIL]"), std::string::npos) << check.out;
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalDuringTheSerialNumberTest,
                         ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& p) { return std::string(sigabbrev_np(p.param)); });

// A signal during the port tests stops the host being tested; a host still waiting for its turn
// and the tests not yet launched are not begun: no line of theirs, and the run fails.
TEST_F(UnattendedEnd, ASignalDuringThePortTestsBeginsNothingMore) {
  // Both boards' USB 2.0 port reset never completes: the board tested first (the hosts take
  // their turns in no fixed order) lasts until its time-out, and it is stopped before.
  const std::string board = R"("usb": [{"port": 3}],
       "xhci_faults": [{"effect": "port_reset_hangs", "port": 3}]})";
  st_.WriteStation(R"({"boards": [{"location": "3:0:0", )" + board + R"(, {"location": "5:0:0", )" +
                   board + "]}");
  Settings({{"fw_update_enable", "0"},
            {"fw_check_enable", "0"},
            {"signal_line_test_enable", "1"},
            {"fixture_test_enable", "1"},
            {"test_speed", "1"},  // USB 2.0, Port 1 only: a board's one test hangs
            {"test_port", "1"},
            {"test_timeout", "999"}});
  RunOptions o;
  o.env["NVL_TIME_SCALE"] = "1";  // the hanging test is given 999 ms
  o.term_after_text = "Target Device[";
  o.term_after_ms = 300;
  o.timeout_seconds = 30;
  const ProcessResult r = st_.Run({"/A", "/S"}, o);
  // A silent run with port tests ends with the OR of the hosts' results: nonzero here.
  EXPECT_NE(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Count(r.out, "ErroCode ["), 1u) << r.out;
  EXPECT_NE(r.out.find("ErroCode [" + std::to_string(r.status) + "]\r\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(Count(r.out, "Target Device["), 1u) << r.out;
  EXPECT_EQ(Count(r.out, "Host["), 1u) << r.out;
}

// A signal that comes once the process has declared its code changes nothing: the code stands,
// and no stop is announced for a run that is over.
TEST_F(UnattendedEnd, ASignalAfterTheCodeIsDeclaredKeepsIt) {
  for (const int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    RunOptions o;
    o.env["NVL_TIME_SCALE"] = "0.01";
    o.term_after_text = "ErroCode [";
    o.term_signal = sig;
    const ProcessResult r = st_.Run({"/A", "/S"}, o);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("ErroCode [0]\r\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("stopping"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace nvl::test
