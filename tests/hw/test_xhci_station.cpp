// CXhci on simulated boards: the controller and port operations against the boards' register
// files, each injected fault giving its code, the MCU-assisted checks, and the port-status
// refresh of a station.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "discovery/pci_scan.h"
#include "discovery/utility.h"
#include "hw/nvlio.h"
#include "hw/xhci.h"
#include "support/sim_fixture.h"

namespace nvl::test {
namespace {

using namespace nvl::xhci;  // NOLINT: register names

std::string OneBoard(const std::string& fields) {
  return R"({"boards": [{"location": "3:0:0")" + fields + "}]}";
}

class XhciStationTest : public SimStationTest {
 protected:
  // Loads the station and scans it; the first host's context, its controller released from the
  // kernel's driver as the host's resets and port steps hold it (hw/xhci.h).
  XhciHost Load(const std::string& station) {
    LoadStation(station, 0.01);
    g_Discovery.ScanPciBus("");
    const HostInfo& h = g_Utility.m_HostInfo[0];
    EXPECT_EQ(0, ReleaseControllerFromDriver(h.ucBus, h.ucDevice, h.ucFunction));
    io()->Clear();
    return XhciHost(h);
  }
  uint32_t Reg(XhciHost& x, uint32_t offset) {
    uint8_t b[4] = {};
    EXPECT_EQ(0, xhci_.ReadXhciRegs(x, offset, b, 4));
    return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
  }
  // Opens, resets, enables the slots and runs the controller, as every port test begins.
  void Start(XhciHost& x) {
    ASSERT_EQ(0, xhci_.OpenXhciHost(x));
    ASSERT_EQ(0, xhci_.ResetHostController(x));
    xhci_.EnableDeviceSlots(x);
    xhci_.RunHostController(x);
  }
  size_t McuCommands() {
    const auto calls = io()->Calls();
    return static_cast<size_t>(std::count_if(
        calls.begin(), calls.end(), [](const auto& c) { return c.rfind("WriteCmdALL", 0) == 0; }));
  }
  CXhci xhci_;
};

// As a kernel with a strict devmem rule (the station's from load): a bound driver's register
// window is not mapped, and it maps from the release until the give-back.
TEST_F(XhciStationTest, TheWindowMapsOnlyWhileReleasedFromTheDriver) {
  LoadStation(OneBoard(""), 0.01);
  ASSERT_EQ(0, g_Discovery.ScanPciBus(""));
  const HostInfo& h = g_Utility.m_HostInfo[0];
  for (const bool released : {false, true, false}) {
    SCOPED_TRACE(released ? "released" : "bound");
    if (released) {
      ASSERT_EQ(0, ReleaseControllerFromDriver(h.ucBus, h.ucDevice, h.ucFunction));
    } else if (Board(3)->DriverBound() == false) {
      ASSERT_EQ(0, GiveControllerBackToDriver(h.ucBus, h.ucDevice, h.ucFunction));
    }
    void* window = MapNvlIO(h.ucBus, h.ucDevice, h.ucFunction, h.dwMemBase, MMIO_WINDOW);
    EXPECT_EQ(window != nullptr, released);
    if (window != nullptr) UnmapNvlIO(window, MMIO_WINDOW);
  }
}

TEST_F(XhciStationTest, OpenTakesTheCapabilitiesAndTheControllerRunsAndHalts) {
  XhciHost x = Load(OneBoard(""));
  ASSERT_EQ(0, xhci_.OpenXhciHost(x));
  EXPECT_EQ(x.image.abRegs[CAPLENGTH], 0x20);
  EXPECT_EQ(x.image.dwHcsParams1 >> HCS_MAX_PORTS_SHIFT, ROOT_PORTS);
  EXPECT_EQ(-1, xhci_.HaltHostController(x));  // halted since power-on
  ASSERT_EQ(0, xhci_.ResetHostController(x));
  xhci_.EnableDeviceSlots(x);
  EXPECT_EQ(Reg(x, CONFIG), x.image.dwHcsParams1 & HCS_MAX_SLOTS_MASK);
  xhci_.RunHostController(x);
  EXPECT_EQ(Reg(x, USBSTS) & STS_HALT, 0u);
  EXPECT_EQ(0, xhci_.HaltHostController(x));
  EXPECT_EQ(Reg(x, USBSTS) & STS_HALT, STS_HALT);
}

TEST_F(XhciStationTest, PortsShowWhatIsPluggedInAtItsSpeed) {
  XhciHost x = Load(OneBoard(R"(, "connectors": [{"link": "10G"}, {"link": "5G"}],
                               "usb": [{"port": 3}])"));
  Start(x);
  for (uint8_t port = 1; port <= 4; ++port) {
    SCOPED_TRACE(port);
    EXPECT_EQ(port == 4 ? -9 : 0, xhci_.PowerOnPort(x, port, 200));
  }
  ASSERT_EQ(0, xhci_.WaitPortLinkU0(x, 1, 200));
  ASSERT_EQ(0, xhci_.WaitPortLinkU0(x, 2, 200));
  EXPECT_EQ(PortSpeed(Reg(x, PORTSC(1))), SPEED_ID_SUPER_PLUS);
  EXPECT_EQ(PortSpeed(Reg(x, PORTSC(2))), SPEED_ID_SUPER);
  // The USB 2.0 side is enabled at high speed by a port reset.
  ASSERT_EQ(0, xhci_.ResetPort(x, 3, 200));
  ASSERT_EQ(0, xhci_.WaitPortLinkU0(x, 3, 200));
  EXPECT_EQ(PortSpeed(Reg(x, PORTSC(3))), SPEED_ID_HIGH);
  EXPECT_EQ(0, xhci_.WarmResetPort(x, 1));
}

TEST_F(XhciStationTest, TenGigabitLinkIsSeenInPortscWithoutTheMcu) {
  XhciHost x = Load(OneBoard(R"(, "connectors": [{"link": "10G"}, {"link": "5G"}])"));
  Start(x);
  ASSERT_EQ(0, xhci_.WaitPortLinkU0(x, 1, 200));
  ASSERT_EQ(0, xhci_.WaitPortLinkU0(x, 2, 200));
  io()->Clear();
  EXPECT_EQ(0, xhci_.CheckGen2Link(x, 1));
  EXPECT_EQ(McuCommands(), 0u);
  // A 5 Gb/s link reads speed ID 4: the MCU's link status byte is asked, and says no.
  EXPECT_EQ(Reg(x, PORTSC(2)) & 0xFFFF, 0x1203u);
  EXPECT_EQ(-3, xhci_.CheckGen2Link(x, 2));
  EXPECT_EQ(McuCommands(), 1u);
}

TEST_F(XhciStationTest, TenGigabitLinkShownAsSpeedFourPassesOnTheMcuByte) {
  XhciHost x = Load(OneBoard(R"(, "connectors": [{"link": "10G", "port_speed": 4}])"));
  Start(x);
  ASSERT_EQ(0, xhci_.WaitPortLinkU0(x, 1, 200));
  EXPECT_EQ(0, xhci_.CheckGen2Link(x, 1));
}

struct TerminationCheckCase {
  const char* name;
  std::string connectors;
  int rc;
  bool mcu_asked;
};

class TerminationCheckTest : public XhciStationTest,
                             public ::testing::WithParamInterface<TerminationCheckCase> {};

TEST_P(TerminationCheckTest, EndsWithTheControllerResetAndHalted) {
  const TerminationCheckCase& c = GetParam();
  XhciHost x = Load(OneBoard(R"(, "connectors": )" + c.connectors));
  Start(x);
  xhci_.WaitPortLinkU0(x, 1, 200);
  io()->Clear();
  EXPECT_EQ(c.rc, xhci_.CheckPortTermination(x, 1));
  EXPECT_EQ(McuCommands() > 0, c.mcu_asked);
  if (c.mcu_asked) {
    EXPECT_EQ(Reg(x, USBSTS) & STS_HALT, STS_HALT);
    EXPECT_EQ(Reg(x, USBCMD) & (CMD_RUN | CMD_RESET), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Connectors, TerminationCheckTest,
    ::testing::Values(TerminationCheckCase{"Passes", R"([{"link": "10G"}])", 0, true},
                      TerminationCheckCase{"Fails", R"([{"link": "5G", "termination": "fail"}])",
                                           -1, true},
                      // Nothing plugged: the port is not enabled, nothing is touched.
                      TerminationCheckCase{"PortNotEnabled", "[]", -1, false}),
    [](const auto& p) { return std::string(p.param.name); });

struct FaultCase {
  const char* name;
  std::string fault;
  int (*operation)(CXhci&, XhciHost&);
  int rc;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.name;
}

class XhciFaultCodeTest : public XhciStationTest,
                          public ::testing::WithParamInterface<FaultCase> {};

TEST_P(XhciFaultCodeTest, GivesItsCode) {
  const FaultCase& c = GetParam();
  XhciHost x = Load(OneBoard(R"(, "connectors": [{"link": "10G"}], "usb": [{"port": 3}],
                               "xhci_faults": [)" +
                             c.fault + "]"));
  ASSERT_EQ(0, xhci_.OpenXhciHost(x));
  EXPECT_EQ(c.rc, c.operation(xhci_, x));
  EXPECT_EQ(Board(3)->XhciViolations(), 0u);  // a fault never makes the host break a rule
}

int Reset(CXhci& c, XhciHost& x) {
  return c.ResetHostController(x);
}
int RunThenHalt(CXhci& c, XhciHost& x) {
  c.RunHostController(x);
  return c.HaltHostController(x);
}
// A running controller that never halts is not reset: HCRST is not set while HCH is 0.
int RunThenReset(CXhci& c, XhciHost& x) {
  c.RunHostController(x);
  return c.ResetHostController(x);
}
int PowerPort1(CXhci& c, XhciHost& x) {
  return c.PowerOnPort(x, 1, 100);
}
int ResetPort3(CXhci& c, XhciHost& x) {
  return c.ResetPort(x, 3, 100);
}
int WarmReset1(CXhci& c, XhciHost& x) {
  return c.WarmResetPort(x, 1);
}
int LinkU0Port1(CXhci& c, XhciHost& x) {
  c.RunHostController(x);
  return c.WaitPortLinkU0(x, 1, 100);
}
int WaitHalted(CXhci& c, XhciHost& x) {
  return c.WaitXhciRegBits(x, USBSTS, STS_HALT, 0, 100);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, XhciFaultCodeTest,
    ::testing::Values(
        FaultCase{"HcrstNeverClears", R"({"effect": "reset_hangs"})", Reset, -1},
        FaultCase{"CnrStaysSet", R"({"effect": "not_ready"})", Reset, -1},
        FaultCase{"NeverHalts", R"({"effect": "no_halt"})", RunThenHalt, -9},
        FaultCase{"NeverHaltsSoIsNotReset", R"({"effect": "no_halt"})", RunThenReset, -1},
        FaultCase{"PortNeverPowers", R"({"effect": "no_power", "port": 1})", PowerPort1, -9},
        FaultCase{"PortNeverConnects", R"({"effect": "no_connect"})", PowerPort1, -9},
        FaultCase{"PortResetNeverEnds", R"({"effect": "port_reset_hangs"})", ResetPort3, -9},
        FaultCase{"WarmResetNeverEnds", R"({"effect": "warm_reset_hangs"})", WarmReset1, -1},
        FaultCase{"LinkNeverInU0", R"({"effect": "no_u0", "port": 1})", LinkU0Port1, -9},
        FaultCase{"BoardGoneEndsAWaitAtOnce", R"({"effect": "all_ones"})", WaitHalted, -1},
        // A gone board matches the connected pattern bit for bit; not connected.
        FaultCase{"BoardGoneHasNoConnectedPort", R"({"effect": "all_ones"})", PowerPort1, -9}),
    [](const auto& p) { return std::string(p.param.name); });

// Three boards: devices on some ports, a gone board's registers, and progress in steps of 3.
TEST_F(XhciStationTest, RefreshFlagsWhatIsPluggedInAndLeavesEveryControllerHalted) {
  LoadStation(R"({"boards": [
      {"location": "3:0:0", "connectors": [{"link": "10G"}], "usb": [{"port": 4}]},
      {"location": "4:0:0", "connectors": [{}, {"link": "5G"}], "usb": [{"port": 3}]},
      {"location": "5:0:0", "xhci_faults": [{"effect": "all_ones"}]}]})",
              0.01);
  g_Discovery.ScanPciBus("");
  ASSERT_EQ(g_Utility.m_ucHostCount, 3);
  std::vector<uint8_t> seen;
  std::atomic<bool> done{false};
  std::thread watch([&] {
    while (!done) {
      const uint8_t p = xhci_.RefreshProgress();
      if (seen.empty() || seen.back() != p) seen.push_back(p);
      std::this_thread::yield();
    }
  });
  xhci_.RefreshPortStatus(std::span(g_Utility.m_HostInfo, 3));
  done = true;
  watch.join();

  const uint8_t expected[3][4] = {{1, 0, 0, 1}, {0, 1, 1, 0}, {0, 0, 0, 0}};
  for (int h = 0; h < 3; ++h)
    for (int p = 0; p < 4; ++p)
      EXPECT_EQ(g_Utility.m_HostInfo[h].ucPortFlag[p], expected[h][p]) << h << "/" << p;
  EXPECT_EQ(xhci_.RefreshProgress(), 100);
  // What the watcher saw on the way: steps of 3 (nine per host), rising.
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_TRUE(seen[i] % 3 == 0 || seen[i] == 100) << int(seen[i]);
    if (i > 0) {
      EXPECT_LT(seen[i - 1], seen[i]);
    }
  }
  station()->SetStrictDevmem(false);  // a look at what the refresh left, past the driver
  for (int h = 0; h < 2; ++h) {
    XhciHost x(g_Utility.m_HostInfo[h]);
    EXPECT_EQ(Reg(x, USBSTS) & STS_HALT, STS_HALT) << h;
    for (uint8_t port = 1; port <= 4; ++port)
      EXPECT_EQ(Reg(x, PORTSC(port)) & PORT_POWER, PORT_POWER) << h << "/" << int(port);
  }
}

// A controller whose reset fails is written no further (it is still resetting, or not ready):
// its ports read as not connected, and the next host is refreshed.
TEST_F(XhciStationTest, RefreshLeavesAControllerWhoseResetFailsAndGoesOn) {
  for (const char* fault : {"reset_hangs", "not_ready"}) {
    SCOPED_TRACE(fault);
    LoadStation(std::string(R"({"boards": [
        {"location": "3:0:0", "usb": [{"port": 3}], "xhci_faults": [{"effect": ")") +
                    fault + R"("}]},
        {"location": "4:0:0", "usb": [{"port": 3}]}]})",
                0.01);
    g_Discovery.ScanPciBus("");
    g_Utility.m_HostInfo[0].ucPortFlag[2] = 1;  // seen before
    xhci_.RefreshPortStatus(std::span(g_Utility.m_HostInfo, 2));
    EXPECT_EQ(g_Utility.m_HostInfo[0].ucPortFlag[2], 0);
    EXPECT_EQ(g_Utility.m_HostInfo[1].ucPortFlag[2], 1);
    EXPECT_EQ(Board(3)->XhciViolations(), 0u);
  }
}

TEST_F(XhciStationTest, RefreshStopsAtABoardWhoseRegistersReadZero) {
  LoadStation(R"({"boards": [
      {"location": "3:0:0", "xhci_faults": [{"effect": "all_zeros"}]},
      {"location": "4:0:0", "usb": [{"port": 3}]}]})",
              0.01);
  g_Discovery.ScanPciBus("");
  EXPECT_EQ(0, xhci_.RefreshPortStatus(std::span(g_Utility.m_HostInfo, 2)));
  EXPECT_EQ(xhci_.RefreshProgress(), 100);
  EXPECT_EQ(g_Utility.m_HostInfo[1].ucPortFlag[2], 0);  // never reached
}

}  // namespace
}  // namespace nvl::test
