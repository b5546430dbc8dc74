// USB device enumeration over fake sysfs trees and over simulated stations: tables of USB trees,
// each laid out both ways, and the sysfs root hubs' ports as the controller's root ports.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "discovery/utility.h"
#include "hw/nvlio.h"
#include "porttest/usb_scan.h"
#include "porttest/usb_tree.h"
#include "support/sim_fixture.h"

namespace nvl::test {
namespace {

namespace fs = std::filesystem;

struct FakeDevice {
  int port;
  bool hub = false;
  std::vector<FakeDevice> children;
};

struct FakeController {
  uint16_t vendor;
  uint16_t device;
  std::vector<FakeDevice> usb;  // on its root ports 1..4, as in a station file
};

constexpr uint16_t kOurs = 0x1E7C;
constexpr uint16_t kOther = 0x8086;

FakeDevice Hub(int port, std::vector<FakeDevice> children = {}) {
  return {port, true, std::move(children)};
}
FakeDevice Dev(int port) {
  return {port, false, {}};
}

struct Case {
  const char* name;
  std::vector<FakeController> controllers;
  uint8_t found;
};

std::vector<FakeController> Many(int n, FakeController last) {
  std::vector<FakeController> out(static_cast<size_t>(n - 1), FakeController{kOurs, 0x5301, {}});
  out.push_back(std::move(last));
  return out;
}

const Case kCases[] = {
    {"NoControllerAtAll", {}, 0},
    {"OnlyAnotherMakersControllerEmpty", {{kOther, 0x15B6, {}}}, 0},
    {"TargetControllerNothingConnected", {{kOurs, 0x5301, {}}}, 0},
    {"OnlyAnExternalHubWithNothingBehind", {{kOurs, 0x5301, {Hub(1)}}}, 0},
    {"HubsTwoDeepWithNothingBehind", {{kOurs, 0x5402, {Hub(3, {Hub(2), Hub(4)})}}}, 0},
    {"DeviceOnRootPort", {{kOurs, 0x5301, {Dev(3)}}}, 1},
    {"DeviceBehindTwoLevelsOfHubs", {{kOurs, 0x5302, {Hub(1, {Hub(2, {Dev(4)})})}}}, 1},
    {"DeviceOnAnotherMakersController",
     {{kOurs, 0x5301, {Hub(1)}}, {kOther, 0x15B6, {Dev(1), Hub(2, {Dev(1)})}}},
     0},
    {"OurVendorButUnknownDevice", {{kOurs, 0x5304, {Dev(1)}}}, 0},
    {"DeviceOnADifferentTargetController",
     {{kOurs, 0x5301, {}}, {kOther, 0x15B6, {}}, {kOurs, 0x5401, {Hub(2, {Dev(1)})}}},
     1},
    {"EveryFamilyID", {{kOurs, 0x5303, {}}, {kOurs, 0x5402, {Dev(4)}}}, 1},
    {"DeviceOnTheEighthController", Many(8, {kOurs, 0x5301, {Dev(1)}}), 1},
    {"DeviceOnlyOnANinthControllerIsNotLookedAt", Many(9, {kOurs, 0x5301, {Dev(1)}}), 0},
};

// Whether a device is found at one root port of the first controller (bus 3).
struct PortCase {
  const char* name;
  std::vector<FakeController> controllers;
  unsigned root_port;
  bool found;
};

const PortCase kPortCases[] = {
    {"DeviceOnUsb2Port1", {{kOurs, 0x5301, {Dev(3)}}}, 3, true},
    {"DeviceOnUsb2Port2", {{kOurs, 0x5401, {Dev(4)}}}, 4, true},
    {"DeviceOnSuperSpeedPort1", {{kOurs, 0x5301, {Dev(1)}}}, 1, true},
    {"DeviceOnSuperSpeedPort2", {{kOurs, 0x5301, {Dev(2)}}}, 2, true},
    {"DeviceBehindHubsOnThePort", {{kOurs, 0x5302, {Hub(4, {Hub(2), Hub(3, {Dev(7)})})}}}, 4, true},
    {"NothingConnected", {{kOurs, 0x5301, {}}}, 3, false},
    {"OnlyAnEmptyHubOnThePortDeviceOnTheOtherUsb2Port",
     {{kOurs, 0x5301, {Dev(3), Hub(4)}}},
     4,
     false},
    {"DeviceBehindAHubOnTheOtherUsb2Port", {{kOurs, 0x5301, {Hub(3, {Dev(1)})}}}, 4, false},
    {"SuperSpeedPort1WithADeviceOnlyOnItsUsb2Side", {{kOurs, 0x5301, {Dev(3)}}}, 1, false},
    {"Usb2Port1WithADeviceOnlyOnItsSuperSpeedSide", {{kOurs, 0x5301, {Dev(1)}}}, 3, false},
    {"SuperSpeedPort2WithADeviceOnUsb2Port2", {{kOurs, 0x5301, {Dev(4)}}}, 2, false},
    {"SuperSpeedPort1WithADeviceOnSuperSpeedPort2", {{kOurs, 0x5301, {Dev(2)}}}, 1, false},
    {"DeviceOnTheSamePortOfANeighbour", {{kOurs, 0x5301, {}}, {kOurs, 0x5301, {Dev(3)}}}, 3, false},
    {"DeviceOnAnotherMakersControllerThere", {{kOther, 0x15B6, {Dev(3)}}}, 3, false},
    {"NoSuchRootPort", {{kOurs, 0x5301, {Dev(1), Dev(2), Dev(3), Dev(4)}}}, 0, false},
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}
void PrintTo(const PortCase& c, std::ostream* os) {
  *os << c.name;
}

template <typename C>
std::string CaseName(const ::testing::TestParamInfo<C>& p) {
  return p.param.name;
}

// The first controller's host, as the PCI bus scan records it.
HostInfo FirstHost() {
  HostInfo h;
  h.ucBus = 3;
  return h;
}

// --- fake sysfs ---

void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

class FakeSysfs {
 public:
  FakeSysfs() {
    fs::create_directories(Bus());
    fs::create_directories(root() / "devices/pci0000:00");
  }
  fs::path root() const { return dir_.path(); }
  fs::path Bus() const { return root() / "bus/usb/devices"; }

  // Each controller as Linux shows an xHCI controller: its USB 2.0 root hub first (root ports
  // 3 and 4 as its ports 1 and 2), then its SuperSpeed root hub (root ports 1 and 2).
  void Add(const std::vector<FakeController>& controllers) {
    int bus = 1;
    for (size_t i = 0; i < controllers.size(); ++i) {
      const auto& c = controllers[i];
      char name[64];
      std::snprintf(name, sizeof name, "pci0000:00/0000:00:1c.%zu/0000:%02zx:00.0", i % 8, i + 3);
      const fs::path pci_rel = fs::path("devices") / name;
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%04x\n", c.vendor);
      WriteFile(root() / pci_rel / "vendor", hex);
      std::snprintf(hex, sizeof hex, "0x%04x\n", c.device);
      WriteFile(root() / pci_rel / "device", hex);
      WriteFile(root() / pci_rel / "class", "0x0c0330\n");
      std::vector<FakeDevice> usb2, superspeed;
      for (FakeDevice d : c.usb) {
        if (d.port > 2) {
          d.port -= 2;
          usb2.push_back(std::move(d));
        } else {
          superspeed.push_back(std::move(d));
        }
      }
      RootHub(pci_rel, bus++, "480", usb2);
      RootHub(pci_rel, bus++, "10000", superspeed);
    }
  }

  // The real folder of root hub `name` ("usb2").
  fs::path RootHubDir(const std::string& name) const { return fs::canonical(Bus() / name); }

 private:
  // What real sysfs puts beside the device directories, which the walk must not take for
  // devices: interfaces, port directories, links.
  void Furniture(const fs::path& dev, const std::string& name, const std::string& bus) {
    WriteFile(dev / (name + ":1.0") / "bInterfaceClass", "09\n");
    fs::create_directories(dev / (name + ":1.0") / ("usb" + bus + "-port1"));
    fs::create_directories(dev / "power");
    fs::create_symlink("../../../../../bus/usb", dev / "subsystem");
  }

  void Devices(const fs::path& rel, const std::string& prefix, bool below_root,
               const std::vector<FakeDevice>& devices, const std::string& bus) {
    for (const auto& d : devices) {
      const std::string name = prefix + (below_root ? "." : "-") + std::to_string(d.port);
      const fs::path dev_rel = rel / name;
      WriteFile(root() / dev_rel / "bDeviceClass", d.hub ? "09\n" : "00\n");
      Furniture(root() / dev_rel, name, bus);
      fs::create_directory_symlink(fs::path("../../..") / dev_rel, Bus() / name);
      Devices(dev_rel, name, true, d.children, bus);
    }
  }

  void RootHub(const fs::path& pci_rel, int bus, const std::string& speed,
               const std::vector<FakeDevice>& devices) {
    const std::string b = std::to_string(bus);
    const fs::path hub_rel = pci_rel / ("usb" + b);
    WriteFile(root() / hub_rel / "bDeviceClass", "09\n");
    WriteFile(root() / hub_rel / "speed", speed + "\n");
    Furniture(root() / hub_rel, b + "-0", b);
    fs::create_directory_symlink(fs::path("../../..") / hub_rel, Bus() / ("usb" + b));
    Devices(hub_rel, b, false, devices, b);
  }

  TempDir dir_;
};

void AddJson(std::string& out, const std::vector<FakeDevice>& devices) {
  out += "[";
  for (size_t i = 0; i < devices.size(); ++i) {
    const auto& d = devices[i];
    if (i) out += ", ";
    out += "{\"port\": " + std::to_string(d.port);
    if (d.hub) {
      out += ", \"hub\": true, \"children\": ";
      AddJson(out, d.children);
    }
    out += "}";
  }
  out += "]";
}

std::string StationJson(const std::vector<FakeController>& controllers) {
  std::string out = "{\"boards\": [";
  for (size_t i = 0; i < controllers.size(); ++i) {
    const auto& c = controllers[i];
    if (i) out += ", ";
    out += "{\"location\": \"" + std::to_string(i + 3) +
           ":0:0\", \"vendor_id\": " + std::to_string(c.vendor) +
           ", \"device_id\": " + std::to_string(c.device) + ", \"usb\": ";
    AddJson(out, c.usb);
    out += "}";
  }
  return out + "]}";
}

class SysfsScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallIoLibrary(nullptr);
    g_Utility.vResetForTest();
    g_UsbScan.vResetForTest();
  }
  void TearDown() override {
    SetUsbSysfsRootForTest("");
    g_Utility.vResetForTest();
    g_UsbScan.vResetForTest();
  }
};

class UsbScanSysfs : public SysfsScanTest, public ::testing::WithParamInterface<Case> {};

TEST_P(UsbScanSysfs, AnswersWhetherADeviceIsBelowATargetController) {
  FakeSysfs sysfs;
  sysfs.Add(GetParam().controllers);
  SetUsbSysfsRootForTest(sysfs.Bus().string());
  g_UsbScan.m_bUsbDeviceFound = 0;
  g_UsbScan.ScanUsbDevices();
  EXPECT_EQ(g_UsbScan.m_bUsbDeviceFound, GetParam().found);
}

TEST_P(UsbScanSysfs, NeverClearsTheFlag) {
  FakeSysfs sysfs;
  sysfs.Add(GetParam().controllers);
  SetUsbSysfsRootForTest(sysfs.Bus().string());
  g_UsbScan.m_bUsbDeviceFound = 1;
  g_UsbScan.ScanUsbDevices();
  EXPECT_EQ(g_UsbScan.m_bUsbDeviceFound, 1);
}

INSTANTIATE_TEST_SUITE_P(Trees, UsbScanSysfs, ::testing::ValuesIn(kCases), CaseName<Case>);

class UsbScanStation : public SimStationTest, public ::testing::WithParamInterface<Case> {};

TEST_P(UsbScanStation, AnswersWhetherADeviceIsBelowATargetController) {
  LoadStation(StationJson(GetParam().controllers));
  g_UsbScan.m_bUsbDeviceFound = 0;
  g_UsbScan.ScanUsbDevices();
  EXPECT_EQ(g_UsbScan.m_bUsbDeviceFound, GetParam().found);
}

INSTANTIATE_TEST_SUITE_P(Trees, UsbScanStation, ::testing::ValuesIn(kCases), CaseName<Case>);

// --- a device at one root port of one host ---

class UsbRootPortSysfs : public SysfsScanTest, public ::testing::WithParamInterface<PortCase> {};

TEST_P(UsbRootPortSysfs, FindsADeviceOnlyAtTheRootPortAsked) {
  FakeSysfs sysfs;
  sysfs.Add(GetParam().controllers);
  SetUsbSysfsRootForTest(sysfs.Bus().string());
  EXPECT_EQ(g_UsbScan.bDeviceAtRootPort(FirstHost(), GetParam().root_port), GetParam().found);
}

INSTANTIATE_TEST_SUITE_P(Trees, UsbRootPortSysfs, ::testing::ValuesIn(kPortCases),
                         CaseName<PortCase>);

class UsbRootPortStation : public SimStationTest, public ::testing::WithParamInterface<PortCase> {};

TEST_P(UsbRootPortStation, FindsADeviceOnlyAtTheRootPortAsked) {
  LoadStation(StationJson(GetParam().controllers));
  EXPECT_EQ(g_UsbScan.bDeviceAtRootPort(FirstHost(), GetParam().root_port), GetParam().found);
}

INSTANTIATE_TEST_SUITE_P(Trees, UsbRootPortStation, ::testing::ValuesIn(kPortCases),
                         CaseName<PortCase>);

// --- cases of one backend ---

using UsbScanSysfsOnly = SysfsScanTest;

TEST_F(UsbScanSysfsOnly, BothRootHubsOfAControllerAreWalked) {
  // A controller's USB 2.0 and SuperSpeed root hubs share its PCI function; the device hangs
  // below the second one, the SuperSpeed root hub.
  FakeSysfs sysfs;
  sysfs.Add({{kOurs, 0x5301, {Hub(3), Hub(1, {Dev(3)})}}});
  SetUsbSysfsRootForTest(sysfs.Bus().string());
  g_UsbScan.ScanUsbDevices();
  EXPECT_EQ(g_UsbScan.m_bUsbDeviceFound, 1);
  EXPECT_EQ(g_UsbScan.m_strRootHubPath, "usb2");
}

// The register probe's emulated controller is looked below only when the probe names it.
TEST_F(UsbScanSysfsOnly, AnotherMakersControllerCountsOnlyWhenTheProbeNamesIt) {
  FakeSysfs sysfs;
  sysfs.Add({{kOther, 0x15B6, {Dev(3)}}});
  SetUsbSysfsRootForTest(sysfs.Bus().string());
  const uint32_t id = kOther | uint32_t{0x15B6} << 16;
  for (const uint32_t named : {uint32_t{0}, id + 1, id}) {
    SCOPED_TRACE(named);
    g_UsbScan.vAcceptProbeController(named);
    EXPECT_EQ(g_UsbScan.bDeviceAtRootPort(FirstHost(), 3), named == id);
  }
  g_UsbScan.vResetForTest();
  EXPECT_FALSE(g_UsbScan.bDeviceAtRootPort(FirstHost(), 3));
}

TEST_F(UsbScanSysfsOnly, TwoRootHubsCountAsOneControllerOfTheEight) {
  std::vector<FakeController> cs(7, FakeController{kOurs, 0x5301, {Hub(1), Hub(3)}});
  cs.push_back({kOurs, 0x5401, {Dev(2)}});
  FakeSysfs sysfs;
  sysfs.Add(cs);
  SetUsbSysfsRootForTest(sysfs.Bus().string());
  g_UsbScan.ScanUsbDevices();
  EXPECT_EQ(g_UsbScan.m_bUsbDeviceFound, 1);
  EXPECT_EQ(g_UsbScan.m_strRootHubPath, "usb16");
}

TEST_F(UsbScanSysfsOnly, RootHubPathNamesTheLastTargetRootHub) {
  FakeSysfs sysfs;
  sysfs.Add({{kOurs, 0x5301, {}}, {kOurs, 0x5402, {}}, {kOther, 0x15B6, {}}});
  SetUsbSysfsRootForTest(sysfs.Bus().string());
  g_UsbScan.ScanUsbDevices();
  EXPECT_EQ(g_UsbScan.m_bUsbDeviceFound, 0);
  EXPECT_EQ(g_UsbScan.m_strRootHubPath, "usb4");
}

TEST_F(UsbScanSysfsOnly, UnreadableEntriesAreSkipped) {
  FakeSysfs sysfs;
  sysfs.Add({{kOurs, 0x5301, {Hub(1, {Dev(2)})}}});
  // The device below the hub loses its class file; a root hub link leads nowhere; a root hub
  // sits on a function whose IDs cannot be read.
  fs::remove(fs::canonical(sysfs.Bus() / "2-1.2") / "bDeviceClass");
  fs::create_directory_symlink("../../../devices/nowhere/usb7", sysfs.Bus() / "usb7");
  WriteFile(sysfs.root() / "devices/platform/dummy/usb8/8-1/bDeviceClass", "00\n");
  fs::create_directory_symlink("../../../devices/platform/dummy/usb8", sysfs.Bus() / "usb8");
  SetUsbSysfsRootForTest(sysfs.Bus().string());
  g_UsbScan.ScanUsbDevices();
  EXPECT_EQ(g_UsbScan.m_bUsbDeviceFound, 0);
  EXPECT_EQ(g_UsbScan.m_strRootHubPath, "usb2");
}

// What a root hub's "speed" file says makes its ports the USB 2.0 or the SuperSpeed root ports.
struct SpeedCase {
  const char* name;
  const char* speed;   // null: no speed file
  unsigned root_port;  // where the device on the root hub's port 1 is; 0: at no root port
};

const SpeedCase kSpeedCases[] = {
    {"SuperSpeed5G", "5000", 1},
    {"SuperSpeedPlus10G", "10000", 1},
    {"SuperSpeedPlus20G", "20000", 1},
    {"HighSpeed", "480", 3},
    {"FullSpeed", "12", 0},
    {"LowSpeed", "1.5", 0},
    {"Unknown", "unknown", 0},
    {"NoSpeedFile", nullptr, 0},
};

void PrintTo(const SpeedCase& c, std::ostream* os) {
  *os << c.name;
}

class UsbRootHubSpeed : public SysfsScanTest, public ::testing::WithParamInterface<SpeedCase> {};

TEST_P(UsbRootHubSpeed, TellsWhichRootPortsTheRootHubsPortsAre) {
  // The device sits on port 1 of the controller's second root hub, whose speed file is changed.
  FakeSysfs sysfs;
  sysfs.Add({{kOurs, 0x5301, {Dev(1)}}});
  const fs::path speed = sysfs.RootHubDir("usb2") / "speed";
  if (GetParam().speed == nullptr) {
    fs::remove(speed);
  } else {
    WriteFile(speed, std::string(GetParam().speed) + "\n");
  }
  SetUsbSysfsRootForTest(sysfs.Bus().string());
  for (unsigned root_port = 1; root_port <= 4; ++root_port) {
    EXPECT_EQ(g_UsbScan.bDeviceAtRootPort(FirstHost(), root_port),
              root_port == GetParam().root_port)
        << root_port;
  }
  // The check before flashing sees the device whatever its root hub's speed.
  g_UsbScan.ScanUsbDevices();
  EXPECT_EQ(g_UsbScan.m_bUsbDeviceFound, 1);
}

INSTANTIATE_TEST_SUITE_P(Speeds, UsbRootHubSpeed, ::testing::ValuesIn(kSpeedCases),
                         CaseName<SpeedCase>);

TEST_F(UsbScanSysfsOnly, RootHubPortsPastTheTwoConnectorsAreNoRootPorts) {
  // Devices on port 3 of both root hubs (and one whose port number no hub has) stand for no
  // root port: the SuperSpeed root hub's port 3 is not the USB 2.0 side of Port 1.  The device
  // on the SuperSpeed root hub's port 1 is still found beside them.
  FakeSysfs sysfs;
  sysfs.Add({{kOurs, 0x5301, {Dev(1)}}});
  WriteFile(sysfs.RootHubDir("usb1") / "1-3/bDeviceClass", "00\n");
  WriteFile(sysfs.RootHubDir("usb2") / "2-3/bDeviceClass", "00\n");
  WriteFile(sysfs.RootHubDir("usb2") / "2-99999999999999999999/bDeviceClass", "00\n");
  SetUsbSysfsRootForTest(sysfs.Bus().string());
  for (unsigned root_port = 1; root_port <= 4; ++root_port)
    EXPECT_EQ(g_UsbScan.bDeviceAtRootPort(FirstHost(), root_port), root_port == 1) << root_port;
}

TEST_F(UsbScanSysfsOnly, MissingTreeFindsNothing) {
  TempDir empty;
  SetUsbSysfsRootForTest(empty.File("no-such-folder"));
  g_UsbScan.ScanUsbDevices();
  EXPECT_EQ(g_UsbScan.m_bUsbDeviceFound, 0);
  EXPECT_EQ(g_UsbScan.m_strRootHubPath, "");
}

class UsbScanStationOnly : public SimStationTest {};

TEST_F(UsbScanStationOnly, SimulatedStationNeverReadsTheSysfsTree) {
  FakeSysfs sysfs;
  sysfs.Add({{kOurs, 0x5301, {Dev(1)}}});
  SetUsbSysfsRootForTest(sysfs.Bus().string());
  LoadStation(StationJson({{kOurs, 0x5301, {Hub(1)}}}));
  g_UsbScan.ScanUsbDevices();
  SetUsbSysfsRootForTest("");
  EXPECT_EQ(g_UsbScan.m_bUsbDeviceFound, 0);
  EXPECT_EQ(g_UsbScan.m_strRootHubPath, "sim-3:0:0");
}

TEST_F(UsbScanStationOnly, PluggingAndUnpluggingARootPortShowsInTheNextScan) {
  LoadStation(StationJson({{kOurs, 0x5301, {Hub(1)}}, {kOurs, 0x5401, {}}}));
  auto* board = Board(4);
  ASSERT_NE(board, nullptr);
  board->AttachUsb({2, true, {{5, false, {}}}});
  g_UsbScan.ScanUsbDevices();
  EXPECT_EQ(g_UsbScan.m_bUsbDeviceFound, 1);

  board->DetachUsb(2);
  g_UsbScan.m_bUsbDeviceFound = 0;
  g_UsbScan.ScanUsbDevices();
  EXPECT_EQ(g_UsbScan.m_bUsbDeviceFound, 0);

  // A device in place of the empty hub on board 3.
  Board(3)->AttachUsb({1, false, {}});
  g_UsbScan.ScanUsbDevices();
  EXPECT_EQ(g_UsbScan.m_bUsbDeviceFound, 1);
}

}  // namespace
}  // namespace nvl::test
