// How late the operator window's event loop serves while a whole production run goes on: eight
// simulated boards at time scale 1, Start clicked in the real window (offscreen), firmware
// update and check of a 64 KB image, then the signal line and fixture tests.  Every 5 ms a probe
// event is posted to the window thread, which notes how long it waited; the worst wait and the
// 99th and 99.9th percentiles are reported.  A frame is 16 ms: a wait beyond that is a stall the
// operator could see.  BM_WindowLatencyIdle measures the same without a run, for comparison.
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
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "app/main_dlg.h"
#include "discovery/pci_scan.h"
#include "discovery/utility.h"
#include "platform/clock.h"
#include "porttest/port_test_codes.h"
#include "ui/main_window.h"

namespace {

constexpr int kProbeMs = 5;

// The application, timing every event the window thread handles (outermost only): the longest
// one is the longest the window's own work kept the loop from serving.
class TimedApplication final : public QApplication {
 public:
  using QApplication::QApplication;
  bool notify(QObject* receiver, QEvent* event) override {
    if (depth_++ > 0) {
      const bool handled = QApplication::notify(receiver, event);
      --depth_;
      return handled;
    }
    QElapsedTimer clock;
    clock.start();
    const bool handled = QApplication::notify(receiver, event);
    --depth_;
    longest_ms_ = std::max(longest_ms_, static_cast<double>(clock.nsecsElapsed()) / 1e6);
    return handled;
  }
  double TakeLongestMs() { return std::exchange(longest_ms_, 0.0); }

 private:
  int depth_ = 0;
  double longest_ms_ = 0;
};

TimedApplication* StartApplication() {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static int argc = 1;
  static char name[] = "nvl-bench";
  static char* argv[] = {name, nullptr};
  static auto* app = new TimedApplication(argc, argv);
  return app;
}

// A thread posts a stamped event to `target`'s thread every 5 ms; that thread notes how long each
// one waited.  (A 5 ms timer on the window thread would measure the timer's own granularity as
// well.)
class Probe {
 public:
  explicit Probe(QObject* target) {
    clock_.start();
    thread_ = std::thread([this, target] {
      while (probing_) {
        const qint64 posted = clock_.nsecsElapsed();
        QMetaObject::invokeMethod(
            target,
            [this, posted] {
              waits_ms_.push_back(static_cast<double>(clock_.nsecsElapsed() - posted) / 1e6);
            },
            Qt::QueuedConnection);
        std::this_thread::sleep_for(std::chrono::milliseconds(kProbeMs));
      }
    });
  }
  double ElapsedMs() const { return static_cast<double>(clock_.nsecsElapsed()) / 1e6; }
  // Stops the posting and serves what is still queued; returns the waits, sorted.
  std::vector<double> Stop() {
    probing_ = false;
    thread_.join();
    QApplication::processEvents();
    std::sort(waits_ms_.begin(), waits_ms_.end());
    return waits_ms_;
  }

 private:
  QElapsedTimer clock_;
  std::atomic<bool> probing_{true};
  std::vector<double> waits_ms_;
  std::thread thread_;
};

// Runs the event loop until `done` holds (looked at every 50 ms).
void RunUntil(const std::function<bool()>& done) {
  QEventLoop loop;  // a loop of its own: quitting the application would close the window
  QTimer look;
  QObject::connect(&look, &QTimer::timeout, [&] {
    if (done()) loop.quit();
  });
  look.start(50);
  loop.exec();
}

void Report(benchmark::State& state, const std::vector<double>& waits_ms, double handler_ms) {
  state.counters["longest_handler_ms"] = handler_ms;
  if (waits_ms.empty()) return;
  state.counters["probes"] = static_cast<double>(waits_ms.size());
  state.counters["worst_late_ms"] = waits_ms.back();
  state.counters["p99_late_ms"] = waits_ms[waits_ms.size() * 99 / 100];
  state.counters["p999_late_ms"] = waits_ms[waits_ms.size() * 999 / 1000];
}

// The production run's folder at time scale 1, the settings loaded; false (the benchmark
// skipped) when the image was not built.
bool PrepareWindowRun(benchmark::State& state, const char* name, std::filesystem::path& dir) {
  nvl::Clock::SetTimeScale(1.0);
  if (!nvl::bench::PrepareProductionRun(name, dir)) {
    state.SkipWithError("image not built");
    return false;
  }
  g_Utility.m_bSettingsLoaded = true;
  return true;
}

void EndWindowRun(const std::filesystem::path& dir) {
  nvl::InstallIoLibrary(nullptr);
  nvl::SetProgramDirForTest("");
  std::filesystem::remove_all(dir);
}

// The operator window, shown, over eight simulated boards found by a fresh scan.
struct EightBoardWindow {
  EightBoardWindow() {
    nvl::bench::InstallStation(nvl::bench::EightBoardStation());
    g_Discovery.ScanPciBus("");
    dlg = std::make_unique<CNVL720_MPToolDlg>();
    dlg->vInitWindow();
    dlg->vEnableStartGUI();
    window = std::make_unique<nvl::ui::MainWindow>(*dlg);
    window->show();
  }
  QPushButton* Start() const { return window->findChild<QPushButton*>("ctl_1027"); }
  std::unique_ptr<CNVL720_MPToolDlg> dlg;
  std::unique_ptr<nvl::ui::MainWindow> window;
};

void BM_WindowLatencyDuringEightBoardRun(benchmark::State& state) {
  TimedApplication* app = StartApplication();
  std::filesystem::path dir;
  if (!PrepareWindowRun(state, "nvl-bench-window", dir)) return;

  std::vector<double> lateness_ms;
  double run_ms = 0;
  bool passed = true;
  for (auto _ : state) {
    EightBoardWindow w;
    Probe probe(w.window.get());
    app->TakeLongestMs();
    w.Start()->click();
    RunUntil([&] { return !w.dlg->bRunGoing(); });
    run_ms += probe.ElapsedMs();
    const std::vector<double> waits = probe.Stop();
    lateness_ms.insert(lateness_ms.end(), waits.begin(), waits.end());
    w.dlg->vJoinRunThread();
    for (int i = 0; i < std::min<int>(g_Utility.m_ucHostCount, HOST_MAX); ++i)
      passed = passed && g_Utility.m_HostInfo[i].ucFwUpdateResult == 1;
  }
  EndWindowRun(dir);
  if (!passed) {
    state.SkipWithError("the run did not program every board");
    return;
  }
  std::sort(lateness_ms.begin(), lateness_ms.end());
  Report(state, lateness_ms, app->TakeLongestMs());
  state.counters["run_ms"] = run_ms / static_cast<double>(state.iterations());
}
BENCHMARK(BM_WindowLatencyDuringEightBoardRun)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// The review's case: a port-status refresh is running, a second one is asked for (the fixture
// device goes again), and Start is clicked; the eight-board run then goes on while the refresh
// ends.  The window thread must never wait for the refresh or the run: the longest event it
// handled, and how often Start was seen enabled during the run (0 expected), are reported.
void BM_WindowLatencyRefreshesAroundARun(benchmark::State& state) {
  TimedApplication* app = StartApplication();
  std::filesystem::path dir;
  if (!PrepareWindowRun(state, "nvl-bench-window-refresh", dir)) return;

  std::vector<double> lateness_ms;
  double start_enabled_ticks = 0;
  double requests_ms = 0;
  for (auto _ : state) {
    EightBoardWindow w;
    Probe probe(w.window.get());
    app->TakeLongestMs();
    QElapsedTimer requests;
    requests.start();
    w.dlg->OnDeviceChange({nvl::UsbDeviceEvent::Action::kAdd, 0x2E4D, 0x77B3});
    w.dlg->OnDeviceChange({nvl::UsbDeviceEvent::Action::kRemove, 0x2E4D, 0x77B3});
    w.Start()->click();
    requests_ms += static_cast<double>(requests.nsecsElapsed()) / 1e6;
    RunUntil([&] {
      if (w.dlg->bRunGoing() && w.Start()->isEnabled()) ++start_enabled_ticks;
      return !w.dlg->bRunGoing() && !w.dlg->bRefreshGoing();
    });
    const std::vector<double> waits = probe.Stop();
    lateness_ms.insert(lateness_ms.end(), waits.begin(), waits.end());
    w.dlg->vJoinRunThread();
    w.dlg->vJoinRefreshThread();
  }
  EndWindowRun(dir);
  std::sort(lateness_ms.begin(), lateness_ms.end());
  Report(state, lateness_ms, app->TakeLongestMs());
  state.counters["two_requests_and_start_ms"] =
      requests_ms / static_cast<double>(state.iterations());
  state.counters["start_enabled_during_run"] = start_enabled_ticks;
}
BENCHMARK(BM_WindowLatencyRefreshesAroundARun)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// The same probe on the same window for 30 s without a run: what the machine itself adds (other
// processes, a virtual machine's scheduling).
void BM_WindowLatencyIdle(benchmark::State& state) {
  TimedApplication* app = StartApplication();
  g_Ini.vResetForTest();
  std::vector<double> waits;
  for (auto _ : state) {
    CNVL720_MPToolDlg dlg;
    dlg.vInitWindow();
    nvl::ui::MainWindow window(dlg);
    window.show();
    Probe probe(&window);
    app->TakeLongestMs();
    RunUntil([&] { return probe.ElapsedMs() > 30000; });
    waits = probe.Stop();
  }
  Report(state, waits, app->TakeLongestMs());
}
BENCHMARK(BM_WindowLatencyIdle)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
