/*
 * Sends formatted diagnostic messages to the current board's trace and to a process-wide event log
 * sink that writes them to an EventStore. CreateEventLogSink publishes one sink through an atomic
 * pointer, and LogMessage reads that pointer on every call. The sink first registers its source
 * name in the store, then writes one record per message, tagged with the effective user. Tests
 * swap the published sink with ResetEventLogSinkForTest. Both creation and logging put errno back
 * as they found it.
 */
#include "platform/diag_log.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/board_trace.h"
#include "platform/program_paths.h"

namespace nvl {
namespace {

// The sink LogMessage reads. While it is null, messages reach only the board trace.
std::atomic<EventLogSink*> g_sink{nullptr};
// Sinks replaced by tests are kept alive: a worker of an earlier test may still hold one.
std::unique_ptr<EventLogSink> g_owned;

}  // namespace

bool EventLogSink::RegisterLogSource(const std::string& db_path) {
  // Any earlier store is dropped first, so a failed registration leaves no store and later reports
  // return false.
  store_.reset();
  std::snprintf(source_name_, 519, "%s", kEventSourceName);
  auto store = EventStore::Open(db_path);
  if (!store) return false;
  const std::string message_file = ProgramDir() + "/XEventMessage.dll";
  if (!store->RegisterSource(source_name_, message_file, kTypesSupported)) return false;
  store_ = std::move(store);
  return true;
}

bool EventLogSink::ReportLogEvent(int level, const std::string& text) {
  // Nothing is written without a registered store or for empty text.
  if (!store_ || text.empty()) return false;
  const CurrentUser user = GetCurrentUserSid();
  EventRecord r;
  r.source = source_name_;
  r.event_id = kDiagEventId;
  // The caller's level is stored unchecked as the event type.
  r.event_type = static_cast<uint16_t>(level);
  r.category = 0;
  r.user = user.name;
  r.uid = user.uid;
  r.strings.push_back(text);
  return store_->Report(r);
}

CurrentUser GetCurrentUserSid() {
  CurrentUser u;
  const uid_t uid = geteuid();
  u.uid = uid;
  passwd pw{};
  passwd* found = nullptr;
  char buf[1024];
  // When there is no passwd entry, or the lookup fails, the user is the decimal uid, e.g. "1000".
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) {
    u.name = found->pw_name;
  } else {
    u.name = std::to_string(uid);
  }
  return u;
}

void CreateEventLogSink() {
  // Once a sink is published, later calls return at once, so the first published sink stays.
  if (g_sink.load() != nullptr) return;
  const int saved = errno;
  auto sink = std::make_unique<EventLogSink>();
  // The registration result is not checked: a sink without a store is still published, and its
  // reports return false.
  sink->RegisterLogSource(EventStore::DefaultPath());
  g_sink.store(sink.release());  // lives to the end of the process
  errno = saved;
}

void ResetEventLogSinkForTest(const std::string& db_path) {
  static std::vector<std::unique_ptr<EventLogSink>> retired;
  // A replaced test sink moves into `retired` instead of being destroyed, so a pointer a worker
  // still holds stays valid.
  if (g_owned) retired.push_back(std::move(g_owned));
  // An empty path unpublishes the sink, and messages go only to the board trace.
  if (db_path.empty()) {
    g_sink.store(nullptr);
    return;
  }
  g_owned = std::make_unique<EventLogSink>();
  g_owned->RegisterLogSource(db_path);
  g_sink.store(g_owned.get());
}

EventLogSink* PublishedEventLogSink() {
  return g_sink.load();
}

}  // namespace nvl

int LogMessage(int level, const char* format, ...) {
  const int saved = errno;  // logging never changes the caller's last error
  char buffer[nvl::kMaxMessageChars + 1];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  // On an encoding error the message is empty. Longer messages are cut to kMaxMessageChars.
  if (n < 0) buffer[0] = '\0';
  const int length = static_cast<int>(std::strlen(buffer));
  nvl::EventLogSink* sink = nvl::PublishedEventLogSink();
  // Without a sink the result is the message length. With a sink it is 1 or 0, whether the record
  // was stored.
  int result = length;
  // The run record keeps each board's lines beside its results.
  if (nvl::BoardTrace* trace = nvl::CurrentBoardTrace(); trace != nullptr && length > 0)
    trace->AddLine(buffer);
  if (sink != nullptr) result = sink->ReportLogEvent(level, buffer) ? 1 : 0;
  errno = saved;
  return result;
}
