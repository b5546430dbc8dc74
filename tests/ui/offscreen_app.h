// The QApplication of the widget tests, on Qt's offscreen platform: made once for the test
// program and kept to its end, whichever suite runs first.
#pragma once

#include <QApplication>

namespace nvl::test {

inline void StartOffscreenApp() {
  if (QApplication::instance() != nullptr) return;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static int argc = 1;
  static char name[] = "test_ui";
  static char* argv[] = {name, nullptr};
  new QApplication(argc, argv);
}

}  // namespace nvl::test
