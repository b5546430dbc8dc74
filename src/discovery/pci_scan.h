// Discovery: the target hosts are the controllers of the family found on the PCI bus, at most
// eight, recorded in g_Utility's host table with the identity read through the command channel.
// One process-wide object (g_Discovery); its lock serialises scans.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "hw/host_info.h"

class CInterctl;

class CDiscovery {
 public:
  explicit CDiscovery(CInterctl& channel) : m_Channel(channel) {}
  virtual ~CDiscovery() = default;
  CDiscovery(const CDiscovery&) = delete;
  CDiscovery& operator=(const CDiscovery&) = delete;

  // Fills the host table from a scan of every location (function, then device, then bus,
  // innermost): 0, -6 when no host was found, -1 on an unexpected failure.
  int ScanPciBus(const std::string& wrsr_threshold);
  // Takes only the given location as host 0: 0, or -6 when no target controller is there.
  int AssignPciBus(uint8_t bus, uint8_t device, uint8_t function,
                   const std::string& wrsr_threshold);
  // Reads host `host_index`'s identity into its record (discovery/device_info.cpp).  Touches only
  // that record, so workers of different hosts may call it at once.
  int UpdateDeviceInfo(int host_index, const std::string& wrsr_threshold, uint8_t family);
  // The same into `host` (a worker's own copy of a record; only its location is used).
  int UpdateDeviceInfo(HostInfo& host, const std::string& wrsr_threshold, uint8_t family);

  // The discovery lock.
  std::recursive_mutex& Lock() { return m_csLock; }

 private:
  CInterctl& m_Channel;
  std::recursive_mutex m_csLock;
};

extern CDiscovery g_Discovery;
