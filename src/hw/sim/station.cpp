/*
 * Simulates a station of USB controller boards that the host reaches through PCI configuration
 * space and mapped memory. Each VirtualController holds one board's state: its configuration
 * header, data memory, firmware info, port status, BAR window, xHCI register model and flash chip.
 * The host fills the mailbox registers and then rings the doorbell, and WriteConfig8 runs Execute
 * under the board's mutex. Execute applies any matching fault rule, hands the command to the
 * memory or flash handlers, and posts status and sequence through Finish. A write that completes
 * the MCU control handshake boots the flash image and opens a restart window during which the
 * header reads as all ones. Station builds its boards from a station file or a given list, can
 * restore and save flash contents in a memory file held under an instance lock, and routes
 * configuration accesses by PCI location and memory accesses through placeholder mappings.
 */
#include "hw/sim/station.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "hw/mailbox_registers.h"
#include "hw/sim/station_memory.h"
#include "hw/spi_commands.h"
#include "platform/clock.h"
#include "platform/diag_log.h"

namespace nvl::sim {
namespace {

// The image layout the MCU boots from.
constexpr uint32_t kImageLengthOffset = 4;
// Offsets into the flash image as BootImage reads them: a 16-bit little-endian header length at 4,
// a 10-byte configuration signature at 6, and 8-byte setting records from 48 up to that length.
constexpr uint32_t kImageSignatureOffset = 6;
constexpr uint32_t kImageBodyOffset = 48;
// Offset inside the code block of the six firmware version bytes that a successful boot copies
// into firmware info.
constexpr uint32_t kImageVersionInCode = 0x80;
// First byte of every setting record; a record that starts with any other byte is skipped.
constexpr uint8_t kSettingMarker = 0xCC;
// Added to a record's 16-bit target on family B, so its settings land at 0x10000 and above in data
// memory.
constexpr uint32_t kFamilyBSettingBase = 0x10000;

// Spreads the two mailbox data words into 8 bytes, low word first and each word little-endian: low
// 0x44332211 gives bytes 11 22 33 44.
void Unpack(uint32_t low, uint32_t high, uint8_t* bytes) {
  for (uint32_t i = 0; i < 8; ++i)
    bytes[i] = static_cast<uint8_t>((i < 4 ? low : high) >> (8 * (i % 4)));
}

// A rule matches when each field it sets equals the command's value; an unset field matches
// anything, so a rule that sets none of them matches every command.
bool Matches(const FaultRule& f, uint8_t command, uint8_t space, uint32_t address) {
  return (!f.command || *f.command == command) && (!f.space || *f.space == space) &&
         (!f.address || *f.address == address);
}

}  // namespace

// Builds the power-on state in this order: the configuration header from the spec, identity bytes
// at the family's data addresses, the firmware version, then the spec's memory patches. The
// patches come last, so they may overwrite any byte placed before them.
VirtualController::VirtualController(const BoardSpec& desc)
    : spec_(desc),
      data_memory_(kDataMemorySize, 0),
      firmware_info_(kFirmwareInfoSize, 0),
      port_status_(1, 0),
      mmio_(kBarWindowSize, 0),
      flash_(desc.flash, desc.flash_status),
      restart_draw_(desc.flash.busy_seed) {
  // Vendor ID goes in the low half and device ID in the high half, little-endian like every
  // configuration word.
  SetWord(0x00, desc.vendor_id | (static_cast<uint32_t>(desc.device_id) << 16));
  SetWord(0x04, 0x00100006);  // memory space and bus master on; capability list
  SetWord(0x08, 0x0C033000);  // serial bus controller, USB, xHCI
  // The 64-bit BAR 0 spans two configuration words, low half first.
  SetWord(kBar0Offset, static_cast<uint32_t>(desc.bar0));
  SetWord(kBar0Offset + 4, static_cast<uint32_t>(desc.bar0 >> 32));
  SetWord(0x2C, desc.svid | (static_cast<uint32_t>(desc.ssid) << 16));

  // Stores a 16-bit value little-endian at two consecutive data memory bytes.
  auto put16 = [this](uint32_t at, uint16_t v) {
    data_memory_[at] = static_cast<uint8_t>(v);
    data_memory_[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  // Only family A also carries the link and discovery control bytes; every other family value
  // takes the B addresses.
  if (desc.family == 'A') {
    data_memory_[CHIP_CODE_ADDR_A] = desc.chip_code;
    put16(SVID_ADDR_A, desc.svid);
    put16(SSID_ADDR_A, desc.ssid);
    data_memory_[PCIe_link_ADDR] = desc.pcie_link;
    data_memory_[DISCOVERY_CONTROL_ADDR] = desc.discovery_control;
  } else {
    data_memory_[CHIP_CODE_ADDR_B] = desc.chip_code;
    put16(SVID_ADDR_B, desc.svid);
    put16(SSID_ADDR_B, desc.ssid);
  }
  std::memcpy(&firmware_info_[FW_VERSION_ADDR], desc.firmware_version.data(), 6);
  // Patches are applied in spec order, so a later patch over the same bytes wins.
  for (const auto& p : desc.memory) {
    std::vector<uint8_t>* space = Space(p.space);
    std::memcpy(space->data() + p.address, p.bytes.data(), p.bytes.size());
  }
}

// A delayed command has already been carried out, but its status register reads busy until its
// time has come; the host polls the register, so it is worked out at every read.
uint8_t VirtualController::VisibleConfig(uint32_t offset) const {
  // Only the four status bytes are masked, each one showing its own byte of the busy word; once
  // the time has passed, the status stored by Finish shows again.
  if (offset >= mbx::kStatus && offset < mbx::kStatus + 4 && busy_until_ &&
      Clock::NowMsFine() < *busy_until_) {
    return static_cast<uint8_t>(mbx::kStatusBusy >> (8 * (offset - mbx::kStatus)));
  }
  return config_[offset];
}

// Assembles a little-endian word byte by byte through VisibleConfig, so word reads also see the
// busy override.
uint32_t VirtualController::Word(uint32_t offset) const {
  uint32_t v = 0;
  for (uint32_t i = 0; i < 4; ++i)
    v |= static_cast<uint32_t>(VisibleConfig(offset + i)) << (8 * i);
  return v;
}

// Writes raw configuration bytes and skips the read-only checks in WriteConfig8; the header and
// the mailbox status are written through it.
void VirtualController::SetWord(uint32_t offset, uint32_t value) {
  for (uint32_t i = 0; i < 4; ++i)
    config_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

namespace {

// Unscaled steady-clock milliseconds, unlike Clock::NowMsFine; restart windows are measured
// against this clock.
double RealMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// While the controller restarts its header (the vendor and device IDs among it) reads all ones,
// as a function that does not answer; the mailbox registers keep the restart command's status.
bool VirtualController::Restarting() const {
  return RealMs() < restart_until_;
}

uint32_t VirtualController::ReadConfig32(uint32_t offset) {
  // Offsets past the last whole word read as all ones, like an absent function, and are turned
  // away before the lock is taken.
  if (offset > kConfigSize - 4) return 0xFFFFFFFFu;
  std::lock_guard lock(mutex_);
  // Only registers below the mailbox command register are hidden during a restart, so the host can
  // still poll the restart command's status.
  if (offset < mbx::kCommand && Restarting()) return 0xFFFFFFFFu;
  return Word(offset);
}

uint8_t VirtualController::ReadConfig8(uint32_t offset) {
  if (offset >= kConfigSize) return 0xFF;
  std::lock_guard lock(mutex_);
  if (offset < mbx::kCommand && Restarting()) return 0xFF;
  return VisibleConfig(offset);
}

void VirtualController::WriteConfig8(uint32_t offset, uint8_t value) {
  if (offset >= kConfigSize) return;
  {
    std::lock_guard lock(mutex_);
    // Identity, class, status and sequence registers are read only.
    if (offset < 0x04 || (offset >= 0x08 && offset < 0x0C) || (offset >= 0x2C && offset < 0x30) ||
        (offset >= mbx::kStatus && offset < mbx::kStatus + 8)) {
      return;
    }
    // Every writable byte is stored first, and a doorbell write is stored here before it is acted
    // on.
    config_[offset] = value;
    // Only the ring value written to the doorbell starts a command; any other write is plain
    // storage.
    if (offset != mbx::kDoorbell || value != mbx::kRing) return;
    if (Restarting()) {
      // The MCU is not running: the command is lost and its status never turns done.
      config_[mbx::kDoorbell] = 0;
      Finish(0);
      return;
    }
    // Boot increments boots_, so a changed count after Execute means this command restarted the
    // controller.
    const uint64_t boots = boots_;
    Execute();
    if (boots_ == boots) return;
  }
  // Outside the lock: what the callback does (saving the station memory) reads every board.
  if (on_restart_) on_restart_();
  // The time away counts from when the doorbell write returns to the tool, as a real restart
  // begins when the command is done: saving the station memory must not eat into it (at a small
  // time scale it took longer than the whole restart).
  std::lock_guard lock(mutex_);
  // Restarts the window from now, using the length Execute drew, and replaces the start time that
  // Execute set before the save ran.
  restart_until_ = RealMs() + restart_away_ms_;
}

void VirtualController::WriteConfig32(uint32_t offset, uint32_t value) {
  if (offset > kConfigSize - 4) return;
  // The doorbell receives only the value's low byte, so a 32-bit ring runs one command and leaves
  // the three bytes above it unwritten.
  if (offset == mbx::kDoorbell) {
    WriteConfig8(offset, static_cast<uint8_t>(value));
    return;
  }
  // Other words are written low byte first, and each byte takes and releases the lock on its own;
  // a word whose bytes reach the doorbell still rings it.
  for (uint32_t i = 0; i < 4; ++i)
    WriteConfig8(offset + i, static_cast<uint8_t>(value >> (8 * i)));
}

// Maps a mailbox space code to its byte buffer; flash spaces and unknown codes give null, which
// the READ path refuses.
std::vector<uint8_t>* VirtualController::Space(uint8_t space) {
  switch (space) {
    case SPACE_DATA:
      return &data_memory_;
    case SPACE_FW_INFO:
      return &firmware_info_;
    case SPACE_PORT_STATUS:
      return &port_status_;
    default:
      return nullptr;
  }
}

// Posts the status word together with the running command count as the sequence, so the host can
// tell this result from the previous one.
void VirtualController::Finish(uint32_t status) {
  SetWord(mbx::kStatus, status);
  SetWord(mbx::kSequence, static_cast<uint32_t>(commands_));
}

// Copies up to 8 reply bytes and zero-fills the rest: with size 3, bytes 0 to 2 are copied and
// five zeros follow.
void VirtualController::Reply(const uint8_t* bytes, uint32_t size) {
  for (uint32_t i = 0; i < 8; ++i)
    config_[mbx::kReplyData + i] = i < size ? bytes[i] : 0;
  Finish(mbx::kStatusDone | mbx::kStatusReplyReady);
}

// Runs with mutex_ held.
void VirtualController::Execute() {
  // Clearing the doorbell and any earlier busy override or busy fault first means each command
  // starts with no leftover delay.
  config_[mbx::kDoorbell] = 0;
  busy_until_.reset();
  busy_fault_.reset();
  const uint32_t cw = Word(mbx::kCommand);
  const uint8_t command = static_cast<uint8_t>(cw);
  const uint8_t space = static_cast<uint8_t>(cw >> 8);
  const uint32_t size = Word(mbx::kSize);
  const uint32_t address = Word(mbx::kAddress);
  const uint32_t low = Word(mbx::kDataLow);
  const uint32_t high = Word(mbx::kDataHigh);
  // before is this command's zero-based number, so a rule with after 3 can first apply to the
  // fourth command.
  const uint64_t before = commands_++;

  // Rules are tried in order and at most one applies per command. seen counts matching commands
  // once after and times allow it, and hits counts the commands the rule applied to: with skip 2,
  // two matching commands pass and the third is hit, and times caps the hits.
  for (auto& f : spec_.faults) {
    if (before < f.after || (f.times && f.hits >= *f.times)) continue;
    if (!Matches(f, command, space, address)) continue;
    if (f.seen++ < f.skip) continue;
    ++f.hits;
    if (f.effect == FaultRule::Effect::kDelay) {
      busy_until_ = Clock::NowMsFine() + static_cast<double>(f.ms);
      break;  // carried out as usual below; only its status waits
    }
    if (f.effect == FaultRule::Effect::kBusyForever || f.effect == FaultRule::Effect::kBusyLies) {
      busy_fault_ = f.effect;
      break;  // carried out as usual below; then the chip's busy bit misbehaves
    }
    if (f.effect == FaultRule::Effect::kNoReady) {
      Finish(mbx::kStatusBusy);  // never taken: every wait on it times out
    } else {
      Finish(mbx::kStatusDone | mbx::kStatusError |
             (static_cast<uint32_t>(f.code) << mbx::kStatusErrorCodeShift));
    }
    return;
  }

  // Error code 1 in the status marks a command the firmware refused.
  const uint32_t refused =
      mbx::kStatusDone | mbx::kStatusError | (1u << mbx::kStatusErrorCodeShift);
  switch (command) {
    case CMD_READ: {
      if (space == SPACE_FLASH || space == SPACE_FLASH_ID) {
        Finish(ExecuteFlash(command, space, size, address, low, high));
        return;
      }
      std::vector<uint8_t>* mem = Space(space);
      // The 64-bit sum keeps the check from wrapping: address 0xFFFFFFFC with size 8 is refused
      // rather than passing as 4.
      if (mem == nullptr || size < 1 || size > 8 ||
          static_cast<uint64_t>(address) + size > mem->size()) {
        Finish(refused);
        return;
      }
      // The port model is told of the read range before the bytes are copied, so anything it
      // stores there is what the reply carries.
      if (mem == &data_memory_) mcu_ports_.BeforeRead(address, size);
      Reply(mem->data() + address, size);
      return;
    }
    case CMD_WRITE_MEMORY: {
      if (space != SPACE_DATA || size < 1 || size > 8 ||
          static_cast<uint64_t>(address) + size > data_memory_.size()) {
        Finish(refused);
        return;
      }
      // Bytes come from the data words in Unpack order, and the port model hears of each byte once
      // it has been written.
      for (uint32_t i = 0; i < size; ++i) {
        data_memory_[address + i] = static_cast<uint8_t>((i < 4 ? low : high) >> (8 * (i % 4)));
        mcu_ports_.AfterWrite(address + i);
      }
      // Restart handshake: when this write covers the second control byte and both control bytes
      // hold their trigger values, both are cleared and the image boots. The first byte may have
      // been set by an earlier command.
      const uint32_t* ctrl = spec_.family == 'A' ? MCU_CTRL_ADDR_A : MCU_CTRL_ADDR_B;
      if (address <= ctrl[1] && ctrl[1] < address + size &&
          data_memory_[ctrl[1]] == MCU_CTRL_SECOND && data_memory_[ctrl[0]] == MCU_CTRL_FIRST) {
        data_memory_[ctrl[0]] = 0;
        data_memory_[ctrl[1]] = 0;
        Boot();
        // The restart command is reported done; then the controller restarts, in real time from
        // the scale now in force, as the flash chip keeps its busy times.
        std::uniform_int_distribution<uint32_t> us(
            spec_.restart.typical_us, std::max(spec_.restart.typical_us, spec_.restart.maximum_us));
        restart_away_ms_ = us(restart_draw_) / 1000.0 * Clock::TimeScale();
        restart_until_ = RealMs() + restart_away_ms_;
      }
      // Reported done even when a boot ran, because the restart follows the command.
      Finish(mbx::kStatusDone);
      return;
    }
    case CMD_READ_FLASH_STATUS: {
      if (space != SPACE_FLASH) {
        Finish(refused);
        return;
      }
      // The chip's status register goes in reply byte 1, and the other seven bytes are zero.
      const uint8_t reply[8] = {0, flash_.Status(), 0, 0, 0, 0, 0, 0};
      Reply(reply, 8);
      return;
    }
    case CMD_SPI_OPCODE:
    case CMD_SPI_SETUP:
    case CMD_SPI_WRITE_STATUS:
    case CMD_SPI_ERASE:
    case CMD_SPI_BEGIN:
    case CMD_SPI_BEGIN_PACED:
    case CMD_SPI_WRITE8:
    case CMD_SPI_END:
      Finish(ExecuteFlash(command, space, size, address, low, high));
      return;
    case CMD_PORT_COMMAND:
      // A port command only copies the spec's port status into the one-byte port status space.
      port_status_[0] = spec_.port_status;
      Finish(mbx::kStatusDone);
      return;
    default:
      Finish(refused);  // a command this firmware does not know
      return;
  }
}

// Runs with mutex_ held.  Returns the status the command ends with (a reply is set here).
uint32_t VirtualController::ExecuteFlash(uint8_t command, uint8_t space, uint32_t size,
                                         uint32_t address, uint32_t low, uint32_t high) {
  const uint32_t refused =
      mbx::kStatusDone | mbx::kStatusError | (1u << mbx::kStatusErrorCodeShift);
  const uint32_t done = mbx::kStatusDone;
  uint8_t bytes[8];
  Unpack(low, high, bytes);
  // Flash ID read: the low data byte and the address go to ReadId, and its three bytes are padded
  // with 0xFF up to the requested size.
  if (command == CMD_READ && space == SPACE_FLASH_ID) {
    if (size < 1 || size > 8) return refused;
    const auto id = flash_.ReadId(static_cast<uint8_t>(low), address);
    uint8_t reply[8] = {id[0], id[1], id[2], 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    for (uint32_t i = 0; i < 8; ++i)
      config_[mbx::kReplyData + i] = i < size ? reply[i] : 0;
    return mbx::kStatusDone | mbx::kStatusReplyReady;
  }
  // Only the flash space reaches the chip; for example, a flash write to the data space is
  // refused.
  if (space != SPACE_FLASH) return refused;
  double hold_until = 0;
  const uint32_t status = ExecuteFlashChip(command, size, address, bytes, &hold_until);
  // Busy faults are applied to the chip after the command has run on it.
  if (busy_fault_ == FaultRule::Effect::kBusyForever) flash_.StayBusy();
  if (busy_fault_ == FaultRule::Effect::kBusyLies) flash_.HideBusy();
  // The MCU reports the end piece of a section once the chip has programmed its last page.
  if (command == CMD_SPI_END && status == done && flash_.ProgrammingPage())
    hold_until = std::max(hold_until, flash_.ReadyAt());
  // hold_until is on the chip's clock and is turned into Clock::NowMsFine time by dividing by the
  // time scale: chip now 100, hold until 103 and scale 2 keep status busy for 1.5 ms more.
  if (const double chip_now = flash_.Now(); hold_until > chip_now) {
    // To the fraction of a millisecond: a page program takes less than one (infinity: never).
    const double held = Clock::NowMsFine() + (hold_until - chip_now) / Clock::TimeScale();
    // max keeps a longer delay already set by a kDelay fault.
    busy_until_ = std::max(busy_until_.value_or(0), held);
  }
  return status;
}

// Runs with mutex_ held.  A flash command of space SPACE_FLASH, as the chip takes it.
uint32_t VirtualController::ExecuteFlashChip(uint8_t command, uint32_t size, uint32_t address,
                                             const uint8_t* bytes, double* hold_until) {
  const uint32_t refused =
      mbx::kStatusDone | mbx::kStatusError | (1u << mbx::kStatusErrorCodeShift);
  const uint32_t done = mbx::kStatusDone;
  switch (command) {
    case CMD_READ: {
      uint8_t out[8] = {};
      if (!flash_.Read(address, size, out)) return refused;
      for (uint32_t i = 0; i < 8; ++i)
        config_[mbx::kReplyData + i] = i < size ? out[i] : 0;
      return mbx::kStatusDone | mbx::kStatusReplyReady;
    }
    case CMD_SPI_OPCODE:
      return size == 1 && flash_.Opcode(bytes[0]) ? done : refused;
    case CMD_SPI_SETUP:
      // Only the two known setup values are accepted, as a single byte.
      return size == 1 && (bytes[0] == SPI_SETUP_DEFAULT || bytes[0] == SPI_SETUP_ALTERNATE)
                 ? done
                 : refused;
    case CMD_SPI_WRITE_STATUS:
      return size == 2 && flash_.WriteStatus(bytes[0], bytes[1]) ? done : refused;
    case CMD_SPI_ERASE:
      return flash_.Erase(address, size) ? done : refused;
    case CMD_SPI_BEGIN:
    case CMD_SPI_BEGIN_PACED:
      // Beginning a section carries no data bytes.
      return size == 0 && flash_.BeginSection(address) ? done : refused;
    case CMD_SPI_WRITE8:
      // A program step takes exactly the 8 data bytes.
      return size == 8 && flash_.Program(address, bytes, 8, hold_until) ? done : refused;
    case CMD_SPI_END:
      // The end piece of a section carries 0 to 8 bytes.
      return size <= 8 && flash_.EndSection(address, bytes, size, hold_until) ? done : refused;
    default:
      return refused;
  }
}

// Runs with mutex_ held.  A valid image of the board's family gives the firmware version and
// applies its register setting records; a blank or invalid one leaves the MCU without firmware,
// which shows as a version of six 0xFF bytes.
void VirtualController::Boot() {
  // boots_ counts every boot attempt, valid image or not, and WriteConfig8 watches this count.
  ++boots_;
  if (!BootImage()) std::memset(&firmware_info_[FW_VERSION_ADDR], 0xFF, 6);
}

// Runs with mutex_ held.
bool VirtualController::BootImage() {
  // Checks the header, which is length bytes under a configuration signature with an 8-bit
  // additive checksum stored at f[length]. The code length follows at length+5, 16 bits on A and
  // 32 on B, then the code, an 8-byte code signature and the code's checksum byte.
  const std::vector<uint8_t>& f = flash_.contents();
  const uint64_t size = f.size();
  auto sum = [&f](uint64_t from, uint64_t to) {
    uint8_t s = 0;
    for (uint64_t i = from; i < to; ++i)
      s = static_cast<uint8_t>(s + f[i]);
    return s;
  };
  // Each bound is checked before the bytes it covers are read, so a short image fails instead of
  // reading past the end of the flash.
  if (size < kImageBodyOffset) return false;
  const char* config_sig = spec_.family == 'A' ? "7201A_RCFG" : "7202A_RCFG";
  const char* code_sig = spec_.family == 'A' ? "7201A_FW" : "7202A_FW";
  if (std::memcmp(&f[kImageSignatureOffset], config_sig, 10) != 0) return false;
  const uint32_t length =
      f[kImageLengthOffset] | (static_cast<uint32_t>(f[kImageLengthOffset + 1]) << 8);
  // length+9 keeps the header checksum and the code length field after it inside the image.
  if (length < kImageBodyOffset || length + 9ull > size) return false;
  if (sum(0, length) != f[length]) return false;
  uint64_t code_length = 0, code = 0;
  if (spec_.family == 'A') {
    code_length = f[length + 5] | (static_cast<uint32_t>(f[length + 6]) << 8);
    code = length + 7;
  } else {
    for (uint32_t i = 0; i < 4; ++i)
      code_length |= static_cast<uint64_t>(f[length + 5 + i]) << (8 * i);
    code = length + 9;
  }
  // The code must reach the version bytes at 0x80 to 0x85, and the code, its signature and its
  // checksum byte must all fit in the flash.
  if (code_length < kImageVersionInCode + 6 || code + code_length + 9 > size) return false;
  if (std::memcmp(&f[code + code_length], code_sig, 8) != 0) return false;
  if (sum(code, code + code_length) != f[code + code_length + 8]) return false;

  std::memcpy(&firmware_info_[FW_VERSION_ADDR], &f[code + kImageVersionInCode], 6);
  // Records sit on 8-byte steps: CC 02 10 00 AA BB at offset 48 sets data bytes 0x10 and 0x11 to
  // AA BB on family A, or 0x10010 and 0x10011 on B.
  for (uint32_t at = kImageBodyOffset; at + 8 <= length; at += 8) {
    if (f[at] != kSettingMarker) continue;
    const uint32_t width = f[at + 1];
    if (width != 1 && width != 2 && width != 4) continue;
    uint32_t target = f[at + 2] | (static_cast<uint32_t>(f[at + 3]) << 8);
    if (spec_.family == 'B') target += kFamilyBSettingBase;
    // A record that would run past data memory is skipped, and the records after it still apply.
    if (target + width > data_memory_.size()) continue;
    std::memcpy(&data_memory_[target], &f[at + 4], width);
  }
  // The subsystem IDs in configuration space come from the firmware's copy.
  const uint32_t svid_at = spec_.family == 'A' ? SVID_ADDR_A : SVID_ADDR_B;
  const uint32_t ssid_at = spec_.family == 'A' ? SSID_ADDR_A : SSID_ADDR_B;
  SetWord(0x2C, data_memory_[svid_at] | (static_cast<uint32_t>(data_memory_[svid_at + 1]) << 8) |
                    (static_cast<uint32_t>(data_memory_[ssid_at]) << 16) |
                    (static_cast<uint32_t>(data_memory_[ssid_at + 1]) << 24));
  return true;
}

bool VirtualController::OwnsPhysical(uint64_t physical, uint64_t length) const {
  // The range must lie wholly inside this board's BAR window, so a range running past its end is
  // refused.
  const uint64_t base = spec_.MemoryBase();
  return physical >= base && physical + length <= base + kBarWindowSize;
}

// The xHCI register file sits at the start of the window; the rest is plain memory.
uint8_t VirtualController::ReadMmio8(uint64_t physical) {
  std::lock_guard lock(mutex_);
  const uint64_t offset = MmioOffset(physical);
  // Offsets below the register image go to the xHCI model, and the rest to plain window memory.
  if (offset < xhci::REG_IMAGE_SIZE) return xhci_.Read8(static_cast<uint32_t>(offset));
  return mmio_[offset];
}

void VirtualController::WriteMmio8(uint64_t physical, uint8_t value) {
  std::lock_guard lock(mutex_);
  const uint64_t offset = MmioOffset(physical);
  if (offset < xhci::REG_IMAGE_SIZE) {
    xhci_.Write8(static_cast<uint32_t>(offset), value);
  } else {
    mmio_[offset] = value;
  }
}

uint32_t VirtualController::ReadMmio32(uint64_t physical) {
  std::lock_guard lock(mutex_);
  const uint64_t offset = MmioOffset(physical);
  if (offset < xhci::REG_IMAGE_SIZE) return xhci_.Read32(static_cast<uint32_t>(offset));
  uint32_t v = 0;
  // Plain window words are copied in host byte order.
  std::memcpy(&v, &mmio_[offset], 4);
  return v;
}

void VirtualController::WriteMmio32(uint64_t physical, uint32_t value) {
  std::lock_guard lock(mutex_);
  const uint64_t offset = MmioOffset(physical);
  if (offset < xhci::REG_IMAGE_SIZE) {
    xhci_.Write32(static_cast<uint32_t>(offset), value);
  } else {
    std::memcpy(&mmio_[offset], &value, 4);
  }
}

uint64_t VirtualController::XhciViolations(XhciViolation kind) {
  std::lock_guard lock(mutex_);
  return xhci_.Violations(kind);
}

uint64_t VirtualController::XhciViolations() {
  std::lock_guard lock(mutex_);
  return xhci_.Violations();
}

void VirtualController::LogXhciViolation(XhciViolation kind, const std::string& what) {
  // Every call counts. The first kXhciViolationsLogged calls are logged, the next one logs a
  // single notice, and later calls log nothing.
  const uint64_t n = ++xhci_violations_logged_;
  if (n > kXhciViolationsLogged + 1) return;
  const std::string board = LocationText(spec_.location);
  if (n > kXhciViolationsLogged) {
    LogMessage(1, "\r\n%s:%d: board %s: further xHCI protocol violations are counted, not logged",
               "VirtualController::LogXhciViolation", __LINE__, board.c_str());
    return;
  }
  LogMessage(1, "\r\n%s:%d: board %s: xHCI protocol violation (%s): %s",
             "VirtualController::LogXhciViolation", __LINE__, board.c_str(),
             XhciViolationName(kind), what.c_str());
}

void VirtualController::SetDriverBound(bool bound) {
  std::lock_guard lock(mutex_);
  xhci_.SetDriverBound(bound);
}

bool VirtualController::DriverBound() {
  std::lock_guard lock(mutex_);
  return xhci_.DriverBound();
}

uint64_t VirtualController::CommandCount() {
  std::lock_guard lock(mutex_);
  return commands_;
}

uint8_t VirtualController::PeekData(uint32_t address) {
  std::lock_guard lock(mutex_);
  // Out-of-range addresses read as 0.
  return address < data_memory_.size() ? data_memory_[address] : 0;
}

bool VirtualController::InLoopbackMode(uint8_t connector) {
  std::lock_guard lock(mutex_);
  // The port model counts connectors from 0, while callers count them from 1.
  return mcu_ports_.InLoopbackMode(connector - 1);
}

void VirtualController::PokeData(uint32_t address, uint8_t value) {
  std::lock_guard lock(mutex_);
  // Out-of-range writes are dropped.
  if (address < data_memory_.size()) data_memory_[address] = value;
}

std::vector<uint8_t> VirtualController::FlashContents() {
  std::lock_guard lock(mutex_);
  return flash_.contents();
}

uint8_t VirtualController::FlashStatus() {
  std::lock_guard lock(mutex_);
  return flash_.Register();
}

uint64_t VirtualController::FlashEraseCount() {
  std::lock_guard lock(mutex_);
  return flash_.erase_count();
}

uint64_t VirtualController::BootCount() {
  std::lock_guard lock(mutex_);
  return boots_;
}

// Snapshot for the memory file: the board's identity from the spec plus the current flash contents
// and status register.
BoardMemory VirtualController::Remember() {
  std::lock_guard lock(mutex_);
  BoardMemory m;
  m.location = spec_.location;
  m.family = spec_.family;
  m.flash_id = spec_.flash.id;
  m.flash_size = spec_.flash.size;
  m.flash_status = flash_.Register();
  m.flash = flash_.contents();
  return m;
}

void VirtualController::Restore(const BoardMemory& memory) {
  std::lock_guard lock(mutex_);
  flash_.Restore(memory.flash, memory.flash_status);
  BootImage();  // power-on: without an image the board keeps the station file's identity
}

// ---------------------------------------------------------------------------------------------

Station::Station(std::string path) : path_(std::move(path)) {}

Station::Station(std::vector<BoardSpec> boards) : pending_(std::move(boards)) {}

Station::~Station() {
  Close();
}

// Opening an open station does nothing and returns true. On failure, error holds the message and
// no board is built.
bool Station::Open(std::string& error) {
  if (open_) return true;
  std::vector<BoardSpec> specs;
  std::string memory_path;
  if (!path_.empty()) {
    std::ifstream in(path_, std::ios::binary);
    if (!in) {
      error = "station file " + path_ + ": cannot be read (" + std::strerror(errno) + ")";
      // errno tells the failure kind next to the message: ENOENT for an unreadable station file,
      // EINVAL for a bad file or memory, EBUSY for a lock that is already held.
      errno = ENOENT;
      return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    auto parsed = ParseStation(text.str(), path_, error);
    if (!parsed) {
      errno = EINVAL;
      return false;
    }
    specs = std::move(parsed->boards);
    if (!parsed->memory.empty()) {
      const std::filesystem::path memory(parsed->memory);
      // A relative memory path is resolved against the station file's directory.
      memory_path = memory.is_absolute()
                        ? memory.string()
                        : (std::filesystem::path(path_).parent_path() / memory).string();
    }
  } else {
    // Built-in boards have no memory file, so no lock is taken and no save happens.
    specs = pending_;
  }
  std::vector<BoardMemory> remembered;
  std::unique_ptr<InstanceLock> lock;
  if (!memory_path.empty()) {
    // Looked at before the lock is taken, so that a refused memory leaves the disk as it was,
    // and again once it is held, as the holder that just let go saved at its end.
    if (!LoadStationMemory(memory_path, path_, specs, remembered, error)) {
      errno = EINVAL;
      return false;
    }
    lock = InstanceLock::Acquire(memory_path + ".lock", error);
    if (!lock) {
      errno = EBUSY;
      return false;
    }
    if (!LoadStationMemory(memory_path, path_, specs, remembered, error)) {
      errno = EINVAL;
      return false;
    }
  }
  // A flat table over all 65536 location indexes lets Board look up a controller without a lock,
  // while boards_ owns the controllers.
  index_ = new std::array<VirtualController*, 65536>;
  index_->fill(nullptr);
  for (const auto& s : specs) {
    auto board = std::make_unique<VirtualController>(s);
    (*index_)[s.location.Index()] = board.get();
    boards_[s.location.Index()] = std::move(board);
  }
  for (const BoardMemory& m : remembered)
    boards_.at(m.location.Index())->Restore(m);
  memory_path_ = std::move(memory_path);
  memory_lock_ = std::move(lock);
  if (memory_lock_) {
    for (auto& [index, board] : boards_)
      board->OnRestart([this] { SaveMemory(); });
  }
  open_ = true;
  return true;
}

void Station::Close() {
  if (!open_) return;
  {
    // Mappings are dropped before the boards are freed, so no mapped access can reach a destroyed
    // board.
    std::lock_guard lock(map_mutex_);
    mappings_.clear();
  }
  // The last flash state is saved while the lock is still held.
  if (memory_lock_) SaveMemory();
  boards_.clear();
  delete index_;
  index_ = nullptr;
  memory_lock_.reset();
  memory_path_.clear();
  open_ = false;
}

// Boards that restart at once on several threads save one after the other; each save holds
// every board's flash as it is then.
void Station::SaveMemory() {
  // memory_mutex_ makes concurrent restarts save one at a time, and each save takes every board's
  // mutex in turn through Remember.
  std::lock_guard lock(memory_mutex_);
  std::vector<BoardMemory> memory;
  for (auto& [index, board] : boards_)
    memory.push_back(board->Remember());
  std::string error;
  // A failed save is only reported on stderr, and the restart goes on.
  if (!SaveStationMemory(memory_path_, memory, error))
    std::fprintf(stderr, "nvlio: %s\n", error.c_str());
}

std::string Station::Description() const {
  return "simulated station " + (path_.empty() ? std::string("(built in)") : path_) + ": " +
         std::to_string(boards_.size()) + (boards_.size() == 1 ? " board" : " boards") +
         (memory_path_.empty() ? "" : ", memory " + memory_path_);
}

bool Station::ReleaseFromDriver(PciLocation loc, std::string& /*message*/) {
  // An unknown location is ignored and still reports success.
  if (VirtualController* b = Board(loc)) b->SetDriverBound(false);
  return true;
}

bool Station::GiveBackToDriver(PciLocation loc, std::string& /*message*/) {
  if (VirtualController* b = Board(loc)) b->SetDriverBound(true);
  return true;
}

VirtualController* Station::Board(PciLocation loc) {
  // A closed station gives null, so every access behaves like an empty slot.
  return open_ ? (*index_)[loc.Index()] : nullptr;
}

uint32_t Station::ReadConfig32(PciLocation loc, uint32_t offset) {
  VirtualController* b = Board(loc);
  // A missing board reads as all ones, like an absent PCI function.
  return b ? b->ReadConfig32(offset) : 0xFFFFFFFFu;
}

uint8_t Station::ReadConfig8(PciLocation loc, uint32_t offset) {
  VirtualController* b = Board(loc);
  return b ? b->ReadConfig8(offset) : 0xFF;
}

bool Station::WriteConfig8(PciLocation loc, uint32_t offset, uint8_t value) {
  if (VirtualController* b = Board(loc)) b->WriteConfig8(offset, value);
  return true;
}

bool Station::WriteConfig32(PciLocation loc, uint32_t offset, uint32_t value) {
  if (VirtualController* b = Board(loc)) b->WriteConfig32(offset, value);
  return true;
}

// Hands out a fresh heap buffer whose only role is a unique address range. ReadByte and the other
// accessors translate addresses inside it to physical ones and call the owning board.
void* Station::Map(PciLocation host, uint64_t physical, uint32_t length) {
  if (!open_ || length == 0) return nullptr;
  VirtualController* owner = Board(host);
  // Only the host's own window: a range of another board's is refused.
  if (owner == nullptr || !owner->OwnsPhysical(physical, length)) return nullptr;
  // As a kernel with a strict devmem rule (CONFIG_IO_STRICT_DEVMEM): the region a bound driver
  // has claimed is not mapped.
  if (strict_devmem_ && owner->DriverBound()) return nullptr;
  Mapping m;
  m.placeholder = std::make_unique<uint8_t[]>(length);
  m.length = length;
  m.physical = physical;
  m.board = owner;
  void* user = m.placeholder.get();
  std::lock_guard lock(map_mutex_);
  mappings_[reinterpret_cast<uintptr_t>(user)] = std::move(m);
  return user;
}

void Station::Unmap(void* mapping, uint32_t /*length*/) {
  std::lock_guard lock(map_mutex_);
  // Erases by start address only; the length is not used, and a pointer that is not a mapping
  // start removes nothing.
  mappings_.erase(reinterpret_cast<uintptr_t>(mapping));
}

Station::Mapping* Station::FindMapping(const void* address, uint64_t* physical, uint32_t size) {
  const auto a = reinterpret_cast<uintptr_t>(address);
  // upper_bound gives the first mapping that starts above the address, and the one before it is
  // the only candidate. With a mapping at 0x1000 of length 0x100, address 0x10FE and size 4 fail
  // because 0x1102 is past 0x1100.
  auto it = mappings_.upper_bound(a);
  if (it == mappings_.begin()) return nullptr;
  --it;
  if (a + size > it->first + it->second.length) return nullptr;
  *physical = it->second.physical + (a - it->first);
  return &it->second;
}

int Station::ReadByte(const void* address, uint8_t* out) {
  std::lock_guard lock(map_mutex_);
  uint64_t physical = 0;
  Mapping* m = FindMapping(address, &physical);
  if (m == nullptr) return -1;
  *out = m->board->ReadMmio8(physical);
  return 0;
}

int Station::WriteByte(void* address, uint8_t value) {
  std::lock_guard lock(map_mutex_);
  uint64_t physical = 0;
  Mapping* m = FindMapping(address, &physical);
  if (m == nullptr) return -1;
  m->board->WriteMmio8(physical, value);
  return 0;
}

int Station::ReadDword(const void* address, uint32_t* out) {
  std::lock_guard lock(map_mutex_);
  uint64_t physical = 0;
  Mapping* m = FindMapping(address, &physical, 4);
  // Dword accesses must also be 4-aligned physically, or they fail with -1.
  if (m == nullptr || physical % 4 != 0) return -1;
  *out = m->board->ReadMmio32(physical);
  return 0;
}

int Station::WriteDword(void* address, uint32_t value) {
  std::lock_guard lock(map_mutex_);
  uint64_t physical = 0;
  Mapping* m = FindMapping(address, &physical, 4);
  if (m == nullptr || physical % 4 != 0) return -1;
  m->board->WriteMmio32(physical, value);
  return 0;
}

}  // namespace nvl::sim
