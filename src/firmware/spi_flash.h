// SPI flash programming through the controller's MCU (CSpiFlash, over the command channel of
// hw/interctl.h): identify the part from the part table (firmware/spi_rom_parts.h), unprotect,
// erase, write in sections of 8-byte commands, read back and compare, retry, protect again and
// restart the controller.
//
// CSpiFlash keeps no state of its own.  What belongs to one board's update (the host, its part
// record, the attempt number that paces SST parts) travels in a FlashJob that Update_Firmware
// makes for each call, so boards can be programmed from different threads at once.
//
// Choices made here:
//  - Second copy.  When the first copy was verified, the flash holds at least 128 KB and the
//    image at most 64 KB, the image is written a second time.  The second copy starts at the
//    first sector boundary at or after the end of the first copy (the image length rounded up
//    to the sector size), never inside the sector that holds the end of the first copy, so its
//    erase cannot touch the first copy.  For images of whole sectors that is the image length
//    itself.  When the rounded start plus the image would not fit the flash, the second copy is
//    left out.
//  - Compare.  A piece whose three reads all fail ends the compare with the channel's error; it
//    is never compared as zero bytes, so an unreadable flash cannot pass as a zero-filled image.
//  - Split erase near the end of the flash.  The split erase's last step reaches past the chunk
//    when the chunk's sector count is odd (five or more).  The chip decodes only the address bits
//    of its own size, so a step reaching past the end of the flash would go on erasing at
//    address 0 and destroy a copy already verified.  Such a step is cut at the end of the flash;
//    an erase whose own range is not inside the flash is refused (ERR_INVALID_PARAMETER, nothing
//    sent).
//  - Refusals.  Update_Firmware refuses (ERR_INVALID_PARAMETER, nothing sent) an empty image, a
//    record that names no part, and an image longer than the flash, which would otherwise be
//    written past the end of the chip.
//  - Stops.  Every wait goes through nvl::Clock::SleepMs; a wait cut short by a stop request
//    ends the operation at once with kIoErrTimeout (no further attempt).
//  - Safe stop.  Update_Firmware may be handed a flag that asks it to end early (the station is
//    being shut down, or the run reached its time limit).  It is looked at before every erase,
//    write and compare step and between the mailbox commands inside them: between the steps of a
//    split erase, between the 8-byte writes of a section and between the reads of a compare.  A
//    command under way is always finished (a cut erase would be waited for by nobody).  A section
//    that was begun is closed with its end piece (the next at most 8 bytes of the image, at their
//    own address), so the MCU is never left inside a section.  Then no further flash command is
//    sent but the protect, and the update returns ERR_FLASH_STOPPED without restarting the
//    controller.  So a board is never left unprotected by a shutdown, and the next run programs it
//    afresh.  A step ended this way returns ERR_FLASH_STOPPED itself.
//  - Status polling (FlashWaits::kStatusPoll, the station's choice, firmware/upgrade.h).  Instead
//    of the fixed waits the steps read the chip's status register through the MCU (the read of
//    CInterctl::Read_SPIRom_WRSR, reply byte 1) until the chip is ready: after every erase
//    command (each step of a split erase) until the busy bit is clear; after a section's end
//    piece until the busy bit is clear; in the protect and unprotect, after the write enable
//    until the write-enable latch is set, after the status write until the busy bit is clear,
//    after the write disable until the latch is clear.  The fixed waits after an erase (500 ms
//    and 1000 ms) and the split erase's step waits are left out.  Each poll is limited by the
//    datasheets' worst case for its operation plus half of it again (below); a chip that is not
//    ready by then fails the step with kIoErrTimeout, which ends the update like a failed erase
//    (erase) or fails the attempt (section).  A poll is never cut by the safe stop: the chip is
//    waited for before the stop is looked at, as with the fixed waits.  Nothing else changes:
//    the commands, the read-back compare and the attempts are the same, so a busy bit that
//    reports ready too early makes the chip ignore what follows and the compare fails.
//    The controller restart that ends an update (and the one after a compare that keeps
//    failing) waits until the controller answers again (McuRestartWait::kUntilAnswering,
//    hw/interctl.h) instead of its 500 ms settle; one that does not answer within its limit
//    fails the update with kIoErrTimeout (with the fixed waits the restart's outcome is not
//    looked at, as always).  The mailbox is looked at every kFlashMailboxLookMs instead of every
//    millisecond while the update runs.
//    With FlashWaits::kFixed every wait, command and byte is as it always was.
//  - Protect outcome.  The protect at the end of an update (stopped or not) is logged as failed,
//    with its code, when it fails or the IO library refuses it (a hard stop); "the flash is
//    protected again" is logged only after the status write went through.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "firmware/spi_rom_parts.h"
#include "hw/host_info.h"
#include "hw/spi_commands.h"

class CInterctl;

inline constexpr uint32_t FLASH_BACKUP_MIN_FLASH = 0x20000;  // flash size for a second copy
inline constexpr uint32_t FLASH_BACKUP_MAX_IMAGE = 0x10000;  // image size for a second copy
inline constexpr int FLASH_ATTEMPTS = 3;
inline constexpr uint32_t FLASH_SECTORS_PER_CHUNK = 16;
inline constexpr int ERR_FLASH_MISMATCH = -6;
inline constexpr int ERR_FLASH_STOPPED = -9;  // the update was asked to stop ("timed out")

// The waits of the protocol, station milliseconds.
inline constexpr int64_t kFlashStatusWaitMs = 200;
inline constexpr int64_t kFlashEraseEndWaitMs = 500;
inline constexpr int64_t kFlashAfterEraseWaitMs = 1000;
inline constexpr int64_t kFlashSplitEraseUnitMs = 5;

// How the steps wait for the chip: the protocol's fixed waits, or status polling (above).
enum class FlashWaits { kFixed, kStatusPoll };

// Status polling: the limits, station ms, from the worst cases of the datasheets of 25-series
// parts (a 64 KB block erase 3 s, a page program 5 ms, a status write 100 ms) plus half of that,
// and the time between two reads of the status register.
inline constexpr int64_t kFlashEraseLimitMs = 4500;  // per 64 KB of an erase command, begun
inline constexpr int64_t kFlashPageLimitMs = 8;      // per 256-byte page of a section, begun
inline constexpr int64_t kFlashStatusLimitMs = 150;  // a status write, a write-enable latch
inline constexpr int64_t kFlashErasePollMs = 5;
inline constexpr int64_t kFlashStatusPollMs = 1;
// Status polling: the time between two looks at the mailbox while a command is under way (station
// ms, nvl::MailboxLookScope), finer than the default millisecond: a section piece the MCU holds
// for its page program (0.7 ms typical) is seen done soon after, not a whole look later.
inline constexpr double kFlashMailboxLookMs = 0.1;

// True when `stop` is given and set: the safe stop was asked for.
inline bool bSafeStopAsked(const std::atomic<bool>* stop) {
  return stop != nullptr && stop->load();
}

// One board's update: what every flash step of it needs besides its arguments.
struct FlashJob {
  const HostInfo& host;
  SpiRomPart part;
  uint8_t ucSpiRetry = 0;                   // the attempt in progress (paces SST parts)
  const std::atomic<bool>* stop = nullptr;  // the safe stop (null: none)
  FlashWaits waits = FlashWaits::kFixed;
  // The update's bytes before this section and in all, for the board's progress (total 0:
  // not noted).
  uint64_t nBytesBefore = 0;
  uint64_t nBytesTotal = 0;
};

class CSpiFlash {
 public:
  explicit CSpiFlash(CInterctl& channel) : m_Channel(channel) {}
  virtual ~CSpiFlash() = default;
  CSpiFlash(const CSpiFlash&) = delete;
  CSpiFlash& operator=(const CSpiFlash&) = delete;

  SpiRomPart Init_SPIRom(const HostInfo& host, FlashWaits waits = FlashWaits::kFixed);
  SpiRomPart Find_SPIRom_Part(const HostInfo& host);
  int Protect_SPIRom(const HostInfo& host, uint8_t protect, FlashWaits waits = FlashWaits::kFixed);
  // `stop`, when given, asks for the safe stop described above.
  int Update_Firmware(int target_number, const HostInfo& host, const SpiRomPart& part,
                      const uint8_t* image, uint32_t length,
                      const std::atomic<bool>* stop = nullptr,
                      FlashWaits waits = FlashWaits::kFixed);
  // The steps; each ends early with ERR_FLASH_STOPPED when `stop` (the job's for a write) is set
  // between two of its commands.
  int Erase_SPIRom(const HostInfo& host, const SpiRomPart& part, uint32_t count, uint32_t address,
                   int retry, const std::atomic<bool>* stop = nullptr,
                   FlashWaits waits = FlashWaits::kFixed);
  int Write_Section(const FlashJob& job, const uint8_t* data, uint32_t address, uint32_t count);
  int Compare_Section(const HostInfo& host, const uint8_t* data, uint32_t address, uint32_t count,
                      const std::atomic<bool>* stop = nullptr,
                      FlashWaits waits = FlashWaits::kFixed);

 private:
  // Reads the status register until its bits under `mask` equal `value`: 0, the channel's error,
  // or kIoErrTimeout once `limit_ms` station ms have passed without it (or the thread's stop).
  int AwaitStatus(const HostInfo& host, uint8_t mask, uint8_t value, int64_t limit_ms,
                  int64_t poll_ms, const char* what);
  // After the fixed wait `fixed_ms`, or the poll for a clear busy bit within `limit_ms`.
  int AwaitReady(const HostInfo& host, FlashWaits waits, int64_t fixed_ms, int64_t limit_ms,
                 int64_t poll_ms, const char* what);

  CInterctl& m_Channel;
};

extern CSpiFlash g_SpiFlash;

namespace nvl::fw {

// Sizes derived from a part record.
inline uint32_t SectorSize(const SpiRomPart& part) {
  return part.bSectorSize4K * 4096u;
}
inline uint32_t FlashSize(const SpiRomPart& part) {
  return part.wFlashSize4K * 4096u;
}

// Where the second copy of an image of `length` bytes goes, or 0 when there is none.
uint32_t SecondCopyAddress(const SpiRomPart& part, uint32_t length);

// Observes every wait the flash operations ask for (station milliseconds), before it is made.
// Used to sum the protocol's own waits (benchmark) and to check them (tests).  Empty: none.
// Not to be changed while flash operations run.
void SetFlashWaitObserver(std::function<void(int64_t)> observer);

}  // namespace nvl::fw
