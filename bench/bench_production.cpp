// A whole production run on eight simulated boards at time scale 1: firmware update and check
// (a 64 KB image), the signal line test at three speeds on both connectors and the fixture test,
// then the termination test as the Test page's run would start it.
//
// The waits the run cannot do without:
//   - firmware: every host's flash waits and controller restart settle one after the other (the
//     upgrade lock), then the last host's 500 + 250 ms, rounded up to the runner's next 200 ms
//     look (as in bench_upgrade.cpp);
//   - port tests: the hosts are tested one at a time (the test lock), so every sleep of the host
//     threads (register write settles, settling sleeps, port polls until the board answers, the
//     port command's polls, the 500 ms at the end of each host) lies on the critical path.
// overhead_pct is the time beyond their sum: mailbox and register traffic, thread hand-overs and
// the launchers' 200 ms looks at their slots.
#include <benchmark/benchmark.h>

#include "bench/bench_support.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "config/ini.h"
#include "discovery/pci_scan.h"
#include "discovery/utility.h"
#include "firmware/image_builder.h"
#include "firmware/spi_flash.h"
#include "firmware/upgrade.h"
#include "platform/clock.h"
#include "platform/program_paths.h"
#include "porttest/fun_test.h"
#include "porttest/port_test_codes.h"

namespace {

constexpr int kBoards = nvl::bench::kStationBoards;

void BM_EightBoardProductionRun(benchmark::State& state) {
  nvl::Clock::SetTimeScale(1.0);
  std::filesystem::path dir;
  if (!nvl::bench::PrepareProductionRun("nvl-bench-production", dir)) {
    state.SkipWithError("image not built");
    return;
  }
  nvl::bench::QuietWindow window;
  g_Upgrade.vSetWindow(&window);
  g_FunTest.vSetWindow(&window);

  std::atomic<int64_t> flash_waits{0};
  nvl::fw::SetFlashWaitObserver([&](int64_t ms) { flash_waits += ms; });
  const auto main_thread = std::this_thread::get_id();
  std::atomic<int64_t> host_sleeps{0};
  nvl::Clock::SetSleepObserver([&](int64_t ms) {
    if (std::this_thread::get_id() != main_thread) host_sleeps += ms;
  });

  double elapsed_ms = 0, required_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    nvl::bench::StartOnStation(nvl::bench::EightBoardStation());
    flash_waits = 0;
    state.ResumeTiming();

    const auto t0 = std::chrono::steady_clock::now();
    const bool firmware = nvl::bench::RunFirmwareStage(PAGE_MAIN);
    const int64_t firmware_required = nvl::bench::FirmwareRequiredMs(flash_waits, kBoards);
    host_sleeps = 0;
    const bool tests = nvl::bench::RunPortTestStage();
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (!firmware || !tests) {
      state.SkipWithError("the run did not pass on every board");
      break;
    }
    elapsed_ms += ms;
    required_ms += static_cast<double>(firmware_required + host_sleeps);
  }
  nvl::Clock::SetSleepObserver(nullptr);
  nvl::fw::SetFlashWaitObserver(nullptr);
  g_FunTest.vSetWindow(nullptr);
  g_Upgrade.vSetWindow(nullptr);
  nvl::InstallIoLibrary(nullptr);
  nvl::SetProgramDirForTest("");
  std::filesystem::remove_all(dir);

  const double n = static_cast<double>(state.iterations());
  if (n > 0 && required_ms > 0) {
    state.counters["required_ms"] = required_ms / n;
    state.counters["elapsed_ms"] = elapsed_ms / n;
    state.counters["overhead_pct"] = (elapsed_ms - required_ms) / required_ms * 100.0;
  }
}
BENCHMARK(BM_EightBoardProductionRun)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
