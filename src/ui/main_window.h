// The operator window: a thin Qt Widgets view over the main window's state object
// (CNVL720_MPToolDlg).  Every enabling rule and handler is the state object's; the widgets render
// its state once per tick of timer 1 (80 ms) and forward clicks to its handlers.  Object names are
// "ctl_<control id>" so that tests and station engineers can find each control.
//
// This first part has the title, the access lock, the page tabs, the result list, the progress
// bar, Start and Rescan; the pages' controls, the INI and log buttons and the dialogs follow.
#pragma once

#include <QWidget>

class CNVL720_MPToolDlg;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QTableView;
class QTimer;

namespace nvl::ui {

class ResultModel;

class MainWindow final : public QWidget {
 public:
  explicit MainWindow(CNVL720_MPToolDlg& dlg, QWidget* parent = nullptr);

  // Renders the state object's controls (also called by every tick of timer 1).
  void vRender();
  // Timer 1's tick: the state object's OnTimer, then the view.
  void vTick();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  CNVL720_MPToolDlg& dlg_;
  QPushButton* unlock_ = nullptr;
  QPushButton* start_ = nullptr;
  QPushButton* rescan_ = nullptr;
  QTabWidget* tabs_ = nullptr;
  QTableView* results_ = nullptr;
  QProgressBar* progress_ = nullptr;
  ResultModel* model_ = nullptr;
  QTimer* timer1_ = nullptr;
};

// Window mode: the QApplication with the operator window, until the window is closed.  Without a
// display it says so on stderr and ends with 1.
[[noreturn]] void RunOperatorWindow(CNVL720_MPToolDlg& dlg);

}  // namespace nvl::ui
