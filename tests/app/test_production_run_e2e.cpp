// The unattended production run of the executable on simulated stations with memory: a firmware
// run whose result a second process reads back, a run stopped by SIGTERM or killed mid-write, the
// station lock, and the runs that must not pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/run_record.h"
#include "config/ini.h"
#include "discovery/pci_scan.h"
#include "discovery/run_window.h"
#include "discovery/utility.h"
#include "firmware/image_builder.h"
#include "hw/nvlio.h"
#include "hw/sim/station.h"
#include "platform/clock.h"
#include "porttest/fun_test.h"
#include "support/firmware_station.h"
#include "support/recording_window.h"
#include "support/sim_fixture.h"

namespace nvl::test {
namespace {

// The firmware run's boards, keeping their flash between runs.
std::string TwoBoards(const std::string& second_extra = "") {
  return TwoFirmwareBoards(second_extra, true);
}

// Fields of a daily log line.
constexpr size_t kSltField = 9, kFirstPortField = 11, kUpdateField = 17, kFileField = 18;

// The firmware run's settings, with the boards programmed at once when `parallel`.
std::string FirmwareRunSettings(bool parallel) {
  std::string s = kFirmwareRunSettings;
  if (parallel) s.insert(s.find("[fw]"), "parallel_boards_enable=1\r\n");
  return s;
}

class ProductionRunTest : public ::testing::Test {
 protected:
  void SetUp() override { WriteFirmwareRunFolder(st_.dir()); }

  // The daily log files of the station folder, concatenated.
  std::string DailyLog() const {
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(st_.dir().path()))
      if (e.path().extension() == ".log") all += ReadFile(e.path().string());
    return all;
  }
  // Its lines (the header first), each as its tab-separated fields.
  std::vector<std::vector<std::string>> DailyLogLines() const {
    const std::string log = DailyLog();
    std::vector<std::vector<std::string>> lines;
    for (size_t at = 0, nl; (nl = log.find("\r\n", at)) != std::string::npos; at = nl + 2) {
      std::vector<std::string> fields;
      for (size_t from = at;;) {
        const size_t tab = log.find('\t', from);
        if (tab == std::string::npos || tab > nl) {
          fields.push_back(log.substr(from, nl - from));
          break;
        }
        fields.push_back(log.substr(from, tab - from));
        from = tab + 1;
      }
      lines.push_back(fields);
    }
    return lines;
  }
  // Settings of the firmware run with `key` set to `value`.
  static std::string Set(std::string settings, const std::string& key, const std::string& value) {
    const size_t at = settings.find(key + "=");
    settings.replace(at, settings.find("\r\n", at) - at, key + "=" + value);
    return settings;
  }

  StationDir st_;
};

TEST_F(ProductionRunTest, FirmwareRunThatASecondProcessReadsBack) {
  st_.WriteStation(TwoBoards());
  const ProcessResult r = st_.Run({"/A", "/S"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Testing Item [1]-->FW Update\r\nTesting Item [2]-->FW Check\r\n"),
            std::string::npos)
      << r.out;
  for (const char* line :
       {"Host[0],[FW Update ]--> [PASS]!!\r\n", "Host[1],[FW Check ]--> [PASS]!!\r\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - 14), "ErroCode [0]\r\n") << r.out;
  const std::string log = DailyLog();
  EXPECT_NE(log.find("\tPASS\t" + st_.dir().File("fw.bin") + "\r\n"), std::string::npos) << log;

  // The boards kept what was programmed.
  EXPECT_EQ(st_.Run({"/S", "/T", "241212_01_02_03"}).status, 0);
  const ProcessResult ids = st_.Run({"/S", "/I", "1234/1d6b"});
  EXPECT_EQ(ids.status, 0) << ids.out << ids.err;
}

// /A without /S runs as the window's Start would: with a display the window shows the run and
// ends the process with its code; without one the run goes on unseen and ends the same way.
class AutoRunWithoutSilentTest : public ProductionRunTest,
                                 public ::testing::WithParamInterface<bool> {};

TEST_P(AutoRunWithoutSilentTest, EndsWithTheRunsCodeWithOrWithoutADisplay) {
  st_.WriteStation(TwoBoards());
  RunOptions o;
  if (GetParam()) o.env["QT_QPA_PLATFORM"] = "offscreen";
  const ProcessResult r = st_.Run({"/A"}, o);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err.find("no display"), std::string::npos) << r.err;
  EXPECT_NE(DailyLog().find("\tPASS\t" + st_.dir().File("fw.bin") + "\r\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Display, AutoRunWithoutSilentTest, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "Offscreen" : "None"; });

TEST_F(ProductionRunTest, OneToolPerStation) {
  // A slow board keeps the first tool busy while the second one starts.
  st_.WriteStation(TwoBoards(R"(, "faults": [{"effect": "delay", "command": "0x1E", "ms": 50}])"));
  RunOptions first;
  first.env["NVL_TIME_SCALE"] = "0.1";
  std::string out_second;
  int status_second = -1;
  std::thread second([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const ProcessResult r = st_.Run({"/S", "/D"});
    status_second = r.status;
    out_second = r.err;
  });
  const ProcessResult r = st_.Run({"/A", "/S"}, first);
  second.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(status_second, 1);
  EXPECT_NE(out_second.find("in use by process"), std::string::npos) << out_second;
}

TEST_F(ProductionRunTest, SigtermMidWriteProtectsTheFlashAndTheNextRunProgramsIt) {
  st_.WriteStation(TwoBoards(R"(, "faults": [{"effect": "delay", "command": "0x1E", "ms": 100}])"));
  RunOptions o;
  o.env["NVL_TIME_SCALE"] = "0.1";
  o.term_after_ms = 1500;  // the second board is being written then
  const ProcessResult r = st_.Run({"/A", "/S"}, o);
  EXPECT_NE(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("stopping the run at the next safe point"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("Host[1],[FW Update ]--> [FAIL]!!"), std::string::npos) << r.out;
  EXPECT_NE(DailyLog().find("\tFAIL\t"), std::string::npos);

  {
    // What the board kept: its flash protected again.
    sim::Station station(st_.dir().File("station.json"));
    std::string error;
    ASSERT_TRUE(station.Open(error)) << error;
    EXPECT_EQ(0x9C, station.Board({5, 0, 0})->FlashStatus());
  }

  st_.WriteStation(TwoBoards());
  const ProcessResult again = st_.Run({"/A", "/S"});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(st_.Run({"/S", "/T", "241212_01_02_03"}).status, 0);
}

// Flash status polling (NVL_FLASH_STATUS_POLL=1) on a board whose erase takes 4 s, longer than
// the 1.5 s the fixed waits give an erase: the run passes, the image is verified and kept, the
// flash protected again.  With the fixed waits the same board fails its read-back.
TEST_F(ProductionRunTest, StatusPollingProgramsAChipSlowerThanTheFixedWaits) {
  const std::string slow = R"(, "flash": {"busy": {"erase_ms": [4000, 4000]}})";
  st_.WriteStation(TwoBoards(slow));
  RunOptions o;
  o.env["NVL_FLASH_STATUS_POLL"] = "1";
  const ProcessResult r = st_.Run({"/A", "/S"}, o);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Host[1],[FW Update ]--> [PASS]!!"), std::string::npos) << r.out;
  EXPECT_NE(DailyLog().find("\tPASS\t" + st_.dir().File("fw.bin") + "\r\n"), std::string::npos);
  {
    sim::Station station(st_.dir().File("station.json"));
    std::string error;
    ASSERT_TRUE(station.Open(error)) << error;
    EXPECT_EQ(0x9C, station.Board({3, 0, 0})->FlashStatus());
    EXPECT_EQ(0x9C, station.Board({5, 0, 0})->FlashStatus());
  }
  // What the boards kept boots as the new firmware with the station's IDs.
  EXPECT_EQ(st_.Run({"/S", "/T", "241212_01_02_03"}).status, 0);
  EXPECT_EQ(st_.Run({"/S", "/I", "1234/1d6b"}).status, 0);

  RunOptions slower;  // the erase outlasts the fixed waits by 250 ms of real time
  slower.env["NVL_TIME_SCALE"] = "0.1";
  const ProcessResult fixed = st_.Run({"/A", "/S"}, slower);
  EXPECT_NE(fixed.status, 0);
  EXPECT_NE(fixed.out.find("Host[1],[FW Update ]--> [FAIL]!!"), std::string::npos) << fixed.out;
  EXPECT_EQ(fixed.out.find("Host[1],[FW Update ]--> [PASS]!!"), std::string::npos) << fixed.out;
}

// A SIGTERM while a section of slow 8-byte writes is being written (an image of 61 KB, one
// section of more than 300 station seconds) stops it between two writes, long before the run's
// limit: the board being written is protected again, a board still waiting for its turn is
// never touched, with the boards one after the other or at once.
class SigtermSlowWriteTest : public ProductionRunTest,
                             public ::testing::WithParamInterface<bool> {};

TEST_P(SigtermSlowWriteTest, StopsBetweenTwoWritesAndProtectsOnlyTheBoardsBegun) {
  const bool parallel = GetParam();
  fw::ImageSpec image;
  image.version = {0x24, 0x12, 0x12, 0x01, 0x02, 0x03};
  image.padding = 0xF000;
  auto built = fw::BuildImage(image);
  ASSERT_TRUE(built.has_value());
  st_.dir().Write("fw.bin", std::string(built->bytes.begin(), built->bytes.end()));
  st_.dir().Write("NVL7310MPTool.ini", FirmwareRunSettings(parallel));
  const std::string slow = R"(, "faults": [{"effect": "delay", "command": "0x1E", "ms": 40}])";
  st_.WriteStation(R"({"memory": "station.mem", "boards": [
    {"location": "3:0:0", "firmware_version": "010101_01_01_01")" +
                   slow + R"(},
    {"location": "5:0:0", "firmware_version": "010101_01_01_01")" +
                   slow + "}]}");
  RunOptions o;
  o.env["NVL_TIME_SCALE"] = "0.02";  // the limit is 4 s away, the section's writes 6 s
  o.term_after_ms = 1500;
  const ProcessResult r = st_.Run({"/A", "/S"}, o);
  EXPECT_NE(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("stopping the run at the next safe point"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("Firmware Update Time Out"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("[PASS]"), std::string::npos) << r.out;

  sim::Station station(st_.dir().File("station.json"));
  std::string error;
  ASSERT_TRUE(station.Open(error)) << error;
  std::vector<int> status = {station.Board({3, 0, 0})->FlashStatus(),
                             station.Board({5, 0, 0})->FlashStatus()};
  std::sort(status.begin(), status.end());
  // Both chips power on unprotected (0x00).
  const std::vector<int> expected =
      parallel ? std::vector<int>{0x9C, 0x9C} : std::vector<int>{0x00, 0x9C};
  EXPECT_EQ(status, expected);
}

INSTANTIATE_TEST_SUITE_P(Boards, SigtermSlowWriteTest, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "InParallel" : "OneAfterTheOther"; });

TEST_F(ProductionRunTest, KilledMidWriteLeavesAMemoryThatLoadsAndTheNextRunProgramsIt) {
  st_.WriteStation(TwoBoards(R"(, "faults": [{"effect": "delay", "command": "0x1E", "ms": 100}])"));
  RunOptions o;
  o.env["NVL_TIME_SCALE"] = "0.1";
  o.term_after_ms = 1500;  // the second board is being written then
  o.term_signal = SIGKILL;
  const ProcessResult r = st_.Run({"/A", "/S"}, o);
  EXPECT_EQ(r.status, -1) << r.out << r.err;
  EXPECT_EQ(r.out.find("Host[1],[FW Update ]--> [PASS]"), std::string::npos) << r.out;

  st_.WriteStation(TwoBoards());
  const ProcessResult again = st_.Run({"/A", "/S"});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("Host[1],[FW Check ]--> [PASS]!!\r\n"), std::string::npos) << again.out;
  EXPECT_EQ(st_.Run({"/S", "/T", "241212_01_02_03"}).status, 0);
}

// A command-line job stopped before it ends has no result: it must not end with 0, which a
// station script reads as a matching version.
TEST_F(ProductionRunTest, ACompareStoppedBeforeItEndsDoesNotEndWithZero) {
  // Every command of the second board takes 2 s, within the mailbox's wait.
  st_.WriteStation(TwoBoards(R"(, "faults": [{"effect": "delay", "ms": 2000}])"));
  RunOptions o;
  o.env["NVL_TIME_SCALE"] = "1";
  o.term_after_ms = 1000;  // the second board is still being read then
  const ProcessResult r = st_.Run({"/S", "/T", "010101_01_01_01"}, o);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out.find("ErroCode"), std::string::npos) << r.out;
}

struct EndCase {
  const char* name;
  std::string station;
  bool settings;
  int status;
  std::string line;
};

class UnattendedEndTest : public ProductionRunTest,
                          public ::testing::WithParamInterface<EndCase> {};

TEST_P(UnattendedEndTest, EndsWithItsCodeBeforeAnyBoardIsTouched) {
  const auto& c = GetParam();
  st_.WriteStation(c.station);
  if (!c.settings) std::filesystem::remove(st_.dir().File("NVL7310MPTool.ini"));
  const ProcessResult r = st_.Run({"/A", "/S"});
  EXPECT_EQ(r.status, c.status) << r.out;
  EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Testing Item"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, UnattendedEndTest,
    ::testing::Values(EndCase{"NoHost", R"({"boards": []})", true, 252,
                              "No target host found, nothing was run!!\r\nErroCode [-4]\r\n"},
                      EndCase{"SettingsMissing", TwoBoards(), false, 255,
                              "Setting file failed!!...\r\nErroCode [-1]\r\n"}),
    [](const auto& p) { return std::string(p.param.name); });

struct SignalLineCase {
  const char* name;
  std::string connector;  // Port 1 of both boards
  int status;
  std::string line;
};

class SignalLineRunTest : public ProductionRunTest,
                          public ::testing::WithParamInterface<SignalLineCase> {};

TEST_P(SignalLineRunTest, EndsWithTheFailureValuesLowByte) {
  const SignalLineCase& c = GetParam();
  st_.WriteStation(R"({"memory": "station.mem", "boards": [
    {"location": "3:0:0", "connectors": [)" +
                   c.connector + R"(]},
    {"location": "5:0:0", "connectors": [)" +
                   c.connector + "]}]}");
  const ProcessResult r = st_.Run({"/S", "/G", "14"});
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  EXPECT_NE(r.out.find("Testing Item [3]-->Signal Line Test\r\n"), std::string::npos) << r.out;
  for (const char* host : {"Host[0],", "Host[1],"})
    EXPECT_NE(r.out.find(host + c.line), std::string::npos) << r.out;
  const std::string end = "ErroCode [" + std::to_string(c.status) + "]\r\n";
  ASSERT_GE(r.out.size(), end.size());
  EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end) << r.out;
  // The day's record has both boards.
  const std::string log = DailyLog();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Boards, SignalLineRunTest,
    ::testing::Values(
        // The SuperSpeed port never connects: -9, whose low byte 0xF7 is the exit code.
        SignalLineCase{"NothingPlugged", "", 247,
                       "[ Signal Line Test(USB 3.1, Port 1)  ]--> [FAIL]!!\r\n"},
        SignalLineCase{"TenGigabitPartner", R"({"link": "10G"})", 0,
                       "[Signal Line Test(USB 3.1, Port 1)]--> [PASS]!!\r\n"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(ProductionRunTest, OnTheTestPageOnlyThePortTestsRun) {
  st_.dir().Write("NVL7310MPTool.ini", Set(kFirmwareRunSettings, "init_main", "2"));
  st_.WriteStation(R"({"boards": [{"location": "3:0:0", "firmware_version": "010101_01_01_01",
      "connectors": [{"link": "10G"}]}]})");
  const ProcessResult r = st_.Run({"/S", "/G", "14"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Testing Item [1]-->Signal Line Test\r\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("FW Update"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Host[0],[Signal Line Test(USB 3.1, Port 1)]--> [PASS]!!"),
            std::string::npos)
      << r.out;
  // The day's record has no update for the board (fw_update_enable=1 does not put one in a
  // Test-page run): its Update field is blank, not FAIL.
  const auto lines = DailyLogLines();
  ASSERT_EQ(lines.size(), 2u);
  ASSERT_GT(lines[1].size(), kUpdateField);
  EXPECT_EQ(lines[1][kSltField], "PASS");
  EXPECT_EQ(lines[1][kUpdateField], " ");
  // Nothing was programmed: the board still runs its old firmware.
  EXPECT_EQ(st_.Run({"/S", "/T", "010101_01_01_01"}).status, 0);
}

TEST_F(ProductionRunTest, APortWhoseSignalLinesFailedStaysFailedAfterItsFixturePasses) {
  // The MCU refuses the first port command: the signal line test of USB 2.0 Port 1 fails, and
  // the fixture test, which the settings enable beside /G, passes on the same port.
  std::string settings = Set(kFirmwareRunSettings, "fw_update_enable", "0");
  settings = Set(Set(settings, "fw_check_enable", "0"), "fixture_test_enable", "1");
  st_.dir().Write("NVL7310MPTool.ini", settings);
  st_.WriteStation(R"({"boards": [{"location": "3:0:0", "usb": [{"port": 3}],
      "faults": [{"effect": "error", "command": "0x80", "times": 1}]}]})");
  const ProcessResult r = st_.Run({"/S", "/G", "11"});
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Host[0],[ Signal Line Test(USB 2.0, Port 1)  ]--> [FAIL]!!"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Host[0],[Fixture Test(USB 2.0, Port 1)]--> [PASS]!!"), std::string::npos)
      << r.out;
  const auto lines = DailyLogLines();
  ASSERT_EQ(lines.size(), 2u);
  ASSERT_GT(lines[1].size(), kUpdateField);
  EXPECT_EQ(lines[1][kSltField], "FAIL");
  EXPECT_EQ(lines[1][kFirstPortField], "FAIL");  // USB2 Port1
  for (size_t k = 1; k < 6; ++k)
    EXPECT_EQ(lines[1][kFirstPortField + k], " ") << k;  // not tested
}

TEST_F(ProductionRunTest, ARefusedTimeoutEndsTheRunWithMinusNine) {
  st_.dir().Write("NVL7310MPTool.ini", Set(kFirmwareRunSettings, "test_timeout", "0"));
  st_.WriteStation(TwoBoards());
  const ProcessResult r = st_.Run({"/S", "/G", "14"});
  EXPECT_EQ(r.status, 247) << r.out;
  EXPECT_NE(r.out.find("Tme-Out value could not be [0]\r\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Signal Line Test(USB"), std::string::npos) << r.out;
}

// --- The fault matrix: no injected fault ever ends in PASS -----------------------------------

// The stage a fault is run against.  Update, check, signal line and fixture run through the
// executable as a station script would; termination and loop-back have no option or setting that
// puts them into a production run, so they run through the engine's Test-page run in process.
enum class Stage { kUpdate, kCheck, kSignalLine, kFixture, kTermination, kLoopback };

struct FaultRow {
  const char* name;
  Stage stage;
  // The faulty board (position 1 of three): its connectors, its USB devices and any other fields.
  std::string connectors = R"([{"link": "10G"}, {"link": "10G"}])";
  std::string usb = R"([{"port": 1}, {"port": 2}, {"port": 3}, {"port": 4}])";
  std::string extra;
  std::string value;  // the /G or /F value; empty: 37 for the signal line, 36 for the fixture
  // Combinations of the faulty board that must read FAIL ("USB 3.0, Port 1"), beside its verdict.
  std::vector<std::string> failing;
  // The faulty board's update lasts to the run's limit: with the boards one after the other, a
  // board still waiting for its turn then fails with it, never begun.
  bool to_the_limit = false;
};

// The port field of a combination, "USB 3.1, Port 2": USB 2.0 Port 1, Port 2, USB 3.0 Port 1, ...
size_t PortCell(const std::string& combination) {
  const std::string speed = combination.substr(4, 3);
  const size_t port = static_cast<size_t>(combination.back() - '1');
  return 2 * (speed == "2.0" ? 0 : speed == "3.0" ? 1 : 2) + port;
}

// Boards run the image's version already, except where the update is the stage under test.
std::string MatrixBoard(int bus, const FaultRow& row, bool faulty) {
  const FaultRow good{};
  const FaultRow& r = faulty ? row : good;
  const char* version = row.stage == Stage::kUpdate ? "010101_01_01_01" : "241212_01_02_03";
  return R"({"location": ")" + std::to_string(bus) + R"(:0:0", "firmware_version": ")" + version +
         R"(", "connectors": )" + r.connectors + R"(, "usb": )" + r.usb + r.extra + "}";
}

std::string MatrixStation(const FaultRow& row) {
  return R"({"boards": [)" + MatrixBoard(3, row, false) + "," + MatrixBoard(5, row, true) + "," +
         MatrixBoard(7, row, false) + "]}";
}

// Every row runs with the boards one after the other and with boards in parallel.
class FaultMatrixTest : public ProductionRunTest,
                        public ::testing::WithParamInterface<std::tuple<FaultRow, bool>> {
 protected:
  static bool Parallel() { return std::get<1>(GetParam()); }

  // A firmware stage under test runs with the signal line test enabled too: the stage's failure
  // skips it on every board, and the log must not say it passed.
  void Settings(bool update, bool check) {
    std::string s = FirmwareRunSettings(Parallel());
    s = Set(s, "fw_update_enable", update ? "1" : "0");
    s = Set(s, "fw_check_enable", check ? "1" : "0");
    s = Set(s, "signal_line_test_enable", update || check ? "1" : "0");
    st_.dir().Write("NVL7310MPTool.ini", Set(s, "subsys_enable", "0"));
  }

  // Runs the executable; the affected host's lines and the daily log must show the failure.
  void RunExecutable(const FaultRow& row, const std::vector<std::string>& args,
                     const std::string& label) {
    st_.WriteStation(MatrixStation(row));
    RunOptions o;
    o.env["NVL_TIME_SCALE"] = "0.05";
    o.timeout_seconds = 120;
    const ProcessResult r = st_.Run(args, o);
    ASSERT_NE(r.status, -1) << "the run did not end" << r.out;
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("ErroCode [" + std::to_string(r.status) + "]\r\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Host[1],[" + label + "]--> [PASS]"), std::string::npos) << r.out;
    if (!row.to_the_limit) {
      EXPECT_NE(r.out.find("Host[1],"), std::string::npos) << r.out;
    }
    // The day's record: one line per host, the faulty one failed.
    const std::string log = DailyLog();
    const auto lines = DailyLogLines();
    ASSERT_EQ(lines.size(), 4u) << log;
    for (const auto& fields : lines)
      ASSERT_GT(fields.size(), kFileField) << log;
    // Both other boards keep their own results: every line of theirs passes.  A board that
    // waited for its turn behind one held to the limit fails with it: no PASS anywhere.
    for (int other : {0, 2}) {
      const std::string host = "Host[" + std::to_string(other) + "],";
      const std::vector<std::string>& fields = lines[other + 1];
      if (row.to_the_limit && !Parallel() && fields[kUpdateField] == "FAIL") {
        EXPECT_EQ(r.out.find(host + "[FW Update ]--> [PASS]"), std::string::npos) << r.out;
        EXPECT_EQ(fields[kFileField], "") << log;
        continue;
      }
      EXPECT_NE(r.out.find(host), std::string::npos) << r.out;
      for (size_t at = r.out.find(host); at != std::string::npos; at = r.out.find(host, at + 1))
        EXPECT_EQ(r.out.compare(r.out.find("--> [", at), 10, "--> [PASS]"), 0)
            << r.out.substr(at, 60);
      for (const std::string& field : fields)
        EXPECT_NE(field, "FAIL") << log;
    }
    // The stage's column of the faulty host reads FAIL (the log has no column for the check).
    const std::vector<std::string>& faulty = lines[2];
    switch (row.stage) {
      case Stage::kUpdate:
        // No file named beside the FAIL, and the run record's update of the board agrees.
        EXPECT_EQ(faulty[kUpdateField], "FAIL") << log;
        EXPECT_EQ(faulty[kFileField], "") << log;
        ExpectRecordedUpdateFailed();
        break;
      case Stage::kCheck:
        // The Update field is the host's firmware stage, the check included.
        EXPECT_EQ(faulty[kUpdateField], "FAIL") << log;
        for (const std::string& field : faulty)
          EXPECT_NE(field, "PASS") << log;
        break;
      default:
        EXPECT_EQ(faulty[kSltField], "FAIL") << log;
        break;
    }
    for (const std::string& combination : row.failing)
      EXPECT_EQ(faulty[kFirstPortField + PortCell(combination)], "FAIL") << combination << "\n"
                                                                         << log;
    for (int h = 0; h < 3; ++h) {
      SCOPED_TRACE("host " + std::to_string(h));
      const std::vector<std::string>& f = lines[h + 1];
      if (row.stage == Stage::kUpdate || row.stage == Stage::kCheck) {
        // The signal line test never ran: its fields are blank on every board.
        for (size_t k = kSltField; k < kUpdateField; ++k)
          EXPECT_EQ(f[k], " ") << k << "\n" << log;
        continue;
      }
      // Each port field says what the console said of its combination; a combination the
      // console never reported did not run, and its field is blank.
      std::string expected[6] = {" ", " ", " ", " ", " ", " "};
      const std::string prefix = "Host[" + std::to_string(h) + "],[";
      for (size_t at = r.out.find(prefix); at != std::string::npos;
           at = r.out.find(prefix, at + 1)) {
        const size_t usb = r.out.find("(USB ", at) + 1;
        const std::string combination = r.out.substr(usb, r.out.find(')', usb) - usb);
        expected[PortCell(combination)] = r.out.substr(r.out.find("--> [", at) + 5, 4);
      }
      for (size_t k = 0; k < 6; ++k)
        EXPECT_EQ(f[kFirstPortField + k], expected[k]) << k << "\n" << r.out << log;
    }
  }

  // The run record of the station folder names the faulty board's update failed, when its
  // worker got to note it.
  void ExpectRecordedUpdateFailed() const {
    for (const auto& e : std::filesystem::directory_iterator(st_.dir().path())) {
      if (e.path().extension() != ".jsonl") continue;
      const std::vector<std::string> records = ReadRunRecords(e.path().string());
      ASSERT_EQ(records.size(), 1u);
      const nlohmann::json board = nlohmann::json::parse(records[0])["boards"][1];
      for (const auto& item : board["items"]) {
        if (item["name"] == "fw_update") {
          EXPECT_EQ(item["result"], "fail") << board.dump();
        }
      }
      return;
    }
    ADD_FAILURE() << "no run record";
  }

  // Runs one test of the Test page on an in-process station.
  void RunEngine(const FaultRow& row, uint8_t item, int verdict_column) {
    std::string error;
    auto boards = sim::ParseStationText(MatrixStation(row), "(matrix)", error);
    ASSERT_TRUE(boards.has_value()) << error;
    InstallIoLibrary(MakeMailboxIoLibrary(std::make_unique<sim::Station>(std::move(*boards))));
    ASSERT_NE(LoadNvlIODriver(), 0);
    Clock::SetTimeScale(0.05);
    g_Utility.vResetForTest();
    g_Discovery.ScanPciBus("");
    g_Ini.test_timeout = 500;
    g_Ini.test_speed = 7;
    g_Ini.test_port = 3;
    g_Ini.parallel_boards_enable = Parallel() ? 1 : 0;
    RecordingWindow window;
    g_FunTest.vSetWindow(&window);
    g_FunTest.vResetTestEngine();
    EXPECT_EQ(0, g_FunTest.TestRunThreadEntry(PAGE_TEST, item));
    EXPECT_EQ("FAIL", window.Cell(1, verdict_column));
    EXPECT_EQ("PASS", window.Cell(0, verdict_column));
    EXPECT_EQ("PASS", window.Cell(2, verdict_column));
    const HostInfo& h = g_Utility.m_HostInfo[1];
    EXPECT_NE(0, item == ITEM_TERMINATION ? h.ucTerminationResult : h.ucLoopbackResult);
    g_FunTest.vSetWindow(nullptr);
    g_Ini.vResetForTest();
    InstallIoLibrary(nullptr);
    Clock::SetTimeScale(1.0);
  }
};

TEST_P(FaultMatrixTest, TheFaultyBoardNeverPassesItsStage) {
  const FaultRow& row = std::get<0>(GetParam());
  switch (row.stage) {
    case Stage::kUpdate:
      Settings(true, true);
      RunExecutable(row, {"/A", "/S"}, "FW Update ");
      break;
    case Stage::kCheck:
      Settings(false, true);
      RunExecutable(row, {"/A", "/S"}, "FW Check ");
      break;
    case Stage::kSignalLine:
      Settings(false, false);
      RunExecutable(row, {"/S", "/G", row.value.empty() ? "37" : row.value}, "");
      break;
    case Stage::kFixture:
      Settings(false, false);
      RunExecutable(row, {"/S", "/F", row.value.empty() ? "36" : row.value}, "");
      break;
    case Stage::kTermination:
      RunEngine(row, ITEM_TERMINATION, result_col::kTestTt);
      break;
    case Stage::kLoopback:
      RunEngine(row, ITEM_LOOPBACK, result_col::kTestLt);
      break;
  }
}

void PrintTo(const FaultRow& row, std::ostream* os) {
  *os << row.name;
}

FaultRow Row(const char* name, Stage stage, std::string extra) {
  FaultRow r;
  r.name = name;
  r.stage = stage;
  r.extra = std::move(extra);
  return r;
}

// The fixture test at USB 2.0 alone (/F 31): no signal line test resets the ports before it, the
// kernel's driver has enabled the ports of the devices.
FaultRow Usb2Fixture(const char* name, std::string usb, std::string extra = "",
                     std::vector<std::string> failing = {}) {
  FaultRow r = Row(name, Stage::kFixture, std::move(extra));
  r.usb = std::move(usb);
  r.value = "31";
  r.failing = std::move(failing);
  return r;
}

const FaultRow kFaultRows[] = {
    // Mailbox and flash faults against the firmware update.
    Row("MailboxErrorUpdate", Stage::kUpdate,
        R"(, "faults": [{"effect": "error", "command": "0x1E", "after": 40}])"),
    Row("MailboxTimeoutUpdate", Stage::kUpdate,
        R"(, "faults": [{"effect": "no_ready", "command": "0x1E", "after": 40}])"),
    Row("EraseFails", Stage::kUpdate, R"(, "faults": [{"effect": "error", "command": "0x30"}])"),
    Row("StuckBits", Stage::kUpdate,
        R"(, "flash": {"stuck_bits": [{"address": 16, "mask": "0x01"}]})"),
    Row("ReadBackMismatch", Stage::kUpdate, R"(, "flash": {"read_mismatches": 100000})"),
    Row("UnknownFlashPart", Stage::kUpdate, R"(, "flash": {"id": "12 34 56"})"),
    Row("WrongChipType", Stage::kUpdate, R"(, "chip_code": 32)"),
    Row("BoardGoneUpdate", Stage::kUpdate, R"(, "faults": [{"effect": "no_ready"}])"),
    // Slow writes: the board's own flash ends about 200 station seconds after it began, at the
    // run's limit, so either the limit stops the write or the worker has not finished then.
    [] {
      FaultRow r = Row("UpdateOutlastsTheLimit", Stage::kUpdate,
                       R"(, "faults": [{"effect": "delay", "command": "0x1E", "ms": 2910, )"
                       R"("times": 67}])");
      r.to_the_limit = true;
      return r;
    }(),
    // The check alone: the identity cannot be read back.
    Row("MailboxErrorCheck", Stage::kCheck,
        R"(, "faults": [{"effect": "error", "command": "0x40", "space": 8}])"),
    Row("MailboxTimeoutCheck", Stage::kCheck,
        R"(, "faults": [{"effect": "no_ready", "command": "0x40", "space": 8}])"),
    // Controller and port faults against the signal line test.
    Row("HcrstStuck", Stage::kSignalLine, R"(, "xhci_faults": [{"effect": "reset_hangs"}])"),
    Row("CnrStuck", Stage::kSignalLine, R"(, "xhci_faults": [{"effect": "not_ready"}])"),
    Row("PortNeverPowers", Stage::kSignalLine,
        R"(, "xhci_faults": [{"effect": "no_power", "port": 1}])"),
    Row("PortNeverConnects", Stage::kSignalLine,
        R"(, "xhci_faults": [{"effect": "no_connect", "port": 3}])"),
    Row("PortResetNeverEnds", Stage::kSignalLine,
        R"(, "xhci_faults": [{"effect": "port_reset_hangs", "port": 4}])"),
    Row("NoU0", Stage::kSignalLine, R"(, "xhci_faults": [{"effect": "no_u0", "port": 2}])"),
    Row("BoardGoneSignalLine", Stage::kSignalLine, R"(, "xhci_faults": [{"effect": "all_ones"}])"),
    Row("PortCommandRefused", Stage::kSignalLine,
        R"(, "faults": [{"effect": "error", "command": "0x80"}])"),
    // Fixture: a link, but no device below this board.
    [] {
      FaultRow r = Row("NoDeviceForFixture", Stage::kFixture, "");
      r.usb = "[]";
      return r;
    }(),
    [] {
      FaultRow r = Row("NoTenGigabitLink", Stage::kSignalLine, "");
      r.connectors = R"([{"link": "5G"}, {"link": "10G"}])";
      return r;
    }(),
    Row("BoardGoneFixture", Stage::kFixture, R"(, "xhci_faults": [{"effect": "all_ones"}])"),
    Usb2Fixture("NoDeviceForUsb2Fixture", "[]"),
    Usb2Fixture("NoDeviceOnPort2ForUsb2Fixture", R"([{"port": 1}, {"port": 2}, {"port": 3}])"),
    Usb2Fixture("Usb2PortNeverInU0", R"([{"port": 3}, {"port": 4}])",
                R"(, "xhci_faults": [{"effect": "no_u0", "port": 4}])"),
    Usb2Fixture("Usb2PortResetNeverEnds", R"([{"port": 3}, {"port": 4}])",
                R"(, "xhci_faults": [{"effect": "port_reset_hangs", "port": 3}])"),
    // A combination needs a device at the root port it tests; one elsewhere on the board, or
    // an empty hub on the port, does not do.
    Usb2Fixture("OnlyAnEmptyHubOnUsb2Port2", R"([{"port": 3}, {"port": 4, "hub": true}])", "",
                {"USB 2.0, Port 2"}),
    [] {
      FaultRow r = Row("LinksButNoSuperSpeedDevice", Stage::kFixture, "");
      r.usb = R"([{"port": 3}])";
      r.value = "37";
      r.failing = {"USB 3.0, Port 1", "USB 3.0, Port 2", "USB 3.1, Port 1", "USB 3.1, Port 2"};
      return r;
    }(),
    // The tests only the Test page runs.
    [] {
      FaultRow r = Row("TerminationFails", Stage::kTermination, "");
      r.connectors = R"([{"link": "10G"}, {"link": "10G", "termination": "fail"}])";
      return r;
    }(),
    Row("HcrstStuckTermination", Stage::kTermination,
        R"(, "xhci_faults": [{"effect": "reset_hangs"}])"),
    [] {
      FaultRow r = Row("LoopbackNeverPasses", Stage::kLoopback, "");
      r.connectors = R"([{"link": "10G", "loopback_5g": "never"}, {"link": "10G"}])";
      return r;
    }(),
    Row("MailboxErrorLoopback", Stage::kLoopback,
        R"(, "faults": [{"effect": "error", "command": "0x23", "address": "0xF467"}])"),
};

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrixTest,
                         ::testing::Combine(::testing::ValuesIn(kFaultRows), ::testing::Bool()),
                         [](const auto& p) {
                           return std::string(std::get<0>(p.param).name) +
                                  (std::get<1>(p.param) ? "_BoardsInParallel" : "");
                         });

}  // namespace
}  // namespace nvl::test
