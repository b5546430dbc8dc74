// The operator window over a run, at a real X server (Xvfb): boxes that nobody answers, a signal
// while one is up, the display going away mid-run, and platforms that draw for nobody.  Each
// run must end, with the code its run earned.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/firmware_station.h"
#include "support/sim_fixture.h"
#include "support/x_server.h"

namespace nvl::test {
namespace {

// One board that passes every test, with a device on every root port.
constexpr const char* kOneBoard = R"({"boards": [
    {"location": "3:0:0", "firmware_version": "010101_01_01_01",
     "connectors": [{"link": "10G"}, {"link": "10G"}],
     "usb": [{"port": 1}, {"port": 2}, {"port": 3}, {"port": 4}]}]})";

constexpr const char* kUsbDeviceText = "Found a USB Device Connected , Please Remove it !!";

class WindowDisplayTest : public FirmwareRunFolderTest {
 protected:
  WindowDisplayTest() : FirmwareRunFolderTest(kOneBoard) {}
  // Options for a run at the private X server, at `scale`.
  RunOptions AtTheDisplay(const char* scale) {
    RunOptions o;
    o.env["DISPLAY"] = x_.display();
    o.env["NVL_TIME_SCALE"] = scale;
    o.timeout_seconds = 60;
    return o;
  }

  XServer x_;
};

#define REQUIRE_X_SERVER() \
  if (x_.display().empty()) GTEST_SKIP() << "Xvfb did not start (package xvfb)"

// Over an /A run nobody need be at the station: the "remove the USB device" box does not hold
// the run, which gives up at its time limit and ends with 1; the text is on stderr.
TEST_F(WindowDisplayTest, AnAutoRunIsNotHeldByItsBoxes) {
  REQUIRE_X_SERVER();
  Settings({{"check_downstream_usb_enable", "1"}});
  const ProcessResult r = st_.Run({"/A"}, AtTheDisplay("0.01"));
  ASSERT_NE(r.status, -1) << "the process did not end\n" << r.out << r.err;
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("ErroCode [1]\r\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find(kUsbDeviceText), std::string::npos) << r.err;
}

// /G over the window: the box waits for the operator, but a close signal stops the run and ends
// the process with 1 even though nobody answers it.
TEST_F(WindowDisplayTest, ASignalStopsARunWhoseBoxNobodyAnswers) {
  REQUIRE_X_SERVER();
  Settings({{"check_downstream_usb_enable", "1"}});
  RunOptions o = AtTheDisplay("0.05");  // the 200-second limit is 10 s
  o.term_after_ms = 3000;
  const ProcessResult r = st_.Run({"/G", "14"}, o);
  ASSERT_NE(r.status, -1) << "the process did not end\n" << r.out << r.err;
  EXPECT_EQ(r.status, 1) << r.out << r.err;
}

// The display goes away while the window shows a run: the run goes on unseen and the process
// ends with the run's code, as when no display opened.
TEST_F(WindowDisplayTest, TheDisplayGoingAwayMidRunLeavesTheRunItsCode) {
  REQUIRE_X_SERVER();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> settings;
    std::string station_extra;
    int code;
  };
  const std::vector<Case> cases = {
      // Slow flash writes: the board is being written when the display goes.
      {"AutoRunThatPasses",
       {"/A"},
       {},
       R"(, "faults": [{"effect": "delay", "command": "0x1E", "ms": 100}])",
       0},
      // A box is up (for the operator of /G) when the display goes; the run ends at its limit.
      {"SignalLineRunWithABoxUp", {"/G", "14"}, {{"check_downstream_usb_enable", "1"}}, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XServer x;
    ASSERT_FALSE(x.display().empty());
    Settings(c.settings);
    std::string station = kOneBoard;
    station.insert(station.rfind('}', station.rfind(']')), c.station_extra);
    st_.WriteStation(station);
    RunOptions o = AtTheDisplay("0.05");
    o.env["DISPLAY"] = x.display();
    o.term_after_ms = 2000;
    o.at_term = [&x] { x.Kill(); };
    const ProcessResult r = st_.Run(c.args, o);
    ASSERT_NE(r.status, -1) << "the process did not end\n" << r.out << r.err;
    EXPECT_EQ(r.status, c.code) << r.out << r.err;
    EXPECT_NE(r.out.find("ErroCode [" + std::to_string(c.code) + "]\r\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("the operator window's display went away; the run goes on without it"),
              std::string::npos)
        << r.err;
  }
}

// A platform that draws for nobody is no display a person sees: /G and /F without /S end with
// their run, as without a display.
TEST_F(WindowDisplayTest, APlatformThatDrawsForNobodyEndsTheRun) {
  for (const char* platform : {"offscreen", "minimal"}) {
    for (const char* option : {"/G", "/F"}) {
      SCOPED_TRACE(std::string(platform) + " " + option);
      RunOptions o;
      o.env["QT_QPA_PLATFORM"] = platform;
      o.timeout_seconds = 30;
      const ProcessResult r = st_.Run({option, "14"}, o);
      ASSERT_NE(r.status, -1) << "the process did not end\n" << r.out << r.err;
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_NE(r.out.find("ErroCode [0]\r\n"), std::string::npos) << r.out;
    }
  }
}

}  // namespace
}  // namespace nvl::test
