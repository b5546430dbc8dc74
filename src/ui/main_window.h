// The operator window: a thin Qt Widgets view over the main window's state object
// (CNVL720_MPToolDlg).  Every enabling rule and handler is the state object's; the widgets render
// its state once per tick of timer 1 (80 ms) and forward clicks to its handlers.  Object names are
// "ctl_<control id>" so that tests and station engineers can find each control.
//
// Controls: the INI group (Save INI 1207, Load INI 1006, the path edit 1224), UnLock 1209,
// Debug Log 1005, the tab control 1000 with the settings, Upgrade and Test pages, the result list
// 1004, Rescan 1226, Create New File 1208, the progress bar 1013 with the status line
// "start_status" under it (CNVL720_MPToolDlg::GetStartStatus), SaveLog 1122, BarCodeScan 1123,
// Start 1027, and the hidden OK (1) and Close (2): Enter and Escape never end the program, only
// the close box does (refused while a run is going).  "About" is in the window's Help menu.
//
// Space: the result list's columns are as wide as the result table's layout gives them (scaled
// to the font, ui/result_model.h) and it always has room for all eight rows; the pages keep
// their own height, and whatever the window has beyond that goes to the list.  The default size
// shows every column of the widest layout and the eight rows (bounded by the screen).
#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "ui/prompts.h"

class CNVL720_MPToolDlg;
class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QTableView;
class QTimer;

namespace nvl::ui {

class DevicePage;
class ResultModel;
class TestPage;
class UpgradePage;

class MainWindow final : public QWidget {
 public:
  explicit MainWindow(CNVL720_MPToolDlg& dlg, QWidget* parent = nullptr);
  ~MainWindow() override;

  // Renders the state object's controls (also called by every tick of timer 1).
  void vRender();
  // Timer 1's tick: the state object's OnTimer, then the view.
  void vTick();
  // The window is going: a run thread's question is cancelled and its messages go to stderr.
  void vLetGoOfTheRun();
  // The size the window opens at.
  QSize DefaultSize() const;

  // The file dialogs, replaceable for tests: they return the chosen path, empty when cancelled.
  std::function<std::string()> m_fnOpenIni;
  std::function<std::string()> m_fnSaveIni;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void vShowAbout();
  void vFitResultList();
  void vRenderStatus();
  CNVL720_MPToolDlg& dlg_;
  QPushButton* unlock_ = nullptr;
  QPushButton* start_ = nullptr;
  QPushButton* rescan_ = nullptr;
  QPushButton* save_ini_ = nullptr;
  QPushButton* load_ini_ = nullptr;
  QLineEdit* ini_path_ = nullptr;
  QPushButton* debug_log_ = nullptr;
  QPushButton* create_file_ = nullptr;
  QCheckBox* save_log_ = nullptr;
  QCheckBox* bar_code_ = nullptr;
  QTabWidget* tabs_ = nullptr;
  QTableView* results_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QLabel* status_ = nullptr;
  QLabel* linedb_status_ = nullptr;
  ResultModel* model_ = nullptr;
  DevicePage* device_page_ = nullptr;
  UpgradePage* upgrade_page_ = nullptr;
  TestPage* test_page_ = nullptr;
  QTimer* timer1_ = nullptr;
  SerialNumberDialog* sn_dialog_ = nullptr;
  std::unique_ptr<WindowMessageSink> messages_;
};

// A display named to show the window on: an X or Wayland session, or a Qt platform chosen by
// QT_QPA_PLATFORM (offscreen for screenshots and tests).
bool bDisplayAvailable();

// Whether Qt can open the display named: tried in a child process (a display that is named but
// cannot be opened ends a Qt application with an abort), bounded by kDisplayProbeMs.  Call it
// before any thread is started.
inline constexpr int kDisplayProbeMs = 5000;
bool bDisplayOpens();

// How this process uses the operator window, settled from the command text before start-up.
struct WindowPlan {
  enum class Use { kNone, kWindowMode, kOverRun } use = Use::kNone;
  // Window mode, or a run that would have shown the window, found no display it can open: what
  // to say on stderr (one line, with its end).
  std::string strNoDisplay;
};
// Window mode (no arguments) wants the window; /A, /G, /F without /S show it over their run
// when a display opens that a person sees (QT_QPA_PLATFORM offscreen, minimal or minimalegl is
// none: the run goes on and ends as without a display); everything else runs without it.  Probes
// the display only when a window is wanted.
WindowPlan PlanWindow(const std::string& command_text);

// Window mode's start-up (OnInitDialog) on the application's thread, its messages (a settings
// file of another version, a missing file) shown as message boxes: the window that follows
// shows Start off, and the operator must see why.
void StartUpWithMessageBoxes(CNVL720_MPToolDlg& dlg);

// Window mode: the QApplication, start-up (whose messages are message boxes), then the operator
// window until it is closed.  Without a display that opens it says plan.strNoDisplay on stderr
// and ends with 1 before start-up.
[[noreturn]] void RunOperatorWindow(CNVL720_MPToolDlg& dlg, const WindowPlan& plan);

// The window over a run that start-up began (/A, /G, /F without /S), until the process ends.
[[noreturn]] void ShowWindowOverRun(CNVL720_MPToolDlg& dlg);

}  // namespace nvl::ui
