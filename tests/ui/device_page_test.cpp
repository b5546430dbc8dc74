// The device settings page and the register setting dialog on Qt's offscreen platform: the real
// widgets over their state objects, driven by key presses and clicks as an operator would.
#include "ui/device_page.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "app/main_dlg.h"
#include "config/ini.h"
#include "config/page_device.h"
#include "discovery/utility.h"
#include "firmware/reg_settings.h"
#include "platform/message_sink.h"
#include "platform/program_paths.h"
#include "support/capture_sink.h"
#include "support/sim_fixture.h"
#include "ui/offscreen_app.h"
#include "ui/reg_setting_dialog.h"

namespace nvl::test {
namespace {

// Sends a key press and then its release with sendEvent, so the widget has handled both before
// this returns. `text` is what a line edit inserts; `key` alone inserts nothing.
void Press(QWidget* widget, int key, const QString& text = {},
           Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
  QApplication::sendEvent(widget, &press);
  QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
  QApplication::sendEvent(widget, &release);
}

// Types `text` key by key at the edit's caret.
void Type(QLineEdit* edit, const QString& text) {
  // The key code is the upper-cased character, while the text keeps the case as typed. So "b"
  // presses the B key and inserts "b", as a keyboard without Shift would.
  for (const QChar c : text)
    Press(edit, c.toUpper().unicode(), QString(c));
}

// Selects the edit's text and types `text` over it.
void Retype(QLineEdit* edit, const QString& text) {
  // Selecting all first makes the first typed key replace the whole text instead of appending to
  // it.
  edit->selectAll();
  Type(edit, text);
}

// Parameterised cases are named by their `name`.
struct CaseName {
  template <typename Param>
  std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
    // gtest appends this to the instantiation name. Each table's names must therefore be distinct
    // and use only letters, digits and underscores.
    return info.param.name;
  }
};

// Cases print as their names.
template <typename Case>
requires std::is_same_v<decltype(Case::name), const char*>
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// The control named `name` below `root` (a failure when there is none).
template <typename W>
W* Find(QWidget* root, const QString& name) {
  // findChild searches all descendants, not only direct children. On a miss it records a failure
  // and still returns null, which is why callers that go on to use the widget assert on it first.
  W* w = root->findChild<W*>(name);
  EXPECT_NE(w, nullptr) << name.toStdString();
  return w;
}

// The main window as the page sees it; only the debug mode matters here.
class RecordingPageWindow : public PageDeviceWindow {
 public:
  bool bSilent() const override { return false; }
  // Tests set `debug` and then call Unlock so that the page reads the new mode.
  bool bDebugMode() const override { return debug; }
  void vEnableStartGUI() override {}
  void vShowFirmwareInfo() override {}
  void vShowRegSettingDialog() override {}
  bool debug = false;
};

// --- the device settings page ---

// A page over fresh settings with every switch of the page on, enabled as after unlocking.
class DevicePageTest : public WidgetTest {
 protected:
  void SetUp() override {
    WidgetTest::SetUp();
    // The switches are set before Unlock, so vSetGUIByINI finds every box checked. PageSwitchTest
    // asserts that starting state.
    g_Ini.fw_update_enable = g_Ini.subsys_enable = g_Ini.PCISPEED_enable = 1;
    g_Ini.CustInfo_enable = g_Ini.signal_line_test_enable = g_Ini.fixture_test_enable = 1;
    g_Ini.fw_binary_name = "fw.bin";
    // Turns on the manual setting switch (box 1256), whose dependent control is 1080.
    page_.m_bManualRegEnable = 1;
    page_.vSetWindow(&window_);
    Unlock();
    // The view is built last, over a page that is already enabled and filled, so its first state
    // is the unlocked one.
    view_ = std::make_unique<ui::DevicePage>(page_);
  }
  void TearDown() override {
    // Destroys the view explicitly before the base teardown runs.
    view_.reset();
    WidgetTest::TearDown();
  }
  // The window's order after an INI load: enable the page, then fill it.
  void Unlock() {
    // Enabling comes before filling. Tests call this again after changing window_.debug so the
    // debug-mode group follows the new mode.
    page_.vEnableALLGUI();
    page_.vSetGUIByINI();
  }
  template <typename W>
  W* Control(int id) {
    // Controls are named "ctl_" plus their id, e.g. 1025 looks up "ctl_1025".
    return Find<W>(view_.get(), QString("ctl_%1").arg(id));
  }

  PageDevice page_;
  RecordingPageWindow window_;
  std::unique_ptr<ui::DevicePage> view_;
};

// Typing into a validated field: the page's rule decides, the widget shows its text and caret.
struct TypingCase {
  const char* name;
  int id;
  const char* keys;  // typed over the field's text; '<' moves the caret one to the left
  // The field's text after the keys and a render.
  const char* shown;
  // The caret position after the keys.
  int caret;
  const char* message;       // shown with "\r\n"; nullptr: none
  std::string (*setting)();  // the setting the field writes, as text
  // What `setting` must return after typing; nothing else commits the field.
  const char* stored;
};

// Plain functions so a TypingCase can hold a pointer to one. They read g_Ini only when the check
// runs, after the keys.
std::string Svid() {
  return g_Ini.svid;
}
std::string Ssid() {
  return g_Ini.ssid;
}
std::string TimeOut() {
  return std::to_string(g_Ini.test_timeout);
}

// Trace of "12<a": typing 1 and 2 gives "12" with the caret at 2, Left moves it to 1, and 'a' is
// inserted there, giving "1a2" with the caret at 2. "12345" keeps "1234". In "12<z" a forbidden
// key at the caret empties the whole field. "5x" in the time-out field leaves its setting at 0.
const TypingCase kTypingCases[] = {
    {"SvidForbiddenCharacterEmptiesTheField", 1025, "1B2X", "", 0, kInvalidSvidText, Svid, ""},
    {"SvidFirstCharacterForbidden", 1025, "X", "", 0, kInvalidSvidText, Svid, ""},
    {"SvidForbiddenCharacterInTheMiddle", 1025, "12<z", "", 0, kInvalidSvidText, Svid, ""},
    {"SvidHexDigitsAreKeptAsTyped", 1025, "1b2f", "1b2f", 4, nullptr, Svid, "1b2f"},
    {"SvidInsertKeepsTheCaretWhereItWas", 1025, "12<a", "1a2", 2, nullptr, Svid, "1a2"},
    {"SvidTakesFourCharacters", 1025, "12345", "1234", 4, nullptr, Svid, "1234"},
    {"SsidForbiddenCharacterEmptiesTheField", 1026, "AG", "", 0, kInvalidSsidText, Ssid, ""},
    {"TimeOutLetterEmptiesTheField", 1022, "5x", "", 0, kInvalidTimeOutText, TimeOut, "0"},
    {"TimeOutInsertKeepsTheCaretWhereItWas", 1022, "19<0", "109", 2, nullptr, TimeOut, "109"},
};

class PageTypingTest : public DevicePageTest, public ::testing::WithParamInterface<TypingCase> {};

TEST_P(PageTypingTest, ShowsWhatTheFieldsRuleKeptWithItsCaret) {
  const TypingCase& c = GetParam();
  auto* edit = Control<QLineEdit>(c.id);
  ASSERT_NE(edit, nullptr);
  // Replaces whatever the fill put there, as Retype does, but key by key so '<' can be handled.
  edit->selectAll();
  for (const char* key = c.keys; *key != '\0'; ++key) {
    if (*key == '<') {
      Press(edit, Qt::Key_Left);
    } else {
      Type(edit, QString(QChar(*key)));
    }
  }
  view_->vRender();  // a tick changes nothing
  EXPECT_EQ(c.shown, edit->text().toStdString());
  EXPECT_EQ(c.caret, edit->cursorPosition());
  // The sink records each message with "\r\n" appended; a null message means the sink must stay
  // empty.
  const std::vector<std::string> shown_messages =
      c.message == nullptr ? std::vector<std::string>{}
                           : std::vector{std::string(c.message) + "\r\n"};
  EXPECT_EQ(shown_messages, sink_.texts);
  EXPECT_EQ(c.stored, c.setting());
}

INSTANTIATE_TEST_SUITE_P(Fields, PageTypingTest, ::testing::ValuesIn(kTypingCases), CaseName());

// Checks that a render keeps the operator's text and caret, while a fill from settings replaces
// the text.
TEST_F(DevicePageTest, ATickLeavesTheOperatorsCaretAndAFillShowsTheSettings) {
  auto* svid = Control<QLineEdit>(1025);
  ASSERT_NE(svid, nullptr);
  Type(svid, "12ab");
  // Home puts the caret at 0. The following render must not move it back to the end of the text.
  Press(svid, Qt::Key_Home);
  view_->vRender();
  EXPECT_EQ(0, svid->cursorPosition());
  EXPECT_EQ("12ab", svid->text());

  // Changing g_Ini alone does not reach the widget; the page has to be filled again before the
  // render shows "CDEF".
  g_Ini.svid = "CDEF";
  page_.vSetGUIByINI();
  view_->vRender();
  EXPECT_EQ("CDEF", svid->text());
}

// A switch of the page and the controls it enables.
struct SwitchCase {
  const char* name;
  int box;
  std::vector<int> dependents;
};

// Each box id comes with the controls it enables. An edit among them must also turn read-only when
// the box is cleared.
const SwitchCase kSwitchCases[] = {
    {"FwUpdateEnable", 1024, {1001, 1002}},
    {"SubSys", 1227, {1025, 1026}},
    {"PciSpeedEnable", 1125, {1126}},
    {"CustomerInformation", 1258, {1257}},
    {"ManualSetting", 1256, {1080}},
    {"SignalLineTest", 1023, {1018, 1019, 1118, 1020, 1021, 1022}},
};

class PageSwitchTest : public DevicePageTest, public ::testing::WithParamInterface<SwitchCase> {
 protected:
  // Enabled, and for an edit writable; or disabled and read-only.
  void ExpectOpen(bool open) {
    for (int id : GetParam().dependents) {
      auto* w = Control<QWidget>(id);
      ASSERT_NE(w, nullptr);
      EXPECT_EQ(open, w->isEnabled()) << id;
      // The cast is null for combo and check boxes, so only line edits are checked for read-only.
      if (auto* edit = qobject_cast<QLineEdit*>(w)) {
        EXPECT_EQ(!open, edit->isReadOnly()) << id;
      }
    }
  }
};

TEST_P(PageSwitchTest, UncheckingDisablesItsControlsAndCheckingEnablesThem) {
  auto* box = Control<QCheckBox>(GetParam().box);
  ASSERT_NE(box, nullptr);
  // SetUp enabled every switch, so each box starts checked. Two clicks take it off and back on.
  ASSERT_TRUE(box->isChecked());
  ExpectOpen(true);
  box->click();
  EXPECT_FALSE(box->isChecked());
  ExpectOpen(false);
  box->click();
  EXPECT_TRUE(box->isChecked());
  ExpectOpen(true);
}

INSTANTIATE_TEST_SUITE_P(Switches, PageSwitchTest, ::testing::ValuesIn(kSwitchCases), CaseName());

TEST_F(DevicePageTest, ClickedBoxesAndChosenEntriesWriteTheirSettings) {
  // These boxes start unchecked, so one click each sets their setting to 1.
  Control<QCheckBox>(1255)->click();  // FW Check Enable
  Control<QCheckBox>(1118)->click();  // USB 3.1
  Control<QCheckBox>(1301)->click();  // Boards in Parallel
  // Index 1 of the speed list is expected to store MAX_PCIe_SPEED 2 and show "Genx2".
  Control<QComboBox>(1126)->setCurrentIndex(1);
  EXPECT_EQ(1, g_Ini.fw_check_enable);
  EXPECT_EQ(1, g_Ini.parallel_boards_enable);
  EXPECT_EQ(0x04, g_Ini.test_speed);
  EXPECT_EQ(2, g_Ini.MAX_PCIe_SPEED);
  EXPECT_EQ("Genx2", Control<QComboBox>(1126)->currentText());
}

// The debug-mode group.
struct DebugModeCase {
  const char* name;
  bool debug;
};

class ExternalGroupTest : public DevicePageTest,
                          public ::testing::WithParamInterface<DebugModeCase> {};

TEST_P(ExternalGroupTest, ShownOnlyInDebugModeUntilThePageIsDisabled) {
  window_.debug = GetParam().debug;
  Unlock();
  view_->vRender();
  for (const char* name : {"ctl_1132", "ctl_1028", "ctl_1035", "ctl_ExtSet"}) {
    auto* w = Find<QWidget>(view_.get(), name);
    ASSERT_NE(w, nullptr);
    // isVisibleTo is relative to the view, so the check works without the view being shown on a
    // screen.
    EXPECT_EQ(GetParam().debug, w->isVisibleTo(view_.get())) << name;
  }
  EXPECT_TRUE(Control<QWidget>(1024)->isVisibleTo(view_.get()));
  // Disabling the page hides the group even in debug mode.
  page_.vDisableALLGUI();
  view_->vRender();
  EXPECT_FALSE(Control<QWidget>(1132)->isVisibleTo(view_.get()));
}

INSTANTIATE_TEST_SUITE_P(Modes, ExternalGroupTest,
                         ::testing::Values(DebugModeCase{"NormalMode", false},
                                           DebugModeCase{"DebugMode", true}),
                         CaseName());

TEST_F(DevicePageTest, ExternalSettingOpensItsBoxesInDebugMode) {
  window_.debug = true;
  Unlock();
  view_->vRender();
  // Battery Charge (1028) stays disabled until External Setting (1132) is checked, and 1229 stays
  // disabled until Battery Charge is checked.
  EXPECT_FALSE(Control<QCheckBox>(1028)->isEnabled());
  Control<QCheckBox>(1132)->click();
  EXPECT_EQ(1, g_Ini.bExternalSettingEnable);
  EXPECT_TRUE(Control<QCheckBox>(1028)->isEnabled());
  EXPECT_FALSE(Control<QCheckBox>(1229)->isEnabled());
  Control<QCheckBox>(1028)->click();  // Battery Charge
  EXPECT_TRUE(Control<QCheckBox>(1229)->isEnabled());
  Control<QCheckBox>(1042)->click();  // Driving Enable
  // 9 is outside the 0-7 range, so typing it brings the message.
  Type(Control<QLineEdit>(1035), "9");
  EXPECT_EQ(std::vector<std::string>{"Current Driving Port A value Invalid (0-7)\r\n"},
            sink_.texts);
}

// The firmware browser: what it returns goes to the page's handler.
struct BrowseCase {
  const char* name;
  const char* file;  // made in the program's directory; empty: none
  // What the browser returns, made into a path inside the work folder. An empty name stands for a
  // cancelled browse.
  const char* chosen;
  // Whether the chosen path becomes the first entry and the stored firmware name.
  bool taken;
  bool message;
};

// In the last case "none.bin" is returned but never created. The list keeps only "fw.bin", and one
// message is shown.
const BrowseCase kBrowseCases[] = {
    {"ChosenFileGoesOnTop", "new.bin", "new.bin", true, false},
    {"CancelledChangesNothing", "", "", false, false},
    {"MissingFileIsRefusedWithItsMessage", "", "none.bin", false, true},
};

class PageBrowseTest : public DevicePageTest, public ::testing::WithParamInterface<BrowseCase> {
 protected:
  void SetUp() override {
    DevicePageTest::SetUp();
    // Points the program directory at the work folder. TearDown clears it so later tests do not
    // see this folder.
    SetProgramDirForTest(work_.path());
  }
  void TearDown() override {
    SetProgramDirForTest("");
    DevicePageTest::TearDown();
  }
  TempDir work_;
};

TEST_P(PageBrowseTest, TheBrowsedPathLandsInTheList) {
  const BrowseCase& c = GetParam();
  if (*c.file != '\0') work_.Write(c.file, "x");
  const std::string chosen = *c.chosen == '\0' ? "" : work_.File(c.chosen);
  int asked = 0;
  // The stub counts calls: one click must ask the browser exactly once.
  view_->vSetBrowser([&] {
    ++asked;
    return chosen;
  });
  Control<QPushButton>(1002)->click();
  auto* list = Control<QComboBox>(1001);
  EXPECT_EQ(1, asked);
  // A taken path is inserted at index 0 above "fw.bin", giving two entries. Otherwise the list
  // keeps its single entry.
  EXPECT_EQ(c.taken ? 2 : 1, list->count());
  EXPECT_EQ(0, list->currentIndex());
  EXPECT_EQ(c.taken ? chosen : "fw.bin", list->currentText().toStdString());
  EXPECT_EQ(c.taken ? chosen : "fw.bin", g_Ini.fw_binary_name);
  EXPECT_EQ(c.message ? 1u : 0u, sink_.texts.size());
  if (c.taken) {
    // Choosing the old entry writes its name back to the setting.
    list->setCurrentIndex(1);
    EXPECT_EQ("fw.bin", g_Ini.fw_binary_name);
  }
}

INSTANTIATE_TEST_SUITE_P(Browser, PageBrowseTest, ::testing::ValuesIn(kBrowseCases), CaseName());

// --- the register setting dialog ---

class RegSettingDialogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartOffscreenApp(); }
  void SetUp() override {
    // g_SetReg is process-wide. Resetting it on both sides keeps one case's saves out of the next,
    // and the sink captures every message.
    g_SetReg.vResetForTest();
    SetMessageSink(&sink_);
  }
  void TearDown() override {
    SetMessageSink(nullptr);
    g_SetReg.vResetForTest();
  }

  CaptureSink sink_;
};

// Number 2; row 1: Bytes "2", e241, 1234; row 2: Bytes "4", `address`, a1b2c3d4.
void FillTwoRows(QWidget* dialog, const char* address) {
  Retype(Find<QLineEdit>(dialog, "ctl_Number"), "2");
  Find<QComboBox>(dialog, "ctl_Bytes1")->setCurrentIndex(1);
  Type(Find<QLineEdit>(dialog, "ctl_Address1"), "e241");
  Type(Find<QLineEdit>(dialog, "ctl_Value1"), "1234");
  Find<QComboBox>(dialog, "ctl_Bytes2")->setCurrentIndex(2);
  Type(Find<QLineEdit>(dialog, "ctl_Address2"), address);
  Type(Find<QLineEdit>(dialog, "ctl_Value2"), "a1b2c3d4");
}

void Click(QWidget* dialog, const char* name) {
  Find<QPushButton>(dialog, name)->click();
}

struct NumberCase {
  const char* name;
  const char* typed;
  int enabled_rows;
  std::vector<std::string> messages;
};

// 17 is out of range: all 16 rows stay enabled and the message is shown.
const NumberCase kNumberCases[] = {
    {"TwoEnablesRowsOneAndTwo", "2", 2, {}},
    {"ZeroEnablesNoRow", "0", 0, {}},
    {"SixteenEnablesEveryRow", "16", 16, {}},
    {"SeventeenEnablesEveryRowWithTheMessage",
     "17",
     16,
     {"Manual Setting Number Invalid (0-16)\r\n"}},
};

class RegNumberTest : public RegSettingDialogTest,
                      public ::testing::WithParamInterface<NumberCase> {};

TEST_P(RegNumberTest, EnablesTheFirstRows) {
  g_SetReg.vInitDialog();
  ui::RegSettingDialog dialog(g_SetReg);
  EXPECT_EQ("Setting Register", dialog.windowTitle());
  EXPECT_EQ("1", Find<QLineEdit>(&dialog, "ctl_Number")->text());
  Retype(Find<QLineEdit>(&dialog, "ctl_Number"), GetParam().typed);
  // Rows are numbered from 1 in the names, and each row has three controls.
  for (int k = 1; k <= REG_SETTING_MAX; ++k) {
    const bool enabled = k <= GetParam().enabled_rows;
    for (const char* column : {"ctl_Bytes%1", "ctl_Address%1", "ctl_Value%1"}) {
      auto* w = Find<QWidget>(&dialog, QString(column).arg(k));
      ASSERT_NE(w, nullptr);
      EXPECT_EQ(enabled, w->isEnabled()) << column << " " << k;
    }
  }
  EXPECT_EQ(GetParam().messages, sink_.texts);
}

INSTANTIATE_TEST_SUITE_P(Numbers, RegNumberTest, ::testing::ValuesIn(kNumberCases), CaseName());

TEST_F(RegSettingDialogTest, SaveWithValidRowsAcceptsWithTheirRecords) {
  g_SetReg.vInitDialog();
  ui::RegSettingDialog dialog(g_SetReg);
  FillTwoRows(&dialog, "50");
  // Typed lower case, the address reads back in upper case from both the box and the row state.
  EXPECT_EQ("E241", Find<QLineEdit>(&dialog, "ctl_Address1")->text());
  EXPECT_EQ("E241", g_SetReg.m_Rows[0].strAddress);  // upper-cased by the box
  Click(&dialog, "ctl_Save");
  EXPECT_EQ(QDialog::Accepted, dialog.result());
  EXPECT_EQ(2, g_SetReg.nUsableRecords());
  // The second byte is the row's byte count, 2 or 4. The address follows low byte first: E241
  // gives 0x41, 0xE2 and 50 gives 0x50, 0x00. The value follows the same way: 1234 gives 0x34,
  // 0x12 padded with zeros, and a1b2c3d4 gives D4 C3 B2 A1.
  EXPECT_EQ((RegSettingRecord{0xCC, 0x02, 0x41, 0xE2, 0x34, 0x12, 0x00, 0x00}),
            g_SetReg.m_RegSetting[0]);
  EXPECT_EQ((RegSettingRecord{0xCC, 0x04, 0x50, 0x00, 0xD4, 0xC3, 0xB2, 0xA1}),
            g_SetReg.m_RegSetting[1]);
  EXPECT_TRUE(sink_.texts.empty());
}

TEST_F(RegSettingDialogTest, AnInvalidAddressRejectsWithItsMessage) {
  g_SetReg.vInitDialog();
  ui::RegSettingDialog dialog(g_SetReg);
  // Row 1 is valid, yet the bad address in row 2 rejects the dialog and leaves no usable record.
  FillTwoRows(&dialog, "g1");
  Click(&dialog, "ctl_Save");
  EXPECT_EQ(QDialog::Rejected, dialog.result());
  EXPECT_EQ(0, g_SetReg.nUsableRecords());
  EXPECT_EQ(std::vector<std::string>{"Manual Setting Address Invalid (0-F)\r\n"}, sink_.texts);
}

// The " Reg Setting" button as the main window runs it, the real dialog modal: `operate` acts on
// the dialog once it is up.
bool RunOperated(void (*operate)(QDialog*)) {
  // vShowRegSettingDialog blocks in the modal dialog. A zero-delay timer fires inside that
  // dialog's event loop, where the visible dialog is found among the top-level widgets.
  QTimer::singleShot(0, [operate] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* dialog = dynamic_cast<ui::RegSettingDialog*>(w); dialog && dialog->isVisible()) {
        operate(dialog);
        return;
      }
    }
    ADD_FAILURE() << "no register setting dialog is up";
    // Closes any modal widget so a missing dialog fails the test instead of hanging it.
    if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
  });
  CNVL720_MPToolDlg main;
  bool accepted = false;
  // The main window's hook runs the real dialog with no parent and records whether it was
  // accepted.
  main.m_fnRegSettingDialog = [&accepted](SET_REG& reg) {
    accepted = ui::RunRegSettingDialog(reg, nullptr);
    return accepted;
  };
  main.vShowRegSettingDialog();
  return accepted;
}

void SaveTwoRows(QDialog* dialog) {
  FillTwoRows(dialog, "50");
  Click(dialog, "ctl_Save");
}

struct RunCase {
  const char* name;
  bool saved_before;  // an earlier opening saved two rows
  void (*operate)(QDialog*);
  bool accepted;
  int usable;
};

// The reopened-dialog case saves without filling anything and gets one usable record, not the two
// saved earlier. Cancel or close after an earlier save leaves none.
const RunCase kRunCases[] = {
    {"SaveWithValidRows", false, SaveTwoRows, true, 2},
    {"RefusedRowUsesNone", false,
     [](QDialog* d) {
       FillTwoRows(d, "g1");
       Click(d, "ctl_Save");
     },
     false, 0},
    {"CancelDiscardsAnEarlierSave", true, [](QDialog* d) { Click(d, "ctl_Cancel"); }, false, 0},
    {"ClosingDiscardsAnEarlierSave", true, [](QDialog* d) { d->close(); }, false, 0},
    {"ReopenedDialogStartsWithOneRow", true, [](QDialog* d) { Click(d, "ctl_Save"); }, true, 1},
};

class RegRunTest : public RegSettingDialogTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(RegRunTest, EndsWithOkOrDiscardsTheSettings) {
  const RunCase& c = GetParam();
  if (c.saved_before) {
    // The earlier opening goes through the same path and must leave two records before the case's
    // own opening runs.
    ASSERT_TRUE(RunOperated(SaveTwoRows));
    ASSERT_EQ(2, g_SetReg.nUsableRecords());
  }
  EXPECT_EQ(c.accepted, RunOperated(c.operate));
  EXPECT_EQ(c.usable, g_SetReg.nUsableRecords());
}

INSTANTIATE_TEST_SUITE_P(Openings, RegRunTest, ::testing::ValuesIn(kRunCases), CaseName());

}  // namespace
}  // namespace nvl::test
