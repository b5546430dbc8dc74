/*
 * Drives a board's xHCI controller from the host side through memory-mapped dword accesses. Each
 * register read goes through ReadXhciRegs and lands in the XhciHost's register image; each write
 * goes out as one 32-bit store and is mirrored into the image first. Controller steps keep the
 * standard's order (wait for CNR, halt, HCRST, wait for HCRST and CNR to clear). Port steps write
 * PORTSC as its neutral value plus the one bit meant, then poll. RefreshPortStatus runs reset,
 * slot enable, run, power-on of each root port and halt for every host under m_csXhci, and
 * bClaimController and vReleaseController keep a host from being claimed twice while handing it to
 * and from the kernel's driver.
 */
#include "hw/xhci.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "hw/nvlio.h"
#include "hw/transport.h"
#include "platform/clock.h"
#include "platform/diag_log.h"

using namespace nvl::xhci;  // NOLINT: the register names read as the controller's documentation

CXhci g_Xhci;

// Assembles the little-endian dword at `offset` from the image's bytes; an offset whose four bytes
// do not all fit reads 0 rather than running past the array.
uint32_t XhciRegImage::Dword(uint32_t offset) const {
  if (offset + 4 > abRegs.size()) return 0;
  uint32_t v = 0;
  for (uint32_t i = 0; i < 4; ++i)
    v |= static_cast<uint32_t>(abRegs[offset + i]) << (8 * i);
  return v;
}

// Stores `value` little-endian, lowest byte at `offset`; an out-of-range offset is ignored,
// matching Dword reading it as 0.
void XhciRegImage::Put(uint32_t offset, uint32_t value) {
  if (offset + 4 > abRegs.size()) return;
  for (uint32_t i = 0; i < 4; ++i)
    abRegs[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// --- access primitives -------------------------------------------------------------------------

namespace {
// A mapping inside the host's own memory window, never another board's.
void* MapHost(const HostInfo& host, uint64_t physical, uint32_t length) {
  return MapNvlIO(host.ucBus, host.ucDevice, host.ucFunction, physical, length);
}
}  // namespace

int CXhci::WriteXhciReg32(XhciHost& x, uint32_t offset, uint32_t value) {
  // The image takes the value before the write is tried, so it holds what was meant even when the
  // map or the write below fails.
  x.image.Put(offset, value);
  void* window = MapHost(x.host, static_cast<uint64_t>(x.host.dwMemBase) + offset, MMIO_WINDOW);
  if (window == nullptr) return kIoErrFailed;
  // One 32-bit write: a register written in bytes would see its low byte (HCRST, PR) act
  // before the others arrive.
  if (const int rc = WriteMEM_DWORD(window, value); rc != 0) {
    UnmapNvlIO(window, MMIO_WINDOW);
    return rc;
  }
  nvl::Clock::SleepMs(kXhciWriteSettleMs);
  UnmapNvlIO(window, MMIO_WINDOW);
  return 0;
}

int CXhci::ReadXhciRegs(XhciHost& x, uint32_t offset, uint8_t* destination, uint32_t size) {
  // Only whole dwords are moved, since byte accesses to these registers count as violations on the
  // controller; a size of 6, for example, is refused before anything is mapped.
  if (size < 4 || size % 4 != 0) return ERR_INVALID_PARAMETER;
  std::vector<uint8_t> block(size, 0);
  const uint64_t base = static_cast<uint64_t>(x.host.dwMemBase) + offset;
  void* window = MapHost(x.host, base, MMIO_WINDOW);
  if (window == nullptr) return kIoErrFailed;
  uint32_t in_window = 0;
  // `in_window` counts the bytes moved through the current mapping; when it reaches MMIO_WINDOW,
  // the next window is mapped at base + done, so a read longer than one window proceeds in
  // window-sized pieces.
  for (uint32_t done = 0; done < size; done += 4, in_window += 4) {
    if (in_window == MMIO_WINDOW) {
      UnmapNvlIO(window, MMIO_WINDOW);
      window = MapHost(x.host, base + done, MMIO_WINDOW);
      if (window == nullptr) return kIoErrFailed;
      in_window = 0;
    }
    uint32_t dword = 0;
    if (const int rc = ReadMEM_DWORD(static_cast<uint8_t*>(window) + in_window, &dword); rc != 0) {
      UnmapNvlIO(window, MMIO_WINDOW);
      return rc;
    }
    for (uint32_t i = 0; i < 4; ++i)
      block[done + i] = static_cast<uint8_t>(dword >> (8 * i));
  }
  UnmapNvlIO(window, MMIO_WINDOW);
  // Bytes are gathered in a local block and reach `destination` only after every dword was read,
  // so a failed read leaves `destination` untouched.
  std::memcpy(destination, block.data(), size);
  return 0;
}

std::optional<uint32_t> CXhci::TryReadReg(XhciHost& x, uint32_t offset) {
  uint8_t bytes[4] = {0, 0, 0, 0};
  const int rc = ReadXhciRegs(x, offset, bytes, 4);  // a failed read leaves the zeros
  const uint32_t v = bytes[0] | (static_cast<uint32_t>(bytes[1]) << 8) |
                     (static_cast<uint32_t>(bytes[2]) << 16) |
                     (static_cast<uint32_t>(bytes[3]) << 24);
  // The image takes the value even when the read failed (then all zeros), so it shows what the
  // caller will see.
  x.image.Put(offset, v);
  if (rc != 0) return std::nullopt;
  return v;
}

uint32_t CXhci::ReadReg(XhciHost& x, uint32_t offset) {
  // A failed read returns 0, which callers cannot tell from a register that reads 0; steps that
  // write back what they read use TryReadReg instead.
  return TryReadReg(x, offset).value_or(0);
}

void CXhci::WritePortsc(XhciHost& x, uint8_t port, uint32_t read, uint32_t meant) {
  // The neutral value of what was read, plus the bits meant, makes a write with a single meaning,
  // which the controller does not count as an unmeant PORTSC write.
  WriteXhciReg32(x, PORTSC(port), PortNeutral(read) | meant);
}

// --- snapshot and opening ----------------------------------------------------------------------

int CXhci::SnapshotXhciRegs(XhciHost& x) {
  if (x.host.ucIndex == HOST_INDEX_NONE) return ERR_NO_HOST;
  if (x.host.dwMemBase == 0) return ERR_INVALID_PARAMETER;
  std::vector<uint8_t> block(REG_IMAGE_SIZE, 0);
  if (const int rc = ReadXhciRegs(x, 0, block.data(), REG_IMAGE_SIZE); rc != 0) return rc;
  auto& regs = x.image.abRegs;
  std::copy_n(block.begin(), CAP_REGS_SIZE, regs.begin());
  // The operational registers start at CAPLENGTH; only what the block holds is copied.
  const uint32_t cap_length = block[CAPLENGTH];
  const uint32_t wanted = REG_IMAGE_SIZE - CAP_REGS_SIZE;
  // For example, with CAPLENGTH 0x80, the operational registers from BAR offset 0x80 land at image
  // offset CAP_REGS_SIZE and REG_IMAGE_SIZE - 0x80 bytes are available. A CAPLENGTH at or past
  // REG_IMAGE_SIZE copies nothing.
  const uint32_t available = cap_length < REG_IMAGE_SIZE ? REG_IMAGE_SIZE - cap_length : 0;
  const uint32_t n = std::min(wanted, available);
  // Zeroing first keeps the tail that a large CAPLENGTH leaves uncopied from holding an earlier
  // snapshot's bytes.
  std::fill(regs.begin() + CAP_REGS_SIZE, regs.end(), 0);
  std::copy_n(block.begin() + cap_length, n, regs.begin() + CAP_REGS_SIZE);
  x.image.dwHcsParams1 = x.image.Dword(HCSPARAMS1);
  return 0;
}

int CXhci::OpenXhciHost(XhciHost& x) {
  // Four bytes at the window's base are mapped only to fail early when the host's window cannot be
  // mapped; the mapping is dropped before returning.
  x.host.pMmio = MapHost(x.host, x.host.dwMemBase, 4);
  if (x.host.pMmio == nullptr) return ERR_XHCI_FAILED;
  const int rc = SnapshotXhciRegs(x);
  // After a good snapshot, HCSPARAMS1 is read again as a register of its own, replacing the value
  // the snapshot took from the block.
  if (rc == 0) x.image.dwHcsParams1 = ReadReg(x, HCSPARAMS1);
  UnmapNvlIO(x.host.pMmio, 4);
  x.host.pMmio = nullptr;
  return rc;
}

// --- controller control ------------------------------------------------------------------------

void CXhci::EnableDeviceSlots(XhciHost& x) {
  // CONFIG gets the max-slots field of HCSPARAMS1, so every slot the controller offers is enabled;
  // the read afterwards brings the image up to date.
  WriteXhciReg32(x, CONFIG, x.image.dwHcsParams1 & HCS_MAX_SLOTS_MASK);
  ReadReg(x, CONFIG);
}

int CXhci::ResetHostController(XhciHost& x) {
  // The standard's rules before HCRST: no operational register is written while CNR is 1, and
  // HCRST is never set while the controller runs (HCH 0).  A controller that does not become
  // ready, or does not halt, is not reset.
  const uint32_t sts = ReadReg(x, USBSTS);
  if ((sts & STS_CNR) && WaitXhciRegBits(x, USBSTS, STS_CNR, 0, kXhciControllerWaitMs) != 0)
    return ERR_XHCI_FAILED;
  if ((sts & STS_HALT) == 0 && StopController(x, kXhciHaltBeforeResetMs) != 0)
    return ERR_XHCI_FAILED;
  // Read after any halt above, so the word carrying HCRST keeps R/S as the halt left it.
  const uint32_t cmd = ReadReg(x, USBCMD);
  WriteXhciReg32(x, USBCMD, cmd | CMD_RESET);
  if (WaitXhciRegBits(x, USBCMD, CMD_RESET, 0, kXhciControllerWaitMs) != 0) return ERR_XHCI_FAILED;
  if (WaitXhciRegBits(x, USBSTS, STS_CNR, 0, kXhciControllerWaitMs) != 0) return ERR_XHCI_FAILED;
  nvl::Clock::SleepMs(kXhciResetSettleMs);
  return 0;
}

void CXhci::RunHostController(XhciHost& x) {
  const uint32_t cmd = ReadReg(x, USBCMD);
  WriteXhciReg32(x, USBCMD, cmd | CMD_RUN);
  WaitXhciRegBits(x, USBSTS, STS_HALT, 0, kXhciControllerWaitMs);  // checked by the next steps
  ReadReg(x, USBSTS);
}

int CXhci::HaltHostController(XhciHost& x) {
  // An already halted controller returns failure without any write; callers that only want it
  // halted ignore the result.
  if (ReadReg(x, USBSTS) & STS_HALT) return ERR_XHCI_FAILED;
  return StopController(x, kXhciHaltWaitMs);
}

int CXhci::StopController(XhciHost& x, int64_t timeout_ms) {
  const uint32_t cmd = ReadReg(x, USBCMD);
  WriteXhciReg32(x, USBCMD, cmd & ~CMD_RUN);
  // Only R/S is cleared, with the other USBCMD bits written back as read; HCH set is taken as the
  // sign of the halt.
  return WaitXhciRegBits(x, USBSTS, STS_HALT, STS_HALT, timeout_ms);
}

// --- waits and ports ---------------------------------------------------------------------------

int CXhci::WaitXhciRegBits(XhciHost& x, uint32_t offset, uint32_t mask, uint32_t expected,
                           int64_t timeout_ms) {
  const double start = nvl::Clock::NowMsFine();
  for (;;) {
    // At least one read is made whatever the timeout. REG_GONE ends the wait at once as a failure
    // rather than a timeout, and a sleep that returns false ends it as a timeout.
    const uint32_t v = ReadReg(x, offset);
    if (v == REG_GONE) return ERR_XHCI_FAILED;
    if ((v & mask) == expected) return 0;
    if (!nvl::Clock::SleepMs(kXhciRegPollMs)) return ERR_XHCI_TIMEOUT;
    if (nvl::Clock::NowMsFine() - start >= static_cast<double>(timeout_ms)) return ERR_XHCI_TIMEOUT;
  }
}

template <typename Done>
int CXhci::PollPort(XhciHost& x, uint8_t port, int64_t timeout_ms, Done done) {
  const double start = nvl::Clock::NowMsFine();
  for (;;) {
    // The sleep comes before each read, so the first PORTSC read is at least kXhciPortPollMs after
    // the write that started the change.
    if (!nvl::Clock::SleepMs(kXhciPortPollMs)) return ERR_XHCI_TIMEOUT;
    if (done(ReadReg(x, PORTSC(port)))) return 0;
    if (nvl::Clock::NowMsFine() - start >= static_cast<double>(timeout_ms)) return ERR_XHCI_TIMEOUT;
  }
}

int CXhci::WaitPortLinkU0(XhciHost& x, uint8_t port, int64_t timeout_ms) {
  if (!ValidPort(port)) return ERR_INVALID_PARAMETER;
  return PollPort(x, port, timeout_ms, [](uint32_t v) { return PORT_LINK_UP.Matches(v); });
}

int CXhci::PowerOnPort(XhciHost& x, uint8_t port, int64_t timeout_ms) {
  if (!ValidPort(port)) return ERR_INVALID_PARAMETER;
  const auto v = TryReadReg(x, PORTSC(port));
  if (!v) return ERR_XHCI_FAILED;
  // A powered port gets no write, and a failed read has already returned rather than writing zeros
  // back.
  if ((*v & PORT_POWER) == 0) WritePortsc(x, port, *v, PORT_POWER);
  return PollPort(x, port, timeout_ms, [](uint32_t s) { return PortConnected(s); });
}

int CXhci::ResetPort(XhciHost& x, uint8_t port, int64_t timeout_ms) {
  if (!ValidPort(port)) return ERR_INVALID_PARAMETER;
  const auto v = TryReadReg(x, PORTSC(port));
  if (!v) return ERR_XHCI_FAILED;
  // The wait ends when PR clears; the PRC the reset sets is left for the caller.
  WritePortsc(x, port, *v, PORT_RESET);
  return PollPort(x, port, timeout_ms, [](uint32_t s) { return (s & PORT_RESET) == 0; });
}

int CXhci::WarmResetPort(XhciHost& x, uint8_t port) {
  if (!ValidPort(port)) return ERR_INVALID_PARAMETER;
  const auto v = TryReadReg(x, PORTSC(port));
  if (!v) return ERR_XHCI_FAILED;
  // A WRC left from an earlier warm reset is cleared first, on its own: the wait below is for
  // this reset's.
  if (*v & PORT_WRC) WritePortsc(x, port, *v, PORT_WRC);
  // Built from the same read `*v` as the clear above.
  WritePortsc(x, port, *v, PORT_WR);
  // The wait is for WRC, which marks the end of the warm reset; a warm reset that never ends fails
  // after kXhciControllerWaitMs.
  return WaitXhciRegBits(x, PORTSC(port), PORT_WRC, PORT_WRC, kXhciControllerWaitMs) == 0
             ? 0
             : ERR_XHCI_FAILED;
}

// --- MCU-assisted checks -----------------------------------------------------------------------

int CXhci::CheckGen2Link(XhciHost& x, uint8_t port) {
  if (port != 1 && port != 2) return ERR_INVALID_PARAMETER;
  // A PORTSC that already shows the 10 Gb/s link answers at once; only otherwise is the MCU asked.
  if (PORT_GEN2_LINK.Matches(ReadReg(x, PORTSC(port)))) return 0;
  return McuGen2Link(x.host, port);
}

int CXhci::McuGen2Link(const HostInfo& host, uint8_t port) {
  if (port != 1 && port != 2) return ERR_INVALID_PARAMETER;
  // Chip types other than 0 and 1 have no table and are refused; the first entry is port 1's
  // address, the second port 2's.
  const uint32_t* table = host.ucChipType == 0   ? nvl::mcu::LINK_STATUS_ADDR_CHIP0
                          : host.ucChipType == 1 ? nvl::mcu::LINK_STATUS_ADDR_CHIP1
                                                 : nullptr;
  if (table == nullptr) return ERR_INVALID_PARAMETER;
  uint8_t status = 0;
  if (const int rc = Read_8051_Memory(host, SPACE_DATA, table[port == 1 ? 0 : 1], 1, &status);
      rc < 0)
    return rc;
  // A good read with the GEN2 bit clear gives ERR_DATA_NOT_MATCH, kept apart from read failures,
  // which are below 0.
  return (status & nvl::mcu::LINK_STATUS_GEN2) ? 0 : ERR_DATA_NOT_MATCH;
}

int CXhci::CheckPortTermination(XhciHost& x, uint8_t port) {
  if (port != 1 && port != 2) return ERR_INVALID_PARAMETER;
  const uint32_t portsc = ReadReg(x, PORTSC(port));
  // The check needs an enabled port; a port that is not enabled fails before anything is written.
  if ((portsc & PORT_PE) == 0) return ERR_XHCI_FAILED;
  // PED written 1 disables the port (write 1 to clear); nothing else is meant.
  WritePortsc(x, port, portsc, PORT_PE);
  ReadReg(x, PORTSC(port));

  const uint32_t at = nvl::mcu::PORT_TEST_REGS[port - 1] + nvl::mcu::LB_RESULT_10G;
  // Sets the start bit in the byte at `at` by read-modify-write and waits kTerminationRunMs. It
  // then reads the result and clears the start bit whatever that result was, and only then checks
  // the pass bit.
  auto run_check = [&]() -> int {
    uint8_t b = 0;
    if (const int rc = Read_8051_Memory(x.host, SPACE_DATA, at, 1, &b); rc < 0) return rc;
    b |= nvl::mcu::TERMINATION_START;
    if (const int rc = Write_8051_Memory(x.host, at, 1, &b); rc < 0) return rc;
    nvl::Clock::SleepMs(kTerminationRunMs);
    uint8_t b2 = 0;
    if (const int rc = Read_8051_Memory(x.host, SPACE_DATA, at, 1, &b2); rc < 0) return rc;
    const uint8_t cleared = b2 & static_cast<uint8_t>(~nvl::mcu::TERMINATION_START);
    if (const int rc = Write_8051_Memory(x.host, at, 1, &cleared); rc < 0) return rc;
    if ((b2 & nvl::mcu::TERMINATION_PASS) == 0) return ERR_XHCI_FAILED;
    nvl::Clock::SleepMs(kTerminationPassSettleMs);
    return 0;
  };
  const int result = run_check();
  // Whatever happened above, the controller ends halted and reset.
  HaltHostController(x);
  ResetHostController(x);
  ReadReg(x, PORTSC(port));
  return result;
}

// --- port-status refresh -----------------------------------------------------------------------

int CXhci::RefreshPortStatus(std::span<HostInfo> hosts) {
  std::lock_guard lock(m_csXhci);
  m_ucRefreshProgress = 0;
  int last = 0;
  if (!hosts.empty()) {
    // With two hosts the step is 100 / 20 = 5. With four root ports, a host advances nine times
    // (opened, reset, slots, run, one per port, after the ports), so 45 per host, and the final
    // 100 covers the rest. From 11 hosts on, the step is 0.
    const auto step = static_cast<uint8_t>(100 / (hosts.size() * 10));
    auto advance = [this, step] { m_ucRefreshProgress += step; };
    for (HostInfo& h : hosts) {
      XhciClaim claim(*this, h);
      if (!claim.held()) {
        LogMessage(1, "\r\n%s:%d: host %02X:%02X.%X is being tested, its ports are not refreshed",
                   "CXhci::RefreshPortStatus", __LINE__, h.ucBus, h.ucDevice, h.ucFunction);
        continue;
      }
      // A run may be writing the host's identity texts meanwhile: only its address is copied.
      XhciHost x(HostAddress(h));
      OpenXhciHost(x);
      if (x.image.Dword(0) == 0) break;  // no registers: nothing further is refreshed
      advance();
      if (ResetHostController(x) != 0) {
        // A controller whose reset failed may still be resetting or not ready, and no register
        // of it is written then: its ports are taken as not connected.
        for (auto& flag : h.ucPortFlag)
          flag = 0;
        continue;
      }
      advance();
      EnableDeviceSlots(x);
      advance();
      RunHostController(x);
      advance();
      for (uint8_t port = 1; port <= ROOT_PORTS; ++port) {
        advance();
        last = PowerOnPort(x, port, kRefreshPowerOnMs);
        // A port that shows a connection within kRefreshPowerOnMs is flagged 1. `last` keeps the
        // result of the last port tried, which the method returns.
        h.ucPortFlag[port - 1] = last == 0 ? 1 : 0;
      }
      advance();
      HaltHostController(x);
    }
  }
  m_ucRefreshProgress = 100;
  return last;
}

// --- claims ------------------------------------------------------------------------------------

static uint32_t LocationKey(const HostInfo& host) {
  // The bus/device/function index is unique for each location, so it keys the claim set.
  return nvl::PciLocation{host.ucBus, host.ucDevice, host.ucFunction}.Index();
}

bool CXhci::bClaimController(const HostInfo& host, bool release_driver) {
  {
    std::lock_guard lock(m_csClaims);
    // A second claim of an already claimed host fails here without touching the driver.
    if (!m_Claimed.insert(LocationKey(host)).second) return false;
  }
  // The driver is released outside the lock, so other claims need not wait on it; a failed release
  // undoes the claim, leaving the caller holding nothing.
  if (release_driver &&
      nvl::ReleaseControllerFromDriver(host.ucBus, host.ucDevice, host.ucFunction) < 0) {
    std::lock_guard lock(m_csClaims);
    m_Claimed.erase(LocationKey(host));
    return false;
  }
  return true;
}

void CXhci::vReleaseController(const HostInfo& host, bool give_back_driver) {
  // The driver gets the controller back before the claim is dropped, so a new claim of the same
  // host fails until the hand-back is done.
  if (give_back_driver) nvl::GiveControllerBackToDriver(host.ucBus, host.ucDevice, host.ucFunction);
  std::lock_guard lock(m_csClaims);
  m_Claimed.erase(LocationKey(host));
}
