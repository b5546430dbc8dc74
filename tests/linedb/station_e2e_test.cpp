// The tool on a simulated station with a line database: the run's record reaches the server
// after the run, the run's code and standard output never change, and a server that fails
// leaves the record queued for the next run or for `nvl-linedb forward`.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "linedb/config.h"
#include "linedb/outbox.h"
#include "linedb_support/held_outbox.h"
#include "linedb_support/pg_server.h"
#include "platform/event_store.h"
#include "support/firmware_station.h"

namespace nvl::linedb {
namespace {

using test::PgServer;
using test::ProcessResult;
using test::SortedLines;

class StationLineDbTest : public test::FirmwareRunFolderTest {
 protected:
  StationLineDbTest() : FirmwareRunFolderTest(nullptr) {}
  void SetUp() override {
    if (const std::string why = PgServer::MissingReason(); !why.empty()) GTEST_SKIP() << why;
    test::WriteFirmwareRunFolder(st_.dir());
    st_.WriteStation(test::TwoFirmwareBoards());
    server_ = std::make_unique<PgServer>();
    ASSERT_TRUE(server_->ok()) << server_->error();
  }
  void Configure(const std::string& connection, int seconds = 3) {
    st_.dir().Write(kConfigFileName,
                    "# the line's server\nconnection = " + connection +
                        "\nstation = ST-07\nforward_seconds = " + std::to_string(seconds) + "\n");
  }
  ProcessResult Run() {
    return st_.Run({"/A", "/S"}, std::map<std::string, std::string>{{"NVL_NO_EXIT_PAUSE", "1"}});
  }
  int64_t Queued() {
    std::string error;
    auto o = Outbox::Open(st_.dir().File(kDefaultOutboxName), error);
    EXPECT_TRUE(o) << error;
    return o ? o->Count() : -1;
  }
  // The run ids of the day's run records, in order.
  std::vector<std::string> RecordedRunIds() {
    std::vector<std::string> ids;
    for (const auto& e : std::filesystem::directory_iterator(st_.dir().path())) {
      if (e.path().extension() != ".jsonl") continue;
      std::istringstream in(test::ReadFile(e.path()));
      for (std::string line; std::getline(in, line);)
        ids.push_back(nlohmann::json::parse(line)["run_id"]);
    }
    return ids;
  }
  std::string DiagnosticText() {
    std::string text;
    auto store = EventStore::Open(st_.dir().File("events.db"));
    if (store)
      store->ReadForward([&](const EventRecord& e) {
        for (const auto& s : e.strings)
          text += s + "\n";
        return true;
      });
    return text;
  }

  std::unique_ptr<PgServer> server_;
};

TEST_F(StationLineDbTest, ARunsRecordReachesTheServerAfterTheRunWithStdoutUnchanged) {
  const ProcessResult without = Run();
  ASSERT_EQ(without.status, 0) << without.err;
  // Off: nothing of the line database is made or said.
  EXPECT_FALSE(std::filesystem::exists(st_.dir().File(kDefaultOutboxName)));
  EXPECT_EQ(without.err.find("ine database"), std::string::npos) << without.err;

  Configure(server_->StationConninfo());
  const ProcessResult with = Run();
  ASSERT_EQ(with.status, 0) << with.err;
  // The boards' lines come in the order their workers end; the lines themselves are the same.
  EXPECT_EQ(SortedLines(with.out), SortedLines(without.out));
  EXPECT_NE(with.err.find("nvl7310-mptool: Line database: 1 sent, 0 records waiting\n"),
            std::string::npos)
      << with.err;
  const std::vector<std::string> ids = RecordedRunIds();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(server_->Value("SELECT string_agg(run_id || ' ' || station || ' ' || exit_code, ',') "
                           "FROM linedb.runs"),
            ids[1] + " ST-07 0");
  EXPECT_EQ(server_->Value("SELECT count(*) FROM linedb.boards WHERE passed"), "2");
  EXPECT_EQ(Queued(), 0);
}

TEST_F(StationLineDbTest, AServerThatNeverAnswersKeepsTheRecordForTheNextRunAndTheTimer) {
  test::TempDir quiet;
  test::SilentServer silent(quiet.path());
  ASSERT_TRUE(silent.ok());
  Configure("host=" + quiet.path() + " dbname=line user=station", 1);
  const ProcessResult silent_run = Run();
  silent.Close();
  EXPECT_EQ(silent_run.status, 0) << silent_run.err;
  EXPECT_NE(silent_run.out.find("ErroCode [0]"), std::string::npos) << silent_run.out;
  EXPECT_NE(silent_run.err.find("Line database: 1 record waiting; last error: no answer from the "
                                "server in time"),
            std::string::npos)
      << silent_run.err;
  EXPECT_NE(DiagnosticText().find("no answer from the server in time"), std::string::npos);
  EXPECT_EQ(Queued(), 1);

  // The server is back: the next run sends its own record and the one left over.
  Configure(server_->StationConninfo());
  const ProcessResult next = Run();
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_NE(next.err.find("Line database: 2 sent, 0 records waiting"), std::string::npos)
      << next.err;
  EXPECT_EQ(server_->Value("SELECT count(*) FROM linedb.runs"), "2");

  // Nothing left: the timer's command has nothing to do and says so.
  const ProcessResult timer = test::RunProcess(
      NVL_LINEDB_TOOL, {"forward", "--config", st_.dir().File(kConfigFileName)}, {});
  EXPECT_EQ(timer.status, 0) << timer.err;
  EXPECT_EQ(timer.out, "Line database: 0 records waiting\n");
}

// A station script that ends the tool while it forwards after its "ErroCode" line (a server
// that never answers) is not kept waiting for the forward's limit: the forward stops, the
// run's code stands and the record waits in the outbox.
TEST_F(StationLineDbTest, ACloseSignalWhileTheEndForwardsStopsItAndKeepsTheRecord) {
  test::TempDir quiet;
  test::SilentServer silent(quiet.path());
  ASSERT_TRUE(silent.ok());
  Configure("host=" + quiet.path() + " dbname=line user=station", 30);
  test::RunOptions o;
  o.env = {{"NVL_NO_EXIT_PAUSE", "1"}};
  o.term_after_text = "ErroCode [";
  o.term_after_ms = 200;
  const ProcessResult r = st_.Run({"/A", "/S"}, o);
  silent.Close();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("ErroCode [0]"), r.out.rfind("ErroCode ["));
  EXPECT_NE(r.err.find("Line database: 1 record waiting; last error: stopped: the process is "
                       "ending"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Queued(), 1);
}

// Without the daily log no run record is made, so the line database gets nothing: the run says
// so rather than leaving the line's figures silently short.
TEST_F(StationLineDbTest, WithSaveLogOffARunSaysItIsNotSent) {
  st_.dir().Write("NVL7310MPTool.ini", test::FirmwareRunSettingsWith({{"savelog_enable", "0"}}));
  Configure(server_->StationConninfo());
  const ProcessResult r = Run();
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string said =
      "Line database: SaveLog is off (savelog_enable=0): runs are not recorded or sent";
  EXPECT_NE(r.err.find("nvl7310-mptool: " + said + "\n"), std::string::npos) << r.err;
  EXPECT_NE(DiagnosticText().find(said), std::string::npos);
  EXPECT_EQ(server_->Value("SELECT count(*) FROM linedb.runs"), "0");
}

// Another process holds the outbox through the run and its end: the run is not held by it, says
// where its record waits, and the record reaches the server with the next forward.
TEST_F(StationLineDbTest, AHeldOutboxHoldsNeitherTheRunNorItsRecord) {
  Configure(server_->StationConninfo(), 1);
  test::HeldOutbox held(st_.dir().File(kDefaultOutboxName));
  const ProcessResult r = Run();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("database is locked; the record is kept in " +
                       st_.dir().File(kDefaultOutboxName) + ".spool"),
            std::string::npos)
      << r.err;
  held.Release();
  const ProcessResult forward = test::RunProcess(
      NVL_LINEDB_TOOL, {"forward", "--config", st_.dir().File(kConfigFileName)}, {});
  EXPECT_EQ(forward.status, 0) << forward.err;
  EXPECT_EQ(forward.out, "Line database: 1 sent, 0 records waiting\n");
  EXPECT_EQ(server_->Value("SELECT string_agg(run_id, ',') FROM linedb.runs"),
            RecordedRunIds().at(0));
}

// A run with port tests ends the process from its own thread; the forward after its ErroCode
// line logs its outcome there, once the run's record (and the trace the thread wrote to) is
// written and gone.  The process ends with the code it printed, whatever the forward meets.
TEST_F(StationLineDbTest, ARunWithPortTestsEndsWithItsOwnCodeAfterTheForward) {
  st_.dir().Write("NVL7310MPTool.ini",
                  test::FirmwareRunSettingsWith({{"signal_line_test_enable", "1"}}));
  for (const std::string& connection :
       {server_->StationConninfo(), "host=" + st_.dir().File("no-server") + " dbname=line"}) {
    Configure(connection);
    const ProcessResult r = Run();
    const size_t at = r.out.find("ErroCode [");
    ASSERT_NE(at, std::string::npos) << r.out << r.err;
    EXPECT_EQ(std::to_string(r.status), r.out.substr(at + 10, r.out.find(']', at) - at - 10))
        << connection << "\n"
        << r.err;
  }
  EXPECT_EQ(server_->Value("SELECT count(*) FROM linedb.runs"), "1");
}

TEST_F(StationLineDbTest, ForwardCommandSendsWhatARunLeftBehind) {
  ASSERT_TRUE(server_->Stop());
  Configure(server_->StationConninfo());
  EXPECT_EQ(Run().status, 0);
  EXPECT_EQ(Queued(), 1);
  ASSERT_TRUE(server_->Start());
  const ProcessResult status = test::RunProcess(
      NVL_LINEDB_TOOL, {"status", "--config", st_.dir().File(kConfigFileName)}, {});
  EXPECT_EQ(status.status, 0);
  EXPECT_NE(status.out.find("Line database: 1 record waiting; last error: "), std::string::npos)
      << status.out;
  const ProcessResult forward = test::RunProcess(
      NVL_LINEDB_TOOL, {"forward", "--config", st_.dir().File(kConfigFileName)}, {});
  EXPECT_EQ(forward.status, 0) << forward.err;
  EXPECT_EQ(forward.out, "Line database: 1 sent, 0 records waiting\n");
  EXPECT_EQ(server_->Value("SELECT count(*) FROM linedb.runs"), "1");
}

// A password written into the setting is refused and appears nowhere the tool writes; the
// record is still kept in the outbox.
TEST_F(StationLineDbTest, APasswordInTheSettingIsRefusedAndNeverShown) {
  Configure(server_->StationConninfo() + " password=Sw0rdfish-7310");
  const ProcessResult r = Run();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("keep it in a password file"), std::string::npos) << r.err;
  EXPECT_EQ(Queued(), 1);
  const std::string diag = DiagnosticText();
  EXPECT_NE(diag.find("keep it in a password file"), std::string::npos);
  for (const std::string& text : {r.out, r.err, diag})
    EXPECT_EQ(text.find("Sw0rdfish"), std::string::npos) << text;
  for (const auto& e : std::filesystem::directory_iterator(st_.dir().path())) {
    if (e.path().filename() == kConfigFileName) continue;
    if (e.is_regular_file()) {
      EXPECT_EQ(test::ReadFile(e.path()).find("Sw0rdfish"), std::string::npos) << e.path();
    }
  }
  EXPECT_EQ(server_->Value("SELECT count(*) FROM linedb.runs"), "0");
}

}  // namespace
}  // namespace nvl::linedb
