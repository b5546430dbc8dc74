// Flash status polling (NVL_FLASH_STATUS_POLL=1) at time scale 1, on chips at their typical busy
// times (hw/spi_busy_times.h: erase 300 ms, page program 0.7 ms, status write 8 ms) and
// controllers back 50 ms after their restart (hw/sim/station.h).  Each figure
// is a ratio of two runs measured in the same benchmark run:
//  - BM_StatusPollOneBoard: one board's firmware stage (update and check of a 64 KB image, with
//    its second copy on the station's 128 KB flash), polling on against off.  Goal: ratio <= 0.25.
//  - BM_StatusPollEightBoardsInParallel: eight boards with polling and boards in parallel on,
//    against one board with both off.  Goal: ratio <= 0.35.
#include <benchmark/benchmark.h>

#include "bench/bench_support.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/ini.h"
#include "firmware/spi_flash.h"
#include "hw/spi_busy_times.h"
#include "platform/clock.h"

namespace {

// `count` boards like StationOfBoards', each chip at its typical busy times and each controller
// back at its typical time after its restart.
std::string TypicalChipStation(int count) {
  const nvl::SpiBusyTimes t = nvl::kSpiBusyDefault;
  const std::string flash =
      R"("flash":{"busy":{"erase_ms":[)" + std::to_string(t.erase.typical_us / 1000) + "," +
      std::to_string(t.erase.typical_us / 1000) + R"(],"page_program_us":[)" +
      std::to_string(t.page_program.typical_us) + "," + std::to_string(t.page_program.typical_us) +
      R"(],"status_write_ms":[)" + std::to_string(t.status_write.typical_us / 1000) + "," +
      std::to_string(t.status_write.typical_us / 1000) + "]}}";
  const std::string restart = R"("restart_ms":[)" + std::to_string(nvl::sim::kRestartTypicalMs) +
                              "," + std::to_string(nvl::sim::kRestartTypicalMs) + "]";
  std::string json = R"({"boards":[)";
  for (int i = 0; i < count; ++i) {
    if (i) json += ",";
    json += R"({"location":")" + std::to_string(i + 1) +
            R"(:0:0","firmware_version":"010101_01_01_01",)" + restart + "," + flash + "}";
  }
  return json + "]}";
}

// Milliseconds of one firmware stage on a fresh station of `boards` boards with the two settings;
// negative when a board did not pass.
double FirmwareStageMs(int boards, bool poll, bool parallel) {
  if (poll) {
    setenv(kFlashStatusPollVariable, "1", 1);
  } else {
    unsetenv(kFlashStatusPollVariable);
  }
  g_Ini.parallel_boards_enable = parallel ? 1 : 0;
  const double ms = nvl::bench::TimedStageMs(TypicalChipStation(boards), [boards] {
    return nvl::bench::RunFirmwareStage(PAGE_UPGRADE) && g_Utility.m_ucHostCount == boards;
  });
  unsetenv(kFlashStatusPollVariable);
  return ms;
}

// Runs `with` against `without` and reports both and their ratio.
template <typename With, typename Without>
void Ratio(benchmark::State& state, const char* name, With with, Without without) {
  nvl::Clock::SetTimeScale(1.0);
  const nvl::bench::StationRuns runs(name, false);
  if (!runs.ready()) {
    state.SkipWithError("image not built");
    return;
  }
  double on = 0, off = 0;
  for (auto _ : state) {
    off = without();
    on = with();
  }
  nvl::bench::ReportRatio(state, "with_ms", on, "without_ms", off);
}

void BM_StatusPollOneBoard(benchmark::State& state) {
  Ratio(
      state, "nvl-bench-poll-one", [] { return FirmwareStageMs(1, true, false); },
      [] { return FirmwareStageMs(1, false, false); });
}
BENCHMARK(BM_StatusPollOneBoard)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_StatusPollEightBoardsInParallel(benchmark::State& state) {
  Ratio(
      state, "nvl-bench-poll-eight",
      [] { return FirmwareStageMs(nvl::bench::kStationBoards, true, true); },
      [] { return FirmwareStageMs(1, false, false); });
}
BENCHMARK(BM_StatusPollEightBoardsInParallel)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// The flash programming alone (identify, unprotect, erase, write, read back, protect, restart)
// of a 64 KB image on a 64 KB chip at its typical busy times, polling on against off: the part
// of the firmware stage the setting changes.
void BM_StatusPollFlashOnly(benchmark::State& state) {
  nvl::Clock::SetTimeScale(1.0);
  std::vector<uint8_t> image(0x10000);
  uint32_t x = 1;
  for (auto& b : image) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  HostInfo h;
  h.ucBus = 1;
  const auto program = [&](FlashWaits waits) {
    std::string json = TypicalChipStation(1);
    json.replace(json.find(R"("flash":{)"), 9, R"("flash":{"id":"C2 20 10","size":65536,)");
    nvl::bench::InstallStation(json);
    const auto t0 = std::chrono::steady_clock::now();
    const SpiRomPart part = g_SpiFlash.Init_SPIRom(h, waits);
    const int rc = g_SpiFlash.Update_Firmware(0, h, part, image.data(), 0x10000, nullptr, waits);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    return rc == 0 ? ms : -1.0;
  };
  double on = 0, off = 0;
  for (auto _ : state) {
    off = program(FlashWaits::kFixed);
    on = program(FlashWaits::kStatusPoll);
  }
  nvl::InstallIoLibrary(nullptr);
  nvl::bench::ReportRatio(state, "with_ms", on, "without_ms", off);
}
BENCHMARK(BM_StatusPollFlashOnly)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
