// The simulated station: virtual controller boards behind the configuration-space transport,
// described by a station file (JSON, see docs/station-file.md).  Each board answers at register
// level: its configuration space with the command mailbox, the MCU's memory spaces, its SPI
// flash chip (hw/sim/spi_flash.h), its BAR0 window with the xHCI register file
// (hw/sim/xhci_model.h), the MCU's port-test bytes (hw/sim/mcu_ports.h), and the faults the file
// injects.  After the
// controller restart step the MCU boots from its flash: a valid image sets the firmware version
// and applies the image's register setting records; a blank or invalid one leaves a version of
// six 0xFF bytes.  The restart takes the board's restart time (BoardSpec::restart): the restart
// command is reported done, then the controller does not answer (its header reads all ones, a
// doorbell rung is lost) until the time is up.  Boards are independent: different boards may be
// driven from different threads at once.
//
// A station file may name a memory (hw/sim/station_memory.h): the boards' flash is then kept
// between two runs, as a real board keeps it, and one tool at a time may open the station.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "hw/mailbox_registers.h"
#include "hw/sim/mcu_ports.h"
#include "hw/sim/spi_flash.h"
#include "hw/sim/xhci_model.h"
#include "hw/transport.h"
#include "platform/instance_lock.h"

namespace nvl::sim {

// Sizes of the MCU memory spaces the virtual controller keeps (SPACE_DATA, SPACE_FW_INFO,
// SPACE_PORT_STATUS of hw/mailbox_registers.h).
inline constexpr uint32_t kDataMemorySize = 0x20000;
inline constexpr uint32_t kFirmwareInfoSize = 0x100;
inline constexpr uint32_t kBarWindowSize = 0x10000;
inline constexpr uint32_t kConfigSize = 0x1000;
// Protocol violations of one board that go to the diagnostic log; the rest are counted only.
inline constexpr uint64_t kXhciViolationsLogged = 100;

// The controller's restart (the MCU control bytes): drawn between these, station ms.  The
// maximum stays well inside the 500 ms the restart step settles for with the fixed waits.
inline constexpr uint32_t kRestartTypicalMs = 50;
inline constexpr uint32_t kRestartMaximumMs = 200;

struct FaultRule {
  // kBusyForever, kBusyLies: the command is carried out, then the flash chip stays busy for good,
  // or its busy bit reads ready while the operation the command started still runs.
  enum class Effect { kError, kNoReady, kDelay, kBusyForever, kBusyLies };
  Effect effect = Effect::kError;
  std::optional<uint8_t> command;
  std::optional<uint8_t> space;
  std::optional<uint32_t> address;
  uint64_t after = 0;             // commands the board takes before the fault starts
  uint64_t skip = 0;              // matching commands let through before the fault hits
  std::optional<uint64_t> times;  // how many matching commands it hits (all when absent)
  uint16_t code = 1;              // the MCU's error number for kError
  uint64_t ms = 0;                // kDelay: station milliseconds the status reads busy
  uint64_t hits = 0;
  uint64_t seen = 0;  // matching commands seen so far
};

struct MemoryPreload {
  uint8_t space = SPACE_DATA;
  uint32_t address = 0;
  std::vector<uint8_t> bytes;
};

// A USB device on a port of the board's root hub or of an external hub below it; a hub carries
// the devices on its own ports.
struct UsbDeviceSpec {
  uint8_t port = 1;  // root hub: 1..4 (1, 2 SuperSpeed, 3, 4 USB 2.0); external hub: 1..15
  bool hub = false;
  std::vector<UsbDeviceSpec> children;  // hubs only
};
inline constexpr uint8_t kUsbRootPorts = 4;
inline constexpr uint8_t kUsbHubPorts = 15;
inline constexpr int kUsbMaxHubTiers = 5;  // external hubs in a row below the root hub

// One board as the station file describes it.
struct BoardSpec {
  std::string name;
  PciLocation location;
  char family = 'A';
  uint16_t vendor_id = 0x1E7C;
  uint16_t device_id = 0x5301;
  uint64_t bar0 = 0;  // BAR0's dword, with the next BAR's as its upper half when 64-bit
  uint64_t MemoryBase() const {
    return Bar0Base(static_cast<uint32_t>(bar0), static_cast<uint32_t>(bar0 >> 32));
  }
  uint8_t chip_code = 0x30;
  std::array<uint8_t, 6> firmware_version{};
  uint16_t svid = 0;
  uint16_t ssid = 0;
  uint8_t pcie_link = 0x1F;
  uint8_t discovery_control = 0x04;
  uint8_t port_status = 1;
  uint8_t flash_status = 0x00;  // the flash chip's status register at power-on
  // How long the controller does not answer after the host restarts its MCU (station µs).
  SpiBusyRange restart{kRestartTypicalMs * 1000, kRestartMaximumMs * 1000};
  FlashSpec flash;
  std::vector<MemoryPreload> memory;
  std::vector<FaultRule> faults;
  std::vector<UsbDeviceSpec> usb;  // devices on the root hub's ports, by root port
  std::array<ConnectorDesc, kConnectors> connectors{};  // Port 1, Port 2
  std::vector<XhciFault> xhci_faults;
};

// A whole station file.
struct StationSpec {
  std::vector<BoardSpec> boards;
  std::string memory;  // the "memory" path as written (empty: the station keeps no memory)
};

// Parses a station file's text.  `origin` names the file in messages.  On failure returns
// nullopt and says what is wrong in `error`.
std::optional<StationSpec> ParseStation(const std::string& text, const std::string& origin,
                                        std::string& error);
// The boards of a station file's text, for stations built from boards (which keep no memory).
std::optional<std::vector<BoardSpec>> ParseStationText(const std::string& text,
                                                       const std::string& origin,
                                                       std::string& error);

// A location as station files write it, "bus:device:function".
std::string LocationText(PciLocation location);

// What a board keeps between two runs: its flash, and what tells the board it belongs to.
struct BoardMemory {
  PciLocation location;
  char family = 'A';
  std::array<uint8_t, 3> flash_id{};
  uint32_t flash_size = 0;
  uint8_t flash_status = 0;
  std::vector<uint8_t> flash;  // flash_size bytes
  friend bool operator==(const BoardMemory&, const BoardMemory&) = default;
};

class VirtualController {
 public:
  explicit VirtualController(const BoardSpec& desc);

  uint32_t ReadConfig32(uint32_t offset);
  uint8_t ReadConfig8(uint32_t offset);
  void WriteConfig8(uint32_t offset, uint8_t value);
  void WriteConfig32(uint32_t offset, uint32_t value);

  bool OwnsPhysical(uint64_t physical, uint64_t length) const;
  uint8_t ReadMmio8(uint64_t physical);
  void WriteMmio8(uint64_t physical, uint8_t value);
  // A dword at a `physical` that is a multiple of 4.
  uint32_t ReadMmio32(uint64_t physical);
  void WriteMmio32(uint64_t physical, uint32_t value);

  // Inspection for tests and tools.
  const BoardSpec& desc() const { return spec_; }
  uint64_t CommandCount();
  uint8_t PeekData(uint32_t address);
  // Connector `connector` (1 or 2) is in loop-back mode (hw/sim/mcu_ports.h).
  bool InLoopbackMode(uint8_t connector);
  void PokeData(uint32_t address, uint8_t value);
  std::vector<uint8_t> FlashContents();
  uint8_t FlashStatus();  // the status register without its busy bit
  uint64_t FlashEraseCount();
  // Number of times the host restarted the MCU, which then booted from its flash.
  uint64_t BootCount();

  // --- Station memory ---
  // The board's flash and flash status now.
  BoardMemory Remember();
  // Puts a remembered flash and status back and boots the MCU from it, as at power-on: a valid
  // image of the board's family sets the version and register settings, anything else leaves
  // the board as its station file describes it.  `memory` must be this board's.
  void Restore(const BoardMemory& memory);
  // Called after each restart of the MCU, on the thread that caused it, with no lock held.
  void OnRestart(std::function<void()> callback) { on_restart_ = std::move(callback); }

  // --- USB tree below the root hub (hw/sim/usb_ports.cpp) ---
  // The devices on the root hub's ports now, in root port order.
  std::vector<UsbDeviceSpec> UsbDevices();
  // Plugs `device` (with what hangs below it) into its root port, replacing what was there; a
  // port the root hub does not have (0, above 4) plugs nothing.
  void AttachUsb(const UsbDeviceSpec& device);
  // Unplugs whatever is on `root_port`.
  void DetachUsb(uint8_t root_port);
  // The devices the kernel lists now: those on root ports the bound driver has enumerated
  // (XhciModel::EnumeratedRootPorts).  A device on a port that is off, disabled or not in U0,
  // or below a controller taken from its driver, is plugged in but not listed.
  std::vector<UsbDeviceSpec> EnumeratedUsbDevices();

  // --- The kernel's driver (hw/sim/xhci_model.h): bound from power-on ---
  void SetDriverBound(bool bound);
  bool DriverBound();

  // --- Protocol violations of the xHCI register file (hw/sim/xhci_model.h) ---
  // Counted since power-on, of one kind or of all.  Each is also logged to the diagnostic log
  // with what was written, the first kXhciViolationsLogged of a board; later ones are counted
  // only.
  uint64_t XhciViolations(XhciViolation kind);
  uint64_t XhciViolations();

 private:
  // The offset of `physical` in the memory window (BAR0 with its low four bits cleared).
  uint64_t MmioOffset(uint64_t physical) const { return physical - spec_.MemoryBase(); }
  void Execute();  // the MCU takes the posted command
  uint32_t ExecuteFlash(uint8_t command, uint8_t space, uint32_t size, uint32_t address,
                        uint32_t low, uint32_t high);  // a flash command; returns the status
  uint32_t ExecuteFlashChip(uint8_t command, uint32_t size, uint32_t address, const uint8_t* bytes,
                            double* hold_until);  // the chip's part of a flash command
  void Boot();                                    // the MCU restarts from the image in its flash
  bool Restarting() const;  // the controller does not answer: its restart is under way
  bool BootImage();         // applies a valid image in the flash; false (nothing changed) for none
  std::vector<uint8_t>* Space(uint8_t space);
  void Finish(uint32_t status);
  void Reply(const uint8_t* bytes, uint32_t size);
  uint8_t VisibleConfig(uint32_t offset) const;
  uint8_t PluggedRootPorts();  // bit n - 1: something on root port n
  // Runs with mutex_ held.
  void LogXhciViolation(XhciViolation kind, const std::string& what);
  uint32_t Word(uint32_t offset) const;
  void SetWord(uint32_t offset, uint32_t value);

  BoardSpec spec_;
  std::mutex mutex_;
  std::array<uint8_t, kConfigSize> config_{};
  std::vector<uint8_t> data_memory_;
  std::vector<uint8_t> firmware_info_;
  std::vector<uint8_t> port_status_;
  std::vector<uint8_t> mmio_;
  SpiFlashChip flash_;
  uint64_t boots_ = 0;
  uint64_t commands_ = 0;
  std::optional<double> busy_until_;  // station time a delayed command's status turns ready
  // Real milliseconds (steady clock) until which the controller restarts and does not answer.
  double restart_until_ = 0;
  double restart_away_ms_ = 0;  // real time, drawn at the restart
  std::mt19937_64 restart_draw_;
  std::optional<FaultRule::Effect> busy_fault_;  // the flash command being run hits a busy fault
  std::mutex usb_mutex_;
  std::vector<UsbDeviceSpec> usb_ = spec_.usb;
  std::function<void()> on_restart_;
  uint64_t xhci_violations_logged_ = 0;
  XhciModel xhci_{
      spec_.connectors, spec_.xhci_faults, [this] { return PluggedRootPorts(); },
      [this](XhciViolation kind, const std::string& what) { LogXhciViolation(kind, what); }};
  McuPorts mcu_ports_{spec_.connectors, spec_.family, data_memory_, xhci_};
};

class Station final : public ConfigTransport {
 public:
  // A station loaded from the file at `path` when the transport opens.  When the file names a
  // memory, Open restores the boards' flash from it (refusing a memory of other boards) and
  // claims it for this process; it is saved after every MCU restart and at Close.
  explicit Station(std::string path);
  // A station from the given boards (tests); already described, Open cannot fail.
  explicit Station(std::vector<BoardSpec> boards);
  ~Station() override;

  bool Open(std::string& error) override;
  void Close() override;
  bool Simulated() const override { return true; }
  std::string Description() const override;
  // The kernel's driver lets go of the board at `loc` and takes it back (a location without a
  // board has no driver to leave).  Nothing is reported: the steps cannot fail.
  bool ReleaseFromDriver(PciLocation loc, std::string& message) override;
  bool GiveBackToDriver(PciLocation loc, std::string& message) override;

  uint32_t ReadConfig32(PciLocation loc, uint32_t offset) override;
  uint8_t ReadConfig8(PciLocation loc, uint32_t offset) override;
  bool WriteConfig8(PciLocation loc, uint32_t offset, uint8_t value) override;
  bool WriteConfig32(PciLocation loc, uint32_t offset, uint32_t value) override;

  void* Map(PciLocation host, uint64_t physical, uint32_t length) override;
  // On (from load): a board bound to its kernel driver has its register window refused by Map,
  // as a kernel with CONFIG_IO_STRICT_DEVMEM (Debian 12's) refuses it.  Tests of the raw
  // register file turn it off.
  void SetStrictDevmem(bool on) { strict_devmem_ = on; }
  void Unmap(void* mapping, uint32_t length) override;
  int ReadByte(const void* address, uint8_t* out) override;
  int WriteByte(void* address, uint8_t value) override;
  // The board sees one dword access; refused at an unaligned physical address or where the four
  // bytes leave the mapping.
  int ReadDword(const void* address, uint32_t* out) override;
  int WriteDword(void* address, uint32_t value) override;

  // The board at `loc`, or null.  Valid while the station is open.
  VirtualController* Board(PciLocation loc);
  size_t BoardCount() const { return boards_.size(); }
  // Every board in location order (empty until the station is open).  Valid while it is open.
  std::vector<VirtualController*> Boards();

 private:
  struct Mapping {
    std::unique_ptr<uint8_t[]> placeholder;  // gives the mapping a unique address range
    uint32_t length = 0;
    uint64_t physical = 0;
    VirtualController* board = nullptr;
  };
  // The mapping that holds [address, address + size), and the physical address of `address`.
  Mapping* FindMapping(const void* address, uint64_t* physical, uint32_t size = 1);
  void SaveMemory();

  std::string path_;
  std::vector<BoardSpec> pending_;
  std::map<uint32_t, std::unique_ptr<VirtualController>> boards_;  // by location index
  std::array<VirtualController*, 65536>* index_ = nullptr;
  std::atomic<bool> strict_devmem_{true};
  std::mutex map_mutex_;
  std::map<uintptr_t, Mapping> mappings_;  // by placeholder address
  bool open_ = false;
  std::string memory_path_;  // empty: no memory
  std::unique_ptr<InstanceLock> memory_lock_;
  std::mutex memory_mutex_;  // one save at a time
};

}  // namespace nvl::sim
