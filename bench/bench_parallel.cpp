// Boards in parallel (parallel_boards_enable=1) at time scale 1: the same station work on one
// board and on eight, and how much longer eight take.  With every board programmed and tested at
// the same time, eight boards should take little more than one: the counter ratio is
// eight_boards_ms / one_board_ms.  The firmware stage is update and check of a 64 KB image; the
// whole run adds the signal line test at three speeds on both connectors, the fixture test and
// the termination test, as in bench_production.cpp.
#include <benchmark/benchmark.h>

#include "bench/bench_support.h"

#include <functional>

#include "config/ini.h"
#include "platform/clock.h"

namespace {

void EightAgainstOne(benchmark::State& state, const std::function<bool()>& stage) {
  nvl::Clock::SetTimeScale(1.0);
  const nvl::bench::StationRuns runs("nvl-bench-parallel", true);
  if (!runs.ready()) {
    state.SkipWithError("image not built");
    return;
  }
  g_Ini.parallel_boards_enable = 1;
  double one = 0, eight = 0;
  for (auto _ : state) {
    one = nvl::bench::TimedStageMs(nvl::bench::StationOfBoards(1), stage);
    eight = nvl::bench::TimedStageMs(nvl::bench::EightBoardStation(), stage);
  }
  nvl::bench::ReportRatio(state, "eight_boards_ms", eight, "one_board_ms", one);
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
