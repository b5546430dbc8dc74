// The line report: one self-contained HTML page for a quality engineer, made from the line
// database's views: first-pass yield per station and day as a bar chart (inline SVG), the
// failure Pareto (failures per item and code, most frequent first, with the cumulative share)
// and the latest failing boards.  The page loads nothing (no script, no style sheet, no font
// from elsewhere), so it opens the same on a PC without network and can be mailed as it is.
//
// Rendering is kept apart from reading the database: the page is a function of the rows below,
// so what it shows can be checked against the views' own numbers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "linedb/pg_session.h"

namespace nvl::linedb {

// First pass of the boards a station tested on a day: boards whose first run passed, of the
// boards it tested for the first time that day.
struct YieldRow {
  std::string station;
  std::string day;  // yyyy-mm-dd
  int64_t boards = 0;
  int64_t first_pass = 0;
  std::string percent;  // the view's yield, e.g. "66.6": the page shows the database's figure
};

// Failures of one item with one code.
struct ParetoRow {
  std::string item;  // fw_update, fw_check, signal_line, termination, fixture, loopback
  int64_t code = 0;
  int64_t failures = 0;
  std::string cumulative;  // the view's running share, e.g. "45.4"
};

// One failed board of a run.
struct FailingBoard {
  std::string time;  // the run's end, as the database gives it
  std::string station;
  std::string location;  // PCI location bb:dd.f
  std::string serial;    // empty when none was scanned
  std::string firmware;  // the version read after the run; empty when not read
  std::string item;      // the first item that failed
  int64_t code = 0;
};

struct LineReport {
  std::string title = "Line report";
  std::string generated;  // when the page was made, shown under the title
  std::vector<YieldRow> yield;
  std::vector<ParetoRow> pareto;
  std::vector<FailingBoard> failing;
};

// `text` safe inside HTML text and attribute values.
std::string strHtmlEscape(const std::string& text);

// The whole page.  Every figure is the views' own (a yield or a share the page computed could
// differ from the database's by its rounding); yield rows are grouped by day in date order,
// the Pareto rows are shown in the view's order (most frequent first).
std::string strRenderLineReport(const LineReport& report);

// What the page covers: the yield of the last `days` days that have runs (counted back from the
// newest run's day, so a report made on a quiet Monday still shows last week), and the
// `latest` newest failing boards.  The Pareto counts every run in the database.
struct ReportRange {
  int days = 14;
  int latest = 20;
};

// Fills `report` (all but its title and generated line) from the line database's views.
// False with `error` (one line) when a query failed or the deadline passed.
bool ReadLineReport(PgSession& session, const ReportRange& range, Deadline deadline,
                    LineReport& report, std::string& error);

}  // namespace nvl::linedb
