// FunTestPage: the state of the Test page, the window's port function test page.  It holds every
// control of the page as plain data (checked, enabled, shown, caption), the time-out edit text,
// the 16 port status icons and the refresh progress, writes the operator's choices into the
// settings in memory (g_Ini; only the main window's Save INI writes them to the file), starts one
// test on all hosts from the test buttons and the port-status refresh from "Reflash".  The
// operator window renders it.
//
// Why a class of its own and not FunTest: FunTest is the port test engine, which production runs
// use without any window (silent mode) and whose state is shared by its run and host threads;
// the page's controls belong to the window thread alone.  The page drives the engine it is given
// (TestRunThreadEntry) on a thread it owns and reads the engine's m_bTestDone like the window does.
//
// Threads.  Every handler runs on the window thread.  A test button starts the engine's Test-page
// run on m_PageRunner and returns at once.  vShowPortStatus is also called by the window's
// refresh thread at the end of a refresh, so the icons are atomics.
//
// Decisions of this implementation:
//   - Enabling is derived from the page switch (vEnableTestGUI / vDisableTestGUI) and the four test
//     check boxes, after every change: a test's button is enabled when its box is checked; the
//     speed, connector and time-out controls while any test is checked, "USB 2.0" only while one
//     of the tests that run at USB 2.0 (signal line, fixture, termination) is, as the loop-back
//     test has no USB 2.0 step.  So unchecking one test keeps the options of a test still checked.
//   - A test button while a page run is active, or while the button is disabled, is refused
//     (returns false); the earlier run is never stopped, so its host threads never run on
//     beside a new run.  The button clears m_bTestDone before the thread starts, so the window's
//     timer cannot take the end of the previous run for the end of this one.
//   - The connector boxes show the bits of test_port (bit 0 "Port 1", bit 1 "Port 2"), the bits
//     the engine runs, for any value.
//   - The time-out edit keeps at most three characters (longer text is cut, as the edit refuses
//     more typing).  A text that is not all digits shows "Invalid TimeOut Value" and empties the
//     edit, which, like any empty text, stores 0: the edit and test_timeout always agree, and
//     the signal line and fixture launchers refuse a time-out of 0 with their own message.
//   - Icon columns of host positions at or above the host count show "not connected", so a
//     column never shows a host that a rescan no longer found.
//   - Icons: ICON_PORT_CONNECTED (133) when the port's flag is 1, ICON_PORT_NOT_CONNECTED (134)
//     otherwise; their look is the window's.
#pragma once

#include "config/ini.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "discovery/run_window.h"
#include "porttest/fun_test.h"

// The main window as the Test page sees it besides the result cells (RunWindow).
class TestPageWindow {
 public:
  virtual ~TestPageWindow() = default;
  // Starts the window's refresh thread: RefreshPortStatus on the host table, then the page's
  // vShowPortStatus.  Never blocks the caller.
  virtual void vStartPortRefresh() = 0;
  // Enables Start when the window's rules allow it.
  virtual void vEnableStartGUI() = 0;
  // A refresh requested earlier has not finished (Reflash waits for it).
  virtual bool bRefreshGoing() const = 0;
};

// The page's controls, in the order of the dialog.
enum class TestCtl : uint8_t {
  kUsb20,
  kUsb30,
  kUsb31,
  kPort1,
  kPort2,
  kTimeOut,
  kSignalLineEnable,
  kSignalLineButton,
  kFixtureEnable,
  kFixtureButton,
  kTerminationEnable,
  kTerminationButton,
  kLoopbackEnable,
  kLoopbackButton,
  kReflash,
  kProgress,
  kCount
};
inline constexpr size_t kTestCtlCount = static_cast<size_t>(TestCtl::kCount);

// One control's state.  bChecked is used by check boxes only.
struct TestPageControl {
  int nId = 0;  // id of the dialog template
  const char* szCaption = "";
  bool bChecked = false;
  bool bEnabled = true;
  bool bShown = true;
};

// Port status icons: columns "Device 1:" .. "Device 4:" are host positions 0..3, rows below.
inline constexpr uint8_t ICON_PORT_CONNECTED = 133;
inline constexpr uint8_t ICON_PORT_NOT_CONNECTED = 134;
inline constexpr int kPortIconHosts = 4;
inline constexpr int kPortIconRows = 4;
inline constexpr int kPortIconFirstId = 1056;  // the icon of (host k, row r) is 1056 + 4k + r
enum PortIconRow : int { kRowUsb2Port1, kRowUsb2Port2, kRowUsb3Port1, kRowUsb3Port2 };
inline constexpr const char* kPortIconRowCaptions[kPortIconRows] = {"USB2 PORT1", "USB2 PORT2",
                                                                    "USB3 PORT1", "USB3 PORT2"};

inline constexpr size_t kTimeOutEditMax = 3;
inline constexpr int64_t kTestPageTimerMs = 80;            // the page's timer 1 (refresh progress)
inline constexpr uint32_t kTestProgressColour = 0x4B9600;  // RGB(0, 150, 75)

// What a test button passes to the engine's run driver.
struct TestRequest {
  uint8_t bPage = PAGE_TEST;
  uint8_t bItems = 0;
};

class FunTestPage {
 public:
  explicit FunTestPage(FunTest& engine);
  ~FunTestPage();
  FunTestPage(const FunTestPage&) = delete;
  FunTestPage& operator=(const FunTestPage&) = delete;

  // The window (not owned); set before the first handler.
  void vSetWindow(RunWindow* run_window, TestPageWindow* page_window) {
    m_pRunWindow = run_window;
    m_pPageWindow = page_window;
  }
  // A window that goes away lets go of the page (only when it is the one set).
  void vForgetWindow(const RunWindow* run_window, const TestPageWindow* page_window) {
    if (m_pRunWindow == run_window) m_pRunWindow = nullptr;
    if (m_pPageWindow == page_window) m_pPageWindow = nullptr;
  }

  // Page creation: progress bar at 0, all icons "not connected", the engine's state cleared.
  void OnInitDialog();

  // --- what the window renders ---
  const TestPageControl& Control(TestCtl c) const { return m_Controls[static_cast<size_t>(c)]; }
  // The control's enabling as shown: Reflash also waits for a refresh that is going.
  bool bControlEnabled(TestCtl c) const;
  const std::string& strTimeOut() const { return m_strTimeOut; }
  // The icon of host column `host` (0..3), row `row` (PortIconRow).
  uint8_t ucPortIcon(int host, int row) const { return m_aPortIcon[host][row].load(); }
  bool m_bTimer1 = false;  // the page's timer runs (kTestPageTimerMs)
  int m_nProgressPos = 0;  // the progress bar, 0..100
  uint32_t m_nProgressColour = kTestProgressColour;
  TestRequest m_TestRequest;  // the request of the last test button

  // --- from the settings, and the page's enabling ---
  // Check boxes and the time-out text from g_Ini, then the enabling and vShowPortStatus.
  void vSetTestGUIByINI();
  void vEnableTestGUI();
  void vDisableTestGUI();

  // --- handlers: speed and connector boxes set or clear their bit of test_speed / test_port ---
  void OnBnClickedCheckUsb20(bool checked);
  void OnBnClickedCheckUsb30(bool checked);
  void OnBnClickedCheckUsb31(bool checked);
  void OnBnClickedCheckPort1(bool checked);
  void OnBnClickedCheckPort2(bool checked);
  // The time-out edit changed to `text`.
  void OnEnChangeEditTimeOut(const std::string& text);
  // Test enable boxes: the setting, then the enabling; checking one also shows the port status.
  void OnBnClickedSignalLineTestEnable(bool checked);
  void OnBnClickedCheckFixtureTest(bool checked);
  void OnBnClickedTerminationTestEnable(bool checked);
  void OnBnClickedLoopBackTestEnable(bool checked);

  // --- test buttons: a Test-page run of that one item on m_PageRunner.  False when refused. ---
  bool OnBnClickedButtonSignalLineTest();
  bool OnBnClickedButtonFixtureTest();
  bool OnBnClickedButtonTerminalTest();
  bool OnBnClickedButtonLoopBackTest();
  // A page run was started and its thread has not finished the run.
  bool bPageRunActive() const;
  // Waits for the thread of the last page run (the window's end of run, tests, shutdown).
  void vJoinPageRun();

  // --- port status ---
  // "Reflash" (also the window's Rescan on this page): timer on, progress 0, cells and icons
  // cleared, then the window's refresh, which ends in vShowPortStatus; outside command-line mode.
  void OnBnClickedButtonReflash();
  // The page's timer: the progress bar follows the refresh.
  void OnTimer();
  // Icons from the hosts' ucPortFlag, then the window's vEnableStartGUI.  Any thread.
  void vShowPortStatus();
  void vResetPortStatus();

 private:
  TestPageControl& Ctl(TestCtl c) { return m_Controls[static_cast<size_t>(c)]; }
  void vApplyEnabling();
  void vSetOptionBit(TestCtl box, bool checked);
  void vSetTestEnable(size_t test, bool checked);
  bool bStartPageRun(size_t test);

  FunTest& m_Engine;
  RunWindow* m_pRunWindow = nullptr;
  TestPageWindow* m_pPageWindow = nullptr;
  std::array<TestPageControl, kTestCtlCount> m_Controls = InitialControls();
  std::string m_strTimeOut;
  bool m_bTestGUIEnabled = true;
  std::array<std::array<std::atomic<uint8_t>, kPortIconRows>, kPortIconHosts> m_aPortIcon{};
  std::atomic<bool> m_bPageRunActive{false};
  std::thread m_PageRunner;

  static std::array<TestPageControl, kTestCtlCount> InitialControls();
};

// The window's Test page, on the process-wide engine g_FunTest.
FunTestPage& TestPage();
