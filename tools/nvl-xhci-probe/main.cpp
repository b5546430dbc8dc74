// nvl-xhci-probe: runs the xHCI register sequences of the port tests, through the production
// classes, against ONE controller that is not of the family: the emulated controller of the
// real-kernel lane (scripts/referee).  Usage and output: docs/real-kernel.md.
//
// The Linux transport lets configuration writes, driver steps and memory maps reach the family's
// controllers only.  The probe builds its own transport with one more target, the IDs given by
// --target, and refuses to start unless the controller at --at has exactly those IDs; the
// production tool's transport has no such list, so what it writes to does not change.
//
// The xHCI layer addresses the operational registers at the family's fixed base (CAPLENGTH 0x20).
// The emulated controller has a larger CAPLENGTH, so the probe hands the layer a base moved by the
// difference: the operational registers and the ports then sit where the layer looks for them.
// The capability value the layer uses (HCSPARAMS1, for the slots it enables) is read at the true
// base and given to it.
//
// Every result is one line on stdout beginning "NVLPROBE " (probe_steps.h for the register steps).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "discovery/pci_scan.h"
#include "hw/linux_transport.h"
#include "hw/nvlio.h"
#include "hw/xhci.h"
#include "platform/device_notifications.h"
#include "porttest/fun_test.h"
#include "porttest/port_test_codes.h"
#include "porttest/usb_scan.h"
#include "porttest/usb_tree.h"
#include "probe_steps.h"

namespace {

namespace fs = std::filesystem;
using nvl::probe::ProbePorts;

constexpr const char* kUsage =
    "usage: nvl-xhci-probe --target VVVV:DDDD --at BB:DD.F [options] COMMAND\n"
    "  --target VVVV:DDDD  vendor and device ID of the one controller the probe may drive\n"
    "  --at BB:DD.F        its PCI location (domain 0)\n"
    "  --usb2-port N       root port of the USB 2.0 port under test (default 4)\n"
    "  --ss-port N         root port of the SuperSpeed port under test (default 2)\n"
    "  --wait-ms N         bound of each port wait and of the USB walk (default 5000)\n"
    "commands:\n"
    "  sequence   scan, map while bound, release, map, the register steps, give back, USB walk\n"
    "  walk       the USB walk alone (the driver bound)\n"
    "  fixture    the fixture test's path at USB 2.0 and 3.0, the driver bound, no register map\n"
    "  hold       release from the driver and wait to be killed\n"
    "  ports      release, print USBCMD, USBSTS and every PORTSC as read, give back\n"
    "  bound      open the IO library and tell whether the controller has a driver\n"
    "  watch      print the udev notifications of USB devices for --wait-ms\n";

struct Options {
  uint32_t target_id = 0;  // device ID << 16 | vendor ID
  nvl::PciLocation at;
  ProbePorts ports{4, 2};
  int64_t wait_ms = 5000;
  std::string command;
};

void Line(const std::string& text) {
  std::printf("NVLPROBE %s\n", text.c_str());
  std::fflush(stdout);
}

bool ParseArgs(int argc, char** argv, Options& o) {
  bool have_target = false, have_at = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    unsigned x = 0, y = 0, z = 0;
    if (a == "--target" && v && std::sscanf(v, "%4x:%4x", &x, &y) == 2) {
      o.target_id = x | (y << 16);
      have_target = true;
    } else if (a == "--at" && v && std::sscanf(v, "%2x:%2x.%1x", &x, &y, &z) == 3 && y < 32 &&
               z < 8) {
      o.at = {static_cast<uint8_t>(x), static_cast<uint8_t>(y), static_cast<uint8_t>(z)};
      have_at = true;
    } else if (a == "--usb2-port" && v) {
      o.ports.usb2 = static_cast<uint8_t>(std::atoi(v));
    } else if (a == "--ss-port" && v) {
      o.ports.ss = static_cast<uint8_t>(std::atoi(v));
    } else if (a == "--wait-ms" && v) {
      o.wait_ms = std::atoll(v);
    } else if (a[0] != '-' && o.command.empty()) {
      o.command = a;
      continue;
    } else {
      return false;
    }
    ++i;
  }
  return have_target && have_at && !o.command.empty();
}

std::string SysfsDevice(nvl::PciLocation at) {
  char name[64];
  std::snprintf(name, sizeof name, "/sys/bus/pci/devices/0000:%02x:%02x.%x", at.bus, at.device,
                at.function);
  return name;
}

// The controller's driver, "none" without one.
std::string DriverOf(nvl::PciLocation at) {
  std::error_code ec;
  const fs::path link = fs::read_symlink(SysfsDevice(at) + "/driver", ec);
  return ec ? "none" : link.filename().string();
}

// How many PCI config files this process holds open read-only and for writing.
std::pair<int, int> ConfigFileModes() {
  int read_only = 0, writable = 0;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path file = fs::read_symlink(fd.path(), ec);
    if (ec || file.filename() != "config" || file.string().rfind("/sys/", 0) != 0) continue;
    std::ifstream info("/proc/self/fdinfo/" + fd.path().filename().string());
    for (std::string key; info >> key;) {
      std::string octal;
      if (key == "flags:" && info >> octal)
        ((std::stoi(octal, nullptr, 8) & O_ACCMODE) == O_RDONLY ? read_only : writable)++;
    }
  }
  return {read_only, writable};
}

// BAR0's memory base, 0 when there is none (an IO BAR or an unreadable function).
uint64_t Bar0(nvl::PciLocation at) {
  const uint32_t low = PCI_Read_DWORD(at.bus, at.device, at.function, nvl::kBar0Offset);
  if (low == 0xFFFFFFFFu || (low & 1u) != 0) return 0;
  const uint32_t high = nvl::Bar0Is64Bit(low)
                            ? PCI_Read_DWORD(at.bus, at.device, at.function, nvl::kBar0Offset + 4)
                            : 0;
  return nvl::Bar0Base(low, high);
}

HostInfo HostAt(nvl::PciLocation at, uint64_t base) {
  HostInfo h;
  h.ucIndex = 0;
  h.ucBus = at.bus;
  h.ucDevice = at.device;
  h.ucFunction = at.function;
  h.dwMemBase = base;
  return h;
}

int MapOnce(nvl::PciLocation at, uint64_t base) {
  void* window = MapNvlIO(at.bus, at.device, at.function, base, nvl::xhci::MMIO_WINDOW);
  if (window == nullptr) return -1;
  UnmapNvlIO(window, nvl::xhci::MMIO_WINDOW);
  return 0;
}

// The emulated controller lists its SuperSpeed ports first, as the family does: the SuperSpeed
// root hub's port k is root port k, the USB 2.0 root hub's port k root port (number of
// SuperSpeed ports) + k, the SuperSpeed root hub's maxchild.
unsigned SuperSpeedRootPorts(nvl::PciLocation at, const std::vector<nvl::UsbRootHub>& hubs) {
  unsigned ss_ports = 0;
  for (const auto& hub : hubs) {
    if (hub.has_location && hub.location == at && hub.ports == nvl::UsbRootHubPorts::kSuperSpeed)
      std::ifstream(std::string(nvl::kSysfsUsbDevices) + "/" + hub.name + "/maxchild") >> ss_ports;
  }
  return ss_ports;
}

// The fixture test's own path (FunTest::TestFixture) with the kernel's driver holding the
// controller, at USB 2.0 and USB 3.0: it maps no register (map= shows the strict devmem refusal
// at that moment) and decides from the kernel's USB tree.  The family numbers its USB 2.0 root
// ports after its two SuperSpeed ones, so the emulated USB 2.0 root hub's port k is asked for as
// the family's root port 2 + k.
int Fixture(const Options& o) {
  g_UsbScan.vAcceptProbeController(o.target_id);
  const unsigned ss_ports = SuperSpeedRootPorts(o.at, nvl::MakeSysfsUsbTree()->RootHubs());
  const uint64_t bar0 = Bar0(o.at);
  XhciHost x(HostAt(o.at, bar0));
  const auto wait = static_cast<uint32_t>(o.wait_ms);
  const int usb2 = o.ports.usb2 > ss_ports
                       ? g_FunTest.TestFixture(x, SPEED_USB20,
                                               static_cast<uint8_t>(o.ports.usb2 - ss_ports), wait)
                       : -1;
  const int ss = g_FunTest.TestFixture(x, SPEED_USB30, static_cast<uint8_t>(o.ports.ss), wait);
  const int rc = usb2 == 0 && ss == 0 ? 0 : -1;
  Line("step=fixture rc=" + std::to_string(rc) + " usb2=" + std::to_string(usb2) +
       " ss=" + std::to_string(ss) + " map=" + std::to_string(MapOnce(o.at, bar0)) +
       " driver=" + DriverOf(o.at));
  return rc == 0 ? 0 : 1;
}

// The USB walk: the devices the kernel lists below the controller, by root hub.  rc 0 when both
// ports under test show a device within the wait.
int Walk(const Options& o) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.wait_ms);
  for (;;) {
    auto tree = nvl::MakeSysfsUsbTree();
    std::string found;
    bool usb2 = false, ss = false;
    int hubs = 0;
    const auto hubs_found = tree->RootHubs();
    // The emulated controller lists its SuperSpeed ports first, as the family does: the
    // SuperSpeed root hub's port k is root port k, the USB 2.0 root hub's port k root port
    // (number of SuperSpeed ports) + k, the SuperSpeed root hub's maxchild.
    const unsigned ss_ports = SuperSpeedRootPorts(o.at, hubs_found);
    for (const auto& hub : hubs_found) {
      if (!hub.has_location || !(hub.location == o.at)) continue;
      ++hubs;
      for (const auto& node : tree->DevicesBelow(hub)) {
        found += (found.empty() ? "" : ",") + node.name + (node.hub ? "(hub)" : "");
        if (node.hub) continue;
        if (hub.ports == nvl::UsbRootHubPorts::kUsb2 && ss_ports + node.port == o.ports.usb2)
          usb2 = true;
        if (hub.ports == nvl::UsbRootHubPorts::kSuperSpeed && node.port == o.ports.ss) ss = true;
      }
    }
    if ((usb2 && ss) || std::chrono::steady_clock::now() >= deadline) {
      Line("step=walk rc=" + std::to_string(usb2 && ss ? 0 : -1) +
           " roothubs=" + std::to_string(hubs) + " usb2-device=" + (usb2 ? "1" : "0") +
           " ss-device=" + (ss ? "1" : "0") + " devices=" + (found.empty() ? "none" : found));
      return usb2 && ss ? 0 : 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

int Sequence(const Options& o) {
  const auto at = o.at;
  const int scan = g_Discovery.ScanPciBus("");
  const auto [ro, rw] = ConfigFileModes();
  char id[16];
  std::snprintf(id, sizeof id, "%08x", PCI_Read_DWORD(at.bus, at.device, at.function, 0));
  Line("step=scan rc=" + std::to_string(scan) + " id=" + id +
       " config-read-only=" + std::to_string(ro) + " config-writable=" + std::to_string(rw));

  const uint64_t bar0 = Bar0(at);
  if (bar0 == 0) {
    Line("step=bar0 rc=-1");
    return 1;
  }
  // Under a strict devmem rule the kernel refuses to map a region its driver has claimed.
  Line("step=map-bound rc=" + std::to_string(MapOnce(at, bar0)) + " driver=" + DriverOf(at));

  HostInfo host = HostAt(at, bar0);
  int failures = 0;
  {
    XhciClaim claim(g_Xhci, host);
    Line("step=release rc=" + std::to_string(claim.held() ? 0 : -1) + " driver=" + DriverOf(at));
    if (!claim.held()) return 1;
    const int map = MapOnce(at, bar0);
    XhciHost caps(host);
    uint8_t cap[8] = {};
    const int cap_rc = map == 0 ? g_Xhci.ReadXhciRegs(caps, 0, cap, sizeof cap) : -1;
    const uint32_t cap_length = cap[0];
    const uint32_t hcs1 =
        cap[4] | (uint32_t{cap[5]} << 8) | (uint32_t{cap[6]} << 16) | (uint32_t{cap[7]} << 24);
    char text[96];
    std::snprintf(text, sizeof text, "step=map rc=%d caplength=0x%02x maxslots=%u maxports=%u",
                  map == 0 ? cap_rc : map, cap_length, hcs1 & nvl::xhci::HCS_MAX_SLOTS_MASK,
                  hcs1 >> nvl::xhci::HCS_MAX_PORTS_SHIFT);
    Line(text);
    if (map != 0 || cap_rc != 0 || cap_length < nvl::xhci::XHCI_OP_BASE) return 1;

    XhciHost x(HostAt(at, bar0 + cap_length - nvl::xhci::XHCI_OP_BASE));
    x.image.dwHcsParams1 = hcs1;
    nvl::probe::RunRegisterSequence(
        g_Xhci, x, o.ports, o.wait_ms,
        [&](const nvl::probe::ProbeLine& l) { Line(nvl::probe::FormatProbeLine(l)); });
  }
  const std::string driver = DriverOf(at);
  Line("step=give-back rc=" + std::to_string(driver == "none" ? -1 : 0) + " driver=" + driver);
  if (driver == "none") ++failures;
  return Walk(o) + failures;
}

// The raw registers of a released controller, for a look at what the kernel left behind.
int Ports(const Options& o) {
  const uint64_t bar0 = Bar0(o.at);
  XhciClaim claim(g_Xhci, HostAt(o.at, bar0));
  if (bar0 == 0 || !claim.held()) {
    Line("step=ports rc=-1");
    return 1;
  }
  XhciHost caps(HostAt(o.at, bar0));
  auto read = [&](uint32_t offset) {
    uint8_t b[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    g_Xhci.ReadXhciRegs(caps, offset, b, 4);
    return b[0] | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
  };
  const uint32_t op = read(nvl::xhci::CAPLENGTH) & 0xFFu;
  const uint32_t ports = read(nvl::xhci::HCSPARAMS1) >> nvl::xhci::HCS_MAX_PORTS_SHIFT;
  char text[96];
  std::snprintf(text, sizeof text, "step=ports rc=0 pcicmd=0x%04x usbcmd=0x%08x usbsts=0x%08x",
                PCI_Read_DWORD(o.at.bus, o.at.device, o.at.function, 0x04) & 0xFFFFu, read(op),
                read(op + 4));
  std::string line = text;
  for (uint32_t n = 1; n <= ports && n <= 15; ++n) {
    std::snprintf(text, sizeof text, " portsc%u=0x%08x", n, read(op + 0x400 + 0x10 * (n - 1)));
    line += text;
  }
  Line(line);
  return 0;
}

int Watch(const Options& o) {
  auto notifier = nvl::MakeUdevDeviceNotifier();
  std::string error;
  if (!notifier->Start(
          [](const nvl::UsbDeviceEvent& e) {
            char text[96];
            std::snprintf(text, sizeof text, "step=udev action=%s vid=%04x pid=%04x",
                          e.action == nvl::UsbDeviceEvent::Action::kAdd      ? "add"
                          : e.action == nvl::UsbDeviceEvent::Action::kRemove ? "remove"
                                                                             : "other",
                          e.vendor_id, e.product_id);
            Line(text);
          },
          error)) {
    Line("step=watching rc=-1 error=" + error);
    return 1;
  }
  Line("step=watching rc=0");
  std::this_thread::sleep_for(std::chrono::milliseconds(o.wait_ms));
  notifier->Stop();
  Line("step=watch-end rc=0");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseArgs(argc, argv, o)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (o.command == "watch") return Watch(o);
  if (o.command == "walk") return Walk(o);
  // A simulated station (NVLIO_STATION) runs the same steps on the model: its boards are of the
  // family, so the default library serves.
  const char* station = std::getenv("NVLIO_STATION");
  nvl::InstallIoLibrary(station != nullptr && *station != '\0'
                            ? nvl::MakeDefaultIoLibrary()
                            : nvl::MakeMailboxIoLibrary(std::make_unique<nvl::LinuxTransport>(
                                  "/sys/bus/pci/devices", nvl::LinuxTransport::kDefaultLockPath,
                                  true, "", std::vector<uint32_t>{o.target_id})));
  if (LoadNvlIODriver() == 0) {
    Line("step=load rc=-1");
    return 1;
  }
  const uint32_t id = PCI_Read_DWORD(o.at.bus, o.at.device, o.at.function, 0);
  if (id != o.target_id) {
    char text[64];
    std::snprintf(text, sizeof text, "step=load rc=-1 id=%08x", id);
    Line(text);  // another controller than the one named: nothing is touched
    UnloadNvlIODriver();
    return 1;
  }
  int result = 0;
  if (o.command == "sequence") {
    result = Sequence(o);
  } else if (o.command == "hold") {
    HostInfo host = HostAt(o.at, Bar0(o.at));
    const bool held = g_Xhci.bClaimController(host);
    Line("step=hold rc=" + std::to_string(held ? 0 : -1) + " driver=" + DriverOf(o.at));
    if (held) pause();  // until killed
    result = held ? 0 : 1;
  } else if (o.command == "fixture") {
    result = Fixture(o);
  } else if (o.command == "ports") {
    result = Ports(o);
  } else if (o.command == "bound") {
    const std::string driver = DriverOf(o.at);
    Line("step=bound rc=" + std::to_string(driver == "none" ? -1 : 0) + " driver=" + driver);
    result = driver == "none" ? 1 : 0;
  } else {
    std::fputs(kUsage, stderr);
    result = 2;
  }
  UnloadNvlIODriver();
  return result;
}
