// The MCU's SPI flash commands (mailbox command codes in space SPACE_FLASH, hw/mailbox_registers.h)
// and the SPI opcodes and flash status register bits they carry.  The host's flash programming
// (firmware/spi_flash.h) and the simulated board's MCU and flash chip (hw/sim/station.h,
// hw/sim/spi_flash.h) both name them from here.
#pragma once

#include <cstdint>

// Flash commands of the MCU (space SPACE_FLASH; the identification read is CMD_READ in space
// SPACE_FLASH_ID, the status read CMD_READ_FLASH_STATUS).
inline constexpr uint8_t CMD_SPI_OPCODE = 0x19;        // one SPI opcode
inline constexpr uint8_t CMD_SPI_SETUP = 0x1B;         // SPI set-up byte
inline constexpr uint8_t CMD_SPI_WRITE_STATUS = 0x1C;  // status register write
inline constexpr uint8_t CMD_SPI_ERASE = 0x30;         // erase sectors
inline constexpr uint8_t CMD_SPI_BEGIN = 0x11;         // begin a section write
inline constexpr uint8_t CMD_SPI_BEGIN_PACED = 0x1D;   // begin a section write, paced parts
inline constexpr uint8_t CMD_SPI_WRITE8 = 0x1E;        // write 8 bytes
inline constexpr uint8_t CMD_SPI_END = 0x1F;           // last piece of a section

// SPI opcodes.
inline constexpr uint8_t SPI_WRITE_STATUS = 0x01;
inline constexpr uint8_t SPI_WRITE_DISABLE = 0x04;
inline constexpr uint8_t SPI_READ_STATUS = 0x05;
inline constexpr uint8_t SPI_WRITE_ENABLE = 0x06;
inline constexpr uint8_t SPI_READ_ID = 0x9F;  // the identification read of most parts

// Flash status register bits.
inline constexpr uint8_t SPI_STATUS_BUSY = 1u << 0;            // write in progress
inline constexpr uint8_t SPI_STATUS_WEL = 1u << 1;             // write-enable latch
inline constexpr uint8_t SPI_STATUS_PROTECT_BITS = 0x7u << 2;  // block protect; any protects all

// The status register writes (CMD_SPI_WRITE_STATUS data: opcode, then the status byte).
inline constexpr uint32_t SPI_STATUS_UNPROTECT = SPI_WRITE_STATUS | 0x03u << 8;
inline constexpr uint32_t SPI_STATUS_PROTECT = SPI_WRITE_STATUS | 0x9Fu << 8;
static_assert(SPI_STATUS_UNPROTECT == 0x0301 && SPI_STATUS_PROTECT == 0x9F01);

// CMD_SPI_SETUP bytes.
inline constexpr uint8_t SPI_SETUP_DEFAULT = 0x80;
inline constexpr uint8_t SPI_SETUP_ALTERNATE = 0x20;  // parts identified as C2 22 10 / C2 22 11

inline constexpr uint32_t SPI_PACING_ADDR = 0xF341;  // data memory byte read for paced parts
