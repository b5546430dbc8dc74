#include "platform/board_trace.h"

#include "platform/clock.h"

namespace nvl {
namespace {

thread_local BoardTrace* t_trace = nullptr;

}  // namespace

void BoardTrace::AddLine(const std::string& line) {
  std::lock_guard lock(lock_);
  lines_.push_back(line);
}

void BoardTrace::AddItem(const std::string& name, int code, int64_t duration_ms) {
  std::lock_guard lock(lock_);
  items_.push_back({name, code, duration_ms});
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

BoardTrace* TraceAt(const BoardTraces& traces, int index) {
  if (index < 0 || static_cast<size_t>(index) >= traces.size()) return nullptr;
  return traces[static_cast<size_t>(index)].get();
}

TracedItemTimer::TracedItemTimer(std::string name)
    : name_(std::move(name)), start_ms_(Clock::NowMs()) {}

void TracedItemTimer::Done(int code) const {
  DoneAt(code, Clock::NowMs());
}

void TracedItemTimer::DoneAt(int code, int64_t end_ms) const {
  if (BoardTrace* trace = CurrentBoardTrace()) trace->AddItem(name_, code, end_ms - start_ms_);
}

}  // namespace nvl
