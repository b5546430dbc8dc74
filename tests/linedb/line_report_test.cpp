// The line report: the page made from a small line on a real PostgreSQL 15, and what the page
// holds (and never holds) whatever the data.
#include <gtest/gtest.h>

#include <memory>
#include <regex>

#include "linedb/forwarder.h"
#include "linedb/line_report.h"
#include "linedb_support/pg_server.h"
#include "linedb_support/sample_records.h"
#include "support/sim_fixture.h"

namespace nvl::linedb {
namespace {

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

TEST(LineReportPage, EscapesTextAndHasNoScriptOrRemoteResource) {
  LineReport r;
  r.made_at = "2026-03-08 10:00 UTC";
  r.yield = {{"<script>alert(1)</script>", "2026-03-07", 4, 3, 75.0},
             {"ST2", "2026-03-07", 2, 2, 100.0}};
  r.pareto = {{"fw_check", -2, 3, 75.0, 75.0}, {"loopback", -9, 1, 25.0, 100.0}};
  r.failing = {{"2026-03-07 08:00:00", "ST1", "r1", "05:00.0", "SN\"1", "fw_check -2", 1}};
  const std::string html = LineReportHtml(r);
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(html.find("SN&quot;1"), std::string::npos);
  EXPECT_FALSE(std::regex_search(html, std::regex("(src|href)=\"https?:")));
  // One bar per station and day, as tall as its yield (200 pixels for 100 %).
  EXPECT_EQ(Count(html, "<rect class=\"yield\""), 2u);
  EXPECT_NE(html.find("height=\"150\" fill=\"#c62828\""), std::string::npos);
  EXPECT_NE(html.find("height=\"200\" fill=\"#2e7d32\""), std::string::npos);
  // The Pareto's bars are as wide as each failure's share.
  EXPECT_NE(html.find("<rect class=\"share\" width=\"150\""), std::string::npos);
  EXPECT_NE(html.find("<rect class=\"share\" width=\"50\""), std::string::npos);
}

TEST(LineReportPage, AnEmptyLineSaysSo) {
  const std::string html = LineReportHtml({});
  EXPECT_NE(html.find("No runs yet."), std::string::npos);
  EXPECT_NE(html.find("No failures."), std::string::npos);
  EXPECT_NE(html.find("No failing boards."), std::string::npos);
}

class LineReportTest : public ::testing::Test {
 protected:
  void Start(int schema_version) {
    if (const std::string why = test::PgServer::MissingReason(); !why.empty()) GTEST_SKIP() << why;
    server_ = std::make_unique<test::PgServer>(schema_version);
    ASSERT_TRUE(server_->ok()) << server_->error();
    std::string error;
    auto o = Outbox::Open(dir_.File("out.db"), error);
    ASSERT_TRUE(o) << error;
    for (const auto& [station, run] : test::SmallLine())
      ASSERT_TRUE(o->Put({run.run_id, station, test::SampleRecordLine(run)}, error));
    ASSERT_EQ(Forward(*o, server_->StationConninfo(), {}).error, "");
  }
  test::TempDir dir_;
  std::unique_ptr<test::PgServer> server_;
};

TEST_F(LineReportTest, TheCommandWritesThePageOfTheLine) {
  Start(0);
  const std::string page = dir_.File("line.html");
  const test::ProcessResult r =
      test::RunProcess(NVL_LINEDB_TOOL,
                       {"report", "--connection", server_->StationConninfo(), "--output", page,
                        "--latest", "1", "--config", dir_.File("none.conf")},
                       {});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string html = test::ReadFile(page);
  EXPECT_EQ(Count(html, "<rect class=\"yield\""), 3u);
  EXPECT_NE(html.find("<title>ST1 2026-03-07: 50.0% (1 of 2)</title>"), std::string::npos);
  EXPECT_NE(html.find("<title>ST2 2026-03-08: 50.0% (1 of 2)</title>"), std::string::npos);
  EXPECT_NE(html.find("<tr><td>fw_check</td><td class=\"n\">-10</td><td class=\"n\">1</td>"),
            std::string::npos);
  // The latest failing board only: r4's board 0 failing the ID check.
  EXPECT_NE(html.find("<td>r4</td><td class=\"n\">0</td><td>03:00.0</td><td></td>"
                      "<td>fw_check -10</td>"),
            std::string::npos)
      << html;
  EXPECT_EQ(html.find("<td>r1</td>"), std::string::npos);
}

TEST_F(LineReportTest, AnOlderSchemaIsNamed) {
  Start(1);
  PgSession s;
  std::string error;
  ASSERT_TRUE(s.Connect(server_->StationConninfo(),
                        std::chrono::steady_clock::now() + std::chrono::seconds(30), error));
  LineReport report;
  EXPECT_FALSE(ReadLineReport(s, std::chrono::steady_clock::now() + std::chrono::seconds(30), 20,
                              report, error));
  EXPECT_NE(error.find("schema version 1; the report needs version 2"), std::string::npos) << error;
}

}  // namespace
}  // namespace nvl::linedb
