// The live progress's lines and summary table, from a board's trace.
#include "app/progress_display.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/board_trace.h"

namespace nvl {
namespace {

struct LineCase {
  const char* name;
  BoardActivity now;
  std::vector<TracedItem> done;
  const char* expect;
};

class ProgressLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(ProgressLineTest, ShowsTheStageAndWhatItIsAt) {
  const LineCase& c = GetParam();
  // Every row shares this board (position 3, location "07:00.0", no trace), so only the activity
  // and the finished items change the line; the 12345 ms elapsed is shown as "12.3 s", tenths of a
  // second.
  const ProgressBoard board{3, "07:00.0", nullptr};
  EXPECT_EQ(strProgressLine(board, c.now, c.done, 12345), c.expect);
}

// The stage column shows the current item's display name, then the step text as given or the
// bytes: 2048 bytes stays in bytes, while 96*1024 of 256*1024 is shown as 96/256 KB. With no item
// under way but idle_since_ms set, the line falls back to the last finished item, fw_check, whose
// code -10 reads "FAIL -10". With nothing at all it reads "waiting".
INSTANTIATE_TEST_SUITE_P(
    Table, ProgressLineTest,
    ::testing::Values(
        LineCase{
            "NothingBegun", {}, {}, "Host[3] 07:00.0  waiting                             12.3 s"},
        LineCase{"WaitingForItsTurn",
                 {.item = "fw_update", .step = "waiting for its turn"},
                 {},
                 "Host[3] 07:00.0  FW Update    waiting for its turn   12.3 s"},
        LineCase{"SmallImageInBytes",
                 {.item = "fw_update", .bytes_done = 512, .bytes_total = 2048},
                 {},
                 "Host[3] 07:00.0  FW Update    512/2048 bytes         12.3 s"},
        LineCase{"LargeImageInKilobytes",
                 {.item = "fw_update", .bytes_done = 96 * 1024, .bytes_total = 256 * 1024},
                 {},
                 "Host[3] 07:00.0  FW Update    96/256 KB              12.3 s"},
        LineCase{"PortCombination",
                 {.item = "signal_line", .step = "USB 3.1, Port 2"},
                 {{"fw_update", 0, 900}},
                 "Host[3] 07:00.0  Signal Line  USB 3.1, Port 2        12.3 s"},
        LineCase{"LastItemFailed",
                 {.idle_since_ms = 5000},
                 {{"fw_update", 0, 900}, {"fw_check", -10, 40}},
                 "Host[3] 07:00.0  FW Check     FAIL -10               12.3 s"}),
    [](const auto& p) { return std::string(p.param.name); });

// Gives a summary test a finished trace, with each item's name, result code and duration added in
// the order given, without running any worker.
std::shared_ptr<BoardTrace> TraceWith(const std::vector<TracedItem>& items) {
  auto trace = std::make_shared<BoardTrace>();
  for (const TracedItem& i : items)
    trace->AddItem(i.name, i.code, i.duration_ms);
  return trace;
}

// A board passes only when every item of the run passed on it: one that failed an item, and one
// whose item never ran, do not.
TEST(ProgressSummary, EveryItemOfEveryBoardAndTheRun) {
  // Board 0 passed both items, board 1 failed the first with -6 and never reached the second, and
  // board 2's trace is empty.
  const std::vector<ProgressBoard> boards = {
      {0, "03:00.0", TraceWith({{"fw_update", 0, 2500}, {"fw_check", 0, 400}})},
      {1, "05:00.0", TraceWith({{"fw_update", -6, 1200}})},
      {2, "06:00.0", TraceWith({})}};
  // The columns follow the item order given here. The 4000 ms run time prints as "4.0 s" and 2500
  // ms as "2.5 s". Board 2, with no items at all, reads NOT DONE rather than FAIL, yet it is
  // counted with board 1 as not passed.
  EXPECT_EQ(strProgressSummary(boards, {"fw_update", "fw_check"}, 4000, 1),
            "Host  Location  FW Update       FW Check        Result\n"
            "0     03:00.0   PASS 2.5 s      PASS 0.4 s      PASS\n"
            "1     05:00.0   FAIL -6 1.2 s   not run         FAIL\n"
            "2     06:00.0   not run         not run         NOT DONE\n"
            "3 board(s): 1 passed, 2 not passed; exit code 1; 4.0 s\n");
}

// The trace shows the item a worker has begun until it ends, with its step and bytes.
TEST(BoardActivity, FollowsTheItemUnderWay) {
  BoardTrace trace;
  // While the scope is held, NoteStep, NoteBytes and the timer write into this trace, which is why
  // the free functions below change trace.Activity().
  const BoardTraceScope scope(&trace);
  {
    // Constructing the timer makes fw_update the item under way; leaving the block ends it.
    const TracedItemTimer timer("fw_update");
    NoteStep("waiting for its turn");
    EXPECT_EQ(trace.Activity().item, "fw_update");
    EXPECT_EQ(trace.Activity().step, "waiting for its turn");
    NoteStep("");
    NoteBytes(256, 1024);
    EXPECT_EQ(trace.Activity().bytes_done, 256u);
    EXPECT_EQ(trace.Activity().bytes_total, 1024u);
    // An item is under way here, so there is no idle time yet.
    EXPECT_EQ(trace.Activity().idle_since_ms, -1);
    timer.Done(0);
  }
  // Once the timer's block has closed, the item and the byte counts are cleared and the idle time
  // becomes non-negative.
  const BoardActivity after = trace.Activity();
  EXPECT_EQ(after.item, "");
  EXPECT_EQ(after.bytes_total, 0u);
  EXPECT_GE(after.idle_since_ms, 0);
}

}  // namespace
}  // namespace nvl
