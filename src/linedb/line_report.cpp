#include "linedb/line_report.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>

namespace nvl::linedb {
namespace {

// Station colours: distinct on screen and in a grey print-out.
constexpr const char* kStationColours[] = {"#1b7837", "#2166ac", "#b35806", "#762a83",
                                           "#01665e", "#8c510a", "#c51b7d", "#4d4d4d"};

constexpr int kPlotHeight = 220;  // px for 100 %
constexpr int kBarWidth = 26;
constexpr int kGroupGap = 18;
constexpr int kLeft = 48;  // room for the percent axis
constexpr int kTop = 24;   // room for the value above a full bar
constexpr int kBottom = 40;

const char* Colour(size_t station_index) {
  return kStationColours[station_index % std::size(kStationColours)];
}

void YieldChart(std::ostringstream& out, const std::vector<YieldRow>& rows) {
  std::set<std::string> day_set, station_set;
  for (const YieldRow& r : rows) {
    day_set.insert(r.day);
    station_set.insert(r.station);
  }
  const std::vector<std::string> days(day_set.begin(), day_set.end());
  const std::vector<std::string> stations(station_set.begin(), station_set.end());
  std::map<std::pair<std::string, std::string>, const YieldRow*> cell;
  for (const YieldRow& r : rows)
    cell[{r.day, r.station}] = &r;

  const int group = static_cast<int>(stations.size()) * kBarWidth + kGroupGap;
  const int width = kLeft + static_cast<int>(days.size()) * group + kGroupGap;
  const int height = kTop + kPlotHeight + kBottom;
  out << "<div class=\"legend\">";
  for (size_t s = 0; s < stations.size(); ++s) {
    out << "<span><i style=\"background:" << Colour(s) << "\"></i>" << strHtmlEscape(stations[s])
        << "</span>";
  }
  out << "</div>\n<div class=\"chart\"><svg id=\"yield-chart\" xmlns=\"http://www.w3.org/2000/svg\""
      << " width=\"" << width << "\" height=\"" << height << "\" role=\"img\""
      << " aria-label=\"First-pass yield per station and day\">\n";
  for (int pct = 0; pct <= 100; pct += 25) {
    const int y = kTop + kPlotHeight - pct * kPlotHeight / 100;
    out << "<line x1=\"" << kLeft << "\" y1=\"" << y << "\" x2=\"" << width << "\" y2=\"" << y
        << "\" class=\"grid\"/><text x=\"" << kLeft - 6 << "\" y=\"" << y + 4
        << "\" class=\"axis\" text-anchor=\"end\">" << pct << " %</text>\n";
  }
  for (size_t d = 0; d < days.size(); ++d) {
    const int x0 = kLeft + kGroupGap + static_cast<int>(d) * group;
    for (size_t s = 0; s < stations.size(); ++s) {
      const auto it = cell.find({days[d], stations[s]});
      if (it == cell.end() || it->second->boards <= 0) continue;
      const YieldRow& r = *it->second;
      const int h = static_cast<int>(r.first_pass * kPlotHeight / r.boards);
      const int x = x0 + static_cast<int>(s) * kBarWidth;
      const int y = kTop + kPlotHeight - h;
      out << "<rect x=\"" << x + 2 << "\" y=\"" << y << "\" width=\"" << kBarWidth - 4
          << "\" height=\"" << h << "\" fill=\"" << Colour(s) << "\"><title>"
          << strHtmlEscape(r.station) << ", " << strHtmlEscape(r.day) << ": " << r.first_pass
          << " of " << r.boards << " boards passed first time (" << strHtmlEscape(r.percent)
          << " %)</title></rect>"
          << "<text x=\"" << x + kBarWidth / 2 << "\" y=\"" << y - 4
          << "\" class=\"value\" text-anchor=\"middle\">" << r.first_pass * 100 / r.boards
          << "</text>\n";  // whole percent, cut as the view cuts
    }
    out << "<text x=\"" << x0 + (group - kGroupGap) / 2 << "\" y=\"" << kTop + kPlotHeight + 18
        << "\" class=\"axis\" text-anchor=\"middle\">" << strHtmlEscape(days[d]) << "</text>\n";
  }
  out << "</svg></div>\n";
}

void YieldTable(std::ostringstream& out, std::vector<YieldRow> rows) {
  std::sort(rows.begin(), rows.end(), [](const YieldRow& a, const YieldRow& b) {
    return std::tie(a.day, a.station) < std::tie(b.day, b.station);
  });
  out << "<table id=\"yield\"><tr><th>Day</th><th>Station</th><th>Boards</th>"
      << "<th>First pass</th><th>Yield</th></tr>\n";
  for (const YieldRow& r : rows) {
    out << "<tr><td>" << strHtmlEscape(r.day) << "</td><td>" << strHtmlEscape(r.station)
        << "</td><td class=\"n\">" << r.boards << "</td><td class=\"n\">" << r.first_pass
        << "</td><td class=\"n\">" << strHtmlEscape(r.percent) << " %</td></tr>\n";
  }
  out << "</table>\n";
}

void Pareto(std::ostringstream& out, const std::vector<ParetoRow>& rows) {
  int64_t most = 0;
  for (const ParetoRow& r : rows)
    most = std::max(most, r.failures);
  out << "<table id=\"pareto\"><tr><th>Item</th><th>Code</th><th>Failures</th>"
      << "<th class=\"barcol\"></th><th>Cumulative</th></tr>\n";
  for (const ParetoRow& r : rows) {
    const int64_t bar = most > 0 ? r.failures * 100 / most : 0;
    out << "<tr><td>" << strHtmlEscape(r.item) << "</td><td class=\"n\">" << r.code
        << "</td><td class=\"n\">" << r.failures << "</td><td class=\"barcol\"><div class=\"bar\""
        << " style=\"width:" << bar << "%\"></div></td><td class=\"n\">"
        << strHtmlEscape(r.cumulative) << " %</td></tr>\n";
  }
  out << "</table>\n";
}

void Failing(std::ostringstream& out, const std::vector<FailingBoard>& rows) {
  out << "<table id=\"failing\"><tr><th>Time</th><th>Station</th><th>Location</th>"
      << "<th>Serial number</th><th>Firmware</th><th>Item</th><th>Code</th></tr>\n";
  for (const FailingBoard& b : rows) {
    out << "<tr><td>" << strHtmlEscape(b.time) << "</td><td>" << strHtmlEscape(b.station)
        << "</td><td>" << strHtmlEscape(b.location) << "</td><td>" << strHtmlEscape(b.serial)
        << "</td><td>" << strHtmlEscape(b.firmware) << "</td><td>" << strHtmlEscape(b.item)
        << "</td><td class=\"n\">" << b.code << "</td></tr>\n";
  }
  out << "</table>\n";
}

constexpr const char* kStyle = R"(<style>
body { font-family: "DejaVu Sans", sans-serif; margin: 24px; color: #222; background: #fff; }
h1 { font-size: 22px; margin: 0 0 4px 0; }
h2 { font-size: 17px; margin: 28px 0 8px 0; }
.generated { color: #666; font-size: 13px; }
table { border-collapse: collapse; font-size: 13px; }
th, td { border: 1px solid #ccc; padding: 3px 8px; text-align: left; }
th { background: #eee; }
td.n { text-align: right; }
.barcol { width: 260px; }
.bar { height: 12px; background: #b2182b; }
.legend span { margin-right: 16px; font-size: 13px; }
.legend i { display: inline-block; width: 12px; height: 12px; margin-right: 4px; vertical-align: -1px; }
.chart { overflow-x: auto; }
.grid { stroke: #ddd; }
.axis { font-size: 11px; fill: #555; }
.value { font-size: 10px; fill: #222; }
.none { color: #666; }
</style>)";

}  // namespace

std::string strHtmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string strRenderLineReport(const LineReport& report) {
  std::ostringstream out;
  out << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>"
      << strHtmlEscape(report.title) << "</title>\n"
      << kStyle << "</head>\n<body>\n<h1>" << strHtmlEscape(report.title) << "</h1>\n";
  if (!report.generated.empty()) {
    out << "<div class=\"generated\">" << strHtmlEscape(report.generated) << "</div>\n";
  }
  out << "<h2>First-pass yield per station and day</h2>\n";
  if (report.yield.empty()) {
    out << "<p class=\"none\">No boards in the database yet.</p>\n";
  } else {
    YieldChart(out, report.yield);
    YieldTable(out, report.yield);
  }
  out << "<h2>Failures per item and code</h2>\n";
  if (report.pareto.empty()) {
    out << "<p class=\"none\">No failures.</p>\n";
  } else {
    Pareto(out, report.pareto);
  }
  out << "<h2>Latest failing boards</h2>\n";
  if (report.failing.empty()) {
    out << "<p class=\"none\">No failing boards.</p>\n";
  } else {
    Failing(out, report.failing);
  }
  out << "</body></html>\n";
  return out.str();
}

}  // namespace nvl::linedb
