// The Test page's state and handlers (see porttest/fun_test_page.h).
#include "porttest/fun_test_page.h"

#include <algorithm>
#include <span>

#include "config/ini.h"
#include "discovery/utility.h"
#include "hw/xhci.h"
#include "porttest/port_test_codes.h"

namespace {

// A speed or connector box and its bit.
struct OptionBox {
  TestCtl box;
  uint8_t MpSettings::*setting;
  uint8_t bit;
};

// vSetOptionBit uses the entry it finds for its box without checking for the end, so each box it
// is called with needs a row here; the three speed boxes share test_speed and the two connector
// boxes share test_port, each owning one bit.
constexpr OptionBox kOptionBoxes[] = {{TestCtl::kUsb20, &MpSettings::test_speed, SPEED_USB20},
                                      {TestCtl::kUsb30, &MpSettings::test_speed, SPEED_USB30},
                                      {TestCtl::kUsb31, &MpSettings::test_speed, SPEED_USB31},
                                      {TestCtl::kPort1, &MpSettings::test_port, CONNECTOR_PORT1},
                                      {TestCtl::kPort2, &MpSettings::test_port, CONNECTOR_PORT2}};

// A test of the page: its enable box, its button, its item and its enable setting.
struct PageTest {
  TestCtl check;
  TestCtl button;
  uint8_t item;
  uint8_t MpSettings::*enable;
  // vApplyEnabling enables the USB 2.0 box only while a checked test has this set, so the
  // loop-back test alone leaves it disabled.
  bool usb20;  // the test has USB 2.0 steps
};

// Indices into kPageTests; they must follow the order of its rows, as the handlers pass them to
// vSetTestEnable and bStartPageRun.
constexpr size_t kSignalLine = 0, kFixture = 1, kTermination = 2, kLoopback = 3;
constexpr PageTest kPageTests[] = {{TestCtl::kSignalLineEnable, TestCtl::kSignalLineButton,
                                    ITEM_SIGNAL_LINE, &MpSettings::signal_line_test_enable, true},
                                   {TestCtl::kFixtureEnable, TestCtl::kFixtureButton, ITEM_FIXTURE,
                                    &MpSettings::fixture_test_enable, true},
                                   {TestCtl::kTerminationEnable, TestCtl::kTerminationButton,
                                    ITEM_TERMINATION, &MpSettings::bTerminationEnable, true},
                                   {TestCtl::kLoopbackEnable, TestCtl::kLoopbackButton,
                                    ITEM_LOOPBACK, &MpSettings::loopback_test_enable, false}};

// The flag of g_Utility's ucPortFlag each icon row shows: flags 0 and 1 are the USB 3 sides of
// the connectors, 2 and 3 their USB 2.0 sides.
constexpr int kRowFlag[kPortIconRows] = {2, 3, 0, 1};

}  // namespace

// Runs before any settings are loaded, so every button starts disabled (no box is checked) and
// every port icon reads not connected.
FunTestPage::FunTestPage(FunTest& engine) : m_Engine(engine) {
  vApplyEnabling();
  vResetPortStatus();
}

FunTestPage::~FunTestPage() {
  // A run still going when the page goes (process end) is asked to stop at its next wait.
  if (bPageRunActive()) m_Engine.vRequestSafeStop();
  // The page thread calls back into this page when the engine returns, so the page must not go
  // before it has left.
  vJoinPageRun();
}

std::array<TestPageControl, kTestCtlCount> FunTestPage::InitialControls() {
  std::array<TestPageControl, kTestCtlCount> c;
  const auto set = [&](TestCtl ctl, int id, const char* caption, bool shown = true) {
    c[static_cast<size_t>(ctl)] = TestPageControl{id, caption, false, true, shown};
  };
  set(TestCtl::kUsb20, 1252, "USB 2.0");
  set(TestCtl::kUsb30, 1253, "USB 3.0");
  set(TestCtl::kUsb31, 1119, "USB 3.1");
  set(TestCtl::kPort1, 1254, "Port 1");
  set(TestCtl::kPort2, 1055, "Port 2");
  set(TestCtl::kTimeOut, 1017, "Time Out(ms)");
  set(TestCtl::kSignalLineEnable, 1273, "Signal Line Test");
  set(TestCtl::kSignalLineButton, 1010, "Signal Line Test");
  set(TestCtl::kFixtureEnable, 1130, "Fixture Test");
  set(TestCtl::kFixtureButton, 1129, "Fixture Test");
  // The termination and loop-back controls are created hidden and nothing shows them.
  set(TestCtl::kTerminationEnable, 1075, "Termination Test", false);
  set(TestCtl::kTerminationButton, 1011, "Terminal Test", false);
  set(TestCtl::kLoopbackEnable, 1274, "Loop Back Test", false);
  set(TestCtl::kLoopbackButton, 1012, "Loop Back Test", false);
  set(TestCtl::kReflash, 1072, "Reflash");
  set(TestCtl::kProgress, 1014, "");
  return c;
}

// Besides clearing the progress bar and the icons, resets the engine, so a dialog opened again
// starts from a clean engine.
void FunTestPage::OnInitDialog() {
  m_nProgressPos = 0;
  m_nProgressColour = kTestProgressColour;
  vResetPortStatus();
  m_Engine.vResetTestEngine();
}

// --- settings and enabling ---

void FunTestPage::vSetTestGUIByINI() {
  // A box is checked when its bit is set in its setting, e.g. a test_speed holding only
  // SPEED_USB30 checks the USB 3.0 box alone.
  for (const auto& o : kOptionBoxes)
    Ctl(o.box).bChecked = (g_Ini.*o.setting & o.bit) != 0;
  m_strTimeOut = std::to_string(g_Ini.test_timeout);
  for (const auto& t : kPageTests)
    Ctl(t.check).bChecked = g_Ini.*t.enable == 1;
  // Enabling depends on the checked states just set, so it must come after them.
  vApplyEnabling();
  vShowPortStatus();
}

void FunTestPage::vEnableTestGUI() {
  m_bTestGUIEnabled = true;
  vApplyEnabling();
}

void FunTestPage::vDisableTestGUI() {
  m_bTestGUIEnabled = false;
  vApplyEnabling();
}

void FunTestPage::vApplyEnabling() {
  const bool on = m_bTestGUIEnabled;
  bool any = false;
  bool usb20 = false;
  for (const auto& t : kPageTests) {
    const bool checked = Ctl(t.check).bChecked;
    Ctl(t.check).bEnabled = on;
    Ctl(t.button).bEnabled = on && checked;
    any = any || checked;
    usb20 = usb20 || (checked && t.usb20);
  }
  for (const TestCtl c :
       {TestCtl::kUsb30, TestCtl::kUsb31, TestCtl::kPort1, TestCtl::kPort2, TestCtl::kTimeOut})
    Ctl(c).bEnabled = on && any;
  Ctl(TestCtl::kUsb20).bEnabled = on && usb20;
  Ctl(TestCtl::kReflash).bEnabled = on;
  Ctl(TestCtl::kProgress).bEnabled = on;
}

// --- handlers ---

void FunTestPage::vSetOptionBit(TestCtl box, bool checked) {
  const auto& o = *std::find_if(std::begin(kOptionBoxes), std::end(kOptionBoxes),
                                [&](const OptionBox& b) { return b.box == box; });
  Ctl(box).bChecked = checked;
  uint8_t& value = g_Ini.*o.setting;
  // Sets or clears just this box's bit, e.g. unchecking USB 3.0 when USB 2.0 and USB 3.0 are set
  // leaves only the USB 2.0 bit.
  value = static_cast<uint8_t>(checked ? (value | o.bit) : (value & ~o.bit));
}

void FunTestPage::OnBnClickedCheckUsb20(bool checked) {
  vSetOptionBit(TestCtl::kUsb20, checked);
}
void FunTestPage::OnBnClickedCheckUsb30(bool checked) {
  vSetOptionBit(TestCtl::kUsb30, checked);
}
void FunTestPage::OnBnClickedCheckUsb31(bool checked) {
  vSetOptionBit(TestCtl::kUsb31, checked);
}
void FunTestPage::OnBnClickedCheckPort1(bool checked) {
  vSetOptionBit(TestCtl::kPort1, checked);
}
void FunTestPage::OnBnClickedCheckPort2(bool checked) {
  vSetOptionBit(TestCtl::kPort2, checked);
}

// Keeps at most kTimeOutEditMax characters; "250" stores 250, an empty text stores 0, and any
// non-digit shows a message and stores 0 with an empty field.
void FunTestPage::OnEnChangeEditTimeOut(const std::string& text) {
  const std::string kept = text.substr(0, kTimeOutEditMax);
  const bool digits =
      std::all_of(kept.begin(), kept.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
  if (!digits) {
    ShowRunMessage(*m_pRunWindow, kInvalidTimeOutText);
    m_strTimeOut.clear();
    g_Ini.test_timeout = 0;
    return;
  }
  m_strTimeOut = kept;
  g_Ini.test_timeout = kept.empty() ? 0 : std::stoi(kept);
}

// Writes 1 or 0 to the test's enable setting; only checking a test redraws the port icons.
void FunTestPage::vSetTestEnable(size_t test, bool checked) {
  const PageTest& t = kPageTests[test];
  Ctl(t.check).bChecked = checked;
  g_Ini.*t.enable = checked ? 1 : 0;
  vApplyEnabling();
  if (checked) vShowPortStatus();
}

void FunTestPage::OnBnClickedSignalLineTestEnable(bool checked) {
  vSetTestEnable(kSignalLine, checked);
}
void FunTestPage::OnBnClickedCheckFixtureTest(bool checked) {
  vSetTestEnable(kFixture, checked);
}
void FunTestPage::OnBnClickedTerminationTestEnable(bool checked) {
  vSetTestEnable(kTermination, checked);
}
void FunTestPage::OnBnClickedLoopBackTestEnable(bool checked) {
  vSetTestEnable(kLoopback, checked);
}

// --- test buttons ---

bool FunTestPage::bPageRunActive() const {
  // The run is over for the window once m_bTestDone is 1, even before its thread has left.
  return m_bPageRunActive.load() && m_Engine.m_bTestDone.load() == 0;
}

void FunTestPage::vJoinPageRun() {
  if (m_PageRunner.joinable()) m_PageRunner.join();
}

// Returns false without starting anything when the button is disabled, a run is active or the
// settings select no connector or speed for the test.
bool FunTestPage::bStartPageRun(size_t test) {
  const PageTest& t = kPageTests[test];
  if (!Ctl(t.button).bEnabled || bPageRunActive()) return false;
  // A test that selects no connector or speed would test nothing and show PASS.
  if (const std::string refusal = strPortTestRefusal(t.item, g_Ini.Settings()); !refusal.empty()) {
    ShowRunMessage(*m_pRunWindow, refusal);
    return false;
  }
  // Assigning a new thread to a still-joinable std::thread ends the process, so the last runner
  // must be joined first.
  vJoinPageRun();  // the last run has ended: its thread is leaving
  m_pRunWindow->vClearCtrlListHostInfoTable();
  vDisableTestGUI();
  m_TestRequest = TestRequest{PAGE_TEST, t.item};
  // Cleared before the run is marked active, so bPageRunActive reads true from the start rather
  // than seeing the last run's 1.
  m_Engine.m_bTestDone = 0;
  m_pRunWindow->vBeginPageRun();
  m_bPageRunActive = true;
  // The request is copied into the thread, so a later change to m_TestRequest cannot alter a run
  // already going.
  m_PageRunner = std::thread([this, request = m_TestRequest] {
    m_Engine.TestRunThreadEntry(request.bPage, request.bItems);
    m_bPageRunActive = false;
  });
  return true;
}

bool FunTestPage::OnBnClickedButtonSignalLineTest() {
  return bStartPageRun(kSignalLine);
}
bool FunTestPage::OnBnClickedButtonFixtureTest() {
  return bStartPageRun(kFixture);
}
bool FunTestPage::OnBnClickedButtonTerminalTest() {
  return bStartPageRun(kTermination);
}
bool FunTestPage::OnBnClickedButtonLoopBackTest() {
  return bStartPageRun(kLoopback);
}

// --- port status ---

bool FunTestPage::bControlEnabled(TestCtl c) const {
  // Reflash reads disabled while a port refresh is going, even if its control is enabled.
  const bool refreshing = m_pPageWindow != nullptr && m_pPageWindow->bRefreshGoing();
  return Control(c).bEnabled && !(c == TestCtl::kReflash && refreshing);
}

void FunTestPage::OnBnClickedButtonReflash() {
  m_bTimer1 = true;  // it keeps running afterwards
  m_nProgressPos = 0;
  g_Xhci.vResetRefreshProgress();
  m_pRunWindow->vClearCtrlListHostInfoTable();
  vResetPortStatus();
  // On the command line the tables and icons are only cleared; no refresh is started.
  if (!m_pRunWindow->bCmdLine()) m_pPageWindow->vStartPortRefresh();
}

void FunTestPage::OnTimer() {
  // The progress bar follows the controller refresh only after Reflash has set m_bTimer1.
  if (m_bTimer1) m_nProgressPos = g_Xhci.RefreshProgress();
}

void FunTestPage::vShowPortStatus() {
  // Hosts past the counted ones, or past HOST_MAX, show not connected in every row.
  const int count = std::min<int>(g_Utility.m_ucHostCount, HOST_MAX);
  for (int host = 0; host < kPortIconHosts; ++host) {
    for (int row = 0; row < kPortIconRows; ++row) {
      // Rows 0 and 1 show flags 2 and 3, the USB 2.0 sides, and rows 2 and 3 the USB 3 sides; only
      // a flag of exactly 1 reads connected.
      const bool connected =
          host < count && g_Utility.m_HostInfo[host].ucPortFlag[kRowFlag[row]] == 1;
      m_aPortIcon[host][row] = connected ? ICON_PORT_CONNECTED : ICON_PORT_NOT_CONNECTED;
    }
  }
  // Once the icons are drawn, the page window's start controls are enabled, when a page window is
  // set.
  if (m_pPageWindow != nullptr) m_pPageWindow->vEnableStartGUI();
}

void FunTestPage::vResetPortStatus() {
  for (auto& column : m_aPortIcon)
    for (auto& icon : column)
      icon = ICON_PORT_NOT_CONNECTED;
}

// Every caller gets the same page, bound to g_FunTest.
FunTestPage& TestPage() {
  // Built at first use, so it goes before the engine it drives at the process end.
  static FunTestPage page(g_FunTest);
  return page;
}
