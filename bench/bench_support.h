// Benchmark set-up: a simulated station from station-file text, loaded behind the IO library.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "discovery/run_window.h"
#include "firmware/image_builder.h"
#include "hw/nvlio.h"
#include "hw/sim/station.h"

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

}  // namespace nvl::bench
