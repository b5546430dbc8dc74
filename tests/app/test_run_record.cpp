// The run record: the JSON string escaper, the append that leaves whole lines only, and the
// records of end-to-end runs of the executable (a passing and a failing board, a record file
// that cannot be written), checked field by field and against docs/run-record.schema.json.
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "app/daily_log.h"
#include "app/run_record.h"
#include "firmware/image_builder.h"
#include "support/firmware_station.h"
#include "support/sim_fixture.h"

namespace nvl::test {
namespace {

using nlohmann::json;

// --- the escaper -----------------------------------------------------------------------------

struct EscapeCase {
  const char* name;
  std::string in;
  std::string out;
};

class JsonStringTest : public ::testing::TestWithParam<EscapeCase> {};

// The result carries its own surrounding quotes, so "" comes out as a two-character literal.
TEST_P(JsonStringTest, Escapes) {
  EXPECT_EQ(strJsonString(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonStringTest,
    ::testing::Values(
        EscapeCase{"Empty", "", R"("")"}, EscapeCase{"Plain", "FW.BIN 1.0", R"("FW.BIN 1.0")"},
        EscapeCase{"QuoteAndBackslash", R"(a"b\c)", R"("a\"b\\c")"},
        EscapeCase{"LineEnds", "\r\nx\t", R"("\r\nx\t")"},
        EscapeCase{"ShortControls", "\b\f", R"("\b\f")"},
        EscapeCase{"OtherControls", std::string("\x01\x1f\x7f", 3), R"("\u0001\u001f\u007f")"},
        EscapeCase{"Nul", std::string("a\0b", 3), R"("a\u0000b")"},
        EscapeCase{"Utf8Kept", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\x8c",
                   "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\x8c\""},
        EscapeCase{"LoneContinuation", "a\x80z", R"("a\ufffdz")"},
        EscapeCase{"Latin1Byte", "caf\xe9", R"("caf\ufffd")"},
        EscapeCase{"CutSequenceAtEnd", "\xe2\x82", R"("\ufffd\ufffd")"},
        EscapeCase{"Overlong", "\xc0\xaf", R"("\ufffd\ufffd")"},
        EscapeCase{"Surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
        EscapeCase{"AboveUnicode", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"}),
    [](const auto& p) { return std::string(p.param.name); });

// All 256 byte values go into one string, and nlohmann::json must parse the escaper's output
// without throwing.
TEST(JsonStringTest, EveryByteGivesTextAJsonParserReadsBack) {
  std::string all;
  for (int c = 0; c < 256; ++c)
    all += static_cast<char>(c);
  const json parsed = json::parse(strJsonString(all));
  const std::string back = parsed.get<std::string>();
  EXPECT_EQ(back.substr(0, 128), all.substr(0, 128));  // ASCII comes back as it was
  // Byte 0x80 is the first byte that cannot start a valid sequence, so the first U+FFFD (UTF-8 EF
  // BF BD) lands exactly at index 128.
  EXPECT_EQ(back.find("\xef\xbf\xbd"), 128u);          // the stray high bytes as U+FFFD
}

// --- the append --------------------------------------------------------------------------------

TEST(RunRecordFileTest, AnUnterminatedLastLineIsDroppedByTheNextAppendAndByTheReader) {
  TempDir dir;
  const std::string path = dir.File("20260307.jsonl");
  // A whole line followed by a line with no newline.
  dir.Write("20260307.jsonl", "{\"a\":1}\n{\"cut");
  // The reader returns only lines that end in a newline.
  EXPECT_EQ(ReadRunRecords(path), std::vector<std::string>{"{\"a\":1}"});
  std::string error;
  // The append cuts off the unterminated tail before writing, so the new record starts on a line
  // of its own.
  ASSERT_TRUE(bAppendRunRecord(path, "{\"b\":2}\n", error)) << error;
  EXPECT_EQ(ReadFile(path), "{\"a\":1}\n{\"b\":2}\n");

  // A file holding only a cut line starts again from nothing.
  dir.Write("20260307.jsonl", "{\"cut");
  // With no whole line at all, the file is emptied before the new record is written.
  ASSERT_TRUE(bAppendRunRecord(path, "{\"c\":3}\n", error)) << error;
  EXPECT_EQ(ReadFile(path), "{\"c\":3}\n");
}

TEST(RunRecordFileTest, AFullDeviceFailsAndSaysWhy) {
  TempDir dir;
  const std::string path = dir.File("20260307.jsonl");
  // On Linux, /dev/full opens but fails every write with ENOSPC, so the append is forced to fail
  // at its write step.
  std::filesystem::create_symlink("/dev/full", path);
  std::string error;
  EXPECT_FALSE(bAppendRunRecord(path, "{}\n", error));
  // The error text names the failing call.
  EXPECT_NE(error.find("write"), std::string::npos) << error;
}

TEST(RunRecordFileTest, NamedAfterTheDailyLog) {
  // Only the date is used, so a time of day just before midnight still names that day's file, and
  // the record file shares its stem with the daily log.
  EXPECT_EQ(strRunRecordFileName({2026, 3, 7, 23, 59, 59}), "20260307.jsonl");
  EXPECT_EQ(strDailyLogFileName({2026, 3, 7, 23, 59, 59}), "20260307.log");
}

// --- records of end-to-end runs ------------------------------------------------------------

std::string OpenSslSha256(const std::string& bytes) {
  // Sized for the largest digest; length reports how many bytes SHA-256 actually filled (32).
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // EVP_Digest returns 1 on success. EXPECT reports a failure but still returns the hex of
  // whatever was written.
  EXPECT_EQ(1, EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr));
  static const char* kHex = "0123456789abcdef";
  std::string hex;
  // Each byte becomes two lowercase hex digits with the high nibble first, e.g. 0xa3 gives "a3",
  // so a SHA-256 digest gives 64 characters.
  for (unsigned int k = 0; k < length; ++k) {
    hex += kHex[digest[k] >> 4];
    hex += kHex[digest[k] & 15];
  }
  return hex;
}

class RunRecordRunTest : public ::testing::Test {
 protected:
  // The firmware bytes are kept so the record's size and sha256 can be checked against them.
  void SetUp() override { firmware_ = WriteFirmwareRunFolder(st_.dir()); }

  // Today's record file (the tool names it by the local date of the run's end).
  std::string RecordPath() const { return st_.dir().File(strRunRecordFileName(LocalTimeNow())); }

  // The one record of the station folder, checked against the schema first.
  json OnlyRecord() const {
    const std::vector<std::string> lines = ReadRunRecords(RecordPath());
    EXPECT_EQ(lines.size(), 1u);
    // A wrong count returns a null value, so the caller's is_object assertion stops the test.
    if (lines.size() != 1) return {};
    // Runs the validator with python3 on the schema and the record file. A non-zero status fails
    // the test and shows the script's stderr together with the record line.
    const ProcessResult check =
        RunProcess("/usr/bin/python3",
                   {std::string(NVL_SOURCE_DIR) + "/tests/app/validate_run_record.py",
                    std::string(NVL_SOURCE_DIR) + "/docs/run-record.schema.json", RecordPath()},
                   st_.dir().path(), {});
    EXPECT_EQ(check.status, 0) << check.err << lines[0];
    return json::parse(lines[0]);
  }

  // Looks an item up by its name in the board's items array. On a miss it records a failure and
  // returns a static null value, so the returned reference never dangles.
  static const json& Item(const json& board, const std::string& name) {
    for (const json& item : board["items"])
      if (item["name"] == name) return item;
    static const json kNone;
    ADD_FAILURE() << "no item " << name << " in " << board.dump();
    return kNone;
  }

  StationDir st_;
  std::string firmware_;
};

TEST_F(RunRecordRunTest, APassingTwoBoardRun) {
  st_.WriteStation(TwoFirmwareBoards());
  const ProcessResult r = st_.Run({"/A", "/S"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const json rec = OnlyRecord();
  ASSERT_TRUE(rec.is_object());

  EXPECT_EQ(rec["tool_version"], "Ver 1.1.2.2");
  EXPECT_EQ(rec["station"]["simulated_station_file"], st_.dir().File("station.json"));
  EXPECT_FALSE(rec["station"]["host_name"].get<std::string>().empty());
  EXPECT_EQ(rec["page"], "main");
  EXPECT_EQ(rec["items"], json::array({"fw_update", "fw_check"}));
  EXPECT_EQ(rec["exit_code"], 0);
  EXPECT_LE(rec["start"].get<std::string>(), rec["end"].get<std::string>());
  // The firmware settings in the record must match the file actually written: its path, its byte
  // count and the SHA-256 computed separately with OpenSSL.
  const json& fw = rec["settings"]["firmware"];
  EXPECT_EQ(fw["file"], st_.dir().File("fw.bin"));
  EXPECT_EQ(fw["size"], firmware_.size());
  EXPECT_EQ(fw["sha256"], OpenSslSha256(firmware_));
  EXPECT_EQ(rec["settings"]["expected_version"], "241212_01_02_03");
  EXPECT_EQ(rec["settings"]["expected_svid"], "1d6b");
  EXPECT_EQ(rec["settings"]["expected_ssid"], "1234");

  // Boards come in position order, which is why position i pairs with locations[i].
  ASSERT_EQ(rec["boards"].size(), 2u);
  const char* locations[] = {"03:00.0", "05:00.0"};
  for (int i = 0; i < 2; ++i) {
    const json& b = rec["boards"][i];
    SCOPED_TRACE(b.dump());
    EXPECT_EQ(b["position"], i);
    EXPECT_EQ(b["location"], locations[i]);
    EXPECT_EQ(b["before"]["version"], "010101_01_01_01");
    EXPECT_EQ(b["after"]["version"], "241212_01_02_03");
    EXPECT_EQ(b["after"]["svid"], "1d6b");
    EXPECT_EQ(b["after"]["ssid"], "1234");
    EXPECT_TRUE(b["flash_part"].is_string());
    EXPECT_TRUE(b["serial_number"].is_null());
    for (const char* name : {"fw_update", "fw_check"}) {
      EXPECT_EQ(Item(b, name)["result"], "pass");
      EXPECT_EQ(Item(b, name)["code"], 0);
    }
  }

  // A second run appends a second record with its own id.
  ASSERT_EQ(st_.Run({"/A", "/S"}).status, 0);
  const std::vector<std::string> lines = ReadRunRecords(RecordPath());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(json::parse(lines[0])["run_id"], json::parse(lines[1])["run_id"]);
}

TEST_F(RunRecordRunTest, AFailingBoardKeepsItsErrorCodeAndItsDiagnosticLines) {
  // Only board 1 fails while board 0 passes, so the extra flash field takes effect on board 1
  // alone.
  st_.WriteStation(TwoFirmwareBoards(R"(, "flash": {"id": "12 34 56"})"));
  const ProcessResult r = st_.Run({"/A", "/S"});
  ASSERT_EQ(r.status, 1) << r.out << r.err;
  const json rec = OnlyRecord();
  ASSERT_TRUE(rec.is_object());
  EXPECT_EQ(rec["exit_code"], 1);
  ASSERT_EQ(rec["boards"].size(), 2u);
  const json& good = rec["boards"][0];
  const json& bad = rec["boards"][1];
  EXPECT_EQ(Item(good, "fw_update")["result"], "pass");
  EXPECT_TRUE(good["flash_part"].is_string());
  // The unknown part: no flash part, the update's code, no check after it.
  EXPECT_EQ(Item(bad, "fw_update")["result"], "fail");
  EXPECT_EQ(Item(bad, "fw_update")["code"], -1);
  EXPECT_TRUE(bad["flash_part"].is_null());
  // After the update failed, the check was not run, so only one item is recorded.
  EXPECT_EQ(bad["items"].size(), 1u) << bad.dump();
  // The failed update leaves the version read before the run.
  EXPECT_EQ(bad["after"]["version"], "010101_01_01_01");
  // Its worker's lines are its own; the good board logged none; the run's verdict is the run's.
  const std::string bad_lines = bad["diagnostics"].dump();
  // Diagnostics are kept per board, and the run has its own list for the overall verdict.
  EXPECT_NE(bad_lines.find("SPI -RoM Initial Failed"), std::string::npos) << bad_lines;
  EXPECT_EQ(good["diagnostics"].dump().find("Failed"), std::string::npos) << good.dump();
  EXPECT_NE(rec["diagnostics"].dump().find("FW Upgrade Failed"), std::string::npos)
      << rec["diagnostics"].dump();
}

TEST_F(RunRecordRunTest, ASignalLineFailureEndsTheRunWithTheTestsCode) {
  st_.WriteStation(R"({"boards": [{"location": "3:0:0"}, {"location": "5:0:0"}]})");
  const ProcessResult r = st_.Run({"/S", "/G", "14"});
  // The run's exit code and each board's signal_line code are checked as separate values: 247 for
  // the run, -9 per board.
  ASSERT_EQ(r.status, 247) << r.out << r.err;
  const json rec = OnlyRecord();
  ASSERT_TRUE(rec.is_object());
  EXPECT_EQ(rec["exit_code"], 247);
  for (const json& b : rec["boards"]) {
    EXPECT_EQ(Item(b, "signal_line")["code"], -9) << b.dump();
    EXPECT_EQ(Item(b, "signal_line")["result"], "fail");
  }
}

TEST_F(RunRecordRunTest, ARecordFileThatCannotBeWrittenIsReportedAndTheExitCodeStays) {
  st_.WriteStation(TwoFirmwareBoards());
  // Points today's record path at /dev/full, so the tool's append fails at the write.
  std::filesystem::create_symlink("/dev/full", RecordPath());
  const ProcessResult r = st_.Run({"/A", "/S"});
  // A record that cannot be written does not change the exit status of a passing run.
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("run record " + RecordPath() + " could not be written: write:"),
            std::string::npos)
      << r.err;
  // The daily log is written all the same.
  EXPECT_TRUE(std::filesystem::exists(st_.dir().File(strDailyLogFileName(LocalTimeNow()))));
}

}  // namespace
}  // namespace nvl::test
