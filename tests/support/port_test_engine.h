// The port test engine on a simulated station: the engine's window, a fresh engine, and the
// settings every port test reads (a 500 ms time-out, every speed, both connectors).
#pragma once

#include <string>

#include "config/ini.h"
#include "discovery/pci_scan.h"
#include "porttest/fun_test.h"
#include "porttest/port_test_codes.h"
#include "support/recording_window.h"
#include "support/sim_fixture.h"

namespace nvl::test {

class PortTestEngineTest : public SimStationTest {
 protected:
  void SetUp() override {
    g_FunTest.vSetWindow(&window_);
    g_FunTest.vResetTestEngine();
    g_Ini.test_timeout = 500;
    g_Ini.test_speed = SPEED_USB20 | SPEED_USB30 | SPEED_USB31;
    g_Ini.test_port = CONNECTOR_PORT1 | CONNECTOR_PORT2;
  }
  void TearDown() override {
    g_FunTest.vSetWindow(nullptr);
    g_Ini.vResetForTest();
    SimStationTest::TearDown();
  }
  // Loads and scans the station.  Station time runs 50 times faster than real time: fast, yet
  // far from the 200-second test limit even in the sanitizer builds.
  void Station(const std::string& json, double time_scale = 0.02) {
    LoadStation(json, time_scale);
    g_Discovery.ScanPciBus("");
    io()->Clear();
  }

  RecordingWindow window_;
};

}  // namespace nvl::test
