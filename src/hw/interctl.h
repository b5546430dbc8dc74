// CInterctl: the controller command channel.  One process-wide object (g_Interctl): the mailbox
// transactions and the fixed MCU operations (hw/command_channel.cpp).  Every operation works on the
// HostInfo it is given and keeps no other state, so different boards may be driven from different
// threads at once.  Discovery (discovery/pci_scan.h), the image check (firmware/fw_image.h) and
// the SPI flash operations (firmware/spi_flash.h) work over this channel.
#pragma once

#include <cstdint>
#include <string>

#include "hw/host_info.h"
#include "hw/mailbox_registers.h"

// MCU memory spaces.
inline constexpr uint8_t SPACE_DATA = 0x04;
inline constexpr uint8_t SPACE_FW_INFO = 0x08;
inline constexpr uint8_t SPACE_FLASH = 0x10;
inline constexpr uint8_t SPACE_FLASH_ID = 0x20;
inline constexpr uint8_t SPACE_PORT_STATUS = 0x81;

// Mailbox command codes.
inline constexpr uint8_t CMD_READ = 0x40;
inline constexpr uint8_t CMD_WRITE_MEMORY = 0x23;
inline constexpr uint8_t CMD_READ_FLASH_STATUS = 0x4C;
inline constexpr uint8_t CMD_PORT_COMMAND = 0x80;

// Configuration-space registers the command channel touches directly (the mailbox map).
inline constexpr uint32_t CFG_MAILBOX_HANDBACK = nvl::mbx::kHandBack;
inline constexpr uint32_t CFG_SHORT_REPLY = nvl::mbx::kReplyData;

// Fixed MCU addresses (data memory unless said).
inline constexpr uint32_t CHIP_CODE_ADDR_A = 0xF38C;
inline constexpr uint32_t CHIP_CODE_ADDR_B = 0x150B2;
inline constexpr uint32_t FW_VERSION_ADDR = 0x80;  // in SPACE_FW_INFO
inline constexpr uint32_t MCU_CTRL_ADDR_A[2] = {0xF340, 0xF342};
inline constexpr uint32_t MCU_CTRL_ADDR_B[2] = {0x15040, 0x15042};
inline constexpr uint32_t DISCOVERY_CONTROL_ADDR = 0xF3B4;

// Result codes of the operations.
inline constexpr int ERR_INVALID_PARAMETER = -10;
inline constexpr int ERR_NO_MEMORY = -8;

class CInterctl {
 public:
  CInterctl() = default;
  virtual ~CInterctl() = default;
  CInterctl(const CInterctl&) = delete;
  CInterctl& operator=(const CInterctl&) = delete;

  // --- command channel ---
  int McuCommandRead(const HostInfo& host, uint8_t space, uint32_t address, uint32_t size,
                     uint32_t argument, uint8_t* out);
  int McuCommandWrite(const HostInfo& host, uint8_t command, uint8_t space, uint32_t size,
                      uint32_t address, uint32_t data_low, uint32_t data_high);
  int McuWriteChunk(const HostInfo& host, uint32_t address, uint32_t size, const uint8_t* bytes);
  int Read_8051_Memory(const HostInfo& host, uint8_t space, uint32_t address, uint32_t count,
                       uint8_t* out);
  int Write_8051_Memory(const HostInfo& host, uint32_t address, uint32_t count,
                        const uint8_t* bytes);
  int GetChipType(const HostInfo& host, uint8_t* chip_type);
  int GetFirmwareVersion(const HostInfo& host, uint8_t* version6);
  int Read_SPIRom_WRSR(const HostInfo& host, uint8_t* reply8);
  int WriteMcuControl(const HostInfo& host, uint8_t clear_mailbox);
  int ClearDiscoveryControlBit(const HostInfo& host);
  int McuPortCommand(const HostInfo& host, uint8_t argument);
};

extern CInterctl g_Interctl;
