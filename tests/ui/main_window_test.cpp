// The operator window on Qt's offscreen platform: the real widgets rendering the main window's
// state object (lock state, Start, the result cells in their colours, the progress bar's colour),
// the room the result list gets, and message box titles.
#include "ui/main_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QBrush>
#include <QHeaderView>
#include <QImage>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <memory>

#include "app/main_dlg.h"
#include "config/page_device.h"
#include "ui/offscreen_app.h"
#include "ui/prompts.h"
#include "ui/render.h"

namespace nvl::test {
namespace {

class MainWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartOffscreenApp(); }
  void SetUp() override {
    dlg_ = std::make_unique<CNVL720_MPToolDlg>();
    dlg_->vRebuildResultTable();
    dlg_->vApplyLockedGUI();  // the window starts locked
    window_ = std::make_unique<ui::MainWindow>(*dlg_);
  }
  template <typename W>
  W* Control(int id) {
    return window_->findChild<W*>(QString("ctl_%1").arg(id));
  }

  std::unique_ptr<CNVL720_MPToolDlg> dlg_;
  std::unique_ptr<ui::MainWindow> window_;
};

TEST_F(MainWindowTest, StartsLockedWithOnlyUnlockAndStartUsable) {
  EXPECT_EQ(window_->windowTitle(), "NVL7310 MPTool Ver 1.1.2.2");
  ASSERT_NE(Control<QPushButton>(1209), nullptr);
  EXPECT_TRUE(Control<QPushButton>(1209)->isEnabled());
  EXPECT_FALSE(Control<QPushButton>(1027)->isEnabled());  // no host found
  EXPECT_FALSE(Control<QPushButton>(1226)->isEnabled());
  EXPECT_FALSE(Control<QTabWidget>(1000)->isEnabled());
  EXPECT_EQ(Control<QTabWidget>(1000)->tabText(2), " Test");
}

TEST_F(MainWindowTest, UnlockingEnablesTheWindow) {
  struct Right : LoginPrompt {
    void DoModal(CLoginDlg& dlg) override {
      dlg.OnInitDialog();
      dlg.vSetPasswordField("QUILTON");
      dlg.OnBnClickedOk();
    }
  } right;
  dlg_->OnBnClickedButtonUnlock(right);
  window_->vRender();
  EXPECT_EQ(Control<QPushButton>(1209)->text(), "Lock MP Tool");
  EXPECT_TRUE(Control<QPushButton>(1226)->isEnabled());
  EXPECT_TRUE(Control<QTabWidget>(1000)->isEnabled());
}

TEST_F(MainWindowTest, ResultCellsShowTheirTextAndColour) {
  dlg_->vShowResultItemTable(0, CELL_PASS, result_col::kMainSlt, "PASS");
  dlg_->vShowResultItemTable(0, CELL_FAIL, result_col::kMainTt, "FAIL");
  window_->vRender();
  const QAbstractItemModel* model = Control<QTableView>(1004)->model();
  const QModelIndex pass = model->index(0, result_col::kMainSlt);
  const QModelIndex fail = model->index(0, result_col::kMainTt);
  EXPECT_EQ(model->data(pass).toString(), "PASS");
  EXPECT_EQ(model->data(fail).toString(), "FAIL");
  const QColor green = model->data(pass, Qt::BackgroundRole).value<QBrush>().color();
  const QColor red = model->data(fail, Qt::BackgroundRole).value<QBrush>().color();
  EXPECT_GT(green.green(), green.red());
  EXPECT_GT(red.red(), red.green());
  EXPECT_EQ(model->headerData(result_col::kMainSlt, Qt::Horizontal).toString(), "SLT Result");
}

TEST_F(MainWindowTest, TheProgressBarFollowsTheState) {
  dlg_->m_nProgressPos = 42;
  window_->vRender();
  EXPECT_EQ(Control<QProgressBar>(1013)->value(), 42);
}

// The bar is drawn in the state's colour: the filled part's pixels, not only the palette.
TEST_F(MainWindowTest, TheProgressBarIsDrawnInTheWindowsColour) {
  QProgressBar* bar = Control<QProgressBar>(1013);
  const QColor green(0, 150, 75);
  for (const uint32_t colour : {kRunProgressColour, uint32_t{0x0000FF}}) {
    const QColor wanted = colour == kRunProgressColour ? green : QColor(255, 0, 0);
    dlg_->m_nProgressColour = colour;
    dlg_->m_nProgressPos = 100;
    window_->vRender();
    bar->resize(200, 24);
    // The style shades the chunk a little: the colour is the state's within a shade.
    const QColor drawn = bar->grab().toImage().pixelColor(100, 12);
    EXPECT_LE(std::abs(drawn.red() - wanted.red()), 32) << drawn.name().toStdString();
    EXPECT_LE(std::abs(drawn.green() - wanted.green()), 32) << drawn.name().toStdString();
    EXPECT_LE(std::abs(drawn.blue() - wanted.blue()), 32) << drawn.name().toStdString();
  }
}

// At the default size the whole list shows: all eight rows and every column of each layout
// inside the viewport, no scroll bar, and the window fits a 1366x768 screen with its
// title bar and a panel.  The firmware version column holds a whole version text.
TEST_F(MainWindowTest, TheDefaultSizeShowsAllEightRowsAndEveryColumn) {
  const QSize screen_room(1366 - 10, 768 - 30 - 36);
  EXPECT_LE(window_->DefaultSize().width(), screen_room.width());
  EXPECT_LE(window_->DefaultSize().height(), screen_room.height());
  window_->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
  auto* list = Control<QTableView>(1004);
  const auto all_shown = [&] {
    const QAbstractItemModel* m = list->model();
    EXPECT_EQ(m->rowCount(), 8);
    const int last_row = m->rowCount() - 1;
    const int last_column = m->columnCount() - 1;
    EXPECT_EQ(list->rowAt(0), 0);
    EXPECT_LE(list->rowViewportPosition(last_row) + list->rowHeight(last_row),
              list->viewport()->height());
    EXPECT_EQ(list->columnAt(0), 0);
    EXPECT_LE(list->columnViewportPosition(last_column) + list->columnWidth(last_column),
              list->viewport()->width());
    EXPECT_FALSE(list->horizontalScrollBar()->isVisible());
    EXPECT_FALSE(list->verticalScrollBar()->isVisible());
  };
  all_shown();
  // The other two layouts too, each as wide as its own columns.
  for (const uint8_t page : {PAGE_UPGRADE, PAGE_TEST, PAGE_MAIN}) {
    SCOPED_TRACE(page);
    dlg_->OnSelchangeTab(page);
    window_->vRender();
    QTest::qWait(20);
    all_shown();
  }
  const QFontMetrics cells(list->font());
  EXPECT_GE(list->columnWidth(1), cells.horizontalAdvance("241212_01_02_03") + 8);
  EXPECT_EQ(list->model()->headerData(result_col::kMainLt, Qt::Horizontal).toString(), "LT Result");

  // Debug mode's group makes the settings page taller: the window makes room, the list keeps
  // its eight rows.
  g_PageDevice.m_bExternalGroupShown = true;
  window_->vRender();
  QTest::qWait(50);
  all_shown();
  EXPECT_LE(window_->height(), screen_room.height());
  g_PageDevice.m_bExternalGroupShown = false;
  window_->vRender();
  QTest::qWait(50);

  // A taller window gives the room to the list, not to the pages.
  const int tabs = Control<QTabWidget>(1000)->height();
  const int rows = list->viewport()->height();
  window_->resize(window_->width(), window_->height() + 200);
  QTest::qWait(50);
  EXPECT_EQ(Control<QTabWidget>(1000)->height(), tabs);
  EXPECT_GE(list->viewport()->height(), rows + 190);
}

// A box sizes itself to its text: a short text must not cut its title.
TEST_F(MainWindowTest, AMessageBoxIsWideEnoughForItsTitle) {
  ui::WindowMessageSink sink(window_.get());
  int width = 0;
  int title = 0;
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    width = box->width();
    title = ui::TitleBarWidth(*box);
    box->accept();
  });
  sink.Show("", "OK", MessageIcon::kNone);  // untitled: the window manager shows the program's name
  EXPECT_GT(title, 200);
  EXPECT_GE(width, title);
}

}  // namespace
}  // namespace nvl::test
