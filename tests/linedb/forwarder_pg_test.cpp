// The outbox and the forwarder against a real PostgreSQL 15 (linedb_support/pg_server.h):
// exactly once by run_id through concurrency, a server that is down, kills mid-batch, and each
// way the server can fail us.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <thread>

#include "linedb/forwarder.h"
#include "linedb/outbox.h"
#include "linedb/pg_session.h"
#include "linedb/station.h"
#include "linedb_support/pg_server.h"
#include "linedb_support/sample_records.h"
#include "support/sim_fixture.h"

namespace nvl::linedb {
namespace {

using test::PgServer;

class LineDbServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = PgServer::MissingReason(); !why.empty()) GTEST_SKIP() << why;
    server_ = std::make_unique<PgServer>(SchemaVersion());
    ASSERT_TRUE(server_->ok()) << server_->error();
  }
  virtual int SchemaVersion() const { return 0; }

  std::unique_ptr<Outbox> NewOutbox(const std::string& name = "out.db") {
    std::string error;
    auto o = Outbox::Open(dir_.File(name), error);
    EXPECT_TRUE(o) << error;
    return o;
  }
  static void Queue(Outbox& o, const std::string& prefix, int count,
                    const std::string& station = "ST1") {
    std::string error;
    for (int i = 0; i < count; ++i) {
      test::SampleRun run;
      run.run_id = prefix + "-" + std::to_string(i);
      run.start_minute = i;
      ASSERT_TRUE(o.Put({run.run_id, station, test::SampleRecordLine(run)}, error)) << error;
    }
  }
  std::string Runs() const { return server_->Value("SELECT count(*) FROM linedb.runs"); }
  ForwardReport Send(Outbox& o, int batch = 100, int seconds = 10) {
    ForwardOptions options;
    options.batch = batch;
    options.budget = std::chrono::seconds(seconds);
    return Forward(o, server_->StationConninfo(), options);
  }

  test::TempDir dir_;
  std::unique_ptr<PgServer> server_;
};

TEST_F(LineDbServerTest, ForwardsInBatchesAndEmptiesTheOutbox) {
  auto o = NewOutbox();
  Queue(*o, "run", 250);
  const ForwardReport r = Send(*o, 100);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.sent, 250);
  EXPECT_EQ(r.waiting, 0);
  EXPECT_EQ(Runs(), "250");
  EXPECT_EQ(server_->Value("SELECT count(*) FROM linedb.boards"), "500");
  EXPECT_EQ(server_->Value("SELECT count(*) FROM linedb.items"), "1000");
  // The record is kept whole, as the station wrote it.
  EXPECT_EQ(server_->Value("SELECT count(*) FROM linedb.runs WHERE record->>'run_id' = run_id "
                           "AND record->'boards'->0->'items'->1->>'name' = 'fw_check'"),
            "250");
  EXPECT_EQ(o->LastError(), "");
  // Nothing to send: nothing happens, and no error.
  const ForwardReport again = Send(*o);
  EXPECT_EQ(again.sent, 0);
  EXPECT_EQ(again.error, "");
}

// One record the server cannot hold (its exit code is no number) is set aside with the
// server's reason; the records queued before and after it arrive in the same forward, and the
// next forward has nothing left to send.
TEST_F(LineDbServerTest, ARecordTheServerRefusesIsSetAsideAndHoldsNoOtherBack) {
  auto o = NewOutbox();
  Queue(*o, "before", 3);
  test::SampleRun bad;
  bad.run_id = "bad-0";
  std::string line = test::SampleRecordLine(bad);
  const size_t code = line.find("\"exit_code\":");
  ASSERT_NE(code, std::string::npos);
  line.insert(code + 12, "\"none\",\"was_exit_code\":");
  std::string error;
  ASSERT_TRUE(o->Put({bad.run_id, "ST1", line}, error)) << error;
  Queue(*o, "after", 3);

  const ForwardReport r = Send(*o, 100);
  EXPECT_EQ(r.sent, 6);
  EXPECT_EQ(r.waiting, 0);
  EXPECT_EQ(r.refused, 1);
  EXPECT_NE(r.error.find("record bad-0 refused by the line database and set aside: "),
            std::string::npos)
      << r.error;
  EXPECT_EQ(Runs(), "6");
  EXPECT_EQ(server_->Value("SELECT count(*) FROM linedb.runs WHERE run_id = 'bad-0'"), "0");

  const ForwardReport again = Send(*o, 100);
  EXPECT_EQ(again.sent, 0);
  EXPECT_EQ(again.error, "");
  EXPECT_EQ(again.refused, 1);  // kept, and still counted
  EXPECT_EQ(o->RefusedCount(), 1);
  EXPECT_EQ(StationStatusLine({again.waiting, r.sent, false, "", again.refused}),
            "Line database: 6 sent, 0 records waiting; 1 refused by the server, set aside");
}

// The server committed, the outbox did not delete (the forwarder died between the two): the
// same records sent again are taken and stored once.
TEST_F(LineDbServerTest, ARunTheServerHasIsNotStoredTwice) {
  auto o = NewOutbox();
  Queue(*o, "run", 5);
  ASSERT_EQ(Send(*o).sent, 5);
  Queue(*o, "run", 7);
  const ForwardReport r = Send(*o);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.sent, 7);
  EXPECT_EQ(r.waiting, 0);
  EXPECT_EQ(Runs(), "7");
  EXPECT_EQ(server_->Value("SELECT count(*) FROM linedb.boards"), "14");
}

// Two stations made the same run_id (each makes its own from its clock, process id and a
// counter; two containers both run the tool as process 1): the second run is refused and set
// aside at its station with the reason, never counted as sent and dropped.
TEST_F(LineDbServerTest, ARunIdTheLineHoldsForAnotherRunIsSetAsideNotDropped) {
  auto first = NewOutbox("st1.db");
  auto second = NewOutbox("st2.db");
  Queue(*first, "same", 1, "ST1");
  Queue(*second, "same", 2, "ST2");  // same-0 clashes, same-1 does not
  ASSERT_EQ(Send(*first).sent, 1);
  const ForwardReport r = Send(*second);
  EXPECT_EQ(r.sent, 1);
  EXPECT_EQ(r.refused, 1);
  EXPECT_EQ(r.waiting, 0);
  EXPECT_NE(r.error.find("record same-0 refused by the line database and set aside: ERROR:  "
                         "run_id same-0 of station ST2 is already stored for another run "
                         "(station ST1)"),
            std::string::npos)
      << r.error;
  EXPECT_EQ(second->RefusedCount(), 1);
  EXPECT_EQ(server_->Value("SELECT string_agg(run_id || ':' || station, ',' ORDER BY run_id) "
                           "FROM linedb.runs"),
            "same-0:ST1,same-1:ST2");
  // The station that sent it first still has it taken again as stored.
  Queue(*first, "same", 1, "ST1");
  const ForwardReport again = Send(*first);
  EXPECT_EQ(again.error, "");
  EXPECT_EQ(again.sent, 1);
}

// The other station's run is being stored at the same moment (its transaction not yet committed
// when this station's insert meets it): the clash is still seen, once the other commits.
TEST_F(LineDbServerTest, ARunIdAnotherStationIsStoringAtTheSameMomentIsSetAside) {
  test::SampleRun run;
  run.run_id = "same-0";
  const std::string batch =
      R"([{"station": "ST1", "record": )" + test::SampleRecordLine(run) + "}]";
  PgSession other;
  std::string error;
  const auto soon = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  ASSERT_TRUE(other.Connect(server_->AdminConninfo(), soon, error)) << error;
  ASSERT_TRUE(other.Exec("BEGIN", {}, soon).ok);
  ASSERT_TRUE(other.Exec("SELECT linedb.ingest($1::jsonb)", {batch}, soon).ok);

  auto second = NewOutbox("st2.db");
  Queue(*second, "same", 1, "ST2");
  ForwardReport r;
  std::thread forward([&] { r = Send(*second); });
  // Its insert waits on the other station's uncommitted row.
  bool waiting = false;
  for (int i = 0; i < 200 && !waiting; ++i) {
    waiting = server_->Value(
                  "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = "
                  "'Lock' AND query LIKE '%linedb.ingest%'") == "1";
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(waiting);
  ASSERT_TRUE(other.Exec("COMMIT", {}, soon).ok);
  forward.join();
  EXPECT_EQ(r.sent, 0);
  EXPECT_EQ(r.refused, 1);
  EXPECT_NE(r.error.find("run_id same-0 of station ST2 is already stored for another run "
                         "(station ST1)"),
            std::string::npos)
      << r.error;
  EXPECT_EQ(server_->Value("SELECT string_agg(run_id || ':' || station, ',') FROM linedb.runs"),
            "same-0:ST1");
}

TEST_F(LineDbServerTest, ThousandRunsFromFourProcessesOnTwoStationsArriveOnceEach) {
  // Two processes share each station's outbox, as a run and a forwarding timer do.
  std::vector<pid_t> children;
  for (int p = 0; p < 4; ++p) {
    const std::string station = p < 2 ? "ST1" : "ST2";
    const std::string outbox = dir_.File(station + ".db");
    const std::string prefix = "p" + std::to_string(p);
    const std::string conninfo = server_->StationConninfo();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::execl(NVL_LINEDB_DRIVER, NVL_LINEDB_DRIVER, "queue", outbox.c_str(), station.c_str(),
              prefix.c_str(), "250", "10", conninfo.c_str(), nullptr);
      ::_exit(127);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(Runs(), "1000");
  EXPECT_EQ(server_->Value("SELECT count(DISTINCT run_id) FROM linedb.runs"), "1000");
  EXPECT_EQ(server_->Value("SELECT string_agg(station || ':' || n, ',' ORDER BY station) FROM "
                           "(SELECT station, count(*) n FROM linedb.runs GROUP BY station) s"),
            "ST1:500,ST2:500");
  EXPECT_EQ(NewOutbox("ST1.db")->Count(), 0);
  EXPECT_EQ(NewOutbox("ST2.db")->Count(), 0);
}

TEST_F(LineDbServerTest, RunsWhileTheServerIsDownAllArriveOnceItIsBack) {
  ASSERT_TRUE(server_->Stop());
  auto o = NewOutbox();
  for (int i = 0; i < 200; ++i) {
    test::SampleRun run;
    run.run_id = "down-" + std::to_string(i);
    std::string error;
    ASSERT_TRUE(o->Put({run.run_id, "ST1", test::SampleRecordLine(run)}, error));
    const ForwardReport r = Send(*o, 100, 2);
    ASSERT_NE(r.error, "");
    ASSERT_EQ(r.waiting, i + 1);
  }
  EXPECT_NE(o->LastError(), "");
  ASSERT_TRUE(server_->Start());
  const ForwardReport r = Send(*o, 100);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.sent, 200);
  EXPECT_EQ(Runs(), "200");
  EXPECT_EQ(o->LastError(), "");
}

TEST_F(LineDbServerTest, AForwarderKilledMidBatchLosesAndDuplicatesNothing) {
  auto o = NewOutbox();
  Queue(*o, "kill", 300);
  test::RunOptions kill_after_commit;
  kill_after_commit.term_after_text = "committed";
  kill_after_commit.term_after_ms = 1;
  kill_after_commit.term_signal = SIGKILL;
  kill_after_commit.timeout_seconds = 30;
  const std::vector<std::string> args = {"forward", dir_.File("out.db"), server_->StationConninfo(),
                                         "25", "hang"};
  for (int k = 1; k <= 3; ++k) {
    const test::ProcessResult r = test::RunProcess(NVL_LINEDB_DRIVER, args, kill_after_commit);
    ASSERT_NE(r.out.find("committed"), std::string::npos) << r.err;
    // Killed after the server's commit and before the delete: the batch is on both sides, and
    // the next forward sends that same batch first, which the server stores once.
    EXPECT_EQ(Runs(), "25") << "kill " << k;
    EXPECT_EQ(o->Count(), 300);
  }
  // Kills at any moment of a forward of small batches.
  for (int ms : {5, 15, 30, 60, 120}) {
    test::RunOptions kill_at;
    kill_at.term_after_ms = ms;
    kill_at.term_signal = SIGKILL;
    kill_at.timeout_seconds = 30;
    test::RunProcess(NVL_LINEDB_DRIVER,
                     {"forward", dir_.File("out.db"), server_->StationConninfo(), "5"}, kill_at);
  }
  const ForwardReport r = Send(*o, 100);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.waiting, 0);
  EXPECT_EQ(Runs(), "300");
  EXPECT_EQ(server_->Value("SELECT count(*) FROM linedb.boards"), "600");
}

// The window's way: the forward on a thread of its own while the window reads the status.
TEST_F(LineDbServerTest, AStationForwardsInTheBackgroundWhileItsStatusIsRead) {
  Config config;
  config.connection = server_->StationConninfo();
  config.outbox_path = dir_.File("station.db");
  config.station = "ST-09";
  Station station(config);
  std::string error;
  for (int i = 0; i < 3; ++i) {
    test::SampleRun run;
    run.run_id = "bg-" + std::to_string(i);
    ASSERT_TRUE(station.Queue(run.run_id, "pc", test::SampleRecordLine(run) + "\n", error));
  }
  EXPECT_EQ(station.StatusLine(), "Line database: 3 records waiting");
  station.ForwardInBackground();
  station.ForwardInBackground();  // one at a time: skipped while the first goes
  bool seen_idle = false;
  for (int reads = 0; !seen_idle && reads < 100000; ++reads)
    seen_idle = !station.Status().forwarding;
  station.WaitForForward();
  EXPECT_EQ(station.StatusLine(), "Line database: 3 sent, 0 records waiting");
  EXPECT_EQ(server_->Value("SELECT string_agg(DISTINCT station, ',') FROM linedb.runs"), "ST-09");
  EXPECT_EQ(Runs(), "3");
}

// A setting with a problem keeps queuing and says why nothing is sent.
TEST_F(LineDbServerTest, AStationWithABadSettingQueuesAndSaysWhy) {
  Config config =
      ParseConfig("connection = " + server_->StationConninfo() + "\nbatch = 0\n", dir_.path());
  Station station(config);
  std::string error;
  test::SampleRun run;
  run.run_id = "bad-1";
  ASSERT_TRUE(station.Queue(run.run_id, "pc", test::SampleRecordLine(run), error)) << error;
  const ForwardReport r = station.ForwardNow();
  EXPECT_NE(r.error.find("batch must be"), std::string::npos) << r.error;
  EXPECT_EQ(r.waiting, 1);
  EXPECT_EQ(Runs(), "0");
}

struct FailureCase {
  const char* name;
  const char* message;  // a part of the error the forward reports
};

class ForwardFailureTest : public LineDbServerTest,
                           public ::testing::WithParamInterface<FailureCase> {
 protected:
  std::string Conninfo(const std::string& which) {
    if (which == "wrong_password")
      return server_->ConninfoWithPassfile("*:*:*:station:not-the-password\n");
    if (which == "missing_database") return server_->StationConninfo("nope");
    if (which == "no_schema") {
      EXPECT_TRUE(server_->Admin("CREATE DATABASE bare").ok);
      return server_->StationConninfo("bare");
    }
    silent_ = std::make_unique<test::SilentServer>(quiet_.path());
    EXPECT_TRUE(silent_->ok());
    return "host=" + quiet_.path() + " dbname=line user=station";
  }
  test::TempDir quiet_;
  std::unique_ptr<test::SilentServer> silent_;
};

TEST_P(ForwardFailureTest, SaysWhyAndKeepsTheOutbox) {
  auto o = NewOutbox();
  Queue(*o, "run", 3);
  ForwardOptions options;
  options.budget = std::chrono::seconds(1);
  const ForwardReport r = Forward(*o, Conninfo(GetParam().name), options);
  EXPECT_NE(r.error.find(GetParam().message), std::string::npos) << r.error;
  EXPECT_EQ(r.sent, 0);
  EXPECT_EQ(r.waiting, 3);
  EXPECT_EQ(o->LastError(), r.error);
  EXPECT_EQ(Runs(), "0");
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ForwardFailureTest,
    ::testing::Values(FailureCase{"wrong_password", "password authentication failed"},
                      FailureCase{"missing_database", "database \"nope\" does not exist"},
                      FailureCase{"no_schema", "apply the schema: nvl-linedb schema"},
                      FailureCase{"server_never_answers", "no answer from the server in time"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace nvl::linedb
