// The station's side of the line database, as the tool uses it: the config file beside the
// settings, the outbox, and forwarding with a status the window and the console show.
//
// Decisions of this implementation (also in docs/line-database.md):
//   - Off without the config file: Load returns null and the tool touches nothing.
//   - Queue never throws and never changes a run's outcome; its failure is returned for the
//     caller to report.
//   - A forward uses an outbox connection of its own, so queuing a run's record never waits for
//     a forward's network (SQLite orders the two writers).
//   - Forwarding in the background (the window) runs on one thread of its own at a time; a
//     forward asked for while one is going is skipped (the going one sends what it finds).  The
//     process may end during it: what the server committed and the outbox still holds is sent
//     again and stored once.
//   - A close signal while the process ends (after its "ErroCode" line) stops the end's forward
//     within a moment rather than at forward_seconds: the station script that sent it is not
//     kept waiting for the network, and the records wait in the outbox.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "linedb/config.h"
#include "linedb/forwarder.h"
#include "linedb/outbox.h"

namespace nvl::linedb {

struct StationStatus {
  int64_t waiting = 0;  // -1: unknown (outbox unreadable)
  int64_t sent = 0;     // by the last forward
  bool forwarding = false;
  std::string last_error;  // redacted; empty when the last forward went well
  int64_t refused = 0;     // records the server refused, set aside in the outbox
};

class Station {
 public:
  // The station in `dir` (the program's directory): null when it has no NVL7310LineDb.conf.
  static std::unique_ptr<Station> Load(const std::string& dir);
  explicit Station(Config config);
  ~Station();
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  const Config& config() const { return config_; }

  // Called after every forward (on the forwarding thread) with its report and the status line:
  // the tool logs it in the diagnostic log.  Set before the first forward.
  using ForwardSink = std::function<void(const ForwardReport& report, const std::string& line)>;
  void SetForwardSink(ForwardSink sink) { sink_ = std::move(sink); }

  // Commits `line` (one run record, with or without its "\n") to the outbox under `run_id`;
  // `host_name` names the station when the config does not.  False with a redacted `error`.
  // An outbox another process holds for longer than a moment (250 ms) does not hold the run:
  // the record goes to the outbox's spool (linedb/spool.h), and Queue returns true with `error`
  // saying so; the next forward moves it into the outbox.
  bool Queue(const std::string& run_id, const std::string& host_name, const std::string& line,
             std::string& error);

  // Forwards now, on the calling thread (at most the config's forward_seconds).
  ForwardReport ForwardNow();
  // Forwards on a thread of its own unless one is going; the status says when it is done.
  void ForwardInBackground();
  // Waits for a background forward to end (bounded by its deadline).
  void WaitForForward();
  // The process is ending: a forward going ends within a moment and later ones at once, their
  // records kept in the outbox.  Safe from any thread.
  void StopForwarding() { stop_ = true; }

  // Reads the backlog and the last forward's error from the outbox (the status of an earlier
  // process), when the outbox exists; nothing is created.
  void ReadStatus();
  StationStatus Status() const;
  // One line for the console and the window: backlog and last error.
  std::string StatusLine() const;

 private:
  Outbox* OpenOutbox(std::string& error);
  void Note(const ForwardReport& report);
  Config config_;
  ForwardSink sink_;
  std::mutex outbox_mutex_;
  std::unique_ptr<Outbox> outbox_;
  mutable std::mutex status_mutex_;
  StationStatus status_;
  std::thread worker_;
  std::atomic<bool> stop_{false};
};

// The status line of `s`.
std::string StationStatusLine(const StationStatus& s);

}  // namespace nvl::linedb
