// The live progress of an unattended run on a terminal: while the run goes, one line per board
// (its stage, the bytes programmed or the port combination under test, the time since the run
// began) redrawn in place at the bottom of the terminal; at the end a summary table of every
// board's items.
//
// Decisions of this implementation (also in docs/command-line.md):
//   - Only on standard error, and only when it is a terminal that draws (TERM set and not
//     "dumb") with room for the lines: a station script that keeps stderr in a file or a pipe
//     gets none of it.  Standard output is never written: station scripts parse it.
//   - The lines live in rows the display keeps for itself below a scroll region (the terminal's
//     own margins), so the run's console lines on the same terminal scroll above them and are
//     never overwritten.  Each frame goes out in one write.
//   - The display reads the boards' traces (platform/board_trace.h) on a thread of its own, a few
//     times a second, and never touches the run's state otherwise.  It is stopped cooperatively
//     (a stop token): Finish waits for its last frame, gives the terminal its rows back and
//     prints the summary, before the process's "ErroCode" line.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/board_trace.h"

namespace nvl {

// One board of the run as the display shows it.
struct ProgressBoard {
  int position = 0;      // host position
  std::string location;  // "03:00.0"
  std::shared_ptr<BoardTrace> trace;
};

// The live line of `board` (without its end), `elapsed_ms` station milliseconds into the run.
std::string strProgressLine(const ProgressBoard& board, const BoardActivity& now,
                            const std::vector<TracedItem>& done, int64_t elapsed_ms);

// The summary table at the run's end: a row per board with every item of `items` (record names,
// in run order) and the board's verdict, then one line for the run.
std::string strProgressSummary(const std::vector<ProgressBoard>& boards,
                               const std::vector<std::string>& items, int64_t elapsed_ms,
                               int32_t exit_code);

// True when `fd` is a terminal the display can draw on.
bool bProgressTerminal(int fd);

class ProgressDisplay {
 public:
  // Starts drawing `boards` on the terminal `fd`; `items` are the run's items (record names).
  ProgressDisplay(int fd, std::vector<ProgressBoard> boards, std::vector<std::string> items);
  // Finishes without a summary when Finish was not called.
  ~ProgressDisplay();
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  // Stops the drawing thread, gives the terminal its rows back and prints the summary with
  // `exit_code`.  Only the first call does anything.
  void Finish(int32_t exit_code);

 private:
  void Run(std::stop_token stop);
  // Keeps the bottom rows for the boards (once, and again when the terminal's size changed).
  void Reserve(std::string& out);
  std::string strFrame();
  void Release();
  void Write(const std::string& bytes);

  const int fd_;
  const std::vector<ProgressBoard> boards_;
  const std::vector<std::string> items_;
  const int64_t start_ms_;
  // Drawing thread only until it has been joined.
  int rows_ = 0;
  int cols_ = 0;
  bool drawing_ = false;
  bool write_failed_ = false;
  std::once_flag finished_;
  std::jthread thread_;
};

}  // namespace nvl
