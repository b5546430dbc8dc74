// The Test page: Qt widgets over the page's state object FunTestPage (porttest/fun_test_page.h).
// The state holds every control (caption, checked, enabled, shown), the time-out text, the 16
// port status icons and the refresh progress; the widgets render it and forward the operator's
// clicks and typing to its handlers.  Object names are "ctl_<control id>"; the icon of host
// column k, row r is "ctl_<1056 + 4k + r>" and carries the icon number in its property "icon".
#pragma once

#include <QPixmap>
#include <QWidget>
#include <array>

#include "porttest/fun_test_page.h"

class QLabel;
class QLineEdit;
class QProgressBar;

namespace nvl::ui {

class TestPage final : public QWidget {
 public:
  explicit TestPage(FunTestPage& page, QWidget* parent = nullptr);

  // Sets every widget from the state (also called by the main window's tick).
  void vRender();
  // The page's timer: while the state's m_bTimer1 is set the main window's tick calls this; the
  // state's OnTimer, then the view.
  void vTick();

 private:
  FunTestPage& page_;
  std::array<QWidget*, kTestCtlCount> controls_{};
  QLabel* timeout_caption_ = nullptr;
  QLineEdit* timeout_ = nullptr;
  QProgressBar* progress_ = nullptr;
  std::array<std::array<QLabel*, kPortIconRows>, kPortIconHosts> icons_{};
  QPixmap connected_;
  QPixmap not_connected_;
};

}  // namespace nvl::ui
