// The Test page's state: enabling rules, settings round trip, the time-out edit, the test buttons'
// runs on simulated stations and the port status icons of the refresh.
#include "porttest/fun_test_page.h"

#include <gtest/gtest.h>

#include <chrono>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/ini.h"
#include "discovery/pci_scan.h"
#include "discovery/utility.h"
#include "hw/xhci.h"
#include "platform/message_sink.h"
#include "porttest/port_test_codes.h"
#include "support/capture_sink.h"
#include "support/recording_window.h"
#include "support/sim_fixture.h"

namespace nvl::test {
namespace {

// The main window's side of the page: its refresh thread's work (the refresh, then the page's
// icons), done on the caller's thread here, and the Start enabling.
class FakeMainWindow : public TestPageWindow {
 public:
  // Keeps the page by reference; the fixture declares page_ before main_, so the page outlives
  // this object.
  explicit FakeMainWindow(FunTestPage& page) : page_(page) {}
  // Refreshes at most HOST_MAX of the scanned hosts, then has the page redraw its icons. All of it
  // is synchronous, so the icons can be checked as soon as the call returns.
  void vStartPortRefresh() override {
    ++refreshes;
    const size_t count = std::min<size_t>(g_Utility.m_ucHostCount, HOST_MAX);
    g_Xhci.RefreshPortStatus(std::span(g_Utility.m_HostInfo, count));
    page_.vShowPortStatus();
  }
  // Counts the page's requests to enable Start; the port status tests check this count.
  void vEnableStartGUI() override { ++start_enables; }
  // Always reports that no refresh is running.
  bool bRefreshGoing() const override { return false; }

  int refreshes = 0;
  int start_enables = 0;

 private:
  FunTestPage& page_;
};

// The four tests as the page offers them.
struct PageTestHandlers {
  // The enable handler takes the box's new checked state. The button handler returns whether a run
  // started.
  void (FunTestPage::*enable)(bool);
  bool (FunTestPage::*button)();
  TestCtl button_ctl;
};
// These index kHandlers in the order signal line, fixture, termination, loop-back;
// SettingsCase::enables uses the same order.
constexpr size_t kSl = 0, kFx = 1, kTt = 2, kLb = 3;
// The entries must stay in the kSl to kLb order, because the tests index this table by those
// constants.
const PageTestHandlers kHandlers[] = {
    {&FunTestPage::OnBnClickedSignalLineTestEnable, &FunTestPage::OnBnClickedButtonSignalLineTest,
     TestCtl::kSignalLineButton},
    {&FunTestPage::OnBnClickedCheckFixtureTest, &FunTestPage::OnBnClickedButtonFixtureTest,
     TestCtl::kFixtureButton},
    {&FunTestPage::OnBnClickedTerminationTestEnable, &FunTestPage::OnBnClickedButtonTerminalTest,
     TestCtl::kTerminationButton},
    {&FunTestPage::OnBnClickedLoopBackTestEnable, &FunTestPage::OnBnClickedButtonLoopBackTest,
     TestCtl::kLoopbackButton}};

class TestPageTest : public SimStationTest {
 protected:
  // The engine and the page both report to the recording window, and the page also gets the fake
  // main window. OnInitDialog comes last, after both are set.
  void SetUp() override {
    g_FunTest.vSetWindow(&window_);
    page_.vSetWindow(&window_, &main_);
    page_.OnInitDialog();
  }
  // Joins any page run before the window is detached and the engine and settings are reset, so a
  // run still going cannot write to a detached window, and the next test starts from clean
  // settings.
  void TearDown() override {
    page_.vJoinPageRun();
    g_FunTest.vSetWindow(nullptr);
    g_FunTest.vResetTestEngine();
    g_Ini.vResetForTest();
    SimStationTest::TearDown();
  }
  // Scans the PCI bus after loading, so the engine sees the simulated station's hosts.
  void Station(const std::string& json, double time_scale = 0.02) {
    LoadStation(json, time_scale);
    g_Discovery.ScanPciBus("");
  }
  // Calls the test's enable handler as an operator's click on its box would.
  void Click(size_t test, bool checked) { (page_.*kHandlers[test].enable)(checked); }
  // Returns true only when the button started a run.
  bool Press(size_t test) { return (page_.*kHandlers[test].button)(); }
  bool Enabled(TestCtl c) const { return page_.Control(c).bEnabled; }
  bool Checked(TestCtl c) const { return page_.Control(c).bChecked; }

  // Member order matters: page_ must be built before main_, which takes it.
  RecordingWindow window_;
  FunTestPage page_{g_FunTest};
  FakeMainWindow main_{page_};
};

// --- enabling rules ---

struct EnablingCase {
  const char* name;
  std::vector<std::pair<size_t, bool>> clicks;  // test enable boxes, in order
  // When false, the test calls vDisableTestGUI after the clicks.
  bool page_on;
  bool usb20;
  bool options;  // USB 3.0, USB 3.1, Port 1, Port 2 and the time-out edit
  // The expected enabled state of the four test buttons, in kHandlers order.
  std::array<bool, 4> buttons;
};

class TestPageEnablingTest : public TestPageTest,
                             public ::testing::WithParamInterface<EnablingCase> {};

TEST_P(TestPageEnablingTest, ControlsFollowTheTestBoxesAndThePage) {
  const EnablingCase& c = GetParam();
  for (const auto& [test, checked] : c.clicks)
    Click(test, checked);
  // The page is disabled after the clicks, so the case checks that disabling overrides whatever
  // the boxes enabled.
  if (!c.page_on) page_.vDisableTestGUI();

  EXPECT_EQ(Enabled(TestCtl::kUsb20), c.usb20);
  for (TestCtl o :
       {TestCtl::kUsb30, TestCtl::kUsb31, TestCtl::kPort1, TestCtl::kPort2, TestCtl::kTimeOut})
    EXPECT_EQ(Enabled(o), c.options) << static_cast<int>(o);
  for (size_t t = 0; t < 4; ++t)
    EXPECT_EQ(Enabled(kHandlers[t].button_ctl), c.buttons[t]) << t;
  // The enable boxes, Reflash and the progress bar follow only the page's state, not the boxes.
  for (TestCtl o :
       {TestCtl::kSignalLineEnable, TestCtl::kFixtureEnable, TestCtl::kTerminationEnable,
        TestCtl::kLoopbackEnable, TestCtl::kReflash, TestCtl::kProgress})
    EXPECT_EQ(Enabled(o), c.page_on) << static_cast<int>(o);
  // The boxes wrote their settings.
  EXPECT_EQ(g_Ini.signal_line_test_enable, Checked(TestCtl::kSignalLineEnable) ? 1 : 0);
  EXPECT_EQ(g_Ini.fixture_test_enable, Checked(TestCtl::kFixtureEnable) ? 1 : 0);
  EXPECT_EQ(g_Ini.bTerminationEnable, Checked(TestCtl::kTerminationEnable) ? 1 : 0);
  EXPECT_EQ(g_Ini.loopback_test_enable, Checked(TestCtl::kLoopbackEnable) ? 1 : 0);
}

// The cases show the rules. Each button follows its own box. The options stay enabled while any
// test is checked. USB 2.0 is enabled while any test other than loop-back is checked. A disabled
// page turns everything off.
INSTANTIATE_TEST_SUITE_P(
    Rules, TestPageEnablingTest,
    ::testing::Values(
        EnablingCase{"NothingChecked", {}, true, false, false, {false, false, false, false}},
        EnablingCase{"SignalLine", {{kSl, true}}, true, true, true, {true, false, false, false}},
        EnablingCase{"Termination", {{kTt, true}}, true, true, true, {false, false, true, false}},
        EnablingCase{
            "LoopBackHasNoUsb20", {{kLb, true}}, true, false, true, {false, false, false, true}},
        EnablingCase{"FixtureKeepsItsOptionsWhenSignalLineIsUnchecked",
                     {{kSl, true}, {kFx, true}, {kSl, false}},
                     true,
                     true,
                     true,
                     {false, true, false, false}},
        EnablingCase{"LoopBackAloneAfterSignalLineUnchecked",
                     {{kSl, true}, {kLb, true}, {kSl, false}},
                     true,
                     false,
                     true,
                     {false, false, false, true}},
        EnablingCase{"LastTestUncheckedDisablesTheOptions",
                     {{kFx, true}, {kFx, false}},
                     true,
                     false,
                     false,
                     {false, false, false, false}},
        EnablingCase{"DisabledPageDisablesEverything",
                     {{kSl, true}, {kLb, true}},
                     false,
                     false,
                     false,
                     {false, false, false, false}}),
    [](const auto& p) { return std::string(p.param.name); });

// The termination and loop-back controls are not shown, yet a click on the termination box still
// enables its button.
TEST_F(TestPageTest, TerminationAndLoopBackControlsAreHiddenYetWork) {
  for (TestCtl c : {TestCtl::kTerminationEnable, TestCtl::kTerminationButton,
                    TestCtl::kLoopbackEnable, TestCtl::kLoopbackButton})
    EXPECT_FALSE(page_.Control(c).bShown) << static_cast<int>(c);
  EXPECT_TRUE(page_.Control(TestCtl::kSignalLineButton).bShown);
  EXPECT_STREQ(page_.Control(TestCtl::kTerminationButton).szCaption, "Terminal Test");
  EXPECT_EQ(page_.Control(TestCtl::kReflash).nId, 1072);
  Click(kTt, true);
  EXPECT_TRUE(Enabled(TestCtl::kTerminationButton));
}

// vEnableTestGUI reapplies the rules of the boxes that are checked, instead of enabling every
// control.
TEST_F(TestPageTest, EnablingAPageAgainRestoresTheRulesNotEverything) {
  Click(kFx, true);
  page_.vDisableTestGUI();
  page_.vEnableTestGUI();
  EXPECT_TRUE(Enabled(TestCtl::kFixtureButton));
  EXPECT_FALSE(Enabled(TestCtl::kSignalLineButton));  // its box is not checked
  EXPECT_TRUE(Enabled(TestCtl::kPort1));
}

// --- settings ---

struct SettingsCase {
  const char* name;
  // A set of SPEED_ flags, checked bit by bit against the speed boxes.
  uint8_t speed;
  // A set of CONNECTOR_ flags, checked bit by bit against the port boxes.
  uint8_t port;
  int32_t timeout;
  std::array<uint8_t, 4> enables;  // signal line, fixture, termination, loop-back
};

class TestPageSettingsTest : public TestPageTest,
                             public ::testing::WithParamInterface<SettingsCase> {
 protected:
  // Writes a case straight into the global settings, bypassing the page.
  static void Apply(const SettingsCase& c) {
    g_Ini.test_speed = c.speed;
    g_Ini.test_port = c.port;
    g_Ini.test_timeout = c.timeout;
    g_Ini.signal_line_test_enable = c.enables[0];
    g_Ini.fixture_test_enable = c.enables[1];
    g_Ini.bTerminationEnable = c.enables[2];
    g_Ini.loopback_test_enable = c.enables[3];
  }
};

// The controls show the settings; an operator clicking them from cleared settings writes the
// same settings back.
TEST_P(TestPageSettingsTest, ControlsShowTheSettingsAndClicksWriteThemBack) {
  const SettingsCase& c = GetParam();
  Apply(c);
  page_.vSetTestGUIByINI();
  // A snapshot of the settings the controls were built from, compared at the end.
  const MpSettings shown = g_Ini.Settings();
  EXPECT_EQ(Checked(TestCtl::kUsb20), (c.speed & SPEED_USB20) != 0);
  EXPECT_EQ(Checked(TestCtl::kUsb31), (c.speed & SPEED_USB31) != 0);
  EXPECT_EQ(Checked(TestCtl::kPort1), (c.port & CONNECTOR_PORT1) != 0);
  EXPECT_EQ(Checked(TestCtl::kPort2), (c.port & CONNECTOR_PORT2) != 0);
  EXPECT_EQ(page_.strTimeOut(), std::to_string(c.timeout));
  for (size_t t = 0; t < 4; ++t)
    EXPECT_EQ(Enabled(kHandlers[t].button_ctl), c.enables[t] == 1) << t;

  // Clears every field, with a time-out of 77 that differs from every case, so the final
  // comparison passes only if the clicks wrote every field back.
  Apply(SettingsCase{"", 0, 0, 77, {0, 0, 0, 0}});
  page_.OnBnClickedCheckUsb20(Checked(TestCtl::kUsb20));
  page_.OnBnClickedCheckUsb30(Checked(TestCtl::kUsb30));
  page_.OnBnClickedCheckUsb31(Checked(TestCtl::kUsb31));
  page_.OnBnClickedCheckPort1(Checked(TestCtl::kPort1));
  page_.OnBnClickedCheckPort2(Checked(TestCtl::kPort2));
  // Re-entering the shown text writes the time-out back.
  page_.OnEnChangeEditTimeOut(page_.strTimeOut());
  const TestCtl boxes[] = {TestCtl::kSignalLineEnable, TestCtl::kFixtureEnable,
                           TestCtl::kTerminationEnable, TestCtl::kLoopbackEnable};
  // Each box's click writes its enable setting and reapplies the enabling rules.
  for (size_t t = 0; t < 4; ++t)
    Click(t, Checked(boxes[t]));
  EXPECT_EQ(g_Ini.Settings(), shown);
}

INSTANTIATE_TEST_SUITE_P(RoundTrip, TestPageSettingsTest,
                         ::testing::Values(SettingsCase{"EverythingOn", 7, 3, 500, {1, 1, 1, 1}},
                                           SettingsCase{"NoConnector", 2, 0, 120, {1, 0, 0, 0}},
                                           SettingsCase{
                                               "Port2AndUsb20And31", 5, 2, 999, {0, 1, 0, 1}},
                                           SettingsCase{"Port1OnlyNoTests", 4, 1, 1, {0, 0, 0, 0}}),
                         [](const auto& p) { return std::string(p.param.name); });

// Each box sets or clears only its own flag in the shared speed or port setting, and keeps the
// others.
TEST_F(TestPageTest, ABoxChangesOnlyItsOwnBit) {
  g_Ini.test_speed = SPEED_USB20 | SPEED_USB30 | SPEED_USB31;
  g_Ini.test_port = CONNECTOR_PORT1 | CONNECTOR_PORT2;
  page_.OnBnClickedCheckUsb30(false);
  page_.OnBnClickedCheckPort1(false);
  EXPECT_EQ(g_Ini.test_speed, SPEED_USB20 | SPEED_USB31);
  EXPECT_EQ(g_Ini.test_port, CONNECTOR_PORT2);
  page_.OnBnClickedCheckUsb30(true);
  EXPECT_EQ(g_Ini.test_speed, SPEED_USB20 | SPEED_USB30 | SPEED_USB31);
}

TEST_F(TestPageTest, ConnectorBoxesShowTheBitsTheEngineRuns) {
  g_Ini.test_port = 7;  // bit 2 means nothing; bits 0 and 1 are run
  page_.vSetTestGUIByINI();
  EXPECT_TRUE(Checked(TestCtl::kPort1));
  EXPECT_TRUE(Checked(TestCtl::kPort2));
  g_Ini.test_timeout = 5000;  // from the file: shown whole, the three-character limit is typing's
  page_.vSetTestGUIByINI();
  EXPECT_EQ(page_.strTimeOut(), "5000");
}

// --- the time-out edit ---

struct TimeOutCase {
  const char* name;
  const char* typed;
  int32_t stored;
  const char* shown;
  bool refused;
};

class TestPageTimeOutTest : public TestPageTest,
                            public ::testing::WithParamInterface<TimeOutCase> {};

// Starts from 500, so a refused entry visibly overwrites it with 0. The sink collects the message
// text that would go to a message box.
TEST_P(TestPageTimeOutTest, DigitsAreStoredAnythingElseIsRefusedAndEmptied) {
  const TimeOutCase& c = GetParam();
  g_Ini.test_timeout = 500;
  CaptureSink sink;
  SetMessageSink(&sink);
  page_.OnEnChangeEditTimeOut(c.typed);
  SetMessageSink(nullptr);
  EXPECT_EQ(g_Ini.test_timeout, c.stored);
  EXPECT_EQ(page_.strTimeOut(), c.shown);
  EXPECT_EQ(sink.texts, c.refused ? std::vector<std::string>{"Invalid TimeOut Value"}
                                  : std::vector<std::string>{});
}

// Only the first three characters are kept, so "12345" stores 123. Any non-digit, including a sign
// or a leading blank, stores 0, empties the edit and gives one message. An empty edit stores 0
// with no message.
INSTANTIATE_TEST_SUITE_P(Edit, TestPageTimeOutTest,
                         ::testing::Values(TimeOutCase{"Digits", "250", 250, "250", false},
                                           TimeOutCase{"EmptyStoresZero", "", 0, "", false},
                                           TimeOutCase{"LeadingZeros", "007", 7, "007", false},
                                           TimeOutCase{"LongerTextIsCutToThree", "12345", 123,
                                                       "123", false},
                                           TimeOutCase{"LetterAfterDigits", "12a", 0, "", true},
                                           TimeOutCase{"Minus", "-1", 0, "", true},
                                           TimeOutCase{"Blank", " 5", 0, "", true}),
                         [](const auto& p) { return std::string(p.param.name); });

// In silent mode, the refusal goes to standard output with a CR LF ending, and the message sink
// gets nothing.
TEST_F(TestPageTest, InSilentModeTheRefusalIsPrinted) {
  window_.silent = true;
  CaptureSink sink;
  SetMessageSink(&sink);
  ::testing::internal::CaptureStdout();
  page_.OnEnChangeEditTimeOut("x");
  const std::string out = ::testing::internal::GetCapturedStdout();
  SetMessageSink(nullptr);
  EXPECT_EQ(out, "Invalid TimeOut Value\r\n");
  EXPECT_TRUE(sink.texts.empty());
}

// --- test buttons ---

struct ButtonCase {
  const char* name;
  size_t test;
  // The ITEM_ flag that the page's request must carry.
  uint8_t item;
  // The result table column where this test's verdict goes.
  int verdict_column;
  uint8_t speed;  // what the test can pass at on the station below
};

class TestPageButtonTest : public TestPageTest, public ::testing::WithParamInterface<ButtonCase> {};

TEST_P(TestPageButtonTest, RunsItsOneTestOnEveryHostOnThePageThread) {
  const ButtonCase& c = GetParam();
  Station(R"({"boards": [
      {"location": "3:0:0", "connectors": [{"link": "10G"}], "usb": [{"port": 1}, {"port": 3}]},
      {"location": "4:0:0", "connectors": [{"link": "10G"}], "usb": [{"port": 1}, {"port": 3}]}]})");
  // Only connector port 1 and the speeds at which the test can pass on this station are selected.
  g_Ini.test_speed = c.speed;
  g_Ini.test_port = CONNECTOR_PORT1;
  g_Ini.test_timeout = 500;
  page_.vSetTestGUIByINI();
  Click(c.test, true);
  // Puts an old FAIL in host 0's signal-line column. When a test's verdict goes elsewhere, the
  // empty column then shows that the run cleared the table.
  window_.vShowResultItemTable(0, CELL_FAIL, result_col::kTestSlt, "old");

  // The run goes on the page's own thread, so Press returns while the run may still be going, and
  // the controls can be checked during it.
  ASSERT_TRUE(Press(c.test));
  // The page is off until the window ends the run.
  EXPECT_FALSE(Enabled(kHandlers[c.test].button_ctl));
  EXPECT_FALSE(Enabled(TestCtl::kReflash));
  EXPECT_EQ(page_.m_TestRequest.bPage, PAGE_TEST);
  EXPECT_EQ(page_.m_TestRequest.bItems, c.item);
  // After the join, the engine reports the run done and the window has seen exactly one page run.
  page_.vJoinPageRun();

  EXPECT_EQ(g_FunTest.m_bTestDone, 1);
  EXPECT_FALSE(page_.bPageRunActive());
  EXPECT_EQ(window_.page_runs, 1);
  for (int host = 0; host < 2; ++host) {
    EXPECT_EQ(window_.Cell(host, c.verdict_column), "PASS") << host;
    // Only this test's verdict was written: the cleared table keeps the others empty.
    for (int col : {result_col::kTestSlt, result_col::kTestTt, result_col::kTestLt}) {
      if (col != c.verdict_column) {
        EXPECT_EQ(window_.Cell(host, col), "") << host << "/" << col;
      }
    }
  }
}

// Each test maps to its item flag and verdict column; signal line and fixture both write the
// signal-line column.
INSTANTIATE_TEST_SUITE_P(
    Buttons, TestPageButtonTest,
    ::testing::Values(
        ButtonCase{"SignalLine", kSl, ITEM_SIGNAL_LINE, result_col::kTestSlt,
                   SPEED_USB20 | SPEED_USB30},
        // The fixture test powers nothing: the SuperSpeed link is up on its own.
        ButtonCase{"Fixture", kFx, ITEM_FIXTURE, result_col::kTestSlt, SPEED_USB30},
        ButtonCase{"Termination", kTt, ITEM_TERMINATION, result_col::kTestTt, SPEED_USB20},
        ButtonCase{"LoopBack", kLb, ITEM_LOOPBACK, result_col::kTestLt, SPEED_USB30 | SPEED_USB31}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(TestPageTest, AButtonOfAnUncheckedTestStartsNothing) {
  // Pressing without checking the box first returns false and starts nothing.
  EXPECT_FALSE(Press(kSl));
  EXPECT_EQ(window_.page_runs, 0);
  EXPECT_TRUE(Enabled(TestCtl::kReflash));  // the page stays on
}

// A test that selects no connector, or none of the speeds it runs at, would test nothing and
// show PASS: its button refuses with a message and starts nothing.
TEST_F(TestPageTest, ATestThatSelectsNothingIsRefused) {
  Station(R"({"boards": [{"location": "3:0:0"}]})");
  struct Case {
    size_t test;
    uint8_t speed, port;
  };
  // Each case leaves one needed selection empty. Signal line has no connector. Fixture has no
  // speed. Termination has only speeds it does not run at, and loop-back has only USB 2.0, which
  // it does not run at.
  const Case cases[] = {{kSl, SPEED_USB20, 0},
                        {kFx, 0, CONNECTOR_PORT1},
                        {kTt, SPEED_USB30 | SPEED_USB31, CONNECTOR_PORT1},
                        {kLb, SPEED_USB20, CONNECTOR_PORT2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.test);
    Click(c.test, true);
    g_Ini.test_speed = c.speed;
    g_Ini.test_port = c.port;
    CaptureSink sink;
    SetMessageSink(&sink);
    EXPECT_FALSE(Press(c.test));
    SetMessageSink(nullptr);
    ASSERT_EQ(sink.texts.size(), 1u);
    // rfind from position 0 checks that the message begins with this text.
    EXPECT_EQ(sink.texts[0].rfind("The port test selects no connector or no speed", 0), 0u);
    EXPECT_FALSE(page_.bPageRunActive());
    // Unchecks the box, so the next case's test is the only one checked.
    Click(c.test, false);
  }
  EXPECT_EQ(window_.page_runs, 0);
}

TEST_F(TestPageTest, ASecondPressDuringARunIsRefusedAndTheRunGoesOn) {
  // The USB 2.0 port reset never completes: the run lasts until it is stopped.
  Station(R"({"boards": [{"location": "3:0:0", "usb": [{"port": 3}],
       "xhci_faults": [{"effect": "port_reset_hangs", "port": 3}]}]})");
  g_Ini.test_speed = SPEED_USB20;
  g_Ini.test_port = CONNECTOR_PORT1;
  // A time-out this long means only the safe stop can end the run.
  g_Ini.test_timeout = 1000000;
  Click(kSl, true);
  // Fixture is checked too, so its press is refused because of the running run and not because of
  // its box.
  Click(kFx, true);
  ASSERT_TRUE(Press(kSl));
  EXPECT_FALSE(Press(kSl));  // its button is off
  page_.vEnableTestGUI();    // even with the page on again, the run is still going
  EXPECT_TRUE(page_.bPageRunActive());
  EXPECT_FALSE(Press(kFx));
  // The request still holds the first run's item, so the refused presses changed nothing.
  EXPECT_EQ(page_.m_TestRequest.bItems, ITEM_SIGNAL_LINE);

  // Stopped once its host's test has begun (a run stopped before it launches nothing).
  for (int i = 0; i < 10000 && g_FunTest.m_ucTestThreadCount == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // After polling for up to about 10 seconds, exactly one host thread must be running before the
  // stop is requested.
  ASSERT_EQ(g_FunTest.m_ucTestThreadCount.load(), 1);
  // The safe stop ends the hung port reset, and the host's verdict becomes FAIL.
  g_FunTest.vRequestSafeStop();
  page_.vJoinPageRun();
  EXPECT_EQ(g_FunTest.m_bTestDone, 1);
  EXPECT_EQ(window_.Cell(0, result_col::kTestSlt), "FAIL");
  EXPECT_EQ(window_.page_runs, 1);

  // Once the run is over the next press starts a run.
  g_FunTest.vResetTestEngine();
  g_Ini.test_timeout = 1;  // the port never comes up: a quick run
  // This press succeeds because the previous run was joined and the engine was reset.
  EXPECT_TRUE(Press(kFx));
  page_.vJoinPageRun();
  EXPECT_EQ(window_.page_runs, 2);
  EXPECT_EQ(page_.m_TestRequest.bItems, ITEM_FIXTURE);
}

// --- port status ---

// Icons of host column `host`, rows USB2 PORT1, USB2 PORT2, USB3 PORT1, USB3 PORT2; 1 connected.
std::vector<int> Icons(const FunTestPage& page, int host) {
  // Reads kPortIconRows rows, each reduced to 1 for connected and 0 for anything else.
  std::vector<int> icons;
  for (int row = 0; row < kPortIconRows; ++row)
    icons.push_back(page.ucPortIcon(host, row) == ICON_PORT_CONNECTED ? 1 : 0);
  return icons;
}

TEST_F(TestPageTest, ReflashShowsWhereDevicesAreConnected) {
  Station(R"({"boards": [
      {"location": "3:0:0", "connectors": [{"link": "10G"}], "usb": [{"port": 4}]},
      {"location": "4:0:0", "connectors": [{}, {"link": "5G"}], "usb": [{"port": 3}]}]})",
          0.01);
  window_.vShowResultItemTable(0, CELL_PASS, result_col::kTestSlt, "PASS");
  // Reflash clears the result table, runs one refresh through the fake main window, shows the
  // icons and starts the timer.
  page_.OnBnClickedButtonReflash();

  EXPECT_EQ(main_.refreshes, 1);
  EXPECT_EQ(window_.Cell(0, result_col::kTestSlt), "");
  // From the expected icons, USB port 4 lights USB2 PORT2 and USB port 3 lights USB2 PORT1. A
  // linked first or second connector lights USB3 PORT1 or USB3 PORT2.
  EXPECT_EQ(Icons(page_, 0), (std::vector<int>{0, 1, 1, 0}));
  EXPECT_EQ(Icons(page_, 1), (std::vector<int>{1, 0, 0, 1}));
  // The station has no third host, so that column shows nothing connected.
  EXPECT_EQ(Icons(page_, 2), (std::vector<int>{0, 0, 0, 0}));
  // The fourth column exists even though the station has only two hosts, and it shows not
  // connected.
  EXPECT_EQ(page_.ucPortIcon(3, kRowUsb3Port2), ICON_PORT_NOT_CONNECTED);
  EXPECT_GE(main_.start_enables, 1);
  EXPECT_TRUE(page_.m_bTimer1);
  // One timer tick after a refresh moves the progress bar to 100.
  page_.OnTimer();
  EXPECT_EQ(page_.m_nProgressPos, 100);
}

TEST_F(TestPageTest, InCommandLineModeReflashResetsTheDisplayButStartsNoRefresh) {
  g_Utility.m_ucHostCount = 1;
  // Flag 0 of host 0 lights its USB3 PORT1 icon, as the assert below requires.
  g_Utility.m_HostInfo[0].ucPortFlag[0] = 1;
  page_.vShowPortStatus();
  ASSERT_EQ(page_.ucPortIcon(0, kRowUsb3Port1), ICON_PORT_CONNECTED);
  window_.silent = true;  // command-line mode
  // In silent mode, Reflash resets the icons but skips the refresh; the timer still starts and the
  // progress bar stays at 0.
  page_.OnBnClickedButtonReflash();
  EXPECT_EQ(main_.refreshes, 0);
  EXPECT_EQ(page_.ucPortIcon(0, kRowUsb3Port1), ICON_PORT_NOT_CONNECTED);
  EXPECT_TRUE(page_.m_bTimer1);
  EXPECT_EQ(page_.m_nProgressPos, 0);
}

TEST_F(TestPageTest, OnlyTheFirstFourHostsHaveIconsAndAbsentHostsShowNothingConnected) {
  // All five hosts are flagged, but only kPortIconHosts columns exist, and a single display asks
  // for Start once.
  g_Utility.m_ucHostCount = 5;
  for (int h = 0; h < 5; ++h)
    for (auto& flag : g_Utility.m_HostInfo[h].ucPortFlag)
      flag = 1;
  page_.vShowPortStatus();
  for (int h = 0; h < kPortIconHosts; ++h)
    EXPECT_EQ(Icons(page_, h), (std::vector<int>{1, 1, 1, 1})) << h;
  EXPECT_EQ(main_.start_enables, 1);

  // A rescan found one host: the other columns no longer show the old flags.
  g_Utility.m_ucHostCount = 1;
  // Columns beyond the new host count are reset instead of keeping their old flags.
  page_.vShowPortStatus();
  EXPECT_EQ(Icons(page_, 0), (std::vector<int>{1, 1, 1, 1}));
  for (int h = 1; h < kPortIconHosts; ++h)
    EXPECT_EQ(Icons(page_, h), (std::vector<int>{0, 0, 0, 0})) << h;
}

TEST_F(TestPageTest, CheckingATestShowsThePortStatusUncheckingDoesNot) {
  g_Utility.m_ucHostCount = 1;
  // Flag 2 is the one that lights USB2 PORT1.
  g_Utility.m_HostInfo[0].ucPortFlag[2] = 1;
  // Checking a test shows the port status and asks for Start once; unchecking it leaves the count
  // at 1.
  Click(kLb, true);
  EXPECT_EQ(page_.ucPortIcon(0, kRowUsb2Port1), ICON_PORT_CONNECTED);
  EXPECT_EQ(main_.start_enables, 1);
  Click(kLb, false);
  EXPECT_EQ(main_.start_enables, 1);
}

}  // namespace
}  // namespace nvl::test
