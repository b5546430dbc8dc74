// An IO library that records every call it forwards, one line per call, so protocol tests can
// compare the exact sequence a controller operation issues.  Memory moves are recorded by physical
// address with the bytes moved: "ReadMEM(0xE0000024)=0x01", "WriteMEM(0xE0000020,0x01)", and
// dword moves with the dword: "ReadMEM_DWORD(0xE0000024)=0x1", "WriteMEM_DWORD(0xE0000020,0x3)".
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "hw/nvlio.h"

namespace nvl::test {

class RecordingIo final : public IoLibrary {
 public:
  explicit RecordingIo(std::unique_ptr<IoLibrary> inner) : inner_(std::move(inner)) {}

  std::vector<std::string> Calls() const;
  // The bus of every mailbox command `command` sent, in the order sent (any board).
  std::vector<uint8_t> BusesOf(uint8_t command) const;
  void Clear();
  // Called with every mailbox command before it is forwarded, on the thread that sends it, so a
  // test can act at a given command (ask for a stop, hold a worker).  Empty: none.
  using CommandHook = std::function<void(uint8_t bus, uint8_t command, uint8_t space)>;
  void SetCommandHook(CommandHook hook);

  int Load() override;
  void Unload() override;
  uint32_t PciReadDword(uint8_t b, uint8_t d, uint8_t f, uint32_t offset) override;
  uint8_t PciReadByte(uint8_t b, uint8_t d, uint8_t f, uint32_t offset) override;
  int PciWriteByte(uint8_t b, uint8_t d, uint8_t f, uint32_t offset, uint8_t value) override;
  int PciWriteDword(uint8_t b, uint8_t d, uint8_t f, uint32_t offset, uint32_t value) override;
  int WriteCmdAll(uint8_t b, uint8_t d, uint8_t f, uint8_t command, uint8_t space, uint32_t size,
                  uint32_t address, uint32_t data_low, uint32_t data_high) override;
  int WaitWriteReady(uint8_t b, uint8_t d, uint8_t f) override;
  int WaitReadReady(uint8_t b, uint8_t d, uint8_t f) override;
  int ReadCmd(uint8_t b, uint8_t d, uint8_t f, uint8_t* record) override;
  void* Map(uint8_t b, uint8_t d, uint8_t f, uint64_t physical, uint32_t length) override;
  void Unmap(void* mapping, uint32_t length) override;
  int ReadMem(void* address, uint32_t count, void* destination) override;
  int WriteMem(void* address, uint32_t count, const void* source) override;
  int ReadMem32(void* address, uint32_t* value) override;
  int WriteMem32(void* address, uint32_t value) override;
  int ReleaseFromDriver(uint8_t b, uint8_t d, uint8_t f) override;
  int GiveBackToDriver(uint8_t b, uint8_t d, uint8_t f) override;
  bool Simulated() const override { return inner_->Simulated(); }
  sim::Station* SimulatedStation() override { return inner_->SimulatedStation(); }

 private:
  void Add(std::string line);
  // The physical address of a mapped address, as the calls below record it.
  uint64_t Physical(const void* address) const;
  std::unique_ptr<IoLibrary> inner_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::pair<uint8_t, uint8_t>> commands_;  // bus, command of each WriteCmdAll
  CommandHook hook_;
  std::map<uintptr_t, std::pair<uint64_t, uint32_t>> mappings_;  // mapped -> physical, length
};

// Formats as the recorder does, for expected sequences: Cmd(0x40, 0x04, 8, 0xF38C, 0, 0).
std::string Cmd(uint8_t command, uint8_t space, uint32_t size, uint32_t address, uint32_t low,
                uint32_t high);
std::string Hex(uint64_t v);

// True when every value of `sequence` stands in one unbroken run (3 3 5 5, not 3 5 3): the
// boards were served one after the other.
bool OneBoardAfterTheOther(const std::vector<uint8_t>& sequence);

}  // namespace nvl::test
