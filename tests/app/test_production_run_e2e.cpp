// The unattended production run of the executable on simulated stations with memory: a firmware
// run whose result a second process reads back, a run stopped by SIGTERM or killed mid-write, the
// station lock, and the runs that must not pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>

#include "firmware/image_builder.h"
#include "hw/sim/station.h"
#include "support/sim_fixture.h"

namespace nvl::test {
namespace {

constexpr const char* kSettings =
    "[version]\r\nver=18\r\n[main]\r\ninit_main=0\r\n[fw]\r\nfw_update_enable=1\r\n"
    "fw_binary_name=FW.BIN\r\nfw_check_enable=1\r\n[test]\r\nsignal_line_test_enable=0\r\n"
    "fixture_test_enable=0\r\ntest_speed=7\r\ntest_port=3\r\ntest_timeout=500\r\n"
    "loopback_test_enable=0\r\n[config]\r\nsubsys_enable=1\r\nsvid=1D6B\r\nssid=1234\r\n"
    "PCISPEED_enable=0\r\nMAX_PCIe_SPEED=3\r\ncheck_downstream_usb_enable=0\r\n"
    "CustInfo_enable=0\r\nCustInfo=\r\nspi_wrsr_ver=\r\n[LOG]\r\nsavelog_enable=1\r\n"
    "savelogBarCode_enable=0\r\nSN_Numbers=0\r\n";

std::string TwoBoards(const std::string& second_extra = "") {
  return std::string(R"({"memory": "station.mem", "boards": [
    {"location": "3:0:0", "firmware_version": "010101_01_01_01"},
    {"location": "5:0:0", "firmware_version": "010101_01_01_01")") +
         second_extra + "}]}";
}

class ProductionRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fw::ImageSpec image;
    image.version = {0x24, 0x12, 0x12, 0x01, 0x02, 0x03};
    image.padding = 256;
    auto built = fw::BuildImage(image);
    ASSERT_TRUE(built.has_value());
    st_.dir().Write("fw.bin", std::string(built->bytes.begin(), built->bytes.end()));
    st_.dir().Write("NVL7310MPTool.ini", kSettings);
  }

  // The daily log files of the station folder, concatenated.
  std::string DailyLog() const {
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(st_.dir().path()))
      if (e.path().extension() == ".log") all += ReadFile(e.path().string());
    return all;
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

TEST_F(ProductionRunTest, ARefusedTimeoutEndsTheRunWithMinusNine) {
  std::string settings = kSettings;
  settings.replace(settings.find("test_timeout=500"), 16, "test_timeout=0");
  st_.dir().Write("NVL7310MPTool.ini", settings);
  st_.WriteStation(TwoBoards());
  const ProcessResult r = st_.Run({"/S", "/G", "14"});
  EXPECT_EQ(r.status, 247) << r.out;
  EXPECT_NE(r.out.find("Tme-Out value could not be [0]\r\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Signal Line Test(USB"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace nvl::test
