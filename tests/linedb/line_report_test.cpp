// The line report page: its numbers, its safety against what stations and scanners put in the
// database, and that a real browser draws it (headless Chromium, the page rendered to PNG).
#include "linedb/line_report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QColor>
#include <QImage>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "linedb_support/pg_server.h"
#include "linedb_support/sample_records.h"
#include "support/sim_fixture.h"

namespace nvl::linedb {
namespace {

LineReport Sample() {
  LineReport r;
  r.generated = "2026-12-13 08:00 UTC";
  r.yield = {{"line1-st2", "2026-12-12", 40, 36, "90.0"},
             {"line1-st1", "2026-12-12", 50, 49, "98.0"},
             {"line1-st1", "2026-12-13", 10, 10, "100.0"},
             {"line1-st2", "2026-12-13", 12, 9, "75.0"}};
  r.pareto = {
      {"fw_update", -9, 5, "45.4"}, {"fixture", -1, 3, "72.7"}, {"signal_line", -1, 3, "100.0"}};
  r.failing = {{"2026-12-13 07:59:12", "line1-st2", "04:00.0", "00AB12CD34EF", "241212_01_02_03",
                "fixture", -1}};
  return r;
}

TEST(LineReportTest, ShowsEachStationsYieldPerDayAndTheParetoWithTheDatabasesFigures) {
  const std::string page = strRenderLineReport(Sample());
  // The table under the chart, in day then station order, with the view's numbers.
  const auto row = [](const char* day, const char* station, int boards, int pass, const char* pct) {
    return std::string("<tr><td>") + day + "</td><td>" + station + "</td><td class=\"n\">" +
           std::to_string(boards) + "</td><td class=\"n\">" + std::to_string(pass) +
           "</td><td class=\"n\">" + pct + "</td></tr>";
  };
  const size_t a = page.find(row("2026-12-12", "line1-st1", 50, 49, "98.0 %"));
  const size_t b = page.find(row("2026-12-12", "line1-st2", 40, 36, "90.0 %"));
  const size_t c = page.find(row("2026-12-13", "line1-st2", 12, 9, "75.0 %"));
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  ASSERT_NE(c, std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  // One bar per station and day, the chart's own numbers in its tooltips.
  EXPECT_NE(page.find("line1-st2, 2026-12-13: 9 of 12 boards passed first time (75.0 %)"),
            std::string::npos);
  // The Pareto in the view's order, its bars scaled to the most frequent, its running share.
  const size_t update = page.find("<td>fw_update</td><td class=\"n\">-9</td><td class=\"n\">5");
  const size_t fixture = page.find("<td>fixture</td><td class=\"n\">-1</td><td class=\"n\">3");
  const size_t signal = page.find("<td>signal_line</td><td class=\"n\">-1</td><td class=\"n\">3");
  ASSERT_NE(update, std::string::npos);
  ASSERT_NE(fixture, std::string::npos);
  ASSERT_NE(signal, std::string::npos);
  EXPECT_LT(update, fixture);
  EXPECT_LT(fixture, signal);
  EXPECT_NE(page.find("width:100%\"></div></td><td class=\"n\">45.4 %"), std::string::npos);
  EXPECT_NE(page.find("width:60%\"></div></td><td class=\"n\">72.7 %"), std::string::npos);
  EXPECT_NE(page.find("<td>00AB12CD34EF</td>"), std::string::npos);
  // One file that loads nothing: no script, no link, no image or font from elsewhere.
  for (const char* load : {"<script", "src=", "href=", "url(", "@import", "<link"})
    EXPECT_EQ(page.find(load), std::string::npos) << load;
}

TEST(LineReportTest, NothingFromTheDatabaseBecomesMarkup) {
  LineReport r;
  r.title = "Line <3>";
  r.yield = {{"<script>alert(1)</script>", "2026-12-13", 1, 1, "100.0"}};
  r.pareto = {{"fixture\"><img src=x>", -1, 1, "100.0"}};
  r.failing = {{"t", "st'1", "04:00.0", "SN&<b>", "", "fixture", -1}};
  const std::string page = strRenderLineReport(r);
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(page.find("SN&amp;&lt;b&gt;"), std::string::npos);
  EXPECT_NE(page.find("st&#39;1"), std::string::npos);
  EXPECT_NE(page.find("<title>Line &lt;3&gt;</title>"), std::string::npos);
}

TEST(LineReportTest, AnEmptyDatabaseSaysSoInEachSection) {
  const std::string page = strRenderLineReport(LineReport{});
  EXPECT_NE(page.find("No boards in the database yet."), std::string::npos);
  EXPECT_NE(page.find("No failures."), std::string::npos);
  EXPECT_NE(page.find("No failing boards."), std::string::npos);
  EXPECT_EQ(page.find("<svg"), std::string::npos);
}

// Debian's Chromium, where scripts/bootstrap puts it.
constexpr const char* kChromium = "/usr/bin/chromium";

// Renders the page at `page` in headless Chromium to a PNG of 1000x`height`; null when it failed.
QImage RenderInChromium(const std::filesystem::path& page, int height = 900) {
  const auto png = page.parent_path() / "report.png";
  // Root has no sandbox to drop into; the page is ours and loads nothing.
  const test::ProcessResult r =
      test::RunProcess(kChromium,
                       {"--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                        "--hide-scrollbars", "--no-first-run", "--disable-extensions",
                        "--user-data-dir=" + (page.parent_path() / "profile").string(),
                        "--window-size=1000," + std::to_string(height),
                        "--screenshot=" + png.string(), "file://" + page.string()},
                       page.parent_path().string(), {});
  if (r.status != 0) {
    ADD_FAILURE() << "chromium ended with " << r.status << ": " << r.err;
    return {};
  }
  return QImage(QString::fromStdString(png.string()));
}

// How many pixels of `image` are within a small distance of `colour`.
int PixelsOf(const QImage& image, QColor colour) {
  int n = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (std::abs(c.red() - colour.red()) + std::abs(c.green() - colour.green()) +
              std::abs(c.blue() - colour.blue()) <=
          12) {
        ++n;
      }
    }
  }
  return n;
}

TEST(LineReportTest, ABrowserDrawsTheChartAndThePareto) {
  if (access(kChromium, X_OK) != 0) GTEST_SKIP() << kChromium << " is not installed";
  test::TempDir dir;
  const std::filesystem::path page = dir.File("report.html");
  std::ofstream(page) << strRenderLineReport(Sample());
  const QImage image = RenderInChromium(page);
  ASSERT_FALSE(image.isNull()) << "Chromium made no screenshot";
  EXPECT_EQ(image.width(), 1000);
  // Not blank: the page's text and lines give many colours, a blank page one.
  std::set<QRgb> colours;
  for (int y = 0; y < image.height(); y += 3) {
    for (int x = 0; x < image.width(); x += 3)
      colours.insert(image.pixel(x, y));
  }
  EXPECT_GT(colours.size(), 20u);
  // The bars are drawn: each station's colour fills its bars (the first station's two bars are
  // 98 % and 100 % of 220 px high, 22 px wide), and the Pareto's bars are there.
  EXPECT_GT(PixelsOf(image, QColor("#1b7837")), 2 * 20 * 200);
  EXPECT_GT(PixelsOf(image, QColor("#2166ac")), 2 * 20 * 150);
  EXPECT_GT(PixelsOf(image, QColor("#b2182b")), 100 * 10);
}

// A line of three stations over three days, as their forwarders store it.  Yields: day one
// ST1 4 of 6 (66.6: rounded down, never up to a figure the line did not reach), ST2 2 of 2;
// day two ST1 2 of 2, ST2 1 of 2, ST3 3 of 4 (SN9's retest is no first attempt); day three ST1
// 2 of 2, ST2 0 of 2, ST3 2 of 2.
std::string SampleLineBatch() {
  using test::SampleRun;
  const std::vector<std::pair<std::string, SampleRun>> runs = {
      {"ST1", {"r01", "pc1", "", "241212_01_02_03", {0, 0}, 0}},
      {"ST1", {"r02", "pc1", "", "241212_01_02_03", {0, -2}, 10}},
      {"ST1", {"r03", "pc1", "", "241212_01_02_03", {-10, 0}, 20}},
      {"ST2", {"r04", "pc2", "", "241212_01_02_03", {0, 0}, 5}},
      {"ST2", {"r05", "pc2", "", "241212_01_02_03", {0, 0}, 15}},
      {"ST1", {"r06", "pc1", "", "241212_01_02_03", {0, 0}, 1440}},
      {"ST1", {"r07", "pc1", "", "241212_01_02_03", {0, 0}, 1450}},
      {"ST2", {"r08", "pc2", "", "241212_01_02_03", {0, -2}, 1445}},
      {"ST3", {"r09", "pc3", "", "241212_01_02_03", {0, 0}, 1441}},
      {"ST3", {"r10", "pc3", "SN9", "241212_01_02_03", {0, -2}, 1442}},
      {"ST3", {"r11", "pc3", "SN9", "241212_01_02_03", {0, 0}, 1443}},
      {"ST1", {"r12", "pc1", "", "241212_01_02_03", {0, 0}, 2880}},
      {"ST2", {"r13", "pc2", "", "241212_01_02_03", {-2, -2}, 2881}},
      {"ST3", {"r14", "pc3", "", "241212_01_02_03", {0, 0}, 2882}},
  };
  std::string batch = "[";
  for (const auto& [station, run] : runs) {
    if (batch.size() > 1) batch += ",";
    batch += "{\"station\":\"" + station + "\",\"record\":" + test::SampleRecordLine(run) + "}";
  }
  return batch + "]";
}

// Rows of `sql` as "a|b|c" lines.
std::vector<std::string> SqlRows(const test::PgServer& server, const std::string& sql) {
  const PgResult r = server.Admin(sql);
  EXPECT_TRUE(r.ok) << r.error;
  std::vector<std::string> rows;
  for (const auto& row : r.rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i)
      line += (i ? "|" : "") + row[i];
    rows.push_back(line);
  }
  return rows;
}

// The page's rows matched by `row` (one group per column) as "a|b|c" lines.
std::vector<std::string> PageRows(const std::string& page, const std::regex& row) {
  std::vector<std::string> rows;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), row); it != std::sregex_iterator();
       ++it) {
    std::string line;
    for (size_t i = 1; i < it->size(); ++i)
      line += (i > 1 ? "|" : "") + (*it)[i].str();
    rows.push_back(line);
  }
  return rows;
}

TEST(LineReportDbTest, TheReportCommandShowsTheViewsFiguresAndABrowserDrawsThem) {
  if (const std::string why = test::PgServer::MissingReason(); !why.empty()) GTEST_SKIP() << why;
  test::PgServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  ASSERT_EQ(server.Value("SELECT linedb.ingest($nvl$" + SampleLineBatch() + "$nvl$::jsonb)"), "14");

  test::TempDir dir;
  const std::string output = dir.File("line-report.html");
  const test::ProcessResult r = test::RunProcess(
      NVL_LINEDB_TOOL, {"report", "--connection", server.AdminConninfo(), "--output", output},
      dir.path(), {});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, output + "\n");
  const std::string page = test::ReadFile(output);

  // Every yield figure of the page is the view's, row for row.
  const auto yield = PageRows(
      page, std::regex("<tr><td>([0-9-]+)</td><td>(ST[0-9])</td><td class=\"n\">([0-9]+)</td>"
                       "<td class=\"n\">([0-9]+)</td><td class=\"n\">([0-9.]+) %</td></tr>"));
  EXPECT_EQ(yield, SqlRows(server,
                           "SELECT day, station, boards, first_pass, first_pass_yield_pct "
                           "FROM linedb.first_pass_yield_by_station_day "
                           "ORDER BY day, station"));
  ASSERT_EQ(yield.size(), 8u);
  EXPECT_EQ(yield[0], "2026-03-07|ST1|6|4|66.6");
  EXPECT_EQ(yield[4], "2026-03-08|ST3|4|3|75.0");
  EXPECT_EQ(yield[6], "2026-03-09|ST2|2|0|0.0");
  // The Pareto, with its running share.
  const auto pareto = PageRows(
      page, std::regex("<tr><td>([a-z_]+)</td><td class=\"n\">(-?[0-9]+)</td><td class=\"n\">"
                       "([0-9]+)</td><td class=\"barcol\"><div class=\"bar\" style=\"width:"
                       "[0-9]+%\"></div></td><td class=\"n\">([0-9.]+) %</td></tr>"));
  EXPECT_EQ(pareto, SqlRows(server,
                            "SELECT item, code, failures, cumulative_pct "
                            "FROM linedb.failure_pareto"));
  EXPECT_EQ(pareto, (std::vector<std::string>{"fw_check|-2|5|83.3", "fw_check|-10|1|100.0"}));
  // The failing boards, newest first: the last day's two boards of ST2 lead.
  const auto failing =
      PageRows(page, std::regex("<tr><td>([0-9: -]+)</td><td>(ST[0-9])</td><td>([0-9a-f:.]+)</td>"
                                "<td>([A-Z0-9]*)</td><td>[0-9_]*</td><td>([a-z_]+)</td>"
                                "<td class=\"n\">(-?[0-9]+)</td></tr>"));
  EXPECT_EQ(failing.size(), static_cast<size_t>(std::stoi(server.Value(
                                "SELECT count(*) FROM linedb.boards WHERE NOT passed"))));
  ASSERT_GE(failing.size(), 2u);
  EXPECT_EQ(failing[0], "2026-03-09 08:01:20|ST2|03:00.0||fw_check|-2");

  if (access(kChromium, X_OK) != 0) GTEST_SKIP() << kChromium << " is not installed";
  const QImage image = RenderInChromium(output, 1100);
  ASSERT_FALSE(image.isNull()) << "Chromium made no screenshot";
  EXPECT_GT(PixelsOf(image, QColor("#1b7837")), 3 * 20 * 100);  // ST1's three bars
  EXPECT_GT(PixelsOf(image, QColor("#b2182b")), 100 * 10);      // the Pareto's bars
  // scripts/screenshots keeps the picture for the documentation.
  if (const char* keep = std::getenv("NVL_LINE_REPORT_SHOT")) image.save(keep);
}

TEST(LineReportDbTest, AnOlderSchemaIsNamedAndNoPageIsLeft) {
  if (const std::string why = test::PgServer::MissingReason(); !why.empty()) GTEST_SKIP() << why;
  test::PgServer server(1);
  ASSERT_TRUE(server.ok()) << server.error();
  test::TempDir dir;
  const std::string output = dir.File("line-report.html");
  const test::ProcessResult r = test::RunProcess(
      NVL_LINEDB_TOOL, {"report", "--connection", server.AdminConninfo(), "--output", output},
      dir.path(), {});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("schema version 1; the report needs version 2 or later"), std::string::npos)
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(output));
}

// The page cannot take the place it is given (a folder is there): said, and the page made for it
// is not left beside it.
TEST(LineReportDbTest, AnOutputThatCannotBeWrittenLeavesNothingBehind) {
  if (const std::string why = test::PgServer::MissingReason(); !why.empty()) GTEST_SKIP() << why;
  test::PgServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  test::TempDir dir;
  const std::string output = dir.File("reports");
  std::filesystem::create_directory(output);
  const test::ProcessResult r = test::RunProcess(
      NVL_LINEDB_TOOL, {"report", "--connection", server.AdminConninfo(), "--output", output},
      dir.path(), {});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(output + " could not be written: "), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(output + ".part"));
}

}  // namespace
}  // namespace nvl::linedb
