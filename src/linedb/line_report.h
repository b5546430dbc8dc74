// The line report: one self-contained HTML page made from the line database's views: the
// first-pass yield per station and day as an inline SVG chart, the failure Pareto, and the
// latest failing boards.  No script and nothing fetched from the network: the page opens the
// same on a PC without a connection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "linedb/pg_session.h"

namespace nvl::linedb {

struct LineReport {
  struct Yield {
    std::string station, day;
    int64_t boards = 0, first_pass = 0;
    double pct = 0;
  };
  struct Failure {
    std::string item;
    int code = 0;
    int64_t failures = 0;
    double share_pct = 0, cumulative_pct = 0;
  };
  struct FailingBoard {
    std::string started_at, station, run_id, location, serial_number, failed_items;
    int position = 0;
  };
  std::string made_at;  // when the report was read, as the server gives it
  std::vector<Yield> yield;
  std::vector<Failure> pareto;
  std::vector<FailingBoard> failing;
};

// Reads the report from a database at schema version 2 or later; `latest` failing boards.
bool ReadLineReport(PgSession& session, Deadline deadline, int latest, LineReport& report,
                    std::string& error);

// The page.
std::string LineReportHtml(const LineReport& report);

}  // namespace nvl::linedb
