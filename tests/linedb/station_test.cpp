// The station's side without a server: queuing while a forward waits on the network.
#include <gtest/gtest.h>
#include <unistd.h>

#include "linedb/station.h"

#include <filesystem>
#include <fstream>

#include "linedb/spool.h"
#include "linedb_support/held_outbox.h"
#include "linedb_support/pg_server.h"
#include "linedb_support/sample_records.h"
#include "support/sim_fixture.h"

namespace nvl::linedb {
namespace {

struct StatusCase {
  const char* name;
  StationStatus status;
  const char* line;
};

class StatusLineTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusLineTest, SaysWhatWaitsAndWhy) {
  EXPECT_EQ(StationStatusLine(GetParam().status), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, StatusLineTest,
    ::testing::Values(
        StatusCase{"sent_one", {0, 1, false, "", 0}, "Line database: 1 sent, 0 records waiting"},
        StatusCase{"sending_does_not_repeat_the_last_count",
                   {1, 1, true, "", 0},
                   "Line database: sending; 1 record waiting"},
        StatusCase{"unreadable_with_reason",
                   {-1, 0, false, "outbox /st/o.db: disk I/O error", 0},
                   "Line database: outbox unreadable; last error: outbox /st/o.db: disk I/O error"},
        StatusCase{"refused_counted",
                   {2, 0, false, "", 1},
                   "Line database: 2 records waiting; 1 refused by the server, set aside"}),
    [](const auto& p) { return std::string(p.param.name); });

// A forward held by a server that never answers does not hold the next run's record.
TEST(LineDbStation, ARunQueuesWhileAForwardWaitsForTheServer) {
  test::TempDir dir;
  test::SilentServer silent(dir.path());
  ASSERT_TRUE(silent.ok());
  Config config;
  config.connection = "host=" + dir.path() + " dbname=line user=station";
  config.outbox_path = dir.File("out.db");
  config.forward_seconds = 60;
  Station station(config);
  std::string error;
  test::SampleRun run;
  run.run_id = "first";
  ASSERT_TRUE(station.Queue(run.run_id, "pc", test::SampleRecordLine(run), error)) << error;
  station.ForwardInBackground();
  ASSERT_TRUE(silent.WaitForAClient());
  // The forward is now waiting on the server, and stays so until the socket is closed.
  run.run_id = "second";
  EXPECT_TRUE(station.Queue(run.run_id, "pc", test::SampleRecordLine(run), error)) << error;
  EXPECT_TRUE(station.Status().forwarding);
  EXPECT_EQ(station.StatusLine(), "Line database: sending; 2 records waiting");
  silent.Close();
  station.WaitForForward();
  const StationStatus s = station.Status();
  EXPECT_FALSE(s.forwarding);
  EXPECT_EQ(s.waiting, 2);
  EXPECT_NE(s.last_error, "");
}

int64_t InOutbox(const std::string& path) {
  std::string error;
  auto o = Outbox::Open(path, error);
  EXPECT_TRUE(o) << error;
  return o ? o->Count() : -1;
}

// A station whose server is not there, its outbox in `dir`.
Config NoServerStation(const test::TempDir& dir) {
  Config config;
  config.connection = "host=" + dir.File("no-server") + " dbname=line user=station";
  config.outbox_path = dir.File("out.db");
  return config;
}

// Queues one sample run `run_id` at `station`; `error` tells what it said.
bool QueueRun(Station& station, const std::string& run_id, std::string& error) {
  test::SampleRun run;
  run.run_id = run_id;
  return station.Queue(run.run_id, "pc", test::SampleRecordLine(run), error);
}

// The run is not held by the lock: its record is spooled beside the outbox, counted as waiting,
// and moved into the outbox by the next forward (here one whose server is not there).
TEST(LineDbStation, ARecordTheHeldOutboxCannotTakeIsSpooledAndMovedByTheNextForward) {
  test::TempDir dir;
  const Config config = NoServerStation(dir);
  test::HeldOutbox held(config.outbox_path);
  Station station(config);
  std::string error;
  ASSERT_TRUE(QueueRun(station, "held-1", error)) << error;
  EXPECT_NE(error.find("database is locked; the record is kept in " + config.outbox_path +
                       ".spool until the next forward moves it into the outbox"),
            std::string::npos)
      << error;
  EXPECT_EQ(station.Status().waiting, 1);
  EXPECT_EQ(SpooledCount(config.outbox_path), 1);

  held.Release();
  Station next(config);
  next.ReadStatus();
  EXPECT_EQ(next.StatusLine().rfind("Line database: 1 record waiting", 0), 0u) << next.StatusLine();
  const ForwardReport r = next.ForwardNow();
  EXPECT_EQ(r.waiting, 1);
  EXPECT_NE(r.error.find("No such file or directory Is the server running"), std::string::npos)
      << r.error;  // no server; libpq's hint on the same line, without its tab
  EXPECT_EQ(SpooledCount(config.outbox_path), 0);
  EXPECT_EQ(InOutbox(config.outbox_path), 1);
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().find(".spool"), std::string::npos) << e.path();
}

// A spooled line cut short by a killed writer was never acknowledged: it is skipped, the whole
// lines are moved, and a record already in the outbox is kept once.
TEST(LineDbStation, MovingTheSpoolSkipsACutLineAndQueuesEachRunOnce) {
  test::TempDir dir;
  std::string error;
  auto outbox = Outbox::Open(dir.File("out.db"), error);
  ASSERT_TRUE(outbox) << error;
  test::SampleRun run;
  run.run_id = "a";
  const std::string record = test::SampleRecordLine(run);
  ASSERT_TRUE(outbox->Put({"a", "ST1", record}, error)) << error;
  ASSERT_TRUE(AppendToSpool(outbox->path(), {"a", "ST1", record}, error)) << error;
  ASSERT_TRUE(AppendToSpool(outbox->path(), {"b", "ST1", record}, error)) << error;
  {
    std::ofstream cut(outbox->path() + ".spool", std::ios::app | std::ios::binary);
    cut << R"({"run_id": "c", "station": "ST1", "rec)";
  }
  EXPECT_EQ(
      MoveSpoolIntoOutbox(*outbox, std::chrono::steady_clock::now() + std::chrono::seconds(10),
                          nullptr, error),
      0)
      << error;
  EXPECT_EQ(error, "");
  EXPECT_EQ(outbox->Count(), 2);
  std::vector<OutboxRow> rows;
  ASSERT_TRUE(outbox->Peek(10, rows, error));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].run_id, "a");
  EXPECT_EQ(rows[1].run_id, "b");
  EXPECT_EQ(rows[1].record, record);
  EXPECT_EQ(SpooledCount(outbox->path()), 0);
}

// A forward stopped (the process is ending) while another process holds the outbox does not wait
// for the lock: the spooled record stays spooled for the next forward.
TEST(LineDbStation, AStoppedForwardDoesNotWaitForAHeldOutbox) {
  test::TempDir dir;
  Config config = NoServerStation(dir);
  config.forward_seconds = 60;
  test::HeldOutbox held(config.outbox_path);
  Station station(config);
  std::string error;
  ASSERT_TRUE(QueueRun(station, "held-1", error)) << error;
  station.StopForwarding();
  const ForwardReport r = station.ForwardNow();
  EXPECT_EQ(r.error.rfind(kStoppedError, 0), 0u) << r.error;
  EXPECT_EQ(r.waiting, 1);
  held.Release();
  EXPECT_EQ(SpooledCount(config.outbox_path), 1);
}

// Spool files left by earlier forwards (a process that was process 1 in its container each
// time, or any process id used again) are never replaced by the next forward's.
TEST(LineDbStation, SpoolFilesLeftByEarlierForwardsAreAllMoved) {
  test::TempDir dir;
  std::string error;
  auto outbox = Outbox::Open(dir.File("out.db"), error);
  ASSERT_TRUE(outbox) << error;
  test::SampleRun run;
  for (int n = 1; n <= 3; ++n) {
    run.run_id = "left-" + std::to_string(n);
    ASSERT_TRUE(
        AppendToSpool(outbox->path(), {run.run_id, "ST1", test::SampleRecordLine(run)}, error));
    std::filesystem::rename(
        outbox->path() + ".spool",
        outbox->path() + ".spool." + std::to_string(::getpid()) + "." + std::to_string(n));
  }
  run.run_id = "new";
  ASSERT_TRUE(
      AppendToSpool(outbox->path(), {run.run_id, "ST1", test::SampleRecordLine(run)}, error));
  const auto soon = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  EXPECT_EQ(MoveSpoolIntoOutbox(*outbox, soon, nullptr, error), 0) << error;
  EXPECT_EQ(outbox->Count(), 4);
  EXPECT_EQ(SpooledCount(outbox->path()), 0);
}

}  // namespace
}  // namespace nvl::linedb
