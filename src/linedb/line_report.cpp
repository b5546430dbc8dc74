#include "linedb/line_report.h"

#include <algorithm>
#include <cstdio>

#include "linedb/schema.h"

namespace nvl::linedb {
namespace {

constexpr int kReportSchema = 2;  // the Pareto's view came with version 2

std::string Html(const std::string& text) {
  std::string out;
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

std::string Fixed(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", v);
  return text;
}

double Number(const std::string& text) {
  return text.empty() ? 0.0 : std::stod(text);
}

// One bar per station and day, its height the first-pass yield, its label under it.
std::string YieldChart(const std::vector<LineReport::Yield>& rows) {
  constexpr int kBar = 36, kGap = 14, kHeight = 200, kTop = 20, kLabels = 70;
  // Room on the right for the last bar's slanted label.
  const int width =
      std::max<int>(1, static_cast<int>(rows.size())) * (kBar + kGap) + kGap + 40 + kLabels + 30;
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" role=\"img\" width=\"" +
                    std::to_string(width) + "\" height=\"" +
                    std::to_string(kTop + kHeight + kLabels) + "\">\n";
  svg += "<line x1=\"40\" y1=\"" + std::to_string(kTop + kHeight) + "\" x2=\"" +
         std::to_string(width) + "\" y2=\"" + std::to_string(kTop + kHeight) +
         "\" stroke=\"#444\"/>\n";
  for (int pct : {0, 50, 100}) {
    const int y = kTop + kHeight - kHeight * pct / 100;
    svg += "<text x=\"34\" y=\"" + std::to_string(y + 4) +
           "\" text-anchor=\"end\" font-size=\"11\">" + std::to_string(pct) + "%</text>\n";
  }
  int x = 40 + kGap;
  for (const auto& r : rows) {
    const int h = static_cast<int>(kHeight * std::clamp(r.pct, 0.0, 100.0) / 100.0 + 0.5);
    const std::string label = r.station + " " + r.day;
    svg += "<rect class=\"yield\" x=\"" + std::to_string(x) + "\" y=\"" +
           std::to_string(kTop + kHeight - h) + "\" width=\"" + std::to_string(kBar) +
           "\" height=\"" + std::to_string(h) + "\" fill=\"" +
           (r.pct >= 95.0 ? "#2e7d32" : "#c62828") + "\"><title>" + Html(label) + ": " +
           Fixed(r.pct) + "% (" + std::to_string(r.first_pass) + " of " + std::to_string(r.boards) +
           ")</title></rect>\n";
    svg += "<text x=\"" + std::to_string(x + kBar / 2) + "\" y=\"" +
           std::to_string(kTop + kHeight - h - 4) + "\" text-anchor=\"middle\" font-size=\"11\">" +
           Fixed(r.pct) + "</text>\n";
    svg += "<text font-size=\"10\" transform=\"translate(" + std::to_string(x + kBar / 2) + "," +
           std::to_string(kTop + kHeight + 12) + ") rotate(40)\">" + Html(label) + "</text>\n";
    x += kBar + kGap;
  }
  return svg + "</svg>\n";
}

std::string Cell(const std::string& text, bool number = false) {
  return std::string(number ? "<td class=\"n\">" : "<td>") + Html(text) + "</td>";
}

}  // namespace

bool ReadLineReport(PgSession& session, Deadline deadline, int latest, LineReport& report,
                    std::string& error) {
  const int version = ServerSchemaVersion(session, deadline, error);
  if (version < 0) return false;
  if (version < kReportSchema) {
    error = "the database is at schema version " + std::to_string(version) +
            "; the report needs version " + std::to_string(kReportSchema) +
            " (apply the schema: nvl-linedb schema)";
    return false;
  }
  auto query = [&](const std::string& sql, const std::vector<std::string>& params) {
    PgResult r = session.Exec(sql, params, deadline);
    if (!r.ok) error = r.error;
    return r;
  };
  PgResult r = query("SELECT to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI \"UTC\"')", {});
  if (!r.ok) return false;
  report.made_at = r.rows.empty() ? "" : r.rows[0][0];
  r = query(
      "SELECT station, day, boards, first_pass, coalesce(first_pass_yield_pct, 0) "
      "FROM linedb.first_pass_yield_by_station_day ORDER BY day, station",
      {});
  if (!r.ok) return false;
  for (const auto& row : r.rows)
    report.yield.push_back(
        {row[0], row[1], std::stoll(row[2]), std::stoll(row[3]), Number(row[4])});
  r = query("SELECT item, code, failures, share_pct, cumulative_pct FROM linedb.failure_pareto",
            {});
  if (!r.ok) return false;
  for (const auto& row : r.rows)
    report.pareto.push_back(
        {row[0], std::stoi(row[1]), std::stoll(row[2]), Number(row[3]), Number(row[4])});
  r = query(
      "SELECT to_char(r.started_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS'), r.station, "
      "r.run_id, b.location, coalesce(b.serial_number, ''), "
      "coalesce((SELECT string_agg(i.name || ' ' || i.code, ', ' ORDER BY i.seq) "
      "FROM linedb.items i WHERE i.run_id = b.run_id AND i.position = b.position "
      "AND i.result <> 'pass'), 'not every item ran'), b.position "
      "FROM linedb.boards b JOIN linedb.runs r USING (run_id) WHERE NOT b.passed "
      "ORDER BY r.started_at DESC, r.run_id, b.position LIMIT $1::integer",
      {std::to_string(latest)});
  if (!r.ok) return false;
  for (const auto& row : r.rows)
    report.failing.push_back({row[0], row[1], row[2], row[3], row[4], row[5], std::stoi(row[6])});
  return true;
}

std::string LineReportHtml(const LineReport& report) {
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<title>Line report</title>\n<style>\n"
      "body { font-family: sans-serif; margin: 1.5em; }\n"
      "table { border-collapse: collapse; margin-bottom: 1.5em; }\n"
      "th, td { border: 1px solid #bbb; padding: 0.2em 0.6em; text-align: left; }\n"
      "td.n { text-align: right; }\n"
      "</style>\n</head>\n<body>\n<h1>Line report</h1>\n<p>Made " +
      Html(report.made_at) + " from the line database.</p>\n";

  html += "<h2>First-pass yield per station and day</h2>\n";
  if (report.yield.empty())
    html += "<p>No runs yet.</p>\n";
  else
    html += YieldChart(report.yield);

  html += "<h2>Failures per item and code</h2>\n";
  if (report.pareto.empty()) {
    html += "<p>No failures.</p>\n";
  } else {
    html +=
        "<table id=\"pareto\">\n<tr><th>item</th><th>code</th><th>failures</th><th>share %</th>"
        "<th>cumulative %</th><th></th></tr>\n";
    for (const auto& f : report.pareto) {
      const int w = static_cast<int>(std::clamp(f.share_pct, 0.0, 100.0) * 2 + 0.5);
      html += "<tr>" + Cell(f.item) + Cell(std::to_string(f.code), true) +
              Cell(std::to_string(f.failures), true) + Cell(Fixed(f.share_pct), true) +
              Cell(Fixed(f.cumulative_pct), true) +
              "<td><svg xmlns=\"http://www.w3.org/2000/svg\" width=\"200\" height=\"12\">"
              "<rect class=\"share\" width=\"" +
              std::to_string(w) + "\" height=\"12\" fill=\"#c62828\"/></svg></td></tr>\n";
    }
    html += "</table>\n";
  }

  html += "<h2>Latest failing boards</h2>\n";
  if (report.failing.empty()) {
    html += "<p>No failing boards.</p>\n";
  } else {
    html +=
        "<table id=\"failing\">\n<tr><th>started (UTC)</th><th>station</th><th>run</th>"
        "<th>host</th><th>location</th><th>serial number</th><th>failed</th></tr>\n";
    for (const auto& b : report.failing)
      html += "<tr>" + Cell(b.started_at) + Cell(b.station) + Cell(b.run_id) +
              Cell(std::to_string(b.position), true) + Cell(b.location) + Cell(b.serial_number) +
              Cell(b.failed_items) + "</tr>\n";
    html += "</table>\n";
  }
  return html + "</body>\n</html>\n";
}

}  // namespace nvl::linedb
