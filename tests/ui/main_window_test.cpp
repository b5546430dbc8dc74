// The operator window on Qt's offscreen platform: the real widgets rendering the main window's
// state object (lock state, Start, the result cells in their colours).
#include "ui/main_window.h"

#include <gtest/gtest.h>

#include <QBrush>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <memory>

#include "app/main_dlg.h"
#include "ui/offscreen_app.h"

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

}  // namespace
}  // namespace nvl::test
