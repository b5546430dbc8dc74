// The function-test stage of a production run as the run sees it: FunTestStartFromMain runs the
// requested port tests on every host and waits for them; afterwards the done and failed flags and
// each host's dwTestResult tell the outcome.
//
// The port test engine is not part of this build.  Until it is, the stage installed is
// FunTestNotBuilt: it says so on stderr and in the diagnostic log and reports the stage as failed,
// so a run that asks for port tests never passes without them.
#pragma once

#include <atomic>
#include <cstdint>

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
  virtual void FunTestStartFromMain(uint8_t page, uint8_t items) = 0;

  std::atomic<uint8_t> m_bTestDone{0};
  std::atomic<uint8_t> m_bTestFailed{0};
};

class FunTestNotBuilt final : public FunTestStage {
 public:
  void vResetTestEngine() override;
  void FunTestStartFromMain(uint8_t page, uint8_t items) override;
};

// The stage the production run calls.
FunTestStage& FunTestEngine();
