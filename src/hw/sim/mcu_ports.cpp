/*
 * Models the MCU's answers to the port-test bytes of a simulated board on top of the board's
 * shared data memory. The MCU acts lazily: BeforeRead and AfterWrite first call Finish, which
 * writes into memory the results of termination checks and loop-back runs whose done time has
 * passed. AfterWrite starts checks and runs, or takes a recovery, when the host writes a trigger
 * byte. A run's outcome is fixed when it starts, and the pending state per connector
 * (termination_, loopback_, awaiting_) only lives in this class.
 */
#include "hw/sim/mcu_ports.h"

#include "hw/mailbox_registers.h"
#include "platform/clock.h"

namespace nvl::sim {

using namespace nvl::mcu;
using Recovery = LoopbackDesc::Recovery;

McuPorts::McuPorts(const std::array<ConnectorDesc, kConnectors>& connectors, char family,
                   std::vector<uint8_t>& memory, XhciModel& xhci)
    : connectors_(connectors), family_(family), memory_(memory), xhci_(xhci) {
  // With both path bits set, no run can pass until the host clears the bit of its speed.
  memory_[LB_GLOBAL] = LB_GLOBAL_5G | LB_GLOBAL_10G;
}

void McuPorts::BeforeRead(uint32_t address, uint32_t size) {
  // Due results land in memory before the bytes are read.
  Finish(Clock::NowMs());
  // The chip type comes from the chip code byte the host can read in the same memory.
  const bool type1 = family_ == 'B' && memory_[CHIP_CODE_ADDR_B] == CHIP_CODE_TYPE1;
  const uint32_t* link = type1 ? LINK_STATUS_ADDR_CHIP1 : LINK_STATUS_ADDR_CHIP0;
  for (uint8_t c = 0; c < kConnectors; ++c) {
    // Only link bytes inside the range are refreshed; the range is half open, so a byte at address
    // + size is left alone.
    if (link[c] < address || link[c] >= address + size) continue;
    // Connector c is root port c + 1.
    if (xhci_.Gen2Link(static_cast<uint8_t>(c + 1))) {
      memory_[link[c]] |= LINK_STATUS_GEN2;
    } else {
      memory_[link[c]] &= static_cast<uint8_t>(~LINK_STATUS_GEN2);
    }
  }
}

void McuPorts::AfterWrite(uint32_t address) {
  const int64_t now = Clock::NowMs();
  // Finish runs first, so a run whose time is up shows its result before a new start clears the
  // result bytes and replaces its Check.
  Finish(now);
  const uint8_t value = memory_[address];
  // At 5 Gb/s both start bits must be set; at 10 Gb/s the one bit is enough.
  if (address == LB_START_5G && (value & LB_START_5G_BITS) == LB_START_5G_BITS)
    StartLoopback(false, now);
  if (address == LB_START_10G && (value & LB_START_10G_BIT)) StartLoopback(true, now);
  for (uint8_t c = 0; c < kConnectors; ++c) {
    const uint32_t block = PORT_TEST_REGS[c];
    if (address == block + LB_RESULT_10G && (value & TERMINATION_START)) {
      memory_[address] &= static_cast<uint8_t>(~TERMINATION_PASS);
      // Whether the check passes is decided now, from the termination and the port state at the
      // start.
      termination_[c] =
          Check{now + kTerminationCheckMs, connectors_[c].termination && !xhci_.PortEnabled(c + 1)};
    }
    // LB_RECOVER is one byte for both connectors: one pulse recovers each connector awaiting a
    // pulse.
    if (address == LB_RECOVER && (value & LB_RECOVER_PULSE) && awaiting_[c] == Recovery::kPulse) {
      memory_[block + LB_ERROR] = 0;
      awaiting_[c] = Recovery::kNone;
    }
    // The aux recovery also needs LB_AUX_WRITE already set in LB_AUX.
    if (address == LB_AUX_PORT[c] && (value & LB_AUX_PORT_RECOVER) &&
        (memory_[LB_AUX] & LB_AUX_WRITE) && awaiting_[c] == Recovery::kAux) {
      memory_[LB_AUX] |= LB_AUX_RECOVERED;
      memory_[LB_AUX_STATE] = LB_AUX_STATE_RECOVERED;
      awaiting_[c] = Recovery::kNone;
    }
  }
}

bool McuPorts::InLoopbackMode(int c) const {
  // A start byte that keeps its run bits puts every connector in loop-back mode, not only those
  // with LB_CTRL set.
  return (memory_[PORT_TEST_REGS[c] + LB_CTRL] & LB_CTRL_ON) != 0 ||
         (memory_[LB_START_5G] & LB_START_5G_BITS) != 0 ||
         (memory_[LB_START_10G] & LB_START_10G_BIT) != 0;
}

void McuPorts::StartLoopback(bool ten_gig, int64_t now) {
  const uint8_t path_off = ten_gig ? LB_GLOBAL_10G : LB_GLOBAL_5G;
  const uint8_t wanted = ten_gig ? LB_CTRL_ON | LB_CTRL_10G : LB_CTRL_ON;
  for (uint8_t c = 0; c < kConnectors; ++c) {
    const uint32_t block = PORT_TEST_REGS[c];
    // Connectors without the required control bits are skipped, and their pending run, result and
    // error bytes stay as they were.
    if ((memory_[block + LB_CTRL] & wanted) != wanted) continue;
    const LoopbackDesc& l = ten_gig ? connectors_[c].loopback_10g : connectors_[c].loopback_5g;
    const uint8_t setting = memory_[LB_SETTING[c]];
    const bool passes = !(memory_[LB_GLOBAL] & path_off) && !l.never && setting == l.pass_at &&
                        memory_[LB_SETTING_CTRL[c]] == LoopbackSettingControl(setting);
    if (ten_gig) {
      memory_[block + LB_RESULT_10G] &= static_cast<uint8_t>(~LB_RESULT_10G_PASS);
      memory_[LB_AUX_STATE] = 0;
    } else {
      memory_[block + LB_RESULT_5G] = 0;
    }
    memory_[block + LB_ERROR] = 0;
    awaiting_[c] = Recovery::kNone;
    // A run that will fail carries no recovery, so it never waits for one.
    loopback_[c] = Check{now + (ten_gig ? kLoopback10gMs : kLoopback5gMs), passes, ten_gig,
                         passes ? l.recovery : Recovery::kNone};
  }
}

// Shows the results of the checks and runs whose time is up.
void McuPorts::Finish(int64_t now) {
  for (uint8_t c = 0; c < kConnectors; ++c) {
    const uint32_t block = PORT_TEST_REGS[c];
    if (termination_[c] && now >= termination_[c]->done_at) {
      if (termination_[c]->passes) memory_[block + LB_RESULT_10G] |= TERMINATION_PASS;
      termination_[c].reset();
    }
    if (!loopback_[c] || now < loopback_[c]->done_at) continue;
    const Check run = *loopback_[c];
    loopback_[c].reset();
    if (run.ten_gig) {
      uint8_t& result = memory_[block + LB_RESULT_10G];
      result = run.passes ? static_cast<uint8_t>(result | LB_RESULT_10G_PASS)
                          : static_cast<uint8_t>(result & ~LB_RESULT_10G_PASS);
    } else {
      memory_[block + LB_RESULT_5G] = run.passes ? LB_RESULT_5G_PASS : 0;
    }
    const bool clean = run.passes && run.recovery == Recovery::kNone;
    // The error byte stays set for a failed run and for a pass still waiting on its recovery.
    memory_[block + LB_ERROR] = clean ? 0 : kLoopbackErrors;
    // Only a 10 Gb/s run can wait for a recovery; a 5 Gb/s run leaves awaiting_ as it was.
    if (run.ten_gig) awaiting_[c] = run.recovery;
  }
}

}  // namespace nvl::sim
