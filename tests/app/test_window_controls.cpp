// The main window's own controls on its state object: the INI path edit's filter, Load and Save
// INI, Start's rule per page, the log check boxes, the locked page switch and the register
// setting dialog's outcome.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <tuple>
#include <vector>

#include "app/main_dlg.h"
#include "config/ini.h"
#include "config/page_device.h"
#include "discovery/utility.h"
#include "firmware/reg_settings.h"
#include "porttest/port_test_codes.h"
#include "support/capture_sink.h"
#include "support/firmware_station.h"
#include "support/sim_fixture.h"

namespace nvl::test {
namespace {

// Each test gets a fresh dialog over reset globals: g_Ini, g_PageDevice and g_SetReg outlive a
// test, so a value one test stores would otherwise reach the next one.
class WindowControlsTest : public ::testing::Test {
 protected:
  // The globals are reset before the dialog is built, so it is constructed over default settings.
  // The sink is set first, so every message from construction onward lands in sink_.
  void SetUp() override {
    g_Ini.vResetForTest();
    g_PageDevice.vResetForTest();
    g_SetReg.vResetForTest();
    SetMessageSink(&sink_);
    main_ = std::make_unique<CNVL720_MPToolDlg>();
  }
  // The sink is detached before sink_ is destroyed with the fixture, so no dangling pointer is
  // left behind. The host count and the settings-loaded flag are reset here because tests write
  // them directly rather than through a load.
  void TearDown() override {
    SetMessageSink(nullptr);
    g_Utility.m_ucHostCount = 0;
    g_Utility.m_bSettingsLoaded = false;
    g_Ini.vResetForTest();
    g_PageDevice.vResetForTest();
    g_SetReg.vResetForTest();
  }
  // A settings file that loads, with the station's example settings.
  std::string ExampleIni() const {
    // The example file is copied into the temporary directory, so a later load or save works on a
    // path inside dir_.
    dir_.Write("station.ini",
               ReadFile(std::string(NVL_SOURCE_DIR) + "/examples/NVL7310MPTool.ini"));
    return dir_.File("station.ini");
  }

  // dir_ holds every file a test writes, and sink_.texts keeps each message in order for the
  // checks.
  TempDir dir_;
  CaptureSink sink_;
  std::unique_ptr<CNVL720_MPToolDlg> main_;
};

// Each case holds the text as typed with its selection, and the text and selection the edit must
// keep after filtering.
struct EditCase {
  const char* name;
  std::string text;
  TextSel sel;
  std::string kept;
  TextSel kept_sel;
};

class IniPathEditTest : public WindowControlsTest,
                        public ::testing::WithParamInterface<EditCase> {};

// The handler gets the raw text and selection. The filtered text and the moved selection are read
// back from the dialog's fields.
TEST_P(IniPathEditTest, ControlCharactersAreDroppedAndTheCaretStays) {
  const EditCase& c = GetParam();
  main_->OnEnChangeEditLoadINI(c.text, c.sel);
  EXPECT_EQ(main_->m_strEditLoadINI, c.kept);
  EXPECT_EQ(main_->m_selEditLoadINI, c.kept_sel);
}

// Worked cases: in "/sr\tv.ini" the tab sits at index 3. With the caret at 4 the tab is before it,
// so the caret drops to 3; with the caret at 2 it stays. "a\r\nb" with the caret at 4 loses two
// characters, so the caret lands at 2. A text of 130 characters is cut to 127, and the caret is
// clamped with it.
INSTANTIATE_TEST_SUITE_P(
    Typing, IniPathEditTest,
    ::testing::Values(EditCase{"PlainText", "/srv/a.ini", {4, 4}, "/srv/a.ini", {4, 4}},
                      EditCase{"TabTypedBeforeTheCaret", "/sr\tv.ini", {4, 4}, "/srv.ini", {3, 3}},
                      EditCase{"TabBehindTheCaret", "/sr\tv.ini", {2, 2}, "/srv.ini", {2, 2}},
                      EditCase{"SelectionOverAControlCharacter",
                               "a\x01"
                               "bc",
                               {0, 3},
                               "abc",
                               {0, 2}},
                      EditCase{"LineEndsPasted", "a\r\nb", {4, 4}, "ab", {2, 2}},
                      EditCase{"LongerThanTheEditHands",
                               std::string(130, 'x'),
                               {130, 130},
                               std::string(127, 'x'),
                               {127, 127}}),
    [](const auto& p) { return std::string(p.param.name); });

// Each case gives the page, three item switches and the host count, and whether Start must end up
// enabled.
struct StartRuleCase {
  const char* name;
  uint8_t page;
  bool loopback;
  bool fw_update;
  bool signal_line;
  int hosts;
  bool start;
};

class StartRuleTest : public WindowControlsTest,
                      public ::testing::WithParamInterface<StartRuleCase> {};

// Settings are marked loaded so that only the host count and the items decide the outcome.
TEST_P(StartRuleTest, StartNeedsAHostAndAnItemOfThePage) {
  const StartRuleCase& c = GetParam();
  g_Utility.m_bSettingsLoaded = true;
  g_Utility.m_ucHostCount = static_cast<uint8_t>(c.hosts);
  g_Ini.loopback_test_enable = c.loopback ? 1 : 0;
  g_Ini.fw_update_enable = c.fw_update ? 1 : 0;
  g_Ini.signal_line_test_enable = c.signal_line ? 1 : 0;
  // Start is preset to the opposite of the expected value, so a rule that left the flag untouched
  // would fail the check.
  main_->m_bStartEnabled = !c.start;  // the rule sets it either way
  main_->m_nPage = c.page;
  main_->vEnableStartGUI();
  EXPECT_EQ(main_->m_bStartEnabled, c.start);
}

// The loop-back test is no item of a production run: alone, a Start would run nothing and pass.
INSTANTIATE_TEST_SUITE_P(
    Pages, StartRuleTest,
    ::testing::Values(
        StartRuleCase{"LoopbackAloneOnMainPage", PAGE_MAIN, true, false, false, 1, false},
        StartRuleCase{"LoopbackAloneOnTestPage", PAGE_TEST, true, false, false, 1, false},
        StartRuleCase{"SignalLineOnTestPage", PAGE_TEST, true, false, true, 1, true},
        StartRuleCase{"SignalLineOnMainPage", PAGE_MAIN, false, false, true, 1, true},
        StartRuleCase{"SignalLineOnUpgradePage", PAGE_UPGRADE, false, false, true, 1, false},
        StartRuleCase{"UpdateOnUpgradePage", PAGE_UPGRADE, false, true, false, 1, true},
        StartRuleCase{"UpdateOnTestPage", PAGE_TEST, false, true, false, 1, false},
        StartRuleCase{"NothingEnabled", PAGE_MAIN, false, false, false, 1, false},
        StartRuleCase{"NoHost", PAGE_MAIN, true, true, true, 0, false}),
    [](const auto& p) { return std::string(p.param.name); });

// Speed and port default to all three USB speeds and both connectors, so only the ID fields vary
// unless a case overrides them. An empty refusal means Start is allowed.
struct IdCase {
  const char* name;
  uint8_t subsys;
  const char* svid;
  const char* ssid;
  uint8_t page;
  const char* refusal;  // empty: the run may start
  uint8_t speed = SPEED_USB20 | SPEED_USB30 | SPEED_USB31;
  uint8_t port = CONNECTOR_PORT1 | CONNECTOR_PORT2;
};

class StartRefusalTest : public WindowControlsTest, public ::testing::WithParamInterface<IdCase> {};

// With Sub_Sys on, a firmware run programs and checks the two IDs: a field that is empty or not
// hexadecimal would be read as 0000 and programmed, so Start refuses it.
TEST_P(StartRefusalTest, SubSysIdsMustBeHexWhenAFirmwareItemRuns) {
  // Both a firmware item and the signal line test are switched on, so every page has an item whose
  // rules apply.
  const IdCase& c = GetParam();
  g_Ini.fw_update_enable = 1;
  g_Ini.signal_line_test_enable = 1;
  g_Ini.test_speed = c.speed;
  g_Ini.test_port = c.port;
  g_Ini.subsys_enable = c.subsys;
  g_Ini.svid = c.svid;
  g_Ini.ssid = c.ssid;
  // bBuildItems is static and takes only the page. strStartRefusal then judges those items against
  // g_Ini and returns the message, or an empty string.
  EXPECT_EQ(main_->strStartRefusal(CNVL720_MPToolDlg::bBuildItems(c.page)), c.refusal);
}

// One digit is accepted, while an empty field or five digits are refused. The refusal quotes the
// field's text, and for the port test the raw test_port and test_speed numbers. The Test page
// ignores the IDs, and the Upgrade page ignores the port settings even at 0 and 0.
INSTANTIATE_TEST_SUITE_P(
    Ids, StartRefusalTest,
    ::testing::Values(
        IdCase{"BothHex", 1, "1D6B", "0042", PAGE_MAIN, ""},
        IdCase{"OneDigit", 1, "1", "F", PAGE_UPGRADE, ""},
        IdCase{"EmptySvid", 1, "", "0042", PAGE_MAIN,
               "Sub_Sys is checked, but SVID [] is not 1 to 4 hexadecimal digits: nothing was "
               "run!!"},
        IdCase{"FiveDigitSsid", 1, "1D6B", "12345", PAGE_UPGRADE,
               "Sub_Sys is checked, but SSID [12345] is not 1 to 4 hexadecimal digits: nothing "
               "was run!!"},
        IdCase{"NotHexFromTheFile", 1, "1G6B", "0042", PAGE_MAIN,
               "Sub_Sys is checked, but SVID [1G6B] is not 1 to 4 hexadecimal digits: nothing "
               "was run!!"},
        IdCase{"SubSysOff", 0, "", "", PAGE_MAIN, ""},
        // A Test-page run programs nothing: its IDs are not used.
        IdCase{"TestPage", 1, "", "", PAGE_TEST, ""},
        // A signal line test that selects no connector or no speed would test nothing and pass.
        IdCase{"NoConnector", 0, "", "", PAGE_TEST,
               "The port test selects no connector or no speed it runs at (test_port=0, "
               "test_speed=7): nothing was run!!",
               7, 0},
        IdCase{"NoSpeedItRunsAt", 0, "", "", PAGE_MAIN,
               "The port test selects no connector or no speed it runs at (test_port=3, "
               "test_speed=8): nothing was run!!",
               8, 3},
        // The Upgrade page runs no port test: its settings do not matter there.
        IdCase{"UpgradePageWithoutASpeed", 0, "", "", PAGE_UPGRADE, "", 0, 0}),
    [](const auto& p) { return std::string(p.param.name); });

// A refused Start returns false, shows exactly one message and starts no run. It leaves the
// earlier run's cells alone, and m_bRunDone stays 1.
TEST_F(WindowControlsTest, ARefusedStartSaysWhyAndStartsNothing) {
  g_Utility.m_bSettingsLoaded = true;
  g_Utility.m_ucHostCount = 1;
  g_Ini.fw_update_enable = 1;
  g_Ini.subsys_enable = 1;
  g_Ini.ssid = "0042";  // the SVID field was emptied by a mistyped character
  // The header and rows are built first so that row 0 exists for the earlier run's PASS.
  main_->vSetMainResultHeader();
  main_->vSetMainResultItemTable();
  main_->vShowResultItemTable(0, CELL_PASS, result_col::kMainUpdate, "PASS");  // an earlier run
  EXPECT_FALSE(main_->OnBnClickedButtonStart());
  ASSERT_EQ(sink_.texts.size(), 1u);
  EXPECT_EQ(sink_.texts[0],
            "Sub_Sys is checked, but SVID [] is not 1 to 4 hexadecimal digits: nothing was run!!");
  EXPECT_FALSE(main_->bRunGoing());
  EXPECT_EQ(main_->strGetResultItemTable(0, result_col::kMainUpdate), "PASS");
  EXPECT_EQ(main_->m_bRunDone.load(), 1);
}

// The run's outcome on the line beside Start, read from the list as its end shows it.
struct OutcomeCase {
  const char* name;
  uint8_t page;
  int hosts;
  std::vector<std::tuple<int, int, const char*>> cells;  // row, column, text
  const char* outcome;
  StartStatus::Kind kind;
};

// gtest prints parameters through PrintTo, so a failing case is named rather than dumped as bytes.
void PrintTo(const OutcomeCase& c, std::ostream* os) {
  *os << c.name;
}

class RunOutcomeTest : public WindowControlsTest,
                       public ::testing::WithParamInterface<OutcomeCase> {};

// OnSelchangeTab selects the page's columns. All cells are written with the neutral colour, so
// only their text decides the verdict that vTakeRunOutcome reads from the list.
TEST_P(RunOutcomeTest, ABoardPassesOnlyWhenAllItsVerdictsArePass) {
  const OutcomeCase& c = GetParam();
  g_Utility.m_bSettingsLoaded = true;
  g_Utility.m_ucHostCount = static_cast<uint8_t>(c.hosts);
  main_->OnSelchangeTab(c.page);
  for (const auto& [row, column, text] : c.cells)
    main_->vShowResultItemTable(row, CELL_NEUTRAL, column, text);
  main_->vTakeRunOutcome();
  main_->m_bStartEnabled = true;
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(main_->GetStartStatus(), (StartStatus{c.kind, c.outcome}));

  // Cleared with the cells (the next run, a Rescan): the boards may be others.
  main_->vClearCtrlListHostInfoTable();
  // Clearing the cells returns the status to ready, so a verdict about earlier boards is not shown
  // over new ones.
  EXPECT_EQ(main_->GetStartStatus().kind, StartStatus::Kind::kReady);
}

using result_col::kMainFirstPort;
using result_col::kMainSlt;
using result_col::kMainUpdate;
constexpr auto kPassed = StartStatus::Kind::kPassed;
constexpr auto kFailed = StartStatus::Kind::kFailed;

// In NotRunFailAndNothing, row 1 holds "not run" and row 2 a FAIL port under a passing summary,
// while row 3 has no verdict at all. That gives 3 of 4 failed, listed by zero-based row as H# 1,
// 2, 3. On the Upgrade page, row 0 passes despite "0x03", because only verdict columns count.
INSTANTIATE_TEST_SUITE_P(
    Lists, RunOutcomeTest,
    ::testing::Values(
        OutcomeCase{"AllPass",
                    PAGE_MAIN,
                    3,
                    {{0, kMainUpdate, "PASS"},
                     {0, kMainSlt, "PASS"},
                     {1, kMainUpdate, "PASS"},
                     {1, kMainSlt, "PASS"},
                     {2, kMainUpdate, "PASS"},
                     {2, kMainSlt, "PASS"}},
                    "All 3 boards passed",
                    kPassed},
        OutcomeCase{
            "OneBoard", PAGE_MAIN, 1, {{0, kMainUpdate, "PASS"}}, "The board passed", kPassed},
        // The port tests skipped after the firmware failed, a port that failed under a passing
        // summary, a board with no verdict at all: none of them passed.
        OutcomeCase{"NotRunFailAndNothing",
                    PAGE_MAIN,
                    4,
                    {{0, kMainUpdate, "PASS"},
                     {0, kMainSlt, "PASS"},
                     {1, kMainUpdate, "PASS"},
                     {1, kMainSlt, "not run"},
                     {2, kMainFirstPort + 3, "FAIL"},
                     {2, kMainSlt, "PASS"}},
                    "3 of 4 boards failed: H# 1, 2, 3",
                    kFailed},
        // The Upgrade page's identity columns (PCIe Link "0x03") are no verdicts.
        OutcomeCase{"UpgradePage",
                    PAGE_UPGRADE,
                    2,
                    {{0, result_col::kUpgradePcieLink, "0x03"},
                     {0, result_col::kUpgradeUpdate, "PASS"},
                     {0, result_col::kUpgradeCheck, "PASS"},
                     {1, result_col::kUpgradeUpdate, "PASS"},
                     {1, result_col::kUpgradeCheck, "FAIL"}},
                    "1 of 2 boards failed: H# 1",
                    kFailed},
        OutcomeCase{"TestPage",
                    PAGE_TEST,
                    2,
                    {{0, result_col::kTestFirstPort, "PASS"},
                     {0, result_col::kTestSlt, "PASS"},
                     {1, result_col::kTestFirstPort, "FAIL"},
                     {1, result_col::kTestSlt, "FAIL"}},
                    "1 of 2 boards failed: H# 1",
                    kFailed}),
    [](const auto& p) { return std::string(p.param.name); });

// A load that succeeds with no host keeps Start off. A second load of the same file after a host
// appears enables it, so the Start rule runs again on every load.
TEST_F(WindowControlsTest, LoadIniWithoutAHostKeepsStartDisabled) {
  const std::string path = ExampleIni();
  main_->OnBnClickedButtonLoadini(path);
  EXPECT_TRUE(g_Utility.m_bSettingsLoaded);
  EXPECT_FALSE(main_->m_bStartEnabled);
  EXPECT_EQ(main_->m_strEditLoadINI, path);

  g_Utility.m_ucHostCount = 1;
  main_->OnBnClickedButtonLoadini(path);
  EXPECT_TRUE(main_->m_bStartEnabled);
}

// A missing file gives one message, keeps the previous path in the edit and leaves the settings
// and Start as they were. An empty path, as from a cancelled dialog, adds no message.
TEST_F(WindowControlsTest, LoadIniOfAMissingFileChangesNothing) {
  g_Utility.m_ucHostCount = 1;
  main_->OnBnClickedButtonLoadini(ExampleIni());
  const MpSettings before = g_Ini.Settings();
  const std::string missing = dir_.File("gone.ini");
  main_->OnBnClickedButtonLoadini(missing);
  ASSERT_EQ(sink_.texts.size(), 1u);
  EXPECT_EQ(sink_.texts[0], missing + " File/Path is not exist");
  EXPECT_EQ(main_->m_strEditLoadINI, dir_.File("station.ini"));
  EXPECT_TRUE(g_Ini.Settings() == before);
  EXPECT_TRUE(main_->m_bStartEnabled);

  main_->OnBnClickedButtonLoadini("");  // the dialog was cancelled
  EXPECT_EQ(sink_.texts.size(), 1u);
}

// An unknown key makes the load fail. Unlike a missing file, this clears the loaded flag and
// disables Start, and the edit shows the failing path.
TEST_F(WindowControlsTest, LoadIniThatFailsDisablesStartAndShowsThePath) {
  g_Utility.m_ucHostCount = 1;
  main_->OnBnClickedButtonLoadini(ExampleIni());
  ASSERT_TRUE(main_->m_bStartEnabled);
  dir_.Write("broken.ini", "[MP]\nnot_a_key=1\n");
  main_->OnBnClickedButtonLoadini(dir_.File("broken.ini"));
  EXPECT_FALSE(g_Utility.m_bSettingsLoaded);
  EXPECT_FALSE(main_->m_bStartEnabled);
  EXPECT_EQ(main_->m_strEditLoadINI, dir_.File("broken.ini"));
}

// An empty path returns false and changes nothing. A real path writes a file that, once loaded
// into reset settings, gives back equal settings, including a value stored after the load.
TEST_F(WindowControlsTest, SaveIniWritesTheSettingsThatLoadBack) {
  main_->OnBnClickedButtonLoadini(ExampleIni());
  g_Ini.test_timeout = 42;  // as a page handler would have stored it
  const MpSettings saved = g_Ini.Settings();
  EXPECT_FALSE(main_->OnBnClickedButtonSaveini(""));  // cancelled: no file
  EXPECT_TRUE(g_Ini.Settings() == saved);

  const std::string out = dir_.File("saved.ini");
  ASSERT_TRUE(main_->OnBnClickedButtonSaveini(out));
  // gtest evaluates the streamed message only when the check fails, so texts[0] is read only when
  // it exists.
  EXPECT_TRUE(sink_.texts.empty()) << "a new file is not reported missing: " << sink_.texts[0];
  g_Ini.vResetForTest();
  ASSERT_TRUE(g_Ini.LoadSettings(out));
  EXPECT_EQ(g_Ini.test_timeout, 42);
  EXPECT_TRUE(g_Ini.Settings() == saved);
}

// When the file cannot be written, the call returns false, the settings in memory stay as they
// were and the one message names the path.
TEST_F(WindowControlsTest, SaveIniThatCannotWriteSaysSoAndKeepsTheSettings) {
  g_Ini.test_timeout = 7;
  const std::string out = dir_.File("no-such-dir/saved.ini");
  EXPECT_FALSE(main_->OnBnClickedButtonSaveini(out));
  EXPECT_EQ(g_Ini.test_timeout, 7);
  ASSERT_EQ(sink_.texts.size(), 1u);
  EXPECT_NE(sink_.texts[0].find(out), std::string::npos);
}

// Unchecking Save Log clears savelog_enable and disables the bar-code box. The box's check and
// savelogBarCode_enable stay set, so they return when logging is turned back on.
TEST_F(WindowControlsTest, UncheckingSaveLogDisablesBarCodeScanButKeepsItsSetting) {
  main_->vEnableAllGUI();
  main_->OnBnClickedCheckSaveLogEnable(true);
  EXPECT_TRUE(main_->m_bBarCodeScanEnabled);
  main_->OnBnClickedCheckBarCodeScanEnable(true);
  main_->OnBnClickedCheckSaveLogEnable(false);
  EXPECT_EQ(g_Ini.savelog_enable, 0);
  EXPECT_FALSE(main_->m_bBarCodeScanEnabled);
  EXPECT_TRUE(main_->m_bBarCodeScanChecked);
  EXPECT_EQ(g_Ini.savelogBarCode_enable, 1);
}

// Loading a file sets the boxes from its values. With savelog_enable at 0, the bar-code box ends
// up unchecked and disabled.
TEST_F(WindowControlsTest, LoadIniSetsTheLogCheckBoxesFromTheLoadedFile) {
  main_->vEnableAllGUI();
  ASSERT_FALSE(main_->m_bSaveLogChecked);
  dir_.Write("logging.ini", FirmwareRunSettingsWith({{"savelogBarCode_enable", "1"}}));
  main_->OnBnClickedButtonLoadini(dir_.File("logging.ini"));
  EXPECT_EQ(g_Ini.savelog_enable, 1);
  EXPECT_TRUE(main_->m_bSaveLogChecked);
  EXPECT_TRUE(main_->m_bBarCodeScanChecked);
  EXPECT_TRUE(main_->m_bBarCodeScanEnabled);

  dir_.Write("quiet.ini", FirmwareRunSettingsWith({{"savelog_enable", "0"}}));
  main_->OnBnClickedButtonLoadini(dir_.File("quiet.ini"));
  EXPECT_EQ(g_Ini.savelog_enable, 0);
  EXPECT_FALSE(main_->m_bSaveLogChecked);
  EXPECT_FALSE(main_->m_bBarCodeScanChecked);
  EXPECT_FALSE(main_->m_bBarCodeScanEnabled);
}

// Switching to the main page while it is locked applies the lock. Every control group is disabled,
// including the device page's, and only Start stays enabled.
TEST_F(WindowControlsTest, LockedMainPageLeavesOnlyStartAndUnlock) {
  g_Utility.m_bSettingsLoaded = true;
  g_Utility.m_ucHostCount = 2;
  g_Ini.fw_update_enable = 1;
  main_->vEnableAllGUI();
  main_->OnSelchangeTab(PAGE_MAIN);  // locked: the switch applies the lock
  EXPECT_FALSE(main_->m_bTabEnabled);
  EXPECT_FALSE(main_->m_bIniControlsEnabled);
  EXPECT_FALSE(main_->m_bAllGuiEnabled);
  EXPECT_FALSE(main_->m_bCreateFileEnabled);
  EXPECT_FALSE(main_->m_bSaveLogEnabled);
  EXPECT_FALSE(g_PageDevice.m_bPageEnabled);
  EXPECT_TRUE(main_->m_bStartEnabled);
}

// m_fnRegSettingDialog receives the SET_REG to fill, and its return value is the dialog's outcome.
// Saving one row yields one usable record, and a later Cancel leaves none, dropping what the
// earlier Save kept.
TEST_F(WindowControlsTest, RegisterDialogCancelledDropsEarlierRecords) {
  main_->m_fnRegSettingDialog = [](SET_REG& reg) {
    reg.OnEnChangeEditNumber("1");
    reg.m_Rows[0].strAddress = "E260";
    reg.m_Rows[0].strValue = "12";
    return reg.OnBnClickedSave();
  };
  main_->vShowRegSettingDialog();
  EXPECT_EQ(g_SetReg.nUsableRecords(), 1);

  main_->m_fnRegSettingDialog = [](SET_REG&) { return false; };  // Cancel
  main_->vShowRegSettingDialog();
  EXPECT_EQ(g_SetReg.nUsableRecords(), 0);
}

// Both texts come from static members, so no dialog object is needed.
TEST(WindowAbout, TitleAndTextNameTheProgramAndItsVersion) {
  EXPECT_EQ(CNVL720_MPToolDlg::strAboutTitle(), "About NVL7310 MPTool");
  EXPECT_EQ(CNVL720_MPToolDlg::strAboutText(), "NVL7310 MPTool Ver 1.1.2.2");
}

}  // namespace
}  // namespace nvl::test
