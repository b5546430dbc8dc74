// The operator window on a simulated station, driven through its real widgets on Qt's offscreen
// platform: the lock, Load INI, the INI path edit, and a production run from Start whose cells
// go from "doing" to PASS and FAIL in their colours while the event loop keeps serving.
#include <gtest/gtest.h>

#include <QApplication>
#include <QBrush>
#include <QCheckBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/main_dlg.h"
#include "config/ini.h"
#include "discovery/pci_scan.h"
#include "discovery/run_window.h"
#include "discovery/utility.h"
#include "firmware/image_builder.h"
#include "firmware/upgrade.h"
#include "platform/diag_log.h"
#include "platform/event_store.h"
#include "platform/program_paths.h"
#include "porttest/fun_test.h"
#include "porttest/fun_test_page.h"
#include "support/sim_fixture.h"
#include "ui/main_window.h"
#include "ui/offscreen_app.h"

namespace nvl::test {
namespace {

constexpr const char* kSettings =
    "[version]\r\nver=18\r\n[main]\r\ninit_main=0\r\n[fw]\r\nfw_update_enable=1\r\n"
    "fw_binary_name=fw.bin\r\nfw_check_enable=1\r\n[test]\r\nsignal_line_test_enable=0\r\n"
    "fixture_test_enable=0\r\ntest_speed=7\r\ntest_port=3\r\ntest_timeout=500\r\n"
    "loopback_test_enable=0\r\n[config]\r\nsubsys_enable=0\r\nsvid=\r\nssid=\r\n"
    "PCISPEED_enable=0\r\nMAX_PCIe_SPEED=3\r\ncheck_downstream_usb_enable=0\r\n"
    "CustInfo_enable=0\r\nCustInfo=\r\nspi_wrsr_ver=\r\n[LOG]\r\nsavelog_enable=0\r\n"
    "savelogBarCode_enable=0\r\nSN_Numbers=0\r\n";

// Two boards; the second one's erase fails.  The first has devices on both connectors.
constexpr const char* kStation = R"({"boards": [
    {"location": "3:0:0", "firmware_version": "010101_01_01_01",
     "connectors": [{"link": "10G"}, {"link": "10G"}],
     "usb": [{"port": 1}, {"port": 2}, {"port": 3}, {"port": 4}]},
    {"location": "5:0:0", "firmware_version": "010101_01_01_01",
     "faults": [{"effect": "error", "command": "0x30"}]}]})";

class OperatorWindowTest : public SimStationTest {
 protected:
  static void SetUpTestSuite() { StartOffscreenApp(); }
  void SetUp() override {
    LoadStation(kStation, 0.02);
    fw::ImageSpec image;
    image.version = {0x24, 0x12, 0x12, 0x01, 0x02, 0x03};
    image.padding = 256;
    auto built = fw::BuildImage(image);
    ASSERT_TRUE(built.has_value());
    dir_.Write("fw.bin", std::string(built->bytes.begin(), built->bytes.end()));
    dir_.Write("station.ini", kSettings);
    SetProgramDirForTest(dir_.path());
    g_Ini.vResetForTest();
    g_Utility.vBlankHostTable();
    g_Utility.m_ucHostCount = 0;
    dlg_ = std::make_unique<CNVL720_MPToolDlg>();
    dlg_->m_strSettingsPath = dir_.File("station.ini");
    dlg_->vInitWindow();
    window_ = std::make_unique<ui::MainWindow>(*dlg_);
    window_->m_fnOpenIni = [this] { return dir_.File("station.ini"); };
    // Every message box is answered at once, and its text kept.
    boxes_ = new QTimer(window_.get());
    QObject::connect(boxes_, &QTimer::timeout, [this] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        shown_.push_back(box->text().toStdString());
        box->accept();
      }
    });
    boxes_->start(5);
  }
  void TearDown() override {
    dlg_->vJoinRunThread();
    g_Upgrade.vJoinPageRun();
    window_.reset();
    dlg_.reset();
    g_Upgrade.vResetRunState();
    g_Ini.vResetForTest();
    SetProgramDirForTest("");
    SimStationTest::TearDown();
  }

  template <typename W>
  W* Control(int id) {
    W* w = window_->findChild<W*>(QString("ctl_%1").arg(id));
    EXPECT_NE(w, nullptr) << id;
    return w;
  }
  // Types the password into the login box the UnLock button opens.
  void Unlock(const char* password) {
    QTimer::singleShot(0, [password] {
      auto* box = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
      ASSERT_NE(box, nullptr);
      box->setTextValue(password);
      box->accept();
    });
    QTest::mouseClick(Control<QPushButton>(1209), Qt::LeftButton);
  }
  // The status line beside Start as the window shows it.
  std::string Status() {
    window_->vRender();
    auto* line = window_->findChild<QLabel*>("start_status");
    EXPECT_NE(line, nullptr);
    return line == nullptr ? "" : line->text().toStdString();
  }
  std::string Cell(int row, int column) {
    const QAbstractItemModel* m = Control<QTableView>(1004)->model();
    return m->data(m->index(row, column)).toString().toStdString();
  }
  QColor CellColour(int row, int column) {
    const QAbstractItemModel* m = Control<QTableView>(1004)->model();
    return m->data(m->index(row, column), Qt::BackgroundRole).value<QBrush>().color();
  }
  // Runs the event loop until the run's end has been taken by timer 1; returns the highest
  // progress seen on the way.
  int WaitForTheRunsEnd() {
    int highest = 0;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          highest = std::max(highest, Control<QProgressBar>(1013)->value());
          return !dlg_->bRunGoing();
        },
        60000));
    QTest::qWait(100);  // one more tick renders the end
    return highest;
  }

  TempDir dir_;
  std::unique_ptr<CNVL720_MPToolDlg> dlg_;
  std::unique_ptr<ui::MainWindow> window_;
  QTimer* boxes_ = nullptr;
  std::vector<std::string> shown_;
};

TEST_F(OperatorWindowTest, StartsLockedAndTheRightPasswordUnlocks) {
  EXPECT_EQ(Control<QPushButton>(1209)->text(), "Unlock MP Tool");
  EXPECT_FALSE(Control<QTabWidget>(1000)->isEnabled());
  for (int id : {1207, 1006, 1005, 1226, 1208, 1027})
    EXPECT_FALSE(Control<QPushButton>(id)->isEnabled()) << id;
  EXPECT_FALSE(Control<QLineEdit>(1224)->isEnabled());
  EXPECT_FALSE(Control<QCheckBox>(1122)->isEnabled());

  Unlock("wrong");
  EXPECT_EQ(Control<QPushButton>(1209)->text(), "Unlock MP Tool");
  EXPECT_FALSE(Control<QTabWidget>(1000)->isEnabled());

  Unlock("QUILTON");
  EXPECT_EQ(Control<QPushButton>(1209)->text(), "Lock MP Tool");
  EXPECT_TRUE(Control<QTabWidget>(1000)->isEnabled());
  for (int id : {1207, 1006, 1005, 1226, 1208})
    EXPECT_TRUE(Control<QPushButton>(id)->isEnabled()) << id;
  EXPECT_TRUE(Control<QLineEdit>(1224)->isEnabled());
}

TEST_F(OperatorWindowTest, LoadIniWithoutAHostKeepsStartDisabledUntilARescanFindsOne) {
  Unlock("QUILTON");
  QTest::mouseClick(Control<QPushButton>(1006), Qt::LeftButton);
  EXPECT_TRUE(g_Utility.m_bSettingsLoaded);
  EXPECT_EQ(Control<QLineEdit>(1224)->text().toStdString(), dir_.File("station.ini"));
  EXPECT_FALSE(Control<QPushButton>(1027)->isEnabled());

  QTest::mouseClick(Control<QPushButton>(1226), Qt::LeftButton);
  EXPECT_EQ(g_Utility.m_ucHostCount, 2);
  EXPECT_TRUE(Control<QPushButton>(1027)->isEnabled());
}

TEST_F(OperatorWindowTest, TheIniPathEditDropsATypedTabAndKeepsTheCaret) {
  Unlock("QUILTON");
  QLineEdit* edit = Control<QLineEdit>(1224);
  edit->setFocus();
  edit->selectAll();
  QTest::keyClicks(edit, "/srv/line.ini");
  edit->setCursorPosition(4);
  edit->insert("\t");  // what a paste or a scanner's tab puts into the edit
  EXPECT_EQ(edit->text().toStdString(), "/srv/line.ini");
  EXPECT_EQ(edit->cursorPosition(), 4);
  EXPECT_EQ(dlg_->m_strEditLoadINI, "/srv/line.ini");
}

TEST_F(OperatorWindowTest, StartRunsTheBoardsAndTheCellsEndInTheirColours) {
  Unlock("QUILTON");
  QTest::mouseClick(Control<QPushButton>(1006), Qt::LeftButton);
  QTest::mouseClick(Control<QPushButton>(1226), Qt::LeftButton);
  ASSERT_TRUE(Control<QPushButton>(1027)->isEnabled());

  QTest::mouseClick(Control<QPushButton>(1027), Qt::LeftButton);
  EXPECT_FALSE(Control<QPushButton>(1027)->isEnabled());
  EXPECT_FALSE(Control<QTabWidget>(1000)->isEnabled());
  EXPECT_EQ(Cell(0, result_col::kMainUpdate), "doing");
  EXPECT_EQ(Cell(1, result_col::kMainUpdate), "doing");
  // A second Start during the run is refused by the state, whatever the widget shows.
  QTest::mouseClick(Control<QPushButton>(1027), Qt::LeftButton);

  EXPECT_EQ(Status(), "A run is going: Start is back when it has ended");

  EXPECT_GT(WaitForTheRunsEnd(), 0);
  EXPECT_EQ(Cell(0, result_col::kMainUpdate), "PASS");
  EXPECT_EQ(Cell(1, result_col::kMainUpdate), "FAIL");
  EXPECT_EQ(Status(), "1 of 2 boards failed: H# 1");
  const QColor pass = CellColour(0, result_col::kMainUpdate);
  const QColor fail = CellColour(1, result_col::kMainUpdate);
  EXPECT_GT(pass.green(), pass.red());
  EXPECT_GT(fail.red(), fail.green());
  EXPECT_TRUE(Control<QPushButton>(1027)->isEnabled());
  EXPECT_TRUE(Control<QTabWidget>(1000)->isEnabled());  // unlocked: the whole window is back
  EXPECT_EQ(Control<QProgressBar>(1013)->value(), 0);
  EXPECT_EQ(g_Utility.m_HostInfo[0].strFWVersion, "241212_01_02_03");

  // Locked, a run ends with the bar full and only Start and UnLock usable.
  QTest::mouseClick(Control<QPushButton>(1209), Qt::LeftButton);  // locks: no password asked
  ASSERT_EQ(Control<QPushButton>(1209)->text(), "Unlock MP Tool");
  QTest::mouseClick(Control<QPushButton>(1027), Qt::LeftButton);
  WaitForTheRunsEnd();
  EXPECT_EQ(Control<QProgressBar>(1013)->value(), 100);
  EXPECT_TRUE(Control<QPushButton>(1027)->isEnabled());
  EXPECT_FALSE(Control<QTabWidget>(1000)->isEnabled());
  EXPECT_EQ(Status(), "1 of 2 boards failed: H# 1");

  // The boards in the slots may be others after a Rescan: the outcome goes with the cells.
  Unlock("QUILTON");
  QTest::mouseClick(Control<QPushButton>(1226), Qt::LeftButton);
  EXPECT_EQ(Status(), "Ready: 2 boards found");
}

// Why Start is off, one reason at a time, as the line beside it says; the first that holds wins.
struct StatusCase {
  const char* name;
  std::function<void(CNVL720_MPToolDlg&, TempDir&)> arrange;
  std::string status;            // "{dir}" stands for the test's folder
  bool hold_host_table = false;  // a port-status refresh cannot end while the line is read
};

void PrintTo(const StatusCase& c, std::ostream* os) {
  *os << c.name;
}

class StartStatusTest : public OperatorWindowTest,
                        public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StartStatusTest, TheLineBesideStartSaysWhy) {
  const StatusCase& c = GetParam();
  std::string expected = c.status;
  if (const size_t at = expected.find("{dir}"); at != std::string::npos)
    expected.replace(at, 5, dir_.path());
  {
    std::unique_lock held(dlg_->m_csHostTable, std::defer_lock);
    if (c.hold_host_table) held.lock();
    c.arrange(*dlg_, dir_);
    EXPECT_EQ(Status(), expected);
    EXPECT_EQ(Control<QPushButton>(1027)->isEnabled(), expected.rfind("Ready", 0) == 0);
  }
  dlg_->vJoinRefreshThread();
}

// Settings loaded, the two boards found, unlocked or not.
void Found(CNVL720_MPToolDlg& dlg, TempDir& dir, bool unlocked) {
  ASSERT_TRUE(g_Ini.LoadSettings(dir.File("station.ini")));
  dlg.m_bUnlocked = unlocked;
  dlg.OnBnClickedButtonRescan();
}

// A settings file that does not load: the station's with `from` replaced by `to`.
void Settings(TempDir& dir, const std::string& from, const std::string& to) {
  std::string text = kSettings;
  text.replace(text.find(from), from.size(), to);
  dir.Write("other.ini", text);
  EXPECT_FALSE(g_Ini.LoadSettings(dir.File("other.ini")));
}

void NothingEnabled(CNVL720_MPToolDlg& dlg) {
  g_Ini.fw_update_enable = 0;
  g_Ini.fw_check_enable = 0;
  dlg.vEnableStartGUI();
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, StartStatusTest,
    ::testing::Values(
        StatusCase{"SettingsOfAnotherVersion",
                   [](CNVL720_MPToolDlg&, TempDir& dir) { Settings(dir, "ver=18", "ver=17"); },
                   "Settings not loaded: written for another tool version (ver=17, this tool "
                   "reads ver=18)"},
        StatusCase{"FirmwareFileMissing",
                   [](CNVL720_MPToolDlg&, TempDir& dir) {
                     Settings(dir, "fw_binary_name=fw.bin", "fw_binary_name=gone.bin");
                   },
                   "Settings not loaded: firmware file {dir}/GONE.BIN is missing or read-only"},
        StatusCase{
            "InvalidLine",
            [](CNVL720_MPToolDlg&, TempDir& dir) { Settings(dir, "[LOG]", "[LOG]\r\nsavelog=1"); },
            "Settings not loaded: line 27 (savelog) is invalid"},
        StatusCase{"SettingsFileMissing",
                   [](CNVL720_MPToolDlg&, TempDir& dir) {
                     EXPECT_FALSE(g_Ini.LoadSettings(dir.File("none.ini")));
                   },
                   "Settings not loaded: {dir}/none.ini is missing or read-only"},
        StatusCase{"NoBoardUnlocked",
                   [](CNVL720_MPToolDlg& dlg, TempDir& dir) {
                     ASSERT_TRUE(g_Ini.LoadSettings(dir.File("station.ini")));
                     dlg.m_bUnlocked = true;
                     dlg.vEnableStartGUI();
                   },
                   "No board found: seat the boards and Rescan"},
        StatusCase{"NoBoardLocked",
                   [](CNVL720_MPToolDlg&, TempDir& dir) {
                     ASSERT_TRUE(g_Ini.LoadSettings(dir.File("station.ini")));
                   },
                   "No board found: seat the boards, UnLock MP Tool and Rescan"},
        StatusCase{"NothingToRunUnlocked",
                   [](CNVL720_MPToolDlg& dlg, TempDir& dir) {
                     Found(dlg, dir, true);
                     NothingEnabled(dlg);
                   },
                   "No test item is enabled on this page"},
        StatusCase{"NothingToRunLocked",
                   [](CNVL720_MPToolDlg& dlg, TempDir& dir) {
                     Found(dlg, dir, false);
                     NothingEnabled(dlg);
                   },
                   "No test item is enabled on this page: UnLock MP Tool to enable one"},
        StatusCase{"RefreshGoing",
                   [](CNVL720_MPToolDlg& dlg, TempDir& dir) {
                     Found(dlg, dir, true);
                     // A Rescan on the Test page leaves Start to the refresh's end.
                     dlg.vDisableStartGUI();
                     dlg.vStartPortRefresh();
                     ASSERT_TRUE(dlg.bRefreshGoing());
                   },
                   "Reading the port status: Start is back when it is done", true},
        StatusCase{"RunGoing",
                   [](CNVL720_MPToolDlg& dlg, TempDir& dir) {
                     Found(dlg, dir, true);
                     dlg.vBeginPageRun();  // a page's own run
                   },
                   "A run is going: Start is back when it has ended"},
        StatusCase{"Ready", [](CNVL720_MPToolDlg& dlg, TempDir& dir) { Found(dlg, dir, false); },
                   "Ready: 2 boards found"}),
    [](const auto& p) { return std::string(p.param.name); });

// A station with a line database whose server is not there: the run is the run it always was,
// and the line under the status says what waits and why.
class OperatorWindowLineDbTest : public OperatorWindowTest {
 protected:
  void SetUp() override {
    dir_.Write("NVL7310LineDb.conf", "connection = host=" + dir_.path() + " dbname=line\n");
    nvl::ResetEventLogSinkForTest(dir_.File("events.db"));
    OperatorWindowTest::SetUp();
    std::string settings = kSettings;
    settings.replace(settings.find("savelog_enable=0"), 16, "savelog_enable=1");
    dir_.Write("station.ini", settings);
  }
  void TearDown() override {
    OperatorWindowTest::TearDown();
    nvl::ResetEventLogSinkForTest("");
  }
  // The diagnostic log's texts.
  std::string Diagnostics() {
    std::string text;
    if (auto store = nvl::EventStore::Open(dir_.File("events.db")))
      store->ReadForward([&](const nvl::EventRecord& e) {
        for (const auto& t : e.strings)
          text += t + "\n";
        return true;
      });
    return text;
  }
  std::string LineDbStatus() {
    window_->vRender();
    auto* line = window_->findChild<QLabel*>("linedb_status");
    EXPECT_NE(line, nullptr);
    return line == nullptr || !line->isVisibleTo(window_.get()) ? "" : line->text().toStdString();
  }
};

TEST_F(OperatorWindowTest, WithoutALineDatabaseItsLineIsHidden) {
  EXPECT_EQ(dlg_->strLineDbStatus(), "");
  window_->vRender();
  auto* line = window_->findChild<QLabel*>("linedb_status");
  ASSERT_NE(line, nullptr);
  EXPECT_FALSE(line->isVisibleTo(window_.get()));
}

TEST_F(OperatorWindowLineDbTest, ARunsRecordWaitsWithTheReasonShown) {
  Unlock("QUILTON");
  QTest::mouseClick(Control<QPushButton>(1006), Qt::LeftButton);
  EXPECT_EQ(LineDbStatus(), "Line database: 0 records waiting");
  QTest::mouseClick(Control<QPushButton>(1226), Qt::LeftButton);
  QTest::mouseClick(Control<QPushButton>(1027), Qt::LeftButton);
  WaitForTheRunsEnd();
  EXPECT_EQ(Status(), "1 of 2 boards failed: H# 1");
  // The forward runs in the background after the run; it fails at once (no server socket).
  std::string line;
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        line = LineDbStatus();
        return line.find("last error") != std::string::npos &&
               line.find("sending") == std::string::npos;
      },
      60000))
      << line;
  EXPECT_EQ(line.rfind("Line database: 1 record waiting; last error: connection to server on "
                       "socket",
                       0),
            0u)
      << line;
  // The background forward's outcome is in the diagnostic log as well.
  EXPECT_NE(Diagnostics().find(line), std::string::npos) << Diagnostics();
}

// Run records follow SaveLog, and the line database gets nothing without them: the line says so
// while SaveLog is off.
TEST_F(OperatorWindowLineDbTest, WithSaveLogOffTheLineSaysRunsAreNotSent) {
  Unlock("QUILTON");
  QTest::mouseClick(Control<QPushButton>(1006), Qt::LeftButton);  // the station's settings
  window_->vRender();
  auto* save_log = Control<QCheckBox>(1122);
  ASSERT_TRUE(save_log->isChecked());
  EXPECT_EQ(LineDbStatus(), "Line database: 0 records waiting");
  QTest::mouseClick(save_log, Qt::LeftButton, {}, QPoint(4, save_log->height() / 2));
  ASSERT_FALSE(save_log->isChecked());
  EXPECT_EQ(LineDbStatus(),
            "Line database: 0 records waiting; SaveLog is off (savelog_enable=0): runs are not "
            "recorded or sent");
  QTest::mouseClick(save_log, Qt::LeftButton, {}, QPoint(4, save_log->height() / 2));
  EXPECT_EQ(LineDbStatus(), "Line database: 0 records waiting");
}

TEST_F(OperatorWindowTest, OnlyTheFixtureDeviceRefreshesTheTestPagesPortIcons) {
  dlg_->OnBnClickedButtonLoadini(dir_.File("station.ini"));
  dlg_->OnBnClickedButtonRescan();
  dlg_->OnSelchangeTab(PAGE_TEST);
  window_->vRender();
  auto icon = [&](int host, int row) {
    return window_->findChild<QWidget*>(QString("ctl_%1").arg(1056 + 4 * host + row))
        ->property("icon")
        .toInt();
  };
  ASSERT_EQ(icon(0, 0), ICON_PORT_NOT_CONNECTED);

  // Another device comes: nothing is refreshed.
  dlg_->OnDeviceChange({UsbDeviceEvent::Action::kAdd, 0x1D6B, 0x0003});
  QTest::qWait(300);
  EXPECT_EQ(dlg_->m_nRefreshStarts.load(), 0);
  EXPECT_EQ(icon(0, 0), ICON_PORT_NOT_CONNECTED);

  // The fixture comes: the refresh runs and the first board's ports show connected.
  dlg_->OnDeviceChange({UsbDeviceEvent::Action::kAdd, 0x2E4D, 0x77B3});
  EXPECT_EQ(dlg_->m_nRefreshStarts.load(), 1);
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return icon(0, 0) == ICON_PORT_CONNECTED && icon(0, 3) == ICON_PORT_CONNECTED; },
      20000));
  EXPECT_EQ(icon(1, 0), ICON_PORT_NOT_CONNECTED);  // nothing plugged into the second board
}

// A port-status refresh that ends in the middle of a run applies the Start rule: Start must stay
// off until the run's end, and a Start that gets through anyway starts nothing.
TEST_F(OperatorWindowTest, StartStaysDisabledThroughARunThatARefreshEndsIn) {
  Unlock("QUILTON");
  QTest::mouseClick(Control<QPushButton>(1006), Qt::LeftButton);
  QTest::mouseClick(Control<QPushButton>(1226), Qt::LeftButton);
  ASSERT_TRUE(Control<QPushButton>(1027)->isEnabled());

  std::unique_lock held(dlg_->m_csHostTable);  // the refresh waits until the run is going
  dlg_->OnDeviceChange({UsbDeviceEvent::Action::kAdd, 0x2E4D, 0x77B3});
  ASSERT_TRUE(dlg_->bRefreshGoing());
  QTest::mouseClick(Control<QPushButton>(1027), Qt::LeftButton);
  ASSERT_TRUE(dlg_->bRunGoing());
  held.unlock();

  bool start_seen_enabled = false;
  bool refresh_ended_in_the_run = false;
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        if (!dlg_->bRunGoing()) return true;
        window_->vRender();
        start_seen_enabled =
            start_seen_enabled || Control<QPushButton>(1027)->isEnabled() || dlg_->m_bStartEnabled;
        refresh_ended_in_the_run = refresh_ended_in_the_run || dlg_->m_nRefreshesDone > 0;
        EXPECT_FALSE(dlg_->OnBnClickedButtonStart());  // refused at once, nothing waited for
        return false;
      },
      60000));
  EXPECT_TRUE(refresh_ended_in_the_run);
  EXPECT_FALSE(start_seen_enabled);
  EXPECT_EQ(Cell(0, result_col::kMainUpdate), "PASS");  // the run's cells were not wiped
  QTest::qWait(100);
  EXPECT_TRUE(Control<QPushButton>(1027)->isEnabled());
  dlg_->vJoinRefreshThread();
}

// Two refresh requests in a row (Reflash, then the fixture device): the second is merged into the
// refresh that runs, the window thread never waits for it, and the controls that start one are
// off until it ends.
TEST_F(OperatorWindowTest, ARefreshRequestedDuringARefreshIsMergedIntoIt) {
  Unlock("QUILTON");
  QTest::mouseClick(Control<QPushButton>(1006), Qt::LeftButton);
  QTest::mouseClick(Control<QPushButton>(1226), Qt::LeftButton);
  Control<QTabWidget>(1000)->setCurrentIndex(PAGE_TEST);
  QPushButton* reflash = window_->findChild<QPushButton*>("ctl_1072");
  ASSERT_NE(reflash, nullptr);
  const int starts = dlg_->m_nRefreshStarts;
  const int done = dlg_->m_nRefreshesDone;

  ASSERT_TRUE(reflash->isEnabled());
  std::unique_lock held(dlg_->m_csHostTable);  // the refresh is held up on the host table
  reflash->click();  // the page was never laid out: a click at a position would miss it
  ASSERT_TRUE(dlg_->bRefreshGoing());
  dlg_->OnDeviceChange({UsbDeviceEvent::Action::kAdd, 0x2E4D, 0x77B3});  // returned: no wait
  QTest::qWait(200);  // the window keeps serving its ticks
  EXPECT_EQ(dlg_->m_nRefreshStarts, starts + 1);
  EXPECT_FALSE(reflash->isEnabled());
  EXPECT_FALSE(Control<QPushButton>(1226)->isEnabled());
  Control<QPushButton>(1226)->click();  // disabled: nothing

  held.unlock();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !dlg_->bRefreshGoing(); }, 20000));
  EXPECT_EQ(dlg_->m_nRefreshesDone, done + 2);  // the merged request looked once more
  QTest::qWait(100);
  EXPECT_TRUE(reflash->isEnabled());
  EXPECT_TRUE(Control<QPushButton>(1226)->isEnabled());
}

// Window mode's start-up says what is wrong with the settings in a message box, not on a
// terminal nobody reads.
TEST_F(OperatorWindowTest, StartUpInWindowModeShowsItsMessagesInBoxes) {
  std::string settings = kSettings;
  settings.replace(settings.find("ver=18"), 6, "ver=17");
  dir_.Write("NVL7310MPTool.ini", settings);
  CNVL720_MPToolDlg fresh;
  SetMessageSink(nullptr);  // as at start-up: no window, no window's sink yet
  testing::internal::CaptureStderr();
  ui::StartUpWithMessageBoxes(fresh);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("Loaded ini file is not match"), std::string::npos) << err;
  ASSERT_FALSE(shown_.empty());
  EXPECT_NE(shown_[0].find("Loaded ini file is not match current MP Tool version"),
            std::string::npos)
      << shown_[0];
  EXPECT_FALSE(fresh.m_bStartEnabled);
}

TEST_F(OperatorWindowTest, EnterAndEscapeDoNotEndTheProgram) {
  window_->show();
  QTest::keyClick(window_.get(), Qt::Key_Escape);
  QTest::keyClick(window_.get(), Qt::Key_Return);
  EXPECT_TRUE(window_->isVisible());
}

}  // namespace
}  // namespace nvl::test
