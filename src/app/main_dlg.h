// CNVL720_MPToolDlg: the main window's state object.  It holds the command-line state, the exit
// code and the run flag, runs start-up (OnInitDialog) and is the one place that ends the process
// (vAutoExit, OnClose).  The operator window renders it; a silent run needs no window.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "app/list_ctrl_ex.h"
#include "app/login_dlg.h"
#include "app/options.h"
#include "app/progress_display.h"
#include "app/result_table.h"
#include "app/run_record.h"
#include "app/sn_dlg.h"
#include "config/page_device.h"
#include "linedb/station.h"
#include "platform/device_notifications.h"
#include "porttest/fun_test_page.h"

class SET_REG;

// The progress bar's colour while the window shows a run (0x00BBGGRR: RGB(0, 150, 75)).
inline constexpr uint32_t kRunProgressColour = 0x4B9600;

// The status line beside Start: why Start is off, or what the last run came to.
struct StartStatus {
  enum class Kind {
    kReady,    // Start is on and no run's outcome is shown
    kOff,      // Start is off: the text says why
    kRunning,  // a run is going
    kPassed,   // the last run: every board passed
    kFailed,   // the last run: at least one board did not pass
  };
  Kind kind = Kind::kReady;
  std::string text;
  bool operator==(const StartStatus&) const = default;
};

class CNVL720_MPToolDlg : public RunWindow, public TestPageWindow, public PageDeviceWindow {
 public:
  CNVL720_MPToolDlg() = default;
  // The run and refresh threads end before the object does, and the pages and runners it was
  // set on forget it.
  ~CNVL720_MPToolDlg() override;

  // Start-up.  Returns true when the window is to stay; the command-line actions end the
  // process inside it.
  bool OnInitDialog();

  // Ends the process with `code`: prints "ErroCode [code]" and pauses one second in
  // command-line mode (not with NVL_NO_EXIT_PAUSE=1), unloads the IO driver, exits.  Never returns.
  [[noreturn]] void vAutoExit(int32_t code);
  // The window's close request: unload, exit with m_nExitCode.  Never returns.
  [[noreturn]] void OnClose();

  // --- production run (app/production_run.cpp) ---
  // The Start command (the Start button): builds the item mask, marks the cells, disables the
  // window, starts timer 1 and the run thread.  Refused (false) during a run, and with a message
  // when the run would do nothing or its settings would program wrong IDs (strStartRefusal).
  bool OnBnClickedButtonStart();
  // Why a Start of `items` is refused; empty when it may run.
  std::string strStartRefusal(uint8_t items) const;
  // The process ends with the run's code when the run ends: /A, and /G or /F that no window
  // shows (silent mode, or no display to show it on).
  bool bEndsWithItsRun() const;
  // Set before start-up when the operator window will show this process's run; cleared when
  // its display goes away.
  std::atomic<bool> m_bWindowShown{false};
  // The window's display went away under it (the window system ends the process from the
  // window thread): a run over which the window showed (/A, /G, /F) goes on unseen and ends the
  // process with its code; in window mode a run going is stopped safely, as by a close signal,
  // and the process ends after it.  Says so on stderr.
  [[noreturn]] void OnDisplayLost();
  // The run thread's work; returns 1 when the run passed.
  uint32_t MainThreadEntry(const uint8_t* run_request);
  // Timer 1 (80 ms, on the event loop's thread): progress and the end of the run.
  void OnTimer();
  void vFinishRunGUI();
  void OnBnClickedButtonRescan();
  void vStartPortRefresh() override;
  std::atomic<int> m_nRefreshStarts{0};  // refresh threads started so far
  std::atomic<int> m_nRefreshesDone{0};  // refreshes done so far (merged requests included)
  uint32_t RefreshThreadEntry(const uint8_t* refresh_request);
  // Waits for the run thread of the last Start (tests).
  void vJoinRunThread();
  // Waits for the refresh thread and the refreshes merged into it (shutdown, tests).
  void vJoinRefreshThread();
  // Rescan: with the window's controls, and never while a refresh reads the host table.
  bool bRescanEnabled() const;
  // SIGINT/SIGTERM/SIGHUP: during a run, the first asks it to stop safely (a serial number
  // question it waits on is cancelled) and end the process after it;
  // otherwise (and at the second) the process ends at once.
  void OnCloseSignal();
  // The serial number question of the run thread (the window's gate, or standard input).
  SerialNumberPrompt* m_pSNPrompt = nullptr;

  // The item mask of a Start on `page` under the current settings.
  static uint8_t bBuildItems(uint8_t page);

  // --- window operations the run uses (the operator window renders this state) ---
  // The window's controls (tabs, INI controls, Debug Log, Rescan, Create New File, the log
  // boxes) and the settings and Test pages; Start through vEnableStartGUI.
  void vEnableAllGUI();
  // The same controls and all three pages off, Start included.
  void vDisableAllGUI();
  // Start follows the rule below: it is set to what the rule says, so a rule that no longer
  // holds (no host after a rescan) also turns it off.
  // Never during a run: a port-status refresh that ends in the middle of one leaves Start off.
  void vEnableStartGUI() override;
  void vDisableStartGUI() { m_bStartEnabled = false; }
  void vApplyLockedGUI();
  // Start may be enabled: the settings loaded, at least one host is present and a Start on the
  // page shown would run an item (main page: a firmware item or a signal line, termination or
  // fixture test; Upgrade page: a firmware item; Test page: one of those tests).
  bool bStartAllowed() const;

  // --- the window's own controls (app/window_controls.cpp) ---
  // The window's part of start-up: the pages take their settings, the log boxes theirs, the
  // page of init_main is shown and the window is locked with the UnLock caption
  // "Unlock MP Tool".
  void vInitWindow();
  // The tab control's selection changed to `page`.
  void OnSelchangeTab(uint8_t page);
  // The INI path edit changed: control characters are dropped at once and the caret kept.
  void OnEnChangeEditLoadINI(const std::string& text, TextSel sel);
  // Load INI with the path the open-file dialog returned (empty: cancelled).
  void OnBnClickedButtonLoadini(const std::string& chosen);
  // Save INI with the path the save-file dialog returned (empty: cancelled).  True when written.
  bool OnBnClickedButtonSaveini(const std::string& chosen);
  // Create New File: the config ROM file from the firmware file and the settings.
  void OnBnClickedButtonCreateConfigFile();
  // Debug Log: the diagnostic log's export.  Returns the file written (empty: none).
  std::string OnBnClickedButtonDebugLog();
  void OnBnClickedCheckSaveLogEnable(bool checked);
  void OnBnClickedCheckSaveLogEnable() { OnBnClickedCheckSaveLogEnable(m_bSaveLogChecked); }
  void OnBnClickedCheckBarCodeScanEnable(bool checked);
  // The About box's title and text.
  static std::string strAboutTitle();
  static std::string strAboutText();

  std::string m_strEditLoadINI;  // the INI path edit (1224)
  TextSel m_selEditLoadINI;
  bool m_bIniControlsEnabled = true;  // INI path edit, Load INI, Save INI, Debug Log
  bool m_bCreateFileEnabled = true;
  bool m_bSaveLogChecked = false;
  bool m_bSaveLogEnabled = true;
  bool m_bBarCodeScanChecked = false;
  bool m_bBarCodeScanEnabled = false;  // only while SaveLog is checked (and the window enabled)
  // The register setting dialog of the window (null: none, the settings stay as they are).
  // Returns true when it closed with OK.
  std::function<bool(SET_REG&)> m_fnRegSettingDialog;

  // PageDeviceWindow (bSilent and vEnableStartGUI above)
  bool bDebugMode() const override { return m_bDebugMode; }
  void vShowFirmwareInfo() override;
  void vShowRegSettingDialog() override;

  // RunWindow
  void vBeginPageRun() override;
  bool bSilent() const override { return m_Options.m_bSilent; }
  bool bCmdLine() const override { return m_Options.m_bCmdLine; }
  bool bRunFromMain() const override { return m_bRunFromMain.load() != 0; }

  bool m_bAllGuiEnabled = true;
  bool m_bTabEnabled = true;
  std::atomic<bool> m_bTimer1{false};
  int m_nProgressPos = 0;
  uint32_t m_nProgressColour = kRunProgressColour;
  std::atomic<uint8_t> m_bRunDone{1};
  std::atomic<bool> m_bRunActive{false};
  std::atomic<bool> m_bStopAsked{false};
  // Requested with m_bStopAsked: ends the serial number question the run thread waits on.
  std::stop_source m_CloseStop;
  uint8_t m_RunRequest[16] = {};
  uint8_t m_RefreshRequest[2] = {2, 0};

  CmdLineOptions m_Options;
  // Window state that start-up sets; the operator window renders it.
  std::atomic<bool> m_bStartEnabled{false};  // also set by the refresh thread (port status)
  bool m_bUnlocked = false;
  bool m_bDebugMode = false;
  uint8_t m_nPage = 0;
  std::atomic<int32_t> m_nExitCode{0};
  // True until m_nExitCode holds a result: a run ended, the command-line job set its code, or
  // start-up found nothing to wait for (window mode, or a command line that asks for no result).
  // A close signal while it is true ends with 1, never with the 0 of a job not done.  The close
  // signal's thread reads only this flag, never the options.
  std::atomic<bool> m_bResultPending{true};
  std::atomic<uint8_t> m_bRunFromMain{0};
  std::string m_strSettingsPath;
  // The host-table lock of the refresh thread.  It lives as long as the process: ending the
  // process releases it, so no thread can meet a deleted lock.
  std::recursive_mutex m_csHostTable;

  // --- result table (app/result_table.cpp; layouts and colours in app/result_table.h) ---
  // Rebuilds the table for the page now selected: the layout's columns, the 8 rows, the cells.
  void vRebuildResultTable();
  void vSetMainResultHeader();
  void vSetMainResultItemTable();
  void vShowResultItemTable(int row, uint8_t colour, int column, const std::string& text) override;
  std::string strGetResultItemTable(int row, int column) override;
  void vClearCtrlListHostInfoTable() override;
  // The end of a run (timer 1 taking it, or the silent run's end): every cell still reading
  // "doing" is a test or stage that did not run on that host, and says so ("not run", neutral).
  void vMarkNotRunCells();
  void vUpdateResultFixedItem(int position) override;
  void vUpdateAllMainResultSubItemTable();
  // Appends the run to the daily result log in the program's directory.  A line that cannot be
  // written is lost data: it is reported (message box or stderr, and the diagnostic log).
  void vWriteResultLog() override;
  // The silent run's end from the test stage: the run record, then the end of the process.
  void vEndSilentRun(int32_t code) override {
    vMarkNotRunCells();
    vWriteRunRecord(code);
    vAutoExit(code);
  }
  // The status line beside Start (window thread), first of: a run going; why Start is off (the
  // settings did not load and why, no board found, a port-status refresh going, nothing to run
  // on the page, with what the locked window needs first); the last run's outcome while the
  // list still shows its cells; that Start is ready for the boards found.
  StartStatus GetStartStatus() const;
  // The outcome of the run whose end timer 1 has just taken, from the list as it shows it: a
  // board passed when its row has a PASS and no FAIL or "not run" among the layout's verdict
  // cells; a board without any verdict did not pass.  Kept until the list's cells are cleared.
  void vTakeRunOutcome();
  // The run record (app/run_record.h): begun by the run thread before the stages, with the
  // hosts' identity and one trace per board; written once, at the run's end, with `code`.
  void vBeginRunRecord(uint8_t page, uint8_t items);
  void vWriteRunRecord(int32_t code);
  // The line database (linedb/station.h, docs/line-database.md), loaded at the first use from
  // the program's folder: null when the station has no NVL7310LineDb.conf, and then nothing of
  // it runs.  A run's record goes into the station's outbox in the step that appends its line;
  // it is forwarded after the run, its code and logs stored: in the background with a window,
  // at the process's end (after "ErroCode") when the process ends with its run.
  nvl::linedb::Station* LineDb();
  // The window's line about the line database: backlog and last error; empty when it is off.
  std::string strLineDbStatus();
  // One trace per host position of the record begun (empty when none is).
  nvl::BoardTraces RunRecordTraces() const;
  // The live progress of a run that ends the process (app/progress_display.h), started by the
  // run thread when no window shows the run and standard error is a terminal that draws.
  void vStartProgress(uint8_t items);
  // Its last frame, the terminal's rows given back and the summary with `code`; before the
  // process's "ErroCode" line.  Nothing when none was started.
  void vFinishProgress(int32_t code);
  CListCtrlEx m_ListCtrlResult;

  // --- serial number dialog and access lock (app/sn_dlg.h, app/login_dlg.h) ---
  CSNDlg m_SNDlg;
  CSNPromptGate m_SNPrompt{m_SNDlg};
  CStreamSNPrompt m_StdinSNPrompt{m_SNDlg, stdin};
  CLoginDlg m_LoginDlg{m_bUnlocked, m_bDebugMode};
  std::string m_strUnlockCaption = kUnlockCaptionFirst;
  // The UnLock button: locks, or asks for the password; sets the caption and applies the
  // window's rules for the lock state.  During a run only the lock state and the caption change
  // (a second Start must not become possible); the run's end applies the rules.  Returns
  // m_bUnlocked.
  bool OnBnClickedButtonUnlock(LoginPrompt& prompt);

  // A run is going from Start or a page's button until timer 1 sees its end.
  bool bRunGoing() const { return m_bTimer1; }
  // A port-status refresh is going (requested and not yet finished): the controls that start one
  // (Rescan, the Test page's Reflash) wait for it.
  bool bRefreshGoing() const override { return m_bRefreshGoing; }
  // A USB device came or went (window thread).  The test fixture device (2e4d:77b3) starts the
  // port-status refresh; during a run the refresh waits for the run's end, because it resets
  // the controllers under test.  Nothing happens in command-line mode.
  void OnDeviceChange(const nvl::UsbDeviceEvent& e);
  bool m_bRefreshDeferred = false;
  // The window's close request (close box, Alt+F4, window manager): refused with a message while
  // a run is going, so no board is left half-programmed; otherwise OnClose.  Returns false when
  // refused.
  bool OnCloseRequest();

 private:
  [[noreturn]] void EndProcess(int32_t code);
  // Only the first ending of the process goes on; any later one (the timer and the run thread
  // both ending an unattended run, a signal during vAutoExit) waits here for the process to end.
  static void ClaimTheEnd();
  // A close signal, under the end's lock: false when the process is ending already (its code
  // is declared; the signal changes nothing).  `first_stop` says the signal is the first to
  // stop a run going.
  bool bTakeCloseSignal(bool& first_stop);
  [[noreturn]] void Exit(int32_t code);
  std::unique_ptr<RunRecordInput> m_pRunRecord;  // run thread only
  // The run record of this process into the station's outbox, and its forward at the end.
  void vQueueRunRecord(const RunRecordInput& r, const std::string& line);
  void vForwardAtTheEnd();
  std::once_flag m_LineDbLoad;
  std::unique_ptr<nvl::linedb::Station> m_pLineDb;
  std::atomic<bool> m_bLineDbQueued{false};  // a record of this process went into the outbox
  // The last run's outcome (empty text: none shown); cleared with the list's cells, which a
  // runner may clear from its thread.
  mutable std::mutex m_csOutcome;
  StartStatus m_RunOutcome;
  std::mutex m_csProgress;
  std::unique_ptr<nvl::ProgressDisplay> m_pProgress;  // under m_csProgress
  bool m_bProgressClosed = false;                     // under m_csProgress: the process is ending
  // Timer 1 on (a run going) and Start off, together, under m_csStart.
  void vMarkRunGoing();
  std::thread m_pMainThread;
  std::thread m_pRefreshThread;
  // Refresh requests: one refresh thread at a time; a request while it runs is merged into it
  // (it refreshes once more), so the window thread never waits for a refresh.
  std::mutex m_csRefresh;
  std::atomic<bool> m_bRefreshGoing{false};
  bool m_bRefreshAgain = false;  // under m_csRefresh
  std::mutex m_csStart;          // Start's enabling against the run's start and end
  // The command-line actions /D, /T, /O, /I and the automatic Start of /A, /G, /F.
  void vRunCommandLineActions();
};

// The process-wide main window object.
CNVL720_MPToolDlg& MainDlg();

// Runs the event loop (timer 1) on the calling thread until the process is ended from elsewhere:
// by vAutoExit, or by SIGINT/SIGTERM/SIGHUP, which end it the way the window's close request does.
[[noreturn]] void RunUntilClosed();

// Starts delivering USB device notifications to the main window on `context`'s thread (window
// mode only; null in command-line mode or when they cannot be watched, which is logged).
class QObject;
std::unique_ptr<nvl::DeviceNotifier> StartDeviceNotifications(QObject* context);

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (call first in main, before any thread
// starts) and starts the thread that turns them into OnClose.
void InstallCloseSignals();
