// The MCU's port-test bytes of a simulated board (data memory, space 4; names in
// hw/xhci_registers.h): the 10 Gb/s link status, the termination check and the loop-back test of
// the two connectors.  The bytes themselves are plain data memory; the MCU acts on the host's
// writes of some of them and brings results up to date before a read.
//
//  - Link status: bit 0 of LINK_STATUS_ADDR (of root port 1 and 2) is set while that port has a
//    10 Gb/s link in U0.  The chip type picks the addresses, as the host reads it from the chip
//    code: family B with chip code 0x53 uses the chip type 1 addresses, every other board chip
//    type 0's.
//  - Termination: a write of PORT_TEST_REGS + 2 with bit 2 set starts the check, which clears
//    bit 1 and sets it kTerminationCheckMs later when the connector's termination passes.  The
//    receiver is measured with the link off, so the check fails while the SuperSpeed port is
//    still enabled.
//  - Loop-back: a write of LB_START_5G with bits 0 and 1 set (LB_START_10G with bit 0) runs the
//    loop-back of each connector whose LB_CTRL has bit 3 (and bit 4 at 10 Gb/s) set, while
//    LB_GLOBAL's bit of that speed is clear.  The run uses the connector's LB_SETTING with its
//    control byte LB_SETTING_CTRL (0xF2, or 0xD2 for the value 0); it passes at the connector's
//    pass_at value.  While it runs (kLoopback5gMs, kLoopback10gMs) the result reads not passed
//    and the error byte 0; then a pass shows 0x30 in LB_RESULT_5G (bit 2 of LB_RESULT_10G) and
//    error byte 0, a fail no pass and error byte kLoopbackErrors.  A 10 Gb/s pass that needs a
//    recovery shows the error byte until it: "pulse", a write of LB_RECOVER with bit 4 set,
//    clears the error byte; "aux", a write of LB_AUX_PORT with bit 2 set after LB_AUX was
//    written with bit 2, sets bits 0xC4 of LB_AUX and LB_AUX_STATE to 2.  A 5 Gb/s run has no
//    recovery: its error byte stays.
//    A connector is in loop-back mode (InLoopbackMode) while its LB_CTRL has bit 3 set or a start
//    byte keeps its run bits: the MCU then holds the port for the test, not for USB traffic.
//
// Runs with the board's lock held.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "hw/sim/xhci_model.h"

namespace nvl::sim {

// Station milliseconds the MCU takes.
inline constexpr int64_t kTerminationCheckMs = 100;
inline constexpr int64_t kLoopback5gMs = 50;
inline constexpr int64_t kLoopback10gMs = 10;

// The error byte of a loop-back run that failed.
inline constexpr uint8_t kLoopbackErrors = 0x01;

class McuPorts {
 public:
  // Sets the bytes' power-on values in `memory` (LB_GLOBAL: both loop-back paths off).
  McuPorts(const std::array<ConnectorDesc, kConnectors>& connectors, char family,
           std::vector<uint8_t>& memory, XhciModel& xhci);

  // Before the MCU answers a read of data memory [address, address + size).
  void BeforeRead(uint32_t address, uint32_t size);
  // After the host wrote the data memory byte at `address`.
  void AfterWrite(uint32_t address);
  // True while connector `c` (0 or 1) is in loop-back mode.
  bool InLoopbackMode(int c) const;

 private:
  struct Check {  // a termination check or loop-back run under way
    int64_t done_at = 0;
    bool passes = false;
    bool ten_gig = false;
    LoopbackDesc::Recovery recovery = LoopbackDesc::Recovery::kNone;
  };

  void Finish(int64_t now);
  void StartLoopback(bool ten_gig, int64_t now);

  std::array<ConnectorDesc, kConnectors> connectors_;
  char family_;
  std::vector<uint8_t>& memory_;
  XhciModel& xhci_;
  std::array<std::optional<Check>, kConnectors> termination_, loopback_;
  // A 10 Gb/s pass that waits for its recovery.
  std::array<LoopbackDesc::Recovery, kConnectors> awaiting_{};
};

}  // namespace nvl::sim
