// Benchmark set-up: a simulated station from station-file text, loaded behind the IO library.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "config/ini.h"
#include "discovery/pci_scan.h"
#include "discovery/run_window.h"
#include "discovery/utility.h"
#include "firmware/image_builder.h"
#include "firmware/upgrade.h"
#include "hw/nvlio.h"
#include "hw/sim/station.h"
#include "platform/program_paths.h"
#include "porttest/fun_test.h"
#include "porttest/port_test_codes.h"

namespace nvl::bench {

inline void InstallStation(const std::string& json) {
  std::string error;
  auto boards = sim::ParseStationText(json, "bench", error);
  if (!boards) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::abort();
  }
  InstallIoLibrary(MakeMailboxIoLibrary(std::make_unique<sim::Station>(std::move(*boards))));
  LoadNvlIODriver();
}

inline constexpr int kStationBoards = 8;

// `count` family A boards with both connectors linked at 10 Gb/s and a device on every port: a
// whole production run passes on each.
inline std::string StationOfBoards(int count) {
  std::string json = R"({"boards":[)";
  for (int i = 0; i < count; ++i) {
    if (i) json += ",";
    json += R"({"location":")" + std::to_string(i + 1) +
            R"(:0:0","firmware_version":"010101_01_01_01",
              "connectors":[{"link":"10G"},{"link":"10G"}],
              "usb":[{"port":1},{"port":2},{"port":3},{"port":4}]})";
  }
  return json + "]}";
}

inline std::string EightBoardStation() {
  return StationOfBoards(kStationBoards);
}

// A window whose cells nobody looks at; the run is not silent, so nothing is printed per host.
class QuietWindow : public RunWindow {
 public:
  void vShowResultItemTable(int, uint8_t, int, const std::string&) override {}
  std::string strGetResultItemTable(int, int) override { return ""; }
  void vUpdateResultFixedItem(int) override {}
  void vClearCtrlListHostInfoTable() override {}
  void vBeginPageRun() override {}
  bool bSilent() const override { return false; }
  bool bCmdLine() const override { return true; }
  bool bRunFromMain() const override { return true; }
  void vWriteResultLog() override {}
  void vEndSilentRun(int32_t) override {}
};

// A 64 KB family A firmware file at `path`; the zeros behind its trailer take the records.
inline bool Write64KImage(const std::filesystem::path& path) {
  fw::ImageSpec image;
  image.code_size = 0xF000;
  image.pad_to = 0x10000;
  auto built = fw::BuildImage(image);
  if (!built) return false;
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(built->bytes.data()),
            static_cast<std::streamsize>(built->bytes.size()));
  return static_cast<bool>(out);
}

// A station folder for a firmware run: `dir` under the temporary folder with the 64 KB image as
// fw.bin, made the program folder, and the settings for update and check of that file.
inline bool PrepareFirmwareRun(const char* name, std::filesystem::path& dir) {
  dir = std::filesystem::temp_directory_path() / name;
  std::filesystem::create_directories(dir);
  if (!Write64KImage(dir / "fw.bin")) return false;
  SetProgramDirForTest(dir.string());
  g_Ini.fw_binary_name = "fw.bin";
  g_Ini.fw_update_enable = 1;
  g_Ini.fw_check_enable = 1;
  return true;
}

// The same folder for a whole production run: the firmware run's settings plus the signal line
// test at USB 2.0, 3.0 and 3.1 on both connectors and the fixture test.
inline bool PrepareProductionRun(const char* name, std::filesystem::path& dir) {
  if (!PrepareFirmwareRun(name, dir)) return false;
  g_Ini.signal_line_test_enable = 1;
  g_Ini.fixture_test_enable = 1;
  g_Ini.test_speed = SPEED_USB20 | SPEED_USB30 | SPEED_USB31;
  g_Ini.test_port = CONNECTOR_PORT1 | CONNECTOR_PORT2;
  g_Ini.test_timeout = 500;
  return true;
}

// A fresh station of `json` with its boards found and every run state cleared.
inline void StartOnStation(const std::string& json) {
  InstallStation(json);
  g_Discovery.ScanPciBus("");
  g_Upgrade.vResetRunState();
  g_FunTest.vResetTestEngine();
  g_Utility.vClearRunResults();
}

// The firmware stage of a run (update and check); true when every board passed both.
inline bool RunFirmwareStage(uint8_t page) {
  return g_Upgrade.RunFirmwareUpgrade(page, ITEM_FW_UPDATE | ITEM_FW_CHECK) &&
         g_Upgrade.m_bAllUpdated == 1 && g_Upgrade.m_bAllChecked == 1;
}

// The port tests of a whole run after its firmware stage: signal line and fixture as the main
// page's run starts them, then termination as the Test page's run would; true when every board
// passed every test.
inline bool RunPortTestStage() {
  g_FunTest.FunTestStartFromMain(PAGE_MAIN, ITEM_SIGNAL_LINE | ITEM_FIXTURE, {});
  const uint8_t production_failed = g_FunTest.m_bTestFailed;
  const int termination = g_FunTest.TestRunThreadEntry(PAGE_TEST, ITEM_TERMINATION);
  return production_failed == 0 && termination == 0 && g_FunTest.m_bTestFailed == 0;
}

// Milliseconds one run of `stage` takes on a fresh station of `json`; negative when a board did
// not pass.
inline double TimedStageMs(const std::string& json, const std::function<bool()>& stage) {
  StartOnStation(json);
  const auto t0 = std::chrono::steady_clock::now();
  const bool passed = stage();
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  return passed ? ms : -1.0;
}

// The station folder `name` of a firmware run (a whole production run with `production`) and a
// quiet window for both runners, for one benchmark's runs; all of it put back at the end.
class StationRuns {
 public:
  StationRuns(const char* name, bool production) {
    ready_ = production ? PrepareProductionRun(name, dir_) : PrepareFirmwareRun(name, dir_);
    g_Upgrade.vSetWindow(&window_);
    g_FunTest.vSetWindow(&window_);
  }
  ~StationRuns() {
    g_FunTest.vSetWindow(nullptr);
    g_Upgrade.vSetWindow(nullptr);
    g_Ini.vResetForTest();
    InstallIoLibrary(nullptr);
    SetProgramDirForTest("");
    std::filesystem::remove_all(dir_);
  }
  StationRuns(const StationRuns&) = delete;
  StationRuns& operator=(const StationRuns&) = delete;
  bool ready() const { return ready_; }

 private:
  std::filesystem::path dir_;
  QuietWindow window_;
  bool ready_ = false;
};

// Reports two runs' milliseconds under their names and `first / second` as "ratio"; skips the
// benchmark when either did not pass (negative).
inline void ReportRatio(benchmark::State& state, const char* first_name, double first,
                        const char* second_name, double second) {
  if (first <= 0 || second <= 0) {
    state.SkipWithError("a run did not pass on every board");
    return;
  }
  state.counters[first_name] = first;
  state.counters[second_name] = second;
  state.counters["ratio"] = first / second;
}

// The controller restart step's own settle wait, inside every host's programming.
inline constexpr int64_t kRestartSettleMs = 500;

// The waits on a firmware run's critical path: every host's flash waits and restart settle one
// after the other (the upgrade lock), then the last host's waits after flashing and updating.
inline int64_t FirmwareWaitsMs(int64_t flash_waits_ms, int boards) {
  return flash_waits_ms + boards * kRestartSettleMs + kUpgradeAfterFlashMs + kUpgradeAfterUpdateMs;
}
// The same, rounded up to the runner's next look at its slots.
inline int64_t FirmwareRequiredMs(int64_t flash_waits_ms, int boards) {
  const int64_t waits = FirmwareWaitsMs(flash_waits_ms, boards);
  return (waits + kUpgradePollMs - 1) / kUpgradePollMs * kUpgradePollMs;
}

}  // namespace nvl::bench
