// The production run: Start, the run thread, timer 1 and the end of the run, Rescan and the
// port-status refresh thread.  Window operations are the state object's; the operator window
// renders them, and a silent run needs none.
//
// Decisions of this implementation (also in docs/command-line.md):
//   - The run thread, the workers and the refresh thread are std::threads owned by this object;
//     priorities are left to the system (raising them needs privileges on Linux).
//   - In automatic mode the process ends only after the run thread has stored the exit code and
//     written the daily log, even on pages whose end timer 1 takes from a runner's own flag.
//   - An unattended run (/A, /G, /F) always ends: in silent mode the process ends with the run's
//     code after the run even without /A (nobody is there to close the window).
//   - A run whose port tests failed writes its daily log line too (the failing boards belong in the
//     day's record); its exit code stays the first failing host's test result.
//   - A Test-page run whose items hold none of the page's own tests ends with the run thread.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "app/main_dlg.h"
#include "config/ini.h"
#include "config/page_device.h"
#include "discovery/pci_scan.h"
#include "discovery/utility.h"
#include "firmware/upgrade.h"
#include "hw/xhci.h"
#include "platform/clock.h"
#include "platform/diag_log.h"
#include "platform/message_sink.h"
#include "platform/text.h"
#include "porttest/fun_test.h"
#include "porttest/fun_test_stage.h"

namespace {

constexpr const char* kMainThread = "CNVL720_MPToolDlg::MainThreadEntry";
constexpr int64_t kRescanEmptyWaitMs = 1000;
// The station's test fixture device: its arrival or removal refreshes the port status.
constexpr uint16_t kFixtureVendorId = 0x2E4D;
constexpr uint16_t kFixtureProductId = 0x77B3;
constexpr const char* kCloseRefusedText =
    "A run is going: close the window after the run has ended.";

}  // namespace

bool CNVL720_MPToolDlg::bStartAllowed() const {
  if (!g_Utility.m_bSettingsLoaded || g_Utility.m_ucHostCount == 0) return false;
  // A Start that would run nothing (the loop-back test alone is no item of a production run)
  // would pass boards nothing was done to.
  return bBuildItems(m_nPage) != 0;
}

void CNVL720_MPToolDlg::vEnableStartGUI() {
  const bool allowed = bStartAllowed();
  // Under the Start lock: a refresh thread that looked at the rule before a run began cannot
  // turn Start back on after the run has turned it off.
  std::lock_guard lock(m_csStart);
  m_bStartEnabled = allowed && !m_bTimer1;
}

void CNVL720_MPToolDlg::vApplyLockedGUI() {
  vDisableAllGUI();
  m_bTabEnabled = false;
  vEnableStartGUI();
}

void CNVL720_MPToolDlg::vBeginPageRun() {
  m_bRunFromMain = 0;
  vMarkRunGoing();
  vDisableAllGUI();
  m_nProgressPos = 0;
  m_nProgressColour = kRunProgressColour;
}

void CNVL720_MPToolDlg::vMarkRunGoing() {
  std::lock_guard lock(m_csStart);
  m_bTimer1 = true;
  m_bStartEnabled = false;
}

uint8_t CNVL720_MPToolDlg::bBuildItems(uint8_t page) {
  uint8_t items = 0;
  if (page != PAGE_TEST) {
    if (g_Ini.fw_update_enable == 1) items |= ITEM_FW_UPDATE;
    if (g_Ini.fw_check_enable == 1) items |= ITEM_FW_CHECK;
  }
  if (page != PAGE_UPGRADE) {
    if (g_Ini.signal_line_test_enable == 1) items |= ITEM_SIGNAL_LINE;
    if (g_Ini.bTerminationEnable == 1) items |= ITEM_TERMINATION;
    if (g_Ini.fixture_test_enable == 1) items |= ITEM_FIXTURE;
  }
  return items;
}

std::string CNVL720_MPToolDlg::strStartRefusal(uint8_t items) const {
  if (items == 0) return "No test item is enabled on this page, nothing was run!!";
  if (items & (ITEM_FW_UPDATE | ITEM_FW_CHECK)) {
    if (std::string refusal = strSubsystemIdRefusal(g_Ini.Settings()); !refusal.empty())
      return refusal;
  }
  return strPortTestRefusal(items & ITEM_TEST_MASK, g_Ini.Settings());
}

bool CNVL720_MPToolDlg::OnBnClickedButtonStart() {
  // One run at a time: a Start that reaches here during a run (a click that raced the rule)
  // must neither wait for the running thread nor wipe its cells.
  if (bRunGoing()) return false;
  const uint8_t page = m_nPage;
  const uint8_t items = bBuildItems(page);
  if (const std::string refusal = strStartRefusal(items); !refusal.empty()) {
    ShowRunMessage(*this, refusal);
    return false;
  }
  vMarkRunGoing();
  vClearCtrlListHostInfoTable();
  vJoinRunThread();  // the last run thread has stored its code and written its logs
  g_Upgrade.vResetRunState();
  FunTestEngine().vResetTestEngine();
  m_bRunFromMain = 1;
  // The settings page's "Manual Setting" box decides whether the config ROM takes the manual
  // register records.
  g_Upgrade.m_ConfigRomOptions.bManualSetting = g_PageDevice.m_bManualRegEnable == 1;

  if (m_Options.m_bSilent) {
    int n = 0;
    const std::pair<uint8_t, const char*> names[] = {{ITEM_FW_UPDATE, "FW Update"},
                                                     {ITEM_FW_CHECK, "FW Check"},
                                                     {ITEM_SIGNAL_LINE, "Signal Line Test"},
                                                     {ITEM_TERMINATION, "Termination Test"},
                                                     {ITEM_FIXTURE, "Fixture Test"}};
    for (const auto& [bit, name] : names) {
      if (items & bit) std::printf("Testing Item [%d]-->%s\r\n", ++n, name);
    }
  }
  vClearCtrlListHostInfoTable();
  vDisableAllGUI();
  m_nProgressPos = 0;
  m_nProgressColour = kRunProgressColour;
  g_Utility.vClearRunResults();
  std::fill(std::begin(m_RunRequest), std::end(m_RunRequest), 0);
  m_RunRequest[1] = items;
  m_RunRequest[0] = page;

  // The cells the run will fill.
  const int count = std::min<int>(g_Utility.m_ucHostCount, HOST_MAX);
  const bool slt = g_Ini.signal_line_test_enable == 1 || g_Ini.fixture_test_enable == 1;
  const bool tt = g_Ini.bTerminationEnable == 1;
  for (int row = 0; row < count; ++row) {
    auto doing = [&](int column) { vShowResultItemTable(row, CELL_NEUTRAL, column, "doing"); };
    switch (ResultLayoutPage(page)) {
      case PAGE_UPGRADE:
        if (g_Ini.fw_update_enable == 1) doing(result_col::kUpgradeUpdate);
        if (g_Ini.fw_check_enable == 1) doing(result_col::kUpgradeCheck);
        break;
      case PAGE_TEST:
        if (slt) {
          for (int speed = 0; speed < 3; ++speed) {
            if (!(g_Ini.test_speed & (1 << speed))) continue;
            for (int port = 0; port < 2; ++port)
              if (g_Ini.test_port & (1 << port))
                doing(result_col::kTestFirstPort + 2 * speed + port);
          }
          doing(result_col::kTestSlt);
        }
        if (tt) {
          if (g_Ini.test_speed & 0x02)
            for (int port = 0; port < 2; ++port)
              if (g_Ini.test_port & (1 << port)) doing(result_col::kTestFirstPort + 2 + port);
          doing(result_col::kTestTt);
        }
        break;
      default:
        if (g_Ini.fw_update_enable == 1) doing(result_col::kMainUpdate);
        if (slt) doing(result_col::kMainSlt);
        if (tt) doing(result_col::kMainTt);
        break;
    }
  }

  m_bRunDone = 0;
  m_bRunActive = true;
  m_pMainThread = std::thread([this] {
    MainThreadEntry(m_RunRequest);
    m_bRunActive = false;
    // A run stopped by a signal ends the process after it, and an unattended run always ends:
    // /G and /F without /A end here when no window shows them (silent, or no display).
    if (m_bStopAsked) vAutoExit(m_nExitCode != 0 ? m_nExitCode.load() : 1);
    if (bEndsWithItsRun() && !m_Options.m_bAutoMode) vAutoExit(m_nExitCode);
  });
  return true;
}

bool CNVL720_MPToolDlg::bEndsWithItsRun() const {
  const CmdLineOptions& o = m_Options;
  if (o.m_bAutoMode) return true;
  return (o.m_bSignalTest || o.m_bFixtureTest) && (o.m_bSilent || !m_bWindowShown);
}

uint32_t CNVL720_MPToolDlg::MainThreadEntry(const uint8_t* run_request) {
  const uint8_t page = run_request[0];
  const uint8_t items = run_request[1];
  vBeginRunRecord(page, items);
  vStartProgress(items);
  // The run thread's own lines are the run's in its record; each worker notes its board's.  The
  // trace is held here: an unattended run ends the process from this thread, after its record
  // (the trace's owner) is written and gone, and the line database's forward still logs then.
  const std::shared_ptr<nvl::BoardTrace> trace = m_pRunRecord->run_trace;
  nvl::BoardTraceScope run_trace(trace.get());
  const nvl::BoardTraces traces = RunRecordTraces();
  uint32_t result = 1;
  if (items & (ITEM_FW_UPDATE | ITEM_FW_CHECK)) {
    if (g_Ini.savelog_enable == 1 && g_Ini.savelogBarCode_enable == 1 && m_pSNPrompt != nullptr) {
      // A close signal cancels the question (the scanner may never type again).
      const nvl::StopScope stop(m_CloseStop.get_token());
      if (m_pSNPrompt->DoModal() != IDOK)
        nvl::ShowMessage("\r\n\r\nScan BarCode Failed!!!!!!\r\n\r\n");
    }
    if (m_bStopAsked) {
      // Stopped before the firmware stage began: no board is touched.
      LogMessage(1, "\r\n%s:%d:   stopped before the firmware stage\n", kMainThread, __LINE__);
      result = 0;
    } else if (!g_Upgrade.RunFirmwareUpgrade(page, items, traces)) {
      LogMessage(1, "\r\n%s:%d:   All Host RunFirmwareUpgrade() Failed!!exit\n", kMainThread,
                 __LINE__);
      result = 0;
    } else if (g_Ini.fw_update_enable != 0 && g_Upgrade.m_bAllUpdated == 0) {
      LogMessage(1, "\r\n%s:%d:   FW Upgrade Failed!!exit\n", kMainThread, __LINE__);
      result = 0;
    } else if (g_Ini.fw_check_enable != 0 && g_Upgrade.m_bAllChecked == 0) {
      LogMessage(1, "\r\n%s:%d:   FW Check Failed!!exit\n", kMainThread, __LINE__);
      result = 0;
    }
  }
  std::optional<int32_t> exit_code;  // set when the tests give the code
  if (result == 1 && (items & ITEM_TEST_MASK) != 0 && !m_bStopAsked) {
    FunTestStage& engine = FunTestEngine();
    engine.FunTestStartFromMain(page, items & ITEM_TEST_MASK, traces);
    if (engine.m_bTestFailed != 0) {
      LogMessage(1, "\r\n%s:%d:   FunTestStartFromMain() Failed!!exit\n", kMainThread, __LINE__);
      result = 0;
      if (items & (ITEM_SIGNAL_LINE | ITEM_FIXTURE)) {
        const int count = std::min<int>(g_Utility.m_ucHostCount, HOST_MAX);
        for (int i = 0; i < count; ++i) {
          if (g_Utility.m_HostInfo[i].dwTestResult != 0) {
            exit_code = g_Utility.m_HostInfo[i].dwTestResult;
            break;
          }
        }
      }
    }
  }
  if (m_bStopAsked) result = 0;  // a run stopped by a signal never passes
  // The exit code is the first failing host's test result when the tests give one, else the
  // run's; either way the day's log records the run, failing boards included.
  m_nExitCode = exit_code && !m_bStopAsked ? *exit_code : (result == 0 ? 1 : 0);
  m_bResultPending = false;
  if (g_Ini.savelog_enable == 1) vWriteResultLog();
  vWriteRunRecord(m_nExitCode);
  m_bRunDone = 1;
  return result;
}

void CNVL720_MPToolDlg::vStartProgress(uint8_t items) {
  if (!bEndsWithItsRun() || m_bWindowShown || !m_pRunRecord) return;
  if (!nvl::bProgressTerminal(STDERR_FILENO)) return;
  std::vector<nvl::ProgressBoard> boards;
  for (const RunRecordInput::Board& b : m_pRunRecord->boards) {
    const HostInfo& h = b.before;
    boards.push_back(
        {b.nPosition, nvl::Format("%02X:%02X.%X", h.ucBus, h.ucDevice, h.ucFunction), b.trace});
  }
  // The items in the order the run takes them: the firmware stage, then the port tests.
  std::vector<std::string> names;
  for (const auto& [bit, name] :
       {std::pair{ITEM_FW_UPDATE, "fw_update"}, std::pair{ITEM_FW_CHECK, "fw_check"},
        std::pair{ITEM_SIGNAL_LINE, "signal_line"}, std::pair{ITEM_FIXTURE, "fixture"},
        std::pair{ITEM_TERMINATION, "termination"}}) {
    if (items & bit) names.emplace_back(name);
  }
  std::lock_guard lock(m_csProgress);
  // A process that is ending already (a second signal) does not take the terminal again.
  if (m_bProgressClosed) return;
  m_pProgress =
      std::make_unique<nvl::ProgressDisplay>(STDERR_FILENO, std::move(boards), std::move(names));
}

void CNVL720_MPToolDlg::vFinishProgress(int32_t code) {
  std::lock_guard lock(m_csProgress);
  m_bProgressClosed = true;
  if (!m_pProgress) return;
  m_pProgress->Finish(code);
  m_pProgress.reset();
}

void CNVL720_MPToolDlg::OnTimer() {
  if (!m_bTimer1) return;
  m_nProgressPos = m_nProgressPos < 100 ? m_nProgressPos + 1 : 0;
  // A run of Start is over when its run thread has stored the exit code and written the logs,
  // whatever the page (a page whose runner the run never started, e.g. the Upgrade page with no
  // firmware item, would otherwise never end); a page's own run ends with its runner's flag.
  bool over = false;
  if (m_bRunFromMain) {
    over = m_bRunDone == 1;
  } else if (ResultLayoutPage(m_nPage) == PAGE_UPGRADE) {
    over = g_Upgrade.m_bAllDone == 1;
  } else if (ResultLayoutPage(m_nPage) == PAGE_TEST) {
    over = FunTestEngine().m_bTestDone == 1;
  } else {
    over = m_bRunDone == 1;
  }
  if (!over) return;
  {
    std::lock_guard lock(m_csStart);
    m_bTimer1 = false;
  }
  vMarkNotRunCells();
  vTakeRunOutcome();
  m_nProgressPos = 100;
  if (m_bUnlocked) {
    vFinishRunGUI();
  } else {
    vApplyLockedGUI();
  }
  vEnableStartGUI();
  if (m_bRunFromMain && bEndsWithItsRun()) vAutoExit(m_nExitCode);
  if (m_bRefreshDeferred) {
    m_bRefreshDeferred = false;
    vStartPortRefresh();
  }
}

void CNVL720_MPToolDlg::OnDeviceChange(const nvl::UsbDeviceEvent& e) {
  if (m_Options.m_bCmdLine || e.action == nvl::UsbDeviceEvent::Action::kOther) return;
  if (e.vendor_id != kFixtureVendorId || e.product_id != kFixtureProductId) return;
  if (bRunGoing()) {
    m_bRefreshDeferred = true;
    return;
  }
  vStartPortRefresh();
}

bool CNVL720_MPToolDlg::OnCloseRequest() {
  if (bRunGoing()) {
    nvl::ShowMessage(kCloseRefusedText);
    return false;
  }
  OnClose();
}

void CNVL720_MPToolDlg::vFinishRunGUI() {
  m_bTabEnabled = true;
  m_bTimer1 = false;
  m_nProgressPos = 0;
  vEnableAllGUI();
  if (ResultLayoutPage(m_nPage) == PAGE_MAIN) {
    g_PageDevice.vEnableALLGUI();
    g_PageDevice.vSetGUIByINI();
  }
  if (ResultLayoutPage(m_nPage) == PAGE_UPGRADE) {
    g_Upgrade.vEnableALLGUI();
    g_Upgrade.vSetGUIByINI();
  }
  if (ResultLayoutPage(m_nPage) == PAGE_TEST) {
    FunTestPage& page = TestPage();
    page.vJoinPageRun();
    page.vEnableTestGUI();
    page.vSetTestGUIByINI();
    page.vShowPortStatus();
  }
  OnBnClickedCheckSaveLogEnable();
  if (g_Utility.m_ucHostCount > 0) vEnableStartGUI();
}

bool CNVL720_MPToolDlg::bRescanEnabled() const {
  return m_bAllGuiEnabled && !m_bRefreshGoing;
}

void CNVL720_MPToolDlg::OnBnClickedButtonRescan() {
  // The host table is rebuilt: never under a refresh that reads it.
  if (m_bRefreshGoing) return;
  if (g_Utility.m_ucHostCount == 0) nvl::Clock::SleepMs(kRescanEmptyWaitMs);
  g_Utility.vClearRunResults();
  g_Utility.vBlankHostTable();
  vClearCtrlListHostInfoTable();
  g_Discovery.ScanPciBus(g_Ini.spi_wrsr_ver);
  if (ResultLayoutPage(m_nPage) == PAGE_TEST) {
    TestPage().OnBnClickedButtonReflash();  // starts the refresh thread
    return;
  }
  vUpdateAllMainResultSubItemTable();
  if (g_Utility.m_ucHostCount > 0) {
    vEnableStartGUI();
  } else {
    vDisableStartGUI();
  }
}

void CNVL720_MPToolDlg::vStartPortRefresh() {
  if (m_Options.m_bCmdLine) return;
  std::lock_guard lock(m_csRefresh);
  if (m_bRefreshGoing) {
    // Merged into the refresh that runs: it looks at the ports once more before it ends.
    m_bRefreshAgain = true;
    return;
  }
  // The last refresh thread has left its work (it cleared m_bRefreshGoing under this lock as
  // its last step), so this join does not wait for a refresh.
  if (m_pRefreshThread.joinable()) m_pRefreshThread.join();
  m_bRefreshGoing = true;
  m_bRefreshAgain = false;
  m_RefreshRequest[0] = 2;
  m_RefreshRequest[1] = 0;
  ++m_nRefreshStarts;
  m_pRefreshThread = std::thread([this] {
    for (;;) {
      RefreshThreadEntry(m_RefreshRequest);
      std::lock_guard again(m_csRefresh);
      if (!m_bRefreshAgain) {
        m_bRefreshGoing = false;
        return;
      }
      m_bRefreshAgain = false;
    }
  });
}

void CNVL720_MPToolDlg::vJoinRefreshThread() {
  std::thread done;
  {
    std::lock_guard lock(m_csRefresh);
    done = std::move(m_pRefreshThread);
  }
  if (done.joinable()) done.join();
}

uint32_t CNVL720_MPToolDlg::RefreshThreadEntry(const uint8_t* /*refresh_request*/) {
  std::lock_guard lock(m_csHostTable);
  const size_t count = std::min<size_t>(g_Utility.m_ucHostCount, HOST_MAX);
  // Controllers a test is driving are passed over (their claims), so no test is reset under it.
  const int rc = g_Xhci.RefreshPortStatus(std::span(g_Utility.m_HostInfo, count));
  TestPage().vShowPortStatus();  // under the host table lock, as the flags were written
  ++m_nRefreshesDone;
  return static_cast<uint32_t>(rc);
}

void CNVL720_MPToolDlg::vJoinRunThread() {
  if (m_pMainThread.joinable()) m_pMainThread.join();
}

void CNVL720_MPToolDlg::OnCloseSignal() {
  bool first_stop = false;
  if (!bTakeCloseSignal(first_stop)) {
    // Ending already, its code out: only the line database's forward may still be going.
    if (m_bLineDbQueued) LineDb()->StopForwarding();
    return;
  }
  if (first_stop) {
    m_CloseStop.request_stop();
    nvl::Messages().StopWaiting();  // a box nobody answers must not hold the stop
    std::fprintf(stderr,
                 "nvl7310-mptool: stopping the run at the next safe point; a second signal ends "
                 "at once.\n");
    g_Upgrade.vRequestSafeStop();
    FunTestEngine().vRequestSafeStop();
    return;
  }
  if (m_bStopAsked) EndProcess(m_nExitCode != 0 ? m_nExitCode.load() : 1);
  // A command-line job stopped before its result is known did not pass: a version compare or
  // a run ended this way must not read as a success.
  if (m_bResultPending) EndProcess(1);
  OnClose();
}
