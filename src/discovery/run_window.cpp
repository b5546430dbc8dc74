/*
 * Sends a runner's message to the console in silent mode, otherwise to a message box.
 */
#include "discovery/run_window.h"

#include <cstdio>

#include "platform/message_sink.h"

void ShowRunMessage(const RunWindow& window, const std::string& text) {
  if (window.bSilent()) {
    std::printf("%s\r\n", text.c_str());
  } else {
    nvl::ShowMessage(text);
  }
}
