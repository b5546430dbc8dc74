// An eight-board firmware run (update and check, a 64 KB image) at time scale 1, next to the
// waits the run cannot do without.  The hosts are programmed one at a time under the upgrade lock,
// so the critical path is every host's flash waits and controller restart settle one after the
// other, then the last host's 500 ms after the flash and 250 ms after the update, and at last the
// runner's next 200 ms look at the slots.  The counter overhead_pct is the time beyond that: the
// mailbox traffic (the writes and read-backs of the image and of its second copy, which the
// station's 128 KB flashes take), the re-reads of the identity and the threads' lateness.
// waits_ms is the same path without the rounding up to the runner's next look.
#include <benchmark/benchmark.h>

#include "bench/bench_support.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/ini.h"
#include "discovery/pci_scan.h"
#include "discovery/utility.h"
#include "firmware/image_builder.h"
#include "firmware/spi_flash.h"
#include "firmware/upgrade.h"
#include "platform/clock.h"
#include "platform/program_paths.h"

namespace {

constexpr int kBoards = nvl::bench::kStationBoards;

void BM_EightBoardFirmwareRun(benchmark::State& state) {
  nvl::Clock::SetTimeScale(1.0);
  std::filesystem::path dir;
  if (!nvl::bench::PrepareFirmwareRun("nvl-bench-upgrade", dir)) {
    state.SkipWithError("image not built");
    return;
  }
  nvl::bench::QuietWindow window;
  g_Upgrade.vSetWindow(&window);

  std::atomic<int64_t> flash_waits_ms{0};
  nvl::fw::SetFlashWaitObserver([&flash_waits_ms](int64_t ms) { flash_waits_ms += ms; });
  double elapsed_ms = 0, required_ms = 0, waits_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    nvl::bench::StartOnStation(nvl::bench::EightBoardStation());
    flash_waits_ms = 0;
    state.ResumeTiming();

    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = nvl::bench::RunFirmwareStage(PAGE_UPGRADE);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (!ok || g_Utility.m_ucHostCount != kBoards) {
      state.SkipWithError("the run did not pass on every board");
      break;
    }
    // Serialised flashing, then the last host's waits, then the runner's next look.
    elapsed_ms += ms;
    required_ms += static_cast<double>(nvl::bench::FirmwareRequiredMs(flash_waits_ms, kBoards));
    waits_ms += static_cast<double>(nvl::bench::FirmwareWaitsMs(flash_waits_ms, kBoards));
  }
  nvl::fw::SetFlashWaitObserver(nullptr);
  g_Upgrade.vSetWindow(nullptr);
  nvl::InstallIoLibrary(nullptr);
  nvl::SetProgramDirForTest("");
  std::filesystem::remove_all(dir);

  const double n = static_cast<double>(state.iterations());
  if (n > 0 && required_ms > 0) {
    state.counters["waits_ms"] = waits_ms / n;
    state.counters["required_ms"] = required_ms / n;
    state.counters["elapsed_ms"] = elapsed_ms / n;
    state.counters["overhead_pct"] = (elapsed_ms - required_ms) / required_ms * 100.0;
  }
}
BENCHMARK(BM_EightBoardFirmwareRun)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
