// The station's side without a server: queuing while a forward waits on the network.
#include <gtest/gtest.h>

#include "linedb/station.h"
#include "linedb_support/pg_server.h"
#include "linedb_support/sample_records.h"
#include "support/sim_fixture.h"

namespace nvl::linedb {
namespace {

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

}  // namespace
}  // namespace nvl::linedb
