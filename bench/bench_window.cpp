// How late the operator window's event loop serves while a whole production run goes on: eight
// simulated boards at time scale 1, Start clicked in the real window (offscreen), firmware
// update and check of a 64 KB image, then the signal line and fixture tests.  Every 5 ms a probe
// event is posted to the window thread, which notes how long it waited; the worst wait and the
// 99th percentile are reported.  A frame is 16 ms: a wait beyond that is a stall the operator
// could see.
#include <benchmark/benchmark.h>

#include "bench/bench_support.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "app/main_dlg.h"
#include "discovery/pci_scan.h"
#include "discovery/utility.h"
#include "platform/clock.h"
#include "porttest/port_test_codes.h"
#include "ui/main_window.h"

namespace {

constexpr int kProbeMs = 5;

void BM_WindowLatencyDuringEightBoardRun(benchmark::State& state) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static int argc = 1;
  static char name[] = "nvl-bench";
  static char* argv[] = {name, nullptr};
  if (QApplication::instance() == nullptr) new QApplication(argc, argv);
  nvl::Clock::SetTimeScale(1.0);
  std::filesystem::path dir;
  if (!nvl::bench::PrepareFirmwareRun("nvl-bench-window", dir)) {
    state.SkipWithError("image not built");
    return;
  }
  g_Ini.signal_line_test_enable = 1;
  g_Ini.fixture_test_enable = 1;
  g_Ini.test_speed = SPEED_USB20 | SPEED_USB30 | SPEED_USB31;
  g_Ini.test_port = CONNECTOR_PORT1 | CONNECTOR_PORT2;
  g_Ini.test_timeout = 500;
  g_Utility.m_bSettingsLoaded = true;

  std::vector<double> lateness_ms;
  double run_ms = 0;
  bool passed = true;
  for (auto _ : state) {
    nvl::bench::InstallStation(nvl::bench::EightBoardStation());
    g_Discovery.ScanPciBus("");
    auto dlg = std::make_unique<CNVL720_MPToolDlg>();
    dlg->vInitWindow();
    dlg->vEnableStartGUI();
    nvl::ui::MainWindow window(*dlg);
    window.show();
    // The probe: a thread posts a stamped event to the window thread every 5 ms; the window
    // thread notes how long each one waited.  (A 5 ms timer on the window thread would measure
    // the timer's own granularity as well.)
    QElapsedTimer clock;
    clock.start();
    std::atomic<bool> probing{true};
    std::thread prober([&] {
      while (probing) {
        const qint64 posted = clock.nsecsElapsed();
        QMetaObject::invokeMethod(
            &window,
            [&, posted] {
              lateness_ms.push_back(static_cast<double>(clock.nsecsElapsed() - posted) / 1e6);
            },
            Qt::QueuedConnection);
        std::this_thread::sleep_for(std::chrono::milliseconds(kProbeMs));
      }
    });
    window.findChild<QPushButton*>("ctl_1027")->click();
    // The run's end as timer 1 takes it ends the loop (a loop of its own: quitting the
    // application would close the window, which ends the process).
    QEventLoop loop;
    QTimer end;
    QObject::connect(&end, &QTimer::timeout, [&] {
      if (!dlg->bRunGoing()) loop.quit();
    });
    end.start(50);
    loop.exec();
    run_ms += static_cast<double>(clock.nsecsElapsed()) / 1e6;
    probing = false;
    prober.join();
    QApplication::processEvents();  // the probes still queued
    dlg->vJoinRunThread();
    for (int i = 0; i < std::min<int>(g_Utility.m_ucHostCount, HOST_MAX); ++i)
      passed = passed && g_Utility.m_HostInfo[i].ucFwUpdateResult == 1;
  }
  nvl::InstallIoLibrary(nullptr);
  nvl::SetProgramDirForTest("");
  std::filesystem::remove_all(dir);
  if (!passed) {
    state.SkipWithError("the run did not program every board");
    return;
  }
  std::sort(lateness_ms.begin(), lateness_ms.end());
  if (!lateness_ms.empty()) {
    state.counters["probes"] = static_cast<double>(lateness_ms.size());
    state.counters["worst_late_ms"] = lateness_ms.back();
    state.counters["p99_late_ms"] = lateness_ms[lateness_ms.size() * 99 / 100];
    state.counters["run_ms"] = run_ms / static_cast<double>(state.iterations());
  }
}
BENCHMARK(BM_WindowLatencyDuringEightBoardRun)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
