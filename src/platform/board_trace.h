// What one board's worker notes during a production run for the run record (app/run_record.h):
// the diagnostic lines it logged, each item it ran with its code and station milliseconds, and
// the flash part it identified.  One trace per board and one for the run itself; a worker writes
// only its own board's trace, so no two boards share one.
//
// A thread takes a trace with BoardTraceScope; LogMessage (platform/diag_log.h) then also notes
// every message of that thread in it.  A line logged on a thread with no trace (start-up,
// discovery, the window thread) is in no trace.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace nvl {

struct TracedItem {
  std::string name;  // "fw_update", "fw_check", "signal_line", "termination", "fixture", ...
  int code = 0;      // 0: passed
  int64_t duration_ms = 0;
};

class BoardTrace {
 public:
  void AddLine(const std::string& line);
  void AddItem(const std::string& name, int code, int64_t duration_ms);
  void SetFlashPart(const std::string& name);

  std::vector<std::string> Lines() const;
  std::vector<TracedItem> Items() const;
  std::string FlashPart() const;  // empty: not identified during the run

 private:
  // A worker let go at a time limit may still write while the run thread reads.
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
  std::vector<TracedItem> items_;
  std::string flash_part_;
};

// One trace per host position (null: not traced), handed by the run to its stages.
using BoardTraces = std::vector<std::shared_ptr<BoardTrace>>;

// The calling thread's trace for as long as the scope lives (null: none); scopes nest.
class BoardTraceScope {
 public:
  explicit BoardTraceScope(BoardTrace* trace);
  ~BoardTraceScope();
  BoardTraceScope(const BoardTraceScope&) = delete;
  BoardTraceScope& operator=(const BoardTraceScope&) = delete;

 private:
  BoardTrace* previous_;
};

// The calling thread's trace, or null.
BoardTrace* CurrentBoardTrace();

// The trace at `index` of `traces`, or null when there is none.
BoardTrace* TraceAt(const BoardTraces& traces, int index);

// Measures one item on the calling thread's trace: Done(code) notes it with the station
// milliseconds since construction (DoneAt: up to `end_ms`, a Clock::NowMs() taken earlier);
// nothing when the thread has no trace.
class TracedItemTimer {
 public:
  explicit TracedItemTimer(std::string name);
  void Done(int code) const;
  void DoneAt(int code, int64_t end_ms) const;

 private:
  std::string name_;
  int64_t start_ms_;
};

}  // namespace nvl
