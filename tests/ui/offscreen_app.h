// The QApplication of the widget tests, on Qt's offscreen platform: made once for the test
// program and kept to its end, whichever suite runs first.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>

#include "config/ini.h"
#include "discovery/utility.h"
#include "platform/message_sink.h"
#include "support/capture_sink.h"

namespace nvl::test {

inline void StartOffscreenApp() {
  if (QApplication::instance() != nullptr) return;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static int argc = 1;
  static char name[] = "test_ui";
  static char* argv[] = {name, nullptr};
  new QApplication(argc, argv);
}

// A widget test: the offscreen application, fresh settings and host table, and the messages
// shown caught in sink_.
class WidgetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartOffscreenApp(); }
  void SetUp() override {
    g_Ini.vResetForTest();
    g_Utility.vResetForTest();
    SetMessageSink(&sink_);
  }
  void TearDown() override {
    SetMessageSink(nullptr);
    g_Utility.vResetForTest();
    g_Ini.vResetForTest();
  }

  CaptureSink sink_;
};

}  // namespace nvl::test
