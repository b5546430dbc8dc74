// The live progress of an unattended run, through the executable as a station script starts it:
// drawn on standard error when that is a terminal (a pseudo-terminal opened by the test), none of
// it when standard error is a pipe, and standard output the same either way.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/firmware_station.h"
#include "support/sim_fixture.h"

namespace nvl::test {
namespace {

// Two boards whose 8-byte writes are slow, so that each one's programming, and the second one
// waiting for its turn, last well over a frame.
constexpr const char* kSlowBoards = R"({"boards": [
    {"location": "3:0:0", "firmware_version": "010101_01_01_01",
     "faults": [{"effect": "delay", "command": "0x1E", "ms": 50}]},
    {"location": "5:0:0", "firmware_version": "010101_01_01_01",
     "faults": [{"effect": "delay", "command": "0x1E", "ms": 50}]}]})";

class ProgressTest : public FirmwareRunFolderTest {
 protected:
  ProgressTest() : FirmwareRunFolderTest(kSlowBoards) {}
  ProcessResult Run(bool terminal) {
    RunOptions o;
    o.env["NVL_TIME_SCALE"] = "0.1";
    o.env["NVL_NO_EXIT_PAUSE"] = "1";
    o.env["TERM"] = "xterm";
    o.stderr_terminal = terminal;
    return st_.Run({"/A", "/S"}, o);
  }
};

TEST_F(ProgressTest, ATerminalSeesEveryBoardLiveAndASummaryAndStdoutStaysTheSame) {
  const ProcessResult tty = Run(true);
  ASSERT_EQ(tty.status, 0) << tty.out << tty.err;
  // The bottom two rows are kept for the two boards, and given back at the end.
  const std::string region = "\033[1;" + std::to_string(kTerminalRows - 2) + "r";
  EXPECT_NE(tty.err.find(region), std::string::npos) << tty.err;
  EXPECT_NE(tty.err.rfind("\033[r"), std::string::npos) << tty.err;
  EXPECT_GT(tty.err.rfind("\033[r"), tty.err.rfind(region));
  // Live lines: one board waiting for its turn (the workers race for the first turn) while the
  // other's bytes are being programmed.
  const bool first_waited =
      tty.err.find("Host[0] 03:00.0  FW Update    waiting for its turn") != std::string::npos;
  const bool second_waited =
      tty.err.find("Host[1] 05:00.0  FW Update    waiting for its turn") != std::string::npos;
  EXPECT_TRUE(first_waited || second_waited) << tty.err;
  EXPECT_NE(tty.err.find(" bytes"), std::string::npos) << tty.err;
  // The summary, after the rows were given back.
  const size_t summary = tty.err.find("Host  Location  FW Update       FW Check        Result");
  ASSERT_NE(summary, std::string::npos) << tty.err;
  EXPECT_GT(summary, tty.err.rfind("\033[r"));
  EXPECT_NE(tty.err.find("0     03:00.0   PASS ", summary), std::string::npos) << tty.err;
  EXPECT_NE(tty.err.find("1     05:00.0   PASS ", summary), std::string::npos) << tty.err;
  EXPECT_NE(tty.err.find("2 board(s): 2 passed, 0 not passed; exit code 0;", summary),
            std::string::npos)
      << tty.err;
  EXPECT_EQ(tty.out.find('\033'), std::string::npos) << tty.out;

  // The same run with stderr in a pipe: nothing of the display, and the same standard output
  // (the two workers' lines may come in either order).
  const ProcessResult piped = Run(false);
  ASSERT_EQ(piped.status, 0) << piped.out << piped.err;
  EXPECT_EQ(piped.err.find('\033'), std::string::npos) << piped.err;
  EXPECT_EQ(piped.err.find("board(s)"), std::string::npos) << piped.err;
  EXPECT_EQ(piped.err.find("Host["), std::string::npos) << piped.err;
  EXPECT_EQ(SortedLines(piped.out), SortedLines(tty.out));
}

// A failing board reads FAIL with its code in the summary, and the run's exit code is given.
TEST_F(ProgressTest, TheSummaryShowsAFailingBoardAndTheExitCode) {
  st_.WriteStation(TwoFirmwareBoards(R"(, "faults": [{"effect": "error", "command": "0x30"}])"));
  const ProcessResult tty = Run(true);
  EXPECT_EQ(tty.status, 1) << tty.out << tty.err;
  const size_t summary = tty.err.find("Host  Location");
  ASSERT_NE(summary, std::string::npos) << tty.err;
  EXPECT_NE(tty.err.find("0     03:00.0   PASS ", summary), std::string::npos) << tty.err;
  EXPECT_NE(tty.err.find("1     05:00.0   FAIL -", summary), std::string::npos) << tty.err;
  EXPECT_NE(tty.err.find("not run         FAIL", summary), std::string::npos) << tty.err;
  EXPECT_NE(tty.err.find("2 board(s): 1 passed, 1 not passed; exit code 1;", summary),
            std::string::npos)
      << tty.err;
}

}  // namespace
}  // namespace nvl::test
