// The line database's schema on a real PostgreSQL 15: an older version upgraded in place, and
// what the views say of a small line.
#include <gtest/gtest.h>

#include <memory>

#include "linedb/forwarder.h"
#include "linedb/schema.h"
#include "linedb_support/pg_server.h"
#include "linedb_support/sample_records.h"
#include "support/sim_fixture.h"

namespace nvl::linedb {
namespace {

using test::PgServer;
using test::SampleRun;

// A deadline 30 seconds ahead, given to each connect, schema apply and version query.
Deadline Soon() {
  return std::chrono::steady_clock::now() + std::chrono::seconds(30);
}

class SchemaTest : public ::testing::Test {
 protected:
  // Skips when PgServer gives a reason it cannot run; otherwise starts a server at
  // `schema_version`.
  void Start(int schema_version) {
    if (const std::string why = PgServer::MissingReason(); !why.empty()) GTEST_SKIP() << why;
    server_ = std::make_unique<PgServer>(schema_version);
    ASSERT_TRUE(server_->ok()) << server_->error();
  }
  // Queues every run of the small line in the outbox and forwards it with the station role; all
  // four runs must be sent with no error.
  void SendSmallLine() {
    std::string error;
    auto o = Outbox::Open(dir_.File("out.db"), error);
    ASSERT_TRUE(o) << error;
    for (const auto& [station, run] : test::SmallLine())
      ASSERT_TRUE(o->Put({run.run_id, station, test::SampleRecordLine(run)}, error));
    const ForwardReport r = Forward(*o, server_->StationConninfo(), {});
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(r.sent, 4);
  }
  // Joins each row's columns with "|" and ends the row with a newline, so a whole result compares
  // as one string, e.g. {"r1", "241212_01_02_03"} gives "r1|241212_01_02_03\n".
  std::string Rows(const std::string& sql) {
    const PgResult r = server_->Admin(sql);
    EXPECT_TRUE(r.ok) << r.error;
    std::string text;
    for (const auto& row : r.rows) {
      for (size_t i = 0; i < row.size(); ++i)
        text += (i ? "|" : "") + row[i];
      text += "\n";
    }
    return text;
  }

  test::TempDir dir_;
  std::unique_ptr<PgServer> server_;
};

TEST_F(SchemaTest, AnOlderVersionIsUpgradedInPlaceWithItsRecords) {
  // A latest version of at least 2 leaves something to upgrade from version 1.
  ASSERT_GE(LatestSchemaVersion(), 2);
  Start(1);
  SendSmallLine();
  // Before the upgrade the server is at version 1 and runs has no firmware_version column.
  EXPECT_EQ(server_->Value("SELECT max(version) FROM linedb.schema_version"), "1");
  EXPECT_EQ(server_->Value("SELECT count(*) FROM information_schema.columns WHERE "
                           "table_name = 'runs' AND column_name = 'firmware_version'"),
            "0");
  PgSession s;
  std::string error;
  ASSERT_TRUE(s.Connect(server_->AdminConninfo(), Soon(), error)) << error;
  std::vector<int> applied;
  // From version 1 only 2 and 3 are applied, in order, and the server then reports the latest
  // version.
  ASSERT_TRUE(ApplySchema(s, 0, Soon(), applied, error)) << error;
  EXPECT_EQ(applied, (std::vector<int>{2, 3}));
  EXPECT_EQ(ServerSchemaVersion(s, Soon(), error), LatestSchemaVersion());
  // The new column is filled from the records kept whole.
  EXPECT_EQ(Rows("SELECT run_id, firmware_version FROM linedb.runs ORDER BY run_id"),
            "r1|241212_01_02_03\nr2|241212_01_02_03\nr3|250101_01_00_00\nr4|250101_01_00_00\n");
  // Applying again does nothing; runs forwarded after the upgrade fill the column too.
  applied.clear();
  ASSERT_TRUE(ApplySchema(s, 0, Soon(), applied, error)) << error;
  EXPECT_TRUE(applied.empty());
  std::string e;
  auto o = Outbox::Open(dir_.File("out.db"), e);
  // A run forwarded after the upgrade, with its own firmware version to look for in the new
  // column.
  SampleRun late{"r5", "pc1", "SN2", "260101_00_00_01", {0, 0}, 90};
  ASSERT_TRUE(o->Put({late.run_id, "ST1", test::SampleRecordLine(late)}, e));
  ASSERT_EQ(Forward(*o, server_->StationConninfo(), {}).error, "");
  EXPECT_EQ(server_->Value("SELECT firmware_version FROM linedb.runs WHERE run_id = 'r5'"),
            "260101_00_00_01");
}

TEST_F(SchemaTest, ViewsGiveYieldFailuresAndHistory) {
  Start(0);
  SendSmallLine();
  // Boards, first passes, yield %, board runs.
  EXPECT_EQ(Rows("SELECT station, day, boards, first_pass, first_pass_yield_pct, board_runs "
                 "FROM linedb.first_pass_yield_by_station_day ORDER BY station, day"),
            "ST1|2026-03-07|2|1|50.0|4\n"
            "ST2|2026-03-07|2|2|100.0|2\n"
            "ST2|2026-03-08|2|1|50.0|2\n");
  // Version 250101_01_00_00 has 3 first passes of 4 boards, giving 75.0.
  EXPECT_EQ(Rows("SELECT firmware_version, boards, first_pass, first_pass_yield_pct "
                 "FROM linedb.first_pass_yield_by_firmware ORDER BY 1"),
            "241212_01_02_03|2|1|50.0\n250101_01_00_00|4|3|75.0\n");
  // Two failures of one each: each share is 50.0, and the cumulative share climbs to 100.0 on the
  // second row.
  EXPECT_EQ(Rows("SELECT item, code, failures, share_pct, cumulative_pct "
                 "FROM linedb.failure_pareto"),
            "fw_check|-10|1|50.0|50.0\nfw_check|-2|1|50.0|100.0\n");
  // Passing positions have empty failed_items; the failing one lists its item and code, "fw_check
  // -2".
  EXPECT_EQ(Rows("SELECT run_id, position, location, passed, failed_items "
                 "FROM linedb.serial_history WHERE serial_number = 'SN1' "
                 "ORDER BY started_at, position"),
            "r1|0|03:00.0|t|\nr1|1|05:00.0|f|fw_check -2\nr2|0|03:00.0|t|\nr2|1|05:00.0|t|\n");
}

TEST_F(SchemaTest, AStationRoleMayOnlyIngestAndRead) {
  Start(0);
  PgSession s;
  std::string error;
  ASSERT_TRUE(s.Connect(server_->StationConninfo(), Soon(), error)) << error;
  // The station role may not delete, and PostgreSQL's refusal says "permission denied".
  const PgResult r = s.Exec("DELETE FROM linedb.runs", {}, Soon());
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("permission denied"), std::string::npos) << r.error;
}

}  // namespace
}  // namespace nvl::linedb
