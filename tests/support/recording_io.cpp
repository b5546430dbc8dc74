/*
 * Wraps another IoLibrary and forwards every call to it, adding one text line per call to a
 * mutex-guarded list that tests read with Calls(). Mailbox commands are also kept as (bus,
 * command) pairs for BusesOf, and each one is passed to a test's hook before it is forwarded. Map
 * records each returned pointer against its physical address, so later memory reads and writes are
 * logged by physical address rather than by the process's pointer. Reads are recorded after the
 * inner call, so their line can carry the bytes read or the error code; all other calls are
 * recorded before they are forwarded.
 */
#include "support/recording_io.h"

#include <cstdio>
#include <set>

namespace nvl::test {

// Upper-case hex with a 0x prefix and no padding: Hex(255) gives "0xFF" and Hex(0) gives "0x0".
std::string Hex(uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
  return buf;
}

// Builds the same line WriteCmdAll records, with size in decimal and everything else in hex:
// Cmd(0x40, 4, 8, 0xF38C, 0, 0) gives "WriteCmdALL(0x40,0x4,8,0xF38C,0x0,0x0)".
std::string Cmd(uint8_t command, uint8_t space, uint32_t size, uint32_t address, uint32_t low,
                uint32_t high) {
  return "WriteCmdALL(" + Hex(command) + "," + Hex(space) + "," + std::to_string(size) + "," +
         Hex(address) + "," + Hex(low) + "," + Hex(high) + ")";
}

// Returns a copy taken under the lock, so a test can read it while other threads are still adding
// lines.
std::vector<std::string> RecordingIo::Calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<uint8_t> RecordingIo::BusesOf(uint8_t command) const {
  std::lock_guard lock(mutex_);
  std::vector<uint8_t> buses;
  for (const auto& [bus, c] : commands_)
    if (c == command) buses.push_back(bus);
  return buses;
}

void RecordingIo::SetCommandHook(CommandHook hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

// Only the call lines and command pairs are emptied; the hook and the mappings stay, so memory
// mapped before a Clear still resolves to physical addresses afterwards.
void RecordingIo::Clear() {
  std::lock_guard lock(mutex_);
  calls_.clear();
  commands_.clear();
}

// A value counts as ended once a different value follows it, and meeting an ended value again
// fails. For 3 3 5 3, the 3 ends at i=1, so the 3 at i=3 returns false. An empty sequence gives
// true.
bool OneBoardAfterTheOther(const std::vector<uint8_t>& sequence) {
  std::set<uint8_t> ended;
  for (size_t i = 0; i < sequence.size(); ++i) {
    if (ended.count(sequence[i])) return false;
    if (i + 1 < sequence.size() && sequence[i + 1] != sequence[i]) ended.insert(sequence[i]);
  }
  return true;
}

void RecordingIo::Add(std::string line) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(line));
}

int RecordingIo::Load() {
  Add("LoadNvlIODriver");
  return inner_->Load();
}

void RecordingIo::Unload() {
  Add("UnloadNvlIODriver");
  inner_->Unload();
}

uint32_t RecordingIo::PciReadDword(uint8_t b, uint8_t d, uint8_t f, uint32_t offset) {
  Add("PCI_Read_DWORD(" + Hex(offset) + ")");
  return inner_->PciReadDword(b, d, f, offset);
}

uint8_t RecordingIo::PciReadByte(uint8_t b, uint8_t d, uint8_t f, uint32_t offset) {
  Add("PCI_Read_BYTE(" + Hex(offset) + ")");
  return inner_->PciReadByte(b, d, f, offset);
}

int RecordingIo::PciWriteByte(uint8_t b, uint8_t d, uint8_t f, uint32_t offset, uint8_t value) {
  Add("PCI_Write_Byte(" + Hex(offset) + "," + Hex(value) + ")");
  return inner_->PciWriteByte(b, d, f, offset, value);
}

int RecordingIo::PciWriteDword(uint8_t b, uint8_t d, uint8_t f, uint32_t offset, uint32_t value) {
  Add("PCI_Write_DWORD(" + Hex(offset) + "," + Hex(value) + ")");
  return inner_->PciWriteDword(b, d, f, offset, value);
}

int RecordingIo::WriteCmdAll(uint8_t b, uint8_t d, uint8_t f, uint8_t command, uint8_t space,
                             uint32_t size, uint32_t address, uint32_t data_low,
                             uint32_t data_high) {
  // The hook is copied under the lock and called outside it. A hook can therefore call back into
  // this recorder, which takes the same non-recursive mutex, without deadlocking.
  CommandHook hook;
  {
    std::lock_guard lock(mutex_);
    commands_.emplace_back(b, command);
    hook = hook_;
  }
  Add(Cmd(command, space, size, address, data_low, data_high));
  // The hook runs before the inner library sees the command, so whatever the hook does takes
  // effect before the controller receives that command.
  if (hook) hook(b, command, space);
  return inner_->WriteCmdAll(b, d, f, command, space, size, address, data_low, data_high);
}

int RecordingIo::WaitWriteReady(uint8_t b, uint8_t d, uint8_t f) {
  Add("Wait_Write_Ready");
  return inner_->WaitWriteReady(b, d, f);
}

int RecordingIo::WaitReadReady(uint8_t b, uint8_t d, uint8_t f) {
  Add("Wait_Read_Ready");
  return inner_->WaitReadReady(b, d, f);
}

int RecordingIo::ReadCmd(uint8_t b, uint8_t d, uint8_t f, uint8_t* record) {
  Add("ReadCMD");
  return inner_->ReadCmd(b, d, f, record);
}

void* RecordingIo::Map(uint8_t b, uint8_t d, uint8_t f, uint64_t physical, uint32_t length) {
  Add("MapNvlIO(" + Hex(physical) + "," + Hex(length) + ")");
  void* mapped = inner_->Map(b, d, f, physical, length);
  // Only successful mappings are kept. They are keyed by the mapped address, so Physical can find
  // the mapping that contains any address inside it.
  if (mapped != nullptr) {
    std::lock_guard lock(mutex_);
    mappings_[reinterpret_cast<uintptr_t>(mapped)] = {physical, length};
  }
  return mapped;
}

void RecordingIo::Unmap(void* mapping, uint32_t length) {
  Add("UnmapNvlIO(" + Hex(length) + ")");
  {
    std::lock_guard lock(mutex_);
    mappings_.erase(reinterpret_cast<uintptr_t>(mapping));
  }
  inner_->Unmap(mapping, length);
}

uint64_t RecordingIo::Physical(const void* address) const {
  std::lock_guard lock(mutex_);
  const auto a = reinterpret_cast<uintptr_t>(address);
  // upper_bound finds the first mapping that starts after the address, so the one before it is the
  // only one that can contain it. Example: a mapping at 0x1000 of length 0x100 for physical
  // 0xE0000000 maps 0x1024 to 0xE0000024, while 0x1100 lies past the length and gives 0. Addresses
  // below every mapping also give 0.
  auto it = mappings_.upper_bound(a);
  if (it == mappings_.begin()) return 0;
  --it;
  const uintptr_t offset = a - it->first;
  return offset < it->second.second ? it->second.first + offset : 0;
}

// Comma-separated hex bytes: {1, 0xAB} gives "0x1,0xAB", and a count of 0 gives an empty string.
static std::string Bytes(const uint8_t* bytes, uint32_t count) {
  std::string out;
  for (uint32_t i = 0; i < count; ++i)
    out += (i ? "," : "") + Hex(bytes[i]);
  return out;
}

int RecordingIo::ReadMem(void* address, uint32_t count, void* destination) {
  // The read happens before the line is recorded, so the line holds the bytes actually read; on a
  // nonzero return the code replaces them.
  const int rc = inner_->ReadMem(address, count, destination);
  Add("ReadMEM(" + Hex(Physical(address)) + ")=" +
      (rc == 0 ? Bytes(static_cast<const uint8_t*>(destination), count) : std::to_string(rc)));
  return rc;
}

int RecordingIo::WriteMem(void* address, uint32_t count, const void* source) {
  Add("WriteMEM(" + Hex(Physical(address)) + "," +
      Bytes(static_cast<const uint8_t*>(source), count) + ")");
  return inner_->WriteMem(address, count, source);
}

int RecordingIo::ReadMem32(void* address, uint32_t* value) {
  const int rc = inner_->ReadMem32(address, value);
  Add("ReadMEM_DWORD(" + Hex(Physical(address)) +
      ")=" + (rc == 0 ? Hex(*value) : std::to_string(rc)));
  return rc;
}

int RecordingIo::WriteMem32(void* address, uint32_t value) {
  Add("WriteMEM_DWORD(" + Hex(Physical(address)) + "," + Hex(value) + ")");
  return inner_->WriteMem32(address, value);
}

int RecordingIo::ReleaseFromDriver(uint8_t b, uint8_t d, uint8_t f) {
  Add("ReleaseFromDriver(" + Hex(b) + "," + Hex(d) + "," + Hex(f) + ")");
  return inner_->ReleaseFromDriver(b, d, f);
}

int RecordingIo::GiveBackToDriver(uint8_t b, uint8_t d, uint8_t f) {
  Add("GiveBackToDriver(" + Hex(b) + "," + Hex(d) + "," + Hex(f) + ")");
  return inner_->GiveBackToDriver(b, d, f);
}

}  // namespace nvl::test
