// nvl-linedb: forwards a station's outbox to the line database and exits (for a cron job or a
// systemd timer), shows the outbox's status, applies the server's schema, or writes the line
// report (one HTML page: yield per station and day, the failure Pareto, the latest failing
// boards).
//
//   nvl-linedb forward [--config FILE]
//   nvl-linedb status  [--config FILE]
//   nvl-linedb schema  [--config FILE] [--connection CONNINFO] [--version N]
//   nvl-linedb report  [--config FILE] [--connection CONNINFO] [--output FILE] [--days N]
//                      [--latest N]
//
// The config is NVL7310LineDb.conf beside this program unless --config names another.  Exit
// codes: 0 done (forward: nothing left waiting), 1 not done (the reason on stderr), 2 usage.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "linedb/config.h"
#include "linedb/line_report.h"
#include "linedb/schema.h"
#include "linedb/station.h"
#include "platform/program_paths.h"

namespace {

using namespace nvl::linedb;

constexpr const char* kUsage =
    "usage: nvl-linedb forward [--config FILE]\n"
    "       nvl-linedb status [--config FILE]\n"
    "       nvl-linedb schema [--config FILE] [--connection CONNINFO] [--version N]\n"
    "       nvl-linedb report [--config FILE] [--connection CONNINFO] [--output FILE] [--days N]"
    " [--latest N]\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

int Fail(const std::string& why) {
  std::fprintf(stderr, "nvl-linedb: %s\n", RedactSecrets(why).c_str());
  return 1;
}

int Schema(const std::string& connection, int version) {
  // Applying the schema may take longer than a run's forward; it is an administrator's step.
  const Deadline deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  PgSession session;
  std::string error;
  if (!session.Connect(connection, deadline, error)) return Fail(error);
  std::vector<int> applied;
  const bool ok = ApplySchema(session, version, deadline, applied, error);
  for (const int v : applied)
    std::printf("applied schema version %d\n", v);
  if (!ok) return Fail(error);
  const int now = ServerSchemaVersion(session, deadline, error);
  if (now < 0) return Fail(error);
  std::printf("schema version %d\n", now);
  return 0;
}

// "Generated 2026-12-13 08:00 UTC".
std::string GeneratedNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[64];
  std::strftime(text, sizeof text, "Generated %Y-%m-%d %H:%M UTC", &utc);
  return text;
}

int Report(const std::string& connection, const ReportRange& range, const std::string& output) {
  const Deadline deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  PgSession session;
  std::string error;
  if (!session.Connect(connection, deadline, error)) return Fail(error);
  LineReport report;
  report.generated = GeneratedNow();
  if (!ReadLineReport(session, range, deadline, report, error)) return Fail(error);
  // Written beside and renamed, so a browser never opens half a page.
  const std::string part = output + ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << strRenderLineReport(report);
    if (!out.flush()) return Fail(output + " could not be written");
  }
  if (std::rename(part.c_str(), output.c_str()) != 0) {
    const int why = errno;
    std::remove(part.c_str());  // nothing half-made is left beside it
    return Fail(output + " could not be written: " + std::strerror(why));
  }
  std::printf("%s\n", output.c_str());
  return 0;
}

// A whole number in 1..`most`, or 0.
int Count(const char* text, int most) {
  char* end = nullptr;
  const long n = std::strtol(text, &end, 10);
  return *end == '\0' && n >= 1 && n <= most ? static_cast<int>(n) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  std::string config_path = nvl::JoinPath(nvl::ProgramDir(), kConfigFileName);
  std::string connection;
  int version = 0;
  ReportRange range;
  std::string output = "line-report.html";
  const bool server_command = command == "schema" || command == "report";
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    if (arg == "--config") {
      config_path = argv[++i];
    } else if (arg == "--connection" && server_command) {
      connection = argv[++i];
    } else if (arg == "--version" && command == "schema") {
      version = std::atoi(argv[++i]);
      if (version <= 0 || version > LatestSchemaVersion()) return Usage();
    } else if (arg == "--output" && command == "report") {
      output = argv[++i];
    } else if (arg == "--days" && command == "report") {
      range.days = Count(argv[++i], 3660);
      if (range.days == 0) return Usage();
    } else if (arg == "--latest" && command == "report") {
      range.latest = Count(argv[++i], 10000);
      if (range.latest == 0) return Usage();
    } else {
      return Usage();
    }
  }
  Config config;
  // A server command given its connection needs no station config (an engineer's PC has none).
  const bool need_config = !(server_command && !connection.empty());
  if (!LoadConfigFile(config_path, config) && need_config) {
    return Fail(config_path + " does not exist");
  }
  if (server_command && connection.empty()) {
    if (!config.problem.empty()) return Fail(config.problem);
    connection = config.connection;
  }
  if (command == "schema") return Schema(connection, version);
  if (command == "report") return Report(connection, range, output);
  Station station(config);
  if (command == "forward") {
    const ForwardReport report = station.ForwardNow();
    std::printf("%s\n", station.StatusLine().c_str());
    return report.error.empty() && report.waiting == 0 ? 0 : 1;
  }
  if (command == "status") {
    station.ReadStatus();
    std::printf("%s\n", station.StatusLine().c_str());
    return 0;
  }
  return Usage();
}
