/*
 * Simulates an SPI flash chip whose busy periods are measured on its own clock, by default real
 * milliseconds. Erases, status writes that take effect, and page programs set ready_at_ through
 * StartBusy. Until then Busy is true and erases, status writes and other pieces are dropped while
 * still reporting success, except section pieces behind the section's own page program, which are
 * queued after it with hold_until raised. Sections open with BeginSection, stream through Program
 * and close with EndSection; a refused piece closes the section as well. The StayBusy and HideBusy
 * faults act through the forever_ and hidden_ flags that Busy and Status read.
 */
#include "hw/sim/spi_flash.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <limits>

#include "platform/clock.h"

namespace nvl::sim {

// The contents start erased, and the busy generator is seeded from the station file, so equal
// seeds draw the same busy times run after run.
SpiFlashChip::SpiFlashChip(const FlashSpec& desc, uint8_t status)
    : spec_(desc),
      status_(status),
      contents_(desc.size, 0xFF),
      stuck_(desc.size, 0),
      busy_times_(desc.BusyTimes()),
      draw_(desc.busy_seed),
      clock_([] {
        return std::chrono::duration<double, std::milli>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
      }) {
  for (const auto& s : spec_.stuck_bits) {
    // Stuck bits past the chip's end are dropped, and several entries for one address are
    // combined.
    if (s.address < spec_.size) stuck_[s.address] |= s.mask;
  }
}

std::array<uint8_t, 3> SpiFlashChip::ReadId(uint8_t opcode, uint32_t argument) const {
  // The opcode and the argument must both match.
  if (opcode == spec_.id_opcode && argument == spec_.id_arg) return spec_.id;
  return {0xFF, 0xFF, 0xFF};
}

bool SpiFlashChip::Busy() const {
  return forever_ || Now() < ready_at_;
}

double SpiFlashChip::ReadyAt() const {
  return forever_ ? std::numeric_limits<double>::infinity() : ready_at_;
}

uint8_t SpiFlashChip::Status() const {
  // HideBusy only masks the bit: Busy stays true, so commands are still ignored. StartBusy clears
  // hidden_, so the fault hides only the operation already under way.
  const bool shown = Busy() && !hidden_;
  return static_cast<uint8_t>(status_ | (shown ? SPI_STATUS_BUSY : 0));
}

void SpiFlashChip::StartBusy(const SpiBusyRange& range, bool page_program, double from) {
  std::uniform_int_distribution<uint32_t> us(range.typical_us,
                                             std::max(range.typical_us, range.maximum_us));
  // The draw is in microseconds, turned into ms and scaled at the start: a draw of 1500 µs at time
  // scale 2 gives ready_at_ = from + 3.0.
  ready_at_ = from + us(draw_) / 1000.0 * Clock::TimeScale();
  page_program_ = page_program;
  hidden_ = false;
}

bool SpiFlashChip::Opcode(uint8_t opcode) {
  switch (opcode) {
    case SPI_WRITE_ENABLE:
      status_ = static_cast<uint8_t>(status_ | SPI_STATUS_WEL);
      return true;
    case SPI_WRITE_DISABLE:
      status_ = static_cast<uint8_t>(status_ & ~SPI_STATUS_WEL);
      return true;
    default:
      return false;
  }
}

bool SpiFlashChip::WriteStatus(uint8_t opcode, uint8_t value) {
  if (opcode != SPI_WRITE_STATUS) return false;
  // This early return also leaves the latch set.
  if (Busy()) return true;  // ignored
  if (status_ & SPI_STATUS_WEL) {
    status_ = static_cast<uint8_t>(value & ~(SPI_STATUS_BUSY | SPI_STATUS_WEL));
    StartBusy(busy_times_.status_write, false, Now());
  }
  // The latch is cleared whether or not the write took effect.
  status_ = static_cast<uint8_t>(status_ & ~SPI_STATUS_WEL);
  return true;
}

bool SpiFlashChip::Erase(uint32_t address, uint32_t sectors) {
  if (Protected() || sectors == 0 || address >= spec_.size) return false;
  // An ignored erase is not counted in erases_.
  if (Busy()) return true;  // ignored
  ++erases_;
  // The chip decodes only the address bits of its own size: sectors past the end continue at
  // address 0, as on a real part (at most once round the chip).
  const uint32_t total = spec_.size / spec_.sector_size;
  const uint32_t first = address / spec_.sector_size;
  // Example: a 0x20000-byte chip with 0x1000-byte sectors has 32 sectors; address 0x1F000 with 3
  // sectors erases sectors 31, 0 and 1. The cap at total keeps it to one lap.
  const uint32_t n = sectors < total ? sectors : total;
  for (uint32_t i = 0; i < n; ++i) {
    // The 64-bit product keeps at + sector_size from wrapping near the top of the address range.
    const uint64_t at = static_cast<uint64_t>((first + i) % total) * spec_.sector_size;
    for (uint64_t k = at; k < at + spec_.sector_size; ++k)
      contents_[k] = 0xFF;
  }
  StartBusy(busy_times_.erase, false, Now());
  return true;
}

bool SpiFlashChip::BeginSection(uint32_t address) {
  if (Protected() || address >= spec_.size) return false;
  in_section_ = true;
  // A new section starts with no bytes waiting for a page program.
  page_pending_ = false;
  return true;
}

bool SpiFlashChip::ProgramBytes(uint32_t address, const uint8_t* bytes, uint32_t count, bool last,
                                double* hold_until) {
  // Any refusal also closes the section, so later pieces are refused until BeginSection.
  if (!in_section_ || Protected() || static_cast<uint64_t>(address) + count > spec_.size) {
    in_section_ = false;
    return false;
  }
  double start = Now();
  if (Busy()) {
    // The host did not wait for an erase or a status write: the page is lost.
    if (!page_program_) return true;
    // The MCU waits for the page it started itself.
    start = ReadyAt();
    *hold_until = std::max(*hold_until, start);
    // A page program that never ends swallows every piece after it.
    if (forever_) return true;
  }
  for (uint32_t i = 0; i < count; ++i) {
    contents_[address + i] =
        static_cast<uint8_t>((contents_[address + i] & bytes[i]) | stuck_[address + i]);
  }
  page_pending_ = page_pending_ || count > 0;
  // A page program starts when a piece ends on a 256-byte boundary or at the last piece. Example:
  // address 0xF8 with count 8 ends at 0x100 and starts one. Its start is chained from the previous
  // page's ready time, so page times add up.
  if (page_pending_ && (last || (address + count) % kSpiPageSize == 0)) {
    StartBusy(busy_times_.page_program, true, start);
    page_pending_ = false;
  }
  return true;
}

bool SpiFlashChip::Program(uint32_t address, const uint8_t* bytes, uint32_t count,
                           double* hold_until) {
  return ProgramBytes(address, bytes, count, false, hold_until);
}

bool SpiFlashChip::EndSection(uint32_t address, const uint8_t* bytes, uint32_t count,
                              double* hold_until) {
  const bool ok = ProgramBytes(address, bytes, count, true, hold_until);
  in_section_ = false;
  return ok;
}

bool SpiFlashChip::Read(uint32_t address, uint32_t count, uint8_t* out) {
  // Reads are limited to 1..8 bytes inside the chip, and answer the contents even while the chip
  // is busy.
  if (count == 0 || count > 8 || static_cast<uint64_t>(address) + count > spec_.size) return false;
  for (uint32_t i = 0; i < count; ++i)
    out[i] = contents_[address + i];
  // Each of the first read_mismatches reads inverts its first byte.
  if (reads_++ < spec_.read_mismatches) out[0] = static_cast<uint8_t>(~out[0]);
  return true;
}

void SpiFlashChip::Restore(const std::vector<uint8_t>& contents, uint8_t status) {
  status_ = static_cast<uint8_t>(status & ~SPI_STATUS_WEL);  // the latch does not outlive power
  // Only the overlap of the two sizes is copied; bytes past the given contents keep their current
  // value.
  for (std::size_t i = 0; i < contents_.size() && i < contents.size(); ++i)
    contents_[i] = static_cast<uint8_t>(contents[i] | stuck_[i]);
}

}  // namespace nvl::sim
