// Start-up in this process, without command-line options: the window would stay, so its state
// can be looked at.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "app/main_dlg.h"
#include "config/ini.h"
#include "discovery/utility.h"
#include "platform/message_sink.h"
#include "platform/program_paths.h"
#include "support/capture_sink.h"
#include "support/firmware_station.h"
#include "support/sim_fixture.h"

namespace nvl::test {
namespace {

class StartupStateTest : public SimStationTest {
 protected:
  void TearDown() override {
    SetProgramDirForTest("");
    g_Ini.vResetForTest();
    SimStationTest::TearDown();
  }
  TempDir dir_;
};

TEST_F(StartupStateTest, WindowRunFillsTheResultListWithTheHosts) {
  LoadStation(R"({"boards":[{"location":"3:0:0","firmware_version":"221004_00_01_0A","ssid":"5301"},
                            {"location":"5:0:0","family":"B","firmware_version":"221004_00_02_0B"}]})");
  dir_.Write("NVL7310MPTool.ini",
             ReadFile(std::string(NVL_SOURCE_DIR) + "/examples/NVL7310MPTool.ini"));
  SetProgramDirForTest(dir_.path());
  CNVL720_MPToolDlg dlg;  // a fresh window object; no options, so start-up returns
  ASSERT_TRUE(dlg.OnInitDialog());
  EXPECT_TRUE(dlg.m_bStartEnabled);
  EXPECT_FALSE(dlg.m_bUnlocked);
  EXPECT_EQ(g_Utility.m_ucHostCount, 2);
  auto row_holds = [&](int row, const std::string& text) {
    for (int col = 0; col < dlg.m_ListCtrlResult.GetColumnCount(); ++col) {
      if (dlg.strGetResultItemTable(row, col) == text) return true;
    }
    return false;
  };
  EXPECT_TRUE(row_holds(0, "221004_00_01_0A"));
  EXPECT_TRUE(row_holds(1, "221004_00_02_0B"));
  EXPECT_FALSE(row_holds(2, "221004_00_02_0B"));
}

// The second board's erase fails, so the firmware stage fails and the signal line test, which
// the settings enable, never runs on either board.
TEST_F(StartupStateTest, ARunEndsWithNoCellDoingAndTheTestsItSkippedBlankInTheLog) {
  LoadStation(R"({"boards": [{"location": "3:0:0", "firmware_version": "010101_01_01_01"},
      {"location": "5:0:0", "firmware_version": "010101_01_01_01",
       "faults": [{"effect": "error", "command": "0x30"}]}]})");
  WriteFirmwareRunFolder(dir_);
  dir_.Write("NVL7310MPTool.ini", FirmwareRunSettingsWith({{"signal_line_test_enable", "1"}}));
  SetProgramDirForTest(dir_.path());
  CNVL720_MPToolDlg dlg;
  ASSERT_TRUE(dlg.OnInitDialog());
  CaptureSink messages;
  SetMessageSink(&messages);
  dlg.OnBnClickedButtonStart();
  EXPECT_EQ(dlg.strGetResultItemTable(0, result_col::kMainSlt), "doing");
  dlg.vJoinRunThread();
  dlg.OnTimer();  // takes the run's end
  SetMessageSink(nullptr);
  ASSERT_FALSE(dlg.bRunGoing());

  EXPECT_EQ(dlg.strGetResultItemTable(0, result_col::kMainUpdate), "PASS");
  EXPECT_EQ(dlg.strGetResultItemTable(1, result_col::kMainUpdate), "FAIL");
  for (int row = 0; row < 2; ++row) {
    SCOPED_TRACE(row);
    EXPECT_EQ(dlg.strGetResultItemTable(row, result_col::kMainSlt), "not run");
    EXPECT_EQ(dlg.m_ListCtrlResult.ResolveColors(row, result_col::kMainSlt).crBk,
              CellColour(CELL_NEUTRAL));
    for (int column = 0; column < dlg.m_ListCtrlResult.GetColumnCount(); ++column)
      EXPECT_NE(dlg.strGetResultItemTable(row, column), "doing") << column;
  }
  // The day's log: the signal line test's fields (SLT Result, the six ports) are blank, never
  // PASS; Update says what the firmware stage did.
  std::string log;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
    if (e.path().extension() == ".log") log = ReadFile(e.path().string());
  std::vector<std::vector<std::string>> lines;
  for (size_t at = 0, nl; (nl = log.find("\r\n", at)) != std::string::npos; at = nl + 2) {
    std::vector<std::string> fields;
    std::stringstream line(log.substr(at, nl - at));
    for (std::string f; std::getline(line, f, '\t');)
      fields.push_back(f);
    lines.push_back(fields);
  }
  ASSERT_EQ(lines.size(), 3u) << log;
  for (int host = 0; host < 2; ++host) {
    const std::vector<std::string>& f = lines[host + 1];
    ASSERT_GE(f.size(), 18u) << log;  // a board never programmed has no UpdateFWFile
    EXPECT_EQ(f[9], " ") << log;      // SLT Result
    for (int port = 11; port <= 16; ++port)
      EXPECT_EQ(f[port], " ") << log;
    EXPECT_EQ(f[17], host == 0 ? "PASS" : "FAIL") << log;  // Update
  }
}

TEST_F(StartupStateTest, MissingSettingsDisableStart) {
  LoadStation(R"({"boards":[]})");
  SetProgramDirForTest(dir_.path());
  CNVL720_MPToolDlg dlg;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(dlg.OnInitDialog());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(dlg.m_bStartEnabled);
  EXPECT_NE(err.find("File/Path is not exist"), std::string::npos) << err;
  EXPECT_EQ(dlg.m_strSettingsPath, dir_.File("NVL7310MPTool.ini"));
}

}  // namespace
}  // namespace nvl::test
