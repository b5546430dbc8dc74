// SPI flash programming: identification, protection, erase, section writes, compare and the
// update sequence with its attempts and second copy.  See firmware/spi_flash.h for the choices.
#include "firmware/spi_flash.h"

#include <cstring>
#include <mutex>

#include "hw/interctl.h"
#include "hw/nvlio.h"
#include "hw/payload.h"
#include "hw/spi_busy_times.h"
#include "platform/board_trace.h"
#include "platform/clock.h"
#include "platform/diag_log.h"

namespace nvl::fw {
namespace {

std::mutex g_observer_mutex;
std::function<void(int64_t)> g_observer;

}  // namespace

void SetFlashWaitObserver(std::function<void(int64_t)> observer) {
  std::lock_guard lock(g_observer_mutex);
  g_observer = std::move(observer);
}

// Every wait of this file: false when the thread's stop was requested.
static bool Wait(int64_t ms) {
  {
    std::lock_guard lock(g_observer_mutex);
    if (g_observer) g_observer(ms);
  }
  return nvl::Clock::SleepMs(ms);
}

uint32_t SecondCopyAddress(const SpiRomPart& part, uint32_t length) {
  const uint32_t sector = SectorSize(part);
  const uint64_t flash = FlashSize(part);
  if (sector == 0 || length == 0) return 0;
  if (flash < FLASH_BACKUP_MIN_FLASH || length > FLASH_BACKUP_MAX_IMAGE) return 0;
  const uint64_t start = (static_cast<uint64_t>(length) + sector - 1) / sector * sector;
  if (start + length > flash) return 0;
  return static_cast<uint32_t>(start);
}

}  // namespace nvl::fw

namespace {

// The board's progress is noted every this many bytes of a section (a few times a second).
constexpr uint32_t kBytesNoteStep = 256;

bool IsPacedPart(const SpiRomPart& part) {
  return part.abJedecId[0] == 0xBF;
}

// Parts whose erase is given in halves with a wait after each step.
bool IsSplitErasePart(const SpiRomPart& part) {
  return (part.abJedecId[0] == 0xC8 && part.abJedecId[1] == 0x40) ||
         (part.abJedecId[0] == 0x20 && part.abJedecId[1] == 0x20);
}

McuRestartWait RestartWait(FlashWaits waits) {
  return waits == FlashWaits::kStatusPoll ? McuRestartWait::kUntilAnswering
                                          : McuRestartWait::kSettle;
}

bool NeedsAlternateSetup(const SpiRomPart& part) {
  return part.abJedecId[0] == 0xC2 && part.abJedecId[1] == 0x22 &&
         (part.abJedecId[2] == 0x10 || part.abJedecId[2] == 0x11);
}

}  // namespace

CSpiFlash g_SpiFlash{g_Interctl};

SpiRomPart EmptySpiRomPart() {
  SpiRomPart p;
  std::memset(&p, 0xFF, sizeof p);
  return p;
}

SpiRomPart CSpiFlash::Find_SPIRom_Part(const HostInfo& host) {
  for (const SpiRomPart& row : g_SpiRomPartTable) {
    uint8_t id[3] = {0, 0, 0};
    if (m_Channel.McuCommandRead(host, SPACE_FLASH_ID, row.bReadIdArg, 3, row.bReadIdOpcode, id) <
        0) {
      return EmptySpiRomPart();
    }
    if (id[0] == row.abJedecId[0] && id[1] == row.abJedecId[1] &&
        (row.abJedecId[2] == 0xFF || row.abJedecId[2] == id[2])) {
      return row;
    }
  }
  return EmptySpiRomPart();
}

SpiRomPart CSpiFlash::Init_SPIRom(const HostInfo& host, FlashWaits waits) {
  if (m_Channel.McuCommandWrite(host, CMD_SPI_SETUP, SPACE_FLASH, 1, 0, SPI_SETUP_DEFAULT, 0) < 0) {
    return EmptySpiRomPart();
  }
  const SpiRomPart part = Find_SPIRom_Part(host);
  if (bSpiRomPartEmpty(part)) return part;
  if (NeedsAlternateSetup(part) && m_Channel.McuCommandWrite(host, CMD_SPI_SETUP, SPACE_FLASH, 1, 0,
                                                             SPI_SETUP_ALTERNATE, 0) < 0) {
    return part;
  }
  Protect_SPIRom(host, 0, waits);
  return part;
}

int CSpiFlash::AwaitStatus(const HostInfo& host, uint8_t mask, uint8_t value, int64_t limit_ms,
                           int64_t poll_ms, const char* what) {
  const int64_t start = nvl::Clock::NowMs();
  for (;;) {
    uint8_t reply[8] = {};
    const int rc = m_Channel.Read_SPIRom_WRSR(host, reply);
    if (rc < 0) return rc;
    if ((reply[1] & mask) == value) return 0;
    if (nvl::Clock::NowMs() - start >= limit_ms) {
      LogMessage(1, "\r\n%s:%d: the flash is not ready %lld ms after %s (status 0x%02X)\n",
                 "CInterctl::AwaitStatus", __LINE__, static_cast<long long>(limit_ms), what,
                 reply[1]);
      return kIoErrTimeout;
    }
    if (!nvl::fw::Wait(poll_ms)) return kIoErrTimeout;
  }
}

int CSpiFlash::AwaitReady(const HostInfo& host, FlashWaits waits, int64_t fixed_ms,
                          int64_t limit_ms, int64_t poll_ms, const char* what) {
  if (waits == FlashWaits::kFixed) return nvl::fw::Wait(fixed_ms) ? 0 : kIoErrTimeout;
  return AwaitStatus(host, SPI_STATUS_BUSY, 0, limit_ms, poll_ms, what);
}

int CSpiFlash::Protect_SPIRom(const HostInfo& host, uint8_t protect, FlashWaits waits) {
  // The write-enable latch, set or clear, on a chip that is not busy.
  const auto latch = [&](bool set, const char* what) {
    if (waits == FlashWaits::kFixed) return nvl::fw::Wait(kFlashStatusWaitMs) ? 0 : kIoErrTimeout;
    return AwaitStatus(host, SPI_STATUS_BUSY | SPI_STATUS_WEL, set ? SPI_STATUS_WEL : 0,
                       kFlashStatusLimitMs, kFlashStatusPollMs, what);
  };
  int rc = m_Channel.McuCommandWrite(host, CMD_SPI_OPCODE, SPACE_FLASH, 1, 0, SPI_WRITE_ENABLE, 0);
  if (rc < 0) return rc;
  if ((rc = latch(true, "the write enable")) < 0) return rc;
  rc = m_Channel.McuCommandWrite(host, CMD_SPI_WRITE_STATUS, SPACE_FLASH, 2, 0,
                                 protect ? SPI_STATUS_PROTECT : SPI_STATUS_UNPROTECT, 0);
  if (rc < 0) return rc;
  rc = AwaitReady(host, waits, kFlashStatusWaitMs, kFlashStatusLimitMs, kFlashStatusPollMs,
                  "the status write");
  if (rc < 0) return rc;
  if (protect) {
    rc = m_Channel.McuCommandWrite(host, CMD_SPI_OPCODE, SPACE_FLASH, 1, 0, SPI_WRITE_DISABLE, 0);
    if (rc < 0) return rc;
    if ((rc = latch(false, "the write disable")) < 0) return rc;
  }
  return 0;
}

int CSpiFlash::Erase_SPIRom(const HostInfo& host, const SpiRomPart& part, uint32_t count,
                            uint32_t address, int retry, const std::atomic<bool>* stop,
                            FlashWaits waits) {
  const uint32_t sector = nvl::fw::SectorSize(part);
  if (sector == 0 || count == 0) return ERR_INVALID_PARAMETER;
  // The chip decodes only the address bits of its own size: anything sent past its end would
  // land at the start of the flash.
  const uint64_t flash = nvl::fw::FlashSize(part);
  if (static_cast<uint64_t>(address) + count > flash) return ERR_INVALID_PARAMETER;
  const uint32_t flash_sectors = static_cast<uint32_t>(flash / sector);
  const uint32_t sectors = (count + sector - 1) / sector;
  const uint32_t low = part.bReadIdOpcode | (static_cast<uint32_t>(part.bReadIdArg) << 8) |
                       (static_cast<uint32_t>(part.bChipEraseOpcode) << 16) |
                       (static_cast<uint32_t>(part.bSectorSize4K) << 24);
  const uint32_t high = (part.wFlashSize4K & 0xFFu) |
                        (static_cast<uint32_t>(part.bSectorEraseOpcode) << 8) |
                        (static_cast<uint32_t>(part.bEraseWait) << 16) |
                        (static_cast<uint32_t>(part.abJedecId[0]) << 24);
  // The poll's limit for an erase command of `n` sectors: per 64 KB, begun.
  const auto limit = [sector](uint32_t n) {
    return static_cast<int64_t>((static_cast<uint64_t>(n) * sector + 0xFFFF) / 0x10000) *
           kFlashEraseLimitMs;
  };
  int rc = 0;
  if (IsSplitErasePart(part)) {
    const uint32_t step = sectors / 2 > 0 ? sectors / 2 : 1;
    const int64_t step_wait =
        static_cast<int64_t>(retry + 1) * part.bEraseWait * kFlashSplitEraseUnitMs;
    uint32_t at = address;
    for (uint32_t covered = 0; covered < sectors; covered += step) {
      // An odd count ends with a step past the chunk; it stops at the end of the flash, where
      // going on would erase the start of the flash (a copy already verified).
      const uint32_t left = flash_sectors - at / sector;
      const uint32_t n = step < left ? step : left;
      if (n == 0) break;
      // Each step is waited for in full before the stop is looked at: the chip is not busy then.
      if (bSafeStopAsked(stop)) return ERR_FLASH_STOPPED;
      rc = m_Channel.McuCommandWrite(host, CMD_SPI_ERASE, SPACE_FLASH, n, at, low, high);
      if (rc < 0) break;
      rc = AwaitReady(host, waits, step_wait, limit(n), kFlashErasePollMs, "an erase");
      if (rc < 0) return rc;
      at += n * sector;
    }
  } else {
    rc = m_Channel.McuCommandWrite(host, CMD_SPI_ERASE, SPACE_FLASH, sectors, address, low, high);
    if (rc < 0) {
      LogMessage(1, "\r\n%s:%d: Erease SPI Sector Failed , sector_count = %d\n",
                 "CInterctl::Erase_SPIRom", __LINE__, static_cast<int>(sectors));
      return rc;
    }
    if (waits == FlashWaits::kStatusPoll)
      return AwaitStatus(host, SPI_STATUS_BUSY, 0, limit(sectors), kFlashErasePollMs, "an erase");
  }
  if (waits == FlashWaits::kStatusPoll) return rc;
  if (!nvl::fw::Wait(kFlashEraseEndWaitMs)) return kIoErrTimeout;
  return rc;
}

int CSpiFlash::Write_Section(const FlashJob& job, const uint8_t* data, uint32_t address,
                             uint32_t count) {
  const HostInfo& host = job.host;
  const SpiRomPart& part = job.part;
  if (data == nullptr || count == 0) return ERR_INVALID_PARAMETER;
  int rc = 0;
  if (IsPacedPart(part)) {
    uint8_t mode = 0;
    rc = m_Channel.Read_8051_Memory(host, SPACE_DATA, SPI_PACING_ADDR, 1, &mode);
    if (rc < 0) return rc;
    const uint32_t pacing = ((mode & 0x02) ? 0x80u : 0xF0u) + 128u * job.ucSpiRetry;
    rc = m_Channel.McuCommandWrite(host, CMD_SPI_BEGIN_PACED, SPACE_FLASH, 0, address, pacing, 0);
  } else {
    rc = m_Channel.McuCommandWrite(host, CMD_SPI_BEGIN, SPACE_FLASH, 0, address, 0, 0);
  }
  if (rc < 0) return rc;

  uint32_t done = 0;
  bool stopped = false;
  if (count >= 8) {
    do {
      // A stop ends the section early, but with its end piece: the MCU is never left inside it.
      if (bSafeStopAsked(job.stop)) {
        stopped = true;
        break;
      }
      const uint32_t low = PackLittleEndian(data + done, 8, 0);
      const uint32_t high = PackLittleEndian(data + done, 8, 4);
      rc = m_Channel.McuCommandWrite(host, CMD_SPI_WRITE8, SPACE_FLASH, 8, address + done, low,
                                     high);
      if (rc < 0) {
        LogMessage(1, "\r\n%s:%d: Write Section Failed , add = %d, dwLow=%x, dwHigh=%x\n",
                   "CInterctl::Write_Section", __LINE__, static_cast<int>(address + done), low,
                   high);
        return rc;
      }
      done += 8;
      if (job.nBytesTotal != 0 && done % kBytesNoteStep == 0)
        nvl::NoteBytes(job.nBytesBefore + done, job.nBytesTotal);
    } while (count - done > 8);
  }
  const uint32_t rest = count - done < 8 ? count - done : 8;
  const uint32_t low = PackLittleEndian(data + done, rest, 0);
  const uint32_t high = PackLittleEndian(data + done, rest, 4);
  rc = m_Channel.McuCommandWrite(host, CMD_SPI_END, SPACE_FLASH, rest, address + done, low, high);
  if (rc < 0) {
    LogMessage(1, "\r\n%s:%d: Write Section (CMD_END) failed!! , add = %d, dwLow=%x, dwHigh=%x\n",
               "CInterctl::Write_Section", __LINE__, static_cast<int>(done), low, high);
    return rc;
  }
  if (job.waits == FlashWaits::kStatusPoll) {
    // The section's last page may still be programming; a stopped section too, before the
    // protect that follows.
    const int64_t pages = (count + nvl::kSpiPageSize - 1) / nvl::kSpiPageSize;
    rc = AwaitStatus(host, SPI_STATUS_BUSY, 0, pages * kFlashPageLimitMs, kFlashStatusPollMs,
                     "a section write");
    if (rc < 0) return rc;
  }
  if (!stopped && job.nBytesTotal != 0) nvl::NoteBytes(job.nBytesBefore + count, job.nBytesTotal);
  return stopped ? ERR_FLASH_STOPPED : 0;
}

int CSpiFlash::Compare_Section(const HostInfo& host, const uint8_t* data, uint32_t address,
                               uint32_t count, const std::atomic<bool>* stop, FlashWaits waits) {
  if (data == nullptr) return ERR_INVALID_PARAMETER;
  constexpr int kReads = 3;
  constexpr int kMismatches = 3;
  for (uint32_t done = 0; done < count;) {
    if (bSafeStopAsked(stop)) return ERR_FLASH_STOPPED;
    const uint32_t piece = count - done < 8 ? count - done : 8;
    int mismatches = 0;
    for (;;) {
      uint8_t got[8];
      int rc = 0;
      for (int attempt = 0; attempt < kReads; ++attempt) {
        std::memset(got, 0, sizeof got);
        rc = m_Channel.McuCommandRead(host, SPACE_FLASH, address + done, piece, 0, got);
        if (rc >= 0) break;
        LogMessage(1, "\r\n%s:%d: Read_Memory Fail, retry[%d]\n", "CInterctl::Compare_Section",
                   __LINE__, attempt);
      }
      // An unreadable piece is an error, never a match of zero bytes.
      if (rc < 0) return rc;
      if (std::memcmp(got, data + done, piece) == 0) break;
      if (++mismatches == kMismatches) {
        m_Channel.WriteMcuControl(host, 0, RestartWait(waits));
        return ERR_FLASH_MISMATCH;
      }
    }
    done += piece;
  }
  return 0;
}

namespace {

enum class PassEnd { kDone, kAttemptFailed, kFatal, kStopped };

}  // namespace

int CSpiFlash::Update_Firmware(int target_number, const HostInfo& host, const SpiRomPart& part,
                               const uint8_t* image, uint32_t length, const std::atomic<bool>* stop,
                               FlashWaits waits) {
  const uint32_t sector = nvl::fw::SectorSize(part);
  if (image == nullptr || length == 0 || bSpiRomPartEmpty(part) || sector == 0) {
    return ERR_INVALID_PARAMETER;
  }
  if (length > nvl::fw::FlashSize(part)) {
    LogMessage(1, "\r\n%s:%d: image of %u bytes does not fit the flash of %u bytes\n",
               "CInterctl::Update_Firmware", __LINE__, length, nvl::fw::FlashSize(part));
    return ERR_INVALID_PARAMETER;
  }
  const uint32_t chunk = FLASH_SECTORS_PER_CHUNK * sector;
  const int total_sectors = static_cast<int>((length + sector - 1) / sector);
  const uint32_t second_copy = nvl::fw::SecondCopyAddress(part, length);
  FlashJob job{host, part, 0, stop, waits};
  const nvl::MailboxLookScope looks(waits == FlashWaits::kStatusPoll ? kFlashMailboxLookMs : 0);
  const auto stopping = [stop] { return bSafeStopAsked(stop); };

  // One walk over the image, chunk by chunk, with the copy starting at `base`.  A step that
  // ended while the stop was asked (for it, or refused by a hard stop) counts as stopped, never
  // as failed: the flash is protected again.
  // The board's progress counts both copies; a new attempt counts from nothing again.
  const uint64_t copies = second_copy != 0 ? 2 : 1;
  job.nBytesTotal = copies * length;
  auto pass = [&](uint32_t base, uint64_t bytes_before, int attempt, int* rc) -> PassEnd {
    for (uint32_t off = 0; off < length; off += chunk) {
      const uint32_t n = length - off < chunk ? length - off : chunk;
      if (stopping()) return PassEnd::kStopped;
      *rc = Erase_SPIRom(host, part, n, base + off, attempt, stop, waits);
      if (*rc < 0) {
        if (stopping()) return PassEnd::kStopped;
        LogMessage(1, "\r\n%s:%d: Erease SPI Sector Failed , dwSectorCount = %d\n",
                   "CInterctl::Update_Firmware", __LINE__, total_sectors);
        return PassEnd::kFatal;
      }
      if (waits == FlashWaits::kFixed && !nvl::fw::Wait(kFlashAfterEraseWaitMs)) {
        *rc = kIoErrTimeout;
        return PassEnd::kFatal;
      }
      if (stopping()) return PassEnd::kStopped;
      job.nBytesBefore = bytes_before + off;
      *rc = Write_Section(job, image + off, base + off, n);
      if (*rc < 0) {
        if (stopping()) return PassEnd::kStopped;
        LogMessage(1, "\r\n%s:%d: ucTargetNumber[%d], Write_Section Fail!!, ucRetry[%d] ",
                   "CInterctl::Update_Firmware", __LINE__, target_number, attempt);
        return PassEnd::kAttemptFailed;
      }
      *rc = Compare_Section(host, image + off, base + off, n, stop, waits);
      if (*rc < 0) {
        if (stopping()) return PassEnd::kStopped;
        LogMessage(1, "\r\n%s:%d: ucTargetNumber[%d],Compare_Section Fail!!, ucRetry[%d] ",
                   "CInterctl::Update_Firmware", __LINE__, target_number, attempt);
        return PassEnd::kAttemptFailed;
      }
    }
    return PassEnd::kDone;
  };

  // The protect at the end; only one that went through is logged as done.
  const auto protect_again = [&](bool stopped) {
    const int protect_rc = Protect_SPIRom(host, 1, waits);
    if (protect_rc < 0) {
      LogMessage(1, "\r\n%s:%d: ucTargetNumber[%d], %sprotecting the flash again failed (%d)",
                 "CInterctl::Update_Firmware", __LINE__, target_number,
                 stopped ? "update stopped, " : "", protect_rc);
    } else if (stopped) {
      LogMessage(1, "\r\n%s:%d: ucTargetNumber[%d], update stopped, the flash is protected again",
                 "CInterctl::Update_Firmware", __LINE__, target_number);
    }
    return protect_rc;
  };

  int result = -1;
  for (int attempt = 0; attempt < FLASH_ATTEMPTS; ++attempt) {
    job.ucSpiRetry = static_cast<uint8_t>(attempt);
    PassEnd end = pass(0, 0, attempt, &result);
    if (end == PassEnd::kDone && second_copy != 0)
      end = pass(second_copy, length, attempt, &result);
    if (end == PassEnd::kFatal) {
      // A failed erase leaves the flash unprotected and partly erased: nothing more is tried.
      return result;
    }
    if (end == PassEnd::kStopped) {
      // Between two commands: nothing is half sent.  Protect again; no restart from a cut image.
      const int protect_rc = protect_again(true);
      return protect_rc < 0 ? protect_rc : ERR_FLASH_STOPPED;
    }
    if (end == PassEnd::kDone) {
      result = 0;
      break;
    }
  }

  const int protect_rc = protect_again(false);
  if (protect_rc < 0) return protect_rc;
  if (result != 0) return result;
  const int restart_rc = m_Channel.WriteMcuControl(host, 1, RestartWait(waits));
  // With the fixed waits the restart's outcome was never looked at; polling waits for the
  // controller, and one that does not come back fails the update.
  if (waits == FlashWaits::kStatusPoll && restart_rc < 0) {
    LogMessage(
        1, "\r\n%s:%d: ucTargetNumber[%d], the controller did not come back after its restart (%d)",
        "CInterctl::Update_Firmware", __LINE__, target_number, restart_rc);
    return restart_rc;
  }
  return 0;
}
