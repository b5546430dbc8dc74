// The firmware upgrade runner on simulated stations: results per host, failure paths that must
// send no flash command, and what each worker publishes.
#include "firmware/upgrade.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "config/ini.h"
#include "discovery/pci_scan.h"
#include "discovery/utility.h"
#include "firmware/flash_fixture.h"
#include "firmware/image_builder.h"
#include "hw/interctl.h"
#include "platform/board_trace.h"
#include "platform/clock.h"
#include "platform/program_paths.h"
#include "support/capture_sink.h"
#include "support/recording_window.h"

namespace nvl::test {
namespace {

// Three family A boards; `faults` (a JSON array) goes to the second one.
std::string ThreeBoards(const std::string& second_extra = "") {
  return std::string(R"({"boards": [
    {"location": "1:0:0", "firmware_version": "010101_01_01_01"},
    {"location": "2:0:0", "firmware_version": "010101_01_01_01")") +
         second_extra + R"(},
    {"location": "3:0:0", "firmware_version": "010101_01_01_01"}]})";
}

class UpgradeTest : public FlashTest {
 protected:
  void SetUp() override {
    FlashTest::SetUp();
    SetProgramDirForTest(work_.path());
    SetMessageSink(&sink_);
    g_Upgrade.vSetWindow(&window_);
    g_Upgrade.vResetRunState();
    g_Ini.fw_binary_name = "fw.bin";
    g_Ini.fw_update_enable = 1;
    g_Ini.fw_check_enable = 1;
  }
  void TearDown() override {
    unsetenv(kFlashStatusPollVariable);
    g_Upgrade.vJoinPageRun();
    g_Upgrade.vResetRunState();
    g_Upgrade.vSetWindow(nullptr);
    SetMessageSink(nullptr);
    SetProgramDirForTest("");
    g_Ini.vResetForTest();
    FlashTest::TearDown();
  }

  // The runner's 200-second limit is 4 s of real time at the default scale: well above what a
  // sanitizer build on a busy machine spends on a passing run.  Tests about the limit itself
  // pass a smaller scale.
  void Station(const std::string& json, double time_scale = 0.02) {
    LoadStation(json, time_scale);
    ASSERT_EQ(g_Discovery.ScanPciBus(""), 0);
    io()->Clear();
  }

  void WriteImage(const fw::ImageSpec& desc, const std::string& name = "fw.bin") {
    fw::ImageSpec padded = desc;
    padded.padding = 256;  // room for the station's records in the config ROM
    auto built = fw::BuildImage(padded);
    ASSERT_TRUE(built.has_value());
    work_.Write(name, std::string(built->bytes.begin(), built->bytes.end()));
  }

  // Flash commands (erase, writes, status writes) sent to any board.
  size_t FlashWrites() const {
    size_t n = 0;
    for (uint8_t c : {CMD_SPI_ERASE, CMD_SPI_BEGIN, CMD_SPI_WRITE8, CMD_SPI_END,
                      CMD_SPI_WRITE_STATUS, CMD_SPI_OPCODE})
      n += CommandsOf(c).size();
    return n;
  }

  static HostInfo& Host(int i) { return g_Utility.m_HostInfo[i]; }

  TempDir work_;
  CaptureSink sink_;
  RecordingWindow window_;
};

TEST_F(UpgradeTest, EveryBoardProgrammedAndCheckedWithTheStationsIds) {
  Station(ThreeBoards());
  fw::ImageSpec desc;
  desc.version = {0x23, 0x01, 0x02, 0x03, 0x04, 0x05};
  WriteImage(desc);
  g_Ini.subsys_enable = 1;
  g_Ini.svid = "ABCD";
  g_Ini.ssid = "1234";

  EXPECT_TRUE(g_Upgrade.RunFirmwareUpgrade(PAGE_UPGRADE, ITEM_FW_UPDATE | ITEM_FW_CHECK));
  EXPECT_EQ(1, g_Upgrade.m_bAllDone);
  EXPECT_EQ(1, g_Upgrade.m_bAllUpdated);
  EXPECT_EQ(1, g_Upgrade.m_bAllChecked);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ("PASS", window_.Cell(i, result_col::kUpgradeUpdate));
    EXPECT_EQ(CELL_PASS, window_.Colour(i, result_col::kUpgradeCheck));
    EXPECT_EQ(1, Host(i).ucFwUpdateResult);
    EXPECT_EQ(1, Host(i).ucFwCheckResult);
    EXPECT_EQ("230102_03_04_05", Host(i).strFWVersion);
    EXPECT_EQ("abcd", Host(i).strSVID);
    EXPECT_EQ("1234", Host(i).strSSID);
    // The daily log's file column names what was programmed.
    EXPECT_EQ(work_.File("fw.bin"), Host(i).strFWFileName);
    EXPECT_EQ(FW_SLOT_FINISHED, g_Upgrade.ucSlotState(i));
  }
}

// Boards in parallel: every flash is written at the same time and every board still passes; off,
// one board's flash is written after the other's, under the upgrade lock.
class UpgradeParallelTest : public UpgradeTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UpgradeParallelTest, FlashesAreWrittenOneAfterTheOtherOnlyWhenTheSettingIsOff) {
  const bool parallel = GetParam();
  // Each board's programming then lasts about a second of real time, far more than the workers'
  // start times can differ by on a busy machine: on, the boards' writes always interleave.
  Station(ThreeBoards(), 0.2);
  fw::ImageSpec desc;
  desc.version = {0x23, 0x01, 0x02, 0x03, 0x04, 0x05};
  WriteImage(desc);
  g_Ini.parallel_boards_enable = parallel ? 1 : 0;

  EXPECT_TRUE(g_Upgrade.RunFirmwareUpgrade(PAGE_UPGRADE, ITEM_FW_UPDATE | ITEM_FW_CHECK));
  EXPECT_EQ(1, g_Upgrade.m_bAllUpdated);
  EXPECT_EQ(1, g_Upgrade.m_bAllChecked);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ("PASS", window_.Cell(i, result_col::kUpgradeUpdate));
    EXPECT_EQ("PASS", window_.Cell(i, result_col::kUpgradeCheck));
    EXPECT_EQ("230102_03_04_05", Host(i).strFWVersion);
  }
  const std::vector<uint8_t> writes = io()->BusesOf(CMD_SPI_WRITE8);
  EXPECT_EQ(std::set<uint8_t>(writes.begin(), writes.end()), (std::set<uint8_t>{1, 2, 3}));
  EXPECT_EQ(OneBoardAfterTheOther(writes), !parallel);
}

INSTANTIATE_TEST_SUITE_P(BoardsInParallel, UpgradeParallelTest, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "On" : "Off"; });

TEST_F(UpgradeTest, OneBoardsEraseFailsTheOthersPass) {
  Station(ThreeBoards(R"(, "faults": [{"effect": "error", "command": "0x30"}])"));
  WriteImage({});
  window_.silent = true;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(g_Upgrade.RunFirmwareUpgrade(PAGE_MAIN, ITEM_FW_UPDATE | ITEM_FW_CHECK));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(0, g_Upgrade.m_bAllUpdated);
  EXPECT_EQ(1, g_Upgrade.m_bAllDone);
  EXPECT_NE(out.find("Host[1],[FW Update ]--> [FAIL]!!\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Host[0],[FW Update ]--> [PASS]!!\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Host[2],[FW Check ]--> [PASS]!!\r\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Host[1],[FW Check "), std::string::npos) << "the check is skipped";
  EXPECT_EQ("FAIL", window_.Cell(1, result_col::kMainUpdate));
  EXPECT_EQ(0, Host(1).ucFwUpdateResult);
  EXPECT_EQ("", Host(1).strFWFileName);
  EXPECT_EQ(1, Host(2).ucFwUpdateResult);
}

struct BadFileCase {
  const char* name;
  fw::ImageCorruption corruption;
  bool other_family;
  bool missing;
  std::string console;  // a console text of the run
};

class BadFirmwareFileTest : public UpgradeTest,
                            public ::testing::WithParamInterface<BadFileCase> {};

TEST_P(BadFirmwareFileTest, EveryHostFailsAndNoFlashCommandIsSent) {
  const auto& c = GetParam();
  Station(ThreeBoards());
  if (!c.missing) {
    fw::ImageSpec desc;
    desc.corruption = c.corruption;
    if (c.other_family) desc.family = fw::ImageFamily::B;
    WriteImage(desc);
  }
  window_.silent = true;
  testing::internal::CaptureStdout();
  const bool finished = g_Upgrade.RunFirmwareUpgrade(PAGE_UPGRADE, ITEM_FW_UPDATE | ITEM_FW_CHECK);
  const std::string out = testing::internal::GetCapturedStdout();
  // Only a file that loads gets as far as the workers.
  EXPECT_EQ(c.other_family, finished);
  EXPECT_NE(std::string::npos, out.find(c.console)) << out;
  EXPECT_EQ(1, g_Upgrade.m_bAllDone);
  EXPECT_EQ(0, g_Upgrade.m_bAllUpdated);
  EXPECT_EQ(0u, FlashWrites());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ("FAIL", window_.Cell(i, result_col::kUpgradeUpdate));
    EXPECT_EQ(0, Host(i).ucFwUpdateResult);
    EXPECT_EQ(0u, Board(static_cast<uint8_t>(i + 1))->FlashEraseCount());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, BadFirmwareFileTest,
    ::testing::Values(BadFileCase{"Missing", fw::ImageCorruption::None, false, true,
                                  "Open Frimware bin file Failed!!["},
                      BadFileCase{"Truncated", fw::ImageCorruption::Truncate, false, false,
                                  "Get_Version_From_File Failed!!(-3)\n"},
                      BadFileCase{"CodeChecksumLies", fw::ImageCorruption::CodeChecksum, false,
                                  false, "Get_Version_From_File Failed!!(-3)\n"},
                      // A family B file is valid, but no board of the station is of that family.
                      BadFileCase{"OtherFamily", fw::ImageCorruption::None, true, false,
                                  "Host[0],[FW Update ]--> [FAIL]!!\r\n"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(UpgradeTest, ChipTypeOfOneBoardDiffersItIsNotProgrammed) {
  Station(ThreeBoards(R"(, "chip_code": "0x20")"));
  WriteImage({});
  EXPECT_TRUE(g_Upgrade.RunFirmwareUpgrade(PAGE_UPGRADE, ITEM_FW_UPDATE | ITEM_FW_CHECK));
  EXPECT_EQ("FAIL", window_.Cell(1, result_col::kUpgradeUpdate));
  EXPECT_EQ("FAIL", window_.Cell(1, result_col::kUpgradeCheck));
  EXPECT_EQ(0u, Board(2)->FlashEraseCount());
  EXPECT_GT(Board(1)->FlashEraseCount(), 0u);
  EXPECT_EQ("PASS", window_.Cell(2, result_col::kUpgradeCheck));
  const auto lines = LogLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "\r\nUpgrade::FWThreadFun:#:  Chip Type(FF) is not equal to Firmware "
                      "Type(0) , dwErrorCode 0"),
            lines.end());
}

TEST_F(UpgradeTest, CheckOnlyProgramsNothingButBuildsTheRomAndCompares) {
  Station(ThreeBoards());
  fw::ImageSpec desc;
  desc.version = {0x01, 0x01, 0x01, 0x01, 0x01, 0x01};  // what the boards already run
  WriteImage(desc);
  g_Ini.fw_update_enable = 0;
  g_Ini.subsys_enable = 1;
  g_Ini.svid = "0000";  // the station's default IDs
  g_Ini.ssid = "0000";
  EXPECT_TRUE(g_Upgrade.RunFirmwareUpgrade(PAGE_UPGRADE, ITEM_FW_CHECK));
  EXPECT_EQ(0u, FlashWrites());
  EXPECT_TRUE(std::filesystem::exists(work_.File("Config_010101_01_01_01.rom")));
  EXPECT_EQ(1, g_Upgrade.m_bAllChecked);
  EXPECT_EQ(0, g_Upgrade.m_bAllUpdated);  // only counted when the update is enabled
  EXPECT_EQ("PASS", window_.Cell(0, result_col::kUpgradeCheck));

  // Another ID fails the check of every host.
  g_Ini.ssid = "0001";
  g_Upgrade.vResetRunState();
  EXPECT_TRUE(g_Upgrade.RunFirmwareUpgrade(PAGE_UPGRADE, ITEM_FW_CHECK));
  EXPECT_EQ(0, g_Upgrade.m_bAllChecked);
  EXPECT_EQ("FAIL", window_.Cell(2, result_col::kUpgradeCheck));
}

// A re-read that fails must not let the identity read before the update pass the check.
TEST_F(UpgradeTest, FailedReReadFailsTheCheck) {
  Station(ThreeBoards(
      R"(, "faults": [{"effect": "error", "command": "0x40", "space": 8, "after": 1}])"));
  fw::ImageSpec desc;
  desc.version = {0x01, 0x01, 0x01, 0x01, 0x01, 0x01};
  WriteImage(desc);
  g_Ini.fw_update_enable = 0;
  EXPECT_TRUE(g_Upgrade.RunFirmwareUpgrade(PAGE_UPGRADE, ITEM_FW_CHECK));
  EXPECT_EQ("FAIL", window_.Cell(1, result_col::kUpgradeCheck));
  EXPECT_EQ(0, Host(1).ucFwCheckResult);
  EXPECT_EQ("PASS", window_.Cell(0, result_col::kUpgradeCheck));
}

TEST_F(UpgradeTest, UsbDeviceBelowAHostUnattendedGivesUpAtTheLimit) {
  Station(R"({"boards": [{"location": "1:0:0", "usb": [{"port": 3}]}]})", 0.001);
  WriteImage({});
  g_Ini.check_downstream_usb_enable = 1;
  window_.silent = true;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(g_Upgrade.RunFirmwareUpgrade(PAGE_MAIN, ITEM_FW_UPDATE));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(0u, out.find("Found a USB Device Connected , Please Remove it !!\r\n")) << out;
  EXPECT_EQ("FAIL", window_.Cell(0, result_col::kMainUpdate));
  EXPECT_EQ(0u, FlashWrites());
}

TEST_F(UpgradeTest, EmptyHostTableEndsAtOnce) {
  Station(ThreeBoards());
  g_Utility.m_ucHostCount = 0;
  WriteImage({});
  EXPECT_TRUE(g_Upgrade.RunFirmwareUpgrade(PAGE_UPGRADE, ITEM_FW_UPDATE));
  EXPECT_EQ(1, g_Upgrade.m_bAllDone);
  EXPECT_EQ(0u, FlashWrites());
}

TEST_F(UpgradeTest, PageButtonRunsPageOneFromTheListSelection) {
  Station(ThreeBoards());
  WriteImage({}, "listed.bin");
  g_Ini.fw_binary_name = "listed.bin";
  g_Upgrade.vSetGUIByINI();
  g_Upgrade.OnBnClickedButtonFirmwareUpgrade();
  EXPECT_EQ(1, window_.page_runs);
  g_Upgrade.vJoinPageRun();
  EXPECT_EQ(1, g_Upgrade.m_bAllUpdated);
  EXPECT_EQ("PASS", window_.Cell(2, result_col::kUpgradeUpdate));

  // With the page disabled (a run going on, the locked window) the button starts nothing.
  g_Upgrade.vDisableALLGUI();
  g_Upgrade.OnBnClickedButtonFirmwareUpgrade();
  EXPECT_EQ(1, window_.page_runs);
}

// With Sub_Sys on, an SVID field left empty (a mistyped character empties it) would be
// programmed as 0000: the page's button refuses the run with its message.
TEST_F(UpgradeTest, PageButtonRefusesSubSysIdsThatAreNotHex) {
  Station(ThreeBoards());
  WriteImage({}, "listed.bin");
  g_Ini.fw_binary_name = "listed.bin";
  g_Ini.subsys_enable = 1;
  g_Ini.ssid = "0042";
  g_Upgrade.vSetGUIByINI();
  CaptureSink sink;
  SetMessageSink(&sink);
  g_Upgrade.OnBnClickedButtonFirmwareUpgrade();
  SetMessageSink(nullptr);
  g_Upgrade.vJoinPageRun();
  EXPECT_EQ(0, window_.page_runs);
  EXPECT_EQ(0u, FlashWrites());
  ASSERT_EQ(sink.texts.size(), 1u);
  EXPECT_EQ(sink.texts[0],
            "Sub_Sys is checked, but SVID [] is not 1 to 4 hexadecimal digits: nothing was run!!");
}

// Browsing: a known path (any letter case) only changes the selection; the list keeps five.
TEST_F(UpgradeTest, FirmwareListKeepsFiveNewestFirst) {
  for (const char* name : {"a.bin", "b.bin", "c.bin", "d.bin", "e.bin", "f.bin"})
    work_.Write(name, "x");
  g_Upgrade.m_FirmwareList.clear();
  for (const char* name : {"a.bin", "b.bin", "c.bin", "d.bin", "e.bin"})
    ASSERT_TRUE(g_Upgrade.OnBnClickedButtonFirmwareBrowse(work_.File(name)));
  ASSERT_TRUE(g_Upgrade.OnBnClickedButtonFirmwareBrowse(work_.File("f.bin")));
  EXPECT_EQ(5u, g_Upgrade.m_FirmwareList.size());
  EXPECT_EQ(work_.File("f.bin"), g_Upgrade.m_FirmwareList.front());
  EXPECT_EQ(work_.File("b.bin"), g_Upgrade.m_FirmwareList.back());
  const auto before = g_Upgrade.m_FirmwareList;
  std::string upper = work_.File("C.BIN");
  work_.Write("C.BIN", "x");
  ASSERT_TRUE(g_Upgrade.OnBnClickedButtonFirmwareBrowse(upper));
  EXPECT_EQ(before, g_Upgrade.m_FirmwareList);
  EXPECT_EQ(upper, g_Ini.fw_binary_name);
  // The list as it was, then nothing (the path was known).
  std::string expected;
  for (const auto& e : before)
    expected += e + "\r\n";
  EXPECT_EQ(expected, work_.Read(kBrowsedListFileName));
  EXPECT_FALSE(g_Upgrade.OnBnClickedButtonFirmwareBrowse(work_.File("none.bin")));
}

}  // namespace
}  // namespace nvl::test

namespace nvl::test {
namespace {

// A board whose commands are slow but succeed outlasts the 200-second limit: the run ends there,
// the other hosts keep their results, the late worker publishes nothing, and a second run takes
// the upgrade lock at once and passes.
TEST_F(UpgradeTest, TimeLimitStopsTheSlowBoardAndTheNextRunTakesTheLock) {
  Station(ThreeBoards(R"(, "faults": [{"effect": "delay", "command": "0x1E", "ms": 2000}])"),
          0.001);
  WriteImage({});
  g_Ini.fw_check_enable = 0;
  window_.silent = true;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(g_Upgrade.RunFirmwareUpgrade(PAGE_UPGRADE, ITEM_FW_UPDATE));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Firmware Update Time Out, Fail!!!\r\n"), std::string::npos) << out;
  EXPECT_EQ(1, g_Upgrade.m_bAllDone);
  EXPECT_EQ(0, g_Upgrade.m_bAllUpdated);
  EXPECT_EQ("Fail", window_.Cell(1, result_col::kUpgradeUpdate));
  EXPECT_EQ(CELL_FAIL, window_.Colour(1, result_col::kUpgradeUpdate));
  EXPECT_EQ(0, Host(1).ucFwUpdateResult);
  // A board flashed before the slow one took the lock keeps its PASS; one still waiting for the
  // lock at the limit was stopped with it.  Cell and host result always agree.
  for (int i : {0, 2}) {
    SCOPED_TRACE(i);
    const std::string cell = window_.Cell(i, result_col::kUpgradeUpdate);
    EXPECT_TRUE(cell == "PASS" || cell == "Fail") << cell;
    EXPECT_EQ(cell == "PASS", Host(i).ucFwUpdateResult == 1);
  }
  const uint64_t commands_after_run = Board(2)->CommandCount();

  // The next run, without the slow board in the table, passes at once (with the usual margin
  // below its limit).
  Clock::SetTimeScale(0.02);
  g_Upgrade.vResetRunState();
  g_Utility.m_HostInfo[1].ucIndex = HOST_INDEX_NONE;
  EXPECT_TRUE(g_Upgrade.RunFirmwareUpgrade(PAGE_UPGRADE, ITEM_FW_UPDATE));
  EXPECT_EQ("PASS", window_.Cell(0, result_col::kUpgradeUpdate));
  EXPECT_EQ("PASS", window_.Cell(2, result_col::kUpgradeUpdate));
  EXPECT_EQ(FW_SLOT_ABSENT, g_Upgrade.ucSlotState(1));
  // The stopped worker sent nothing after its run ended.
  EXPECT_EQ(commands_after_run, Board(2)->CommandCount());
  EXPECT_EQ("Fail", window_.Cell(1, result_col::kUpgradeUpdate));
}

}  // namespace
}  // namespace nvl::test

namespace nvl::test {
namespace {

// A worker that has not finished at the limit fails everywhere, even when its board's flash
// ended just before: its first identity read after the flash is held until its stop, so the
// limit comes between the end of the flash and the worker's verdict.
TEST_F(UpgradeTest, AWorkerNotFinishedAtTheLimitFailsEverywhereThoughItsFlashEnded) {
  Station(R"({"boards": [{"location": "1:0:0", "firmware_version": "010101_01_01_01"}]})", 0.01);
  WriteImage({});
  std::atomic<bool> held{false};
  io()->SetCommandHook([&held](uint8_t, uint8_t command, uint8_t space) {
    if (command != CMD_READ || space != SPACE_DATA || held.exchange(true)) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!Clock::StopRequested() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  const BoardTraces traces{std::make_shared<BoardTrace>()};
  window_.silent = true;
  testing::internal::CaptureStdout();
  const bool finished =
      g_Upgrade.RunFirmwareUpgrade(PAGE_UPGRADE, ITEM_FW_UPDATE | ITEM_FW_CHECK, traces);
  const std::string out = testing::internal::GetCapturedStdout();
  io()->SetCommandHook(nullptr);
  EXPECT_FALSE(finished);
  ASSERT_TRUE(held);
  // The flash had ended: programmed, protected again, the controller restarted.
  EXPECT_EQ(1u, Board(1)->BootCount());
  EXPECT_EQ(0x9C, Board(1)->FlashStatus());
  // The console, the cells, the host's results (the daily log's) and the record agree.
  EXPECT_NE(out.find("Firmware Update Time Out, Fail!!!\r\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("[PASS]"), std::string::npos) << out;
  EXPECT_EQ("Fail", window_.Cell(0, result_col::kUpgradeUpdate));
  EXPECT_EQ("Fail", window_.Cell(0, result_col::kUpgradeCheck));
  EXPECT_EQ(0, Host(0).ucFwUpdateResult);
  EXPECT_EQ(0, Host(0).ucFwCheckResult);
  EXPECT_EQ("", Host(0).strFWFileName);  // no file named beside a FAIL
  EXPECT_EQ(0, g_Upgrade.m_bAllUpdated);
  const std::vector<TracedItem> items = traces[0]->Items();
  ASSERT_EQ(1u, items.size());
  EXPECT_EQ("fw_update", items[0].name);
  EXPECT_NE(0, items[0].code);
}

struct StopCase {
  const char* name;
  bool limit;  // the run's time limit; else the safe stop, asked at the first 8-byte write
  bool parallel;
  bool poll = false;  // the station's flash status polling
};

void PrintTo(const StopCase& c, std::ostream* os) {
  *os << c.name;
}

class UpgradeStopTest : public UpgradeTest, public ::testing::WithParamInterface<StopCase> {};

// Every board's 8-byte writes are slow.  At the stop a board being written is protected again
// between two writes; a board whose worker was still waiting for the upgrade lock is left as it
// was (no identification, unprotect or protect).  Every host reads FAIL.
TEST_P(UpgradeStopTest, BoardsBegunAreProtectedAgainTheOthersAreLeftAlone) {
  const StopCase& c = GetParam();
  std::string json = R"({"boards": [)";
  for (int bus = 1; bus <= 3; ++bus) {
    json += (bus > 1 ? "," : "") + std::string(R"({"location": ")") + std::to_string(bus) +
            R"(:0:0", "firmware_version": "010101_01_01_01", "faults": [{"effect": "delay", )"
            R"("command": "0x1E", "ms": 2000}]})";
  }
  Station(json + "]}", c.limit ? 0.01 : 0.02);
  WriteImage({});
  g_Ini.parallel_boards_enable = c.parallel ? 1 : 0;
  if (c.poll) setenv(kFlashStatusPollVariable, "1", 1);
  if (!c.limit) {
    io()->SetCommandHook([](uint8_t, uint8_t command, uint8_t) {
      if (command == CMD_SPI_WRITE8) g_Upgrade.vRequestSafeStop();
    });
  }
  EXPECT_EQ(!c.limit, g_Upgrade.RunFirmwareUpgrade(PAGE_UPGRADE, ITEM_FW_UPDATE | ITEM_FW_CHECK));
  io()->SetCommandHook(nullptr);
  if (c.poll) {
    EXPECT_FALSE(CommandsOf(CMD_READ_FLASH_STATUS).empty());
  }

  std::set<uint8_t> begun;  // boards that were sent any flash command
  for (uint8_t command : {CMD_SPI_SETUP, CMD_SPI_OPCODE, CMD_SPI_WRITE_STATUS}) {
    for (uint8_t bus : io()->BusesOf(command))
      begun.insert(bus);
  }
  if (c.parallel) {
    EXPECT_FALSE(begun.empty());
  } else {
    EXPECT_EQ(1u, begun.size());
  }
  size_t protected_again = 0;
  for (const std::string& line : LogLines()) {
    if (line.find("update stopped, the flash is protected again") != std::string::npos)
      ++protected_again;
    EXPECT_EQ(line.find("failed ("), std::string::npos) << line;
  }
  EXPECT_EQ(begun.size(), protected_again);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const uint8_t bus = static_cast<uint8_t>(i + 1);
    EXPECT_EQ(CELL_FAIL, window_.Colour(i, result_col::kUpgradeUpdate));
    EXPECT_EQ(0, Host(i).ucFwUpdateResult);
    EXPECT_EQ("", Host(i).strFWFileName);
    EXPECT_EQ(0u, Board(bus)->BootCount());
    // The chips power on unprotected (0x00): begun, a board ends protected; never begun, as it was.
    EXPECT_EQ(begun.count(bus) ? 0x9C : 0x00, Board(bus)->FlashStatus());
  }
}

struct RefusedImageCase {
  const char* name;
  fw::ImageFamily family;
  std::string board;  // the board's fields besides its location
  uint32_t padding;
};

void PrintTo(const RefusedImageCase& c, std::ostream* os) {
  *os << c.name;
}

class RefusedImageTest : public UpgradeTest,
                         public ::testing::WithParamInterface<RefusedImageCase> {};

// Identification unprotects the flash; an image the board's flash cannot take is refused after
// it, and the board must not be left unprotected (its chip powers on unprotected, 0x00).
TEST_P(RefusedImageTest, TheRefusedBoardIsProtectedAgain) {
  const RefusedImageCase& c = GetParam();
  Station(R"({"boards": [{"location": "1:0:0", )" + c.board + "}]}");
  fw::ImageSpec desc;
  desc.family = c.family;
  desc.version[3] = 'P';  // a family B image's chip letter: chip type 0, the board's (0x50)
  WriteImage(desc);
  if (c.padding > 0) {
    desc.padding = c.padding;
    auto built = fw::BuildImage(desc);
    ASSERT_TRUE(built.has_value());
    work_.Write("fw.bin", std::string(built->bytes.begin(), built->bytes.end()));
  }
  EXPECT_TRUE(g_Upgrade.RunFirmwareUpgrade(PAGE_UPGRADE, ITEM_FW_UPDATE));
  ASSERT_GT(FlashWrites(), 0u);  // identified: the flash was unprotected
  EXPECT_EQ(0, Host(0).ucFwUpdateResult);
  EXPECT_EQ("FAIL", window_.Cell(0, result_col::kUpgradeUpdate));
  EXPECT_EQ(0x9C, Board(1)->FlashStatus());
}

INSTANTIATE_TEST_SUITE_P(
    Images, RefusedImageTest,
    ::testing::Values(RefusedImageCase{"FamilyBImageOnA64KBFlash", fw::ImageFamily::B,
                                       R"("family": "B", "chip_code": "0x50",
                                           "flash": {"id": "C2 20 10", "size": 65536})",
                                       0},
                      RefusedImageCase{"ImageLongerThanTheFlash", fw::ImageFamily::A,
                                       R"("flash": {"id": "C2 20 10", "size": 65536})", 70000}),
    [](const auto& p) { return std::string(p.param.name); });

INSTANTIATE_TEST_SUITE_P(Stops, UpgradeStopTest,
                         ::testing::Values(StopCase{"TimeLimitOneAfterTheOther", true, false},
                                           StopCase{"TimeLimitInParallel", true, true},
                                           StopCase{"SafeStopOneAfterTheOther", false, false},
                                           StopCase{"SafeStopInParallel", false, true},
                                           StopCase{"TimeLimitPolledInParallel", true, true, true},
                                           StopCase{"SafeStopPolledOneAfterTheOther", false, false,
                                                    true}),
                         [](const auto& p) { return std::string(p.param.name); });

// With flash status polling the stage keeps none of its fixed waits: no 500 ms restart settle or
// wait after the flash, no 250 ms after the update, no 200 ms looks of the runner; the fixed
// waits keep them all.  Every board passes either way.
class UpgradeStageWaitsTest : public UpgradeTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UpgradeStageWaitsTest, PollingLeavesOutTheStagesFixedWaits) {
  const bool poll = GetParam();
  Station(ThreeBoards());
  WriteImage({});
  if (poll) setenv(kFlashStatusPollVariable, "1", 1);
  std::mutex mutex;
  std::multiset<int64_t> sleeps;
  Clock::SetSleepObserver([&](int64_t ms) {
    std::lock_guard lock(mutex);
    sleeps.insert(ms);
  });
  const bool ran = g_Upgrade.RunFirmwareUpgrade(PAGE_UPGRADE, ITEM_FW_UPDATE | ITEM_FW_CHECK);
  Clock::SetSleepObserver(nullptr);
  EXPECT_TRUE(ran);
  EXPECT_EQ(1, g_Upgrade.m_bAllUpdated);
  EXPECT_EQ(1, g_Upgrade.m_bAllChecked);
  for (int64_t wait :
       {kMcuRestartSettleMs, kUpgradeAfterFlashMs, kUpgradeAfterUpdateMs, kUpgradePollMs}) {
    SCOPED_TRACE(wait);
    EXPECT_EQ(!poll, sleeps.count(wait) > 0);
  }
}

INSTANTIATE_TEST_SUITE_P(FlashStatusPolling, UpgradeStageWaitsTest, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "On" : "Off"; });

// Polling on, a board whose controller does not come back after the update's restart fails its
// update (and so its check) with the time-out code, within the restart's limit, long before the
// run's; the other boards pass.
TEST_F(UpgradeTest, PolledBoardWhoseControllerDoesNotComeBackFails) {
  Station(ThreeBoards(R"(, "restart_ms": [4000000, 4000000])"));
  WriteImage({});
  setenv(kFlashStatusPollVariable, "1", 1);
  const nvl::BoardTraces traces = {nullptr, std::make_shared<nvl::BoardTrace>(), nullptr};
  EXPECT_TRUE(g_Upgrade.RunFirmwareUpgrade(PAGE_UPGRADE, ITEM_FW_UPDATE | ITEM_FW_CHECK, traces));
  EXPECT_EQ(0, g_Upgrade.m_bAllUpdated);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const bool away = i == 1;
    EXPECT_EQ(away ? "FAIL" : "PASS", window_.Cell(i, result_col::kUpgradeUpdate));
    EXPECT_EQ(away ? "FAIL" : "PASS", window_.Cell(i, result_col::kUpgradeCheck));
    EXPECT_EQ(away ? 0 : 1, Host(i).ucFwUpdateResult);
    EXPECT_EQ(away ? "" : work_.File("fw.bin"), Host(i).strFWFileName);
    EXPECT_EQ(1u, Board(static_cast<uint8_t>(i + 1))->BootCount());
  }
  const std::vector<TracedItem> items = traces[1]->Items();
  ASSERT_EQ(1u, items.size());
  EXPECT_EQ("fw_update", items[0].name);
  EXPECT_EQ(kIoErrTimeout, items[0].code);
}

}  // namespace
}  // namespace nvl::test
