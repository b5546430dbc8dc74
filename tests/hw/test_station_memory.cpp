// Station memory: a simulated board keeps its flash between two runs of the tool, a memory of
// other boards is refused without being touched, saving never leaves a file that will not load,
// and one tool at a time opens a station with memory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "firmware/image_builder.h"
#include "hw/interctl.h"
#include "hw/nvlio.h"
#include "hw/payload.h"
#include "hw/sim/station.h"
#include "hw/sim/station_memory.h"
#include "platform/clock.h"
#include "support/sim_fixture.h"

namespace nvl::test {
namespace {

constexpr char kOneBoard[] =
    R"([{"location": "3:0:0", "family": "A", "firmware_version": "010203_04_05_06"}])";
constexpr std::array<uint8_t, 6> kStationVersion = {1, 2, 3, 4, 5, 6};

// Every file of a folder with its bytes.
std::map<std::string, std::string> Folder(const TempDir& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    files[entry.path().filename().string()] = ReadFile(entry.path().string());
  return files;
}

class StationMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Clock::SetTimeScale(0.001);
    host_.ucBus = 3;
  }
  void TearDown() override {
    InstallIoLibrary(nullptr);
    Clock::SetTimeScale(1.0);
  }

  void WriteStation(const std::string& boards, const std::string& memory = "station.mem") {
    dir_.Write("station.json", R"({"memory": ")" + memory + R"(", "boards": )" + boards + "}");
  }
  std::string StationPath() const { return dir_.File("station.json"); }
  std::string MemoryPath() const { return dir_.File("station.mem"); }

  // Loads the station file behind the IO library, as the tool does at start; on failure returns
  // false with what the library said in `said`.
  bool Load(std::string* said = nullptr) {
    InstallIoLibrary(MakeMailboxIoLibrary(std::make_unique<sim::Station>(StationPath())));
    testing::internal::CaptureStderr();
    const bool loaded = LoadNvlIODriver() != 0;
    const std::string err = testing::internal::GetCapturedStderr();
    if (said != nullptr) *said = err;
    return loaded;
  }
  sim::VirtualController* Board(uint8_t bus = 3) {
    return InstalledIoLibrary()->SimulatedStation()->Board({bus, 0, 0});
  }

  // Programs `bytes` from flash address 0 in one section, as a flash write does.
  void Program(const HostInfo& host, const std::vector<uint8_t>& bytes) {
    auto send = [&host](uint8_t command, uint32_t size, uint32_t at, const uint8_t* data) {
      return g_Interctl.McuCommandWrite(host, command, SPACE_FLASH, size, at,
                                        PackLittleEndian(data, size, 0),
                                        PackLittleEndian(data, size, 4));
    };
    ASSERT_EQ(0, send(0x11, 0, 0, bytes.data()));
    uint32_t at = 0;
    for (; at + 8 < bytes.size(); at += 8)
      ASSERT_EQ(0, send(0x1E, 8, at, &bytes[at]));
    ASSERT_EQ(0, send(0x1F, static_cast<uint32_t>(bytes.size()) - at, at, &bytes[at]));
  }
  // Sets the flash status register to `value` (write enable, then the status write).
  void SetFlashStatus(uint8_t value) {
    ASSERT_EQ(0, g_Interctl.McuCommandWrite(host_, 0x19, SPACE_FLASH, 1, 0, 0x06, 0));
    ASSERT_EQ(0, g_Interctl.McuCommandWrite(host_, 0x1C, SPACE_FLASH, 2, 0, 0x01u | value << 8, 0));
  }
  std::array<uint8_t, 6> Version() {
    std::array<uint8_t, 6> v{};
    EXPECT_EQ(0, g_Interctl.GetFirmwareVersion(host_, v.data()));
    return v;
  }
  // A run that leaves a memory of kOneBoard with a few flash bytes programmed.
  void MakeMemory() {
    WriteStation(kOneBoard);
    ASSERT_TRUE(Load());
    Program(host_, {0x5A, 0x00, 0x11});
    UnloadNvlIODriver();
    ASSERT_TRUE(std::filesystem::exists(MemoryPath()));
  }

  TempDir dir_;
  HostInfo host_;
};

TEST_F(StationMemoryTest, FlashStatusAndBootedImageSurviveAReopen) {
  WriteStation(kOneBoard);
  ASSERT_TRUE(Load());
  EXPECT_FALSE(std::filesystem::exists(MemoryPath()));  // made at the first save
  fw::ImageSpec desc;
  desc.version = {0x22, 0x10, 0x04, 0x00, 0x01, 0x0A};
  desc.records = {{2, 0xE260, 0xABCD}};  // the SVID
  const auto image = fw::BuildImage(desc);
  ASSERT_TRUE(image.has_value());
  Program(host_, image->bytes);
  ASSERT_EQ(0, g_Interctl.WriteMcuControl(host_, 0));
  EXPECT_EQ(desc.version, Version());
  SetFlashStatus(0x9C);
  ASSERT_EQ(0, g_Interctl.McuCommandWrite(host_, 0x19, SPACE_FLASH, 1, 0, 0x06, 0));
  ASSERT_EQ(0x9E, Board()->FlashStatus());  // protected, with the write-enable latch set
  const std::vector<uint8_t> flash = Board()->FlashContents();

  UnloadNvlIODriver();
  std::string said;
  ASSERT_TRUE(Load(&said)) << said;
  EXPECT_NE(said.find("memory " + MemoryPath()), std::string::npos) << said;
  EXPECT_EQ(flash, Board()->FlashContents());
  EXPECT_EQ(0x9C, Board()->FlashStatus());  // the latch does not outlive power
  EXPECT_EQ(desc.version, Version());
  EXPECT_EQ(0xABCDu, PCI_Read_DWORD(3, 0, 0, 0x2C) & 0xFFFF);
  EXPECT_EQ(0u, Board()->BootCount());  // a power-on, not a restart the host asked for
}

// Flash without an image of the board's family boots nothing at power-on: the board shows what
// its station file says, as at a first load.
TEST_F(StationMemoryTest, FlashWithoutAnImageKeepsTheStationFileIdentity) {
  MakeMemory();
  ASSERT_TRUE(Load());
  const std::vector<uint8_t> flash = Board()->FlashContents();
  EXPECT_EQ((std::vector<uint8_t>{0x5A, 0x00, 0x11, 0xFF}),
            std::vector<uint8_t>(flash.begin(), flash.begin() + 4));
  EXPECT_EQ(kStationVersion, Version());
}

TEST_F(StationMemoryTest, EveryRestartSavesTheWholeMemory) {
  WriteStation(
      R"([{"location": "3:0:0"}, {"location": "5:0:0", "family": "B", "flash": {"size": "0x10000"}}])");
  ASSERT_TRUE(Load());
  Program(host_, {0x12, 0x34});
  ASSERT_EQ(0, g_Interctl.WriteMcuControl(host_, 0));
  std::string why;
  auto saved = sim::DecodeStationMemory(ReadFile(MemoryPath()), why);
  ASSERT_TRUE(saved.has_value()) << why;
  ASSERT_EQ(2u, saved->size());
  EXPECT_EQ(Board(3)->FlashContents(), (*saved)[0].flash);
  EXPECT_EQ((PciLocation{5, 0, 0}), (*saved)[1].location);
  EXPECT_EQ('B', (*saved)[1].family);
  EXPECT_EQ(std::vector<uint8_t>(0x10000, 0xFF), (*saved)[1].flash);
}

// Boards restarting on two threads at once each save every board; no save waits on another
// board's lock while holding its own.
TEST_F(StationMemoryTest, RestartsOnTwoThreadsSaveWithoutBlocking) {
  WriteStation(R"([{"location": "3:0:0"}, {"location": "5:0:0", "family": "B"}])");
  ASSERT_TRUE(Load());
  HostInfo b;
  b.ucBus = 5;
  b.ucDeviceType = 1;
  std::atomic<int> failures{0};
  auto restarts = [&failures](HostInfo host) {
    for (int i = 0; i < 5; ++i) {
      if (g_Interctl.WriteMcuControl(host, 0) != 0) ++failures;
    }
  };
  std::thread t1(restarts, host_);
  std::thread t2(restarts, b);
  t1.join();
  t2.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(5u, Board(3)->BootCount());
  EXPECT_EQ(5u, Board(5)->BootCount());
  std::string why;
  EXPECT_TRUE(sim::DecodeStationMemory(ReadFile(MemoryPath()), why).has_value()) << why;
}

// A memory that is not the station file's is refused, and nothing in the folder changes.
struct RefusedMemory {
  const char* name;
  const char* boards;           // the station file's boards at the second run
  void (*spoil)(std::string&);  // what happens to the memory file between the runs
  const char* reason;           // the end of the message
};

class RefusedMemoryTest : public StationMemoryTest,
                          public ::testing::WithParamInterface<RefusedMemory> {};

TEST_P(RefusedMemoryTest, NamesBothFilesAndChangesNothing) {
  const RefusedMemory c = GetParam();
  MakeMemory();
  std::string memory = ReadFile(MemoryPath());
  c.spoil(memory);
  dir_.Write("station.mem", memory);
  WriteStation(c.boards);
  // As for a memory brought from another station: not even a lock file may appear.
  std::filesystem::remove(MemoryPath() + ".lock");
  const auto before = Folder(dir_);
  std::string said;
  EXPECT_FALSE(Load(&said));
  EXPECT_NE(said.find("nvlio: station memory " + MemoryPath() +
                      " does not belong to station file " + StationPath() + ": " + c.reason),
            std::string::npos)
      << said;
  EXPECT_EQ(before, Folder(dir_));
}

void Keep(std::string&) {}

INSTANTIATE_TEST_SUITE_P(
    StationMemory, RefusedMemoryTest,
    ::testing::Values(
        RefusedMemory{"other_location", R"([{"location": "2:0:0"}])", Keep,
                      "no board at 3:0:0 in the station file"},
        RefusedMemory{"one_board_more", R"([{"location": "3:0:0"}, {"location": "4:0:0"}])", Keep,
                      "board 4:0:0 of the station file is not in the memory"},
        RefusedMemory{"other_family", R"([{"location": "3:0:0", "family": "B"}])", Keep,
                      "board 3:0:0 is family A in the memory, B in the station file"},
        RefusedMemory{"other_flash_size",
                      R"([{"location": "3:0:0", "flash": {"size": "0x10000"}}])", Keep,
                      "board 3:0:0 has a flash of 131072 bytes in the memory, 65536 in the "
                      "station file"},
        RefusedMemory{"other_flash_id", R"([{"location": "3:0:0", "flash": {"id": "EF 40 14"}}])",
                      Keep,
                      "board 3:0:0 has flash C2 20 11 in the memory, EF 40 14 in the station "
                      "file"},
        RefusedMemory{"cut_in_the_flash", kOneBoard, [](std::string& m) { m.resize(m.size() - 6); },
                      "it is cut short"},
        RefusedMemory{"cut_in_the_header", kOneBoard, [](std::string& m) { m.resize(5); },
                      "it is cut short (5 bytes)"},
        RefusedMemory{"empty", kOneBoard, [](std::string& m) { m.clear(); },
                      "it is cut short (0 bytes)"},
        RefusedMemory{"not_a_memory", kOneBoard, [](std::string& m) { m = "{\"boards\": []}"; },
                      "it is not a station memory file"},
        RefusedMemory{"newer_format", kOneBoard, [](std::string& m) { m[8] = 2; },
                      "its format 2 is not known to this program (it reads 1)"},
        RefusedMemory{"flipped_flash_bit", kOneBoard, [](std::string& m) { m[28] ^= 0x01; },
                      "it is damaged (its checksum does not match its contents)"},
        RefusedMemory{"bytes_behind_it", kOneBoard, [](std::string& m) { m += "xx"; },
                      "it is damaged (2 bytes after its last board)"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(StationMemoryTest, SaveLeavesNoTempFileAndAStaleOneDoesNotMatter) {
  MakeMemory();
  EXPECT_FALSE(std::filesystem::exists(MemoryPath() + ".tmp"));
  const std::string memory = ReadFile(MemoryPath());
  // A run killed in the middle of a save leaves part of the new memory beside the old one.
  dir_.Write("station.mem.tmp", memory.substr(0, memory.size() / 2));
  ASSERT_TRUE(Load());
  EXPECT_EQ(0x5A, Board()->FlashContents()[0]);
  Program(host_, {0x0F});
  UnloadNvlIODriver();
  EXPECT_FALSE(std::filesystem::exists(MemoryPath() + ".tmp"));
  ASSERT_TRUE(Load());
  EXPECT_EQ(0x0A, Board()->FlashContents()[0]);
}

TEST_F(StationMemoryTest, SecondStationOnTheSameMemoryIsRefusedUntilTheFirstCloses) {
  WriteStation(kOneBoard, dir_.File("station.mem"));  // an absolute path
  sim::Station first(StationPath());
  std::string error;
  ASSERT_TRUE(first.Open(error)) << error;
  const auto before = Folder(dir_);
  sim::Station second(StationPath());
  EXPECT_FALSE(second.Open(error));
  EXPECT_NE(error.find("in use by process " + std::to_string(getpid())), std::string::npos)
      << error;
  EXPECT_NE(error.find(MemoryPath() + ".lock"), std::string::npos) << error;
  EXPECT_EQ(before, Folder(dir_));
  first.Close();
  EXPECT_TRUE(second.Open(error)) << error;
}

TEST_F(StationMemoryTest, StationWithoutMemoryTakesNoLock) {
  dir_.Write("station.json", std::string(R"({"boards": )") + kOneBoard + "}");
  sim::Station first(StationPath()), second(StationPath());
  std::string error;
  ASSERT_TRUE(first.Open(error)) << error;
  EXPECT_TRUE(second.Open(error)) << error;
  first.Close();
  second.Close();
  EXPECT_EQ(1u, Folder(dir_).size());  // the station file alone
}

}  // namespace
}  // namespace nvl::test
