// The command-line actions on simulated stations, as a station script runs them: the executable,
// its settings file and the station file in one folder.
#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>

#include "app/options.h"
#include "support/sim_fixture.h"

namespace nvl::test {
namespace {

// Listed with the higher bus first; the expected outputs show the boards sorted by bus, host 0 at
// 3:0:0.
const char* kTwoBoards = R"({"boards":[
  {"location":"5:0:0","family":"B","firmware_version":"221004_00_02_0B","svid":"abcd","ssid":"1234"},
  {"location":"3:0:0","family":"A","firmware_version":"221004_00_01_0A","svid":"1e7c","ssid":"5301"}]})";
// Both boards report the same version, in upper case, and the same SSID and SVID.
const char* kSameVersion = R"({"boards":[
  {"location":"5:0:0","family":"B","firmware_version":"22100A_00_01_0A","svid":"abcd","ssid":"1234"},
  {"location":"3:0:0","family":"A","firmware_version":"22100A_00_01_0A","svid":"abcd","ssid":"1234"}]})";
const char* kNoBoard = R"({"boards":[]})";
// Both boards have the same ids and no firmware version.
const char* kSameIds = R"({"boards":[
  {"location":"5:0:0","family":"B","svid":"1e7c","ssid":"1234"},
  {"location":"3:0:0","family":"A","svid":"1e7c","ssid":"1234"}]})";

std::string Banner() {
  return BannerText();
}

class ActionTest : public ::testing::Test {
 protected:
  // Each test that calls this starts from a station file and the example settings in the station
  // folder.
  void Station(const char* json) {
    st_.WriteStation(json);
    st_.WriteExampleSettings();
  }
  // The expected outputs of runs with /S carry this line after the banner.
  std::string LoadLine() const {
    return "Load [" + st_.dir().File("NVL7310MPTool.ini") + "] Setting file...\r\n";
  }
  StationDir st_;
};

TEST_F(ActionTest, ShowVersionsOfTwoBoardsInScanOrder) {
  Station(kTwoBoards);
  const ProcessResult r = st_.Run({"/D"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, Banner() +
                       "Target Host[0] > Bus:0x03 Device:0x00 Function:0x00\r\n"
                       "SSID-->5301 / SVID-->1e7c\r\n"
                       "Version-->221004_00_01_0A\r\n\r\n"
                       "Target Host[1] > Bus:0x05 Device:0x00 Function:0x00\r\n"
                       "SSID-->1234 / SVID-->abcd\r\n"
                       "Version-->221004_00_02_0B\r\n\r\n"
                       "ErroCode [0]\r\n");
}

// NVL_NO_EXIT_PAUSE=1 leaves out the pause after "ErroCode": at a time scale that makes the pause
// last 1000 seconds, the actions still end with their codes.  Any other value keeps the pause:
// the process is still there after its line.
TEST_F(ActionTest, NoExitPauseEndsAtOnceAndOnlyWithOne) {
  Station(kTwoBoards);
  // One action with its exit code and the last line it must print.
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* last_line;
  };
  // Each status is the exit code's low byte: -2 becomes 254 and -10 becomes 246.
  for (const Case& c : {Case{{"/S", "/D"}, 0, "ErroCode [0]\r\n"},
                        Case{{"/S", "/T", "221004_00_01_0A"}, 254, "ErroCode [-2]\r\n"},
                        Case{{"/S", "/I", "5301/1e7c"}, 246, "ErroCode [-10]\r\n"}}) {
    SCOPED_TRACE(c.args[1]);
    RunOptions o;
    o.env["NVL_TIME_SCALE"] = "1000";
    o.env["NVL_NO_EXIT_PAUSE"] = "1";
    // Thirty seconds bounds a run that would otherwise sit in a pause scaled to 1000 seconds.
    o.timeout_seconds = 30;
    const ProcessResult r = st_.Run(c.args, o);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_TRUE(r.out.ends_with(c.last_line)) << r.out;
  }
  for (const char* value : {"0", "yes"}) {
    SCOPED_TRACE(value);
    RunOptions o;
    o.env["NVL_TIME_SCALE"] = "1000";
    o.env["NVL_NO_EXIT_PAUSE"] = value;
    // The process is killed 200 ms after it prints "ErroCode [0]"; a status of -1 means it was
    // still running then.
    o.term_after_text = "ErroCode [0]";
    o.term_after_ms = 200;
    o.term_signal = SIGKILL;
    const ProcessResult r = st_.Run({"/S", "/D"}, o);
    EXPECT_EQ(r.status, -1) << "ended before it was killed: " << r.out;
  }
}

TEST_F(ActionTest, ShowVersionsWithoutBoard) {
  Station(kNoBoard);
  const ProcessResult r = st_.Run({"/S", "/D"});
  EXPECT_EQ(r.status, 0);
  // "Device Not Found !!" ends with "\n" alone, unlike the other lines.
  EXPECT_EQ(r.out, Banner() + LoadLine() + "Device Not Found !!\nErroCode [0]\r\n");
}

// The fault makes a read fail; SSID prints empty, SVID prints FFFF, and the exit code stays 0.
TEST_F(ActionTest, FailedSvidReadShowsFFFF) {
  st_.WriteStation(
      R"({"boards":[{"location":"3:0:0","firmware_version":"221004_00_01_0A","ssid":"5301",
    "faults":[{"effect":"error","command":"0x40","address":"0xE260"}]}]})");
  st_.WriteExampleSettings();
  const ProcessResult r = st_.Run({"/D"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("SSID--> / SVID-->FFFF\r\n"), std::string::npos) << r.out;
}

struct CompareCase {
  const char* name;
  const char* station;
  std::vector<std::string> args;
  int status;
  // Compared against the end of stdout only.
  const char* tail;  // the end of stdout
};

class CompareTest : public ActionTest, public ::testing::WithParamInterface<CompareCase> {};

TEST_P(CompareTest, ExitCodeAndVerdicts) {
  const CompareCase& c = GetParam();
  Station(c.station);
  const ProcessResult r = st_.Run(c.args);
  EXPECT_EQ(r.status, c.status) << r.out;
  const std::string tail = c.tail;
  // Asserted first, so substr below never starts before the output.
  ASSERT_GE(r.out.size(), tail.size()) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
}

// The version compare ignores case; "/O" after the version is taken into the compared text, as
// "Input Version is 22100A_00_01_0A /O" shows, so the compare fails with -2; an id mismatch exits
// with -10; no board, or none at the location given with /P, exits with -4 (252); with /P the
// report shows only the board at that location.
INSTANTIATE_TEST_SUITE_P(
    Actions, CompareTest,
    ::testing::Values(
        CompareCase{"version_any_case",
                    kSameVersion,
                    {"/T", "22100a_00_01_0a"},
                    0,
                    "Version-->22100A_00_01_0A\r\n\r\nPASS!!\r\n\r\n\r\nErroCode [0]\r\n"},
        CompareCase{"version_other",
                    kTwoBoards,
                    {"/T", "221004_00_02_0B"},
                    254,
                    "Input Version is 221004_00_02_0B \r\n"
                    "Target Host[0] > Bus:0x03 Device:0x00 Function:0x00\r\n"
                    "Version-->221004_00_01_0A\r\n\r\nFAIL!!\r\n\r\n\r\nErroCode [-2]\r\n"},
        CompareCase{
            "version_no_board",
            kNoBoard,
            {"/T", "221004_00_01_0A"},
            252,
            "Input Version is 221004_00_01_0A \r\nDeviceNot Found!!\r\n\r\n\r\nErroCode [-4]\r\n"},
        CompareCase{"version_then_o",
                    kSameVersion,
                    {"/T", "22100A_00_01_0A", "/O"},
                    254,
                    "Input Version is 22100A_00_01_0A /O \r\n"
                    "Target Host[0] > Bus:0x03 Device:0x00 Function:0x00\r\n"
                    "Version-->22100A_00_01_0A\r\n\r\nFAIL!!\r\n\r\n\r\nErroCode [-2]\r\n"},
        CompareCase{"ids_holding_auto",
                    kSameVersion,
                    {"/I", "1234/ABCD"},
                    246,
                    // "/A" inside the value is the auto option: 1234BCD is compared and fails
                    "SSID-->1234 / SVID-->abcd\r\nFAIL!!\r\n\r\n\r\nErroCode [-10]\r\n"},
        CompareCase{"ids_any_case",
                    kSameIds,
                    {"/I", "1234/1E7C"},
                    0,
                    "SSID-->1234 / SVID-->1e7c\r\nPASS!!\r\n\r\n\r\nErroCode [0]\r\n"},
        CompareCase{"ids_differ",
                    kTwoBoards,
                    {"/I", "5301/1e7c"},
                    246,
                    "SSID-->1234 / SVID-->abcd\r\nFAIL!!\r\n\r\n\r\nErroCode [-10]\r\n"},
        CompareCase{"ids_no_board",
                    kNoBoard,
                    {"/I", "1234/abcd"},
                    252,
                    "DeviceNot Found!!\r\n\r\n\r\nErroCode [-4]\r\n"},
        CompareCase{
            "assigned",
            kTwoBoards,
            {"/P", "3:0:0", "/D"},
            0,
            "Input [Bus:Dev:Fun]=[3:0:0] \r\n"
            "Target Host[0] > Bus:0x03 Device:0x00 Function:0x00\r\n"
            "SSID-->5301 / SVID-->1e7c\r\nVersion-->221004_00_01_0A\r\n\r\nErroCode [0]\r\n"},
        CompareCase{"assigned_empty",
                    kTwoBoards,
                    {"/P", "4:0:0", "/D"},
                    252,
                    "Input [Bus:Dev:Fun]=[4:0:0] \r\n"
                    "Assigned location can't find NVL device!!\r\nErroCode [-4]\r\n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The station has one board and no firmware version.
TEST_F(ActionTest, IdsCompareHoldingAutoGoesOnToTheRun) {
  Station(R"({"boards":[{"location":"3:0:0","ssid":"0001","svid":"a123"}]})");
  // "//A" leaves one "/" once the auto option is taken out: 0001/a123 is compared and passes, and
  // the comparison does not end the process: the automatic run does.  The example settings ask
  // for the signal line test, and nothing is plugged into the board: the port never connects
  // (-9), which is the run's exit code.
  const ProcessResult r = st_.Run({"/I", "0001//Aa123"});
  // 247 is the low byte of -9.
  EXPECT_EQ(r.status, 247);
  const auto pass = r.out.find("PASS!!\r\n\r\n\r\n");
  ASSERT_NE(pass, std::string::npos) << r.out;
  // The first "ErroCode" after the banner is the run's -9 after the PASS, so the comparison prints
  // no code of its own.
  EXPECT_EQ(r.out.find("ErroCode"), r.out.find("ErroCode [-9]\r\n", pass)) << r.out;
  // The failed run is in the day's record all the same: the header and the board's line.
  std::string log;
  // The run writes its record as .log files in the station folder.
  for (const auto& e : std::filesystem::directory_iterator(st_.dir().path()))
    if (e.path().extension() == ".log") log += ReadFile(e.path().string());
  // Exactly two lines across all logs: the header and the board's line.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  EXPECT_NE(log.find("\tFAIL\t"), std::string::npos) << log;
}

// The report goes to the working folder, not to the folder of the executable and its settings.
TEST_F(ActionTest, VersionReportOfTwoHostsInTheWorkingFolder) {
  Station(kTwoBoards);
  const std::string work = st_.dir().File("work");
  std::filesystem::create_directories(work);
  RunOptions o;
  o.cwd = work;
  const ProcessResult r = st_.Run({"/O"}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(work + "/NVL720xVersion.txt"),
            "0:221004_00_01_0A\tSVID: 1e7c\tSSID: 5301\r\n"
            "1:221004_00_02_0B\tSVID: abcd\tSSID: 1234\r\n");
  // Nothing is written into the station folder.
  EXPECT_FALSE(std::filesystem::exists(st_.dir().File("NVL720xVersion.txt")));
}

TEST_F(ActionTest, VersionReportWithoutHostWritesNothing) {
  Station(kNoBoard);
  const ProcessResult r = st_.Run({"/O"});
  EXPECT_EQ(r.status, 252);
  // No host exits with -4 and writes no report.
  EXPECT_FALSE(std::filesystem::exists(st_.dir().File("NVL720xVersion.txt")));
}

TEST_F(ActionTest, VersionReportPadsAFailedVersion) {
  // The fault makes the board's reads fail, so version, SVID and SSID are not read.
  st_.WriteStation(R"({"boards":[{"location":"3:0:0","faults":[{"effect":"error","space":8}]}]})");
  st_.WriteExampleSettings();
  ASSERT_EQ(st_.Run({"/O"}).status, 0);
  // The failed version is padded with zeros and the ids are left empty, and the run still exits
  // with 0.
  EXPECT_EQ(st_.dir().Read("NVL720xVersion.txt"), "0:000000000000\tSVID: \tSSID: \r\n");
}

TEST_F(ActionTest, InvalidSettingsInSilentModeEndStartUp) {
  st_.WriteStation(kTwoBoards);
  // A [version] entry that does not match the tool's version makes the load fail.
  st_.dir().Write("NVL7310MPTool.ini", "[version]\r\nver=12\r\n[main]\r\ninit_main=1\r\n");
  const ProcessResult r = st_.Run({"/S", "/D"});
  // 255 is the low byte of -1; the load fails and the run ends before the /D action.
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, Banner() + "Load [" + st_.dir().File("NVL7310MPTool.ini") +
                       "] Setting file failed!!...\r\nErroCode [-1]\r\n");
  EXPECT_NE(r.err.find("Loaded ini file is not match current MP Tool version"), std::string::npos)
      << r.err;
}

// No settings file is written; the run carries on, reports its missing file on stderr and exits
// with 0.
TEST_F(ActionTest, MissingSettingsWithPageZeroGoOn) {
  st_.WriteStation(kNoBoard);
  const ProcessResult r = st_.Run({"/S", "/D"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, Banner() + LoadLine() + "Device Not Found !!\nErroCode [0]\r\n");
  EXPECT_NE(r.err.find(st_.dir().File("NVL7310MPTool.ini") + " File/Path is not exist"),
            std::string::npos)
      << r.err;
}

// /S with no action stays up; after one second the fixture ends it, with status 0 and only the
// banner and the load line printed.
TEST_F(ActionTest, SilentAloneStaysUpUntilTerminated) {
  Station(kTwoBoards);
  RunOptions o;
  o.term_after_ms = 1000;
  const ProcessResult r = st_.Run({"/S"}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, Banner() + LoadLine());
}

}  // namespace
}  // namespace nvl::test
