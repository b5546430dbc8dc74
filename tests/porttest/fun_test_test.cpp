// The port test engine on simulated stations, in process: the host threads' cells and results,
// the launchers' skip rules and time limit, and the two run drivers.
#include "porttest/fun_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "config/ini.h"
#include "discovery/pci_scan.h"
#include "discovery/utility.h"
#include "hw/interctl.h"
#include "platform/board_trace.h"
#include "platform/message_sink.h"
#include "porttest/port_test_codes.h"
#include "support/capture_sink.h"
#include "support/port_test_engine.h"
#include "support/recording_window.h"
#include "support/sim_fixture.h"

namespace nvl::test {
namespace {

class FunTestEngineTest : public PortTestEngineTest {
 protected:
  static HostInfo& Host(int i) { return g_Utility.m_HostInfo[i]; }
  // Recorded MCU commands at `address` (reads and writes).
  size_t McuCommandsAt(uint32_t address) {
    const std::string at = "," + Hex(address) + ",";
    const auto calls = io()->Calls();
    return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [&](const auto& c) {
      return c.rfind("WriteCmdALL", 0) == 0 && c.find(at) != std::string::npos;
    }));
  }
};

constexpr int kSlt = result_col::kTestSlt, kTt = result_col::kTestTt, kLt = result_col::kTestLt;
constexpr int kUsb2P1 = result_col::kTestFirstPort, kUsb2P2 = kUsb2P1 + 1;

TEST_F(FunTestEngineTest, SignalLinePassesWhereEverythingIsPluggedAndFailsWhereNot) {
  Station(R"({"boards": [
      {"location": "3:0:0", "connectors": [{"link": "10G"}, {"link": "10G"}],
       "usb": [{"port": 3}, {"port": 4}]},
      {"location": "4:0:0", "connectors": [{"link": "10G"}], "usb": [{"port": 3}, {"port": 4}]}]})");
  EXPECT_EQ(0, g_FunTest.StartHostTests(PAGE_TEST, ITEM_SIGNAL_LINE));
  for (int cell = 0; cell < 6; ++cell)
    EXPECT_EQ("PASS", window_.Cell(0, kUsb2P1 + cell)) << cell;
  EXPECT_EQ("PASS", window_.Cell(0, kSlt));
  EXPECT_EQ(0, Host(0).dwTestResult);
  // Host 1 has nothing on Port 2's SuperSpeed side: USB 3.0 and 3.1 of Port 2 fail.
  EXPECT_EQ("FAIL", window_.Cell(1, kUsb2P1 + 3));
  EXPECT_EQ("FAIL", window_.Cell(1, kUsb2P1 + 5));
  EXPECT_EQ("PASS", window_.Cell(1, kUsb2P1 + 4));
  EXPECT_EQ("FAIL", window_.Cell(1, kSlt));
  EXPECT_EQ(-9, Host(1).dwTestResult);
}

TEST_F(FunTestEngineTest, EmptyMasksTestNothingAndPass) {
  Station(R"({"boards": [{"location": "3:0:0"}]})");
  g_Ini.test_speed = 0;
  EXPECT_EQ(0, g_FunTest.StartHostTests(PAGE_TEST, ITEM_SIGNAL_LINE));
  EXPECT_EQ("PASS", window_.Cell(0, kSlt));
  // Termination without the USB 2.0 bit tests nothing either.
  g_Ini.test_speed = SPEED_USB30;
  EXPECT_EQ(0, g_FunTest.StartTerminationTests(PAGE_TEST));
  EXPECT_EQ("PASS", window_.Cell(0, kTt));
  EXPECT_EQ("", window_.Cell(0, kUsb2P1));
  EXPECT_EQ(0u, McuCommandsAt(0xF432));
}

TEST_F(FunTestEngineTest, TerminationFailingOnPort1FailsBothCellsAndLeavesPort2Alone) {
  Station(R"({"boards": [{"location": "3:0:0",
      "connectors": [{"link": "10G", "termination": "fail"}, {"link": "10G"}]}]})");
  EXPECT_EQ(0, g_FunTest.StartTerminationTests(PAGE_TEST));
  EXPECT_EQ("FAIL", window_.Cell(0, kUsb2P1));
  EXPECT_EQ("FAIL", window_.Cell(0, kUsb2P2));
  EXPECT_EQ("FAIL", window_.Cell(0, kTt));
  EXPECT_EQ(1, Host(0).ucTerminationResult);
  EXPECT_GT(McuCommandsAt(0xF432), 0u);
  EXPECT_EQ(0u, McuCommandsAt(0xF436));  // Port 2's termination byte was never touched
}

TEST_F(FunTestEngineTest, TerminationPassClearsThePortFlags) {
  Station(R"({"boards": [{"location": "3:0:0",
      "connectors": [{"link": "10G"}, {"link": "5G"}]}]})");
  Host(0).ucPortFlag[0] = Host(0).ucPortFlag[1] = 1;
  EXPECT_EQ(0, g_FunTest.StartTerminationTests(PAGE_TEST));
  EXPECT_EQ("PASS", window_.Cell(0, kTt));
  EXPECT_EQ(0, Host(0).ucPortFlag[0]);
  EXPECT_EQ(0, Host(0).ucPortFlag[1]);
}

TEST_F(FunTestEngineTest, SkippedHostsGetNoThreadAndDoNotHoldTheWait) {
  Station(R"({"boards": [
      {"location": "3:0:0", "connectors": [{"link": "10G"}, {"link": "10G"}]},
      {"location": "4:0:0", "connectors": [{"link": "10G"}, {"link": "10G"}]},
      {"location": "5:0:0", "connectors": [{"link": "10G"}, {"link": "10G"}]}]})");
  g_Ini.signal_line_test_enable = 1;
  Host(0).dwTestResult = -9;          // its signal line failed
  Host(2).ucIndex = HOST_INDEX_NONE;  // no host at this position
  EXPECT_EQ(0, g_FunTest.StartTerminationTests(PAGE_TEST));
  EXPECT_EQ(g_FunTest.m_ucTestThreadCount.load(), 1);
  EXPECT_EQ("", window_.Cell(0, kTt));
  EXPECT_EQ("PASS", window_.Cell(1, kTt));
  // The loop-back launcher also skips a host whose termination failed.
  g_Ini.bTerminationEnable = 1;
  Host(1).ucTerminationResult = 1;
  EXPECT_EQ(0, g_FunTest.StartLoopbackTests(PAGE_TEST));
  EXPECT_EQ(g_FunTest.m_ucTestThreadCount.load(), 1);
  EXPECT_EQ("", window_.Cell(1, kLt));
}

TEST_F(FunTestEngineTest, AFailureStandsForTheRestOfTheRunAndTheNextRunStartsClean) {
  // The MCU refuses the first port command: the signal line test of USB 2.0 Port 1 fails, every
  // other combination passes, and the fixture test passes everywhere.
  Station(R"({"boards": [{"location": "3:0:0", "connectors": [{"link": "10G"}, {"link": "10G"}],
      "usb": [{"port": 1}, {"port": 2}, {"port": 3}, {"port": 4}],
      "faults": [{"effect": "error", "command": "0x80", "times": 1}]}]})");
  g_Ini.test_speed = SPEED_USB20 | SPEED_USB30;
  EXPECT_EQ(0, g_FunTest.TestRunThreadEntry(PAGE_TEST, ITEM_SIGNAL_LINE | ITEM_FIXTURE));
  const int32_t first = Host(0).dwTestResult;
  EXPECT_NE(0, first);
  EXPECT_EQ("FAIL", window_.Cell(0, kUsb2P1));  // the fixture's pass does not turn it green
  EXPECT_EQ(CELL_FAIL, window_.Colour(0, kUsb2P1));
  for (int cell = 1; cell < 4; ++cell)
    EXPECT_EQ("PASS", window_.Cell(0, kUsb2P1 + cell)) << cell;
  EXPECT_EQ("FAIL", window_.Cell(0, kSlt));
  EXPECT_EQ(CELL_FAIL, window_.Colour(0, kSlt));

  // The next run (the page clears the table first) keeps nothing of this one.
  window_.vClearCtrlListHostInfoTable();
  EXPECT_EQ(0, g_FunTest.TestRunThreadEntry(PAGE_TEST, ITEM_FIXTURE));
  EXPECT_EQ(0, Host(0).dwTestResult);
  EXPECT_EQ("PASS", window_.Cell(0, kUsb2P1));
  EXPECT_EQ("PASS", window_.Cell(0, kSlt));
}

TEST_F(FunTestEngineTest, APortTheFixtureFailedStaysFailedAfterItsTerminationPasses) {
  // Nothing on the USB 2.0 sides: the fixture test fails both USB 2.0 cells, the termination
  // test (which runs after it) passes both connectors.
  Station(
      R"({"boards": [{"location": "3:0:0", "connectors": [{"link": "10G"}, {"link": "10G"}]}]})");
  g_Ini.test_speed = SPEED_USB20;
  EXPECT_EQ(0, g_FunTest.TestRunThreadEntry(PAGE_TEST, ITEM_FIXTURE | ITEM_TERMINATION));
  EXPECT_EQ("FAIL", window_.Cell(0, kUsb2P1));
  EXPECT_EQ("FAIL", window_.Cell(0, kUsb2P2));
  EXPECT_EQ("FAIL", window_.Cell(0, kSlt));
  EXPECT_EQ("PASS", window_.Cell(0, kTt));  // the termination's own verdict: its test passed
}

TEST_F(FunTestEngineTest, TheFixtureTestFindsAUsb2DeviceTheKernelsDriverEnabled) {
  // No signal line test reset the ports before: the driver, which the fixture test leaves the
  // controller to, has enabled them.  Host 1 has nothing on Port 2's USB 2.0 side.  The kernel
  // refuses to map a bound controller's registers (strict devmem), which the test never needs.
  Station(R"({"boards": [
      {"location": "3:0:0", "usb": [{"port": 3}, {"port": 4}]},
      {"location": "4:0:0", "usb": [{"port": 3}]}]})");
  g_Ini.test_speed = SPEED_USB20;
  EXPECT_EQ(0, g_FunTest.TestRunThreadEntry(PAGE_TEST, ITEM_FIXTURE));
  EXPECT_EQ("PASS", window_.Cell(0, kUsb2P1));
  EXPECT_EQ("PASS", window_.Cell(0, kUsb2P2));
  EXPECT_EQ("PASS", window_.Cell(0, kSlt));
  EXPECT_EQ("PASS", window_.Cell(1, kUsb2P1));
  EXPECT_EQ("FAIL", window_.Cell(1, kUsb2P2));
  EXPECT_EQ("FAIL", window_.Cell(1, kSlt));
}

TEST_F(FunTestEngineTest, EachFixtureCombinationNeedsADeviceAtItsOwnRootPort) {
  // Host 0: links on both connectors, a device on Port 1's USB 2.0 side, only an empty hub on
  // Port 2's, nothing on the SuperSpeed sides: USB 2.0 Port 1 alone passes.  Host 1: a device at
  // every root port, the one on Port 2's SuperSpeed side behind two hubs.
  Station(R"({"boards": [
      {"location": "3:0:0", "connectors": [{"link": "10G"}, {"link": "10G"}],
       "usb": [{"port": 3}, {"port": 4, "hub": true}]},
      {"location": "4:0:0", "connectors": [{"link": "10G"}, {"link": "10G"}],
       "usb": [{"port": 1}, {"port": 3}, {"port": 4}, {"port": 2, "hub": true,
               "children": [{"port": 7, "hub": true, "children": [{"port": 2}]}]}]}]})");
  // every speed's combination, none mapping the registers (the station's strict devmem rule)
  EXPECT_EQ(0, g_FunTest.StartHostTests(PAGE_TEST, ITEM_FIXTURE));
  for (int cell = 0; cell < 6; ++cell) {
    EXPECT_EQ(cell == 0 ? "PASS" : "FAIL", window_.Cell(0, kUsb2P1 + cell)) << cell;
    EXPECT_EQ("PASS", window_.Cell(1, kUsb2P1 + cell)) << cell;
  }
  EXPECT_EQ("FAIL", window_.Cell(0, kSlt));
  EXPECT_EQ(-1, Host(0).dwTestResult);
  EXPECT_EQ("PASS", window_.Cell(1, kSlt));
}

// A device is plugged in on both connectors' sides, but a port fault keeps the kernel from
// enumerating the one on Port 1: the fixture test, which looks at what the kernel lists, fails
// Port 1 and passes Port 2.  A board whose registers are gone lists nothing.
struct FixtureFaultCase {
  const char* name;
  uint8_t speed;
  const char* faults;  // the board's xhci_faults
  bool port2_passes;
};
void PrintTo(const FixtureFaultCase& c, std::ostream* os) {
  *os << c.name;
}

class FixtureFaultTest : public FunTestEngineTest,
                         public ::testing::WithParamInterface<FixtureFaultCase> {};

TEST_P(FixtureFaultTest, APortTheKernelCouldNotEnumerateFails) {
  const FixtureFaultCase& c = GetParam();
  Station(std::string(R"({"boards": [{"location": "3:0:0",
      "connectors": [{"link": "5G"}, {"link": "5G"}],
      "usb": [{"port": 1}, {"port": 2}, {"port": 3}, {"port": 4}],
      "xhci_faults": )") +
          c.faults + "}]}");
  g_Ini.test_speed = c.speed;
  const int first = c.speed == SPEED_USB20 ? kUsb2P1 : kUsb2P1 + 2;
  EXPECT_EQ(0, g_FunTest.TestRunThreadEntry(PAGE_TEST, ITEM_FIXTURE));
  EXPECT_EQ("FAIL", window_.Cell(0, first));
  EXPECT_EQ(c.port2_passes ? "PASS" : "FAIL", window_.Cell(0, first + 1));
  EXPECT_EQ("FAIL", window_.Cell(0, kSlt));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FixtureFaultTest,
    ::testing::Values(FixtureFaultCase{"Usb2PortNotPowered", SPEED_USB20,
                                       R"([{"effect": "no_power", "port": 3}])", true},
                      FixtureFaultCase{"Usb2DeviceNotSeen", SPEED_USB20,
                                       R"([{"effect": "no_connect", "port": 3}])", true},
                      FixtureFaultCase{"Usb2DriversResetHangs", SPEED_USB20,
                                       R"([{"effect": "port_reset_hangs", "port": 3}])", true},
                      FixtureFaultCase{"Usb3LinkNeverInU0", SPEED_USB30,
                                       R"([{"effect": "no_u0", "port": 1}])", true},
                      FixtureFaultCase{"Usb3DeviceNotSeen", SPEED_USB30,
                                       R"([{"effect": "no_connect", "port": 1}])", true},
                      FixtureFaultCase{"RegistersGone", SPEED_USB20, R"([{"effect": "all_ones"}])",
                                       false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Run with the boards one after the other and with boards in parallel.
class FunTestParallelTest : public FunTestEngineTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    FunTestEngineTest::SetUp();
    g_Ini.parallel_boards_enable = GetParam() ? 1 : 0;
  }
};

TEST_P(FunTestParallelTest, FixtureLooksOnlyBelowTheControllerUnderTest) {
  // A device below host 1 only: host 0 must not pass on its neighbour's device.
  Station(R"({"boards": [
      {"location": "3:0:0", "connectors": [{"link": "10G"}]},
      {"location": "4:0:0", "connectors": [{"link": "10G"}], "usb": [{"port": 1}]}]})");
  g_Ini.test_speed = SPEED_USB30;
  g_Ini.test_port = CONNECTOR_PORT1;
  EXPECT_EQ(0, g_FunTest.StartHostTests(PAGE_TEST, ITEM_FIXTURE));
  EXPECT_EQ("FAIL", window_.Cell(0, kSlt));
  EXPECT_EQ(-1, Host(0).dwTestResult);
  EXPECT_EQ("PASS", window_.Cell(1, kSlt));
}

// Off, the test lock lets one host be tested at a time: every port command of one board comes
// before the next board's.  On, the host threads run at the same time and each host keeps its
// own cells and result.
TEST_P(FunTestParallelTest, HostsAreTestedOneAfterTheOtherOnlyWhenTheSettingIsOff) {
  std::string boards = R"({"boards": [)";
  for (int bus = 3; bus <= 6; ++bus) {
    // The third board has nothing on Port 2's SuperSpeed side.
    boards += std::string(bus > 3 ? "," : "") + R"({"location": ")" + std::to_string(bus) +
              R"(:0:0", "connectors": [{"link": "10G"})" +
              (bus == 5 ? "" : R"(, {"link": "10G"})") + R"(], "usb": [{"port": 3}, {"port": 4}]})";
  }
  // Each host's test then lasts hundreds of real milliseconds, far more than the threads' start
  // times can differ by on a busy machine: on, the hosts' commands always interleave.
  Station(boards + "]}", 0.05);
  g_Ini.signal_line_test_enable = 1;
  const bool serial = !GetParam();

  EXPECT_EQ(0, g_FunTest.StartHostTests(PAGE_TEST, ITEM_SIGNAL_LINE));
  const std::vector<uint8_t> signal_line = io()->BusesOf(CMD_READ);
  EXPECT_EQ(std::set<uint8_t>(signal_line.begin(), signal_line.end()),
            (std::set<uint8_t>{3, 4, 5, 6}));
  EXPECT_EQ(OneBoardAfterTheOther(signal_line), serial);
  io()->Clear();
  EXPECT_EQ(0, g_FunTest.StartTerminationTests(PAGE_TEST));
  const std::vector<uint8_t> termination = io()->BusesOf(CMD_READ);
  // The termination test skips the host that failed its signal lines.
  EXPECT_EQ(std::set<uint8_t>(termination.begin(), termination.end()),
            (std::set<uint8_t>{3, 4, 6}));
  EXPECT_EQ(OneBoardAfterTheOther(termination), serial);

  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(i == 2 ? "FAIL" : "PASS", window_.Cell(i, kSlt));
    EXPECT_EQ(i == 2 ? -9 : 0, Host(i).dwTestResult);
    EXPECT_EQ(i == 2 ? "" : "PASS", window_.Cell(i, kTt));
    EXPECT_EQ(0, Host(i).ucTerminationResult);
  }
}

INSTANTIATE_TEST_SUITE_P(BoardsInParallel, FunTestParallelTest, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "On" : "Off"; });

TEST_F(FunTestEngineTest, ALoopBackThatNeverPassesFailsItsConnectorOnly) {
  Station(R"({"boards": [{"location": "3:0:0",
      "connectors": [{"loopback_10g": "never"}, {}]}]})");
  g_Ini.test_speed = SPEED_USB30 | SPEED_USB31;
  EXPECT_EQ(0, g_FunTest.TestRunThreadEntry(PAGE_TEST, ITEM_LOOPBACK));
  EXPECT_EQ(1, g_FunTest.m_bTestDone);
  EXPECT_EQ(0, window_.page_runs);                  // the page begins its runs on the window thread
  EXPECT_EQ("PASS", window_.Cell(0, kUsb2P1 + 2));  // USB 3.0 Port 1
  EXPECT_EQ("FAIL", window_.Cell(0, kUsb2P1 + 4));  // USB 3.1 Port 1
  EXPECT_EQ("PASS", window_.Cell(0, kUsb2P1 + 5));  // USB 3.1 Port 2
  EXPECT_EQ("FAIL", window_.Cell(0, kLt));
  EXPECT_EQ(0xFF, Host(0).ucLoopbackResult);  // low byte of -1
}

TEST_F(FunTestEngineTest, AHungHostIsStoppedAtTheLimitAndMarkedFailed) {
  // The USB 2.0 port reset never completes, and each wait may take longer than the launcher's
  // 200 seconds: the launcher stops the host's thread there.
  Station(R"({"boards": [{"location": "3:0:0", "usb": [{"port": 3}],
       "xhci_faults": [{"effect": "port_reset_hangs", "port": 3}]}]})",
          0.0002);
  g_Ini.test_speed = SPEED_USB20;
  g_Ini.test_port = CONNECTOR_PORT1;
  g_Ini.test_timeout = 1000000;
  EXPECT_EQ(-9, g_FunTest.TestRunThreadEntry(PAGE_TEST, ITEM_SIGNAL_LINE | ITEM_TERMINATION));
  EXPECT_EQ("FAIL", window_.Cell(0, kSlt));
  EXPECT_EQ(-9, Host(0).dwTestResult);
  EXPECT_EQ("", window_.Cell(0, kUsb2P1));  // the stopped thread wrote nothing more
  EXPECT_EQ("", window_.Cell(0, kTt));      // the run driver stopped at the failed launcher
}

// Both boards' USB 2.0 port resets never end: the first host to take the test lock hangs, the
// other waits for the lock, and the launcher stops both at the limit.
TEST_F(FunTestEngineTest, HostsStoppedAtTheLimitPrintNothingMoreAndRecordTheirResult) {
  const std::string hung = R"("usb": [{"port": 3}],
      "xhci_faults": [{"effect": "port_reset_hangs", "port": 3}])";
  Station(R"({"boards": [{"location": "3:0:0", )" + hung + R"(}, {"location": "4:0:0", )" + hung +
              "}]}",
          0.0002);
  window_.silent = true;
  g_Ini.test_speed = SPEED_USB20 | SPEED_USB30;  // a combination the hung host never gets to
  g_Ini.test_port = CONNECTOR_PORT1;
  g_Ini.test_timeout = 100000000;  // 20 s of real time: only the limit ends the wait
  const BoardTraces traces = {std::make_shared<BoardTrace>(), std::make_shared<BoardTrace>()};
  ::testing::internal::CaptureStdout();
  g_FunTest.FunTestStartFromMain(PAGE_MAIN, ITEM_SIGNAL_LINE, traces);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // One host got as far as its "Target Device" line; after the time-out nobody prints.
  const size_t targets = out.find("Target Device[");
  ASSERT_NE(targets, std::string::npos) << out;
  EXPECT_EQ(out.find("Target Device[", targets + 1), std::string::npos) << out;
  EXPECT_EQ(out.find("Host["), std::string::npos) << out;
  EXPECT_NE(out.find("Function Test  Time Out, Fail!!!"), std::string::npos) << out;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(-9, Host(i).dwTestResult);
    EXPECT_EQ("FAIL", window_.Cell(i, result_col::kMainSlt));
    const std::vector<TracedItem> items = traces[i]->Items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].name, "signal_line");
    EXPECT_EQ(items[0].code, -9);  // what the host's result says
  }
}

TEST_F(FunTestEngineTest, ARefusedTimeoutStartsNothing) {
  Station(R"({"boards": [{"location": "3:0:0"}]})");
  g_Ini.test_timeout = 0;
  CaptureSink sink;
  SetMessageSink(&sink);
  EXPECT_EQ(-9, g_FunTest.StartHostTests(PAGE_TEST, ITEM_FIXTURE));
  SetMessageSink(nullptr);
  EXPECT_EQ(g_FunTest.m_ucTestThreadCount.load(), 0);
  ASSERT_EQ(sink.texts.size(), 1u);
  EXPECT_EQ(sink.texts[0], "Tme-Out value could not be [0]");
}

TEST_F(FunTestEngineTest, SilentProductionRunEndsWithTheResultsAndWritesTheLog) {
  Station(R"({"boards": [
      {"location": "3:0:0", "connectors": [{"link": "10G", "termination": "fail"}]},
      {"location": "4:0:0", "connectors": [{"link": "10G"}]}]})");
  window_.silent = true;
  g_Ini.savelog_enable = 1;
  g_Ini.test_speed = SPEED_USB20;
  g_Ini.test_port = CONNECTOR_PORT1;
  g_FunTest.FunTestStartFromMain(PAGE_MAIN, ITEM_TERMINATION, {});
  EXPECT_EQ(1, g_FunTest.m_bTestFailed);  // host 0's termination result
  EXPECT_EQ(window_.logs_written.load(), 1);
  ASSERT_TRUE(window_.ended_with.has_value());
  EXPECT_EQ(*window_.ended_with, 1);
  EXPECT_EQ("FAIL", window_.Cell(0, result_col::kMainTt));
  EXPECT_EQ("PASS", window_.Cell(1, result_col::kMainTt));
}

}  // namespace
}  // namespace nvl::test
