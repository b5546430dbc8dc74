// The Linux transport over a folder laid out like sysfs.
#include "hw/linux_transport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "hw/mailbox_registers.h"
#include "hw/nvlio.h"
#include "platform/diag_log.h"
#include "platform/instance_lock.h"
#include "support/sim_fixture.h"

namespace nvl::test {
namespace {

TEST(LinuxTransport, ReadsListedDevicesAndAllOnesElsewhere) {
  TempDir root;
  const std::string dev = root.File("0000:03:00.0");
  std::filesystem::create_directories(dev);
  std::string config(256, '\0');
  config[0] = '\x7C';
  config[1] = '\x1E';
  config[2] = '\x01';
  config[3] = '\x53';
  config[0xE0] = '\x5A';
  root.Write("0000:03:00.0/config", config);
  std::filesystem::create_directories(root.File("0001:04:00.0"));  // other domains are not scanned
  std::filesystem::create_directories(root.File("not-a-device"));

  LinuxTransport t(root.path(), root.File("station.lock"), /*require_root=*/false);
  std::string error;
  ASSERT_TRUE(t.Open(error)) << error;
  EXPECT_EQ(t.DeviceCount(), 1u);
  EXPECT_EQ(t.ReadConfig32({3, 0, 0}, 0), 0x53011E7Cu);
  EXPECT_EQ(t.ReadConfig8({3, 0, 0}, 0xE0), 0x5A);
  EXPECT_EQ(t.ReadConfig32({4, 0, 0}, 0), 0xFFFFFFFFu);
  EXPECT_TRUE(t.WriteConfig8({3, 0, 0}, 0xE0, 0x01));
  EXPECT_EQ(t.ReadConfig8({3, 0, 0}, 0xE0), 0x01);
  EXPECT_EQ(t.Map({3, 0, 0}, 0x1000, 4), nullptr);  // the board has no memory window there
}

// Without root the transport refuses, and its message says how to run without boards: a
// newcomer on a machine with none would otherwise not learn the simulated station exists.
TEST(LinuxTransport, WithoutRootSaysHowToUseASimulatedStation) {
  TempDir dir;
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    // Run as nobody when the tests run as root.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    LinuxTransport t(dir.path(), "/nonexistent/station.lock", /*require_root=*/true);
    std::string error;
    const bool opened = t.Open(error);
    if (write(out[1], error.data(), error.size()) < 0) _exit(3);
    _exit(opened ? 1 : 0);
  }
  close(out[1]);
  std::string error;
  char buf[512];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
    error.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << error;
  EXPECT_NE(error.find("needs root rights"), std::string::npos) << error;
  EXPECT_NE(error.find("NVLIO_STATION="), std::string::npos) << error;
  EXPECT_NE(error.find("station.json"), std::string::npos) << error;
}

TEST(LinuxTransport, MissingSysfsFailsCleanly) {
  TempDir dir;
  LinuxTransport t("/nonexistent-sysfs", dir.File("station.lock"), false);
  std::string error;
  EXPECT_FALSE(t.Open(error));
  EXPECT_NE(error.find("/nonexistent-sysfs"), std::string::npos);
  // The failed start does not keep the station claimed.
  EXPECT_NE(InstanceLock::Acquire(dir.File("station.lock"), error), nullptr) << error;
}

// A function in the fake sysfs tree.
struct FakeFunction {
  const char* name;  // also the folder name
  PciLocation loc;
  uint16_t vendor_id;
  uint16_t device_id;
  uint32_t bar0_low;
  uint32_t bar0_high;  // the next BAR: the upper half when BAR0 is 64-bit
  bool target;
};

constexpr uint32_t kWindowSize = 0x10000;

// A host bridge of another maker, a device of the controllers' maker that is not one of them, and
// one controller of each family (family B behind a 64-bit BAR0 above 4 GiB).
const FakeFunction kFunctions[] = {
    {"HostBridge", {0, 0, 0}, 0x1AB0, 0x0100, 0, 0, false},
    {"OtherDeviceOfTheMaker", {2, 0, 0}, 0x1E7C, 0x9999, 0xE0000000u, 0, false},
    {"FamilyA", {3, 0, 0}, 0x1E7C, 0x5301, 0xF0000000u, 0, true},
    {"FamilyB", {4, 0, 0}, 0x1E7C, 0x5401, 0x0000000Cu, 0x1, true},
};

template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& p) {
  return p.param.name;
}
void PrintTo(const FakeFunction& f, std::ostream* os) {
  *os << f.name;
}

std::string Folder(const FakeFunction& f) {
  char name[16];
  std::snprintf(name, sizeof name, "0000:%02x:%02x.%x", f.loc.bus, f.loc.device, f.loc.function);
  return name;
}

void PutWord(std::string& bytes, uint32_t at, uint32_t v) {
  for (uint32_t i = 0; i < 4; ++i)
    bytes[at + i] = static_cast<char>(v >> (8 * i));
}

// The access modes (O_RDONLY, O_WRONLY, O_RDWR) of this process's descriptors open on `path`.
std::set<int> OpenModes(const std::string& path) {
  std::set<int> modes;
  const auto file = std::filesystem::canonical(path);
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(fd.path(), ec) != file || ec) continue;
    std::ifstream info("/proc/self/fdinfo/" + fd.path().filename().string());
    for (std::string key; info >> key;) {
      std::string octal;
      if (key == "flags:" && info >> octal) modes.insert(std::stoi(octal, nullptr, 8) & O_ACCMODE);
    }
  }
  return modes;
}

// Lays the functions of kFunctions out under `root` as sysfs lists them.
void MakeFakeFunctions(const TempDir& root) {
  for (const auto& f : kFunctions) {
    std::filesystem::create_directories(root.File(Folder(f)));
    std::string config(256, '\0');
    PutWord(config, 0, f.vendor_id | (static_cast<uint32_t>(f.device_id) << 16));
    PutWord(config, 0x10, f.bar0_low);
    PutWord(config, 0x14, f.bar0_high);
    root.Write(Folder(f) + "/config", config);
    if (!f.target) {
      // As an unprivileged scan would meet them: it can read, not write.
      std::filesystem::permissions(root.File(Folder(f) + "/config"), std::filesystem::perms(0444));
    }
    if (f.bar0_low != 0) {
      std::string window(kWindowSize, '\0');
      for (uint32_t i = 0; i < kWindowSize; ++i)
        window[i] = static_cast<char>(i * 7 + f.loc.bus);
      root.Write(Folder(f) + "/resource0", window);
    }
  }
}

class FakeSysfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeFakeFunctions(root_);
    io_ = MakeMailboxIoLibrary(std::make_unique<LinuxTransport>(root_.path(), LockPath(), false));
    ASSERT_EQ(io_->Load(), 1);
  }

  std::string LockPath() const { return root_.File("station.lock"); }
  std::string ConfigPath(const FakeFunction& f) const { return root_.File(Folder(f) + "/config"); }
  std::string WindowPath(const FakeFunction& f) const {
    return root_.File(Folder(f) + "/resource0");
  }

  TempDir root_;
  std::unique_ptr<IoLibrary> io_;
};

TEST_F(FakeSysfsTest, SecondTransportOnTheStationLockIsRefusedAndNamesTheHolder) {
  LinuxTransport second(root_.path(), LockPath(), false);  // the library's transport holds it
  std::string error;
  EXPECT_FALSE(second.Open(error));
  EXPECT_NE(error.find("in use by process " + std::to_string(getpid())), std::string::npos)
      << error;
  EXPECT_EQ(second.DeviceCount(), 0u);
  EXPECT_FALSE(second.WriteConfig8({3, 0, 0}, mbx::kDoorbell, mbx::kRing));
  for (const auto& f : kFunctions)
    EXPECT_TRUE(OpenModes(ConfigPath(f)).empty()) << f.name;

  io_->Unload();  // closing the transport gives the station back
  error.clear();
  EXPECT_TRUE(second.Open(error)) << error;
  EXPECT_EQ(second.DeviceCount(), std::size(kFunctions));
}

class WriteTest : public FakeSysfsTest, public ::testing::WithParamInterface<FakeFunction> {};

TEST_P(WriteTest, OnlyATargetControllerIsOpenedForWritingAndTakesWrites) {
  const FakeFunction& f = GetParam();
  const auto [b, d, fn] = f.loc;
  // The bus scan reads every location's IDs.
  std::vector<uint32_t> found;
  for (uint32_t index = 0; index < 65536; ++index) {
    const PciLocation at = PciLocation::FromIndex(index);
    if (const uint32_t id = io_->PciReadDword(at.bus, at.device, at.function, 0); id != ~0u)
      found.push_back(id);
  }
  EXPECT_EQ(found.size(), std::size(kFunctions));
  EXPECT_EQ(io_->PciReadDword(b, d, fn, 0), f.vendor_id | (uint32_t{f.device_id} << 16));
  EXPECT_EQ(OpenModes(ConfigPath(f)), std::set<int>{O_RDONLY});

  const std::string before = ReadFile(ConfigPath(f));
  const int dword = io_->PciWriteDword(b, d, fn, 0x40, 0x12345678);
  const int byte = io_->PciWriteByte(b, d, fn, mbx::kHandBack, 1);
  const int command = io_->WriteCmdAll(b, d, fn, 0x40, 4, 8, 0x1000, 0xDDCCBBAA, 0x44332211);
  const std::string after = ReadFile(ConfigPath(f));

  if (!f.target) {
    EXPECT_EQ(dword, kIoErrFailed);
    EXPECT_EQ(byte, kIoErrFailed);
    EXPECT_EQ(command, kIoErrFailed);
    EXPECT_EQ(after, before);
    EXPECT_EQ(OpenModes(ConfigPath(f)), std::set<int>{O_RDONLY});
    return;
  }
  EXPECT_EQ(dword, 0);
  EXPECT_EQ(byte, 0);
  EXPECT_EQ(command, 0);
  std::string expected = before;
  PutWord(expected, 0x40, 0x12345678);
  expected[mbx::kHandBack] = 1;
  PutWord(expected, mbx::kCommand, 0x0440);
  PutWord(expected, mbx::kSize, 8);
  PutWord(expected, mbx::kAddress, 0x1000);
  PutWord(expected, mbx::kDataLow, 0xDDCCBBAA);
  PutWord(expected, mbx::kDataHigh, 0x44332211);
  expected[mbx::kDoorbell] = static_cast<char>(mbx::kRing);
  EXPECT_EQ(after, expected);
  EXPECT_EQ(OpenModes(ConfigPath(f)), std::set<int>{O_RDWR});
}

INSTANTIATE_TEST_SUITE_P(LinuxTransport, WriteTest, ::testing::ValuesIn(kFunctions),
                         CaseName<FakeFunction>);

struct MapCase {
  const char* name;
  PciLocation host;  // the controller the mapping is asked for
  uint64_t physical;
  uint32_t length;
  int function;  // index in kFunctions of the controller whose window it is, -1 when refused
  uint32_t offset;
};

void PrintTo(const MapCase& c, std::ostream* os) {
  *os << c.name;
}

class MapTest : public FakeSysfsTest, public ::testing::WithParamInterface<MapCase> {};

TEST_P(MapTest, OnlyInsideATargetControllersWindow) {
  const MapCase& c = GetParam();
  void* mapping = io_->Map(c.host.bus, c.host.device, c.host.function, c.physical, c.length);
  if (c.function < 0) {
    EXPECT_EQ(mapping, nullptr);
    for (const auto& f : kFunctions) {
      if (f.bar0_low != 0) {
        EXPECT_TRUE(OpenModes(WindowPath(f)).empty()) << f.name;
      }
    }
    return;
  }
  ASSERT_NE(mapping, nullptr);
  const std::string path = WindowPath(kFunctions[c.function]);
  std::string seen(c.length, '\0');
  ASSERT_EQ(io_->ReadMem(mapping, c.length, seen.data()), 0);
  EXPECT_EQ(seen, ReadFile(path).substr(c.offset, c.length));

  std::string written(c.length, '\xA5');
  ASSERT_EQ(io_->WriteMem(mapping, c.length, written.data()), 0);
  io_->Unmap(mapping, c.length);
  EXPECT_EQ(ReadFile(path).substr(c.offset, c.length), written);
}

INSTANTIATE_TEST_SUITE_P(
    LinuxTransport, MapTest,
    ::testing::Values(MapCase{"StartOfFamilyAWindow", {3, 0, 0}, 0xF0000000u, 16, 2, 0},
                      MapCase{"UnalignedEndOfFamilyAWindow", {3, 0, 0}, 0xF000FFF0u, 16, 2, 0xFFF0},
                      MapCase{"FamilyBWindowAbove4GiB", {4, 0, 0}, 0x100000800u, 8, 3, 0x800},
                      MapCase{"RunsPastTheWindowEnd", {3, 0, 0}, 0xF000FFF8u, 16, -1, 0},
                      MapCase{"StartsBelowTheWindow", {3, 0, 0}, 0xEFFFFFF8u, 16, -1, 0},
                      MapCase{"LowHalfOfA64BitWindow", {4, 0, 0}, 0x800, 8, -1, 0},
                      MapCase{"OtherDeviceWindow", {2, 0, 0}, 0xE0000000u, 16, -1, 0},
                      MapCase{"NoWindowThere", {3, 0, 0}, 0xD0000000u, 16, -1, 0},
                      // Another controller's window is not served for this one.
                      MapCase{"FamilyAWindowForFamilyB", {4, 0, 0}, 0xF0000000u, 16, -1, 0},
                      MapCase{"FamilyBWindowForFamilyA", {3, 0, 0}, 0x100000800u, 8, -1, 0},
                      MapCase{"FamilyAWindowForTheHostBridge", {0, 0, 0}, 0xF0000000u, 16, -1, 0}),
    CaseName<MapCase>);

// The register probe's own target list lets exactly the controller it names through, and only on
// the transport it built; the default transport keeps refusing it.
TEST(LinuxTransport, ProbeTargetListAddsOnlyTheNamedControllerToItsOwnTransport) {
  TempDir root;
  MakeFakeFunctions(root);
  const FakeFunction& other = kFunctions[1];
  const FakeFunction& bridge = kFunctions[0];
  const uint32_t other_id = other.vendor_id | (uint32_t{other.device_id} << 16);
  for (const bool listed : {false, true}) {
    SCOPED_TRACE(listed ? "listed" : "default");
    LinuxTransport t(root.path(), root.File("station.lock"), false, root.File("drivers"),
                     listed ? std::vector<uint32_t>{other_id} : std::vector<uint32_t>{});
    std::string error;
    ASSERT_TRUE(t.Open(error)) << error;
    EXPECT_EQ(t.WriteConfig8(other.loc, 0x40, 0x5A), listed);
    EXPECT_EQ(t.Map(other.loc, other.bar0_low, 16) != nullptr, listed);
    EXPECT_FALSE(t.WriteConfig8(bridge.loc, 0x40, 0x5A));
    std::string message;
    EXPECT_FALSE(t.ReleaseFromDriver(bridge.loc, message));
    t.Close();
  }
}

const FakeFunction& kFamilyA = kFunctions[2];
const FakeFunction& kFamilyB = kFunctions[3];

// A register dword is one aligned 32-bit load or store on the mapping; an unaligned address moves
// nothing.
TEST_F(FakeSysfsTest, DwordMovesAreOneAlignedAccessOrNone) {
  void* mapping = io_->Map(3, 0, 0, 0xF0000400u, 0x20);
  ASSERT_NE(mapping, nullptr);
  auto* at = static_cast<uint8_t*>(mapping);
  const std::string path = WindowPath(kFamilyA);
  const std::string before = ReadFile(path);
  uint32_t v = 0;
  ASSERT_EQ(io_->ReadMem32(at + 8, &v), 0);
  uint32_t expected = 0;
  std::memcpy(&expected, before.data() + 0x408, 4);
  EXPECT_EQ(v, expected);
  ASSERT_EQ(io_->WriteMem32(at + 8, 0x11223344u), 0);

  v = 0x5A5A5A5A;
  EXPECT_LT(io_->ReadMem32(at + 2, &v), 0);
  EXPECT_EQ(v, 0x5A5A5A5Au);
  EXPECT_LT(io_->WriteMem32(at + 13, 0xFFFFFFFFu), 0);
  io_->Unmap(mapping, 0x20);

  std::string after = before;
  PutWord(after, 0x408, 0x11223344u);
  EXPECT_EQ(ReadFile(path), after);  // nothing of the unaligned write reached the window
}

// Every move is checked against its mapping, not only the mapping against the window: a move that
// runs past the mapping's end, or one after the mapping is gone, is refused and moves nothing,
// though the bytes beside it are the controller's window too.
TEST_F(FakeSysfsTest, EveryMoveStaysInsideItsMapping) {
  void* mapping = io_->Map(3, 0, 0, 0xF0000400u, 16);
  ASSERT_NE(mapping, nullptr);
  auto* at = static_cast<uint8_t*>(mapping);
  const std::string path = WindowPath(kFamilyA);
  const std::string before = ReadFile(path);
  uint8_t bytes[17] = {};
  EXPECT_LT(io_->ReadMem(at, 17, bytes), 0);
  EXPECT_LT(io_->ReadMem(at + 16, 1, bytes), 0);
  EXPECT_LT(io_->ReadMem(at - 1, 1, bytes), 0);
  uint32_t v = 0;
  EXPECT_LT(io_->ReadMem32(at + 16, &v), 0);
  EXPECT_LT(io_->WriteMem32(at + 16, 0xFFFFFFFFu), 0);
  const uint8_t ones[2] = {0xEE, 0xEE};
  EXPECT_LT(io_->WriteMem(at + 15, 2, ones), 0);  // the byte inside goes, the one past does not
  EXPECT_EQ(io_->ReadMem32(at + 12, &v), 0);
  io_->Unmap(mapping, 16);
  EXPECT_LT(io_->ReadMem32(at, &v), 0);
  EXPECT_LT(io_->WriteMem(at, 1, ones), 0);

  std::string after = before;
  after[0x40F] = '\xEE';
  EXPECT_EQ(ReadFile(path), after);
}

// The kernel's driver folders beside the devices, each with its `unbind` and `bind` files, and a
// device's `driver` link pointing at one, as sysfs has them.  The transport is used directly.
class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeFakeFunctions(root_);
    ResetEventLogSinkForTest(root_.File("events.db"));
    std::string error;
    ASSERT_TRUE(transport_->Open(error)) << error;
  }
  void TearDown() override {
    InstallIoLibrary(nullptr);
    ResetEventLogSinkForTest("");
  }

  // Binds `f` to the driver `name`, as the kernel's probe would: a link relative to the
  // device's folder.
  void Bind(const FakeFunction& f, const std::string& name) {
    if (std::filesystem::create_directories(root_.File("drivers/" + name))) {
      root_.Write("drivers/" + name + "/unbind", "");
      root_.Write("drivers/" + name + "/bind", "");
    }
    std::filesystem::create_directory_symlink("../drivers/" + name, DriverLink(f));
  }
  // The kernel drops the device's link when it unbinds it.
  void DropLink(const FakeFunction& f) { ASSERT_TRUE(std::filesystem::remove(DriverLink(f))); }
  // Makes a driver's control file one that cannot be opened for writing, even by root.
  void Break(const std::string& name, const char* file) {
    std::filesystem::remove(ControlPath(name, file));
    std::filesystem::create_directory(ControlPath(name, file));
  }

  std::string DriverLink(const FakeFunction& f) const { return root_.File(Folder(f) + "/driver"); }
  std::string ControlPath(const std::string& name, const char* file) const {
    return root_.File("drivers/" + name + "/" + file);
  }
  std::string Written(const std::string& name, const char* file) const {
    return ReadFile(ControlPath(name, file));
  }

  // The diagnostic log's texts, without their source line numbers.
  static std::vector<std::string> Logged() {
    std::vector<std::string> texts;
    PublishedEventLogSink()->store()->ReadForward(
        [&](const EventRecord& e) {
          texts.push_back(std::regex_replace(e.strings.at(0), std::regex(":[0-9]+: "), ": "));
          return true;
        },
        16);
    return texts;
  }

  std::unique_ptr<LinuxTransport> NewTransport() const {
    return std::make_unique<LinuxTransport>(root_.path(), root_.File("station.lock"), false,
                                            root_.File("drivers"));
  }
  std::string ReleaseFile() const { return root_.File("station.released"); }

  TempDir root_;
  std::unique_ptr<LinuxTransport> transport_ = NewTransport();
  std::string message_;
};

class DriverStepsTest : public DriverTest, public ::testing::WithParamInterface<FakeFunction> {};

TEST_P(DriverStepsTest, UnbindsThenBindsToTheRememberedDriver) {
  const FakeFunction& f = GetParam();
  Bind(f, "xhci_hcd");
  ASSERT_TRUE(transport_->ReleaseFromDriver(f.loc, message_)) << message_;
  EXPECT_EQ(message_, "released from driver xhci_hcd");
  EXPECT_EQ(Written("xhci_hcd", "unbind"), Folder(f));
  EXPECT_EQ(Written("xhci_hcd", "bind"), "");

  DropLink(f);
  message_.clear();
  ASSERT_TRUE(transport_->GiveBackToDriver(f.loc, message_)) << message_;
  EXPECT_EQ(message_, "given back to driver xhci_hcd");
  EXPECT_EQ(Written("xhci_hcd", "bind"), Folder(f));

  // Given back once, it is forgotten: a second give-back has nothing to do.
  root_.Write("drivers/xhci_hcd/bind", "");
  message_.clear();
  EXPECT_TRUE(transport_->GiveBackToDriver(f.loc, message_));
  EXPECT_EQ(message_, "");
  EXPECT_EQ(Written("xhci_hcd", "bind"), "");
}

INSTANTIATE_TEST_SUITE_P(LinuxTransport, DriverStepsTest, ::testing::Values(kFamilyA, kFamilyB),
                         CaseName<FakeFunction>);

TEST_F(DriverTest, AControllerWithoutADriverIsLeftAlone) {
  Bind(kFamilyB, "xhci_hcd");  // the other controller's driver must see nothing of it
  EXPECT_TRUE(transport_->ReleaseFromDriver(kFamilyA.loc, message_));
  EXPECT_EQ(message_, "");
  EXPECT_TRUE(transport_->GiveBackToDriver(kFamilyA.loc, message_));
  EXPECT_EQ(message_, "");
  EXPECT_EQ(Written("xhci_hcd", "unbind"), "");
  EXPECT_EQ(Written("xhci_hcd", "bind"), "");
}

class DriverRefusalTest : public DriverTest, public ::testing::WithParamInterface<FakeFunction> {};

TEST_P(DriverRefusalTest, IsRefusedWithNothingWritten) {
  const FakeFunction& f = GetParam();
  Bind(kFamilyA, "xhci_hcd");
  if (std::filesystem::exists(root_.File(Folder(f)))) Bind(f, "xhci_hcd");
  EXPECT_FALSE(transport_->ReleaseFromDriver(f.loc, message_));
  EXPECT_EQ(message_, "refused: not a target controller");
  message_.clear();
  EXPECT_TRUE(transport_->GiveBackToDriver(f.loc, message_));
  EXPECT_EQ(message_, "");
  EXPECT_EQ(Written("xhci_hcd", "unbind"), "");
  EXPECT_EQ(Written("xhci_hcd", "bind"), "");
}

INSTANTIATE_TEST_SUITE_P(
    LinuxTransport, DriverRefusalTest,
    ::testing::Values(kFunctions[0], kFunctions[1],
                      FakeFunction{"NoDeviceThere", {9, 0, 0}, 0xFFFF, 0xFFFF, 0, 0, false}),
    CaseName<FakeFunction>);

TEST_F(DriverTest, AFailedUnbindIsReportedAndNothingIsRemembered) {
  Bind(kFamilyA, "xhci_hcd");
  Break("xhci_hcd", "unbind");
  EXPECT_FALSE(transport_->ReleaseFromDriver(kFamilyA.loc, message_));
  EXPECT_EQ(message_, "cannot release from driver xhci_hcd: " + ControlPath("xhci_hcd", "unbind") +
                          ": " + std::strerror(EISDIR));
  message_.clear();
  EXPECT_TRUE(transport_->GiveBackToDriver(kFamilyA.loc, message_));
  EXPECT_EQ(message_, "");
  EXPECT_EQ(Written("xhci_hcd", "bind"), "");
}

TEST_F(DriverTest, AFailedBindSaysTheControllerHasNoDriverAndIsTriedAgain) {
  Bind(kFamilyA, "xhci_hcd");
  Break("xhci_hcd", "bind");
  ASSERT_TRUE(transport_->ReleaseFromDriver(kFamilyA.loc, message_)) << message_;
  DropLink(kFamilyA);
  EXPECT_FALSE(transport_->GiveBackToDriver(kFamilyA.loc, message_));
  EXPECT_EQ(message_, "cannot give back to driver xhci_hcd (" + ControlPath("xhci_hcd", "bind") +
                          ": " + std::strerror(EISDIR) +
                          "); the controller is left without a driver");

  std::filesystem::remove(ControlPath("xhci_hcd", "bind"));
  root_.Write("drivers/xhci_hcd/bind", "");
  ASSERT_TRUE(transport_->GiveBackToDriver(kFamilyA.loc, message_)) << message_;
  EXPECT_EQ(message_, "given back to driver xhci_hcd");
  EXPECT_EQ(Written("xhci_hcd", "bind"), Folder(kFamilyA));
}

TEST_F(DriverTest, CloseGivesBackOnlyWhatIsStillReleasedAndLogsIt) {
  Bind(kFamilyA, "xhci_hcd");
  Bind(kFamilyB, "other_hcd");
  ASSERT_TRUE(transport_->ReleaseFromDriver(kFamilyA.loc, message_)) << message_;
  ASSERT_TRUE(transport_->ReleaseFromDriver(kFamilyB.loc, message_)) << message_;
  DropLink(kFamilyA);
  DropLink(kFamilyB);
  ASSERT_TRUE(transport_->GiveBackToDriver(kFamilyA.loc, message_)) << message_;
  root_.Write("drivers/xhci_hcd/bind", "");

  transport_->Close();
  EXPECT_EQ(Written("xhci_hcd", "bind"), "");
  EXPECT_EQ(Written("other_hcd", "bind"), Folder(kFamilyB));
  EXPECT_EQ(Logged(), std::vector<std::string>{"\r\nLinuxTransport::Close: 04:00.0 still released "
                                               "at close: given back to driver other_hcd"});
}

TEST_F(DriverTest, AFailedBindAtCloseIsLoggedAndShownAndKeptOnRecord) {
  Bind(kFamilyA, "xhci_hcd");
  Break("xhci_hcd", "bind");
  ASSERT_TRUE(transport_->ReleaseFromDriver(kFamilyA.loc, message_)) << message_;
  DropLink(kFamilyA);

  testing::internal::CaptureStderr();
  transport_->Close();
  const std::string shown = testing::internal::GetCapturedStderr();
  const std::string failure = "cannot give back to driver xhci_hcd (" +
                              ControlPath("xhci_hcd", "bind") + ": " + std::strerror(EISDIR) +
                              "); the controller is left without a driver";
  EXPECT_EQ(shown, "nvlio: 03:00.0 " + failure + "\n");
  EXPECT_EQ(Logged(), std::vector<std::string>{"\r\nLinuxTransport::Close: 03:00.0 still released "
                                               "at close: " +
                                               failure});

  // It stays on record: opened again, the transport binds it from there.
  EXPECT_EQ(ReadFile(ReleaseFile()), "0000:03:00.0 xhci_hcd\n");
  std::filesystem::remove(ControlPath("xhci_hcd", "bind"));
  root_.Write("drivers/xhci_hcd/bind", "");
  std::string error;
  ASSERT_TRUE(transport_->Open(error)) << error;
  EXPECT_EQ(Written("xhci_hcd", "bind"), Folder(kFamilyA));
  message_.clear();
  EXPECT_TRUE(transport_->GiveBackToDriver(kFamilyA.loc, message_));
  EXPECT_EQ(message_, "");
}

TEST_F(DriverTest, TheIoLibraryCallsLogWhatEachStepDid) {
  Bind(kFamilyA, "xhci_hcd");
  InstallIoLibrary(MakeMailboxIoLibrary(std::move(transport_)));
  ASSERT_EQ(LoadNvlIODriver(), 1);

  EXPECT_EQ(ReleaseControllerFromDriver(3, 0, 0), 0);
  DropLink(kFamilyA);
  EXPECT_EQ(ReleaseControllerFromDriver(0, 0, 0), kIoErrFailed);
  EXPECT_EQ(GiveControllerBackToDriver(3, 0, 0), 0);
  EXPECT_EQ(GiveControllerBackToDriver(3, 0, 0), 0);  // nothing left to do, nothing logged
  EXPECT_EQ(Written("xhci_hcd", "unbind"), Folder(kFamilyA));
  EXPECT_EQ(Written("xhci_hcd", "bind"), Folder(kFamilyA));
  EXPECT_EQ(Logged(), (std::vector<std::string>{
                          "\r\nReleaseFromDriver: 03:00.0 released from driver xhci_hcd",
                          "\r\nReleaseFromDriver: 00:00.0 refused: not a target controller",
                          "\r\nGiveBackToDriver: 03:00.0 given back to driver xhci_hcd",
                      }));
}

// The release is on record, beside the lock, when the driver is told to let go of the
// controller: the unbind file is a pipe whose reader looks at the record as the write begins.
TEST_F(DriverTest, TheReleaseIsOnRecordWhenTheUnbindIsWritten) {
  Bind(kFamilyA, "xhci_hcd");
  const std::string unbind = ControlPath("xhci_hcd", "unbind");
  std::filesystem::remove(unbind);
  ASSERT_EQ(mkfifo(unbind.c_str(), 0600), 0);
  std::string record_at_unbind, written;
  std::thread kernel([&] {
    std::ifstream fifo(unbind);  // opens once the transport opens the file for writing
    std::error_code ec;
    if (std::filesystem::exists(ReleaseFile(), ec)) record_at_unbind = ReadFile(ReleaseFile());
    std::getline(fifo, written, '\0');
  });
  const bool released = transport_->ReleaseFromDriver(kFamilyA.loc, message_);
  if (!released) close(::open(unbind.c_str(), O_WRONLY | O_NONBLOCK));  // lets the reader go
  kernel.join();
  ASSERT_TRUE(released) << message_;
  EXPECT_EQ(record_at_unbind, "0000:03:00.0 xhci_hcd\n");
  EXPECT_EQ(written, Folder(kFamilyA));
}

// The record holds each controller still released and goes once none is.
TEST_F(DriverTest, TheRecordFollowsEachReleaseAndBind) {
  Bind(kFamilyA, "xhci_hcd");
  Bind(kFamilyB, "other_hcd");
  EXPECT_EQ(transport_->ReleaseFilePath(), ReleaseFile());
  Break("xhci_hcd", "unbind");
  EXPECT_FALSE(transport_->ReleaseFromDriver(kFamilyA.loc, message_));
  EXPECT_FALSE(std::filesystem::exists(ReleaseFile()));  // a failed unbind leaves no record

  std::filesystem::remove(ControlPath("xhci_hcd", "unbind"));
  root_.Write("drivers/xhci_hcd/unbind", "");
  ASSERT_TRUE(transport_->ReleaseFromDriver(kFamilyA.loc, message_)) << message_;
  ASSERT_TRUE(transport_->ReleaseFromDriver(kFamilyB.loc, message_)) << message_;
  EXPECT_EQ(ReadFile(ReleaseFile()), "0000:03:00.0 xhci_hcd\n0000:04:00.0 other_hcd\n");
  DropLink(kFamilyA);
  ASSERT_TRUE(transport_->GiveBackToDriver(kFamilyA.loc, message_)) << message_;
  EXPECT_EQ(ReadFile(ReleaseFile()), "0000:04:00.0 other_hcd\n");
  DropLink(kFamilyB);
  ASSERT_TRUE(transport_->GiveBackToDriver(kFamilyB.loc, message_)) << message_;
  EXPECT_FALSE(std::filesystem::exists(ReleaseFile()));
}

TEST_F(DriverTest, AReleaseThatCannotBeRecordedIsRefusedWithNothingWritten) {
  Bind(kFamilyA, "xhci_hcd");
  std::filesystem::create_directory(ReleaseFile());  // cannot be replaced by a file
  EXPECT_FALSE(transport_->ReleaseFromDriver(kFamilyA.loc, message_));
  EXPECT_EQ(message_.rfind("refused: cannot record the release (" + ReleaseFile() + ": ", 0), 0u)
      << message_;
  EXPECT_EQ(Written("xhci_hcd", "unbind"), "");
}

// A tool killed between unbind and bind: its controller is bound again at the next start, from
// the record the dead process left.
TEST_F(DriverTest, AControllerLeftReleasedByADeadProcessIsBoundAgainAtTheNextStart) {
  Bind(kFamilyA, "xhci_hcd");
  Bind(kFamilyB, "other_hcd");
  transport_->Close();
  const pid_t child = fork();
  if (child == 0) {
    auto dying = NewTransport();
    std::string e, m;
    const bool ok = dying->Open(e) && dying->ReleaseFromDriver(kFamilyA.loc, m) &&
                    dying->ReleaseFromDriver(kFamilyB.loc, m);
    std::filesystem::remove(DriverLink(kFamilyA));  // the kernel's unbind
    _exit(ok ? 0 : 1);                              // no give-back, no close
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(Written("xhci_hcd", "bind"), "");
  // Family B got its driver back meanwhile (someone bound it by hand): nothing to do there.

  auto next = NewTransport();
  std::string error;
  ASSERT_TRUE(next->Open(error)) << error;
  EXPECT_EQ(Written("xhci_hcd", "bind"), Folder(kFamilyA));
  EXPECT_EQ(Written("other_hcd", "bind"), "");
  EXPECT_FALSE(std::filesystem::exists(ReleaseFile()));
  EXPECT_EQ(Logged(), (std::vector<std::string>{
                          "\r\nLinuxTransport::Open: 03:00.0 left released from driver xhci_hcd "
                          "by an earlier run: given back to driver xhci_hcd",
                          "\r\nLinuxTransport::Open: 04:00.0 left released from driver "
                          "other_hcd by an earlier run: it has a driver now, dropped",
                      }));
}

TEST_F(DriverTest, ABindThatFailsAtTheStartStaysRecordedAndIsTriedAgainAtClose) {
  Bind(kFamilyA, "xhci_hcd");
  DropLink(kFamilyA);
  transport_->Close();
  root_.Write("station.released", "0000:03:00.0 xhci_hcd\n");
  Break("xhci_hcd", "bind");
  testing::internal::CaptureStderr();
  auto next = NewTransport();
  std::string error;
  ASSERT_TRUE(next->Open(error)) << error;
  EXPECT_NE(testing::internal::GetCapturedStderr().find("nvlio: 03:00.0 cannot give back"),
            std::string::npos);
  EXPECT_EQ(ReadFile(ReleaseFile()), "0000:03:00.0 xhci_hcd\n");

  std::filesystem::remove(ControlPath("xhci_hcd", "bind"));
  root_.Write("drivers/xhci_hcd/bind", "");
  next->Close();
  EXPECT_EQ(Written("xhci_hcd", "bind"), Folder(kFamilyA));
  EXPECT_FALSE(std::filesystem::exists(ReleaseFile()));
}

// Only well-formed lines naming a target controller and a plain driver name are acted on; the
// rest is dropped with a line in the log, and the file is rewritten without them.
TEST_F(DriverTest, ACorruptReleaseFileIsTrustedNoFurtherThanItsWellFormedEntries) {
  Bind(kFamilyA, "xhci_hcd");
  DropLink(kFamilyA);
  Bind(kFamilyB, "other_hcd");
  DropLink(kFamilyB);
  std::filesystem::create_directories(root_.File("elsewhere"));
  root_.Write("elsewhere/bind", "");
  transport_->Close();
  root_.Write("station.released",
              "0000:04:00.0 ../elsewhere\n"  // a driver name that leaves the drivers folder
              "0000:00:00.0 xhci_hcd\n"      // the host bridge: not a target controller
              "0000:03:00.0\n"               // no driver
              "garbage \x01\x02\n"
              "0000:03:00.0 xhci_hcd trailing\n"
              "0000:03:00.0 xhci_hcd\n"   // the one good line
              "0000:04:00.0 other_hcd");  // cut short: still well formed
  auto next = NewTransport();
  std::string error;
  ASSERT_TRUE(next->Open(error)) << error;
  EXPECT_EQ(Written("xhci_hcd", "bind"), Folder(kFamilyA));
  EXPECT_EQ(Written("other_hcd", "bind"), Folder(kFamilyB));
  EXPECT_EQ(ReadFile(root_.File("elsewhere/bind")), "");
  EXPECT_FALSE(std::filesystem::exists(ReleaseFile()));
  const auto logged = Logged();
  EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                          [](const std::string& l) {
                            return l.find("a line that is not a release, dropped") !=
                                   std::string::npos;
                          }),
            4);
  EXPECT_NE(std::find(logged.begin(), logged.end(),
                      "\r\nLinuxTransport::Open: 00:00.0 left released from driver xhci_hcd by "
                      "an earlier run: no target controller there now, dropped"),
            logged.end());
}

}  // namespace
}  // namespace nvl::test
