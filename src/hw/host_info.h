// One target host: a controller of the family found on the PCI bus, with its identity and the
// results of the last run.  The table of eight lives in g_Utility (discovery/utility.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

inline constexpr int HOST_MAX = 8;
inline constexpr uint8_t HOST_INDEX_NONE = 0xFF;

// A byte that threads with no lock in common read and write: the port-status refresh sets a
// host's port flags while a run's workers copy the host's record.  Copies load it, assignments
// store it.
class SharedByte {
 public:
  SharedByte() = default;
  SharedByte(uint8_t value) : v_(value) {}  // NOLINT: reads and writes as the plain byte it was
  SharedByte(const SharedByte& other) : v_(other) {}
  SharedByte& operator=(const SharedByte& other) { return *this = static_cast<uint8_t>(other); }
  SharedByte& operator=(uint8_t value) {
    v_.store(value, std::memory_order_relaxed);
    return *this;
  }
  operator uint8_t() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint8_t> v_{0};
};

struct HostInfo {
  uint8_t ucIndex = 0;              // position in the table; 0xFF: the record holds no host
  uint8_t ucFwUpdateResult = 0;     // 1: the last firmware update passed
  uint8_t ucFwCheckResult = 0;      // 1: the last firmware check passed
  int32_t dwTestResult = 0;         // last signal line / fixture test, 0 = passed
  uint8_t ucTerminationResult = 0;  // last termination test, 0 = passed
  uint8_t ucLoopbackResult = 0;     // last loop-back test, 0 = passed
  // What the port tests of this run did on the host, cleared with the results above:
  uint8_t ucPortTestsRun = 0;     // the item bits (ITEM_*, porttest/fun_test_stage.h) of the
                                  // tests whose thread was started on the host
  uint8_t ucPortCellsFailed = 0;  // bit k: port cell k (USB2 Port1, Port2, USB3 Port1, Port2,
                                  // USB3.1 Port1, Port2) failed; it reads FAIL until the run ends
  uint8_t ucSpiWrsr = 0;          // flash status register; 0 not read, 0xFF read failed
  uint8_t ucChipType = 0xFF;      // 0xFF: not read or the read failed
  uint8_t ucDeviceType = 0;       // family: 0 = A, 1 = B
  uint8_t ucBus = 0;
  uint8_t ucDevice = 0;
  uint8_t ucFunction = 0;
  std::string strFWVersion;
  std::string strSSID;        // four lower-case hex digits
  std::string strSVID;        // four lower-case hex digits
  std::string strFWFileName;  // firmware file used for this host
  uint8_t ucPcieLink = 0;
  uint64_t dwMemBase = 0;                   // BAR0's memory base (whole when 64-bit)
  void* pMmio = nullptr;                    // xHCI register window mapping
  SharedByte ucPortFlag[4] = {0, 0, 0, 0};  // root port k+1 last seen connected and powered
};

// What names a host and reaches its controller (position, location, family, BAR): the fields a
// thread working beside a run may copy, as only a bus scan writes them; the run's workers write
// the host's results and identity texts meanwhile.
inline HostInfo HostAddress(const HostInfo& h) {
  HostInfo a;
  a.ucIndex = h.ucIndex;
  a.ucDeviceType = h.ucDeviceType;
  a.ucBus = h.ucBus;
  a.ucDevice = h.ucDevice;
  a.ucFunction = h.ucFunction;
  a.dwMemBase = h.dwMemBase;
  return a;
}
