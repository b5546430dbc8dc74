/*
 * Each method takes the one mutex, so a worker writing and another thread reading always see whole
 * values, and the getters return copies. A thread-local pointer, set and restored by
 * BoardTraceScope, sends NoteStep, NoteBytes and TracedItemTimer to the calling thread's trace;
 * with none set, they do nothing. A timer marks its item under way through BeginItem, and Done
 * records it through AddItem, which leaves the activity idle.
 */
#include "platform/board_trace.h"

#include "platform/clock.h"

namespace nvl {
namespace {

// Each thread's own current trace; null until a BoardTraceScope sets it.
thread_local BoardTrace* t_trace = nullptr;

}  // namespace

void BoardTrace::AddLine(const std::string& line) {
  std::lock_guard lock(lock_);
  lines_.push_back(line);
}

void BoardTrace::AddItem(const std::string& name, int code, int64_t duration_ms) {
  // The end time is read before the lock is taken. The activity is then reset whole, so the ended
  // item's name, step and bytes are cleared and only idle_since_ms carries its end.
  const int64_t now = Clock::NowMs();
  std::lock_guard lock(lock_);
  items_.push_back({name, code, duration_ms});
  activity_ = BoardActivity{};
  activity_.idle_since_ms = now;
}

void BoardTrace::BeginItem(const std::string& name) {
  std::lock_guard lock(lock_);
  // idle_since_ms survives the reset, so an item that ended at 5000 still shows idle since 5000
  // while the next one runs.
  const int64_t idle_since = activity_.idle_since_ms;
  activity_ = BoardActivity{};
  activity_.item = name;
  activity_.idle_since_ms = idle_since;
}

void BoardTrace::SetStep(const std::string& step) {
  std::lock_guard lock(lock_);
  activity_.step = step;
}

void BoardTrace::SetBytes(uint64_t done, uint64_t total) {
  std::lock_guard lock(lock_);
  activity_.bytes_done = done;
  activity_.bytes_total = total;
}

BoardActivity BoardTrace::Activity() const {
  std::lock_guard lock(lock_);
  return activity_;
}

void BoardTrace::SetFlashPart(const std::string& name) {
  std::lock_guard lock(lock_);
  flash_part_ = name;
}

std::vector<std::string> BoardTrace::Lines() const {
  std::lock_guard lock(lock_);
  return lines_;
}

std::vector<TracedItem> BoardTrace::Items() const {
  std::lock_guard lock(lock_);
  return items_;
}

std::string BoardTrace::FlashPart() const {
  std::lock_guard lock(lock_);
  return flash_part_;
}

BoardTraceScope::BoardTraceScope(BoardTrace* trace) : previous_(t_trace) {
  t_trace = trace;
}

BoardTraceScope::~BoardTraceScope() {
  t_trace = previous_;
}

BoardTrace* CurrentBoardTrace() {
  return t_trace;
}

void NoteStep(const std::string& step) {
  if (BoardTrace* trace = CurrentBoardTrace()) trace->SetStep(step);
}

void NoteBytes(uint64_t done, uint64_t total) {
  if (BoardTrace* trace = CurrentBoardTrace()) trace->SetBytes(done, total);
}

// A negative index or one past the end gives null rather than an out-of-range access.
BoardTrace* TraceAt(const BoardTraces& traces, int index) {
  if (index < 0 || static_cast<size_t>(index) >= traces.size()) return nullptr;
  return traces[static_cast<size_t>(index)].get();
}

TracedItemTimer::TracedItemTimer(std::string name)
    : name_(std::move(name)), start_ms_(Clock::NowMs()) {
  // start_ms_ is taken even without a trace.
  if (BoardTrace* trace = CurrentBoardTrace()) trace->BeginItem(name_);
}

void TracedItemTimer::Done(int code) const {
  DoneAt(code, Clock::NowMs());
}

void TracedItemTimer::DoneAt(int code, int64_t end_ms) const {
  // The trace is looked up when the item ends, not at construction. A start of 1000 and an end of
  // 1350 record 350.
  if (BoardTrace* trace = CurrentBoardTrace()) trace->AddItem(name_, code, end_ms - start_ms_);
}

}  // namespace nvl
