// nvl-linedb: forwards a station's outbox to the line database and exits (for a cron job or a
// systemd timer), shows the outbox's status, or applies the server's schema.
//
//   nvl-linedb forward [--config FILE]
//   nvl-linedb status  [--config FILE]
//   nvl-linedb schema  [--config FILE] [--connection CONNINFO] [--version N]
//   nvl-linedb report  --output FILE [--config FILE] [--connection CONNINFO] [--latest N]
//
// The config is NVL7310LineDb.conf beside this program unless --config names another.  Exit
// codes: 0 done (forward: nothing left waiting), 1 not done (the reason on stderr), 2 usage.
#include <cstdio>
#include <cstring>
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
    "       nvl-linedb report --output FILE [--config FILE] [--connection CONNINFO] "
    "[--latest N]\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

int Fail(const std::string& why) {
  std::fprintf(stderr, "nvl-linedb: %s\n", RedactSecrets(why).c_str());
  return 1;
}

// Connects with --connection, else the config's connection.  Schema and report are an
// administrator's steps, which may take longer than a run's forward.
bool ConnectForAdmin(const Config& config, const std::string& connection, PgSession& session,
                     Deadline deadline, std::string& error) {
  if (connection.empty() && !config.problem.empty()) {
    error = config.problem;
    return false;
  }
  return session.Connect(connection.empty() ? config.connection : connection, deadline, error);
}

Deadline AdminDeadline() {
  return std::chrono::steady_clock::now() + std::chrono::seconds(60);
}

int Report(const Config& config, const std::string& connection, const std::string& output,
           int latest) {
  const Deadline deadline = AdminDeadline();
  PgSession session;
  std::string error;
  LineReport report;
  if (!ConnectForAdmin(config, connection, session, deadline, error) ||
      !ReadLineReport(session, deadline, latest, report, error))
    return Fail(error);
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out << LineReportHtml(report);
  out.close();
  if (!out) return Fail(output + " could not be written");
  std::printf("line report written to %s\n", output.c_str());
  return 0;
}

int Schema(const Config& config, const std::string& connection, int version) {
  const Deadline deadline = AdminDeadline();
  PgSession session;
  std::string error;
  if (!ConnectForAdmin(config, connection, session, deadline, error)) return Fail(error);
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  std::string config_path = nvl::JoinPath(nvl::ProgramDir(), kConfigFileName);
  std::string connection;
  int version = 0;
  std::string output;
  int latest = 20;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    if (arg == "--config") {
      config_path = argv[++i];
    } else if (arg == "--output" && command == "report") {
      output = argv[++i];
    } else if (arg == "--latest" && command == "report") {
      latest = std::atoi(argv[++i]);
      if (latest <= 0) return Usage();
    } else if (arg == "--connection" && (command == "schema" || command == "report")) {
      connection = argv[++i];
    } else if (arg == "--version" && command == "schema") {
      version = std::atoi(argv[++i]);
      if (version <= 0 || version > LatestSchemaVersion()) return Usage();
    } else {
      return Usage();
    }
  }
  Config config;
  // An administrator's PC may have no station config: --connection is enough there.
  if (!LoadConfigFile(config_path, config) && connection.empty())
    return Fail(config_path + " does not exist");
  if (command == "schema") return Schema(config, connection, version);
  if (command == "report")
    return output.empty() ? Usage() : Report(config, connection, output, latest);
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
