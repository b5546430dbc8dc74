// The configuration-space transport under the IO library: PCI configuration access and physical
// memory access for one set of boards.  The mailbox protocol is written once on top of it
// (mailbox_io.cpp); the transports are the Linux one (sysfs) and the simulated station.
#pragma once

#include <cstdint>
#include <string>

namespace nvl {

struct PciLocation {
  uint8_t bus = 0;
  uint8_t device = 0;
  uint8_t function = 0;

  // Index of the location in bus/device/function order, 0 .. 65535.
  uint32_t Index() const {
    return (static_cast<uint32_t>(bus) << 8) | (static_cast<uint32_t>(device & 0x1F) << 3) |
           (function & 0x07);
  }
  static PciLocation FromIndex(uint32_t index) {
    return {static_cast<uint8_t>(index >> 8), static_cast<uint8_t>((index >> 3) & 0x1F),
            static_cast<uint8_t>(index & 0x07)};
  }
  friend bool operator==(const PciLocation&, const PciLocation&) = default;
};

// BAR0, at configuration offset 0x10, gives the controller's memory window.  A 64-bit memory BAR
// (type bits 2:1 = 10b) takes its upper half from the next BAR, so a window above 4 GiB is kept
// whole.
inline constexpr uint32_t kBar0Offset = 0x10;
constexpr bool Bar0Is64Bit(uint32_t low) {
  return ((low >> 1) & 0x3u) == 0x2u;
}
// The window's base from BAR0's dword `low` and the next BAR's `high` (unused for a 32-bit BAR).
constexpr uint64_t Bar0Base(uint32_t low, uint32_t high) {
  return (low & 0xFFFFFFF0u) | (Bar0Is64Bit(low) ? static_cast<uint64_t>(high) << 32 : 0);
}

class ConfigTransport {
 public:
  virtual ~ConfigTransport() = default;

  // Makes the boards reachable.  On failure returns false and describes why in `error`.
  virtual bool Open(std::string& error) = 0;
  virtual void Close() = 0;

  // True for the simulated station (time scale allowed).
  virtual bool Simulated() const = 0;
  // One line for the operator saying what was loaded (empty for none).
  virtual std::string Description() const = 0;

  // Configuration space.  A location without a device reads as all ones.  A write returns false
  // when the transport refuses it or it does not reach the device.
  virtual uint32_t ReadConfig32(PciLocation loc, uint32_t offset) = 0;
  virtual uint8_t ReadConfig8(PciLocation loc, uint32_t offset) = 0;
  [[nodiscard]] virtual bool WriteConfig8(PciLocation loc, uint32_t offset, uint8_t value) = 0;
  [[nodiscard]] virtual bool WriteConfig32(PciLocation loc, uint32_t offset, uint32_t value) = 0;

  // Physical memory: a mapping of `length` bytes at `physical`, which must lie inside the memory
  // window of the controller at `host` (an address in another board's window is refused, never
  // served from that board); null on failure or refusal.
  virtual void* Map(PciLocation host, uint64_t physical, uint32_t length) = 0;
  virtual void Unmap(void* mapping, uint32_t length) = 0;
  // Byte moves inside a mapping; 0 on success, below 0 on failure.  Every move is checked against
  // the mapping it falls in: an address outside every live mapping, or a move that would run
  // past its end, is refused and moves nothing.
  virtual int ReadByte(const void* address, uint8_t* out) = 0;
  virtual int WriteByte(void* address, uint8_t value) = 0;
  // Dword moves inside a mapping: one 32-bit access the device sees as one (registers that must
  // be accessed 32 bits wide, such as the xHCI registers).  An address that is not a multiple of
  // 4 is refused (below 0, nothing moved).
  virtual int ReadDword(const void* address, uint32_t* out) = 0;
  virtual int WriteDword(void* address, uint32_t value) = 0;

  // Register-level work that resets, runs or halts a controller takes it from the operating
  // system's driver first and gives it back afterwards.  A controller without a driver is left
  // alone.  Both say in `message` what they did (empty when there was nothing to do) and return
  // false, saying why in `message`, when the step failed.  Boards nobody else drives need
  // neither step (the defaults); the simulated station models its boards' kernel driver with
  // them (hw/sim/xhci_model.h).
  virtual bool ReleaseFromDriver(PciLocation /*loc*/, std::string& /*message*/) { return true; }
  virtual bool GiveBackToDriver(PciLocation /*loc*/, std::string& /*message*/) { return true; }
};

}  // namespace nvl
