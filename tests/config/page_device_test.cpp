// The device settings page: typing rules of its fields, enabling rules, filling from the settings
// and writing back, the firmware list, and ExtSet on a simulated station.
#include "config/page_device.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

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

class FakePageWindow : public PageDeviceWindow {
 public:
  bool bSilent() const override { return silent; }
  bool bDebugMode() const override { return debug; }
  void vEnableStartGUI() override { ++start_enabled; }
  void vShowFirmwareInfo() override { ++firmware_info; }
  void vShowRegSettingDialog() override { ++reg_dialog; }
  bool silent = false;
  bool debug = false;
  int start_enabled = 0;
  int firmware_info = 0;
  int reg_dialog = 0;
};

// Fresh page, settings, host table and message sink for every scenario.
class PageDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_Ini.vResetForTest();
    g_Utility.vResetForTest();
    g_PageDevice.vResetForTest();
    g_PageDevice.vSetWindow(&window_);
    SetMessageSink(&sink_);
  }
  void TearDown() override {
    SetMessageSink(nullptr);
    g_PageDevice.vResetForTest();
    g_Utility.vResetForTest();
    g_Ini.vResetForTest();
  }
  // The window's order after an INI load or a run: enable the page, then fill it.
  static void Unlock() {
    g_PageDevice.vEnableALLGUI();
    g_PageDevice.vSetGUIByINI();
  }

  PageDevice& page_ = g_PageDevice;
  FakePageWindow window_;
  CaptureSink sink_;
};

// --- typing rules ---

// One validated field: its handler, its control and the setting it writes, as text.
struct Field {
  const char* name;
  void (PageDevice::*handler)(const std::string&, TextSel);
  EditState PageDevice::*edit;
  std::function<std::string()> setting;
};

const Field kSvid{"Svid", &PageDevice::OnEnChangeEditMainSVID, &PageDevice::m_editSVID,
                  [] { return g_Ini.svid; }};
const Field kSsid{"Ssid", &PageDevice::OnEnChangeEditMainSSID, &PageDevice::m_editSSID,
                  [] { return g_Ini.ssid; }};
const Field kTimeOut{"TimeOut", &PageDevice::OnEnChangeEditMainTimeOut, &PageDevice::m_editTimeOut,
                     [] { return std::to_string(g_Ini.test_timeout); }};
const Field kCustInfo{"CustInfo", &PageDevice::OnEnChangeEditMainCustInfo,
                      &PageDevice::m_editCustInfo, [] { return g_Ini.CustInfo; }};
const Field kDrivingA{"DrivingA", &PageDevice::OnEnChangeEditMainHSCURDRIVING_A,
                      &PageDevice::m_editDrivingA, [] { return g_Ini.szHsCurDrivingA; }};
const Field kDrivingB{"DrivingB", &PageDevice::OnEnChangeEditMainHSCURDRIVING_B,
                      &PageDevice::m_editDrivingB, [] { return g_Ini.szHsCurDrivingB; }};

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

const std::string k31(31, 'q');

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

class TypingTest : public PageDeviceTest, public ::testing::WithParamInterface<TypingCase> {};

TEST_P(TypingTest, KeepsAllowedTextAndCaretElseEmptiesFieldAndSetting) {
  const TypingCase& c = GetParam();
  // The setting holds something else before, so a handler that stores nothing is caught.
  g_Ini.svid = g_Ini.ssid = g_Ini.CustInfo = g_Ini.szHsCurDrivingA = g_Ini.szHsCurDrivingB = "5";
  g_Ini.test_timeout = 5;
  (page_.*c.field.handler)(c.typed, c.sel);
  const EditState& edit = page_.*c.field.edit;
  EXPECT_EQ(c.kept, edit.strText);
  EXPECT_EQ(c.kept_sel, edit.sel);
  EXPECT_EQ(c.setting, c.field.setting());
  if (c.message.empty()) {
    EXPECT_TRUE(sink_.texts.empty());
  } else {
    EXPECT_EQ(std::vector<std::string>{c.message}, sink_.texts);
  }
}

INSTANTIATE_TEST_SUITE_P(Fields, TypingTest, ::testing::ValuesIn(kTypingCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(PageDeviceTest, TypingSvidOneCharacterAtATimeStopsAtTheFirstBadOne) {
  std::string text;
  for (char c : std::string("1B2X")) {
    text += c;
    page_.OnEnChangeEditMainSVID(text, {text.size(), text.size()});
    if (c != 'X') {
      EXPECT_EQ(text, g_Ini.svid);
      EXPECT_TRUE(sink_.texts.empty());
    }
    text = page_.m_editSVID.strText;  // what the control shows now
  }
  EXPECT_EQ("", page_.m_editSVID.strText);
  EXPECT_EQ("", g_Ini.svid);
  EXPECT_EQ(std::vector<std::string>{"Invalid SVID\r\n"}, sink_.texts);
}

// In silent mode nobody closes a box: every field's message goes to standard output.
TEST_F(PageDeviceTest, SilentModePrintsEveryFieldMessage) {
  window_.silent = true;
  testing::internal::CaptureStdout();
  page_.OnEnChangeEditMainTimeOut("x", {});
  page_.OnEnChangeEditMainSVID("x", {});
  page_.OnEnChangeEditMainSSID("x", {});
  page_.OnEnChangeEditMainCustInfo(std::string(40, 'a'), {});
  EXPECT_EQ("Invalid TimeOut Value\r\nInvalid SVID\r\nInvalid SSID\r\nType Too Much Character\r\n",
            testing::internal::GetCapturedStdout());
  EXPECT_TRUE(sink_.texts.empty());
}

}  // namespace
}  // namespace nvl::test
