/*
 * Reads and writes the binary file that keeps each simulated board's flash between runs, and
 * checks that a loaded file matches the boards of the station file. EncodeStationMemory writes a
 * fixed header, then one record per board, then a checksum. DecodeStationMemory parses the same
 * layout, validating each length before it reads. MemoryMismatch compares the decoded boards with
 * the station's BoardSpec list. LoadStationMemory chains reading the file, decoding it and
 * matching it, and SaveStationMemory encodes the boards and hands the bytes to ReplaceFileDurably.
 * Each failure comes back as text in an out-parameter, not as an exception.
 */
#include "hw/sim/station_memory.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "platform/durable_file.h"

namespace nvl::sim {
namespace {

constexpr char kMagic[8] = {'N', 'V', 'L', 'S', 'T', 'M', 'E', 'M'};
constexpr size_t kHeaderSize = 12;
constexpr size_t kBoardHeaderSize = 16;
constexpr size_t kChecksumSize = 4;

// Hashes only the first `length` bytes, so the decoder can checksum everything before the trailing
// four checksum bytes without copying the string.
uint32_t Fnv1a(const std::string& bytes, size_t length) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < length; ++i)
    h = (h ^ static_cast<uint8_t>(bytes[i])) * 16777619u;
  return h;
}

// Writes the lowest byte first and keeps only `bytes` bytes of the value. For example, 0x1234 with
// 2 bytes gives 0x34 then 0x12.
void PutLe(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i)
    out.push_back(static_cast<char>(value >> (8 * i)));
}

// Reads `bytes` bytes starting at `at`, lowest byte first. The caller must already know that `at +
// bytes` fits inside `in`; the decoder checks the remaining length before every call.
uint32_t GetLe(const std::string& in, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i)
    v |= static_cast<uint32_t>(static_cast<uint8_t>(in[at + i])) << (8 * i);
  return v;
}

// The format "%02X %02X %02X" gives eight characters plus the terminator, hence 9. For example,
// {0x1A, 0x02, 0x3C} becomes "1A 02 3C".
std::string IdText(const std::array<uint8_t, 3>& id) {
  char text[9];
  std::snprintf(text, sizeof text, "%02X %02X %02X", id[0], id[1], id[2]);
  return text;
}

}  // namespace

std::string EncodeStationMemory(const std::vector<BoardMemory>& boards) {
  // The 8 magic bytes, the 2 format bytes and the 2 count bytes make up the kHeaderSize of 12 that
  // the decoder expects.
  std::string out(kMagic, sizeof kMagic);
  PutLe(out, kStationMemoryFormat, 2);
  PutLe(out, static_cast<uint32_t>(boards.size()), 2);
  // Each record starts with 16 bytes (kBoardHeaderSize): three location bytes, the family, three
  // id bytes, the status, then the 4-byte flash size and the 4-byte kept count.
  for (const BoardMemory& b : boards) {
    out.push_back(static_cast<char>(b.location.bus));
    out.push_back(static_cast<char>(b.location.device));
    out.push_back(static_cast<char>(b.location.function));
    out.push_back(b.family);
    for (uint8_t id : b.flash_id)
      out.push_back(static_cast<char>(id));
    out.push_back(static_cast<char>(b.flash_status));
    PutLe(out, b.flash_size, 4);
    // A blank tail is not written: a flash holds an image at its start and little else.
    size_t kept = b.flash.size();
    // For example, a 4096-byte flash holding 100 bytes of image followed by 0xFF gives kept = 100,
    // and an all-0xFF flash gives kept = 0. The decoder pads the flash back to flash_size with
    // 0xFF.
    while (kept > 0 && b.flash[kept - 1] == 0xFF)
      --kept;
    PutLe(out, static_cast<uint32_t>(kept), 4);
    out.append(reinterpret_cast<const char*>(b.flash.data()), kept);
  }
  // The checksum covers every byte written so far, magic included, and it is the last thing
  // appended.
  PutLe(out, Fnv1a(out, out.size()), 4);
  return out;
}

std::optional<std::vector<BoardMemory>> DecodeStationMemory(const std::string& bytes,
                                                            std::string& why) {
  const std::string size_text = std::to_string(bytes.size()) + " bytes";
  // Comparing only min(size, 8) bytes lets an input that is a prefix of the magic through,
  // including an empty one. Such input is then reported as cut short by the next check.
  if (std::memcmp(bytes.data(), kMagic, std::min(bytes.size(), sizeof kMagic)) != 0) {
    why = "it is not a station memory file (it does not start with \"NVLSTMEM\")";
    return std::nullopt;
  }
  // Sixteen bytes is the smallest whole file: a header and a checksum with zero boards.
  if (bytes.size() < kHeaderSize + kChecksumSize) {
    why = "it is cut short (" + size_text + ")";
    return std::nullopt;
  }
  const uint32_t format = GetLe(bytes, 8, 2);
  if (format != kStationMemoryFormat) {
    why = "its format " + std::to_string(format) + " is not known to this program (it reads " +
          std::to_string(kStationMemoryFormat) + ")";
    return std::nullopt;
  }
  const uint32_t count = GetLe(bytes, 10, 2);
  std::vector<BoardMemory> boards;
  std::set<uint32_t> seen;
  size_t at = kHeaderSize;
  // `at` never passes bytes.size(), because each advance is preceded by a length check, so the
  // subtractions below cannot wrap.
  for (uint32_t i = 0; i < count; ++i) {
    const std::string board = "board " + std::to_string(i + 1) + " of " + std::to_string(count);
    // Room for the board header and the trailing checksum is required before any of the header's
    // fields are read.
    if (bytes.size() - at < kBoardHeaderSize + kChecksumSize) {
      why = "it is cut short (" + size_text + ", in " + board + ")";
      return std::nullopt;
    }
    BoardMemory b;
    b.location = {static_cast<uint8_t>(bytes[at]), static_cast<uint8_t>(bytes[at + 1]),
                  static_cast<uint8_t>(bytes[at + 2])};
    b.family = bytes[at + 3];
    for (size_t k = 0; k < 3; ++k)
      b.flash_id[k] = static_cast<uint8_t>(bytes[at + 4 + k]);
    b.flash_status = static_cast<uint8_t>(bytes[at + 7]);
    b.flash_size = GetLe(bytes, at + 8, 4);
    const uint32_t kept = GetLe(bytes, at + 12, 4);
    at += kBoardHeaderSize;
    // The checks reject a device above 31, a function above 7, a family other than 'A' or 'B', a
    // size above kFlashMaxSize, a kept count larger than the flash, and a repeated location Index.
    if (b.location.device > 31 || b.location.function > 7 || (b.family != 'A' && b.family != 'B') ||
        b.flash_size > kFlashMaxSize || kept > b.flash_size ||
        !seen.insert(b.location.Index()).second) {
      why = "it is damaged (" + board + " is not a board of a station)";
      return std::nullopt;
    }
    if (bytes.size() - at < kept + kChecksumSize) {
      why = "it is cut short (" + size_text + ", in the flash of " + board + ")";
      return std::nullopt;
    }
    b.flash.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                   bytes.begin() + static_cast<std::ptrdiff_t>(at + kept));
    // Pads the flash back to its full size with the 0xFF tail that the encoder trimmed off.
    b.flash.resize(b.flash_size, 0xFF);
    at += kept;
    boards.push_back(std::move(b));
  }
  // The earlier checks leave at least four bytes here, so any mismatch means extra bytes, and the
  // count in the message is positive.
  if (bytes.size() - at != kChecksumSize) {
    why = "it is damaged (" + std::to_string(bytes.size() - at - kChecksumSize) +
          " bytes after its last board)";
    return std::nullopt;
  }
  // The stored checksum is compared with the hash of everything before it, starting from the
  // magic.
  if (GetLe(bytes, at, 4) != Fnv1a(bytes, at)) {
    why = "it is damaged (its checksum does not match its contents)";
    return std::nullopt;
  }
  return boards;
}

// Returns the first difference found as text, walking `memory` in its stored order. Each matched
// board is taken out of the map, so whatever remains afterwards exists only in the station file.
std::string MemoryMismatch(const std::vector<BoardMemory>& memory,
                           const std::vector<BoardSpec>& boards) {
  std::map<uint32_t, const BoardSpec*> by_location;
  for (const BoardSpec& b : boards)
    by_location[b.location.Index()] = &b;
  for (const BoardMemory& m : memory) {
    const std::string where = LocationText(m.location);
    const auto it = by_location.find(m.location.Index());
    if (it == by_location.end()) return "no board at " + where + " in the station file";
    const BoardSpec& b = *it->second;
    if (m.family != b.family) {
      return "board " + where + " is family " + m.family + " in the memory, " + b.family +
             " in the station file";
    }
    if (m.flash_id != b.flash.id) {
      return "board " + where + " has flash " + IdText(m.flash_id) + " in the memory, " +
             IdText(b.flash.id) + " in the station file";
    }
    if (m.flash_size != b.flash.size) {
      return "board " + where + " has a flash of " + std::to_string(m.flash_size) +
             " bytes in the memory, " + std::to_string(b.flash.size) + " in the station file";
    }
    by_location.erase(it);
  }
  if (!by_location.empty()) {
    // The map is ordered by Index, so the board reported is the one with the lowest Index that the
    // memory lacks.
    return "board " + LocationText(by_location.begin()->second->location) +
           " of the station file is not in the memory";
  }
  return {};
}

bool LoadStationMemory(const std::string& path, const std::string& station,
                       const std::vector<BoardSpec>& boards, std::vector<BoardMemory>& memory,
                       std::string& error) {
  memory.clear();
  std::error_code ec;
  // A missing file returns true with `memory` left empty. A failure of exists() itself falls
  // through and is reported with ec's message.
  if (!std::filesystem::exists(path, ec) && !ec) return true;  // made at the first save
  std::ifstream in(path, std::ios::binary);
  if (ec || !in) {
    error = "station memory " + path + " cannot be read (" +
            (ec ? ec.message() : std::string(std::strerror(errno))) + ")";
    return false;
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  std::string why;
  auto decoded = DecodeStationMemory(bytes.str(), why);
  // `why` stays empty only when decoding succeeded and the boards match, so the move below runs
  // only with a decoded value.
  if (decoded) why = MemoryMismatch(*decoded, boards);
  if (!why.empty()) {
    error = "station memory " + path + " does not belong to station file " + station + ": " + why;
    return false;
  }
  memory = std::move(*decoded);
  return true;
}

bool SaveStationMemory(const std::string& path, const std::vector<BoardMemory>& boards,
                       std::string& error) {
  std::string why;
  // The encoded bytes are passed to ReplaceFileDurably, and its reason becomes part of `error`.
  if (ReplaceFileDurably(path, EncodeStationMemory(boards), why)) return true;
  error = "station memory " + path + " cannot be saved: " + why;
  return false;
}

}  // namespace nvl::sim
