// A RunWindow that keeps the cells written to it and records the window operations called, for
// tests of the runners (the upgrade runner, the port test engine).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "discovery/run_window.h"

namespace nvl::test {

// Keeps each cell's colour and text keyed by (row, column), and a later write to the same cell
// replaces the earlier one.
class RecordingWindow : public RunWindow {
 public:
  void vShowResultItemTable(int row, uint8_t colour, int column, const std::string& text) override {
    std::lock_guard lock(mutex_);
    cells_[{row, column}] = {colour, text};
  }
  std::string strGetResultItemTable(int row, int column) override { return Cell(row, column); }
  void vUpdateResultFixedItem(int) override {}
  void vClearCtrlListHostInfoTable() override {
    std::lock_guard lock(mutex_);
    cells_.clear();
  }
  void vBeginPageRun() override { ++page_runs; }
  bool bSilent() const override { return silent; }
  // Command-line mode follows the same flag as silent, so setting silent makes the runner treat
  // the run as both silent and from the command line.
  bool bCmdLine() const override { return silent; }
  bool bRunFromMain() const override { return true; }
  void vWriteResultLog() override { ++logs_written; }
  void vEndSilentRun(int32_t code) override { ended_with = code; }

  std::string Cell(int row, int column) {
    std::lock_guard lock(mutex_);
    const auto it = cells_.find({row, column});
    // A cell that was never written reads as an empty string here and as colour 0xFF in Colour.
    return it == cells_.end() ? "" : it->second.second;
  }
  uint8_t Colour(int row, int column) {
    std::lock_guard lock(mutex_);
    const auto it = cells_.find({row, column});
    return it == cells_.end() ? 0xFF : it->second.first;
  }

  // These are public so that a test can set silent before a run and read the counters after it.
  bool silent = false;
  int page_runs = 0;
  std::atomic<int> logs_written{0};
  std::optional<int32_t> ended_with;

 private:
  // Guards cells_ only; silent, page_runs and ended_with are read and written without it.
  std::mutex mutex_;
  std::map<std::pair<int, int>, std::pair<uint8_t, std::string>> cells_;
};

}  // namespace nvl::test
