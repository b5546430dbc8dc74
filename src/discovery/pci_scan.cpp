// The PCI bus scan (see discovery/pci_scan.h).
#include "discovery/pci_scan.h"

#include <cerrno>
#include <exception>
#include <mutex>

#include "discovery/utility.h"
#include "hw/interctl.h"
#include "hw/known_controllers.h"
#include "hw/nvlio.h"
#include "hw/transport.h"
#include "platform/diag_log.h"

namespace {

// BAR0's upper dword is read only when the low dword marks a 64-bit BAR; otherwise it counts as 0.
uint64_t MemBase(uint8_t bus, uint8_t device, uint8_t function) {
  const uint32_t low = PCI_Read_DWORD(bus, device, function, nvl::kBar0Offset);
  const uint32_t high =
      nvl::Bar0Is64Bit(low) ? PCI_Read_DWORD(bus, device, function, nvl::kBar0Offset + 4) : 0;
  return nvl::Bar0Base(low, high);
}

void SetLocation(HostInfo& h, uint8_t bus, uint8_t device, uint8_t function, uint8_t index) {
  h.ucBus = bus;
  h.ucFunction = function;
  h.ucDevice = device;
  h.ucIndex = index;
}

}  // namespace

// The process-wide discovery object, driving the global command channel g_Interctl.
CDiscovery g_Discovery{g_Interctl};

int CDiscovery::ScanPciBus(const std::string& wrsr_threshold) {
  std::lock_guard lock(m_csLock);
  // Resetting the count makes each scan rebuild the table from slot 0, overwriting earlier
  // records.
  g_Utility.m_ucHostCount = 0;
  try {
    for (unsigned function = 0; function < 8; ++function) {
      for (unsigned device = 0; device < 32; ++device) {
        // Bus is the innermost loop, so hosts are numbered by function, then device, then bus;
        // once HOST_MAX hosts are recorded, the remaining locations are still read but skipped.
        for (unsigned bus = 0; bus < 256; ++bus) {
          const auto b = static_cast<uint8_t>(bus), d = static_cast<uint8_t>(device),
                     f = static_cast<uint8_t>(function);
          const int family = KnownControllerFamilyOfId(PCI_Read_DWORD(b, d, f, 0));
          if (family < 0 || g_Utility.m_ucHostCount >= HOST_MAX) continue;
          const uint8_t i = g_Utility.m_ucHostCount;
          HostInfo& h = g_Utility.m_HostInfo[i];
          SetLocation(h, b, d, f, i);
          h.dwMemBase = MemBase(b, d, f);
          h.ucDeviceType = static_cast<uint8_t>(family);
          // The identity read's result is ignored: a host whose reads fail is still counted, with
          // whatever fields the reads left.
          UpdateDeviceInfo(i, wrsr_threshold, h.ucDeviceType);
          if (family == 0) m_Channel.ClearDiscoveryControlBit(h);
          ++g_Utility.m_ucHostCount;
        }
      }
    }
  } catch (const std::exception&) {
    // The hosts counted before the exception stay in the table and in the count.
    LogMessage(1, "\r\n%s:%d: dwErrorCode %d", "CInterctl::ScanPciBus", __LINE__, errno);
    return -1;
  }
  return g_Utility.m_ucHostCount > 0 ? 0 : -6;
}

int CDiscovery::AssignPciBus(uint8_t bus, uint8_t device, uint8_t function,
                             const std::string& wrsr_threshold) {
  std::lock_guard lock(m_csLock);
  // The table is emptied before the read, so a location without a target controller leaves no
  // host.
  g_Utility.m_ucHostCount = 0;
  try {
    const int family = KnownControllerFamilyOfId(PCI_Read_DWORD(bus, device, function, 0));
    if (family < 0) return -6;
    HostInfo& h = g_Utility.m_HostInfo[0];
    SetLocation(h, bus, device, function, 0);
    h.ucDeviceType = static_cast<uint8_t>(family);
    if (family == 0) {
      UpdateDeviceInfo(0, wrsr_threshold, 0);
      m_Channel.ClearDiscoveryControlBit(h);
      h.dwMemBase = MemBase(bus, device, function);
    } else {
      h.dwMemBase = MemBase(bus, device, function);
      // Any family other than 0 has its identity read as family 1.
      UpdateDeviceInfo(0, wrsr_threshold, 1);
      m_Channel.ClearDiscoveryControlBit(h);
    }
    g_Utility.m_ucHostCount = 1;
  } catch (const std::exception&) {
    LogMessage(1, "\r\n%s:%d: dwErrorCode %d", "CInterctl::AssignPciBus", __LINE__, errno);
    return -1;
  }
  return 0;
}
