// The Upgrade and Test pages on Qt's offscreen platform: the real widgets rendering their state
// objects and forwarding clicks and typing to them.  No station is loaded: nothing here starts a
// firmware run, a test run or a port refresh.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "config/ini.h"
#include "discovery/utility.h"
#include "firmware/upgrade.h"
#include "hw/xhci.h"
#include "platform/message_sink.h"
#include "platform/program_paths.h"
#include "support/capture_sink.h"
#include "support/recording_window.h"
#include "support/sim_fixture.h"
#include "ui/offscreen_app.h"
#include "ui/test_page.h"
#include "ui/upgrade_page.h"

namespace nvl::test {
namespace {

// Base fixture of both pages' tests: WidgetTest gives each test the offscreen application, freshly
// reset g_Ini and g_Utility, and sink_ catching every message shown. Find throws when a control is
// absent, so the test fails with that control's name instead of dereferencing a null pointer.
class PagesTest : public WidgetTest {
 protected:
  template <typename W>
  static W* Find(const QWidget* page, const QString& name) {
    W* w = page->findChild<W*>(name);
    if (w == nullptr) throw std::runtime_error("no control " + name.toStdString());
    return w;
  }
};

// --- the Upgrade page ---

class UpgradePageTest : public PagesTest {
 protected:
  // The g_Ini fields are set only after PagesTest::SetUp, because that resets g_Ini. vSetGUIByINI
  // copies them into upgrade_ before the page is built, so the page's first render shows both
  // boxes checked and fw.bin as the one list entry.
  void SetUp() override {
    PagesTest::SetUp();
    SetProgramDirForTest(dir_.path());  // where a browsed file is listed
    g_Ini.fw_update_enable = 1;
    g_Ini.fw_check_enable = 1;
    g_Ini.fw_binary_name = "fw.bin";
    upgrade_.vSetGUIByINI();
    page_ = std::make_unique<ui::UpgradePage>(upgrade_);
  }
  // The page goes first, while upgrade_, the program folder and the message sink it may use are
  // still in place; only then does the base reset the globals.
  void TearDown() override {
    page_.reset();
    SetProgramDirForTest("");
    PagesTest::TearDown();
  }
  template <typename W>
  W* Control(const char* name) {
    return Find<W>(page_.get(), name);
  }
  QComboBox* List() { return Control<QComboBox>("ctl_FirmwareList"); }
  QCheckBox* UpdateBox() { return Control<QCheckBox>("ctl_FWUpdateEnable"); }
  QCheckBox* CheckBox() { return Control<QCheckBox>("ctl_FWCheckEnable"); }
  // The list and the three buttons, which FW Update Enable switches.
  std::vector<QWidget*> FirmwareControls() {
    // The two check boxes are left out on purpose: the tests below expect them to keep other
    // enabled states than these four.
    return {List(), Control<QPushButton>("ctl_FirmwareBrowser"),
            Control<QPushButton>("ctl_FirmwareInfo"), Control<QPushButton>("ctl_FirmwareUpgrade")};
  }
  // Copies the list's texts in display order, so a comparison checks both what is listed and which
  // entry is on top.
  std::vector<QString> Entries() {
    std::vector<QString> entries;
    for (int i = 0; i < List()->count(); ++i)
      entries.push_back(List()->itemText(i));
    return entries;
  }

  TempDir dir_;
  Upgrade upgrade_;
  std::unique_ptr<ui::UpgradePage> page_;
};

// Each click goes through the page to the state and on to g_Ini. Toggling Check afterwards shows
// the two settings are independent: fw_update_enable stays 1.
TEST_F(UpgradePageTest, UpdateEnableSwitchesTheListAndButtonsAndWritesTheSetting) {
  ASSERT_TRUE(UpdateBox()->isChecked());
  for (QWidget* w : FirmwareControls())
    EXPECT_TRUE(w->isEnabled()) << w->objectName().toStdString();

  UpdateBox()->click();
  EXPECT_EQ(g_Ini.fw_update_enable, 0);
  EXPECT_FALSE(UpdateBox()->isChecked());
  for (QWidget* w : FirmwareControls())
    EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
  // The check boxes stay usable, so the operator can switch the update on again.
  EXPECT_TRUE(UpdateBox()->isEnabled());
  EXPECT_TRUE(CheckBox()->isEnabled());

  UpdateBox()->click();
  EXPECT_EQ(g_Ini.fw_update_enable, 1);
  for (QWidget* w : FirmwareControls())
    EXPECT_TRUE(w->isEnabled()) << w->objectName().toStdString();

  CheckBox()->click();
  EXPECT_EQ(g_Ini.fw_check_enable, 0);
  EXPECT_FALSE(CheckBox()->isChecked());
  EXPECT_EQ(g_Ini.fw_update_enable, 1);
}

// vDisableALLGUI changes only the state; vRender is what carries it onto the widgets. Unlike
// unchecking FW Update Enable, this also disables both check boxes.
TEST_F(UpgradePageTest, TheWholePageFollowsARunsDisabling) {
  upgrade_.vDisableALLGUI();
  page_->vRender();
  for (QWidget* w : FirmwareControls())
    EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
  EXPECT_FALSE(UpdateBox()->isEnabled());
  EXPECT_FALSE(CheckBox()->isEnabled());
}

struct BrowseCase {
  const char* name;
  const char* file;  // written in the program's folder and chosen; "": the browser cancelled
  bool exists;       // the chosen file is there
  bool listed;       // it is now on top of the list
  size_t messages;   // messages shown
};

class UpgradeBrowseTest : public UpgradePageTest,
                          public ::testing::WithParamInterface<BrowseCase> {};

// The browser hook stands in for a file dialog; whatever it returns is taken as the operator's
// choice.
TEST_P(UpgradeBrowseTest, TheChosenFileGoesOnTopOfTheList) {
  const BrowseCase& c = GetParam();
  // An empty file name gives an empty path, which the page treats as a cancelled browser; any
  // other name becomes a full path inside dir_.
  const std::string chosen = *c.file == '\0' ? "" : dir_.File(c.file);
  // The file is written only when exists is set, so MissingFile hands the page a path with nothing
  // behind it.
  if (c.exists) dir_.Write(c.file, "x");
  // Counting calls proves the Browse button asks exactly once per click.
  int asked = 0;
  page_->vSetBrowser([&] {
    ++asked;
    return QString::fromStdString(chosen);
  });

  Control<QPushButton>("ctl_FirmwareBrowser")->click();
  EXPECT_EQ(asked, 1);
  // A listed file goes in front of fw.bin, becomes the selection and is stored in fw_binary_name
  // as its full path. Otherwise the list and the setting are left exactly as they were.
  if (c.listed) {
    EXPECT_EQ(Entries(), (std::vector<QString>{QString::fromStdString(chosen), "fw.bin"}));
    EXPECT_EQ(List()->currentIndex(), 0);
    EXPECT_EQ(g_Ini.fw_binary_name, chosen);
  } else {
    EXPECT_EQ(Entries(), std::vector<QString>{"fw.bin"});
    EXPECT_EQ(g_Ini.fw_binary_name, "fw.bin");
  }
  EXPECT_EQ(sink_.texts.size(), c.messages);
}

// A real file is listed silently; a cancel changes nothing and says nothing; a missing file
// changes nothing but shows one message.
INSTANTIATE_TEST_SUITE_P(Browser, UpgradeBrowseTest,
                         ::testing::Values(BrowseCase{"ChosenFile", "new.bin", true, true, 0},
                                           BrowseCase{"Cancelled", "", false, false, 0},
                                           BrowseCase{"MissingFile", "gone.bin", false, false, 1}),
                         [](const auto& p) { return std::string(p.param.name); });

// After the browse the list is the new file's full path and then fw.bin, with index 0 selected.
TEST_F(UpgradePageTest, PickingAnEntryMakesItTheSettingsFirmware) {
  dir_.Write("new.bin", "x");
  page_->vSetBrowser([&] { return QString::fromStdString(dir_.File("new.bin")); });
  Control<QPushButton>("ctl_FirmwareBrowser")->click();
  ASSERT_EQ(List()->count(), 2);

  // sendEvent delivers the key at once, so the checks can follow directly. Down moves the
  // selection from index 0 to 1, and the page forwards it: m_nComboSel becomes 1 and
  // fw_binary_name goes back to plain fw.bin.
  QKeyEvent down(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
  QApplication::sendEvent(List(), &down);
  EXPECT_EQ(upgrade_.m_nComboSel, 1);
  EXPECT_EQ(g_Ini.fw_binary_name, "fw.bin");
  EXPECT_EQ(List()->currentIndex(), 1);
}

// Clicking before any handler is set must not fail. Once a handler is set, one click calls it
// exactly once.
TEST_F(UpgradePageTest, FirmwareInfoIsForwardedToTheMainWindow) {
  QPushButton* info = Control<QPushButton>("ctl_FirmwareInfo");
  info->click();  // no handler yet: nothing happens
  int shown = 0;
  page_->vSetFirmwareInfoHandler([&] { ++shown; });
  info->click();
  EXPECT_EQ(shown, 1);
}

// --- the Test page ---

class TestPageWidgetTest : public PagesTest {
 protected:
  // The state is bound to the recording window before OnInitDialog runs. The page is built last,
  // over the initialised state.
  void SetUp() override {
    PagesTest::SetUp();
    state_.vSetWindow(&window_, nullptr);
    state_.OnInitDialog();
    page_ = std::make_unique<ui::TestPage>(state_);
  }
  // WidgetTest resets neither g_Xhci's refresh progress nor g_FunTest's engine, and tests here
  // leave both changed: the progress-bar test, for one, leaves a finished refresh behind.
  void TearDown() override {
    page_.reset();
    g_Xhci.vResetRefreshProgress();
    g_FunTest.vResetTestEngine();
    PagesTest::TearDown();
  }
  template <typename W>
  W* Control(int id) {
    return Find<W>(page_.get(), QString("ctl_%1").arg(id));
  }
  // Icons are numbered 1056 + 4 × host + row. For example, host 3 row 3 is 1071, the last of the
  // sixteen.
  QLabel* Icon(int host, int row) { return Control<QLabel>(1056 + 4 * host + row); }
  // Types `text` into the time-out edit, one key at a time.
  void Type(const QString& text) {
    // Each character is sent as one key press with Key_unknown and the character as its text, so
    // the edit inserts exactly what is typed. The state's filtering applies after every single
    // key.
    for (const QChar ch : text) {
      QKeyEvent key(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(ch));
      QApplication::sendEvent(Control<QLineEdit>(1017), &key);
    }
  }

  RecordingWindow window_;
  FunTestPage state_{g_FunTest};
  std::unique_ptr<ui::TestPage> page_;
};

// Each icon must sit in its parent's grid, under the "Device n:" label in row 0 of its column and
// beside its row's caption in column 0 of its row.
TEST_F(TestPageWidgetTest, SixteenIconsStandUnderTheirDeviceOnTheirPortRow) {
  for (int host = 0; host < kPortIconHosts; ++host) {
    for (int row = 0; row < kPortIconRows; ++row) {
      QLabel* icon = Icon(host, row);
      ASSERT_NE(icon, nullptr);
      EXPECT_EQ(icon->property("icon").toInt(), ICON_PORT_NOT_CONNECTED);
      auto* grid = qobject_cast<QGridLayout*>(icon->parentWidget()->layout());
      ASSERT_NE(grid, nullptr);
      int r = 0, c = 0, rs = 0, cs = 0;
      // Only the icon's row r and column c are used; the spans are ignored.
      grid->getItemPosition(grid->indexOf(icon), &r, &c, &rs, &cs);
      const auto text = [&](int at_row, int at_column) {
        return qobject_cast<QLabel*>(grid->itemAtPosition(at_row, at_column)->widget())->text();
      };
      EXPECT_EQ(text(0, c), QString("Device %1:").arg(host + 1));
      EXPECT_EQ(text(r, 0), kPortIconRowCaptions[row]);
    }
  }
}

struct IconCase {
  const char* name;
  int host_count;
  std::vector<std::pair<int, int>> flags;  // (host, ucPortFlag index) set to 1
  std::set<int> connected;                 // the icon ids that show a connected port
};

class TestPageIconTest : public TestPageWidgetTest,
                         public ::testing::WithParamInterface<IconCase> {};

TEST_P(TestPageIconTest, ThePortFlagsTurnExactlyTheirIconsToConnected) {
  const IconCase& c = GetParam();
  // The host count goes in before the flags. vShowPortStatus reads them into the state, then the
  // render draws them. For example, in AHostBeyondTheCountShowsNothing the count is 1, so host 1's
  // flag is ignored, and host 0's flag 2, USB2 PORT1 on row 0, lights only 1056.
  g_Utility.m_ucHostCount = static_cast<uint8_t>(c.host_count);
  for (const auto& [host, flag] : c.flags)
    g_Utility.m_HostInfo[host].ucPortFlag[flag] = 1;
  state_.vShowPortStatus();
  page_->vRender();

  for (int host = 0; host < kPortIconHosts; ++host) {
    for (int row = 0; row < kPortIconRows; ++row) {
      const int id = 1056 + 4 * host + row;
      const bool connected = c.connected.count(id) == 1;
      QLabel* icon = Icon(host, row);
      EXPECT_EQ(icon->property("icon").toInt(),
                connected ? ICON_PORT_CONNECTED : ICON_PORT_NOT_CONNECTED)
          << id;
      // A green disc for a connected port, a hollow ring otherwise.
      const QImage image = icon->pixmap().toImage();
      // The centre pixel tells the two drawings apart. A connected port's centre is opaque and
      // clearly green (green above twice the red); the hollow ring's centre is fully transparent.
      const QColor centre = image.pixelColor(image.width() / 2, image.height() / 2);
      if (connected) {
        EXPECT_GT(centre.green(), 2 * centre.red()) << id;
        EXPECT_EQ(centre.alpha(), 255) << id;
      } else {
        EXPECT_EQ(centre.alpha(), 0) << id;
      }
    }
  }
}

// Flags 0 and 1 are the USB 3 sides of the connectors, 2 and 3 their USB 2.0 sides; the icon of
// host k, row r (USB2 PORT1, USB2 PORT2, USB3 PORT1, USB3 PORT2) is 1056 + 4k + r.
INSTANTIATE_TEST_SUITE_P(
    Icons, TestPageIconTest,
    ::testing::Values(IconCase{"NothingConnected", 2, {}, {}},
                      IconCase{"Usb3Port1OfTheFirstHost", 1, {{0, 0}}, {1058}},
                      IconCase{"BothUsb2PortsOfTheSecondHost", 2, {{1, 2}, {1, 3}}, {1060, 1061}},
                      IconCase{"Usb3Port2OfTheFourthHost", 4, {{3, 1}}, {1071}},
                      IconCase{"AHostBeyondTheCountShowsNothing", 1, {{0, 2}, {1, 0}}, {1056}}),
    [](const auto& p) { return std::string(p.param.name); });

// With every test and every option on, the test unchecks the tests one by one and checks which
// options stay usable.
TEST_F(TestPageWidgetTest, UncheckingEveryTestDisablesSpeedPortAndTimeOut) {
  g_Ini.signal_line_test_enable = 1;
  g_Ini.fixture_test_enable = 1;
  g_Ini.bTerminationEnable = 1;
  g_Ini.loopback_test_enable = 1;
  g_Ini.test_speed = 7;
  g_Ini.test_port = 3;
  g_Ini.test_timeout = 500;
  state_.vSetTestGUIByINI();
  page_->vRender();
  const int usb20 = 1252, fixture_button = 1129;
  const int options[] = {1253, 1119, 1254, 1055, 1017};  // USB 3.0, 3.1, Port 1, 2, time-out
  for (int id : {usb20, 1253, 1119, 1254, 1055})
    EXPECT_TRUE(Control<QCheckBox>(id)->isChecked()) << id;
  EXPECT_EQ(Control<QLineEdit>(1017)->text(), "500");
  EXPECT_TRUE(Control<QPushButton>(fixture_button)->isEnabled());
  // Termination and loop-back are there, hidden; the two others are shown.
  for (int id : {1075, 1011, 1274, 1012})
    EXPECT_TRUE(Control<QWidget>(id)->isHidden()) << id;
  for (int id : {1273, 1010, 1130, 1129})
    EXPECT_FALSE(Control<QWidget>(id)->isHidden()) << id;

  // Signal line, fixture, termination off: the loop-back test keeps its options, not USB 2.0.
  for (int id : {1273, 1130, 1075})
    Control<QCheckBox>(id)->click();
  // With only loop-back left checked, USB 2.0 is the one option that goes off, and the fixture
  // button follows the fixture test.
  EXPECT_FALSE(Control<QWidget>(usb20)->isEnabled());
  for (int id : options)
    EXPECT_TRUE(Control<QWidget>(id)->isEnabled()) << id;
  EXPECT_FALSE(Control<QPushButton>(fixture_button)->isEnabled());

  // Unchecking the last test disables every option and writes 0 to both test settings; Reflash
  // does not depend on any test being checked.
  Control<QCheckBox>(1274)->click();
  for (int id : options)
    EXPECT_FALSE(Control<QWidget>(id)->isEnabled()) << id;
  EXPECT_FALSE(Control<QCheckBox>(1274)->isChecked());
  EXPECT_EQ(g_Ini.signal_line_test_enable, 0);
  EXPECT_EQ(g_Ini.loopback_test_enable, 0);
  EXPECT_TRUE(Control<QPushButton>(1072)->isEnabled());  // Reflash stays
}

// test_speed 7 has three bits set. Unchecking USB 3.0 clears the bit worth 2, so 7 becomes 5.
TEST_F(TestPageWidgetTest, ASpeedBoxClickWritesItsBit) {
  g_Ini.signal_line_test_enable = 1;
  g_Ini.test_speed = 7;
  state_.vSetTestGUIByINI();
  page_->vRender();
  Control<QCheckBox>(1253)->click();  // USB 3.0
  EXPECT_EQ(g_Ini.test_speed, 5);
  EXPECT_FALSE(Control<QCheckBox>(1253)->isChecked());
}

struct TypingCase {
  const char* name;
  const char* typed;
  const char* shown;
  int caret;
  int32_t stored;
  std::vector<std::string> messages;
};

class TestPageTimeOutTest : public TestPageWidgetTest,
                            public ::testing::WithParamInterface<TypingCase> {};

// Selecting all first makes the first key replace the "0" shown. The edit, its caret, the stored
// time-out and the messages must all agree with what the state kept.
TEST_P(TestPageTimeOutTest, TheEditShowsWhatTheStateKept) {
  const TypingCase& c = GetParam();
  g_Ini.signal_line_test_enable = 1;
  state_.vSetTestGUIByINI();  // shows "0"
  page_->vRender();
  QLineEdit* edit = Control<QLineEdit>(1017);
  edit->selectAll();
  Type(c.typed);
  EXPECT_EQ(edit->text(), c.shown);
  EXPECT_EQ(edit->cursorPosition(), c.caret);
  EXPECT_EQ(g_Ini.test_timeout, c.stored);
  EXPECT_EQ(sink_.texts, c.messages);
}

// Digits are kept up to three, so a fourth is dropped; any letter empties the edit, stores 0 and
// shows one message.
INSTANTIATE_TEST_SUITE_P(
    Typing, TestPageTimeOutTest,
    ::testing::Values(TypingCase{"Digits", "250", "250", 3, 250, {}},
                      TypingCase{"AFourthDigitIsCut", "1234", "123", 3, 123, {}},
                      TypingCase{
                          "ALetterEmptiesTheEdit", "1a", "", 0, 0, {"Invalid TimeOut Value"}}),
    [](const auto& p) { return std::string(p.param.name); });

// vTick must not rewrite the edit while its text matches the state, or the operator's caret would
// jump.
TEST_F(TestPageWidgetTest, RenderingLeavesTheOperatorsCaretAlone) {
  g_Ini.signal_line_test_enable = 1;  // the edit is usable while a test is checked
  state_.vSetTestGUIByINI();
  page_->vRender();
  QLineEdit* edit = Control<QLineEdit>(1017);
  edit->selectAll();
  Type("123");
  edit->setCursorPosition(1);
  page_->vTick();
  EXPECT_EQ(edit->text(), "123");
  EXPECT_EQ(edit->cursorPosition(), 1);
  // A digit typed in the middle: the state cuts the end, the caret stays behind the digit.
  Type("4");
  EXPECT_EQ(edit->text(), "142");
  EXPECT_EQ(edit->cursorPosition(), 2);
  // A change of the state's own is shown.
  g_Ini.test_timeout = 77;
  state_.vSetTestGUIByINI();
  page_->vRender();
  EXPECT_EQ(edit->text(), "77");
}

// The bar's highlight is a fixed green. The refresh finished at once, yet the first tick leaves
// the bar at 0; only with m_bTimer1 set does the tick copy the refresh's 100.
TEST_F(TestPageWidgetTest, TheProgressBarFollowsTheRefreshOnlyWhileThePagesTimerRuns) {
  QProgressBar* bar = Control<QProgressBar>(1014);
  EXPECT_EQ(bar->palette().color(QPalette::Highlight), QColor(0, 150, 75));
  g_Xhci.RefreshPortStatus({});  // no hosts: the refresh is complete at once
  page_->vTick();
  EXPECT_EQ(bar->value(), 0);
  state_.m_bTimer1 = true;
  page_->vTick();
  EXPECT_EQ(bar->value(), 100);
}

}  // namespace
}  // namespace nvl::test
