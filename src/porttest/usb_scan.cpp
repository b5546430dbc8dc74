// USB device enumeration (see porttest/usb_scan.h).
#include "porttest/usb_scan.h"

#include <algorithm>
#include <exception>

#include "hw/host_info.h"
#include "hw/known_controllers.h"
#include "porttest/usb_tree.h"

namespace {

bool AnyDevice(const std::vector<nvl::UsbNode>& nodes) {
  for (const auto& n : nodes) {
    if (!n.hub || AnyDevice(n.children)) return true;
  }
  return false;
}

}  // namespace

CUsbScan g_UsbScan;

void CUsbScan::ScanUsbDevices() {
  try {
    auto tree = nvl::MakeUsbTree();
    std::vector<std::string> controllers;  // the target controllers taken, at most HOST_MAX
    for (const auto& hub : tree->RootHubs()) {
      if (KnownControllerFamily(hub.vendor_id, hub.device_id) < 0) continue;
      if (std::find(controllers.begin(), controllers.end(), hub.controller) == controllers.end()) {
        if (controllers.size() >= HOST_MAX) continue;
        controllers.push_back(hub.controller);
      }
      m_strRootHubPath = hub.name;
      if (AnyDevice(tree->DevicesBelow(hub))) m_bUsbDeviceFound = 1;
    }
  } catch (const std::exception&) {
    // A tree that cannot be read is skipped like any other item; the flag keeps what it had.
  }
}

bool CUsbScan::bDeviceBelowHost(const HostInfo& host) const {
  try {
    auto tree = nvl::MakeUsbTree();
    const nvl::PciLocation want{host.ucBus, host.ucDevice, host.ucFunction};
    for (const auto& hub : tree->RootHubs()) {
      if (!hub.has_location || !(hub.location == want)) continue;
      if (KnownControllerFamily(hub.vendor_id, hub.device_id) < 0) continue;
      if (AnyDevice(tree->DevicesBelow(hub))) return true;
    }
  } catch (const std::exception&) {
    // A tree that cannot be read shows no device.
  }
  return false;
}
