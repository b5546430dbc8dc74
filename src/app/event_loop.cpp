// The event loop of a run without a window: QCoreApplication with timer 1's 80 ms tick and, in
// window mode, the USB device notifications.  Both only forward to the main window's state
// object (OnTimer, OnDeviceChange), which decides everything; no thread other than the event
// loop's touches Qt.
#include <QCoreApplication>
#include <QTimer>

#include <memory>
#include <string>

#include "app/main_dlg.h"
#include "platform/device_notifications.h"
#include "platform/diag_log.h"

namespace {

constexpr int kTimer1PeriodMs = 80;

}  // namespace

std::unique_ptr<nvl::DeviceNotifier> StartDeviceNotifications(QObject* context) {
  // USB devices that come and go reach the window on the event loop's thread; none in
  // command-line mode.
  if (MainDlg().m_Options.m_bCmdLine) return nullptr;
  auto notifier = nvl::MakeUdevDeviceNotifier();
  std::string error;
  const bool started = notifier->Start(
      [context](const nvl::UsbDeviceEvent& e) {
        QMetaObject::invokeMethod(
            context, [e] { MainDlg().OnDeviceChange(e); }, Qt::QueuedConnection);
      },
      error);
  if (!started) {
    LogMessage(1, "\r\n%s:%d: device notifications are off: %s", "StartDeviceNotifications",
               __LINE__, error.c_str());
    return nullptr;
  }
  return notifier;
}

void RunUntilClosed() {
  static int argc = 1;
  static char name[] = "nvl7310-mptool";
  static char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  QTimer timer1;
  QObject::connect(&timer1, &QTimer::timeout, [] { MainDlg().OnTimer(); });
  timer1.start(kTimer1PeriodMs);
  const auto notifier = StartDeviceNotifications(&app);
  app.exec();
  // The loop ends only through the process ending; should it return, the window was closed.
  MainDlg().OnClose();
}
