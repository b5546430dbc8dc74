// The device settings page: typing rules of its fields, enabling rules, filling from the settings
// and writing back, the firmware list, and ExtSet on a simulated station.
#include "config/page_device.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/firmware_list.h"
#include "config/ini.h"
#include "discovery/pci_scan.h"
#include "discovery/utility.h"
#include "hw/interctl.h"
#include "platform/message_sink.h"
#include "platform/program_paths.h"
#include "support/capture_sink.h"
#include "support/sim_fixture.h"

namespace nvl::test {
namespace {

// Stands in for the page's window. Each callback only counts its calls. The silent and debug flags
// are read back by the page: silent sends field messages to standard output, and debug shows the
// external group. Tests set the flags before Unlock or before the handler they affect.
class FakePageWindow : public PageDeviceWindow {
 public:
  bool bSilent() const override { return silent; }
  bool bDebugMode() const override { return debug; }
  void vEnableStartGUI() override { ++start_enabled; }
  void vShowFirmwareInfo() override { ++firmware_info; }
  void vShowRegSettingDialog() override { ++reg_dialog; }
  bool silent = false;
  bool debug = false;
  // The counters start at zero and each override adds one, so tests compare them with exact call
  // counts such as 1 after one click.
  int start_enabled = 0;
  int firmware_info = 0;
  int reg_dialog = 0;
};

// Fresh page, settings, host table and message sink for every scenario.
class PageDeviceTest : public ::testing::Test {
 protected:
  // The three globals are reset before the fake window and capture sink are attached, so no page,
  // settings or host-table state carries over from an earlier scenario.
  void SetUp() override {
    g_Ini.vResetForTest();
    g_Utility.vResetForTest();
    g_PageDevice.vResetForTest();
    g_PageDevice.vSetWindow(&window_);
    SetMessageSink(&sink_);
  }
  // The sink is detached first, so the global never points at sink_ after this fixture is
  // destroyed; the resets then run in the reverse of SetUp's order.
  void TearDown() override {
    SetMessageSink(nullptr);
    g_PageDevice.vResetForTest();
    g_Utility.vResetForTest();
    g_Ini.vResetForTest();
  }
  // The window's order after an INI load or a run: enable the page, then fill it.
  static void Unlock() {
    // The enable comes first and the fill second: the fill is what turns controls back off by the
    // settings switches. LockedPageHasNothingEnabledEvenAfterAFill shows that a fill alone, after
    // vDisableALLGUI, enables nothing.
    g_PageDevice.vEnableALLGUI();
    g_PageDevice.vSetGUIByINI();
  }

  // A reference to the global page, so each test acts on g_PageDevice; only the resets in SetUp
  // and TearDown keep scenarios apart.
  PageDevice& page_ = g_PageDevice;
  FakePageWindow window_;
  CaptureSink sink_;
};

// --- typing rules ---

// One validated field: its handler, its control and the setting it writes, as text.
struct Field {
  const char* name;
  // Receives the whole text of the control as typed or pasted, with the selection the control
  // reports.
  std::function<void(const std::string&, TextSel)> handler;
  std::function<const EditState&()> edit;
  // Renders the stored setting as text, so a single comparison covers both string settings and the
  // integer time-out.
  std::function<std::string()> setting;
};

// The lambdas capture nothing and reach the globals when called, so a Field copied into a case
// table still acts on the page and settings that SetUp has just reset.
const Field kSvid{
    "Svid", [](const std::string& t, TextSel sel) { g_PageDevice.OnEnChangeEditMainSVID(t, sel); },
    []() -> const EditState& { return g_PageDevice.m_editSVID; }, [] { return g_Ini.svid; }};
const Field kSsid{
    "Ssid", [](const std::string& t, TextSel sel) { g_PageDevice.OnEnChangeEditMainSSID(t, sel); },
    []() -> const EditState& { return g_PageDevice.m_editSSID; }, [] { return g_Ini.ssid; }};
// The time-out is stored as an integer, so an empty or refused entry reads back as "0" through
// std::to_string.
const Field kTimeOut{
    "TimeOut",
    [](const std::string& t, TextSel sel) { g_PageDevice.OnEnChangeEditMainTimeOut(t, sel); },
    []() -> const EditState& { return g_PageDevice.m_editTimeOut; },
    [] { return std::to_string(g_Ini.test_timeout); }};
const Field kCustInfo{
    "CustInfo",
    [](const std::string& t, TextSel sel) { g_PageDevice.OnEnChangeEditMainCustInfo(t, sel); },
    []() -> const EditState& { return g_PageDevice.m_editCustInfo; },
    [] { return g_Ini.CustInfo; }};
// Both driving fields accept a single digit from 0 to 7; a paste is cut to one character and
// anything else is refused.
const Field kDrivingA{"DrivingA",
                      [](const std::string& t, TextSel sel) {
                        g_PageDevice.OnEnChangeEditMainHSCURDRIVING_A(t, sel);
                      },
                      []() -> const EditState& { return g_PageDevice.m_editDrivingA; },
                      [] { return g_Ini.szHsCurDrivingA; }};
const Field kDrivingB{"DrivingB",
                      [](const std::string& t, TextSel sel) {
                        g_PageDevice.OnEnChangeEditMainHSCURDRIVING_B(t, sel);
                      },
                      []() -> const EditState& { return g_PageDevice.m_editDrivingB; },
                      [] { return g_Ini.szHsCurDrivingB; }};

// One typing scenario: the text and selection handed to the handler, what the control then shows
// (kept, kept_sel), and what the setting holds afterwards.
struct TypingCase {
  const char* name;
  Field field;
  std::string typed;
  TextSel sel;
  std::string kept;
  TextSel kept_sel;
  std::string setting;
  std::string message;  // empty: none
};

// 31 characters is the longest customer information the cases accept; the refused case adds a
// thirty-second character.
const std::string k31(31, 'q');

// A refused entry empties both the control and the setting and moves the caret to {0, 0}. An
// overlong paste into a fixed-width field is cut to the width, and the caret moves to the new end:
// "12345" at {5, 5} becomes "1234" at {4, 4}. Customer information is refused instead of cut.
const TypingCase kTypingCases[] = {
    {"SvidLowerCaseHexKept", kSvid, "1b2f", {4, 4}, "1b2f", {4, 4}, "1b2f", ""},
    {"SvidUpperCaseHexKept", kSvid, "A0F9", {2, 2}, "A0F9", {2, 2}, "A0F9", ""},
    {"SvidSelectionKept", kSvid, "ABCD", {1, 3}, "ABCD", {1, 3}, "ABCD", ""},
    {"SvidLetterBeyondFEmptiesField", kSvid, "1B2X", {4, 4}, "", {0, 0}, "", "Invalid SVID\r\n"},
    {"SvidBlankRefused", kSvid, "1 2", {2, 2}, "", {0, 0}, "", "Invalid SVID\r\n"},
    {"SvidPasteCutToFour", kSvid, "12345", {5, 5}, "1234", {4, 4}, "1234", ""},
    {"SvidEmptyStoresEmpty", kSvid, "", {0, 0}, "", {0, 0}, "", ""},
    {"SsidHexKept", kSsid, "7310", {4, 4}, "7310", {4, 4}, "7310", ""},
    {"SsidBadCharacter", kSsid, "12G", {3, 3}, "", {0, 0}, "", "Invalid SSID\r\n"},
    {"TimeOutDigitsKept", kTimeOut, "250", {1, 1}, "250", {1, 1}, "250", ""},
    {"TimeOutEmptyIsZero", kTimeOut, "", {0, 0}, "", {0, 0}, "0", ""},
    {"TimeOutLetter", kTimeOut, "25a", {3, 3}, "", {0, 0}, "0", "Invalid TimeOut Value\r\n"},
    {"TimeOutMinus", kTimeOut, "-5", {2, 2}, "", {0, 0}, "0", "Invalid TimeOut Value\r\n"},
    {"TimeOutPasteCutToThree", kTimeOut, "1234", {4, 4}, "123", {3, 3}, "123", ""},
    {"CustInfo31Kept", kCustInfo, k31, {31, 31}, k31, {31, 31}, k31, ""},
    {"CustInfoAnyCharacter", kCustInfo, "a/b=C d", {3, 3}, "a/b=C d", {3, 3}, "a/b=C d", ""},
    {"CustInfo32Refused",
     kCustInfo,
     k31 + "x",
     {32, 32},
     "",
     {0, 0},
     "",
     "Type Too Much Character\r\n"},
    {"DrivingASeven", kDrivingA, "7", {1, 1}, "7", {1, 1}, "7", ""},
    {"DrivingAEight",
     kDrivingA,
     "8",
     {1, 1},
     "",
     {0, 0},
     "",
     "Current Driving Port A value Invalid (0-7)\r\n"},
    {"DrivingBZero", kDrivingB, "0", {1, 1}, "0", {1, 1}, "0", ""},
    {"DrivingBHexLetter",
     kDrivingB,
     "a",
     {1, 1},
     "",
     {0, 0},
     "",
     "Current Driving Port B value Invalid (0-7)\r\n"},
    {"DrivingBPasteCutToOne", kDrivingB, "34", {2, 2}, "3", {1, 1}, "3", ""},
};

// The base fixture gives each instance a fresh page and sink; the parameter interface supplies one
// TypingCase.
class TypingTest : public PageDeviceTest, public ::testing::WithParamInterface<TypingCase> {};

TEST_P(TypingTest, KeepsAllowedTextAndCaretElseEmptiesFieldAndSetting) {
  const TypingCase& c = GetParam();
  // The setting holds something else before, so a handler that stores nothing is caught.
  g_Ini.svid = g_Ini.ssid = g_Ini.CustInfo = g_Ini.szHsCurDrivingA = g_Ini.szHsCurDrivingB = "5";
  g_Ini.test_timeout = 5;
  // The handler is called once with the whole text, as a paste or the last keystroke would deliver
  // it.
  c.field.handler(c.typed, c.sel);
  const EditState& edit = c.field.edit();
  EXPECT_EQ(c.kept, edit.strText);
  EXPECT_EQ(c.kept_sel, edit.sel);
  EXPECT_EQ(c.setting, c.field.setting());
  // An accepted entry must leave the sink untouched; a refused one must produce exactly the
  // field's single message.
  if (c.message.empty()) {
    EXPECT_TRUE(sink_.texts.empty());
  } else {
    EXPECT_EQ(std::vector<std::string>{c.message}, sink_.texts);
  }
}

// The generator names each instance after its case, for example
// Fields/TypingTest.SvidUpperCaseHexKept. Case names must therefore be unique and valid
// identifiers.
INSTANTIATE_TEST_SUITE_P(Fields, TypingTest, ::testing::ValuesIn(kTypingCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The field is fed "1", "1B", "1B2", then "1B2X". Each prefix before the X is stored whole with no
// message, and the X alone empties everything.
TEST_F(PageDeviceTest, TypingSvidOneCharacterAtATimeStopsAtTheFirstBadOne) {
  std::string text;
  for (char c : std::string("1B2X")) {
    text += c;
    // The caret is placed after the last character, as ordinary typing leaves it.
    page_.OnEnChangeEditMainSVID(text, {text.size(), text.size()});
    if (c != 'X') {
      EXPECT_EQ(text, g_Ini.svid);
      EXPECT_TRUE(sink_.texts.empty());
    }
    text = page_.m_editSVID.strText;  // what the control shows now
  }
  // After the refusal both the control and the setting are empty, and exactly one message was
  // sent, not one for each keystroke.
  EXPECT_EQ("", page_.m_editSVID.strText);
  EXPECT_EQ("", g_Ini.svid);
  EXPECT_EQ(std::vector<std::string>{"Invalid SVID\r\n"}, sink_.texts);
}

// In silent mode nobody closes a box: every field's message goes to standard output.
TEST_F(PageDeviceTest, SilentModePrintsEveryFieldMessage) {
  window_.silent = true;
  testing::internal::CaptureStdout();
  // An empty selection is enough here because each of these texts is refused outright.
  page_.OnEnChangeEditMainTimeOut("x", {});
  page_.OnEnChangeEditMainSVID("x", {});
  page_.OnEnChangeEditMainSSID("x", {});
  // Forty characters is over the 31 customer information accepts, so this call adds the fourth
  // message.
  page_.OnEnChangeEditMainCustInfo(std::string(40, 'a'), {});
  // The four messages appear in call order with their line endings, and none of them reaches the
  // capture sink.
  EXPECT_EQ("Invalid TimeOut Value\r\nInvalid SVID\r\nInvalid SSID\r\nType Too Much Character\r\n",
            testing::internal::GetCapturedStdout());
  EXPECT_TRUE(sink_.texts.empty());
}

// --- enabling rules ---

// Every control's enabled flag, by id, for the checks of the whole page.
std::vector<std::pair<int, bool>> EnabledFlags(const PageDevice& p) {
  // Gathers id and enabled flag for 22 check boxes, 4 buttons, 6 edits and the two combo boxes, so
  // a failing expectation names the control by its nId.
  std::vector<std::pair<int, bool>> flags;
  for (const CheckBoxState* box :
       {&p.m_chkFWUpdateEnable, &p.m_chkFWCheckEnable, &p.m_chkSubSys,
        &p.m_chkPciSpeed,       &p.m_chkCustInfo,      &p.m_chkManualSetting,
        &p.m_chkUSB20,          &p.m_chkUSB30,         &p.m_chkUSB31,
        &p.m_chkPort1,          &p.m_chkPort2,         &p.m_chkSignalLineTest,
        &p.m_chkFixtureTest,    &p.m_chkExternal,      &p.m_chkBatteryCharge,
        &p.m_chkBatteryPortA,   &p.m_chkBatteryPortB,  &p.m_chkDisablePort,
        &p.m_chkDisablePortA,   &p.m_chkDisablePortB,  &p.m_chkDriving,
        &p.m_chkParallelBoards})
    flags.emplace_back(box->nId, box->bEnabled);
  for (const ButtonState* button :
       {&p.m_btnFWBrowse, &p.m_btnFWInfo, &p.m_btnRegSetting, &p.m_btnExtSet})
    flags.emplace_back(button->nId, button->bEnabled);
  for (const EditState* edit : {&p.m_editSVID, &p.m_editSSID, &p.m_editCustInfo, &p.m_editTimeOut,
                                &p.m_editDrivingA, &p.m_editDrivingB})
    flags.emplace_back(edit->nId, edit->bEnabled);
  flags.emplace_back(p.m_cbFW.nId, p.m_cbFW.bEnabled);
  flags.emplace_back(p.m_cbPcieSpeed.nId, p.m_cbPcieSpeed.bEnabled);
  return flags;
}

// Every switch of the settings on, so only the lock can disable something.
void AllSwitchesOn() {
  // Each chained assignment sets every listed switch to 1.
  g_Ini.fw_update_enable = g_Ini.subsys_enable = g_Ini.PCISPEED_enable = 1;
  g_Ini.CustInfo_enable = g_Ini.signal_line_test_enable = g_Ini.fixture_test_enable = 1;
  // 3 lies in the 1 to 3 range the fill turns into a combo selection, so the speed combo gets a
  // real selection.
  g_Ini.MAX_PCIe_SPEED = 3;
}

TEST_F(PageDeviceTest, LockedPageHasNothingEnabledEvenAfterAFill) {
  AllSwitchesOn();
  // With manual registers and debug mode on, the register button and the external group would show
  // if the page were unlocked, so the lock alone must keep them off.
  page_.m_bManualRegEnable = 1;
  window_.debug = true;
  Unlock();
  page_.vDisableALLGUI();
  page_.vSetGUIByINI();  // a page switch while locked
  // A click while locked must not re-enable the signal line controls.
  page_.OnBnClickedSignalLineTestEnable(true);
  for (const auto& [id, enabled] : EnabledFlags(page_))
    EXPECT_FALSE(enabled) << id;
  EXPECT_FALSE(page_.m_bExternalGroupShown);
  // The customer information edit stays read-only while locked, not only disabled.
  EXPECT_TRUE(page_.m_editCustInfo.bReadOnly);
}

TEST_F(PageDeviceTest, UnlockedWithEverySwitchOnEnablesThePageButTheDebugGroup) {
  AllSwitchesOn();
  page_.m_bManualRegEnable = 1;
  page_.vDisableALLGUI();  // as after a run
  Unlock();
  // Debug mode is off here, so the external group stays hidden even though the page is unlocked.
  EXPECT_FALSE(page_.m_bExternalGroupShown);
  for (const auto& [id, enabled] : EnabledFlags(page_)) {
    // These ids, together with the ExtSet button's, are left out of the all-enabled check; their
    // state is not asserted either way.
    const bool debug_group = id == 1132 || id == 1028 || id == 1229 || id == 1030 || id == 1029 ||
                             id == 1230 || id == 1055 || id == 1042 || id == 1035 || id == 1036 ||
                             id == page_.m_btnExtSet.nId;
    if (!debug_group) {
      EXPECT_TRUE(enabled) << id;
    }
  }
  // The unlocked text fields must also be writable, not just enabled.
  for (const EditState* edit :
       {&page_.m_editSVID, &page_.m_editSSID, &page_.m_editCustInfo, &page_.m_editTimeOut})
    EXPECT_FALSE(edit->bReadOnly) << edit->nId;
}

// One settings switch off, and the controls it disables after unlocking.
struct SwitchCase {
  const char* name;
  std::function<void()> switch_off;
  std::function<bool(const PageDevice&)> disabled;  // the controls it governs are off
  // Checks that the check box governing the group stays enabled, so switching a setting off never
  // locks its own box.
  std::function<bool(const PageDevice&)> others_on;
};

const SwitchCase kSwitchCases[] = {
    {"FirmwareUpdateOff", [] { g_Ini.fw_update_enable = 0; },
     [](const PageDevice& p) { return !p.m_btnFWBrowse.bEnabled && !p.m_cbFW.bEnabled; },
     [](const PageDevice& p) { return p.m_btnFWInfo.bEnabled && p.m_chkFWCheckEnable.bEnabled; }},
    {"SubSysOff", [] { g_Ini.subsys_enable = 0; },
     [](const PageDevice& p) {
       return !p.m_editSVID.bEnabled && p.m_editSVID.bReadOnly && !p.m_editSSID.bEnabled &&
              p.m_editSSID.bReadOnly;
     },
     [](const PageDevice& p) { return p.m_chkSubSys.bEnabled; }},
    {"PciSpeedOff", [] { g_Ini.PCISPEED_enable = 0; },
     [](const PageDevice& p) { return !p.m_cbPcieSpeed.bEnabled; },
     [](const PageDevice& p) { return p.m_chkPciSpeed.bEnabled; }},
    {"CustomerInformationOff", [] { g_Ini.CustInfo_enable = 0; },
     [](const PageDevice& p) { return !p.m_editCustInfo.bEnabled && p.m_editCustInfo.bReadOnly; },
     [](const PageDevice& p) { return p.m_chkCustInfo.bEnabled; }},
    // The fixture test stays on; signal line testing alone decides.
    {"SignalLineTestOff", [] { g_Ini.signal_line_test_enable = 0; },
     [](const PageDevice& p) {
       return !p.m_chkUSB20.bEnabled && !p.m_chkUSB30.bEnabled && !p.m_chkUSB31.bEnabled &&
              !p.m_chkPort1.bEnabled && !p.m_chkPort2.bEnabled && !p.m_editTimeOut.bEnabled &&
              p.m_editTimeOut.bReadOnly;
     },
     [](const PageDevice& p) {
       return p.m_chkFixtureTest.bEnabled && p.m_chkFixtureTest.bChecked;
     }},
    {"ManualSettingOff", [] { g_PageDevice.m_bManualRegEnable = 0; },
     [](const PageDevice& p) { return !p.m_btnRegSetting.bEnabled; },
     [](const PageDevice& p) { return p.m_chkManualSetting.bEnabled; }},
};

class SwitchTest : public PageDeviceTest, public ::testing::WithParamInterface<SwitchCase> {};

// The order matters: every switch on, one switched off, then Unlock, so the fill sees exactly one
// switch off.
TEST_P(SwitchTest, SettingOffDisablesItsControlsOnly) {
  AllSwitchesOn();
  page_.m_bManualRegEnable = 1;
  GetParam().switch_off();
  Unlock();
  EXPECT_TRUE(GetParam().disabled(page_));
  EXPECT_TRUE(GetParam().others_on(page_));
}

INSTANTIATE_TEST_SUITE_P(Settings, SwitchTest, ::testing::ValuesIn(kSwitchCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(PageDeviceTest, CheckBoxesToggleTheirGroupsAndSettings) {
  Unlock();
  // Each click writes its switch to g_Ini and enables or disables its group immediately, without
  // waiting for a fill.
  page_.OnBnClickedFWUpdateEnable(true);
  EXPECT_TRUE(page_.m_btnFWBrowse.bEnabled && page_.m_cbFW.bEnabled);
  EXPECT_EQ(1, g_Ini.fw_update_enable);
  page_.OnBnClickedSubSysEnable(true);
  EXPECT_TRUE(page_.m_editSVID.bEnabled && !page_.m_editSVID.bReadOnly);
  EXPECT_EQ(1, g_Ini.subsys_enable);
  page_.OnBnClickedCheckPcispeedenable(true);
  EXPECT_TRUE(page_.m_cbPcieSpeed.bEnabled);
  page_.OnBnClickedCheckCustInfoEnable(true);
  EXPECT_TRUE(page_.m_editCustInfo.bEnabled && !page_.m_editCustInfo.bReadOnly);
  page_.OnBnCheckManualSetingEnable(true);
  EXPECT_EQ(1, page_.m_bManualRegEnable);
  EXPECT_TRUE(page_.m_btnRegSetting.bEnabled);
  // Checking the fixture test box is enough to enable the speed boxes and make the time-out
  // writable.
  page_.OnBnClickedCheckMainFixturetest(true);
  EXPECT_TRUE(page_.m_chkUSB31.bEnabled && !page_.m_editTimeOut.bReadOnly);

  page_.OnBnClickedFWUpdateEnable(false);
  page_.OnBnClickedSubSysEnable(false);
  page_.OnBnClickedCheckPcispeedenable(false);
  page_.OnBnClickedCheckCustInfoEnable(false);
  page_.OnBnCheckManualSetingEnable(false);
  page_.OnBnClickedCheckMainFixturetest(false);
  EXPECT_FALSE(page_.m_btnFWBrowse.bEnabled || page_.m_cbFW.bEnabled);
  EXPECT_TRUE(!page_.m_editSVID.bEnabled && page_.m_editSSID.bReadOnly);
  EXPECT_FALSE(page_.m_cbPcieSpeed.bEnabled);
  EXPECT_TRUE(!page_.m_editCustInfo.bEnabled && page_.m_editCustInfo.bReadOnly);
  EXPECT_EQ(0, page_.m_bManualRegEnable);
  EXPECT_FALSE(page_.m_btnRegSetting.bEnabled);
  EXPECT_FALSE(page_.m_chkUSB31.bEnabled);
  // A sum of zero checks all five switches at once, given that none of them holds a negative
  // value.
  EXPECT_EQ(0, g_Ini.fw_update_enable + g_Ini.subsys_enable + g_Ini.PCISPEED_enable +
                   g_Ini.CustInfo_enable + g_Ini.fixture_test_enable);
}

// The boxes map to bits: USB20 0x01, USB30 0x02, USB31 0x04, port 1 0x01, port 2 0x02. Speed goes
// 0x08 | 0x01 | 0x04 = 0x0D, then 0x0D with 0x01 cleared and 0x02 set gives 0x0E. Port goes 0x01 |
// 0x02 = 0x03, then drops 0x01 to 0x02.
TEST_F(PageDeviceTest, SpeedAndPortBoxesSetAndClearOnlyTheirBits) {
  g_Ini.test_speed = 0x08;  // a bit no box shows
  g_Ini.test_port = 0x01;
  page_.OnBnClickedCheckMainUSB20(true);
  page_.OnBnClickedCheckMainUSB31(true);
  page_.OnBnClickedCheckMainPort2(true);
  EXPECT_EQ(0x0D, g_Ini.test_speed);
  EXPECT_EQ(0x03, g_Ini.test_port);
  page_.OnBnClickedCheckMainUSB20(false);
  page_.OnBnClickedCheckMainUSB30(true);
  page_.OnBnClickedCheckMainPort1(false);
  EXPECT_EQ(0x0E, g_Ini.test_speed);
  EXPECT_EQ(0x02, g_Ini.test_port);
}

// Debug mode shows the external group; its boxes enable their port boxes and edits.
TEST_F(PageDeviceTest, DebugModeShowsTheExternalGroupAndItsBoxesGovernTheirPorts) {
  window_.debug = true;
  Unlock();
  EXPECT_TRUE(page_.m_bExternalGroupShown);
  // Debug mode enables the external box and the ExtSet button along with showing the group.
  EXPECT_TRUE(page_.m_chkExternal.bEnabled && page_.m_btnExtSet.bEnabled);
  EXPECT_FALSE(page_.m_chkBatteryCharge.bEnabled);  // External Setting is off
  page_.OnBnClickedCheckExternalEnable(true);
  EXPECT_EQ(1, g_Ini.bExternalSettingEnable);
  EXPECT_TRUE(page_.m_chkBatteryCharge.bEnabled && page_.m_chkDisablePort.bEnabled &&
              page_.m_chkDriving.bEnabled);
  // The port boxes and driving edits stay off until their own group box is checked, even with
  // External Setting on.
  EXPECT_FALSE(page_.m_chkBatteryPortA.bEnabled || page_.m_chkDisablePortB.bEnabled ||
               page_.m_editDrivingA.bEnabled);
  page_.OnBnCheckBatteryChargeEnable(true);
  page_.OnBnCheckHighSpeedCurDrivingEnable(true);
  EXPECT_TRUE(page_.m_chkBatteryPortA.bEnabled && page_.m_chkBatteryPortB.bEnabled);
  EXPECT_TRUE(page_.m_editDrivingA.bEnabled && page_.m_editDrivingB.bEnabled);
  // Disable Port A stays off because only Battery Charge and Driving were checked, not Disable
  // Port.
  EXPECT_FALSE(page_.m_chkDisablePortA.bEnabled);
  page_.OnBnClickedCheckExternalEnable(false);
  EXPECT_EQ(0, g_Ini.bExternalSettingEnable);
  EXPECT_FALSE(page_.m_chkBatteryCharge.bEnabled || page_.m_chkBatteryPortA.bEnabled ||
               page_.m_editDrivingB.bEnabled);
  EXPECT_TRUE(page_.m_chkBatteryCharge.bChecked);  // kept for the next time it is on

  page_.vDisableALLGUI();  // locking hides it again
  EXPECT_FALSE(page_.m_bExternalGroupShown);
}

TEST_F(PageDeviceTest, ButtonsCallTheWindow) {
  // Each button click makes exactly one call on the window.
  page_.OnBnClickedButtonFWInfo();
  page_.OnBnClickedButtonRegSetting();
  EXPECT_EQ(1, window_.firmware_info);
  EXPECT_EQ(1, window_.reg_dialog);
  page_.vSetWindow(nullptr);  // no window yet: nothing happens
  page_.OnBnClickedButtonFWInfo();
  EXPECT_EQ(1, window_.firmware_info);
}

// --- filling from the settings and writing back ---

// Every field the page shows set to something other than 0 / empty.
MpSettings PageRecord() {
  // Fields the page does not own (ver, init_main, loopback_test_enable, savelog_enable) are set
  // too, so WriteBackGivesTheSettingsTheFillShowed can check that they pass through untouched.
  MpSettings s;
  s.ver = 18;
  s.init_main = 2;
  s.parallel_boards_enable = 1;
  s.fw_update_enable = 1;
  // The doubled backslash is a single backslash in the stored file name.
  s.fw_binary_name = "FIRMWARE\\NVL7310.BIN";
  s.fw_check_enable = 1;
  s.signal_line_test_enable = 1;
  s.fixture_test_enable = 1;
  // 5 is 0x01 | 0x04, so the fill checks USB20 and USB31 but not USB30. Port 2 checks only the
  // second port box.
  s.test_speed = 5;
  s.test_port = 2;
  s.test_timeout = 250;
  s.loopback_test_enable = 1;
  s.subsys_enable = 1;
  s.svid = "1B21";
  s.ssid = "2142";
  s.PCISPEED_enable = 1;
  // The combo index is the speed minus one, so 2 selects entry 1, "Genx2".
  s.MAX_PCIe_SPEED = 2;
  s.CustInfo_enable = 1;
  s.CustInfo = "LINE 7 = A";
  s.savelog_enable = 1;
  s.bExternalSettingEnable = 1;
  // Port B is on and port A off, so the fill is checked box by box rather than by group.
  s.bBatteryChargeEnable = 1;
  s.bBatteryChargePortB = 1;
  s.bDisablePortEnable = 1;
  s.bDisablePortA = 1;
  s.bHsCurDrivingEnable = 1;
  s.szHsCurDrivingA = "5";
  s.szHsCurDrivingB = "3";
  return s;
}

TEST_F(PageDeviceTest, FillShowsTheSettings) {
  g_Ini.Settings() = PageRecord();
  Unlock();
  EXPECT_TRUE(page_.m_chkFWUpdateEnable.bChecked && page_.m_chkFWCheckEnable.bChecked);
  // The combo lists just the configured firmware file and selects it at index 0.
  EXPECT_EQ(std::vector<std::string>{"FIRMWARE\\NVL7310.BIN"}, page_.m_cbFW.entries);
  EXPECT_EQ(0, page_.m_cbFW.nSel);
  EXPECT_TRUE(page_.m_chkUSB20.bChecked && !page_.m_chkUSB30.bChecked && page_.m_chkUSB31.bChecked);
  EXPECT_TRUE(!page_.m_chkPort1.bChecked && page_.m_chkPort2.bChecked);
  EXPECT_TRUE(page_.m_chkParallelBoards.bChecked);
  EXPECT_EQ("250", page_.m_editTimeOut.strText);
  EXPECT_EQ("1B21", page_.m_editSVID.strText);
  EXPECT_EQ("2142", page_.m_editSSID.strText);
  EXPECT_EQ("LINE 7 = A", page_.m_editCustInfo.strText);
  EXPECT_EQ(1, page_.m_cbPcieSpeed.nSel);
  EXPECT_EQ("Genx2", page_.m_cbPcieSpeed.entries[1]);
  EXPECT_TRUE(page_.m_chkExternal.bChecked && page_.m_chkBatteryPortB.bChecked &&
              !page_.m_chkBatteryPortA.bChecked && page_.m_chkDisablePortA.bChecked);
  EXPECT_EQ("5", page_.m_editDrivingA.strText);
  // A record whose every value is acceptable produces no field messages during the fill.
  EXPECT_TRUE(sink_.texts.empty());
}

TEST_F(PageDeviceTest, WriteBackGivesTheSettingsTheFillShowed) {
  const MpSettings shown = PageRecord();
  g_Ini.Settings() = shown;
  Unlock();
  // Scramble what the page owns; the rest of the record must stay as it is.
  MpSettings other;
  other.ver = shown.ver;
  other.init_main = shown.init_main;
  other.loopback_test_enable = shown.loopback_test_enable;
  other.savelog_enable = shown.savelog_enable;
  other.svid = "FFFF";
  other.MAX_PCIe_SPEED = 9;
  g_Ini.Settings() = other;
  page_.vSetINIByGUI();
  // Compares the whole record, so an extra field written by vSetINIByGUI would also fail here.
  EXPECT_EQ(shown, g_Ini.Settings());
}

TEST_F(PageDeviceTest, TypedValuesReachTheSettingsAndSurviveAFill) {
  Unlock();
  page_.OnEnChangeEditMainSVID("abcd", {4, 4});
  // Selection index 1 is stored as speed 2, the reverse of the fill's speed-minus-one mapping.
  page_.OnCbnSelchangeComboPcieSpeed(1);
  page_.OnEnChangeEditMainTimeOut("999", {3, 3});
  page_.OnBnCheckManualSetingEnable(true);
  EXPECT_EQ("abcd", g_Ini.svid);
  EXPECT_EQ(2, g_Ini.MAX_PCIe_SPEED);
  EXPECT_EQ(999, g_Ini.test_timeout);
  const MpSettings typed = g_Ini.Settings();
  // A fill after typing reads back exactly what the handlers stored: the record is unchanged and
  // the controls show the typed values.
  page_.vSetGUIByINI();  // a page switch
  EXPECT_EQ(typed, g_Ini.Settings());
  EXPECT_EQ("abcd", page_.m_editSVID.strText);
  EXPECT_TRUE(page_.m_chkManualSetting.bChecked);
  // The manual register flag survives the fill as well as the check box does.
  EXPECT_EQ(1, page_.m_bManualRegEnable);
}

TEST_F(PageDeviceTest, PcieSpeedOutsideOneToThreeLeavesNoSelection) {
  g_Ini.PCISPEED_enable = 1;
  for (uint8_t speed : {uint8_t{0}, uint8_t{4}}) {
    SCOPED_TRACE(speed);
    // The combo is preset to 2, so a result of -1 proves the fill cleared the selection rather
    // than leaving it alone.
    page_.m_cbPcieSpeed.nSel = 2;
    g_Ini.MAX_PCIe_SPEED = speed;
    Unlock();
    EXPECT_EQ(-1, page_.m_cbPcieSpeed.nSel);
    // With no selection, the write-back leaves the out-of-range speed as it was.
    page_.vSetINIByGUI();
    EXPECT_EQ(speed, g_Ini.MAX_PCIe_SPEED);  // no selection writes nothing
  }
  // After the loop the speed is 4. Index 3 lies past the combo's list, so the handler ignores it
  // and 4 remains.
  page_.OnCbnSelchangeComboPcieSpeed(3);  // beyond the list: ignored
  EXPECT_EQ(4, g_Ini.MAX_PCIe_SPEED);
}

// A settings value the field would refuse when typed is refused on the fill, with the field's
// message, and the setting becomes empty (0 for the time-out).
struct FillCase {
  const char* name;
  std::function<void()> set;
  Field field;
  std::string message;
};

// The fill is stricter than typing: five SVID digits, a four-digit time-out or two driving digits
// are refused here with the field's message, while typing the same text cuts it to the field's
// width.
const FillCase kFillCases[] = {
    {"SvidWithLetterBeyondF", [] { g_Ini.svid = "12G4"; }, kSvid, "Invalid SVID\r\n"},
    {"SvidOfFiveDigits", [] { g_Ini.svid = "12345"; }, kSvid, "Invalid SVID\r\n"},
    {"SsidWithBlank", [] { g_Ini.ssid = "12 4"; }, kSsid, "Invalid SSID\r\n"},
    {"NegativeTimeOut", [] { g_Ini.test_timeout = -5; }, kTimeOut, "Invalid TimeOut Value\r\n"},
    {"TimeOutOfFourDigits", [] { g_Ini.test_timeout = 1000; }, kTimeOut,
     "Invalid TimeOut Value\r\n"},
    {"CustInfoOf32", [] { g_Ini.CustInfo = std::string(32, 'A'); }, kCustInfo,
     "Type Too Much Character\r\n"},
    {"DrivingOfTwoDigits", [] { g_Ini.szHsCurDrivingA = "12"; }, kDrivingA,
     "Current Driving Port A value Invalid (0-7)\r\n"},
};

class FillTest : public PageDeviceTest, public ::testing::WithParamInterface<FillCase> {};

TEST_P(FillTest, RefusedWithTheFieldsMessage) {
  GetParam().set();
  Unlock();
  EXPECT_EQ("", GetParam().field.edit().strText);
  const std::string emptied = GetParam().field.setting();
  // Strings are emptied to "", and the integer time-out becomes 0, which the Field renders as "0".
  EXPECT_TRUE(emptied == "" || emptied == "0") << emptied;
  EXPECT_EQ(std::vector<std::string>{GetParam().message}, sink_.texts);
}

INSTANTIATE_TEST_SUITE_P(Settings, FillTest, ::testing::ValuesIn(kFillCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// --- firmware list ---

class FirmwareBrowseTest : public PageDeviceTest {
 protected:
  void SetUp() override {
    // Points the program directory at the temporary folder, so the browsed-list file is written
    // there instead of beside the program.
    PageDeviceTest::SetUp();
    SetProgramDirForTest(work_.path());
  }
  void TearDown() override {
    // The program directory is cleared before the base teardown, so later tests do not write into
    // a folder that is about to be removed.
    SetProgramDirForTest("");
    PageDeviceTest::TearDown();
  }
  // Creates a one-byte file, so the path exists when browsed, and returns its full path.
  std::string Made(const std::string& name) {
    work_.Write(name, "x");
    return work_.File(name);
  }
  TempDir work_;
};

TEST_F(FirmwareBrowseTest, FiveNewestFirstAndAKnownPathInAnyCaseOnlySelected) {
  for (const char* name : {"a.bin", "b.bin", "c.bin", "d.bin", "e.bin", "f.bin"})
    ASSERT_TRUE(page_.OnBnClickedButtonFWBrowse(Made(name)));
  EXPECT_EQ(5u, page_.m_cbFW.entries.size());
  EXPECT_EQ(work_.File("f.bin"), page_.m_cbFW.entries.front());
  EXPECT_EQ(work_.File("b.bin"), page_.m_cbFW.entries.back());

  const auto before = page_.m_cbFW.entries;
  // Selecting index 3 stores that entry, c.bin in the order f, e, d, c, b, as the firmware file
  // name.
  page_.OnCbnSelchangeComboFW(3);
  EXPECT_EQ(before[3], g_Ini.fw_binary_name);
  const std::string upper = Made("C.BIN");
  // C.BIN matches the listed c.bin except in case. The list and its order stay as they were, the
  // selection becomes 0, and the setting takes the path as browsed, in upper case.
  ASSERT_TRUE(page_.OnBnClickedButtonFWBrowse(upper));
  EXPECT_EQ(before, page_.m_cbFW.entries);
  EXPECT_EQ(0, page_.m_cbFW.nSel);
  EXPECT_EQ(upper, g_Ini.fw_binary_name);
  std::string listed;
  for (const auto& entry : before)
    listed += entry + "\r\n";
  // The browsed-list file holds each entry followed by "\r\n", in list order.
  EXPECT_EQ(listed, work_.Read(kBrowsedListFileName));
}

TEST_F(FirmwareBrowseTest, MissingFileOrCancelChangesNothing) {
  g_Ini.fw_binary_name = "fw.bin";
  // The fill makes fw.bin the combo's only entry, so any change by a failed browse would show.
  page_.vSetGUIByINI();
  const std::string missing = work_.File("none.bin");
  // A path that does not exist returns false with one message; an empty path, as from a cancelled
  // dialog, returns false without any message.
  EXPECT_FALSE(page_.OnBnClickedButtonFWBrowse(missing));
  EXPECT_FALSE(page_.OnBnClickedButtonFWBrowse(""));
  EXPECT_EQ(std::vector<std::string>{"fw.bin"}, page_.m_cbFW.entries);
  EXPECT_EQ("fw.bin", g_Ini.fw_binary_name);
  EXPECT_EQ(std::vector<std::string>{missing + " File/Path is not exist"}, sink_.texts);
  // A failed browse never offers Start.
  EXPECT_EQ(0, window_.start_enabled);
}

TEST_F(FirmwareBrowseTest, StartIsOfferedOnlyWithAHostPresent) {
  ASSERT_TRUE(page_.OnBnClickedButtonFWBrowse(Made("a.bin")));
  EXPECT_EQ(0, window_.start_enabled);
  // A browse offers Start only when the host count is nonzero, so setting the count directly is
  // enough here.
  g_Utility.m_ucHostCount = 1;
  ASSERT_TRUE(page_.OnBnClickedButtonFWBrowse(Made("b.bin")));
  EXPECT_EQ(1, window_.start_enabled);
}

// --- ExtSet on a simulated station ---

class ExtSetTest : public SimStationTest {
 protected:
  void SetUp() override {
    // Resets the settings and the page and attaches the fake window and sink. The host table is
    // filled by the scan in Station.
    g_Ini.vResetForTest();
    g_PageDevice.vResetForTest();
    g_PageDevice.vSetWindow(&window_);
    SetMessageSink(&sink_);
  }
  void TearDown() override {
    SetMessageSink(nullptr);
    g_PageDevice.vResetForTest();
    g_Ini.vResetForTest();
    SimStationTest::TearDown();
  }
  // Boards on buses 1, 2, 3 of the given families; `third_extra` goes to the third board.
  void Station(const std::string& families, const std::string& third_extra = "") {
    std::string json = R"({"boards": [)";
    for (size_t i = 0; i < families.size(); ++i) {
      json += (i ? "," : "") + std::string(R"({"location": ")") + std::to_string(i + 1) +
              R"(:0:0", "family": ")" + families[i] + "\"" + (i == 2 ? third_extra : "") + "}";
    }
    LoadStation(json + "]}");
    // The scan fills the host table that ExtSet walks; a nonzero result stops the test here.
    ASSERT_EQ(g_Discovery.ScanPciBus(""), 0);
    // Clears the recorded I/O calls, so Commands sees only what ExtSet sends, not the scan's
    // traffic.
    io()->Clear();
  }
  // Reads count bytes of the board's data space starting at address, one PeekData call per byte.
  std::vector<uint8_t> Peek(uint8_t bus, uint32_t address, size_t count) {
    std::vector<uint8_t> bytes;
    for (size_t k = 0; k < count; ++k)
      bytes.push_back(Board(bus)->PeekData(address + static_cast<uint32_t>(k)));
    return bytes;
  }
  // The mailbox commands sent to any board.
  std::vector<std::string> Commands() {
    std::vector<std::string> commands;
    for (const auto& call : io()->Calls())
      if (call.rfind("WriteCmdALL(", 0) == 0) commands.push_back(call);
    return commands;
  }

  PageDevice& page_ = g_PageDevice;
  FakePageWindow window_;
  CaptureSink sink_;
};

// The byte sequences expected at EXT_KEY_ADDR after ExtSet, with External Setting on and off
// respectively.
const std::vector<uint8_t> kKeyOn = {0x78, 0x56, 0x34, 0x12};
const std::vector<uint8_t> kKeyOff = {0x55, 0xAA, 0x55, 0xAA};

TEST_F(ExtSetTest, FirstFamilyOnlyWritesNothing) {
  Station("AA");
  // A station with only first-family boards has nothing for ExtSet; it returns false with the
  // no-device message and sends no command.
  EXPECT_FALSE(page_.OnBnClickedButtonExtSet());
  EXPECT_EQ(std::vector<std::string>{"\r\nNo NVL 830 Device!!\r\n"}, sink_.texts);
  EXPECT_TRUE(Commands().empty());
}

TEST_F(ExtSetTest, NoHostAtAll) {
  // With no station loaded and no scan, the host table is empty, and ExtSet reports the same
  // message.
  EXPECT_FALSE(page_.OnBnClickedButtonExtSet());
  EXPECT_EQ(std::vector<std::string>{"\r\nNo NVL 830 Device!!\r\n"}, sink_.texts);
}

TEST_F(ExtSetTest, ExternalOffWritesTheOffKeyToEachSecondFamilyHost) {
  Station("BAB");
  // Each second-family host gets the off key while the first-family board at bus 2 is left alone.
  // Two identical commands are sent, and a single success message covers the whole run.
  EXPECT_TRUE(page_.OnBnClickedButtonExtSet());
  EXPECT_EQ(kKeyOff, Peek(1, EXT_KEY_ADDR, 4));
  EXPECT_EQ(kKeyOff, Peek(3, EXT_KEY_ADDR, 4));
  EXPECT_NE(kKeyOff, Peek(2, EXT_KEY_ADDR, 4));
  const std::string off_key = Cmd(CMD_WRITE_MEMORY, SPACE_DATA, 4, EXT_KEY_ADDR, 0xAA55AA55, 0);
  EXPECT_EQ(std::vector<std::string>({off_key, off_key}), Commands());
  EXPECT_EQ(std::vector<std::string>{kExtSetSuccessText}, sink_.texts);
}

TEST_F(ExtSetTest, ExternalOnWritesKeyPortsAndDriving) {
  // The settings are built through the page's own handlers, as a user would, rather than written
  // into g_Ini directly.
  Station("B");
  window_.debug = true;
  page_.vEnableALLGUI();
  page_.OnBnClickedCheckExternalEnable(true);
  page_.OnBnCheckBatteryChargeEnable(true);
  page_.OnBnClickedCheckBatteryPortA(true);
  page_.OnBnClickedCheckMainDisableEnable(true);
  page_.OnBnClickedCheckDisablePortB(true);
  page_.OnBnCheckHighSpeedCurDrivingEnable(true);
  page_.OnEnChangeEditMainHSCURDRIVING_A("5", {1, 1});
  page_.OnEnChangeEditMainHSCURDRIVING_B("3", {1, 1});
  EXPECT_TRUE(page_.OnBnClickedButtonExtSet());
  EXPECT_EQ(kKeyOn, Peek(1, EXT_KEY_ADDR, 4));
  // The port control byte holds only the flags whose boxes were checked: battery charge on port A
  // and disable on port B.
  EXPECT_EQ(EXT_BATTERY_CHARGE_A | EXT_DISABLE_PORT_B, Peek(1, EXT_PORT_CTRL_ADDR, 1)[0]);
  // Port B's driving value sits above bit 3 and port A's in the low three bits, so 3 and 5 give (3
  // << 3) | 5 = 29.
  EXPECT_EQ((3 << 3) | 5, Peek(1, EXT_HS_DRIVING_ADDR, 1)[0]);
}

// Port boxes of a group that is off count for nothing; driving that is off is not written and
// stays off.
TEST_F(ExtSetTest, GroupsThatAreOffWriteNothingOfTheirs) {
  Station("B");
  // 0xEE is a marker: any driving write would replace it.
  Board(1)->PokeData(EXT_HS_DRIVING_ADDR, 0xEE);
  // Only External Setting is on; the Battery Charge, Disable Port and Driving group switches keep
  // their reset values, so the port flags and the driving value set here must be ignored.
  g_Ini.bExternalSettingEnable = 1;
  g_Ini.bBatteryChargePortA = g_Ini.bBatteryChargePortB = 1;
  g_Ini.bDisablePortA = 1;
  g_Ini.szHsCurDrivingA = "7";
  EXPECT_TRUE(page_.OnBnClickedButtonExtSet());
  EXPECT_EQ(0, Peek(1, EXT_PORT_CTRL_ADDR, 1)[0]);
  EXPECT_EQ(0xEE, Peek(1, EXT_HS_DRIVING_ADDR, 1)[0]);
  // ExtSet also leaves the driving switch as it was.
  EXPECT_EQ(0, g_Ini.bHsCurDrivingEnable);
}

TEST_F(ExtSetTest, FailedWriteStopsBeforeTheNextHost) {
  // Three second-family boards. The third answers command 0x23 with an error, and the first host's
  // index is blanked so ExtSet skips it.
  Station("BBB", R"(, "faults": [{"effect": "error", "command": "0x23"}])");
  g_Utility.m_HostInfo[0].ucIndex = HOST_INDEX_NONE;  // the first board left the table
  // Board 2 receives the off key, and then board 3's error makes ExtSet return false with only the
  // error text; no success message follows.
  EXPECT_FALSE(page_.OnBnClickedButtonExtSet());
  EXPECT_EQ(std::vector<std::string>{kExtSetErrorText}, sink_.texts);
  EXPECT_NE(kKeyOff, Peek(1, EXT_KEY_ADDR, 4));
  EXPECT_EQ(kKeyOff, Peek(2, EXT_KEY_ADDR, 4));
}

}  // namespace
}  // namespace nvl::test
