// The controller's command mailbox in PCI configuration space.  0xE0 (hand-back) and 0xF0..0xFC
// (reply data and the words the mailbox clear zeroes) are the controller's fixed registers; the
// command registers at 0xC0..0xDC are this project's own map, see docs/mailbox.md: they must be
// confirmed against the controller's documentation before real boards are used.  This is the one
// place the map is written; everything else names these constants.
//
// Below the map: the MCU's memory spaces, the mailbox command codes and the fixed MCU addresses
// the commands reach.  The host code (hw/interctl.h, discovery, firmware) and the simulated
// board (hw/sim/station.h) both name them from here, so a wrong value cannot agree with itself.
// The flash commands and SPI opcodes are in hw/spi_commands.h, the xHCI registers and the MCU's
// port-test bytes in hw/xhci_registers.h.
#pragma once

#include <cstdint>

namespace nvl::mbx {

inline constexpr uint32_t kCommand = 0xC0;    // dword: bits 7:0 command code, bits 15:8 space
inline constexpr uint32_t kSize = 0xC4;       // dword: payload or reply byte count
inline constexpr uint32_t kAddress = 0xC8;    // dword: MCU address within the space
inline constexpr uint32_t kDataLow = 0xCC;    // dword: payload bytes 0..3, little-endian
inline constexpr uint32_t kDataHigh = 0xD0;   // dword: payload bytes 4..7, little-endian
inline constexpr uint32_t kDoorbell = 0xD4;   // byte: write kRing to post the command
inline constexpr uint32_t kStatus = 0xD8;     // dword, read only: the status bits below
inline constexpr uint32_t kSequence = 0xDC;   // dword, read only: commands taken so far
inline constexpr uint32_t kHandBack = 0xE0;   // byte: 1 after a short reply was taken
inline constexpr uint32_t kReplyData = 0xF0;  // bytes 0xF0..0xF7: reply data bytes 0..7
inline constexpr uint32_t kClearWords[4] = {0xF0, 0xF4, 0xF8, 0xFC};

inline constexpr uint8_t kRing = 0x01;

// Status bits.
inline constexpr uint32_t kStatusBusy = 1u << 0;        // posted, not yet taken by the MCU
inline constexpr uint32_t kStatusDone = 1u << 1;        // taken and carried out
inline constexpr uint32_t kStatusReplyReady = 1u << 2;  // reply data valid at kReplyData
inline constexpr uint32_t kStatusError = 1u << 3;       // the MCU refused the command
inline constexpr uint32_t kStatusErrorCodeShift = 16;   // bits 31:16: the MCU's error number

// Reply record filled by ReadCMD (44 bytes): the echoed command words, then the data.
inline constexpr uint32_t kRecordSize = 44;
inline constexpr uint32_t kRecordDataOffset = 12;  // bytes 12..19: the eight reply data bytes
inline constexpr uint32_t kRecordStatusOffset = 20;

}  // namespace nvl::mbx

// MCU memory spaces.
inline constexpr uint8_t SPACE_DATA = 0x04;
inline constexpr uint8_t SPACE_FW_INFO = 0x08;
inline constexpr uint8_t SPACE_FLASH = 0x10;
inline constexpr uint8_t SPACE_FLASH_ID = 0x20;
inline constexpr uint8_t SPACE_PORT_STATUS = 0x81;

// Mailbox command codes (the flash commands: hw/spi_commands.h).
inline constexpr uint8_t CMD_READ = 0x40;
inline constexpr uint8_t CMD_WRITE_MEMORY = 0x23;
inline constexpr uint8_t CMD_READ_FLASH_STATUS = 0x4C;
inline constexpr uint8_t CMD_PORT_COMMAND = 0x80;

// Fixed MCU addresses (data memory unless said).
inline constexpr uint32_t CHIP_CODE_ADDR_A = 0xF38C;
inline constexpr uint32_t CHIP_CODE_ADDR_B = 0x150B2;
inline constexpr uint8_t CHIP_CODE_TYPE1 = 0x53;   // family B chip code of chip type 1
inline constexpr uint32_t FW_VERSION_ADDR = 0x80;  // in SPACE_FW_INFO
// The MCU restart: 2 written to the first control byte, then 1 to the second.
inline constexpr uint32_t MCU_CTRL_ADDR_A[2] = {0xF340, 0xF342};
inline constexpr uint32_t MCU_CTRL_ADDR_B[2] = {0x15040, 0x15042};
inline constexpr uint8_t MCU_CTRL_FIRST = 2;
inline constexpr uint8_t MCU_CTRL_SECOND = 1;
inline constexpr uint32_t DISCOVERY_CONTROL_ADDR = 0xF3B4;  // family A
inline constexpr uint8_t DISCOVERY_CONTROL_BIT = 1u << 2;   // cleared by discovery
// The identity bytes.
inline constexpr uint32_t SVID_ADDR_A = 0xE260;
inline constexpr uint32_t SSID_ADDR_A = 0xE262;
inline constexpr uint32_t PCIe_link_ADDR = 0xE241;  // family A only
inline constexpr uint32_t SVID_ADDR_B = 0x10050;
inline constexpr uint32_t SSID_ADDR_B = 0x10052;
