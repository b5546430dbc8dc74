// The xHCI registers and bits this program touches, and the controller's microcontroller (MCU)
// bytes the port checks and the loop-back test use.  The host code (hw/xhci.h,
// porttest/loopback.h) and the simulated controller (hw/sim/xhci_model.h) both name them from
// here, so no offset or bit has two names or a bare literal anywhere.
//
// Offsets are MMIO offsets from the controller's memory base (BAR0 with its low four bits
// cleared).  The target controllers have CAPLENGTH 0x20, so the operational registers start at
// XHCI_OP_BASE; the port register set of root port n (1-based) starts at 0x420 + 0x10 * (n - 1).
//
// Root ports: 1 and 2 are the SuperSpeed sides of connectors 1 and 2, 3 and 4 their USB 2.0
// sides.
#pragma once

#include <cstdint>

namespace nvl::xhci {

// --- Capability registers ---
inline constexpr uint32_t CAPLENGTH = 0x00;  // byte; the dword 0x00 also holds HCIVERSION
inline constexpr uint32_t HCIVERSION_SHIFT = 16;
inline constexpr uint32_t HCSPARAMS1 = 0x04;
inline constexpr uint32_t HCS_MAX_SLOTS_MASK = 0xFF;  // bits 7:0
inline constexpr uint32_t HCS_MAX_INTRS_SHIFT = 8;    // bits 18:8
inline constexpr uint32_t HCS_MAX_INTRS_MASK = 0x7FFu << HCS_MAX_INTRS_SHIFT;
inline constexpr uint32_t HCS_MAX_PORTS_SHIFT = 24;  // bits 31:24
inline constexpr uint32_t HCCPARAMS1 = 0x10;
inline constexpr uint32_t HCC_PPC = 1u << 3;   // the ports have power switches: PP is writable
inline constexpr uint32_t HCC_PIND = 1u << 4;  // the ports have indicators: PIC is writable
inline constexpr uint32_t DBOFF = 0x14;        // doorbell array offset
inline constexpr uint32_t RTSOFF = 0x18;       // runtime registers offset

// --- Operational registers (at the fixed operational base) ---
inline constexpr uint32_t XHCI_OP_BASE = 0x20;
inline constexpr uint32_t USBCMD = XHCI_OP_BASE + 0x00;
inline constexpr uint32_t USBSTS = XHCI_OP_BASE + 0x04;
inline constexpr uint32_t CONFIG = XHCI_OP_BASE + 0x38;
inline constexpr uint32_t PORT_REGS = XHCI_OP_BASE + 0x400;
inline constexpr uint32_t PORT_REGS_STRIDE = 0x10;
inline constexpr uint8_t ROOT_PORTS = 4;

// PORTSC of root port n, 1-based.
constexpr uint32_t PORTSC(uint8_t n) {
  return PORT_REGS + PORT_REGS_STRIDE * (n - 1u);
}

// USBCMD
inline constexpr uint32_t CMD_RUN = 1u << 0;    // R/S
inline constexpr uint32_t CMD_RESET = 1u << 1;  // HCRST

// USBSTS
inline constexpr uint32_t STS_HALT = 1u << 0;  // HCH, read only
inline constexpr uint32_t STS_CNR = 1u << 11;  // Controller Not Ready, read only

// CONFIG
inline constexpr uint32_t CONFIG_MAX_SLOTS_EN_MASK = 0xFF;  // bits 7:0

// PORTSC
inline constexpr uint32_t PORT_CONNECT = 1u << 0;  // CCS, read only
inline constexpr uint32_t PORT_PE = 1u << 1;       // PED, write 1 to clear (disables the port)
inline constexpr uint32_t PORT_OC = 1u << 3;       // OCA, read only
inline constexpr uint32_t PORT_RESET = 1u << 4;    // PR
inline constexpr uint32_t PORT_PLS_SHIFT = 5;      // PLS, bits 8:5
inline constexpr uint32_t PORT_PLS_MASK = 0xFu << PORT_PLS_SHIFT;
inline constexpr uint32_t PORT_POWER = 1u << 9;   // PP
inline constexpr uint32_t PORT_SPEED_SHIFT = 10;  // Port Speed, bits 13:10, read only
inline constexpr uint32_t PORT_SPEED_MASK = 0xFu << PORT_SPEED_SHIFT;
inline constexpr uint32_t PORT_PIC_SHIFT = 14;  // port indicator control, bits 15:14
inline constexpr uint32_t PORT_PIC_MASK = 0x3u << PORT_PIC_SHIFT;
inline constexpr uint32_t PORT_LWS = 1u << 16;  // link state write strobe
inline constexpr uint32_t PORT_CSC = 1u << 17;  // change bits 17..23: write 1 to clear
inline constexpr uint32_t PORT_PEC = 1u << 18;
inline constexpr uint32_t PORT_WRC = 1u << 19;  // warm port reset change
inline constexpr uint32_t PORT_OCC = 1u << 20;
inline constexpr uint32_t PORT_RC = 1u << 21;  // port reset change
inline constexpr uint32_t PORT_PLC = 1u << 22;
inline constexpr uint32_t PORT_CEC = 1u << 23;
inline constexpr uint32_t PORT_CHANGE_BITS =
    PORT_CSC | PORT_PEC | PORT_WRC | PORT_OCC | PORT_RC | PORT_PLC | PORT_CEC;
inline constexpr uint32_t PORT_CAS = 1u << 24;  // cold attach status, read only
inline constexpr uint32_t PORT_WCE = 1u << 25;  // wake on connect enable
inline constexpr uint32_t PORT_WDE = 1u << 26;  // wake on disconnect enable
inline constexpr uint32_t PORT_WOE = 1u << 27;  // wake on over-current enable
inline constexpr uint32_t PORT_DR = 1u << 30;   // device removable, read only
inline constexpr uint32_t PORT_WR = 1u << 31;   // warm port reset (USB 3 ports), reads 0

// The neutral write of PORTSC.  A write carries the bits it does not mean to change as the
// neutral state of the value read: the read-only bits and the ones that keep what is written
// (PLS, which only a write with LWS changes, PP, PIC and the wake enables) as read, and PED, the
// change bits (write 1 to clear), PR, LWS and WPR (write 1 to act) as 0.  A write that means to
// do something adds its bits to it: PR to reset the port, PED to disable it, a change bit to
// clear it.  This is the preserve mask every xHCI driver uses.
inline constexpr uint32_t PORT_READ_ONLY = PORT_CONNECT | PORT_OC | PORT_SPEED_MASK | PORT_DR;
inline constexpr uint32_t PORT_KEPT =
    PORT_PLS_MASK | PORT_POWER | PORT_PIC_MASK | PORT_WCE | PORT_WDE | PORT_WOE;
constexpr uint32_t PortNeutral(uint32_t portsc) {
  return portsc & (PORT_READ_ONLY | PORT_KEPT);
}
static_assert(PortNeutral(0xFFFFFFFFu) == 0x4E00FFE9u);

// Link states (PLS values).
inline constexpr uint32_t LINK_U0 = 0;
inline constexpr uint32_t LINK_DISABLED = 4;
inline constexpr uint32_t LINK_RX_DETECT = 5;
inline constexpr uint32_t LINK_POLLING = 7;

constexpr uint32_t PortLinkState(uint32_t portsc) {
  return (portsc & PORT_PLS_MASK) >> PORT_PLS_SHIFT;
}
constexpr uint32_t PortSpeed(uint32_t portsc) {
  return (portsc & PORT_SPEED_MASK) >> PORT_SPEED_SHIFT;
}

// Port Speed IDs the target controllers report.
inline constexpr uint32_t SPEED_ID_HIGH = 3;        // 480 Mb/s
inline constexpr uint32_t SPEED_ID_SUPER = 4;       // 5 Gb/s
inline constexpr uint32_t SPEED_ID_SUPER_PLUS = 5;  // 10 Gb/s

// Port-state patterns: (PORTSC AND mask) = value.
struct PortPattern {
  uint32_t mask;
  uint32_t value;
  constexpr bool Matches(uint32_t portsc) const { return (portsc & mask) == value; }
};
// Connected, enabled, powered, link state U0.
inline constexpr PortPattern PORT_LINK_UP{PORT_CONNECT | PORT_PE | PORT_PLS_MASK | PORT_POWER,
                                          PORT_CONNECT | PORT_PE | PORT_POWER};
// Connected and powered.  A register that reads all ones (a board gone from the bus) is never
// taken as connected: see PortConnected.
inline constexpr PortPattern PORT_CONNECTED{PORT_CONNECT | PORT_POWER, PORT_CONNECT | PORT_POWER};
// Connected, enabled, powered, U0, no over-current, not in reset, speed ID 5, indicator off.
inline constexpr PortPattern PORT_GEN2_LINK{
    0xFFFFu, PORT_CONNECT | PORT_PE | PORT_POWER | (SPEED_ID_SUPER_PLUS << PORT_SPEED_SHIFT)};

static_assert(PORT_LINK_UP.mask == 0x3E3 && PORT_LINK_UP.value == 0x203);
static_assert(PORT_CONNECTED.mask == 0x201 && PORT_GEN2_LINK.value == 0x1603);

// A register of a controller that has gone from the bus reads all ones.
inline constexpr uint32_t REG_GONE = 0xFFFFFFFFu;

constexpr bool PortConnected(uint32_t portsc) {
  return portsc != REG_GONE && PORT_CONNECTED.Matches(portsc);
}

// --- Register image ---
inline constexpr uint32_t REG_IMAGE_SIZE = 0x1410;  // capability + operational + 255 port sets
inline constexpr uint32_t CAP_REGS_SIZE = 0x20;
inline constexpr uint32_t MMIO_WINDOW = 4096;  // every access maps a window of this size

}  // namespace nvl::xhci

// MCU data memory bytes (space 4) of the port checks and the loop-back test.
namespace nvl::mcu {

// Bit 0: the port has a 10 Gb/s link.  Chip type 0 and 1; root port 1, or any other port.
inline constexpr uint32_t LINK_STATUS_ADDR_CHIP0[2] = {0xF219, 0xF299};
inline constexpr uint32_t LINK_STATUS_ADDR_CHIP1[2] = {0x19219, 0x1A219};
inline constexpr uint8_t LINK_STATUS_GEN2 = 1u << 0;

// The per-connector port test block: connector 1 at 0xF430, connector 2 at 0xF434.
inline constexpr uint32_t PORT_TEST_REGS[2] = {0xF430, 0xF434};
inline constexpr uint32_t LB_ERROR = 0;       // + block: loop-back error byte, 0 = none
inline constexpr uint32_t LB_RESULT_5G = 1;   // + block: 0x30 = pass
inline constexpr uint32_t LB_RESULT_10G = 2;  // + block: bit 2 = pass; also the termination byte
inline constexpr uint32_t LB_CTRL = 3;        // + block: loop-back control

// Termination check on PORT_TEST_REGS + 2: bit 2 starts it, bit 1 reports a pass.
inline constexpr uint8_t TERMINATION_START = 1u << 2;
inline constexpr uint8_t TERMINATION_PASS = 1u << 1;

inline constexpr uint8_t LB_RESULT_5G_PASS = 0x30;
inline constexpr uint8_t LB_RESULT_10G_PASS = 1u << 2;
inline constexpr uint8_t LB_CTRL_ON = 1u << 3;   // an attempt at either speed
inline constexpr uint8_t LB_CTRL_10G = 1u << 4;  // also at 10 Gb/s
inline constexpr uint32_t LB_SETTING[2] = {0xF467, 0xF4A7};
inline constexpr uint32_t LB_SETTING_CTRL[2] = {0xF469, 0xF4A9};
inline constexpr uint8_t LB_SETTING_CTRL_BASE = 0xF2;
inline constexpr uint8_t LB_SETTING_CTRL_NONZERO = 1u << 5;  // set for a setting value other than 0
// The control byte written with setting value `value`.
constexpr uint8_t LoopbackSettingControl(uint8_t value) {
  return value != 0 ? LB_SETTING_CTRL_BASE | LB_SETTING_CTRL_NONZERO
                    : LB_SETTING_CTRL_BASE & ~LB_SETTING_CTRL_NONZERO;
}
static_assert(LoopbackSettingControl(2) == 0xF2 && LoopbackSettingControl(0) == 0xD2);
inline constexpr uint32_t LB_AUX_PORT[2] = {0xF201, 0xF281};
inline constexpr uint8_t LB_AUX_PORT_RECOVER = 1u << 2;

// Shared by both connectors.
inline constexpr uint32_t LB_GLOBAL = 0xF418;
inline constexpr uint8_t LB_GLOBAL_5G = 1u << 7;   // cleared during a 5 Gb/s attempt
inline constexpr uint8_t LB_GLOBAL_10G = 1u << 6;  // cleared during a 10 Gb/s attempt
inline constexpr uint32_t LB_START_5G = 0xF405;
inline constexpr uint8_t LB_START_5G_BITS = 0x03;
inline constexpr uint32_t LB_START_10G = 0xF41B;
inline constexpr uint8_t LB_START_10G_BIT = 0x01;
inline constexpr uint32_t LB_RECOVER = 0xF41A;
inline constexpr uint8_t LB_RECOVER_PULSE = 1u << 4;
inline constexpr uint32_t LB_AUX = 0xF220;
inline constexpr uint8_t LB_AUX_WRITE = 0x04;
inline constexpr uint8_t LB_AUX_RECOVERED = 0xC4;  // all these bits after a recovery
inline constexpr uint32_t LB_AUX_STATE = 0xF212;
inline constexpr uint8_t LB_AUX_STATE_RECOVERED = 2;

// The setting values, in the order they are tried.
inline constexpr uint8_t LOOPBACK_SETTING_ORDER[8] = {2, 0, 1, 3, 4, 5, 6, 7};

}  // namespace nvl::mcu
