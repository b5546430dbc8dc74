// The loop-back test of one connector's SuperSpeed path at 5 Gb/s (SPEED_USB30) or 10 Gb/s
// (SPEED_USB31), entirely through the controller's MCU (byte names: hw/xhci_registers.h, nvl::mcu).
// It switches the connector's loop-back on with one setting value after another
// (LOOPBACK_SETTING_ORDER, ten rounds: at most 80 attempts), starts it, and reads the MCU's result
// and error bytes.  It never touches the xHCI registers.
//
// What it leaves: the setting bytes of both connectors and the shared global byte as it found
// them, except when a write fails at one of the points that end the whole test at once (the
// global byte's 10 Gb/s clear or its restore, the setting restore); then what was written so far
// stays.  Each attempt's stop puts the shared start byte and the connector's control byte back
// as they were read (only the test's own bits cleared; a byte whose read failed is not written),
// then the global byte.
//
// A stopped run (or one whose time limit fell) has every IO call of its thread refused; the
// attempt under way still gets its stop and the setting bytes are put back, in a short scope
// that lets those writes through (at most seven MCU writes, each bounded by the mailbox wait),
// so the MCU is not left in loop-back mode.  The test then returns kIoErrTimeout.
//
// Decisions of this implementation:
//   - A connector other than 1 or 2, or a speed other than SPEED_USB30 / SPEED_USB31, is refused
//     with -10 before any MCU access.
//   - In the 10 Gb/s recovery, a failed read of the connector's auxiliary port byte leaves that
//     byte as it is (no write): writing a guess would change its other bits.  The recovery then
//     counts only on the auxiliary state bytes.
#pragma once

#include <cstdint>

#include "hw/host_info.h"

// 0 when an attempt passed, -1 when every attempt failed, or the error of an MCU access that
// ended the test.
int TestLoopback(const HostInfo& host, uint8_t connector, uint8_t speed);

// The connector's loop-back error byte in `error` (0 = none), after the 10 Gb/s recovery when the
// speed is 10 Gb/s and the byte was not 0.  Returns 0, or the error of a failed MCU read.
int CheckLoopbackErrors(const HostInfo& host, uint8_t speed, uint8_t connector, uint8_t* error);
