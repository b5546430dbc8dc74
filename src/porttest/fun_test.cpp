#include "porttest/fun_test.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <span>
#include <utility>

#include "config/ini.h"
#include "discovery/utility.h"
#include "platform/clock.h"
#include "platform/diag_log.h"
#include "platform/text.h"
#include "porttest/loopback.h"
#include "porttest/port_test_codes.h"
#include "porttest/usb_scan.h"

FunTest g_FunTest;

namespace {

// How long a host thread waits for its controller while the port-status refresh holds it.
constexpr int64_t kClaimWaitMs = 30000;
constexpr int64_t kClaimRetryMs = 10;

// One connector test of a host thread: speed, connector, the cell (offset from the first port
// column: 2 x speed index + connector - 1) and the label printed in silent mode.
struct Combo {
  uint8_t speed;
  uint8_t connector;
  int cell;
  const char* label;
};

constexpr Combo kSignalLineCombos[] = {{SPEED_USB20, 1, 0, "Signal Line Test(USB 2.0, Port 1)"},
                                       {SPEED_USB20, 2, 1, "Signal Line Test(USB 2.0, Port 2)"},
                                       {SPEED_USB30, 1, 2, "Signal Line Test(USB 3.0, Port 1)"},
                                       {SPEED_USB30, 2, 3, "Signal Line Test(USB 3.0, Port 2)"},
                                       {SPEED_USB31, 1, 4, "Signal Line Test(USB 3.1, Port 1)"},
                                       {SPEED_USB31, 2, 5, "Signal Line Test(USB 3.1, Port 2)"}};
constexpr Combo kFixtureCombos[] = {{SPEED_USB20, 1, 0, "Fixture Test(USB 2.0, Port 1)"},
                                    {SPEED_USB20, 2, 1, "Fixture Test(USB 2.0, Port 2)"},
                                    {SPEED_USB30, 1, 2, "Fixture Test(USB 3.0, Port 1)"},
                                    {SPEED_USB30, 2, 3, "Fixture Test(USB 3.0, Port 2)"},
                                    {SPEED_USB31, 1, 4, "Fixture Test(USB 3.1, Port 1)"},
                                    {SPEED_USB31, 2, 5, "Fixture Test(USB 3.1, Port 2)"}};
constexpr Combo kTerminationCombos[] = {{SPEED_USB20, 1, 0, "Treminal Test(USB 2.0, Port 1)"},
                                        {SPEED_USB20, 2, 1, "Treminal Test(USB 2.0, Port 2)"}};
constexpr Combo kLoopbackCombos[] = {{SPEED_USB30, 1, 2, "Loop Back Test(USB 3   Port 1)  "},
                                     {SPEED_USB31, 1, 4, "Loop Back Test(USB 3.1 Port 1)  "},
                                     {SPEED_USB30, 2, 3, "Loop Back Test(USB 3   Port 2)  "},
                                     {SPEED_USB31, 2, 5, "Loop Back Test(USB 3.1 Port 2)  "}};

std::span<const Combo> CombosOf(FunTest::Test test) {
  switch (test) {
    case FunTest::Test::kSignalLine:
      return kSignalLineCombos;
    case FunTest::Test::kFixture:
      return kFixtureCombos;
    case FunTest::Test::kTermination:
      return kTerminationCombos;
    case FunTest::Test::kLoopback:
      return kLoopbackCombos;
  }
  return {};
}

int FirstPortColumn(uint8_t page) {
  return page == PAGE_TEST ? result_col::kTestFirstPort : result_col::kMainFirstPort;
}

int VerdictColumn(uint8_t page, FunTest::Test test) {
  const bool t = page == PAGE_TEST;
  switch (test) {
    case FunTest::Test::kTermination:
      return t ? result_col::kTestTt : result_col::kMainTt;
    case FunTest::Test::kLoopback:
      return t ? result_col::kTestLt : result_col::kMainLt;
    default:
      return t ? result_col::kTestSlt : result_col::kMainSlt;
  }
}

// The combination as the live progress shows it: "USB 3.0, Port 1".
std::string ComboName(const Combo& c) {
  const char* speed = c.speed == SPEED_USB20   ? "USB 2.0"
                      : c.speed == SPEED_USB30 ? "USB 3.0"
                                               : "USB 3.1";
  return std::string(speed) + ", Port " + std::to_string(c.connector);
}

// The label as printed for a pass or a failure: the signal line and fixture tests print a failed
// test with one leading blank and two trailing ones.
std::string Label(FunTest::Test test, const Combo& c, bool pass) {
  if (pass || test == FunTest::Test::kTermination || test == FunTest::Test::kLoopback)
    return c.label;
  return std::string(" ") + c.label + "  ";
}

// The tests with their item bits, in the order a run driver launches them.
constexpr std::pair<uint8_t, FunTest::Test> kTestItems[] = {
    {ITEM_SIGNAL_LINE, FunTest::Test::kSignalLine},
    {ITEM_FIXTURE, FunTest::Test::kFixture},
    {ITEM_TERMINATION, FunTest::Test::kTermination},
    {ITEM_LOOPBACK, FunTest::Test::kLoopback}};

uint8_t ItemOf(FunTest::Test test) {
  for (const auto& [bit, t] : kTestItems)
    if (t == test) return bit;
  return 0;
}

// A result cell reading PASS (green) or FAIL (red).
void ShowCell(RunWindow& window, int row, int column, bool failed) {
  window.vShowResultItemTable(row, failed ? CELL_FAIL : CELL_PASS, column,
                              failed ? "FAIL" : "PASS");
}

// Port cell `cell` of host `h` (row `row`) after a combination that passed or failed: a cell that
// failed earlier in the run keeps reading FAIL, whichever test passes on it later.
void ShowPortCell(RunWindow& window, int row, int first_port, HostInfo& h, int cell, bool pass) {
  const auto bit = static_cast<uint8_t>(1u << cell);
  if (!pass) h.ucPortCellsFailed |= bit;
  ShowCell(window, row, first_port + cell, (h.ucPortCellsFailed & bit) != 0);
}

// Stores a host's result for `test`; a failure already recorded in this run is kept.
void StoreResult(HostInfo& h, FunTest::Test test, int value) {
  switch (test) {
    case FunTest::Test::kSignalLine:
    case FunTest::Test::kFixture:
      if (h.dwTestResult == 0) h.dwTestResult = value;
      break;
    case FunTest::Test::kTermination:
      if (h.ucTerminationResult == 0) h.ucTerminationResult = value != 0 ? 1 : 0;
      break;
    case FunTest::Test::kLoopback:
      if (h.ucLoopbackResult == 0) h.ucLoopbackResult = static_cast<uint8_t>(value);
      break;
  }
}

// The item's name in the run record.
const char* TraceName(FunTest::Test test) {
  switch (test) {
    case FunTest::Test::kSignalLine:
      return "signal_line";
    case FunTest::Test::kFixture:
      return "fixture";
    case FunTest::Test::kTermination:
      return "termination";
    case FunTest::Test::kLoopback:
      return "loopback";
  }
  return "";
}

// Whether the host's stored result for `test` (the run's first failure stands) is a failure:
// what its verdict cell shows.
bool StoredFailure(const HostInfo& h, FunTest::Test test) {
  switch (test) {
    case FunTest::Test::kTermination:
      return h.ucTerminationResult != 0;
    case FunTest::Test::kLoopback:
      return h.ucLoopbackResult != 0;
    default:
      return h.dwTestResult != 0;
  }
}

uint8_t ResultByte(const HostInfo& h, FunTest::Test test) {
  switch (test) {
    case FunTest::Test::kTermination:
      return h.ucTerminationResult;
    case FunTest::Test::kLoopback:
      return h.ucLoopbackResult;
    default:
      return static_cast<uint8_t>(h.dwTestResult);
  }
}

}  // namespace

std::string strPortTestRefusal(uint8_t items, const MpSettings& s) {
  const std::pair<uint8_t, uint8_t> speeds_run[] = {
      {ITEM_SIGNAL_LINE, SPEED_USB20 | SPEED_USB30 | SPEED_USB31},
      {ITEM_FIXTURE, SPEED_USB20 | SPEED_USB30 | SPEED_USB31},
      {ITEM_TERMINATION, SPEED_USB20},
      {ITEM_LOOPBACK, SPEED_USB30 | SPEED_USB31}};
  const bool connector = (s.test_port & (CONNECTOR_PORT1 | CONNECTOR_PORT2)) != 0;
  for (const auto& [item, speeds] : speeds_run) {
    if ((items & item) && (!connector || (s.test_speed & speeds) == 0)) {
      return nvl::Format(
          "The port test selects no connector or no speed it runs at (test_port=%d, "
          "test_speed=%d): nothing was run!!",
          s.test_port, s.test_speed);
    }
  }
  return {};
}

// --- per-connector procedures ------------------------------------------------------------------

int FunTest::TestSignalLine(XhciHost& x, uint8_t speed, uint8_t connector, uint32_t timeout_ms) {
  const uint8_t r = speed == SPEED_USB20 ? connector + 2 : connector;
  const int64_t t = timeout_ms;
  if (const int rc = g_Xhci.OpenXhciHost(x); rc != 0) return rc;
  if (const int rc = g_Xhci.ResetHostController(x); rc < 0) return rc;
  nvl::Clock::SleepMs(kSignalLineResetSettleMs);
  if (const int rc = g_Xhci.PowerOnPort(x, r, t); rc < 0) return rc;
  g_Xhci.EnableDeviceSlots(x);
  g_Xhci.RunHostController(x);
  if (speed == SPEED_USB31) {
    if (const int rc = g_Xhci.CheckGen2Link(x, r); rc < 0) return rc;
  }
  int rc = g_Xhci.ResetPort(x, 3, t);
  if (rc == 0) rc = g_Xhci.ResetPort(x, 4, t);
  if (rc < 0 && speed == SPEED_USB20) return rc;
  if (const int link = g_Xhci.WaitPortLinkU0(x, r, t); link < 0) return link;
  return g_Xhci.McuPortCommand(x.host, r);  // the controller is left running
}

// The kernel's driver keeps the controller for this test (its enumeration of the fixture's device
// is what the test looks at), and a kernel with a strict devmem rule refuses to map the register
// window of a controller its driver has claimed.  So the test reads no xHCI register: a device
// the kernel enumerated at the root port stands for the port being connected, powered, enabled
// and in U0 (the kernel addresses a device on no other), and the 10 Gb/s link of a USB 3.1
// combination is the MCU's link status, which the command channel reads through configuration
// space.
int FunTest::TestFixture(XhciHost& x, uint8_t speed, uint8_t connector, uint32_t timeout_ms) {
  const uint8_t r = speed == SPEED_USB20 ? connector + 2 : connector;
  if (speed == SPEED_USB31) {
    if (const int rc = g_Xhci.McuGen2Link(x.host, r); rc < 0) return rc;
  }
  for (const double start = nvl::Clock::NowMsFine();;) {
    if (g_UsbScan.bDeviceAtRootPort(x.host, r)) return 0;
    if (!nvl::Clock::SleepMs(kFixturePollMs) ||
        nvl::Clock::NowMsFine() - start >= static_cast<double>(timeout_ms))
      return -1;
  }
}

int FunTest::TestTermination(XhciHost& x, uint8_t connector) {
  if (const int rc = g_Xhci.OpenXhciHost(x); rc != 0) return rc;
  if (const int rc = g_Xhci.ResetHostController(x); rc != 0) return rc;
  g_Xhci.EnableDeviceSlots(x);
  g_Xhci.RunHostController(x);
  nvl::Clock::SleepMs(kTerminationRunSettleMs);
  const int result = g_Xhci.CheckPortTermination(x, connector);
  g_Xhci.WarmResetPort(x, connector);
  g_Xhci.ResetHostController(x);
  g_Xhci.HaltHostController(x);
  return result;
}

// --- host threads ------------------------------------------------------------------------------

void FunTest::HostThread(std::shared_ptr<TestLaunch> launch, int index, Test test) {
  nvl::StopScope scope(launch->stop.get_token());
  nvl::BoardTraceScope trace_scope(nvl::TraceAt(launch->traces, index));
  const nvl::TracedItemTimer timer(TraceName(test));
  HostTestSlot& slot = launch->slots[index];
  const bool silent = m_pWindow->bSilent();
  const int first_port = FirstPortColumn(slot.ucPage);
  // Cells, results, console lines and the item's record go out only while this thread's slot is
  // running: a thread stopped at the time limit finds its slot finished (the launcher has failed
  // its host) and shows nothing more.  False when the slot is finished.
  auto publish = [&](auto&& write) {
    std::lock_guard lock(launch->csPublish);
    if (slot.ucState != TEST_SLOT_RUNNING) return false;
    write(g_Utility.m_HostInfo[index]);
    return true;
  };
  // The host's result, verdict cell and record, then its slot: the launcher's evaluation reads a
  // finished slot's result.
  auto finish = [&](int value, int64_t tested_until, const bool(&port_passed)[2]) {
    publish([&](HostInfo& shared) {
      StoreResult(shared, test, value);
      ShowCell(*m_pWindow, index, VerdictColumn(slot.ucPage, test), StoredFailure(shared, test));
      if (test == Test::kTermination) {
        for (int p = 0; p < 2; ++p)
          if (port_passed[p]) shared.ucPortFlag[p] = 0;  // the test disabled the port
      }
      m_pWindow->vUpdateResultFixedItem(index);
      timer.DoneAt(value, tested_until);
      slot.ucState = TEST_SLOT_FINISHED;
    });
  };
  std::unique_lock test_lock(m_FunTestCriticalSection, std::defer_lock);
  if (!launch->bParallel) nvl::LockInTurn(test_lock);
  HostInfo host;
  if (nvl::Clock::StopRequested()) {
    // Stopped before its test began (waiting for the test lock, or launched after the stop): the
    // board is not touched and the host fails without a line.
    finish(ERR_XHCI_TIMEOUT, nvl::Clock::NowMs(), {false, false});
  } else if (publish([&](const HostInfo& shared) { host = shared; })) {
    // (A host still waiting for the test lock at the time limit finds its slot finished.)
    int value = 0;
    bool port_passed[2] = {false, false};
    try {
      if (silent) {
        publish([&](const HostInfo&) {
          std::printf("%s[%d] > Bus:0x%02X Device:0x%02X Function:0x%02X\r\n",
                      test == Test::kLoopback ? "Target Host" : "Target Device", index, host.ucBus,
                      host.ucDevice, host.ucFunction);
        });
      }
      const bool release_driver = test == Test::kSignalLine || test == Test::kTermination;
      std::unique_ptr<XhciClaim> claim;
      for (const int64_t since = nvl::Clock::NowMs();;) {
        claim = std::make_unique<XhciClaim>(g_Xhci, host, release_driver);
        if (claim->held() || nvl::Clock::NowMs() - since > kClaimWaitMs ||
            !nvl::Clock::SleepMs(kClaimRetryMs))
          break;
      }
      if (!claim->held()) {
        LogMessage(1, "\r\n%s:%d: host %d: its controller could not be claimed for the test",
                   "FunTest::HostThread", __LINE__, index);
        value = -1;
      } else {
        XhciHost x(host);
        int last = 0, failed = 0;
        for (const Combo& c : CombosOf(test)) {
          if (!(slot.dwSpeedMask & c.speed) || !(slot.dwPortMask & (1u << (c.connector - 1))))
            continue;
          nvl::NoteStep(ComboName(c));
          int rc = 0;
          switch (test) {
            case Test::kSignalLine:
              rc = TestSignalLine(x, c.speed, c.connector, slot.dwTimeoutMs);
              break;
            case Test::kFixture:
              rc = TestFixture(x, c.speed, c.connector, slot.dwTimeoutMs);
              break;
            case Test::kTermination:
              rc = TestTermination(x, c.connector);
              break;
            case Test::kLoopback:
              rc = TestLoopback(x.host, c.connector, c.speed);
              break;
          }
          if (rc == 0 && nvl::Clock::StopRequested()) rc = ERR_XHCI_TIMEOUT;  // stopped: no pass
          const bool pass = rc == 0;
          const bool shown = publish([&](HostInfo& shared) {
            ShowPortCell(*m_pWindow, index, first_port, shared, c.cell, pass);
            // A failed Port 1 fails both USB 2.0 cells; Port 2 is then not driven.
            if (!pass && test == Test::kTermination && c.connector == 1)
              ShowPortCell(*m_pWindow, index, first_port, shared, c.cell + 1, false);
            if (silent) {
              std::printf("Host[%d],[%s]--> [%s]!!\r\n", index, Label(test, c, pass).c_str(),
                          pass ? "PASS" : "FAIL");
            }
          });
          if (!shown) break;  // stopped at the time limit: the combinations left never run
          if (!pass) failed = rc;
          last = rc;
          if (test == Test::kTermination) {
            port_passed[c.connector - 1] = pass;
            if (!pass) break;
          }
        }
        value = last | failed;
      }
    } catch (const std::exception&) {
      value = -1;
    }
    const int64_t tested_until = nvl::Clock::NowMs();
    nvl::Clock::SleepMs(kHostThreadEndMs);
    finish(value, tested_until, port_passed);
  }
  if (test_lock.owns_lock()) test_lock.unlock();
  --launch->alive;
}

// --- launchers ---------------------------------------------------------------------------------

int FunTest::StartHostTests(uint8_t page, uint8_t item) {
  return Launch(page, item == ITEM_FIXTURE ? Test::kFixture : Test::kSignalLine, {});
}

int FunTest::StartTerminationTests(uint8_t page) {
  return Launch(page, Test::kTermination, {});
}

int FunTest::StartLoopbackTests(uint8_t page) {
  return Launch(page, Test::kLoopback, {});
}

int FunTest::Launch(uint8_t page, Test test, const nvl::BoardTraces& traces) {
  const MpSettings& s = g_Ini.Settings();
  const bool silent = m_pWindow->bSilent();
  if ((test == Test::kSignalLine || test == Test::kFixture) && s.test_timeout <= 0) {
    ShowRunMessage(*m_pWindow, nvl::Format("%s [%d]", kTimeoutRefusedText, s.test_timeout));
    return ERR_XHCI_TIMEOUT;
  }
  auto launch = std::make_shared<TestLaunch>();
  launch->traces = traces;
  launch->bParallel = s.parallel_boards_enable == 1;
  {
    std::lock_guard lock(m_csLaunch);
    m_pLaunch = launch;
  }
  if (m_bSafeStop) launch->stop.request_stop();

  const int count = std::min<int>(g_Utility.m_ucHostCount, HOST_MAX);
  for (int i = 0; i < count; ++i) {
    HostTestSlot& slot = launch->slots[i];
    HostInfo& h = g_Utility.m_HostInfo[i];
    if (h.ucIndex == HOST_INDEX_NONE) continue;
    slot.ucPage = page;
    slot.ucHostIndex = static_cast<uint8_t>(i);
    slot.dwSpeedMask = s.test_speed;
    slot.dwPortMask = s.test_port;
    slot.dwTimeoutMs = static_cast<uint32_t>(std::max(s.test_timeout, 0));
    const bool signal_line_failed = s.signal_line_test_enable == 1 && h.dwTestResult != 0;
    if (test == Test::kTermination && signal_line_failed) continue;
    if (test == Test::kLoopback &&
        (signal_line_failed || (s.bTerminationEnable == 1 && h.ucTerminationResult != 0)))
      continue;
    slot.ucState = TEST_SLOT_RUNNING;
    slot.llStartMs = nvl::Clock::NowMs();
    h.ucPortTestsRun |= ItemOf(test);  // before its thread starts, which copies the record
    launch->started[i] = true;
    ++launch->alive;
    launch->threads.emplace_back(&FunTest::HostThread, this, launch, i, test);
    ++m_ucTestThreadCount;
    if (test == Test::kTermination) nvl::Clock::SleepMs(kTerminationStartGapMs);
  }

  auto all_finished = [&] {
    for (int i = 0; i < count; ++i)
      if (launch->started[i] && launch->slots[i].ucState != TEST_SLOT_FINISHED) return false;
    return true;
  };
  const int64_t start = nvl::Clock::NowMs();
  int rc = 0;
  while (!all_finished()) {
    if ((nvl::Clock::NowMs() - start) / 1000 > HOST_TEST_WAIT_S) {
      rc = ERR_XHCI_TIMEOUT;
      break;
    }
    nvl::Clock::SleepMs(kLauncherPollMs);
  }

  if (rc != 0) {
    // Late hosts are marked failed first, so their threads, asked to stop next, find their slots
    // finished and write nothing more; their items are recorded here, with the stored result.
    {
      std::lock_guard lock(launch->csPublish);
      const int64_t now = nvl::Clock::NowMs();
      for (int i = 0; i < count; ++i) {
        HostTestSlot& slot = launch->slots[i];
        if (!launch->started[i] || slot.ucState != TEST_SLOT_RUNNING) continue;
        slot.ucState = TEST_SLOT_FINISHED;
        ShowCell(*m_pWindow, i, VerdictColumn(page, test), true);
        StoreResult(g_Utility.m_HostInfo[i], test, ERR_XHCI_TIMEOUT);
        if (nvl::BoardTrace* trace = nvl::TraceAt(launch->traces, i))
          trace->AddItem(TraceName(test), ERR_XHCI_TIMEOUT, now - slot.llStartMs);
      }
    }
    launch->stop.request_stop();
    ShowRunMessage(*m_pWindow, test == Test::kTermination ? "Termination Test Time Out, Fail!!!"
                                                          : "Function Test  Time Out, Fail!!!");
  }

  // The threads leave right after their slot is finished; a stopped one that does not within
  // the bound is let go (it holds its launch and writes nothing more).
  const auto bound = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTestJoinBoundMs);
  while (launch->alive > 0 && std::chrono::steady_clock::now() < bound)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (auto& t : launch->threads) {
    if (launch->alive == 0) {
      t.join();
    } else {
      t.detach();
    }
  }
  launch->threads.clear();
  if (rc == 0 && test == Test::kLoopback && silent) nvl::Clock::SleepMs(kSilentStepMs);
  return rc;
}

// --- run drivers -------------------------------------------------------------------------------

template <typename Evaluate>
int FunTest::RunLaunchers(uint8_t page, uint8_t items, const nvl::BoardTraces& traces,
                          Evaluate evaluate) {
  int rc = 0;
  for (const auto& [bit, test] : kTestItems) {
    if (!(items & bit)) continue;
    if (m_bSafeStop) {  // a stopped run starts no further test, and never passes
      rc = ERR_XHCI_TIMEOUT;
      break;
    }
    rc = Launch(page, test, traces);
    if (!evaluate(test, rc)) break;
  }
  return rc;
}

int FunTest::TestRunThreadEntry(uint8_t page, uint8_t items) {
  // The window's part of the run's start (vBeginPageRun) is the page's, on the window thread,
  // before this thread starts: the window's controls are never written from a run thread.
  m_bTestDone = 0;
  m_bTestFailed = 0;
  m_ucTestThreadCount = 0;
  g_Utility.vClearPortTestResults();  // a run starts clean: no result of an earlier run stands
  const int rc = RunLaunchers(page, items, {}, [](Test, int launched) { return launched == 0; });
  m_bTestDone = 1;
  return rc;
}

void FunTest::FunTestStartFromMain(uint8_t page, uint8_t items, const nvl::BoardTraces& traces) {
  const bool silent = m_pWindow->bSilent();
  m_bTestDone = 0;
  m_ucTestThreadCount = 0;
  const int run_rc = RunLaunchers(page, items, traces, [&](Test test, int rc) {
    if (rc != 0) {
      m_bTestFailed = static_cast<uint8_t>(rc);
      return false;
    }
    const int count = std::min<int>(g_Utility.m_ucHostCount, HOST_MAX);
    for (int i = 0; i < count; ++i) {
      if (silent) nvl::Clock::SleepMs(kSilentStepMs);
      m_bTestFailed = m_bTestFailed | ResultByte(g_Utility.m_HostInfo[i], test);
    }
    return true;
  });
  if (run_rc != 0 && m_bTestFailed == 0) m_bTestFailed = static_cast<uint8_t>(run_rc);
  if (silent) {
    if (g_Ini.savelog_enable == 1) m_pWindow->vWriteResultLog();
    m_pWindow->vEndSilentRun(m_bTestFailed);  // the main window ends the process here
  }
  m_bTestDone = 1;
}

void FunTest::vResetTestEngine() {
  std::lock_guard lock(m_csLaunch);
  m_pLaunch.reset();
  m_bSafeStop = false;
  m_bTestDone = 0;
  m_bTestFailed = 0;
  m_ucTestThreadCount = 0;
}

void FunTest::vRequestSafeStop() {
  m_bSafeStop = true;
  std::lock_guard lock(m_csLaunch);
  if (m_pLaunch) m_pLaunch->stop.request_stop();
}
