// The daily result log, byte for byte: name by date, header, fields, CR LF, appending.
#include <gtest/gtest.h>

#include "support/hosts.h"

#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <memory>

#include "app/daily_log.h"
#include "app/main_dlg.h"
#include "app/result_table.h"
#include "config/ini.h"
#include "discovery/utility.h"
#include "firmware/upgrade.h"
#include "platform/diag_log.h"
#include "platform/program_paths.h"
#include "porttest/fun_test_stage.h"
#include "support/capture_sink.h"
#include "support/sim_fixture.h"

namespace nvl::test {
namespace {

const char* const kHeader =
    "Date\tTime\tH#\tFW Version\tBus\tDev\tFun\tSSID\tSVID\tSLT Result\tLT Result\t"
    "USB2 Port1\tUSB2 Port2\tUSB3 Port1\tUSB3 Port2\tUSB3.1 Port1\tUSB3.1 Port2\tUpdate\t"
    "UpdateFWFile\r\n";
const char* const kHeaderSn =
    "Date\tTime\tH#\tFW Version\tPCBA_SN\tBus\tDev\tFun\tSSID\tSVID\tSLT Result\tLT Result\t"
    "USB2 Port1\tUSB2 Port2\tUSB3 Port1\tUSB3 Port2\tUSB3.1 Port1\tUSB3.1 Port2\tUpdate\t"
    "UpdateFWFile\r\n";

class DailyLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_Utility.vResetForTest();
    g_Ini.vResetForTest();
    g_Utility.vBlankHostTable();
    SetProgramDirForTest(dir_.path());
    // Every expected line begins with 20260307 and 09:05:02 because of this fixed clock; the
    // single-digit hour, minute and second show up padded to two digits.
    SetTime({2026, 3, 7, 9, 5, 2});
    dlg_ = std::make_unique<CNVL720_MPToolDlg>();
    // Both hosts carry the version text 250101_01, and each expected line repeats it in the FW
    // Version field.
    PutTwoHosts("250101_01", "250101_01");
    // Every host gets the same firmware file name, so the UpdateFWFile field can be matched
    // whenever the update programmed that file.
    for (HostInfo& h : g_Utility.m_HostInfo)
      h.strFWFileName = "/station/fw.bin";
  }
  // Clears the clock source and the program directory, so no later test writes into this test's
  // directory or reads its fixed time.
  void TearDown() override {
    SetLocalTimeSourceForTest(nullptr);
    SetProgramDirForTest("");
    g_Utility.vResetForTest();
    g_Ini.vResetForTest();
  }
  void SetTime(LocalTime t) {
    SetLocalTimeSourceForTest([t] { return t; });
  }
  // The page is set before the table is rebuilt because the log's port fields come from that
  // page's cells. Ports writes them from column 5 on the test page and from column 8 on the
  // others.
  void Show(uint8_t page) {
    dlg_->m_nPage = page;
    dlg_->vRebuildResultTable();
  }
  // Writes the six port cells of `row` on the page shown.
  void Ports(int row, int first, const char* const texts[6]) {
    // Reads exactly six texts and puts them in columns first through first+5. Each cell is marked
    // CELL_PASS whatever its text says.
    for (int k = 0; k < 6; ++k)
      dlg_->vShowResultItemTable(row, CELL_PASS, first + k, texts[k]);
  }
  // The default name is the file for the fixed day, 7 March 2026.
  std::string Log(const std::string& name = "20260307.log") { return dir_.Read(name); }
  bool Exists(const std::string& name) { return std::filesystem::exists(dir_.File(name)); }

  // TempDir holds the directory the tool uses as its program directory, so every day's file is
  // created there.
  TempDir dir_;
  std::unique_ptr<CNVL720_MPToolDlg> dlg_;
};

// Only the date parts make the name. The year is padded to four digits, so year 999 gives
// 09991231.log, and the hour, minute and second are ignored.
TEST_F(DailyLogTest, FileNameIsTheLocalDate) {
  EXPECT_EQ(strDailyLogFileName({2026, 3, 7, 0, 0, 0}), "20260307.log");
  EXPECT_EQ(strDailyLogFileName({999, 12, 31, 23, 59, 59}), "09991231.log");
}

TEST_F(DailyLogTest, FirstRunCreatesTheFileWithHeaderSecondAppendsOnlyLines) {
  // The update is enabled and requested. Host 0 has result 1, so its line ends PASS with the file
  // name. Host 1 keeps result 0, so its line ends FAIL with an empty file field.
  g_Ini.fw_update_enable = 1;
  dlg_->m_RunRequest[1] = ITEM_FW_UPDATE;
  g_Utility.m_HostInfo[0].ucFwUpdateResult = 1;
  Show(PAGE_UPGRADE);
  dlg_->vWriteResultLog();
  const std::string first =
      std::string(kHeader) +
      "20260307\t09:05:02\t0\t250101_01\t3\t0\t0\t7310\t2e4d\t \t \t \t \t \t \t \t \tPASS\t"
      "/station/fw.bin\r\n"
      "20260307\t09:05:02\t1\t250101_01\t4\t0\t0\t7310\t2e4d\t \t \t \t \t \t \t \t \tFAIL\t"
      "\r\n";
  EXPECT_EQ(Log(), first);

  // A later time on the same date keeps the same file name, so the second run's lines follow the
  // first run's lines and no second header is written.
  SetTime({2026, 3, 7, 17, 30, 59});
  g_Utility.m_HostInfo[1].ucFwUpdateResult = 1;
  dlg_->vWriteResultLog();
  EXPECT_EQ(Log(), first +
                       "20260307\t17:30:59\t0\t250101_01\t3\t0\t0\t7310\t2e4d\t \t \t \t \t \t \t "
                       "\t \tPASS\t/station/fw.bin\r\n"
                       "20260307\t17:30:59\t1\t250101_01\t4\t0\t0\t7310\t2e4d\t \t \t \t \t \t \t "
                       "\t \tPASS\t/station/fw.bin\r\n");
}

// The time passes midnight into 8 March. That run creates 20260308.log with its own header, and
// the 7 March file gets nothing more.
TEST_F(DailyLogTest, NewDayStartsANewFile) {
  Show(PAGE_MAIN);
  dlg_->vWriteResultLog();
  SetTime({2026, 3, 8, 0, 0, 1});
  dlg_->vWriteResultLog();
  ASSERT_TRUE(Exists("20260308.log"));
  const std::string next = Log("20260308.log");
  // rfind with position 0 can only match at the start, so a result of 0 means the text begins with
  // the header.
  EXPECT_EQ(next.rfind(kHeader, 0), 0u);
  EXPECT_NE(next.find("20260308\t00:00:01\t0\t"), std::string::npos);
  EXPECT_EQ(Log().find("20260308"), std::string::npos);
}

TEST_F(DailyLogTest, SerialNumberFieldFollowsTheSetting) {
  g_Ini.savelogBarCode_enable = 1;
  g_Ini.szBarCode = "AB12CD";
  // With one host, each run writes exactly one data line.
  g_Utility.m_ucHostCount = 1;
  Show(PAGE_MAIN);
  dlg_->vWriteResultLog();
  EXPECT_EQ(Log(), std::string(kHeaderSn) +
                       "20260307\t09:05:02\t0\t250101_01\tAB12CD\t3\t0\t0\t7310\t2e4d\t \t \t \t "
                       "\t \t \t \t \t \t\r\n");

  // The header stays as created; each data line follows the setting of its run.
  g_Ini.savelogBarCode_enable = 0;
  dlg_->vWriteResultLog();
  const std::string log = Log();
  EXPECT_EQ(log.rfind(kHeaderSn, 0), 0u);
  // With the field turned off, the second line has no serial value, so the Bus value 3 comes right
  // after the version. The header still names PCBA_SN.
  EXPECT_NE(log.find("\r\n20260307\t09:05:02\t0\t250101_01\t3\t0\t0\t"), std::string::npos);
}

TEST_F(DailyLogTest, HeaderWithoutSerialWhenDisabled) {
  g_Utility.m_ucHostCount = 1;
  Show(PAGE_MAIN);
  dlg_->vWriteResultLog();
  EXPECT_EQ(Log().rfind(kHeader, 0), 0u);
}

// Each case is one host on one page. Its settings, requested items, tests that ran and results
// decide the fields from SLT Result through UpdateFWFile.
struct ResultCase {
  const char* name;
  uint8_t page;
  uint8_t slt, fixture, loopback, update;  // the settings
  uint8_t run_items;                       // the run's items (Start's item mask)
  uint8_t tests_ran;                       // the port tests that ran on the host
  int32_t test_result;
  uint8_t update_result;
  const char* expected_tail;  // from SLT Result to the end of the line
  // This default mixes PASS and FAIL, so each port field is seen to copy its own cell and not a
  // shared value.
  std::array<const char*, 6> ports = {"PASS", "FAIL", "PASS", "PASS", "FAIL", "PASS"};
  // The check result defaults to 0. Only the "firmware only" and "upgrade page" cases set it to 1.
  uint8_t check_result = 0;
};

TEST_F(DailyLogTest, ResultFieldsByWhatRanOnTheHost) {
  // The firmware stage is requested as both the update and the check item.
  constexpr uint8_t kFw = ITEM_FW_UPDATE | ITEM_FW_CHECK;
  constexpr std::array<const char*, 6> kPorts = {"PASS", "FAIL", "PASS", "PASS", "FAIL", "PASS"};
  // The file column names the file only beside an update of this run that programmed it.
  const ResultCase cases[] = {
      {"signal line, port fail", PAGE_MAIN, 1, 0, 0, 0, ITEM_SIGNAL_LINE, ITEM_SIGNAL_LINE, -3, 0,
       "FAIL\t \tPASS\tFAIL\tPASS\tPASS\tFAIL\tPASS\t \t\r\n"},
      {"fixture passed", PAGE_MAIN, 0, 1, 0, 0, ITEM_FIXTURE, ITEM_FIXTURE, 0, 0,
       "PASS\t \tPASS\tFAIL\tPASS\tPASS\tFAIL\tPASS\t \t\r\n"},
      {"test page columns", PAGE_TEST, 1, 0, 0, 0, ITEM_SIGNAL_LINE, ITEM_SIGNAL_LINE, 0, 0,
       "PASS\t \tPASS\tFAIL\tPASS\tPASS\tFAIL\tPASS\t \t\r\n"},
      {"loop-back only", PAGE_TEST, 0, 0, 1, 0, 0, ITEM_LOOPBACK, 0, 0,
       " \t \tPASS\tFAIL\tPASS\tPASS\tFAIL\tPASS\t \t\r\n"},
      {"firmware only", PAGE_MAIN, 0, 0, 0, 1, kFw, 0, 0, 1,
       " \t \t \t \t \t \t \t \tPASS\t/station/fw.bin\r\n", kPorts, 1},
      // The Update field is the firmware stage: a check that failed after the update fails it,
      // beside the file the update programmed.
      {"check failed after the update", PAGE_MAIN, 0, 0, 0, 1, kFw, 0, 0, 1,
       " \t \t \t \t \t \t \t \tFAIL\t/station/fw.bin\r\n", kPorts, 0},
      {"check alone failed", PAGE_UPGRADE, 0, 0, 0, 0, ITEM_FW_CHECK, 0, 0, 0,
       " \t \t \t \t \t \t \t \tFAIL\t\r\n"},
      {"cells the tests did not reach",
       PAGE_MAIN,
       1,
       0,
       0,
       0,
       ITEM_SIGNAL_LINE,
       ITEM_SIGNAL_LINE,
       -9,
       0,
       "FAIL\t \tPASS\t \t \t \tFAIL\t \t \t\r\n",
       {"PASS", "doing", "not run", "", "FAIL", "Fail"}},
      // Tests that did not run leave their fields blank, whatever the settings enable.
      {"test page start has no update item", PAGE_TEST, 1, 0, 0, 1, ITEM_SIGNAL_LINE,
       ITEM_SIGNAL_LINE, 0, 0, "PASS\t \tPASS\tFAIL\tPASS\tPASS\tFAIL\tPASS\t \t\r\n"},
      {"upgrade page runs no port test", PAGE_UPGRADE, 1, 0, 0, 1, kFw, 0, 0, 1,
       " \t \t \t \t \t \t \t \tPASS\t/station/fw.bin\r\n", kPorts, 1},
      {"tests skipped after the firmware failed", PAGE_MAIN, 1, 1, 0, 1, kFw | ITEM_SIGNAL_LINE, 0,
       0, 0, " \t \t \t \t \t \t \t \tFAIL\t\r\n"},
      {"termination alone writes no port field", PAGE_MAIN, 0, 0, 0, 0, ITEM_TERMINATION,
       ITEM_TERMINATION, 0, 0, " \t \t \t \t \t \t \t \t \t\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is removed so each case starts a fresh file, and the expected text always opens
    // with the header.
    std::filesystem::remove(dir_.File("20260307.log"));
    g_Ini.signal_line_test_enable = c.slt;
    g_Ini.fixture_test_enable = c.fixture;
    g_Ini.loopback_test_enable = c.loopback;
    g_Ini.fw_update_enable = c.update;
    // Element 1 of m_RunRequest holds the run's item mask, which decides the fields these cases
    // expect.
    dlg_->m_RunRequest[1] = c.run_items;
    g_Utility.m_ucHostCount = 1;
    g_Utility.m_HostInfo[0].ucPortTestsRun = c.tests_ran;
    // In these cases a zero test result writes PASS and the nonzero values -3 and -9 write FAIL.
    g_Utility.m_HostInfo[0].dwTestResult = c.test_result;
    g_Utility.m_HostInfo[0].ucFwUpdateResult = c.update_result;
    g_Utility.m_HostInfo[0].ucFwCheckResult = c.check_result;
    Show(c.page);
    // The upgrade page has no port cells to fill. On the other pages, only the exact texts PASS
    // and FAIL reach the log. In the "did not reach" case, doing, not run, an empty cell and Fail
    // each become a blank field.
    if (c.page != PAGE_UPGRADE) Ports(0, c.page == PAGE_TEST ? 5 : 8, c.ports.data());
    dlg_->vWriteResultLog();
    // Every field up to SVID is the same for host 0 in every case, so each case only states its
    // tail.
    EXPECT_EQ(Log(), std::string(kHeader) +
                         "20260307\t09:05:02\t0\t250101_01\t3\t0\t0\t7310\t2e4d\t" +
                         c.expected_tail);
  }
}

TEST_F(DailyLogTest, SeparatorsInsideFieldsBecomeSpaces) {
  g_Utility.m_ucHostCount = 1;
  dlg_->m_RunRequest[1] = ITEM_FW_UPDATE;
  g_Utility.m_HostInfo[0].ucFwUpdateResult = 1;
  // A tab, CR or LF inside a field would break the columns or the line.
  g_Utility.m_HostInfo[0].strFWFileName = "/a\tb\r\nc.bin";
  Show(PAGE_MAIN);
  dlg_->vWriteResultLog();
  const std::string log = Log();
  // Each of the three characters becomes one space: /a\tb\r\nc.bin is written as /a b  c.bin.
  EXPECT_NE(log.find("\t/a b  c.bin\r\n"), std::string::npos) << log;
  // Exactly two line feeds: one after the header and one after the single host's line.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
}

TEST_F(DailyLogTest, NoHostsWritesOnlyTheHeader) {
  g_Utility.m_ucHostCount = 0;
  Show(PAGE_MAIN);
  dlg_->vWriteResultLog();
  // With no hosts, the file is still created with its header.
  EXPECT_EQ(Log(), kHeader);
}

TEST_F(DailyLogTest, ExistingFileIsNeverRewritten) {
  // A file that already exists is only appended to, so no header is added before the new line.
  dir_.Write("20260307.log", "old line\r\n");
  g_Utility.m_ucHostCount = 1;
  Show(PAGE_MAIN);
  dlg_->vWriteResultLog();
  const std::string log = Log();
  EXPECT_EQ(log.rfind("old line\r\n20260307\t09:05:02\t0\t", 0), 0u) << log;
}

TEST_F(DailyLogTest, MissingFolderWritesNothingAndDoesNotThrow) {
  const std::string sub = dir_.File("ro");
  std::filesystem::create_directory(sub);
  SetProgramDirForTest(sub + "/missing");
  Show(PAGE_MAIN);
  EXPECT_NO_THROW(dlg_->vWriteResultLog());
  // The arguments are the directory, the date, whether to include the serial column, and the text.
  // The call returns false when nothing could be written.
  EXPECT_FALSE(bAppendDailyLog(sub + "/missing", {2026, 3, 7, 0, 0, 0}, false, "x\r\n"));
  // The missing folder is not created.
  EXPECT_FALSE(std::filesystem::exists(sub + "/missing"));
}

TEST_F(DailyLogTest, LineThatCannotBeWrittenIsReportedNotSkipped) {
  // A full disk: the day's file is a link to /dev/full.
  std::filesystem::create_symlink("/dev/full", dir_.File("20260307.log"));
  // Points the event log at a database in the temp directory so the failure report can be read
  // back.
  ResetEventLogSinkForTest(dir_.File("events.db"));
  CaptureSink sink;
  SetMessageSink(&sink);
  Show(PAGE_MAIN);
  dlg_->vWriteResultLog();
  SetMessageSink(nullptr);

  // Exactly one message is shown for the failed write, not one per line.
  ASSERT_EQ(sink.texts.size(), 1u);
  EXPECT_NE(sink.texts[0].find("20260307.log could not be written"), std::string::npos)
      << sink.texts[0];
  EXPECT_NE(sink.texts[0].find("the results of this run are not in it"), std::string::npos);
  bool logged = false;
  // Looks through every string of every stored record for the same failure text.
  PublishedEventLogSink()->store()->ReadForward([&](const EventRecord& e) {
    for (const std::string& text : e.strings)
      logged = logged || text.find("20260307.log could not be written") != std::string::npos;
    return true;
  });
  ResetEventLogSinkForTest("");
  EXPECT_TRUE(logged);
}

TEST_F(DailyLogTest, LargeRunGoesThroughThePieces) {
  // More than one 4096-byte piece arrives whole.
  std::string lines;
  // Each line is 19 to 21 bytes, about 6190 bytes in all, so the text needs more than one
  // 4096-byte piece.
  for (int i = 0; i < 300; ++i)
    lines += "line " + std::to_string(i) + " of the run\r\n";
  ASSERT_GT(lines.size(), 4096u);
  // Passing false leaves out the serial column, so the new file starts with kHeader.
  ASSERT_TRUE(bAppendDailyLog(dir_.path(), {2026, 3, 7, 0, 0, 0}, false, lines));
  EXPECT_EQ(Log(), std::string(kHeader) + lines);
}

}  // namespace
}  // namespace nvl::test
