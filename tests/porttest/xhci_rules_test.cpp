// The host's register sequences against the simulated controller, which is strict where the
// xHCI standard is (hw/sim/xhci_model.h): each port test, the port-status refresh and whole runs,
// with every board's protocol violations counted by kind.
#include <gtest/gtest.h>

#include <array>
#include <span>
#include <string>

#include "discovery/utility.h"
#include "hw/xhci.h"
#include "platform/event_store.h"
#include "support/firmware_station.h"
#include "support/port_test_engine.h"
#include "support/sim_fixture.h"

namespace nvl::test {
namespace {

using sim::XhciViolation;

constexpr std::array<XhciViolation, sim::kXhciViolationKinds> kKinds = {
    XhciViolation::kSubDword, XhciViolation::kResetWhileRunning,
    XhciViolation::kWriteWhileResetting, XhciViolation::kUnmeantPortsc};

// Two boards with everything plugged in that the port tests look for: both connectors' 10 Gb/s
// partners and a device on every root port.
constexpr const char* kTwoPluggedBoards = R"({"boards": [
    {"location": "3:0:0", "connectors": [{"link": "10G"}, {"link": "10G"}],
     "usb": [{"port": 1}, {"port": 2}, {"port": 3}, {"port": 4}]},
    {"location": "4:0:0", "connectors": [{"link": "10G"}, {"link": "10G"}],
     "usb": [{"port": 1}, {"port": 2}, {"port": 3}, {"port": 4}]}]})";

struct RunCase {
  const char* name;
  uint8_t before;  // Test-page items run first, not counted (they leave the controllers so)
  uint8_t items;   // Test-page items counted
  bool refresh;    // the port-status refresh, counted, after them
};

void PrintTo(const RunCase& c, std::ostream* os) {
  *os << c.name;
}

class XhciRulesTest : public PortTestEngineTest, public ::testing::WithParamInterface<RunCase> {
 protected:
  uint64_t Count(uint8_t bus, XhciViolation kind) { return Board(bus)->XhciViolations(kind); }
};

TEST_P(XhciRulesTest, TheHostKeepsTheStandardsRules) {
  const RunCase& c = GetParam();
  Station(kTwoPluggedBoards);
  ASSERT_EQ(g_Utility.m_ucHostCount, 2);
  if (c.before != 0) {
    EXPECT_EQ(0, g_FunTest.TestRunThreadEntry(PAGE_TEST, c.before));
  }
  std::array<std::array<uint64_t, sim::kXhciViolationKinds>, 2> start{};
  for (int b = 0; b < 2; ++b)
    for (size_t k = 0; k < kKinds.size(); ++k)
      start[b][k] = Count(static_cast<uint8_t>(3 + b), kKinds[k]);
  if (c.items != 0) {
    EXPECT_EQ(0, g_FunTest.TestRunThreadEntry(PAGE_TEST, c.items));
    EXPECT_EQ(0, g_Utility.m_HostInfo[0].dwTestResult);
  }
  if (c.refresh) {
    g_Xhci.RefreshPortStatus(std::span(g_Utility.m_HostInfo, 2));
    for (int p = 0; p < 4; ++p)
      EXPECT_EQ(g_Utility.m_HostInfo[0].ucPortFlag[p], 1) << "port " << p + 1;
  }
  for (int b = 0; b < 2; ++b) {
    for (size_t k = 0; k < kKinds.size(); ++k) {
      const uint64_t made = Count(static_cast<uint8_t>(3 + b), kKinds[k]) - start[b][k];
      EXPECT_EQ(made, 0u) << "board " << b << ": " << sim::XhciViolationName(kKinds[k]);
    }
  }
}

constexpr uint8_t kAllItems = ITEM_SIGNAL_LINE | ITEM_FIXTURE | ITEM_TERMINATION | ITEM_LOOPBACK;

// Each of these runs once broke a rule: bytes written to USBCMD (HCRST landing first) and PORTSC,
// HCRST set on the controller a signal-line test left running, PORTSC written back with the
// change bits and PED it read.
INSTANTIATE_TEST_SUITE_P(Runs, XhciRulesTest,
                         ::testing::Values(
                             // Six combinations in a row: each after the first resets a controller
                             // the one before left running.
                             RunCase{"SignalLineAtEveryCombination", 0, ITEM_SIGNAL_LINE, false},
                             RunCase{"FixtureAtEveryCombination", 0, ITEM_FIXTURE, false},
                             RunCase{"TerminationOfBothConnectors", 0, ITEM_TERMINATION, false},
                             RunCase{"LoopbackOfBothConnectors", 0, ITEM_LOOPBACK, false},
                             RunCase{"RefreshAtPowerOn", 0, 0, true},
                             RunCase{"RefreshOfControllersASignalLineTestLeftRunning",
                                     ITEM_SIGNAL_LINE, 0, true},
                             RunCase{"WholeTestPageRunThenARefresh", 0, kAllItems, true}),
                         [](const auto& p) { return std::string(p.param.name); });

// A production run of the executable as a station script starts it: update, check, signal line
// and fixture tests of two boards.  The boards' violations go to the diagnostic log.
TEST(XhciRulesRun, AProductionRunOfTheExecutableLogsNoProtocolViolation) {
  StationDir st;
  WriteFirmwareRunFolder(st.dir());
  st.dir().Write("NVL7310MPTool.ini", FirmwareRunSettingsWith({{"signal_line_test_enable", "1"},
                                                               {"fixture_test_enable", "1"}}));
  std::string station = kTwoPluggedBoards;
  const std::string old_version = R"("firmware_version": "010101_01_01_01", )";
  for (size_t at = 0; (at = station.find("\"location\"", at)) != std::string::npos;
       at += old_version.size() + 1)
    station.insert(at, old_version);
  st.WriteStation(station);
  const ProcessResult r = st.Run({"/A", "/S"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Host[1],[Fixture Test(USB 3.1, Port 2)]--> [PASS]!!"), std::string::npos)
      << r.out;
  auto store = EventStore::Open(st.dir().File("events.db"));
  ASSERT_NE(store, nullptr);
  std::vector<std::string> violations;
  ASSERT_TRUE(store->ReadForward([&](const EventRecord& e) {
    for (const std::string& text : e.strings)
      if (text.find("xHCI protocol violation") != std::string::npos) violations.push_back(text);
    return true;
  }));
  std::string all;
  for (const std::string& v : violations)
    all += v + "\n";
  EXPECT_TRUE(violations.empty()) << all;
}

}  // namespace
}  // namespace nvl::test
