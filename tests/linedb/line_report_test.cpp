// The line report page: its numbers, its safety against what stations and scanners put in the
// database, and that a real browser draws it (headless Chromium, the page rendered to PNG).
#include "linedb/line_report.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QColor>
#include <QImage>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace nvl::linedb {
namespace {

struct PercentCase {
  const char* name;
  int64_t first_pass, boards;
  const char* text;
};

class YieldPercentTest : public ::testing::TestWithParam<PercentCase> {};

TEST_P(YieldPercentTest, ReadsAsTheLineExpects) {
  EXPECT_EQ(strYieldPercent(GetParam().first_pass, GetParam().boards), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, YieldPercentTest,
    ::testing::Values(PercentCase{"AllPassed", 8, 8, "100.0 %"},
                      PercentCase{"NoneTested", 0, 0, "-"},
                      PercentCase{"NonePassed", 0, 5, "0.0 %"},
                      PercentCase{"TwoThirdsRoundDown", 2, 3, "66.6 %"},
                      PercentCase{"OneFailureInTwoThousandIsNotAHundred", 1999, 2000, "99.9 %"},
                      PercentCase{"LargeCounts", 987654321, 1000000000, "98.7 %"}),
    [](const auto& c) { return std::string(c.param.name); });

LineReport Sample() {
  LineReport r;
  r.generated = "2026-12-13 08:00 UTC";
  r.yield = {{"line1-st2", "2026-12-12", 40, 36},
             {"line1-st1", "2026-12-12", 50, 49},
             {"line1-st1", "2026-12-13", 10, 10},
             {"line1-st2", "2026-12-13", 12, 9}};
  r.pareto = {{"fixture", -1, 3}, {"fw_update", -9, 5}, {"signal_line", -1, 3}};
  r.failing = {{"2026-12-13 07:59:12", "line1-st2", "04:00.0", "00AB12CD34EF", "241212_01_02_03",
                "fixture", -1}};
  return r;
}

TEST(LineReportTest, ShowsEachStationsYieldPerDayAndTheParetoMostFrequentFirst) {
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
  // The Pareto: 5 before the two 3s (ties by item), the cumulative share ending at 100 %.
  const size_t update = page.find("<td>fw_update</td><td class=\"n\">-9</td><td class=\"n\">5");
  const size_t fixture = page.find("<td>fixture</td><td class=\"n\">-1</td><td class=\"n\">3");
  const size_t signal = page.find("<td>signal_line</td><td class=\"n\">-1</td><td class=\"n\">3");
  ASSERT_NE(update, std::string::npos);
  ASSERT_NE(fixture, std::string::npos);
  ASSERT_NE(signal, std::string::npos);
  EXPECT_LT(update, fixture);
  EXPECT_LT(fixture, signal);
  EXPECT_NE(page.find("width:100%\"></div></td><td class=\"n\">45.4 %"), std::string::npos);
  EXPECT_NE(page.find("<td class=\"n\">100.0 %</td></tr>\n</table>"), std::string::npos);
  EXPECT_NE(page.find("<td>00AB12CD34EF</td>"), std::string::npos);
}

TEST(LineReportTest, NothingFromTheDatabaseBecomesMarkup) {
  LineReport r;
  r.title = "Line <3>";
  r.yield = {{"<script>alert(1)</script>", "2026-12-13", 1, 1}};
  r.pareto = {{"fixture\"><img src=x>", -1, 1}};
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

// Renders `html` in headless Chromium to a PNG of 1000x900; the image, null when it failed.
QImage RenderInChromium(const std::string& html, const std::filesystem::path& dir) {
  const auto page = dir / "report.html";
  const auto png = dir / "report.png";
  std::ofstream(page) << html;
  const std::string window = "--window-size=1000,900";
  const std::string shot = "--screenshot=" + png.string();
  const std::string profile = "--user-data-dir=" + (dir / "profile").string();
  const std::string url = "file://" + page.string();
  const pid_t pid = fork();
  if (pid == 0) {
    // Root has no sandbox to drop into; the page is ours and loads nothing.
    execl(kChromium, kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
          "--no-first-run", "--disable-extensions", profile.c_str(), window.c_str(), shot.c_str(),
          url.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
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
  const auto dir =
      std::filesystem::temp_directory_path() / ("nvl-line-report-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const QImage image = RenderInChromium(strRenderLineReport(Sample()), dir);
  std::filesystem::remove_all(dir);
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

}  // namespace
}  // namespace nvl::linedb
