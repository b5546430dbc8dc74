#include "linedb/station.h"

#include <sys/stat.h>

#include <algorithm>

#include "linedb/spool.h"

namespace nvl::linedb {
namespace {

// The most a run waits for another process's lock on the outbox before its record goes to the
// spool instead.
constexpr int kQueueWaitMs = 250;

}  // namespace

std::unique_ptr<Station> Station::Load(const std::string& dir) {
  Config config;
  if (!LoadConfig(dir, config)) return nullptr;
  return std::make_unique<Station>(std::move(config));
}

Station::Station(Config config) : config_(std::move(config)) {
  status_.last_error = config_.problem;
}

Station::~Station() {
  WaitForForward();
}

Outbox* Station::OpenOutbox(std::string& error) {
  if (!outbox_) {
    outbox_ = Outbox::Open(config_.outbox_path, error, kQueueWaitMs);
    if (!outbox_) error = "outbox " + config_.outbox_path + " cannot be opened: " + error;
  }
  return outbox_.get();
}

bool Station::Queue(const std::string& run_id, const std::string& host_name,
                    const std::string& line, std::string& error) {
  std::string record = line;
  while (!record.empty() && (record.back() == '\n' || record.back() == '\r'))
    record.pop_back();
  bool ok = false;
  int64_t waiting = -1;
  {
    std::lock_guard lock(outbox_mutex_);
    if (Outbox* outbox = OpenOutbox(error)) {
      ok = outbox->Put({run_id, config_.station.empty() ? host_name : config_.station, record},
                       error);
      if (!ok) error = "outbox " + config_.outbox_path + ": " + error;
      waiting = outbox->Count();
    }
    // Held by another process: the record waits beside it for the next forward.
    std::string spool_error;
    if (!ok &&
        AppendToSpool(config_.outbox_path,
                      {run_id, config_.station.empty() ? host_name : config_.station, record},
                      spool_error)) {
      ok = true;
      error += "; the record is kept in " + config_.outbox_path +
               ".spool until the next forward moves it into the outbox";
      waiting = waiting < 0 ? -1 : waiting + 1;
    } else if (!ok) {
      error += "; " + spool_error;
    }
  }
  error = RedactSecrets(error);
  std::lock_guard lock(status_mutex_);
  status_.waiting = waiting;
  if (!ok) status_.last_error = error;
  return ok;
}

ForwardReport Station::ForwardNow() {
  ForwardReport report;
  // A connection of its own: a run queuing its record never waits for the network.
  std::string error;
  // Everything it does, its waits for the outbox's lock too, ends with its limit or a stop.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(config_.forward_seconds);
  auto outbox = Outbox::Open(config_.outbox_path, error, config_.forward_seconds * 1000);
  int64_t spooled = 0;
  std::string spool_error;
  if (outbox) {
    outbox->LimitWaits(deadline, &stop_);
    spooled = MoveSpoolIntoOutbox(*outbox, deadline, &stop_, spool_error);
  }
  if (!outbox) {
    report.error = RedactSecrets("outbox " + config_.outbox_path + " cannot be opened: " + error);
    report.waiting = -1;
  } else if (!config_.problem.empty()) {
    // Records stay queued; only the sending waits for a mended file.
    report.error = config_.problem;
    report.waiting = outbox->Count();
  } else {
    ForwardOptions options;
    options.budget = std::max(std::chrono::milliseconds(0),
                              std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now()));
    options.batch = config_.batch;
    options.stop = &stop_;
    report = Forward(*outbox, config_.connection, options);
  }
  if (report.waiting >= 0) report.waiting += spooled;
  if (!spool_error.empty())
    report.error = RedactSecrets(spool_error) + (report.error.empty() ? "" : "; " + report.error);
  Note(report);
  return report;
}

void Station::Note(const ForwardReport& report) {
  {
    std::lock_guard lock(status_mutex_);
    status_.waiting = report.waiting;
    status_.sent = report.sent;
    status_.last_error = report.error;
    status_.refused = report.refused;
  }
  // The forward's own outcome, whatever the window's line says meanwhile.
  if (sink_)
    sink_(report,
          StationStatusLine({report.waiting, report.sent, false, report.error, report.refused}));
}

void Station::ForwardInBackground() {
  {
    std::lock_guard lock(status_mutex_);
    if (status_.forwarding) return;
    status_.forwarding = true;
  }
  if (worker_.joinable()) worker_.join();  // finished: it cleared `forwarding` last
  worker_ = std::thread([this] {
    ForwardNow();
    std::lock_guard lock(status_mutex_);
    status_.forwarding = false;
  });
}

void Station::WaitForForward() {
  if (worker_.joinable()) worker_.join();
}

void Station::ReadStatus() {
  struct stat st {};
  if (::stat(config_.outbox_path.c_str(), &st) != 0) return;
  int64_t waiting;
  int64_t refused;
  std::string last_error;
  {
    std::lock_guard lock(outbox_mutex_);
    std::string error;
    Outbox* outbox = OpenOutbox(error);
    waiting = outbox ? outbox->Count() + SpooledCount(config_.outbox_path) : -1;
    refused = outbox ? outbox->RefusedCount() : 0;
    last_error = outbox ? outbox->LastError() : RedactSecrets(error);
  }
  std::lock_guard lock(status_mutex_);
  status_.waiting = waiting;
  status_.refused = refused;
  if (status_.last_error.empty()) status_.last_error = last_error;
}

StationStatus Station::Status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

std::string Station::StatusLine() const {
  return StationStatusLine(Status());
}

std::string StationStatusLine(const StationStatus& s) {
  std::string line = "Line database: ";
  if (s.forwarding) line += "sending; ";
  // What the last forward sent; while the next one is going that count is no longer news.
  if (s.sent > 0 && !s.forwarding) line += std::to_string(s.sent) + " sent, ";
  line += s.waiting < 0
              ? std::string("outbox unreadable")
              : std::to_string(s.waiting) + (s.waiting == 1 ? " record" : " records") + " waiting";
  if (s.refused > 0) line += "; " + std::to_string(s.refused) + " refused by the server, set aside";
  if (!s.last_error.empty()) line += "; last error: " + s.last_error;
  return line;
}

}  // namespace nvl::linedb
