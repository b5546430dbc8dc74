// The register probe's sequence (tools/nvl-xhci-probe/probe_steps.h) on a simulated board: the
// fields a port test's verdict rests on, step by step, must be the xHCI standard's, the values
// the real-kernel lane checks on QEMU's emulated controller (scripts/referee-check), and the
// sequence must break none of the controller's rules.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "discovery/pci_scan.h"
#include "discovery/utility.h"
#include "hw/nvlio.h"
#include "probe_steps.h"
#include "support/sim_fixture.h"

namespace nvl::test {
namespace {

// A USB 2.0 device on root port 3 (connector 1's USB 2.0 side), a 5 Gb/s partner on connector 1's
// SuperSpeed side (root port 1): the two ports the probe drives, as the guest has a high-speed
// tablet and a SuperSpeed stick.
constexpr const char* kStation = R"({"boards": [{"location": "3:0:0",
    "connectors": [{"link": "5G"}, {}], "usb": [{"port": 3}]}]})";

using Fields = std::map<std::string, std::string>;
Fields With(Fields a, const Fields& b) {
  a.insert(b.begin(), b.end());
  return a;
}
const Fields kHalted = {{"HCH", "1"}, {"CNR", "0"}};
const Fields kRunning = {{"rc", "0"}, {"HCH", "0"}};
// Connected, enabled, U0, powered, at the speed of the device or link.
const Fields kUsb2Up = {
    {"usb2.CCS", "1"}, {"usb2.PED", "1"}, {"usb2.PLS", "0"}, {"usb2.speed", "3"}, {"usb2.PP", "1"}};
const Fields kSsUp = {
    {"ss.CCS", "1"}, {"ss.PED", "1"}, {"ss.PLS", "0"}, {"ss.speed", "4"}, {"ss.PP", "1"}};
const Fields kUsb2Waiting = {{"usb2.CCS", "1"}, {"usb2.PP", "1"}};

// Per step, the fields that must read as given (rc, HCH, CNR, then per port role).
const std::map<std::string, Fields> kExpected = {
    // (The USB 2.0 port's PED and PLS differ here: see hw/sim/xhci_model.h.)
    {"halt", With(With(kHalted, kUsb2Waiting), kSsUp)},
    {"reset", With(With(kHalted, kSsUp),
                   {{"rc", "0"}, {"usb2.CCS", "1"}, {"usb2.PED", "0"}, {"usb2.PP", "1"}})},
    {"slots", With(kHalted, {{"rc", "0"}})},
    {"run", With(kRunning, {{"CNR", "0"}})},
    {"power-usb2", With(kUsb2Waiting, {{"rc", "0"}})},
    {"power-ss", {{"rc", "0"}, {"ss.CCS", "1"}, {"ss.PP", "1"}}},
    {"port-reset-usb2", With(kRunning, kUsb2Up)},
    {"warm-reset-ss", With(kRunning, kSsUp)},
    {"snapshot", {{"rc", "0"}}},
    {"halt-end", {{"rc", "0"}, {"HCH", "1"}}},
};

class ProbeSequenceTest : public SimStationTest {};

TEST_F(ProbeSequenceTest, EachStepShowsTheStandardsFieldsAndBreaksNoRule) {
  LoadStation(kStation, 0.01);
  ASSERT_EQ(0, g_Discovery.ScanPciBus(""));
  const HostInfo& h = g_Utility.m_HostInfo[0];
  ASSERT_EQ(0, ReleaseControllerFromDriver(h.ucBus, h.ucDevice, h.ucFunction));
  CXhci xhci;
  XhciHost x(h);
  ASSERT_EQ(0, xhci.OpenXhciHost(x));
  std::vector<std::string> lines;
  probe::RunRegisterSequence(xhci, x, {3, 1}, 2000, [&](const probe::ProbeLine& l) {
    lines.push_back(probe::FormatProbeLine(l));
  });

  const auto& steps = probe::RegisterSequenceSteps();
  ASSERT_EQ(lines.size(), steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    const auto got = probe::ParseProbeLine(lines[i]);
    EXPECT_EQ(got.at("step"), steps[i]);
    for (const auto& [field, value] : kExpected.at(steps[i]))
      EXPECT_EQ(got.at(field), value) << field;
  }
  EXPECT_EQ(Board(3)->XhciViolations(), 0u);
  EXPECT_EQ(0, GiveControllerBackToDriver(h.ucBus, h.ucDevice, h.ucFunction));
}

TEST(ProbeLine, FormatsAndParsesEveryField) {
  probe::ProbeLine l{"warm-reset-ss", -9, 0, 1, {1, 0, 7, 3, 1}, {1, 1, 0, 4, 0}};
  const std::string text = probe::FormatProbeLine(l);
  EXPECT_EQ(text,
            "step=warm-reset-ss rc=-9 HCH=0 CNR=1 usb2.CCS=1 usb2.PED=0 usb2.PLS=7 usb2.speed=3 "
            "usb2.PP=1 ss.CCS=1 ss.PED=1 ss.PLS=0 ss.speed=4 ss.PP=0");
  const auto parsed = probe::ParseProbeLine("NVLPROBE " + text + " stray");
  EXPECT_EQ(parsed.at("rc"), "-9");
  EXPECT_EQ(parsed.at("ss.PP"), "0");
  EXPECT_EQ(parsed.count("stray"), 0u);
  EXPECT_EQ(probe::FieldsOf(0x00201603u), (probe::PortFields{1, 1, 0, 5, 1}));
}

}  // namespace
}  // namespace nvl::test
