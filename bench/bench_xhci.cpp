// Register access on one simulated board at time scale 1: a register read (a window mapped, one
// dword read, the window released), a register write (the same with a dword write, then the
// 100 ms settle every write takes), and a full register snapshot (0x504 dword reads in two
// windows).  The write's counter overhead_pct is its time beyond the settle.
#include <benchmark/benchmark.h>

#include "bench/bench_support.h"

#include <chrono>
#include <vector>

#include "hw/nvlio.h"
#include "hw/xhci.h"
#include "platform/clock.h"

namespace {

XhciHost OneBoard() {
  nvl::bench::InstallStation(R"({"boards":[{"location":"3:0:0"}]})");
  HostInfo h;
  h.ucBus = 3;
  h.dwMemBase =
      nvl::InstalledIoLibrary()->SimulatedStation()->Board({3, 0, 0})->desc().MemoryBase();
  return XhciHost(h);
}

void BM_XhciRegisterRead(benchmark::State& state) {
  nvl::Clock::SetTimeScale(1.0);
  XhciHost x = OneBoard();
  uint8_t value[4];
  for (auto _ : state) {
    if (g_Xhci.ReadXhciRegs(x, nvl::xhci::USBSTS, value, 4) != 0) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(value);
  }
  nvl::InstallIoLibrary(nullptr);
}
BENCHMARK(BM_XhciRegisterRead)->Unit(benchmark::kMicrosecond);

void BM_XhciRegisterWrite(benchmark::State& state) {
  nvl::Clock::SetTimeScale(1.0);
  XhciHost x = OneBoard();
  double elapsed_ms = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (g_Xhci.WriteXhciReg32(x, nvl::xhci::CONFIG, 0x20) != 0) {
      state.SkipWithError("write failed");
      break;
    }
    elapsed_ms +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
  const double n = static_cast<double>(state.iterations());
  if (n > 0) {
    const double settle = static_cast<double>(kXhciWriteSettleMs);
    state.counters["settle_ms"] = settle;
    state.counters["overhead_pct"] = (elapsed_ms / n - settle) / settle * 100.0;
  }
  nvl::InstallIoLibrary(nullptr);
}
BENCHMARK(BM_XhciRegisterWrite)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void BM_XhciSnapshot(benchmark::State& state) {
  nvl::Clock::SetTimeScale(1.0);
  XhciHost x = OneBoard();
  for (auto _ : state) {
    if (g_Xhci.SnapshotXhciRegs(x) != 0) {
      state.SkipWithError("snapshot failed");
      break;
    }
    benchmark::DoNotOptimize(x.image.abRegs.data());
  }
  nvl::InstallIoLibrary(nullptr);
}
BENCHMARK(BM_XhciSnapshot)->Unit(benchmark::kMicrosecond);

}  // namespace
