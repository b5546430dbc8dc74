#include "ui/main_window.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFileDialog>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPalette>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/main_dlg.h"
#include "app/options.h"
#include "config/page_device.h"
#include "firmware/upgrade.h"
#include "platform/program_paths.h"
#include "porttest/fun_test_page.h"
#include "ui/device_page.h"
#include "ui/reg_setting_dialog.h"
#include "ui/render.h"
#include "ui/result_model.h"
#include "ui/test_page.h"
#include "ui/upgrade_page.h"

namespace nvl::ui {
namespace {

constexpr int kTimer1PeriodMs = 80;
constexpr const char* kIniFilter = "Config .ini File (*.ini)";

// The login dialog (state object CLoginDlg) as a password box.
class PasswordBox final : public LoginPrompt {
 public:
  explicit PasswordBox(QWidget* parent) : parent_(parent) {}
  void DoModal(CLoginDlg& dlg) override {
    dlg.OnInitDialog();
    bool ok = false;
    const QString text = QInputDialog::getText(parent_, QString::fromStdString(dlg.m_strTitle),
                                               QString::fromStdString(dlg.m_strLabel),
                                               QLineEdit::Password, QString(), &ok);
    if (!ok) {
      dlg.OnBnClickedCancel();
      return;
    }
    dlg.vSetPasswordField(text.toStdString());
    dlg.OnBnClickedOk();
  }

 private:
  QWidget* parent_;
};

QPushButton* Button(const char* caption, int id, QWidget* parent) {
  auto* b = new QPushButton(caption, parent);
  b->setObjectName(QString("ctl_%1").arg(id));
  return b;
}

QCheckBox* CheckBox(const char* caption, int id, QWidget* parent) {
  auto* b = new QCheckBox(caption, parent);
  b->setObjectName(QString("ctl_%1").arg(id));
  return b;
}

// The INI file dialogs open in the program's directory, ".ini" added to a name without it.
std::string ChooseIni(QWidget* parent, bool save) {
  const QString dir = QString::fromStdString(nvl::ProgramDir());
  QFileDialog dialog(parent, save ? "Save INI" : "Load INI", dir, kIniFilter);
  dialog.setDefaultSuffix("INI");
  dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  dialog.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  return dialog.selectedFiles().front().toStdString();
}

void SetChecked(QCheckBox* box, bool checked) {
  if (box->isChecked() == checked) return;
  const QSignalBlocker quiet(box);
  box->setChecked(checked);
}

}  // namespace

MainWindow::MainWindow(CNVL720_MPToolDlg& dlg, QWidget* parent) : QWidget(parent), dlg_(dlg) {
  setWindowTitle(QString("%1 %2").arg(kProgramName, kProgramVersion));
  m_fnOpenIni = [this] { return ChooseIni(this, false); };
  m_fnSaveIni = [this] { return ChooseIni(this, true); };

  // INI group, UnLock, Debug Log.
  auto* ini_group = new QGroupBox("INI", this);
  save_ini_ = Button("Save INI", 1207, ini_group);
  load_ini_ = Button("Load INI", 1006, ini_group);
  ini_path_ = new QLineEdit(ini_group);
  ini_path_->setObjectName("ctl_1224");
  auto* ini_row = new QHBoxLayout(ini_group);
  ini_row->addWidget(save_ini_);
  ini_row->addWidget(load_ini_);
  ini_row->addWidget(ini_path_, 1);
  unlock_ = Button("", 1209, this);
  debug_log_ = Button("Debug Log", 1005, this);

  tabs_ = new QTabWidget(this);
  tabs_->setObjectName("ctl_1000");
  device_page_ = new DevicePage(g_PageDevice, tabs_);
  upgrade_page_ = new UpgradePage(g_Upgrade, tabs_);
  upgrade_page_->vSetFirmwareInfoHandler([this] { dlg_.vShowFirmwareInfo(); });
  test_page_ = new TestPage(::TestPage(), tabs_);
  tabs_->addTab(device_page_, " MainPage ");
  tabs_->addTab(upgrade_page_, " Upgrade");
  tabs_->addTab(test_page_, " Test");
  dlg_.m_fnRegSettingDialog = [this](SET_REG& reg) { return RunRegSettingDialog(reg, this); };

  results_ = new QTableView(this);
  results_->setObjectName("ctl_1004");
  model_ = new ResultModel(dlg_.m_ListCtrlResult, this);
  results_->setModel(model_);
  results_->verticalHeader()->hide();
  results_->setSelectionMode(QAbstractItemView::NoSelection);
  // The columns as the page's layout gives them, after every change of layout, and all eight
  // rows always: the list is what the operator reads all day.
  connect(model_, &QAbstractItemModel::modelReset, this, [this] { vFitResultList(); });
  vFitResultList();

  rescan_ = Button("Rescan", 1226, this);
  create_file_ = Button("Create New File", 1208, this);
  progress_ = new QProgressBar(this);
  progress_->setObjectName("ctl_1013");
  progress_->setRange(0, 100);
  progress_->setTextVisible(false);
  // Why Start is off, or what the last run came to; a long reason is cut, whole in its tooltip.
  status_ = new QLabel(this);
  status_->setObjectName("start_status");
  status_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  // The line database's backlog and last error; hidden on a station without one.
  linedb_status_ = new QLabel(this);
  linedb_status_->setObjectName("linedb_status");
  linedb_status_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  linedb_status_->hide();
  auto* log_group = new QGroupBox("Log", this);
  save_log_ = CheckBox("SaveLog", 1122, log_group);
  bar_code_ = CheckBox("BarCodeScan", 1123, log_group);
  auto* log_row = new QHBoxLayout(log_group);
  log_row->addWidget(save_log_);
  log_row->addWidget(bar_code_);
  start_ = Button("Start", 1027, this);
  // Hidden OK and Close: the dialog's default buttons, doing nothing (keyPressEvent).
  auto* ok = Button("OK", 1, this);
  auto* close = Button("Close", 2, this);
  ok->hide();
  close->hide();

  auto* menu = new QMenuBar(this);
  QMenu* help = menu->addMenu("&Help");
  QAction* about = help->addAction(QString("&About %1...").arg(kProgramName));
  about->setObjectName("about");

  auto* top = new QHBoxLayout;
  top->addWidget(ini_group, 1);
  top->addWidget(unlock_);
  top->addWidget(debug_log_);
  auto* progress_and_status = new QVBoxLayout;
  progress_and_status->addWidget(progress_);
  progress_and_status->addWidget(status_);
  progress_and_status->addWidget(linedb_status_);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(rescan_);
  bottom->addWidget(create_file_);
  bottom->addLayout(progress_and_status, 1);
  bottom->addWidget(log_group);
  bottom->addWidget(start_);
  // The pages keep their own height; the room the window has beyond them is the list's.
  tabs_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
  auto* layout = new QVBoxLayout(this);
  layout->setMenuBar(menu);
  layout->addLayout(top);
  layout->addWidget(tabs_);
  layout->addWidget(results_, 1);
  layout->addLayout(bottom);

  connect(start_, &QPushButton::clicked, this, [this] {
    if (!dlg_.m_bStartEnabled) return;  // the state decides, also for a click that raced a rule
    dlg_.OnBnClickedButtonStart();
    vRender();
  });
  connect(rescan_, &QPushButton::clicked, this, [this] {
    dlg_.OnBnClickedButtonRescan();
    vRender();
  });
  connect(unlock_, &QPushButton::clicked, this, [this] {
    PasswordBox box(this);
    dlg_.OnBnClickedButtonUnlock(box);
    vRender();
  });
  connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) {
    if (index < 0 || index == dlg_.m_nPage) return;
    dlg_.OnSelchangeTab(static_cast<uint8_t>(index));
    vRender();
  });
  connect(ini_path_, &QLineEdit::textEdited, this, [this](const QString& text) {
    // The state counts bytes of UTF-8 text; the edit counts characters.
    const auto caret = static_cast<size_t>(text.left(ini_path_->cursorPosition()).toUtf8().size());
    dlg_.OnEnChangeEditLoadINI(text.toStdString(), {caret, caret});
    vRender();
  });
  connect(load_ini_, &QPushButton::clicked, this, [this] {
    dlg_.OnBnClickedButtonLoadini(m_fnOpenIni());
    vRender();
  });
  connect(save_ini_, &QPushButton::clicked, this, [this] {
    dlg_.OnBnClickedButtonSaveini(m_fnSaveIni());
    vRender();
  });
  connect(debug_log_, &QPushButton::clicked, this, [this] { dlg_.OnBnClickedButtonDebugLog(); });
  connect(create_file_, &QPushButton::clicked, this,
          [this] { dlg_.OnBnClickedButtonCreateConfigFile(); });
  connect(save_log_, &QCheckBox::toggled, this, [this](bool checked) {
    dlg_.OnBnClickedCheckSaveLogEnable(checked);
    vRender();
  });
  connect(bar_code_, &QCheckBox::toggled, this, [this](bool checked) {
    dlg_.OnBnClickedCheckBarCodeScanEnable(checked);
    vRender();
  });
  connect(about, &QAction::triggered, this, [this] { vShowAbout(); });

  // Questions from the run: message boxes and the serial number, on this thread.
  // Over an /A run nobody may be at the station: its boxes never hold the run.
  messages_ = std::make_unique<WindowMessageSink>(this, dlg_.m_Options.m_bAutoMode);
  nvl::SetMessageSink(messages_.get());
  sn_dialog_ = new SerialNumberDialog(dlg_.m_SNPrompt, this);
  // A run that start-up began (/A without /S) keeps asking on the terminal it was given.
  if (!dlg_.bRunGoing()) dlg_.m_pSNPrompt = &dlg_.m_SNPrompt;

  timer1_ = new QTimer(this);
  connect(timer1_, &QTimer::timeout, this, [this] { vTick(); });
  timer1_->start(kTimer1PeriodMs);
  vRender();
  resize(DefaultSize());
}

QSize MainWindow::DefaultSize() const {
  // As wide as the widest layout's columns, as high as the pages and all eight rows need (the
  // window manager fits it to a screen that is smaller).
  int list_width = 0;
  for (const uint8_t page : {PAGE_MAIN, PAGE_UPGRADE, PAGE_TEST})
    list_width = std::max(list_width, ResultLayoutWidth(*results_, ResultLayout(page)));
  const QMargins margins = layout()->contentsMargins();
  return QSize(list_width + margins.left() + margins.right(), 0)
      .expandedTo(layout()->minimumSize());
}

void MainWindow::vFitResultList() {
  FitResultColumns(*results_, dlg_.m_ListCtrlResult);
  results_->setMinimumHeight(ResultListHeight(*results_, HOST_MAX));
}

MainWindow::~MainWindow() {
  vLetGoOfTheRun();
}

void MainWindow::vLetGoOfTheRun() {
  // A run thread still asking gets Cancel; nothing shows boxes over a window that is gone.
  dlg_.m_fnRegSettingDialog = nullptr;
  dlg_.m_SNPrompt.vShutdown();
  nvl::SetMessageSink(nullptr);
  messages_->StopWaiting();
}

void MainWindow::vRender() {
  unlock_->setText(QString::fromStdString(dlg_.m_strUnlockCaption));
  unlock_->setEnabled(true);  // never disabled
  start_->setEnabled(dlg_.m_bStartEnabled);
  rescan_->setEnabled(dlg_.bRescanEnabled());
  for (QWidget* w : {static_cast<QWidget*>(save_ini_), static_cast<QWidget*>(load_ini_),
                     static_cast<QWidget*>(ini_path_), static_cast<QWidget*>(debug_log_)})
    w->setEnabled(dlg_.m_bIniControlsEnabled);
  create_file_->setEnabled(dlg_.m_bCreateFileEnabled);
  save_log_->setEnabled(dlg_.m_bSaveLogEnabled);
  SetChecked(save_log_, dlg_.m_bSaveLogChecked);
  bar_code_->setEnabled(dlg_.m_bBarCodeScanEnabled);
  SetChecked(bar_code_, dlg_.m_bBarCodeScanChecked);
  const QString path = QString::fromStdString(dlg_.m_strEditLoadINI);
  if (ini_path_->text() != path) {
    // The state changed the text (a control character dropped, a file loaded): the caret goes
    // where the state keeps it.
    const QSignalBlocker quiet(ini_path_);
    ini_path_->setText(path);
    const std::string before = dlg_.m_strEditLoadINI.substr(0, dlg_.m_selEditLoadINI.nEnd);
    ini_path_->setCursorPosition(static_cast<int>(QString::fromStdString(before).size()));
  }
  tabs_->setEnabled(dlg_.m_bTabEnabled);
  if (tabs_->currentIndex() != dlg_.m_nPage) {
    const QSignalBlocker quiet(tabs_);
    tabs_->setCurrentIndex(dlg_.m_nPage);
  }
  progress_->setValue(dlg_.m_nProgressPos);
  RenderBarColour(progress_, dlg_.m_nProgressColour);
  vRenderStatus();
  model_->vRefresh();
  device_page_->vRender();
  upgrade_page_->vRender();
  test_page_->vRender();
}

void MainWindow::vRenderStatus() {
  const QString linedb = QString::fromStdString(dlg_.strLineDbStatus());
  if (linedb_status_->text() != linedb) {
    linedb_status_->setText(linedb);
    linedb_status_->setToolTip(linedb);
  }
  linedb_status_->setVisible(!linedb.isEmpty());
  const StartStatus status = dlg_.GetStartStatus();
  const QString text = QString::fromStdString(status.text);
  if (status_->text() == text) return;
  status_->setText(text);
  status_->setToolTip(text);
  // A run's outcome stands out in the list's own colours; a reason reads as plain text.
  const bool outcome =
      status.kind == StartStatus::Kind::kPassed || status.kind == StartStatus::Kind::kFailed;
  QPalette palette = QApplication::palette(status_);
  if (outcome) {
    palette.setColor(QPalette::WindowText, status.kind == StartStatus::Kind::kPassed
                                               ? QColor(0, 128, 0)
                                               : QColor(200, 0, 0));
  }
  status_->setPalette(palette);
  QFont font = status_->font();
  font.setBold(outcome);
  status_->setFont(font);
}

void MainWindow::vTick() {
  dlg_.OnTimer();
  test_page_->vTick();  // the Test page's own timer (refresh progress)
  vRender();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // Refused (with a message) while a run is going; otherwise the process ends here.
  if (!dlg_.OnCloseRequest()) event->ignore();
}

void MainWindow::keyPressEvent(QKeyEvent* event) {
  // Enter and Escape reach the hidden OK and Close, which end nothing.
  if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Return ||
      event->key() == Qt::Key_Enter) {
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

void MainWindow::vShowAbout() {
  QMessageBox box(QMessageBox::Information, QString::fromStdString(dlg_.strAboutTitle()),
                  QString::fromStdString(dlg_.strAboutText()), QMessageBox::Ok, this);
  box.setObjectName("about_box");
  FitTitle(box);
  box.exec();
}

bool bDisplayAvailable() {
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

bool bDisplayOpens() {
  if (!bDisplayAvailable()) return false;
  const pid_t child = ::fork();
  if (child < 0) return true;  // cannot look: left to Qt, as before there was a look
  if (child == 0) {
    // Qt's own attempt, with its complaints kept off the terminal; an abort is the answer no.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
    static int argc = 1;
    static char name[] = "nvl7310-mptool";
    static char* argv[] = {name, nullptr};
    QGuiApplication probe(argc, argv);
    ::_exit(0);
  }
  // A display on an unreachable network host can keep Qt connecting for minutes: a bounded wait.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDisplayProbeMs);
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (done < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return false;
}

namespace {

bool bDrawsForNobody() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform == nullptr) return false;
  const std::string name = std::string(platform).substr(0, std::string(platform).find(':'));
  return name == "offscreen" || name == "minimal" || name == "minimalegl";
}

// The display the environment names, as said on stderr.
std::string strNamedDisplay() {
  std::string named;
  for (const char* name : {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    named += std::string(named.empty() ? "" : ", ") + name + "=" + value;
  }
  return named;
}

}  // namespace

WindowPlan PlanWindow(const std::string& command_text) {
  CmdLineOptions o;
  o.m_strCmdLine = command_text;
  WindowPlan plan;
  // Recognition that ends the process (usage, a missing value) shows its own message later.
  if (RecognizeOptions(o, false).has_value() || o.m_bSilent) return plan;
  const bool window_mode = !o.m_bCmdLine;
  if (!window_mode && !bStartsARun(o)) return plan;
  // A platform that draws for nobody (offscreen, minimal) shows no run to a person: the run
  // goes on as with no display and ends with its code.
  if (!window_mode && bDrawsForNobody()) return plan;
  if (bDisplayOpens()) {
    plan.use = window_mode ? WindowPlan::Use::kWindowMode : WindowPlan::Use::kOverRun;
    return plan;
  }
  const std::string named = strNamedDisplay();
  const std::string why = named.empty() ? "" : " (" + named + " cannot be opened)";
  if (window_mode) {
    plan.use = WindowPlan::Use::kWindowMode;
    plan.strNoDisplay = "nvl7310-mptool: no display for the operator window" + why +
                        "; run it from the command line instead (/S with /A, /G, /F, /D, /T, "
                        "/I or /O).\n";
  } else if (!named.empty()) {
    plan.strNoDisplay = "nvl7310-mptool: no display for the operator window" + why +
                        "; the run goes on without it.\n";
  }
  return plan;
}

void StartUpWithMessageBoxes(CNVL720_MPToolDlg& dlg) {
  WindowMessageSink startup(nullptr);
  nvl::SetMessageSink(&startup);
  dlg.OnInitDialog();
  nvl::SetMessageSink(nullptr);
}

namespace {

// The window being served, for the process's end that the window system calls (exit) when the
// display goes away under it: the run must not be left to the static objects' destruction.
std::atomic<MainWindow*> g_served{nullptr};

void OnExitUnderTheWindow() {
  MainWindow* window = g_served.exchange(nullptr);
  if (window == nullptr) return;
  window->vLetGoOfTheRun();
  MainDlg().OnDisplayLost();
}

[[noreturn]] void Serve(QApplication& app, CNVL720_MPToolDlg& dlg) {
  MainWindow window(dlg);
  static const bool registered = std::atexit(OnExitUnderTheWindow) == 0;
  (void)registered;
  g_served = &window;
  window.show();
  app.exec();
  g_served = nullptr;
  dlg.OnClose();
}

}  // namespace

void RunOperatorWindow(CNVL720_MPToolDlg& dlg, const WindowPlan& plan) {
  if (!plan.strNoDisplay.empty()) {
    std::fputs(plan.strNoDisplay.c_str(), stderr);
    dlg.vAutoExit(1);
  }
  static int argc = 1;
  static char name[] = "nvl7310-mptool";
  static char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  StartUpWithMessageBoxes(dlg);
  const auto notifier = StartDeviceNotifications(&app);
  Serve(app, dlg);
}

void ShowWindowOverRun(CNVL720_MPToolDlg& dlg) {
  static int argc = 1;
  static char name[] = "nvl7310-mptool";
  static char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  Serve(app, dlg);
}

}  // namespace nvl::ui
