// Station memory: the boards' flash kept between two runs of the tool, in one file that the
// station file names ("memory", see docs/station-file.md).  The file is binary, little-endian:
//
//   "NVLSTMEM", format version (2 bytes, 1), board count (2 bytes), then per board in location
//   order: bus, device, function, family ('A' or 'B'), the three flash identification bytes, the
//   flash status register, the flash size (4 bytes), a count K (4 bytes) and the first K bytes of
//   the flash (the rest of it is blank, 0xFF); last, a 32-bit FNV-1a checksum (4 bytes) of all
//   that comes before it.
//
// A memory belongs to a station file when it holds exactly the file's boards: the same
// locations, and at each the same family, flash identification and flash size.
#pragma once

#include <string>
#include <vector>

#include "hw/sim/station.h"

namespace nvl::sim {

inline constexpr uint16_t kStationMemoryFormat = 1;

// The file's bytes for `boards` (in location order).
std::string EncodeStationMemory(const std::vector<BoardMemory>& boards);

// The boards a memory file's bytes hold.  Bytes that are not a whole memory of the format this
// program knows give nullopt, with the reason in `why`.
std::optional<std::vector<BoardMemory>> DecodeStationMemory(const std::string& bytes,
                                                            std::string& why);

// What tells `memory` apart from the station file's `boards`; empty when it is theirs.
std::string MemoryMismatch(const std::vector<BoardMemory>& memory,
                           const std::vector<BoardSpec>& boards);

// Reads the memory at `path` for the station file `station` with `boards`.  A memory that does
// not exist yet holds no boards.  One that cannot be read or does not belong to the station file
// gives false, with a message naming both files in `error`.
bool LoadStationMemory(const std::string& path, const std::string& station,
                       const std::vector<BoardSpec>& boards, std::vector<BoardMemory>& memory,
                       std::string& error);

// Replaces the memory at `path` with `boards` so that a killed run leaves the old memory or the
// new one, never a file that will not load.
bool SaveStationMemory(const std::string& path, const std::vector<BoardMemory>& boards,
                       std::string& error);

}  // namespace nvl::sim
