// nvl-window-screenshots <output dir>: start-up as the tool's window mode does (settings and
// station from the program's folder, NVLIO_STATION), unlock, and save the three pages each after
// its own run: main.png after a production run from Start, upgrade.png after the page's
// "Firmware Upgrade", test.png after a port-status refresh and its "Signal Line Test".  Each
// page is saved twice: at the window's default size (the size it opens at, which fits a
// 1366x768 screen) and, as <page>-maximised.png, maximised on a 1600x1000 screen.  Runs on Qt's
// offscreen platform unless another one is chosen.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "app/login_dlg.h"
#include "app/main_dlg.h"
#include "hw/xhci.h"
#include "ui/main_window.h"

namespace {

// Runs the event loop until `done` holds or `limit_ms` have passed; true when it holds.
bool WaitFor(const std::function<bool()>& done, int limit_ms) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > limit_ms) return false;
    QEventLoop loop;
    QTimer::singleShot(20, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

class Password final : public LoginPrompt {
 public:
  void DoModal(CLoginDlg& dlg) override {
    dlg.OnInitDialog();
    dlg.vSetPasswordField(CLoginDlg::kUnlockPassword);
    dlg.OnBnClickedOk();
  }
};

// The window's client area, maximised on a 1600x1000 screen with a title bar and a panel.
constexpr int kMaximisedWidth = 1600;
constexpr int kMaximisedHeight = 1000 - 30 - 36;

bool SaveOne(QWidget& window, const QString& path) {
  const bool ok = window.grab().save(path);
  std::fprintf(ok ? stdout : stderr, "%s %s (%dx%d)\n", ok ? "wrote" : "cannot write",
               path.toStdString().c_str(), window.width(), window.height());
  return ok;
}

// `<out>/<name>.png` at the default size and `<out>/<name>-maximised.png`.
bool Save(nvl::ui::MainWindow& window, const QString& out, const QString& name) {
  window.resize(window.DefaultSize());
  WaitFor([] { return false; }, 100);  // laid out and rendered by a tick
  bool ok = SaveOne(window, out + "/" + name + ".png");
  window.resize(kMaximisedWidth, kMaximisedHeight);
  WaitFor([] { return false; }, 100);
  ok = SaveOne(window, out + "/" + name + "-maximised.png") && ok;
  window.resize(window.DefaultSize());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: nvl-window-screenshots <output dir>\n");
    return 2;
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  const QString out = QDir(argv[1]).absolutePath();
  QDir().mkpath(out);
  static int qt_argc = 1;
  static char name[] = "nvl-window-screenshots";
  static char* qt_argv[] = {name, nullptr};
  QApplication app(qt_argc, qt_argv);

  CNVL720_MPToolDlg& dlg = MainDlg();
  dlg.OnInitDialog();
  Password password;
  dlg.OnBnClickedButtonUnlock(password);
  nvl::ui::MainWindow window(dlg);
  window.show();
  window.vRender();

  window.findChild<QPushButton*>("ctl_1027")->click();
  if (!WaitFor([&] { return !dlg.bRunGoing(); }, 600000)) {
    std::fprintf(stderr, "the run did not end\n");
    return 1;
  }
  WaitFor([] { return false; }, 200);  // a tick renders the end
  bool ok = Save(window, out, "main");

  // The other two pages, each after a run of its own button.
  const struct {
    uint8_t page;
    const char* button;
    const char* name;
  } pages[] = {{PAGE_UPGRADE, "ctl_FirmwareUpgrade", "upgrade"}, {PAGE_TEST, "ctl_1010", "test"}};
  for (const auto& p : pages) {
    dlg.OnSelchangeTab(p.page);
    window.vRender();
    if (p.page == PAGE_TEST) {
      // The port icons first: a refresh clears the page's cells.
      g_Xhci.vResetRefreshProgress();
      window.findChild<QPushButton*>("ctl_1072")->click();  // Reflash
      WaitFor([] { return g_Xhci.RefreshProgress() >= 100; }, 120000);
      WaitFor([] { return false; }, 300);
    }
    window.findChild<QPushButton*>(p.button)->click();
    WaitFor([&] { return dlg.bRunGoing(); }, 2000);
    if (!WaitFor([&] { return !dlg.bRunGoing(); }, 600000)) {
      std::fprintf(stderr, "the page's run did not end\n");
      return 1;
    }
    WaitFor([] { return false; }, 300);
    ok = Save(window, out, p.name) && ok;
  }
  std::fflush(stdout);
  std::_Exit(ok ? 0 : 1);  // the window object's process-wide state is not torn down
}
