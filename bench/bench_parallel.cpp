// Boards in parallel (parallel_boards_enable=1) at time scale 1: the same station work on one
// board and on eight, and how much longer eight take.  With every board programmed and tested at
// the same time, eight boards should take little more than one: the counter ratio is
// eight_boards_ms / one_board_ms.  The firmware stage is update and check of a 64 KB image; the
// whole run adds the signal line test at three speeds on both connectors, the fixture test and
// the termination test, as in bench_production.cpp.
#include <benchmark/benchmark.h>

#include "bench/bench_support.h"

#include <chrono>
#include <filesystem>
#include <functional>

#include "config/ini.h"
#include "platform/clock.h"
#include "platform/program_paths.h"

namespace {

// Milliseconds one run of `stage` takes on a fresh station of `boards` boards; negative when a
// board did not pass.
double TimedRun(int boards, const std::function<bool()>& stage) {
  nvl::bench::StartOnStation(nvl::bench::StationOfBoards(boards));
  const auto t0 = std::chrono::steady_clock::now();
  const bool passed = stage();
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  return passed ? ms : -1.0;
}

void EightAgainstOne(benchmark::State& state, const std::function<bool()>& stage) {
  nvl::Clock::SetTimeScale(1.0);
  std::filesystem::path dir;
  if (!nvl::bench::PrepareProductionRun("nvl-bench-parallel", dir)) {
    state.SkipWithError("image not built");
    return;
  }
  g_Ini.parallel_boards_enable = 1;
  nvl::bench::QuietWindow window;
  g_Upgrade.vSetWindow(&window);
  g_FunTest.vSetWindow(&window);
  double one = 0, eight = 0;
  for (auto _ : state) {
    one = TimedRun(1, stage);
    eight = TimedRun(nvl::bench::kStationBoards, stage);
  }
  g_FunTest.vSetWindow(nullptr);
  g_Upgrade.vSetWindow(nullptr);
  g_Ini.vResetForTest();
  nvl::InstallIoLibrary(nullptr);
  nvl::SetProgramDirForTest("");
  std::filesystem::remove_all(dir);
  if (one <= 0 || eight <= 0) {
    state.SkipWithError("a run did not pass on every board");
    return;
  }
  state.counters["one_board_ms"] = one;
  state.counters["eight_boards_ms"] = eight;
  state.counters["ratio"] = eight / one;
}

void BM_ParallelFirmwareStage(benchmark::State& state) {
  EightAgainstOne(state, [] { return nvl::bench::RunFirmwareStage(PAGE_UPGRADE); });
}
BENCHMARK(BM_ParallelFirmwareStage)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_ParallelProductionRun(benchmark::State& state) {
  EightAgainstOne(state, [] {
    const bool firmware = nvl::bench::RunFirmwareStage(PAGE_MAIN);
    return nvl::bench::RunPortTestStage() && firmware;
  });
}
BENCHMARK(BM_ParallelProductionRun)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
