// How long an SPI flash chip stays busy (status bit 0, write in progress) after the operations
// the MCU starts on it: an erase command, the program of one 256-byte page, a status register
// write.  The simulated chip (hw/sim/spi_flash.h) draws each busy time between a part's typical
// and maximum from this table, unless its station file gives its own.
//
// Choices made here:
//  - The table goes by identification (manufacturer and type byte), like the tool's part table:
//    one row for each kind of part whose waits differ, a default row for every other part.
//  - Each maximum is one the station's fixed waits (firmware/spi_flash.h) already cover with a
//    margin, so the fixed-wait programming keeps passing on the simulated station: an erase
//    command at most 450 ms against the 500 ms waited after it; a split-erase step at most 90 %
//    of the step wait its row gets in the first attempt (750 ms for the Giga Device rows, 100 ms
//    for the 20 20 rows, NUMONYX M25P05A/M25P10A and Micron M25P80); a status write at most
//    40 ms against 200 ms.  An
//    erase command of the MCU covers at most one chunk of 16 sectors and is one busy time.
//  - Page programs are waited for by the MCU itself inside a section (hw/sim/spi_flash.h), so
//    their maximum is the datasheets' 3 ms.
//  - The status polling of the host does not use these maxima as its limits: it allows for the
//    datasheets' worst cases (firmware/spi_flash.h), which are longer.
#pragma once

#include <array>
#include <cstdint>

namespace nvl {

struct SpiBusyRange {
  uint32_t typical_us = 0;
  uint32_t maximum_us = 0;
  friend bool operator==(const SpiBusyRange&, const SpiBusyRange&) = default;
};

struct SpiBusyTimes {
  SpiBusyRange erase;         // one erase command (up to 16 sectors)
  SpiBusyRange page_program;  // one page of 256 bytes
  SpiBusyRange status_write;  // one status register write
  friend bool operator==(const SpiBusyTimes&, const SpiBusyTimes&) = default;
};

inline constexpr uint32_t kSpiPageSize = 256;

struct SpiBusyRow {
  uint8_t manufacturer;
  uint8_t type;  // 0xFF: any type of the manufacturer
  SpiBusyTimes times;
};

// clang-format off
inline constexpr SpiBusyRow kSpiBusyRows[] = {
    // Giga Device GD25Q: chunks erased in halves, 750 ms after each half in the first attempt.
    {0xC8, 0x40, {{300000, 675000}, {700, 3000}, {8000, 40000}}},
    // NUMONYX M25P05A/M25P10A, Micron M25P80: erased in halves, 100 ms or more after each half.
    {0x20, 0x20, {{50000, 90000}, {800, 3000}, {5000, 15000}}},
};
inline constexpr SpiBusyTimes kSpiBusyDefault{{300000, 450000}, {700, 3000}, {8000, 40000}};
// clang-format on

// The busy times of the part with identification `id`.
inline SpiBusyTimes SpiBusyTimesOf(const std::array<uint8_t, 3>& id) {
  for (const SpiBusyRow& row : kSpiBusyRows) {
    if (row.manufacturer == id[0] && (row.type == 0xFF || row.type == id[1])) return row.times;
  }
  return kSpiBusyDefault;
}

}  // namespace nvl
