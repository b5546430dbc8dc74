// FunTest: the port test engine of the Test page.  It runs the four port function tests (signal
// line, fixture, termination, loop-back) on every target host: a launcher starts one thread per
// host for one test and waits for them, at most 200 seconds; a run driver calls the launchers in a
// fixed order, for the Test page's buttons (TestRunThreadEntry) or for the production run
// (FunTestStartFromMain).  Results go to the result cells (through RunWindow), to each host's
// record in g_Utility and, in silent mode, to the console.
//
// Threads and launches.  The host threads of one launcher share a TestLaunch: their slots, their
// stop, and the publish lock under which they write cells and host results, only while their own
// slot is still running.  The test lock (m_FunTestCriticalSection) lets one host be tested at a
// time, as the tests share the station's USB and MCU traffic.  At the time limit the launcher
// marks the late hosts' slots finished with a "FAIL" verdict, a failed host result (-9) and their
// item in the run record with that code, then asks their threads to stop (every wait and IO call
// of theirs then ends at once) and waits a bounded time for them to leave; a stopped thread finds
// its slot finished and writes, prints and records nothing more, nor runs another combination,
// and a host still waiting for the test lock then leaves without being tested.
//
// Claims.  Each host thread claims its controller for its whole test (hw/xhci.h), so the
// port-status refresh never resets a controller under a test.  The signal line and termination
// tests reset, run and halt the controller, so on real boards their claim also takes the
// controller from its kernel driver and gives it back at the end of that host's thread; the
// fixture test needs the kernel's USB stack to see the device and the loop-back test only talks
// to the MCU, so their claims keep the driver.
//
// Decisions of this implementation (also in docs/port-tests.md):
//   - A host's first recorded failure stands for the whole run: a later test that passes never
//     turns dwTestResult back to 0, and the verdict cell shows the stored result, so a fixture
//     test passing after a failed signal line test leaves SLT Result at FAIL.  A port cell that
//     failed keeps reading FAIL for the rest of the run too (HostInfo::ucPortCellsFailed): the
//     window, the daily log (which copies the cells) and the run record agree.
//   - A run is a production run (Start clears the hosts' run results) or one Test-page run
//     (TestRunThreadEntry clears the port-test results at its start); a launcher called on its
//     own keeps what the run has so far.
//   - Each launcher marks the test's item bit in HostInfo::ucPortTestsRun of every host whose
//     thread it starts: the daily log leaves the fields of a test that did not run on a host
//     blank.
//   - A host stopped at the time limit gets -9 as its result (low byte 0xF7 for the loop-back,
//     1 for termination), not only a "FAIL" verdict cell.
//   - A host thread writes its cells and result before its slot reads finished, so the
//     launcher's evaluation never reads a result that is not there yet.
//   - An unexpected exception in a host thread fails that host (verdict "FAIL", result -1) and
//     finishes its slot at once instead of holding the launcher until the time limit.
//   - The fixture test of a host looks for a device below that host's controller only.
//   - Boards in parallel (the station setting parallel_boards_enable=1): the host threads of a
//     launcher run at the same time instead of one after another; the test lock is not taken.
//     Each host thread works on its own controller and microcontroller with its own register
//     context, and its fixture test asks only about its own controller, so nothing but the
//     launch's publish lock is shared.  The setting is read once per launcher.
//   - A stop asked for the whole run (SIGTERM/SIGINT) ends every host thread at its next wait;
//     a host whose thread was stopped never passes.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "config/ini.h"
#include "discovery/run_window.h"
#include "hw/xhci.h"
#include "porttest/fun_test_stage.h"

// Slot states.
inline constexpr uint8_t TEST_SLOT_RUNNING = 0;
inline constexpr uint8_t TEST_SLOT_FINISHED = 1;
inline constexpr uint8_t TEST_SLOT_ABSENT = 2;

// The launcher's limit, and the waits of the engine (station time).
inline constexpr int64_t HOST_TEST_WAIT_S = 200;
inline constexpr int64_t kLauncherPollMs = 200;
inline constexpr int64_t kHostThreadEndMs = 500;
inline constexpr int64_t kTerminationStartGapMs = 100;
inline constexpr int64_t kSignalLineResetSettleMs = 100;
// The fixture test looks for its device in the kernel's USB tree this often until its time-out.
inline constexpr int64_t kFixturePollMs = 100;
inline constexpr int64_t kTerminationRunSettleMs = 200;
inline constexpr int64_t kSilentStepMs = 100;
// Real milliseconds the launcher waits for stopped threads to leave (thread scheduling, not
// station time).
inline constexpr int64_t kTestJoinBoundMs = 5000;

inline constexpr const char* kTimeoutRefusedText = "Tme-Out value could not be";

// The parameters and state of one host thread.
struct HostTestSlot {
  uint8_t ucPage = 0;
  uint8_t ucHostIndex = 0;
  std::atomic<uint8_t> ucState{TEST_SLOT_ABSENT};
  uint32_t dwSpeedMask = 0;
  uint32_t dwPortMask = 0;
  uint32_t dwTimeoutMs = 0;
  int64_t llStartMs = 0;  // station time the launcher started the thread
};

// One launcher's threads (see the header comment).
struct TestLaunch {
  std::array<HostTestSlot, HOST_MAX> slots;
  std::array<bool, HOST_MAX> started{};
  std::stop_source stop;
  std::mutex csPublish;
  std::vector<std::thread> threads;
  std::atomic<int> alive{0};  // threads that have not left yet
  bool bParallel = false;     // host threads at the same time: the test lock unused
  nvl::BoardTraces traces;    // per host position, for the run record
};

class FunTest final : public FunTestStage {
 public:
  enum class Test { kSignalLine, kFixture, kTermination, kLoopback };

  void vSetWindow(RunWindow* window) { m_pWindow = window; }
  // A window that goes away lets go of the engine (only when it is the one set).
  void vForgetWindow(const RunWindow* window) {
    if (m_pWindow == window) m_pWindow = nullptr;
  }

  // --- per-connector procedures (the host context belongs to the calling thread) ---
  int TestSignalLine(XhciHost& x, uint8_t speed, uint8_t connector, uint32_t timeout_ms);
  int TestFixture(XhciHost& x, uint8_t speed, uint8_t connector, uint32_t timeout_ms);
  int TestTermination(XhciHost& x, uint8_t connector);

  // --- launchers: 0 when every thread finished, -9 at the time limit or for a refused time-out
  int StartHostTests(uint8_t page, uint8_t item);  // ITEM_SIGNAL_LINE or ITEM_FIXTURE
  int StartTerminationTests(uint8_t page);
  int StartLoopbackTests(uint8_t page);

  // --- run drivers ---
  // A Test-page run of the items given; returns the last launcher's result.  The caller has
  // begun the page run on the window (RunWindow::vBeginPageRun).
  int TestRunThreadEntry(uint8_t page, uint8_t items);
  void FunTestStartFromMain(uint8_t page, uint8_t items, const nvl::BoardTraces& traces) override;
  void vResetTestEngine() override;
  void vRequestSafeStop() override;

  std::atomic<uint8_t> m_ucTestThreadCount{0};

 private:
  int Launch(uint8_t page, Test test, const nvl::BoardTraces& traces);
  void HostThread(std::shared_ptr<TestLaunch> launch, int index, Test test);
  // Runs the launchers of `items` in order; `evaluate` is called after each with its result and
  // returns false to stop.
  template <typename Evaluate>
  int RunLaunchers(uint8_t page, uint8_t items, const nvl::BoardTraces& traces, Evaluate evaluate);

  RunWindow* m_pWindow = nullptr;
  std::mutex m_FunTestCriticalSection;
  std::mutex m_csLaunch;
  std::shared_ptr<TestLaunch> m_pLaunch;  // the launcher running now, for a safe stop
  std::atomic<bool> m_bSafeStop{false};
};

// A port test that would test no combination under the settings (no connector bit, or no bit
// of a speed it runs at: any for the signal line and fixture tests, USB 2.0 for the termination
// test, USB 3.0 or 3.1 for the loop-back test) would pass a board nothing was done to.  Returns
// the text that refuses a run of `items`, empty when each of its port tests selects something.
std::string strPortTestRefusal(uint8_t items, const MpSettings& settings);

extern FunTest g_FunTest;
