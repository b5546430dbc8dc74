// CXhci: a target host's xHCI registers driven directly, through the IO library's physical
// memory access, without the operating system's USB stack (register names: hw/xhci_registers.h).
// It takes a register snapshot, resets, starts and halts the host controller, enables its device
// slots, powers, resets and warm-resets root ports and waits for port states; two checks combine
// the port state with the controller's MCU (the 10 Gb/s link check and the termination check);
// and it refreshes the port status of every host for the Test page.
//
// Every register access maps a 4096-byte window, moves the register as one 32-bit access
// (ReadMEM_DWORD, WriteMEM_DWORD: the xHCI registers are accessed 32 bits wide) and releases the
// window; every register write is followed by a 100 ms settle.  A read that fails gives 0 to its
// caller (a PORTSC read before a port write apart, see below); a failed write is passed over.
// Every register read or written is also kept in the host's register image.
//
// PORTSC writes.  A port is written as the neutral state of the value just read
// (xhci::PortNeutral: the read-only bits and PLS, PP, PIC and the wake enables as read; PED, the
// write-1-to-clear change bits, PR, LWS and WPR as 0) plus the bits the operation means: PP to
// power the port on, PR to reset it, WPR to warm-reset it, PED to disable it (the termination
// check), a change bit to clear it (WRC before a warm reset).  So a reset never disables the port
// or clears a change bit on the way.  A port whose read failed is not written (0 written back
// would power it off): the operation ends with -1.
//
// Per-host state.  The register image and the mapped address of one host live in its XhciHost,
// which the thread driving that host owns; g_Xhci itself keeps only the refresh lock, the refresh
// progress and the set of controllers claimed for register-level work, so different hosts may be
// driven from different threads.
//
// Claims.  Register-level work that resets, runs or halts a controller holds an XhciClaim on it:
// the claim takes the controller from its operating-system driver (real boards) and gives it
// back when it ends, and no second claim on the same controller is granted meanwhile, so the
// port-status refresh never resets a controller that a test is driving.
//
// Decisions of this implementation:
//   - A PORTSC that reads 0xFFFFFFFF (a board gone from the bus) is never taken as connected,
//     although it matches the connected pattern bit for bit.
//   - The snapshot copies the operational registers from offset CAPLENGTH only as far as the
//     0x1410 bytes read reach; a CAPLENGTH above 0x20 (or all ones, a board gone) leaves the rest
//     of the image 0 instead of reading past the block.
//   - The reset keeps the standard's rules before HCRST: when USBSTS shows CNR it first waits
//     for CNR 0 (250 ms), and when it shows HCH 0 it first clears R/S and waits for HCH (16 ms,
//     the time the standard gives a controller to halt).  A controller that does not become
//     ready or does not halt is not reset: -1, and HCRST is not written.
//   - The refresh writes nothing more to a controller whose reset failed (it may still be
//     resetting or not ready): its port flags are set to 0 and the refresh goes on with the next
//     host.
//   - Root ports outside 1..4 (1..2 for the two MCU-assisted checks) are refused with -10.
//   - A wait whose thread is asked to stop ends at once with its time-out code.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <span>

#include "hw/interctl.h"
#include "hw/xhci_registers.h"

// Result codes of the operations (the others are the command channel's and the IO library's).
inline constexpr int ERR_XHCI_FAILED = -1;
inline constexpr int ERR_DATA_NOT_MATCH = -3;
inline constexpr int ERR_NO_HOST = -4;
inline constexpr int ERR_XHCI_TIMEOUT = -9;

// Time-outs and settles of the operations, in station milliseconds.
inline constexpr int64_t kXhciWriteSettleMs = 100;
inline constexpr int64_t kXhciControllerWaitMs = 250;
inline constexpr int64_t kXhciHaltWaitMs = 2;
// A running controller halts within 16 ms of R/S being cleared; a reset waits that long for it.
inline constexpr int64_t kXhciHaltBeforeResetMs = 16;
inline constexpr int64_t kXhciResetSettleMs = 250;
inline constexpr int64_t kXhciRegPollMs = 1;
inline constexpr int64_t kXhciPortPollMs = 10;
inline constexpr int64_t kTerminationRunMs = 200;
inline constexpr int64_t kTerminationPassSettleMs = 600;
inline constexpr int64_t kRefreshPowerOnMs = 200;

// The last values seen of one host's registers.
struct XhciRegImage {
  std::array<uint8_t, nvl::xhci::REG_IMAGE_SIZE> abRegs{};
  uint32_t dwHcsParams1 = 0;

  uint32_t Dword(uint32_t offset) const;
  void Put(uint32_t offset, uint32_t value);
};

// One host's register-level context, owned by the thread that drives the host.
struct XhciHost {
  explicit XhciHost(const HostInfo& h) : host(h) {}
  HostInfo host;
  XhciRegImage image;
};

class CXhci : public CInterctl {
 public:
  CXhci() = default;
  ~CXhci() override = default;

  // --- access primitives ---
  int WriteXhciReg32(XhciHost& x, uint32_t offset, uint32_t value);
  // Reads `size` bytes as dwords from `offset` (a multiple of 4).  Sizes are multiples of 4;
  // below 4 gives -10 and leaves `destination` untouched, as does a failed read.
  int ReadXhciRegs(XhciHost& x, uint32_t offset, uint8_t* destination, uint32_t size);

  // --- snapshot and opening ---
  int SnapshotXhciRegs(XhciHost& x);
  int OpenXhciHost(XhciHost& x);

  // --- controller control ---
  void EnableDeviceSlots(XhciHost& x);
  int ResetHostController(XhciHost& x);
  void RunHostController(XhciHost& x);
  int HaltHostController(XhciHost& x);

  // --- waits and ports (root ports 1..4) ---
  int WaitXhciRegBits(XhciHost& x, uint32_t offset, uint32_t mask, uint32_t expected,
                      int64_t timeout_ms);
  int WaitPortLinkU0(XhciHost& x, uint8_t port, int64_t timeout_ms);
  int PowerOnPort(XhciHost& x, uint8_t port, int64_t timeout_ms);
  int ResetPort(XhciHost& x, uint8_t port, int64_t timeout_ms);
  int WarmResetPort(XhciHost& x, uint8_t port);

  // --- MCU-assisted checks (root ports 1 and 2) ---
  int CheckGen2Link(XhciHost& x, uint8_t port);
  // The MCU's side of CheckGen2Link alone (no xHCI register read): 0 when the MCU's link status
  // of root port 1 or 2 shows a 10 Gb/s link, ERR_DATA_NOT_MATCH when it does not.
  int McuGen2Link(const HostInfo& host, uint8_t port);
  int CheckPortTermination(XhciHost& x, uint8_t port);

  // --- port-status refresh ---
  // Refreshes every host of `hosts` in order and sets their ucPortFlag; the caller holds the
  // host table.  Hosts claimed by a test are passed over, their flags left as they were.
  // Returns the result of the last PowerOnPort, 0 when none ran.
  int RefreshPortStatus(std::span<HostInfo> hosts);
  uint8_t RefreshProgress() const { return m_ucRefreshProgress.load(); }
  // The Test page's refresh starts its progress bar from 0 before the refresh thread runs.
  void vResetRefreshProgress() { m_ucRefreshProgress = 0; }

  // --- claims (see the header comment) ---
  // True when the controller was free and is now claimed.  With `release_driver` it is then taken
  // from its driver on real boards (a failure to do so gives the claim back and returns false);
  // work that needs the kernel's USB stack (the fixture test's device scan) keeps the driver.
  bool bClaimController(const HostInfo& host, bool release_driver = true);
  void vReleaseController(const HostInfo& host, bool give_back_driver = true);

 private:
  // A register read through ReadXhciRegs: 0 when the read failed.
  uint32_t ReadReg(XhciHost& x, uint32_t offset);
  // The same, empty when the read failed (the image takes 0 as with ReadReg).
  std::optional<uint32_t> TryReadReg(XhciHost& x, uint32_t offset);
  // Writes PORTSC of `port` as the neutral state of `read` (xhci::PortNeutral) plus the bits
  // `meant`: PP to power on, PR or WPR to reset, PED to disable, a change bit to clear it.
  void WritePortsc(XhciHost& x, uint8_t port, uint32_t read, uint32_t meant);
  // Clears R/S and waits up to `timeout_ms` for HCH.
  int StopController(XhciHost& x, int64_t timeout_ms);
  static bool ValidPort(uint8_t port) { return port >= 1 && port <= nvl::xhci::ROOT_PORTS; }
  // Polls PORTSC every 10 ms until `done` holds or the time-out passes.
  template <typename Done>
  int PollPort(XhciHost& x, uint8_t port, int64_t timeout_ms, Done done);

  std::mutex m_csXhci;
  std::atomic<uint8_t> m_ucRefreshProgress{0};
  std::mutex m_csClaims;
  std::set<uint32_t> m_Claimed;  // locations, as bus << 8 | device << 3 | function
};

// Holds a claim on one controller for a scope.
class XhciClaim {
 public:
  XhciClaim(CXhci& xhci, const HostInfo& host, bool release_driver = true)
      : xhci_(xhci), host_(host), release_driver_(release_driver) {
    held_ = xhci_.bClaimController(host_, release_driver_);
  }
  ~XhciClaim() {
    if (held_) xhci_.vReleaseController(host_, release_driver_);
  }
  XhciClaim(const XhciClaim&) = delete;
  XhciClaim& operator=(const XhciClaim&) = delete;
  bool held() const { return held_; }

 private:
  CXhci& xhci_;
  HostInfo host_;
  bool release_driver_ = true;
  bool held_ = false;
};

extern CXhci g_Xhci;
