// The event loop of a run without a window: QCoreApplication with timer 1's 80 ms tick.  The
// tick only forwards to the main window's state object (OnTimer), which decides everything; no
// thread other than the event loop's touches Qt.
#include <QCoreApplication>
#include <QTimer>

#include "app/main_dlg.h"

namespace {

constexpr int kTimer1PeriodMs = 80;

}  // namespace

void RunUntilClosed() {
  static int argc = 1;
  static char name[] = "nvl7310-mptool";
  static char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  QTimer timer1;
  QObject::connect(&timer1, &QTimer::timeout, [] { MainDlg().OnTimer(); });
  timer1.start(kTimer1PeriodMs);
  app.exec();
  // The loop ends only through the process ending; should it return, the window was closed.
  MainDlg().OnClose();
}
