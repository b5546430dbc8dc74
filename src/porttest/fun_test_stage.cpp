#include "porttest/fun_test_stage.h"

#include <cstdio>

#include "platform/diag_log.h"

void FunTestNotBuilt::vResetTestEngine() {
  m_bTestDone = 0;
  m_bTestFailed = 0;
}

void FunTestNotBuilt::FunTestStartFromMain(uint8_t page, uint8_t items) {
  LogMessage(1, "\r\n%s:%d: port tests (items 0x%02X, page %d) are not part of this build",
             "FunTest::FunTestStartFromMain", __LINE__, items, page);
  std::fprintf(stderr,
               "nvl7310-mptool: port tests are not part of this build; the run cannot pass.\n");
  m_bTestFailed = 1;
  m_bTestDone = 1;
}

FunTestStage& FunTestEngine() {
  static FunTestNotBuilt stage;
  return stage;
}
