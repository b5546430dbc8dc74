// The USB tree seam: the operating system's view of the USB devices below each host controller's
// root hub, as the USB device enumeration needs it (porttest/usb_scan.cpp).
//
// Two implementations:
//   - sysfs (real boards): the root hubs are the usbN entries of /sys/bus/usb/devices.  A root
//     hub's host controller is the PCI function its real directory sits in, whose "vendor" and
//     "device" files give the IDs.  An xHCI controller shows two root hubs, one for its USB 2.0
//     ports and one for its SuperSpeed ports; the root hub's "speed" file tells them apart (480:
//     USB 2.0; 5000, 10000, 20000: SuperSpeed; anything else, or no file: neither).  The devices
//     below a hub are the subdirectories of the hub's directory named like USB devices ("3-1",
//     "3-1.4"), the last number being the port of the hub they are on; a bDeviceClass of 09 marks
//     a hub.  An entry that cannot be read is skipped.  Nothing below a hub is followed further
//     than the seven tiers USB allows, so a strange tree cannot make the walk run away.
//   - simulated station: each board has one root hub whose ports are the controller's root ports
//     1..4 themselves, with the tree the station file gives it (and that the port tests plug and
//     unplug).  With a simulated IO library the real machine's tree is never read: a simulated
//     library without a station has no root hubs at all.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hw/transport.h"

namespace nvl {

namespace sim {
class Station;
}

struct UsbNode {
  std::string name;   // "3-1.4" (sysfs) or "3:0:0-1.4" (simulated)
  unsigned port = 0;  // the port of the hub it is plugged into (4 for "3-1.4"); 0: not known
  bool hub = false;
  std::vector<UsbNode> children;  // hubs only
};

// Which of its host controller's ports a root hub's ports stand for.  The controller lists the
// ports of each protocol in its own order, and each root hub numbers its protocol's ports from 1
// in that order; which root ports that makes is the controller family's business
// (porttest/usb_scan.cpp).
enum class UsbRootHubPorts {
  kNeither,     // no protocol told: its ports stand for no root port
  kUsb2,        // the controller's USB 2.0 ports
  kSuperSpeed,  // the controller's SuperSpeed ports
  kRootPorts,   // every root port under its own number (the simulated station's root hub)
};

struct UsbRootHub {
  std::string name;        // "usb3" (sysfs) or "sim-3:0:0" (simulated)
  std::string controller;  // the host controller it belongs to; two root hubs may share one
  uint16_t vendor_id = 0;  // the host controller's PCI IDs
  uint16_t device_id = 0;
  std::string where;  // where the implementation finds the hub again
  UsbRootHubPorts ports = UsbRootHubPorts::kNeither;
  // The host controller's PCI location, when known (domain 0 only).
  bool has_location = false;
  PciLocation location;
};

class UsbTree {
 public:
  virtual ~UsbTree() = default;
  // Every root hub with its host controller, in a stable order.
  virtual std::vector<UsbRootHub> RootHubs() = 0;
  // The devices connected on the hub's ports, with what hangs below external hubs.
  virtual std::vector<UsbNode> DevicesBelow(const UsbRootHub& hub) = 0;
};

inline constexpr const char* kSysfsUsbDevices = "/sys/bus/usb/devices";

std::unique_ptr<UsbTree> MakeSysfsUsbTree(std::string devices_dir = kSysfsUsbDevices);
// The tree of `station`'s boards; null: a tree without root hubs.
std::unique_ptr<UsbTree> MakeStationUsbTree(sim::Station* station);
// The tree a scan uses now: the simulated station's when the installed IO library is simulated,
// else sysfs at kSysfsUsbDevices (or the folder set for tests).
std::unique_ptr<UsbTree> MakeUsbTree();
// Points the sysfs tree at another folder laid out like /sys/bus/usb/devices (empty: the real
// one).  Not to be called while a scan runs.
void SetUsbSysfsRootForTest(std::string devices_dir);

}  // namespace nvl
