// The Linux transport over a folder laid out like sysfs.
#include "hw/linux_transport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "hw/mailbox_registers.h"
#include "hw/nvlio.h"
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
  EXPECT_EQ(t.Map(0x1000, 4), nullptr);  // the board has no memory window there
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

class FakeSysfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& f : kFunctions) {
      std::filesystem::create_directories(root_.File(Folder(f)));
      std::string config(256, '\0');
      PutWord(config, 0, f.vendor_id | (static_cast<uint32_t>(f.device_id) << 16));
      PutWord(config, 0x10, f.bar0_low);
      PutWord(config, 0x14, f.bar0_high);
      root_.Write(Folder(f) + "/config", config);
      if (!f.target) {
        // As an unprivileged scan would meet them: it can read, not write.
        std::filesystem::permissions(ConfigPath(f), std::filesystem::perms(0444));
      }
      if (f.bar0_low != 0) {
        std::string window(kWindowSize, '\0');
        for (uint32_t i = 0; i < kWindowSize; ++i)
          window[i] = static_cast<char>(i * 7 + f.loc.bus);
        root_.Write(Folder(f) + "/resource0", window);
      }
    }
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
  void* mapping = io_->Map(c.physical, c.length);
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
    ::testing::Values(MapCase{"StartOfFamilyAWindow", 0xF0000000u, 16, 2, 0},
                      MapCase{"UnalignedEndOfFamilyAWindow", 0xF000FFF0u, 16, 2, 0xFFF0},
                      MapCase{"FamilyBWindowAbove4GiB", 0x100000800u, 8, 3, 0x800},
                      MapCase{"RunsPastTheWindowEnd", 0xF000FFF8u, 16, -1, 0},
                      MapCase{"StartsBelowTheWindow", 0xEFFFFFF8u, 16, -1, 0},
                      MapCase{"LowHalfOfA64BitWindow", 0x800, 8, -1, 0},
                      MapCase{"OtherDeviceWindow", 0xE0000000u, 16, -1, 0},
                      MapCase{"NoWindowThere", 0xD0000000u, 16, -1, 0}),
    CaseName<MapCase>);

}  // namespace
}  // namespace nvl::test
