// USB device enumeration: is any device other than a hub connected below a target controller, or
// at one root port of one host?  The tree comes from the USB tree seam (porttest/usb_tree.h).
//
// Root ports: the family's controllers list four ports, the SuperSpeed sides of the connectors
// Port 1 and Port 2 as root ports 1 and 2, then their USB 2.0 sides as root ports 3 and 4.
// Linux shows them as two root hubs that number their protocol's ports from 1 in that order, so
// ports 1-2 of the SuperSpeed root hub are root ports 1-2 and ports 1-2 of the USB 2.0 root hub
// are root ports 3-4; a root hub port beyond the two connectors, or on a root hub whose protocol
// is not known, is no root port.  The simulated station's root hub numbers the root ports
// themselves.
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
  // True when a device that is not a hub is connected at root port `root_port` (1..4) of the
  // controller of `host`, directly or behind any number of hubs on that port: what the fixture
  // test of one speed and connector needs, not a device on another port or below a neighbour's
  // controller.  Changes no member.
  bool bDeviceAtRootPort(const HostInfo& host, unsigned root_port) const;
  // The register probe (tools/nvl-xhci-probe) names the IDs (device ID << 16 | vendor ID) of
  // the one emulated controller whose tree bDeviceAtRootPort may read besides the family's; the
  // production tool names none.  Set before any scan.
  void vAcceptProbeController(uint32_t id) { m_dwProbeController = id; }
  std::string m_strRootHubPath;  // the root hub scanned last (sysfs name, or "sim-b:d:f")

  void vResetForTest() {
    m_bUsbDeviceFound = 0;
    m_strRootHubPath.clear();
    m_dwProbeController = 0;
  }

 private:
  uint32_t m_dwProbeController = 0;  // none
};

extern CUsbScan g_UsbScan;
