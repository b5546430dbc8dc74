// USB device enumeration: is any device other than a hub connected below a target controller?
// Hosts and ports are not told apart: a device anywhere below any target controller, behind any
// number of external hubs, counts.  The tree comes from the USB tree seam (porttest/usb_tree.h).
#pragma once

#include <cstdint>
#include <string>

#include "hw/host_info.h"

class CUsbScan {
 public:
  CUsbScan() = default;
  virtual ~CUsbScan() = default;
  CUsbScan(const CUsbScan&) = delete;
  CUsbScan& operator=(const CUsbScan&) = delete;

  // Sets m_bUsbDeviceFound to 1 when a device that is not a hub is connected anywhere below a
  // target controller (at most eight controllers are looked at); leaves it unchanged otherwise,
  // so the caller clears it first.
  void ScanUsbDevices();
  uint8_t m_bUsbDeviceFound = 0;
  // True when a device that is not a hub is connected below the controller of `host` alone (the
  // fixture test of one host must not pass on a neighbour's device).  Changes no member.
  bool bDeviceBelowHost(const HostInfo& host) const;
  std::string m_strRootHubPath;  // the root hub scanned last (sysfs name, or "sim-b:d:f")

  void vResetForTest() {
    m_bUsbDeviceFound = 0;
    m_strRootHubPath.clear();
  }
};

extern CUsbScan g_UsbScan;
