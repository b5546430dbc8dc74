// What the runners below the application folder (the upgrade runner, the port test engine) see of
// the main window: the pages, the result cell colour codes and columns, and the window operations
// they call.  The main window implements RunWindow; tests implement it with a recorder.
#pragma once

#include <cstdint>
#include <string>

// The pages of the window (the selected page chooses the layout).
inline constexpr uint8_t PAGE_MAIN = 0;
inline constexpr uint8_t PAGE_UPGRADE = 1;
inline constexpr uint8_t PAGE_TEST = 2;

// Cell colour codes.
inline constexpr uint8_t CELL_NEUTRAL = 0;
inline constexpr uint8_t CELL_PASS = 1;
inline constexpr uint8_t CELL_FAIL = 2;

// Column numbers of the layouts (after insertion).
namespace result_col {
// PAGE_MAIN
inline constexpr int kMainUpdate = 7;
inline constexpr int kMainFirstPort = 8;  // six port columns: USB2 P1, P2, USB3 P1, P2, 3.1 P1, P2
inline constexpr int kMainSlt = 14;
inline constexpr int kMainTt = 15;
inline constexpr int kMainLt = 16;
// PAGE_UPGRADE
inline constexpr int kUpgradeWrsr = 2;
inline constexpr int kUpgradePcieLink = 8;
inline constexpr int kUpgradeUpdate = 9;
inline constexpr int kUpgradeCheck = 10;
// PAGE_TEST
inline constexpr int kTestFirstPort = 5;
inline constexpr int kTestSlt = 11;
inline constexpr int kTestTt = 12;
inline constexpr int kTestLt = 13;
}  // namespace result_col

// The result cells and the window operations as the runners see them.  Rows are host positions
// 0..7, columns indexes of the current layout; every call may come from any thread.
class RunWindow {
 public:
  virtual ~RunWindow() = default;
  virtual void vShowResultItemTable(int row, uint8_t colour, int column,
                                    const std::string& text) = 0;
  virtual std::string strGetResultItemTable(int row, int column) = 0;
  // Refreshes the identity columns of the host at `position`.
  virtual void vUpdateResultFixedItem(int position) = 0;
  virtual void vClearCtrlListHostInfoTable() = 0;
  // A page's own run: disable the window's controls, reset the progress bar and start timer 1.
  virtual void vBeginPageRun() = 0;
  // Command-line state: texts go to the console instead of message boxes (m_bSilent), any option
  // was given (m_bCmdLine), the run was started by Start (m_bRunFromMain).
  virtual bool bSilent() const = 0;
  virtual bool bCmdLine() const = 0;
  virtual bool bRunFromMain() const = 0;
  // The daily result log of the run's hosts (the caller has looked at savelog_enable).
  virtual void vWriteResultLog() = 0;
  // The end of a silent production run: "ErroCode [code]", a pause, and the process ends with
  // `code` (the main window never returns from it).
  virtual void vEndSilentRun(int32_t code) = 0;
};

// A runner's or a page's message to the operator: in silent mode printed with "%s\r\n" on the
// console, otherwise shown as a message box.
void ShowRunMessage(const RunWindow& window, const std::string& text);
