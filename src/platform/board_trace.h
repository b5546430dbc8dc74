// What one board's worker notes during a production run for the run record (app/run_record.h):
// the diagnostic lines it logged, each item it ran with its code and station milliseconds, and
// the flash part it identified.  One trace per board and one for the run itself; a worker writes
// only its own board's trace, so no two boards share one.
//
// A thread takes a trace with BoardTraceScope; LogMessage (platform/diag_log.h) then also notes
// every message of that thread in it.  A line logged on a thread with no trace (start-up,
// discovery, the window thread) is in no trace.
//
// A trace also holds what its worker is doing now (BoardActivity): the item under way, the port
// combination under way and the bytes programmed so far.  The live progress display of an
// unattended run (app/progress_display.h) reads it from its own thread.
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

// What a board's worker is doing now.
struct BoardActivity {
  std::string item{};          // the item under way ("fw_update", ...); empty: none
  std::string step{};          // what the item is at ("USB 3.0, Port 1", "waiting for its turn")
  uint64_t bytes_done = 0;     // flash bytes programmed of the item under way
  uint64_t bytes_total = 0;    // 0: the item programs nothing (yet)
  int64_t idle_since_ms = -1;  // station ms when the last item ended (-1: none has)
};

class BoardTrace {
 public:
  void AddLine(const std::string& line);
  // Notes an item that ended; the activity is then idle.
  void AddItem(const std::string& name, int code, int64_t duration_ms);
  void SetFlashPart(const std::string& name);
  // The item `name` begins: it is under way, with no step and no bytes yet.
  void BeginItem(const std::string& name);
  void SetStep(const std::string& step);
  void SetBytes(uint64_t done, uint64_t total);
  BoardActivity Activity() const;

  std::vector<std::string> Lines() const;
  std::vector<TracedItem> Items() const;
  std::string FlashPart() const;  // empty: not identified during the run

 private:
  // A worker let go at a time limit may still write while the run thread reads.
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
  std::vector<TracedItem> items_;
  std::string flash_part_;
  BoardActivity activity_;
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

// The calling thread's step and bytes programmed, on its trace (nothing without one).
void NoteStep(const std::string& step);
void NoteBytes(uint64_t done, uint64_t total);

// Takes `lock` (one board at a time), the calling thread's board shown waiting for its turn
// meanwhile.
template <typename Lock>
void LockInTurn(Lock& lock) {
  NoteStep("waiting for its turn");
  lock.lock();
  NoteStep("");
}

// The trace at `index` of `traces`, or null when there is none.
BoardTrace* TraceAt(const BoardTraces& traces, int index);

// Measures one item on the calling thread's trace, which shows it under way from construction:
// Done(code) notes it with the station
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
