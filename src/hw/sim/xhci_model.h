// The xHCI register file of a simulated board: BAR0 offsets 0 .. REG_IMAGE_SIZE - 1 (capability
// registers, operational registers, 255 port register sets), with the controller's and the four
// root ports' state machines and the faults the station file injects (hw/xhci_registers.h names
// every register and bit).  Root ports 1 and 2 are the SuperSpeed sides of the two connectors,
// 3 and 4 their USB 2.0 sides.
//
// Access and the rules kept (the controller is strict where the xHCI standard is).  Every
// breach of a rule below is a protocol violation: it is counted by kind (Violations) and reported
// with what was written (the board puts it in the diagnostic log), and the access is otherwise
// carried out as a controller would.
//  - Width.  The registers are accessed 32 bits wide (Read32, Write32).  A byte access (Read8,
//    Write8) is a sub-dword violation, counted once per register access: the bytes of one
//    register moved in ascending order count once.  A byte read of the dword at 0 (CAPLENGTH,
//    HCIVERSION, byte registers of their own) is not counted.  A byte write acts at once on its
//    own byte lane, as a controller with byte enables would: the lane's bits are written, the
//    other lanes' bits are left as they are (their write-1 bits unwritten).  So a USBCMD value
//    written a byte at a time, least significant byte first, sets HCRST before bytes +1..+3
//    arrive.  Time-dependent state is brought up to date when a live register (USBCMD, USBSTS,
//    CONFIG, PORTSC 1..4) is read as a dword or by its byte at +0 (its bytes +1..+3 then read
//    what +0 saw) and when it is written.
//  - HCRST is not set while the controller runs (HCH 0): a reset-while-running violation; the
//    controller is reset all the same.
//  - No operational register (from 0x20 on, port sets included) is written while HCRST is 1,
//    nor, USBSTS apart, while CNR is 1: a write-while-resetting violation.  The controller takes
//    no such write but a reset while CNR is set and no reset runs.
//  - PORTSC: a write does one thing it means.  Its meanings are PR, WPR and LWS (each an action),
//    a change of PP (power on or off), PED written 1 (disable the port) and change bits written 1
//    (clear them).  A write with more than one of these cannot have been meant, whatever the
//    caller read before: PED or change bits echoed beside an action, a reset of a port that is
//    being powered off (a failed read written back as 0 with PR), PED beside change bits.  It is
//    an unmeant-PORTSC violation, and the write still takes effect as written.  The neutral state
//    plus the bits meant (xhci::PortNeutral) never is one.  A PORTSC written a byte at a time is
//    judged when its bytes +0..+3 have arrived in order, as the dword they make.
// Capability registers and the port sets above port 4 ignore writes; the other operational
// registers keep what is written.
//
// Controller: halted and ready at power-on.  HCRST halts it, resets the operational registers
// and the ports, clears itself after kXhciResetMs and CNR clears after kXhciReadyMs; while CNR
// is set the ports stand still.  Setting R/S clears HCH at once (HCH is 0 whenever R/S is 1);
// clearing R/S sets HCH at once, well within the 16 ms the standard allows.
//
// The kernel's driver: a board is bound to it (owned by it) from power-on until the host
// releases the controller for register-level work (the transport's ReleaseFromDriver), and again
// once the host gives it back.  While bound, the driver's hub code enumerates what is attached:
// a USB 2.0 root port that is powered, sees a device and is not enabled gets one port reset from
// the driver, from the moment both the device and the driver were there, which enables it (PED,
// U0, high speed) with the port's faults as for the host's own reset.  The driver tries once per
// connection and again each time it is bound.  SuperSpeed ports need no driver (their links train
// by themselves).  Only that part of the driver is modelled: the controller's own run state and
// the change bits stay as the registers left them (the controller reads halted at power-on,
// where a real driver would have it running; the change bits the driver would acknowledge stay
// set).  A difference from the real kernel's driver (docs/real-kernel.md): xhci_hcd halts and
// resets the controller when it lets go of it, so a released controller's USB 2.0 port with a
// device reads connected, not enabled, Polling; the model's release leaves the port the driver
// enabled as it was (the host resets the controller before it drives a port in any case).  With
// the station's strict devmem rule (Station::SetStrictDevmem, on from load), a bound board's
// register window is not mapped, as a kernel with CONFIG_IO_STRICT_DEVMEM (Debian's) refuses to map
// a region its driver has claimed.
//
// Ports (the ports have power switches, HCCPARAMS1.PPC; no port indicators, PIND 0):
// powered at power-on and after a reset.  A powered port sees what is plugged in: on a
// SuperSpeed port the connector's link partner or a device of the usb tree, on a USB 2.0 port a
// device of the usb tree.  It then sets CCS (and CSC).  A SuperSpeed port trains its link (PLS
// Polling) and reaches U0 with PED kXhciLinkTrainMs later; a USB 2.0 port waits in Polling for a
// port reset, which enables it at high speed.  PR runs a port reset (kXhciUsb2ResetMs, or
// kXhciHotResetMs on a SuperSpeed port) that ends with PRC; WPR (SuperSpeed ports, reads 0) a
// warm reset of kXhciWarmResetMs that ends with WRC and PRC and brings a disabled link back.
// Writing 1 to PED disables an enabled port (PLS Disabled; a SuperSpeed link goes down, so CCS
// clears, with CSC); PEC is not set, as software disabled it.  The change bits 17..23 are write
// 1 to clear.  CCS, OCA, Port Speed and the other read-only bits ignore writes, and so does PIC
// (PIND 0: it reads 0).  Clearing PP powers the port off: CCS, PED and PR read 0, and CSC is
// not set for it.  Differences from a controller, kept because the tool needs no more: PLS and
// LWS writes are ignored (the tool never sets a link state), so a disabled SuperSpeed link
// comes back by a warm reset, a controller reset or a power cycle of the port, not by PLS
// RxDetect; PEC, OCC, PLC and CEC are never set; a USB 2.0 port's Port Speed reads 0 until its
// port reset enables it, where QEMU's emulated controller shows the device's speed from the
// connection on (the standard leaves the speed of a USB 2.0 device to the reset's chirp, and the
// tool looks at a USB 2.0 port's speed only once it is enabled).
//
// Not thread-safe: the board calls it with its lock held.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hw/xhci_registers.h"

namespace nvl::sim {

// Delays of the controller, in station milliseconds (well inside the host's waits).
inline constexpr int64_t kXhciResetMs = 10;      // HCRST clears itself
inline constexpr int64_t kXhciReadyMs = 20;      // CNR clears, counted from the HCRST write
inline constexpr int64_t kXhciLinkTrainMs = 20;  // a SuperSpeed link trains to U0
inline constexpr int64_t kXhciUsb2ResetMs = 50;  // USB 2.0 port reset
inline constexpr int64_t kXhciHotResetMs = 10;   // SuperSpeed port reset
inline constexpr int64_t kXhciWarmResetMs = 30;  // SuperSpeed warm reset

inline constexpr uint8_t kXhciMaxSlots = 32;
inline constexpr uint16_t kXhciVersion = 0x0110;

// The link partner on a connector's SuperSpeed side.
enum class ConnectorLink { kNone, k5G, k10G };

// How a connector's loop-back at one speed answers (the MCU side, hw/sim/mcu_ports.h).
struct LoopbackDesc {
  enum class Recovery { kNone, kPulse, kAux };
  bool never = false;                   // no setting value passes
  uint8_t pass_at = 2;                  // the setting value that passes
  Recovery recovery = Recovery::kNone;  // 10 Gb/s: the pass shows only after this recovery
};

// What the station file says is on one connector.
struct ConnectorDesc {
  ConnectorLink link = ConnectorLink::kNone;
  std::optional<uint8_t> port_speed;  // the speed ID PORTSC shows for the link; default by rate
  bool termination = true;            // the termination check passes
  LoopbackDesc loopback_5g, loopback_10g;
};
inline constexpr uint8_t kConnectors = 2;

// A fault of the register file ("xhci_faults" of a board).
struct XhciFault {
  enum class Effect {
    kAllOnes,         // every register reads 0xFF bytes (the board is gone); writes do nothing
    kAllZeros,        // every register reads 0; writes do nothing
    kResetHangs,      // HCRST never clears (and CNR stays set)
    kNotReady,        // CNR stays set, from power-on and after every reset
    kNoHalt,          // clearing R/S never sets HCH
    kNoPower,         // port: PP stays 0
    kNoConnect,       // port: what is plugged in is never seen (CCS stays 0)
    kPortResetHangs,  // port: PR never clears
    kWarmResetHangs,  // port: a warm reset never ends (no WRC)
    kNoU0,            // port: the link never reaches U0 (stays in Polling, PED 0)
  };
  Effect effect = Effect::kAllOnes;
  uint8_t port = 0;  // port effects: root port 1..4, 0 for every port
  // The port effects follow the controller's in the list.
  static constexpr bool OfPort(Effect e) { return e >= Effect::kNoPower; }
};

// The kinds of protocol violation the register file counts (see the header).
enum class XhciViolation : uint8_t {
  kSubDword,             // a byte access to a register accessed 32 bits wide
  kResetWhileRunning,    // HCRST set while HCH is 0
  kWriteWhileResetting,  // an operational register written while HCRST or CNR is 1
  kUnmeantPortsc,        // a PORTSC write with more than one meaning
};
inline constexpr size_t kXhciViolationKinds = 4;
const char* XhciViolationName(XhciViolation kind);

class XhciModel {
 public:
  // Called with each violation and what was written; from the access that made it.
  using ViolationReport = std::function<void(XhciViolation, const std::string&)>;

  // `plugged` answers which root ports have a device or hub of the usb tree (bit n - 1 for root
  // port n).  Not called from the constructor.
  XhciModel(const std::array<ConnectorDesc, kConnectors>& connectors,
            const std::vector<XhciFault>& faults, std::function<uint8_t()> plugged,
            ViolationReport report = {});

  // `offset` < xhci::REG_IMAGE_SIZE.
  uint8_t Read8(uint32_t offset);
  void Write8(uint32_t offset, uint8_t value);
  // A dword access; `offset` is a multiple of 4.
  uint32_t Read32(uint32_t offset);
  void Write32(uint32_t offset, uint32_t value);

  // For the MCU: SuperSpeed root port `root_port` (1 or 2) has a 10 Gb/s link in U0.
  bool Gen2Link(uint8_t root_port);
  // Root port `root_port` is enabled (PED).
  bool PortEnabled(uint8_t root_port);

  // The kernel's driver takes (true) or lets go of (false) the controller; see the header.
  void SetDriverBound(bool bound);
  // The root ports whose device the bound driver has enumerated (bit n - 1 for root port n): the
  // port powered, connected, enabled and in U0.  None while the driver is not bound or the
  // register file is gone, as the kernel lists no device below a controller it does not hold.
  uint8_t EnumeratedRootPorts();
  bool DriverBound() const { return driver_bound_; }

  // Violations counted since power-on, of one kind or of all.
  uint64_t Violations(XhciViolation kind) const { return violations_[static_cast<size_t>(kind)]; }
  uint64_t Violations() const;

 private:
  struct Port {
    bool powered = false;
    bool connected = false;  // CCS
    bool enabled = false;    // PED
    bool in_reset = false;   // PR
    bool warm = false;       // the reset running is a warm reset
    bool link_off = false;   // a SuperSpeed link disabled by software, until a warm reset
    uint32_t link_state = xhci::LINK_RX_DETECT;
    uint32_t speed = 0;
    uint32_t changes = 0;               // change bits set
    int64_t sensing_since = 0;          // the port can see a partner from then on
    int64_t connected_since = 0;        // CCS was set then
    bool driver_reset = false;          // the driver has reset the port for this connection
    std::optional<int64_t> reset_ends;  // none while a reset hangs
    std::optional<int64_t> trained_at;  // a SuperSpeed link reaches U0
  };

  bool Has(XhciFault::Effect effect, uint8_t root_port = 0) const;
  static bool SuperSpeed(uint8_t root_port) { return root_port <= kConnectors; }
  static bool Live(uint32_t reg);
  bool Present(uint8_t root_port, uint8_t plugged) const;
  uint32_t LinkSpeed(uint8_t root_port) const;

  int64_t Settle();
  void SettlePort(uint8_t root_port, Port& p, int64_t now, uint8_t plugged);
  void Publish();  // the live registers' image from the state
  void Put(uint32_t offset, uint32_t value);
  uint32_t Portsc(const Port& p) const;
  uint32_t Dword(uint32_t offset) const;
  void Violation(XhciViolation kind, const std::string& what);
  // Counts a byte access at `offset` unless it continues the last one of the same register.
  void ByteAccess(uint32_t offset, bool write);
  // A write of the bits `mask` of `value` to the register at `reg` (a multiple of 4).
  void Write(uint32_t reg, uint32_t value, uint32_t mask);
  void WriteRegister(uint32_t reg, uint32_t value, uint32_t mask, int64_t now);
  void WriteUsbcmd(uint32_t value, uint32_t mask, int64_t now);
  // Counts a PORTSC write `value` of root port `root_port` with more than one meaning; `read`
  // is what the register read before it.
  void JudgePortsc(uint8_t root_port, uint32_t value, uint32_t read);
  void WritePortsc(uint8_t root_port, uint32_t value, uint32_t mask, int64_t now);
  void ResetController(int64_t now);
  void ResetPortState(uint8_t root_port, Port& p, int64_t sensing_since);
  void EnableLink(uint8_t root_port, Port& p);
  // The device is gone from the port's view; `seen` when the port saw it go (CSC).
  void Disconnect(Port& p, bool seen = true);
  void StartPortReset(uint8_t root_port, Port& p, bool warm, int64_t now);
  // Ends a port reset whose time has come; false when a disabled link keeps the port down.
  bool EndPortReset(uint8_t root_port, Port& p, bool present);
  // The bound driver's reset of a USB 2.0 port that has a device and is not enabled.
  void DriverEnumerates(uint8_t root_port, Port& p, int64_t now, bool present);

  std::array<ConnectorDesc, kConnectors> connectors_;
  std::vector<XhciFault> faults_;
  std::function<uint8_t()> plugged_;
  std::array<uint8_t, xhci::REG_IMAGE_SIZE> image_{};

  bool run_ = false;        // R/S
  bool hc_reset_ = false;   // HCRST
  bool halted_ = true;      // HCH
  bool not_ready_ = false;  // CNR
  std::optional<int64_t> reset_ends_, ready_at_;
  uint32_t config_ = 0;
  bool driver_bound_ = true;
  int64_t bound_since_;
  std::array<Port, xhci::ROOT_PORTS> ports_{};
  int64_t last_settle_;

  uint32_t staged_reg_;  // the register whose write is being assembled from bytes in order
  uint32_t staged_ = 0;
  uint32_t staged_lanes_ = 0;  // bytes of it written, bit k for the byte at +k
  uint32_t staged_read_ = 0;   // the PORTSC value when its byte at +0 was written
  std::optional<std::pair<uint32_t, bool>> last_byte_;  // offset and direction of the last one
  ViolationReport report_;
  std::array<uint64_t, kXhciViolationKinds> violations_{};
};

}  // namespace nvl::sim
