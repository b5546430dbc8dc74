/*
 * Builds the USB tree that the port tests read, from one of two sources: the Linux sysfs USB
 * device directory or the simulated station's boards. MakeUsbTree picks the station when the
 * installed IO library is simulated, and sysfs otherwise, at the directory SetUsbSysfsRootForTest
 * named or at kSysfsUsbDevices. RootHubs lists the root hubs with their PCI function, IDs and port
 * numbering. DevicesBelow walks one root hub's devices into nested UsbNode values. Both sources
 * are read afresh on each call, so a rescan sees devices plugged in since the last one.
 */
#include "porttest/usb_tree.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

#include "hw/nvlio.h"
#include "hw/sim/station.h"

namespace nvl {
namespace {

namespace fs = std::filesystem;

// SysfsChildren returns nothing past this tier, which bounds the recursion: a hub at the last tier
// shows no children.
constexpr int kMaxTiers = 7;  // root hub plus six tiers of hubs and devices

// Set only by SetUsbSysfsRootForTest; while it holds no path, MakeUsbTree reads kSysfsUsbDevices.
std::string g_sysfs_root_for_test;

// The file's first line without trailing whitespace such as the newline; nullopt when the file
// cannot be opened or holds no line at all, so an empty file reads as nothing.
std::optional<std::string> ReadLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
    line.pop_back();
  return line;
}

// A PCI ID file: "0x1e7c".
std::optional<uint16_t> ReadId(const fs::path& file) {
  // Three to six characters means the 0x prefix and one to four hex digits, so the value always
  // fits 16 bits and the cast below loses nothing.
  const auto text = ReadLine(file);
  if (!text || text->size() < 3 || text->size() > 6 || (*text)[0] != '0' ||
      ((*text)[1] != 'x' && (*text)[1] != 'X'))
    return std::nullopt;
  unsigned v = 0;
  for (size_t i = 2; i < text->size(); ++i) {
    // Lower-casing first lets the arithmetic below treat A-F like a-f.
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>((*text)[i])));
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  return static_cast<uint16_t>(v);
}

// An empty range counts as not digits, so callers reject empty parts such as the port of "3-" or a
// name ending in a dot.
bool AllDigits(const std::string& s, size_t from, size_t to) {
  if (from >= to) return false;
  for (size_t i = from; i < to; ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// A PCI function's sysfs name, "0000:03:00.0", in domain 0.
bool ParsePciName(const std::string& name, PciLocation& loc) {
  unsigned domain = 0, bus = 0, device = 0, function = 0;
  char tail = 0;
  // Exactly four conversions means nothing followed the function digit; a trailing character fills
  // `tail`, makes the count 5 and is rejected, as is any domain other than 0.
  if (std::sscanf(name.c_str(), "%4x:%2x:%2x.%1x%c", &domain, &bus, &device, &function, &tail) !=
          4 ||
      domain != 0 || device > 0x1F || function > 7)
    return false;
  loc = {static_cast<uint8_t>(bus), static_cast<uint8_t>(device), static_cast<uint8_t>(function)};
  return true;
}

// "usb3" -> 3.
std::optional<unsigned long> RootHubNumber(const std::string& name) {
  // The length limit keeps stoul from overflowing; "usb" alone and names such as "usbmon" fail the
  // digit check.
  if (name.rfind("usb", 0) != 0 || !AllDigits(name, 3, name.size()) || name.size() > 12)
    return std::nullopt;
  return std::stoul(name.substr(3));
}

// A USB device directory name: bus-port(.port)*, e.g. "3-1", "3-1.4.2" (interfaces carry ':').
bool IsDeviceName(const std::string& name) {
  // Digits before the first dash (the bus), then dot-separated groups of digits; an interface
  // directory such as "3-1:1.0" fails at the ':'.
  const size_t dash = name.find('-');
  if (dash == std::string::npos || !AllDigits(name, 0, dash)) return false;
  size_t from = dash + 1;
  while (true) {
    const size_t dot = name.find('.', from);
    const size_t to = dot == std::string::npos ? name.size() : dot;
    if (!AllDigits(name, from, to)) return false;
    if (dot == std::string::npos) return true;
    from = dot + 1;
  }
}

// The port a device directory's name ends with: 4 for "3-1.4" (a name IsDeviceName took); 0 for
// a number no hub port has.
unsigned PortOfName(const std::string& name) {
  // IsDeviceName guarantees a dash or dot followed by digits, so `from` always points at the last
  // port number.
  const size_t from = name.find_last_of("-.") + 1;
  // More than three digits is returned as 0 before conversion; e.g. "3-1.4" gives 4, "3-1.300"
  // gives 0 by the check below.
  if (name.size() - from > 3) return 0;
  const unsigned long port = std::stoul(name.substr(from));
  return port <= 255 ? static_cast<unsigned>(port) : 0;
}

// A root hub's protocol from its "speed" file (Mb/s): 480 is the USB 2.0 root hub, 5000 and up
// the SuperSpeed one; 12 or 1.5 (an older controller's) and an unreadable file are neither.
UsbRootHubPorts PortsOfSpeed(const std::optional<std::string>& speed) {
  // A non-digit (as in "1.5") or more than six characters gives kNeither before stoul runs; 480
  // gives kUsb2, 5000 or 10000 kSuperSpeed, 12 kNeither.
  if (!speed || speed->size() > 6 || !AllDigits(*speed, 0, speed->size()))
    return UsbRootHubPorts::kNeither;
  const unsigned long mbps = std::stoul(*speed);
  if (mbps == 480) return UsbRootHubPorts::kUsb2;
  return mbps >= 5000 ? UsbRootHubPorts::kSuperSpeed : UsbRootHubPorts::kNeither;
}

// One level of devices below `dir`, recursing into hubs; DevicesBelow starts the root hub's
// children at tier 1.
std::vector<UsbNode> SysfsChildren(const fs::path& dir, int tier) {
  std::vector<UsbNode> out;
  if (tier > kMaxTiers) return out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  // A directory that cannot be listed, or an error while listing, ends this level with what was
  // read so far.
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code sec;
    // Real device directories only: sysfs links ("port", "driver") lead elsewhere.
    if (!IsDeviceName(name) || !fs::is_directory(it->symlink_status(sec))) continue;
    const auto device_class = ReadLine(it->path() / "bDeviceClass");
    // A device without a readable bDeviceClass is left out, together with everything below it.
    if (!device_class) continue;
    UsbNode node;
    node.name = name;
    node.port = PortOfName(name);
    // Class "09" marks a hub; only hubs are descended into.
    node.hub = *device_class == "09";
    if (node.hub) node.children = SysfsChildren(it->path(), tier + 1);
    out.push_back(std::move(node));
  }
  // Sorted by name as strings, so "3-10" comes before "3-2", giving a fixed order whatever order
  // the directory lists.
  std::sort(out.begin(), out.end(),
            [](const UsbNode& a, const UsbNode& b) { return a.name < b.name; });
  return out;
}

class SysfsUsbTree final : public UsbTree {
 public:
  explicit SysfsUsbTree(std::string devices_dir) : dir_(std::move(devices_dir)) {}

  // Each usbN entry is resolved to its real path; its parent must be a PCI function with readable
  // vendor and device files, or the entry is skipped.
  std::vector<UsbRootHub> RootHubs() override {
    std::vector<std::pair<unsigned long, UsbRootHub>> found;
    std::error_code ec;
    fs::directory_iterator it(dir_, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      const auto number = RootHubNumber(name);
      if (!number) continue;
      std::error_code cec;
      const fs::path real = fs::canonical(it->path(), cec);
      if (cec || !real.has_parent_path()) continue;
      const fs::path pci = real.parent_path();
      const auto vendor = ReadId(pci / "vendor");
      const auto device = ReadId(pci / "device");
      if (!vendor || !device) continue;  // not on a PCI function
      UsbRootHub hub;
      hub.name = name;
      hub.controller = pci.string();
      // A name that is not a domain-0 PCI address leaves has_location false, so a search by PCI
      // location passes over this hub.
      hub.has_location = ParsePciName(pci.filename().string(), hub.location);
      hub.vendor_id = *vendor;
      hub.device_id = *device;
      hub.where = real.string();
      // The root hub's own speed file decides how its port numbers map to root ports.
      hub.ports = PortsOfSpeed(ReadLine(real / "speed"));
      found.emplace_back(*number, std::move(hub));
    }
    // Sorted by bus number as a number, so usb2 comes before usb10.
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<UsbRootHub> out;
    for (auto& [number, hub] : found)
      out.push_back(std::move(hub));
    return out;
  }

  std::vector<UsbNode> DevicesBelow(const UsbRootHub& hub) override {
    // Walks from the resolved root hub path that RootHubs stored in `where`.
    return SysfsChildren(hub.where, 1);
  }

 private:
  std::string dir_;
};

// Decimal bus:device:function; it serves as the simulated hub's where, controller key and name
// suffix, and DevicesBelow matches boards by it.
std::string LocationText(const PciLocation& loc) {
  return std::to_string(loc.bus) + ":" + std::to_string(loc.device) + ":" +
         std::to_string(loc.function);
}

// Gives names shaped like sysfs ones: a root hub's child is "<location>-<port>", each deeper
// device appends ".<port>".
UsbNode FromSpec(const sim::UsbDeviceSpec& d, const std::string& parent, bool below_root) {
  UsbNode node;
  node.name = parent + (below_root ? "." : "-") + std::to_string(d.port);
  node.port = d.port;
  node.hub = d.hub;
  for (const auto& c : d.children)
    node.children.push_back(FromSpec(c, node.name, true));
  return node;
}

class StationUsbTree final : public UsbTree {
 public:
  explicit StationUsbTree(sim::Station* station) : station_(station) {}

  // One root hub per board, always with a known location and ports numbered as root ports
  // (kRootPorts); no station gives no hubs.
  std::vector<UsbRootHub> RootHubs() override {
    std::vector<UsbRootHub> out;
    if (station_ == nullptr) return out;
    for (sim::VirtualController* board : station_->Boards()) {
      const sim::BoardSpec& board_desc = board->desc();
      UsbRootHub hub;
      hub.where = LocationText(board_desc.location);
      hub.name = "sim-" + hub.where;
      hub.controller = hub.where;
      hub.has_location = true;
      hub.location = board_desc.location;
      hub.vendor_id = board_desc.vendor_id;
      hub.device_id = board_desc.device_id;
      hub.ports = UsbRootHubPorts::kRootPorts;
      out.push_back(std::move(hub));
    }
    return out;
  }

  // Every board at the hub's location adds its enumerated devices, in the board's own order rather
  // than sorted.
  std::vector<UsbNode> DevicesBelow(const UsbRootHub& hub) override {
    std::vector<UsbNode> out;
    if (station_ == nullptr) return out;
    for (sim::VirtualController* board : station_->Boards()) {
      if (LocationText(board->desc().location) != hub.where) continue;
      for (const auto& d : board->EnumeratedUsbDevices())
        out.push_back(FromSpec(d, hub.where, false));
    }
    return out;
  }

 private:
  sim::Station* station_;
};

}  // namespace

std::unique_ptr<UsbTree> MakeSysfsUsbTree(std::string devices_dir) {
  return std::make_unique<SysfsUsbTree>(std::move(devices_dir));
}

std::unique_ptr<UsbTree> MakeStationUsbTree(sim::Station* station) {
  return std::make_unique<StationUsbTree>(station);
}

// The station is chosen whenever the installed IO library reports simulation, even if a sysfs test
// root was set.
std::unique_ptr<UsbTree> MakeUsbTree() {
  if (IoLibrary* lib = InstalledIoLibrary(); lib != nullptr && lib->Simulated())
    return MakeStationUsbTree(lib->SimulatedStation());
  return MakeSysfsUsbTree(g_sysfs_root_for_test.empty() ? std::string(kSysfsUsbDevices)
                                                        : g_sysfs_root_for_test);
}

// Takes effect at the next MakeUsbTree call; a sysfs tree made before keeps its own copy of the
// directory.
void SetUsbSysfsRootForTest(std::string devices_dir) {
  g_sysfs_root_for_test = std::move(devices_dir);
}

}  // namespace nvl
