// USB device enumeration (see porttest/usb_scan.h).
#include "porttest/usb_scan.h"

#include <algorithm>
#include <exception>

#include "hw/host_info.h"
#include "hw/known_controllers.h"
#include "porttest/usb_tree.h"

namespace {

// A device, or a hub with a device somewhere below it.
bool HoldsDevice(const nvl::UsbNode& node) {
  return !node.hub || std::any_of(node.children.begin(), node.children.end(), HoldsDevice);
}

bool AnyDevice(const std::vector<nvl::UsbNode>& nodes) {
  return std::any_of(nodes.begin(), nodes.end(), HoldsDevice);
}

constexpr unsigned kConnectors = 2;  // Port 1 and Port 2

// The root port behind port `port` of a target controller's root hub, 0 for none (see the
// header).
unsigned RootPortOf(nvl::UsbRootHubPorts ports, unsigned port) {
  if (port == 0) return 0;
  switch (ports) {
    case nvl::UsbRootHubPorts::kSuperSpeed:
      return port <= kConnectors ? port : 0;
    case nvl::UsbRootHubPorts::kUsb2:
      return port <= kConnectors ? kConnectors + port : 0;
    case nvl::UsbRootHubPorts::kRootPorts:
      return port <= 2 * kConnectors ? port : 0;
    case nvl::UsbRootHubPorts::kNeither:
      break;
  }
  return 0;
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

bool CUsbScan::bDeviceAtRootPort(const HostInfo& host, unsigned root_port) const {
  if (root_port == 0) return false;
  try {
    auto tree = nvl::MakeUsbTree();
    const nvl::PciLocation want{host.ucBus, host.ucDevice, host.ucFunction};
    for (const auto& hub : tree->RootHubs()) {
      if (!hub.has_location || !(hub.location == want)) continue;
      const uint32_t id = hub.vendor_id | uint32_t{hub.device_id} << 16;
      if (KnownControllerFamily(hub.vendor_id, hub.device_id) < 0 &&
          (m_dwProbeController == 0 || id != m_dwProbeController))
        continue;
      const auto nodes = tree->DevicesBelow(hub);
      if (std::any_of(nodes.begin(), nodes.end(), [&](const nvl::UsbNode& node) {
            return RootPortOf(hub.ports, node.port) == root_port && HoldsDevice(node);
          }))
        return true;
    }
  } catch (const std::exception&) {
    // A tree that cannot be read shows no device.
  }
  return false;
}
