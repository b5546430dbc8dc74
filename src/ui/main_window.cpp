#include "ui/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>
#include <cstdlib>

#include "app/main_dlg.h"
#include "app/options.h"
#include "ui/result_model.h"

namespace nvl::ui {
namespace {

constexpr int kTimer1PeriodMs = 80;

// The login dialog (state object CLoginDlg) as a password box.
class PasswordBox final : public LoginPrompt {
 public:
  explicit PasswordBox(QWidget* parent) : parent_(parent) {}
  void DoModal(CLoginDlg& dlg) override {
    dlg.OnInitDialog();
    bool ok = false;
    const QString text =
        QInputDialog::getText(parent_, "Login", "Password", QLineEdit::Password, QString(), &ok);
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

}  // namespace

MainWindow::MainWindow(CNVL720_MPToolDlg& dlg, QWidget* parent) : QWidget(parent), dlg_(dlg) {
  setWindowTitle(QString("%1 %2").arg(kProgramName, kProgramVersion));
  unlock_ = Button("", 1209, this);
  tabs_ = new QTabWidget(this);
  tabs_->setObjectName("ctl_1000");
  for (const char* caption : {" MainPage ", " Upgrade", " Test"})
    tabs_->addTab(new QWidget(tabs_), caption);
  results_ = new QTableView(this);
  results_->setObjectName("ctl_1004");
  model_ = new ResultModel(dlg_.m_ListCtrlResult, this);
  results_->setModel(model_);
  results_->verticalHeader()->hide();
  results_->setSelectionMode(QAbstractItemView::NoSelection);
  rescan_ = Button("Rescan", 1226, this);
  progress_ = new QProgressBar(this);
  progress_->setObjectName("ctl_1013");
  progress_->setRange(0, 100);
  progress_->setTextVisible(false);
  start_ = Button("Start", 1027, this);

  auto* top = new QHBoxLayout;
  top->addStretch();
  top->addWidget(unlock_);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(rescan_);
  bottom->addWidget(progress_, 1);
  bottom->addWidget(start_);
  auto* layout = new QVBoxLayout(this);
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
  timer1_ = new QTimer(this);
  connect(timer1_, &QTimer::timeout, this, [this] { vTick(); });
  timer1_->start(kTimer1PeriodMs);
  resize(1100, 680);
  vRender();
}

void MainWindow::vRender() {
  unlock_->setText(QString::fromStdString(dlg_.m_strUnlockCaption));
  unlock_->setEnabled(true);  // never disabled
  start_->setEnabled(dlg_.m_bStartEnabled);
  rescan_->setEnabled(dlg_.m_bAllGuiEnabled);
  tabs_->setEnabled(dlg_.m_bTabEnabled);
  if (tabs_->currentIndex() != dlg_.m_nPage) tabs_->setCurrentIndex(dlg_.m_nPage);
  progress_->setValue(dlg_.m_nProgressPos);
  model_->vRefresh();
}

void MainWindow::vTick() {
  dlg_.OnTimer();
  vRender();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // Refused (with a message) while a run is going; otherwise the process ends here.
  if (!dlg_.OnCloseRequest()) event->ignore();
}

void RunOperatorWindow(CNVL720_MPToolDlg& dlg) {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((platform == nullptr || *platform == '\0') && (x11 == nullptr || *x11 == '\0') &&
      (wayland == nullptr || *wayland == '\0')) {
    std::fprintf(stderr,
                 "nvl7310-mptool: no display for the operator window; run it from the command "
                 "line instead (/S with /A, /G, /F, /D, /T, /I or /O).\n");
    dlg.vAutoExit(1);
  }
  static int argc = 1;
  static char name[] = "nvl7310-mptool";
  static char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  const auto notifier = StartDeviceNotifications(&app);
  MainWindow window(dlg);
  window.show();
  app.exec();
  dlg.OnClose();
}

}  // namespace nvl::ui
