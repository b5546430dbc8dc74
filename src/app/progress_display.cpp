/*
 * Draws one status line per board in rows kept at the bottom of a terminal, and at the end prints
 * a text table of every board's items. The constructor records the start time and starts a thread.
 * Its Run loop, once per frame period, has Reserve fit the kept rows to the window size, adds a
 * frame that strFrame builds from each board's trace, and sends both in one Write. Finish and the
 * destructor share one once flag: whichever comes first stops and joins the thread, then Release
 * resets the margins and clears the rows. Only Finish then writes the summary. After a failed
 * write no further bytes go out and the loop ends.
 */
#include "app/progress_display.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>

#include "platform/clock.h"
#include "platform/text.h"

namespace nvl {
namespace {

// A few frames a second: enough to see bytes move, little for a busy line PC.
constexpr auto kFramePeriod = std::chrono::milliseconds(250);
// Each burst of output is wrapped in a save and a restore of the cursor, so the run's console
// output goes on from the spot it left.
constexpr const char* kSaveCursor = "\0337";
constexpr const char* kRestoreCursor = "\0338";
constexpr const char* kClearLine = "\033[2K";
// Width of each item column in the summary; Padded never cuts, so a longer cell pushes the rest of
// its row right.
constexpr size_t kSummaryColumn = 16;

// Maps a trace's record name to its display label; a name not in the table is shown unchanged.
std::string ItemLabel(const std::string& name) {
  static const std::pair<const char*, const char*> kLabels[] = {
      {"fw_update", "FW Update"}, {"fw_check", "FW Check"},       {"signal_line", "Signal Line"},
      {"fixture", "Fixture"},     {"termination", "Termination"}, {"loopback", "Loop-back"}};
  for (const auto& [record, label] : kLabels)
    if (name == record) return label;
  return name;
}

// Negative durations print as zero: -5 gives "0.0 s", and 1234 gives "1.2 s".
std::string Seconds(int64_t ms) {
  return Format("%.1f s", static_cast<double>(std::max<int64_t>(ms, 0)) / 1000.0);
}

// The unit follows the total, not the progress. 500 of 8000 prints "500/8000 bytes"; 10000 of
// 20480 prints "9/20 KB", because both numbers are divided by 1024 and rounded down.
std::string Bytes(uint64_t done, uint64_t total) {
  if (total < 10 * 1024)
    return Format("%llu/%llu bytes", static_cast<unsigned long long>(done),
                  static_cast<unsigned long long>(total));
  return Format("%llu/%llu KB", static_cast<unsigned long long>(done / 1024),
                static_cast<unsigned long long>(total / 1024));
}

std::string Verdict(int code) {
  return code == 0 ? "PASS" : Format("FAIL %d", code);
}

// Only pads: a longer text is kept whole, so the columns after it shift.
std::string Padded(std::string text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

// Returns the first item with that name, or null; the pointer points into `done` and lives only as
// long as that vector does.
const TracedItem* FindItem(const std::vector<TracedItem>& done, const std::string& name) {
  const auto it =
      std::find_if(done.begin(), done.end(), [&](const TracedItem& i) { return i.name == name; });
  return it == done.end() ? nullptr : &*it;
}

std::string Cursor(int row) {
  return Format("\033[%d;1H", row);
}

}  // namespace

// The stage is the current item's label, and its detail is the step text if there is one, else the
// byte counts when a total is known. With no current item, the last finished item and its verdict
// are shown; with neither, the stage is "waiting" and the detail is empty.
std::string strProgressLine(const ProgressBoard& board, const BoardActivity& now,
                            const std::vector<TracedItem>& done, int64_t elapsed_ms) {
  std::string stage = "waiting";
  std::string detail;
  if (!now.item.empty()) {
    stage = ItemLabel(now.item);
    if (!now.step.empty()) {
      detail = now.step;
    } else if (now.bytes_total != 0) {
      detail = Bytes(now.bytes_done, now.bytes_total);
    }
  } else if (!done.empty()) {
    stage = ItemLabel(done.back().name);
    detail = Verdict(done.back().code);
  }
  // For example, position 2 at "03:00.0" in FW Update with 10240 of 40960 bytes at 1500 ms gives
  // "Host[2] 03:00.0  FW Update   ", then "10/40 KB" padded to 22, then "1.5 s".
  return Format("Host[%d] %s  ", board.position, board.location.c_str()) + Padded(stage, 12) + " " +
         Padded(detail, 22) + " " + Seconds(elapsed_ms);
}

std::string strProgressSummary(const std::vector<ProgressBoard>& boards,
                               const std::vector<std::string>& items, int64_t elapsed_ms,
                               int32_t exit_code) {
  // The header widths 6 and 10 match the per-board cells below.
  std::string out = Padded("Host", 6) + Padded("Location", 10);
  for (const std::string& item : items)
    out += Padded(ItemLabel(item), kSummaryColumn);
  out += "Result\n";
  int passed = 0, failed = 0;
  for (const ProgressBoard& b : boards) {
    // A board without a trace counts as having run nothing, so every item shows "not run" and the
    // board is NOT DONE.
    const std::vector<TracedItem> done = b.trace ? b.trace->Items() : std::vector<TracedItem>{};
    out += Padded(std::to_string(b.position), 6) + Padded(b.location, 10);
    bool any_failed = false, all_done = true;
    for (const std::string& item : items) {
      const TracedItem* i = FindItem(done, item);
      if (i == nullptr) {
        all_done = false;
        out += Padded("not run", kSummaryColumn);
        continue;
      }
      any_failed = any_failed || i->code != 0;
      out += Padded(Verdict(i->code) + " " + Seconds(i->duration_ms), kSummaryColumn);
    }
    // A board passes only when every item of the run passed on it.
    const bool pass = !any_failed && all_done;
    (pass ? passed : failed) += 1;
    // FAIL wins over missing items; a board with no failure but a gap is NOT DONE.
    out += std::string(pass ? "PASS" : any_failed ? "FAIL" : "NOT DONE") + "\n";
  }
  // The "not passed" count covers both FAIL and NOT DONE boards.
  out += Format("%d board(s): %d passed, %d not passed; exit code %d; %s\n",
                static_cast<int>(boards.size()), passed, failed, exit_code,
                Seconds(elapsed_ms).c_str());
  return out;
}

bool bProgressTerminal(int fd) {
  // The display needs `fd` to be a terminal, and TERM must be set, non-empty and not "dumb".
  if (::isatty(fd) != 1) return false;
  const char* term = std::getenv("TERM");
  return term != nullptr && *term != '\0' && std::string(term) != "dumb";
}

// thread_ is the last member, so the drawing thread starts only after fd_, boards_, items_ and
// start_ms_ are set.
ProgressDisplay::ProgressDisplay(int fd, std::vector<ProgressBoard> boards,
                                 std::vector<std::string> items)
    : fd_(fd),
      boards_(std::move(boards)),
      items_(std::move(items)),
      start_ms_(Clock::NowMs()),
      thread_([this](std::stop_token stop) { Run(stop); }) {}

// If Finish already ran, this does nothing; otherwise it stops, joins and gives the rows back,
// without a summary.
ProgressDisplay::~ProgressDisplay() {
  std::call_once(finished_, [this] {
    thread_.request_stop();
    thread_.join();
    Release();
  });
}

void ProgressDisplay::Finish(int32_t exit_code) {
  std::call_once(finished_, [this, exit_code] {
    thread_.request_stop();
    thread_.join();  // its last frame is out; from here on this thread owns the terminal state
    Release();
    Write(strProgressSummary(boards_, items_, Clock::NowMs() - start_ms_, exit_code));
  });
}

// The mutex and condition variable are local and never notified: they only give a sleep that a
// stop request cuts short, instead of one that lasts the full frame period.
void ProgressDisplay::Run(std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  while (!stop.stop_requested() && !write_failed_) {
    std::string out;
    Reserve(out);
    // Reserve may have switched drawing off because the terminal is too small; then only its reset
    // bytes go out.
    if (drawing_) out += strFrame();
    Write(out);
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, kFramePeriod, [] { return false; });
  }
}

// rows_ and cols_ start at 0, so when the size cannot be read (0 by 0) this returns at once and
// nothing is ever drawn.
void ProgressDisplay::Reserve(std::string& out) {
  winsize size{};
  const int n = static_cast<int>(boards_.size());
  const bool known = ::ioctl(fd_, TIOCGWINSZ, &size) == 0;
  const int rows = known ? size.ws_row : 0;
  const int cols = known ? size.ws_col : 0;
  if (rows == rows_ && cols == cols_) return;
  // Too small a terminal keeps all its rows for the run's lines: the summary still comes.
  if (n == 0 || rows < n + 2 || cols < 20) {
    // Leaving the drawing state resets the margins to the whole screen.
    if (drawing_) out += std::string(kSaveCursor) + "\033[r" + kRestoreCursor;
    drawing_ = false;
    rows_ = rows;
    cols_ = cols;
    return;
  }
  if (!drawing_) {
    // Room below the cursor: the lines above scroll up by the block's height.
    out.append(static_cast<size_t>(n), '\n');
    // For example, 40 rows and 3 boards give 3 newlines, margins over rows 1 to 37, and the cursor
    // moved back up 3. A later resize only moves the margin.
    out += Format("%s\033[1;%dr%s\033[%dA", kSaveCursor, rows - n, kRestoreCursor, n);
  } else {
    out += Format("%s\033[1;%dr%s", kSaveCursor, rows - n, kRestoreCursor);
  }
  drawing_ = true;
  rows_ = rows;
  cols_ = cols;
}

std::string ProgressDisplay::strFrame() {
  const int n = static_cast<int>(boards_.size());
  const int64_t now = Clock::NowMs();
  std::string out = kSaveCursor;
  for (int i = 0; i < n; ++i) {
    const ProgressBoard& b = boards_[static_cast<size_t>(i)];
    const BoardActivity activity = b.trace ? b.trace->Activity() : BoardActivity{};
    const std::vector<TracedItem> done = b.trace ? b.trace->Items() : std::vector<TracedItem>{};
    // A board between items or done shows the time its last item ended.
    const bool idle = activity.item.empty() && activity.idle_since_ms >= 0;
    // For example, with a start at 1000 and a board idle since 6500, elapsed stays at 5500 ms
    // until the board's next item begins.
    const int64_t elapsed = (idle ? activity.idle_since_ms : now) - start_ms_;
    std::string line = strProgressLine(b, activity, done, elapsed);
    // The line is cut one column short of the width, so it never reaches the terminal's last
    // column.
    line.resize(std::min(line.size(), static_cast<size_t>(cols_ - 1)));
    // Board i sits on row rows_ - n + 1 + i; with 40 rows and 3 boards, that is rows 38, 39 and
    // 40.
    out += Cursor(rows_ - n + 1 + i) + kClearLine + line;
  }
  return out + kRestoreCursor;
}

// Resets the margins and blanks the kept rows before restoring the cursor, so the summary that
// Finish writes next does not land among old board lines.
void ProgressDisplay::Release() {
  if (!drawing_) return;
  std::string out = std::string(kSaveCursor) + "\033[r";
  const int n = static_cast<int>(boards_.size());
  for (int i = 0; i < n; ++i)
    out += Cursor(rows_ - n + 1 + i) + kClearLine;
  Write(out + kRestoreCursor);
  drawing_ = false;
}

// Loops until every byte is out, because write may take only part. A call interrupted by a signal
// is retried; any other error ends this Write and every later one.
void ProgressDisplay::Write(const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size() && !write_failed_) {
    const ssize_t n = ::write(fd_, bytes.data() + at, bytes.size() - at);
    if (n > 0) {
      at += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      write_failed_ = true;  // the terminal went away: nothing more is drawn
    }
  }
}

}  // namespace nvl
