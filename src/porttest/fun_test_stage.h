// The function-test stage of a production run as the run sees it: FunTestStartFromMain runs the
// requested port tests on every host and waits for them; afterwards the done and failed flags and
// each host's dwTestResult tell the outcome.  The stage is the port test engine
// (porttest/fun_test.h).
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/board_trace.h"

inline constexpr uint8_t ITEM_SIGNAL_LINE = 0x01;
inline constexpr uint8_t ITEM_TERMINATION = 0x02;
inline constexpr uint8_t ITEM_LOOPBACK = 0x04;
inline constexpr uint8_t ITEM_FIXTURE = 0x08;
inline constexpr uint8_t ITEM_TEST_MASK = 0x0F;

class FunTestStage {
 public:
  virtual ~FunTestStage() = default;
  // Forgets the engine's threads and clears its slots, m_bTestDone and m_bTestFailed.
  virtual void vResetTestEngine() = 0;
  // `traces` (per host position, may be empty) receive each host thread's items and diagnostic
  // lines.
  virtual void FunTestStartFromMain(uint8_t page, uint8_t items,
                                    const nvl::BoardTraces& traces) = 0;
  // Asks a running stage to stop at its next wait (SIGTERM/SIGINT during a run); none passes.
  virtual void vRequestSafeStop() = 0;

  std::atomic<uint8_t> m_bTestDone{0};
  std::atomic<uint8_t> m_bTestFailed{0};
};

// The stage the production run calls.
FunTestStage& FunTestEngine();
