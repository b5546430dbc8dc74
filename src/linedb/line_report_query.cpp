// The line report's rows, read from the views the schema defines (sql/linedb/).
#include <cstdlib>

#include "linedb/line_report.h"
#include "linedb/schema.h"

namespace nvl::linedb {
namespace {

int64_t Number(const std::string& text) {
  return std::strtoll(text.c_str(), nullptr, 10);
}

constexpr const char* kYield =
    "SELECT station, day::text, boards, first_pass, first_pass_yield_pct "
    "FROM linedb.first_pass_yield_by_station_day "
    "WHERE day > (SELECT max(day) FROM linedb.runs) - $1::integer ORDER BY day, station";

constexpr const char* kPareto =
    "SELECT item, code, failures, cumulative_pct FROM linedb.failure_pareto "
    "ORDER BY failures DESC, item, code";

// A board fails on its first failed item; one whose items never all ran (the stage ended
// before them) shows "(not run)" with the run's exit code.
constexpr const char* kFailing =
    "SELECT to_char(r.ended_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS'), r.station, "
    "b.location, coalesce(b.serial_number, ''), coalesce(b.version_after, ''), "
    "coalesce(f.name, '(not run)'), coalesce(f.code, r.exit_code) "
    "FROM linedb.boards b JOIN linedb.runs r USING (run_id) "
    "LEFT JOIN LATERAL (SELECT i.name, i.code FROM linedb.items i WHERE i.run_id = b.run_id "
    "AND i.position = b.position AND i.result <> 'pass' ORDER BY i.seq LIMIT 1) f ON true "
    "WHERE NOT b.passed ORDER BY r.ended_at DESC, r.run_id, b.position LIMIT $1::integer";

// Runs `sql` and hands each row to `row`.
template <typename RowFn>
bool Read(PgSession& session, const char* sql, const std::vector<std::string>& params,
          Deadline deadline, std::string& error, RowFn row) {
  const PgResult result = session.Exec(sql, params, deadline);
  if (!result.ok) {
    error = result.error;
    return false;
  }
  for (const auto& r : result.rows)
    row(r);
  return true;
}

}  // namespace

bool ReadLineReport(PgSession& session, const ReportRange& range, Deadline deadline,
                    LineReport& report, std::string& error) {
  // The Pareto's view came with version 2: an older database is named, not left to a
  // "relation does not exist".
  const int version = ServerSchemaVersion(session, deadline, error);
  if (version < 0) return false;
  if (version < 2) {
    error = "the line database has schema version " + std::to_string(version) +
            "; the report needs version 2 or later (nvl-linedb schema brings it up)";
    return false;
  }
  using Row = std::vector<std::string>;
  return Read(session, kYield, {std::to_string(range.days)}, deadline, error,
              [&](const Row& r) {
                report.yield.push_back(
                    {r.at(0), r.at(1), Number(r.at(2)), Number(r.at(3)), r.at(4)});
              }) &&
         Read(session, kPareto, {}, deadline, error,
              [&](const Row& r) {
                report.pareto.push_back({r.at(0), Number(r.at(1)), Number(r.at(2)), r.at(3)});
              }) &&
         Read(session, kFailing, {std::to_string(range.latest)}, deadline, error,
              [&](const Row& r) {
                report.failing.push_back(
                    {r.at(0), r.at(1), r.at(2), r.at(3), r.at(4), r.at(5), Number(r.at(6))});
              });
}

}  // namespace nvl::linedb
