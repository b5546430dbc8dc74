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

// Configuration-space registers the command channel touches directly (the mailbox map).
inline constexpr uint32_t CFG_MAILBOX_HANDBACK = nvl::mbx::kHandBack;
inline constexpr uint32_t CFG_SHORT_REPLY = nvl::mbx::kReplyData;

// Result codes of the operations.
inline constexpr int ERR_INVALID_PARAMETER = -10;
inline constexpr int ERR_NO_MEMORY = -8;

// How the restart step (WriteMcuControl) waits for the controller after restarting its MCU:
// the fixed settle, or until the controller answers again: its configuration space reads back
// the vendor and device IDs it read before the restart and the mailbox is not busy.  A controller
// that does not answer within kMcuRestartLimitMs fails the step with kIoErrTimeout.
enum class McuRestartWait { kSettle, kUntilAnswering };
inline constexpr int64_t kMcuRestartSettleMs = 500;
// The restart's limit: the mailbox's own time-out, six times the fixed settle.
inline constexpr int64_t kMcuRestartLimitMs = 3000;
inline constexpr int64_t kMcuRestartLookMs = 1;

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
  int WriteMcuControl(const HostInfo& host, uint8_t clear_mailbox,
                      McuRestartWait wait = McuRestartWait::kSettle);
  int ClearDiscoveryControlBit(const HostInfo& host);
  int McuPortCommand(const HostInfo& host, uint8_t argument);
};

extern CInterctl g_Interctl;
