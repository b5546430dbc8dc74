// The SPI flash chip on a simulated board, as the board's MCU sees it.  The MCU turns the
// mailbox's flash commands into calls here; the chip keeps its contents, a status register with
// a write-enable latch and block-protect bits, and the faults the station file injects.
//
// Behaviour:
//  - Identification: a read with the chip's own opcode and argument answers its three
//    identification bytes; any other opcode or argument answers FF FF FF (nothing drives the bus).
//  - Status register: bit 1 is the write-enable latch (set by SPI_WRITE_ENABLE, cleared by
//    SPI_WRITE_DISABLE and by every status write); a status write takes effect only while the
//    latch is set and keeps bits 7..2 of the value.  Any of the block-protect bits 4..2 protects
//    the whole chip.  (Opcodes and bits: hw/spi_commands.h.)
//  - Erase and program are refused while the chip is protected.  The MCU sets the latch itself
//    for them, as it drives the SPI bus.  Sectors are erased to 0xFF; programming clears bits
//    only (new = old AND data); stuck bits never clear.  An erase must start inside the chip;
//    its sectors that lie past the end continue at address 0, since the chip decodes only the
//    address bits of its own size.
//  - A section write begins with 0x11 or 0x1D; 8-byte writes and the end piece are refused
//    outside a section, and the end piece closes it.
//  - Busy times (hw/spi_busy_times.h).  Each erase command, each status write that takes effect
//    and each page program keeps the chip busy (status bit 0) for a time drawn between the
//    part's typical and maximum, from a generator seeded by the station file, in station time
//    (NVL_TIME_SCALE applies).  The chip keeps its own time as real milliseconds and turns the
//    drawn time into real time with the scale in force when the operation starts, so a test that
//    changes the scale (which moves station time) never leaves a chip busy for ages.  A busy chip
//    ignores erase, page programs and status writes, as real parts do; the MCU reports such a
//    command done all the same, since it only clocks the opcode out.  (The write-enable opcodes are
//    taken: the latch is the host's to read.)  So a host that does not wait long enough after an
//    erase loses the data it writes next, and its compare fails.
//  - Page programs.  Inside a section the MCU streams the 8-byte pieces into the chip's page and
//    starts the page's program when a piece reaches the end of a 256-byte page, and at the end
//    piece.  It waits for its own page program before it passes on the next piece, and before it
//    reports the end piece done: the mailbox status of such a piece reads busy until then.  So a
//    section costs its page programs' time on the mailbox, and the chip is ready when the end
//    piece is done.  A piece that meets a chip busy with anything else is ignored.
//  - Data reads answer the contents, busy or not (an erase clears the contents at once).
//  - Busy faults (station file "faults"): StayBusy keeps the busy bit set for good (the chip
//    never finishes); HideBusy makes the status register report ready while the operation still
//    runs, so the chip goes on ignoring what it is sent until its time is up.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <vector>

#include "hw/spi_busy_times.h"
#include "hw/spi_commands.h"

namespace nvl::sim {

struct StuckBits {
  uint32_t address = 0;
  uint8_t mask = 0;  // bits that stay 1 however they are programmed
};

// The chip as the station file describes it ("flash" object of a board).
struct FlashSpec {
  std::array<uint8_t, 3> id{0xC2, 0x20, 0x11};
  uint8_t id_opcode = SPI_READ_ID;
  uint8_t id_arg = 0x00;
  uint32_t size = 0x20000;
  uint32_t sector_size = 0x1000;
  std::vector<StuckBits> stuck_bits;
  uint64_t read_mismatches = 0;      // the first k data reads answer wrong data
  std::optional<SpiBusyTimes> busy;  // none: the part's row of hw/spi_busy_times.h
  uint64_t busy_seed = 1;            // seed of the busy time draws
  SpiBusyTimes BusyTimes() const { return busy.value_or(SpiBusyTimesOf(id)); }
};

inline constexpr uint32_t kFlashMaxSize = 0x1000000;  // 16 MB

class SpiFlashChip {
 public:
  SpiFlashChip(const FlashSpec& desc, uint8_t status);

  std::array<uint8_t, 3> ReadId(uint8_t opcode, uint32_t argument) const;
  // The status register as the host reads it: bit 0 set while busy (unless the bit lies).
  uint8_t Status() const;
  // The register itself, without the busy bit.
  uint8_t Register() const { return status_; }
  bool Busy() const;
  // The chip's time (real milliseconds), and when the operation under way ends in it (infinity:
  // never).
  double Now() const { return clock_(); }
  double ReadyAt() const;
  // Tests: the chip's time from `clock` instead of the real time.
  void SetClockForTest(std::function<double()> clock) { clock_ = std::move(clock); }
  // True while the chip programs a page of the section (the MCU waits for it).
  bool ProgrammingPage() const { return page_program_ && Busy(); }
  void StayBusy() { forever_ = true; }
  void HideBusy() { hidden_ = true; }
  bool Protected() const { return (status_ & SPI_STATUS_PROTECT_BITS) != 0; }
  // One SPI opcode; false for an opcode the MCU does not pass on.
  bool Opcode(uint8_t opcode);
  // Status register write: `opcode` must be SPI_WRITE_STATUS.
  bool WriteStatus(uint8_t opcode, uint8_t value);
  bool Erase(uint32_t address, uint32_t sectors);
  bool BeginSection(uint32_t address);
  // Section pieces.  `*hold_until` is raised to the chip's time at which the MCU passes the
  // piece on (it waits for the section's page program under way).
  bool Program(uint32_t address, const uint8_t* bytes, uint32_t count, double* hold_until);
  bool EndSection(uint32_t address, const uint8_t* bytes, uint32_t count, double* hold_until);
  bool Read(uint32_t address, uint32_t count, uint8_t* out);
  // Puts back contents and a status register kept from an earlier run, as at power-on: the
  // write-enable latch starts clear and stuck bits stay 1.
  void Restore(const std::vector<uint8_t>& contents, uint8_t status);

  const std::vector<uint8_t>& contents() const { return contents_; }
  const FlashSpec& desc() const { return spec_; }
  uint64_t erase_count() const { return erases_; }

 private:
  bool ProgramBytes(uint32_t address, const uint8_t* bytes, uint32_t count, bool last,
                    double* hold_until);
  void StartBusy(const SpiBusyRange& range, bool page_program, double from);

  FlashSpec spec_;
  uint8_t status_;
  std::vector<uint8_t> contents_;
  std::vector<uint8_t> stuck_;  // per byte: bits that never clear
  bool in_section_ = false;
  uint64_t reads_ = 0;
  uint64_t erases_ = 0;
  SpiBusyTimes busy_times_;
  std::mt19937_64 draw_;
  std::function<double()> clock_;
  double ready_at_ = 0;        // the chip's time
  bool page_program_ = false;  // the operation under way is the open section's page program
  bool page_pending_ = false;  // bytes of the section not yet in a started page program
  bool forever_ = false;
  bool hidden_ = false;
};

}  // namespace nvl::sim
