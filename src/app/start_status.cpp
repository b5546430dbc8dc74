// The status line beside Start: why Start is off, and what the last run came to.  The operator
// window renders it under the progress bar; nothing here changes when Start is enabled.
//
// Decisions of this implementation (also in docs/operator-window.md):
//   - The lock never turns Start off by itself (a locked window still runs its page); locked, the
//     line says that UnLock comes first where the way out needs an unlocked window (Rescan, the
//     page's test items).
//   - A run's outcome is read from the result list at its end, as the operator sees it, so the
//     line and the list never disagree.  A board that is not all PASS did not pass: a cell
//     reading "not run" (a stage the board never reached) counts like FAIL, as does a board the
//     run wrote no verdict for.  Boards are named by their H# text.
//   - The outcome stays until the list's cells are cleared (the next run, Rescan, another page,
//     Reflash): after a Rescan the boards in the slots may be others.
#include <algorithm>
#include <mutex>
#include <string>

#include "app/main_dlg.h"
#include "app/result_table.h"
#include "config/ini.h"
#include "discovery/utility.h"

namespace {

std::string Boards(int n) {
  return std::to_string(n) + (n == 1 ? " board" : " boards");
}

}  // namespace

StartStatus CNVL720_MPToolDlg::GetStartStatus() const {
  using Kind = StartStatus::Kind;
  if (bRunGoing()) return {Kind::kRunning, "A run is going: Start is back when it has ended"};
  const bool locked = !m_bUnlocked;
  if (!m_bStartEnabled) {
    if (!g_Utility.m_bSettingsLoaded) {
      const std::string& why = g_Ini.strLoadProblem();
      return {Kind::kOff, why.empty() ? "Settings not loaded" : "Settings not loaded: " + why};
    }
    if (g_Utility.m_ucHostCount == 0) {
      return {Kind::kOff, locked ? "No board found: seat the boards, UnLock MP Tool and Rescan"
                                 : "No board found: seat the boards and Rescan"};
    }
    if (m_bRefreshGoing) {
      return {Kind::kOff, "Reading the port status: Start is back when it is done"};
    }
    if (bBuildItems(m_nPage) == 0) {
      return {Kind::kOff, locked ? "No test item is enabled on this page: UnLock MP Tool to "
                                   "enable one"
                                 : "No test item is enabled on this page"};
    }
  }
  {
    std::lock_guard lock(m_csOutcome);
    if (!m_RunOutcome.text.empty()) return m_RunOutcome;
  }
  if (!m_bStartEnabled) return {Kind::kOff, "Start is off"};
  return {Kind::kReady, "Ready: " + Boards(g_Utility.m_ucHostCount) + " found"};
}

void CNVL720_MPToolDlg::vTakeRunOutcome() {
  const int count = std::min<int>(g_Utility.m_ucHostCount, HOST_MAX);
  const int first = ResultFirstVerdictColumn(m_nPage);
  const int columns = m_ListCtrlResult.GetColumnCount();
  const UiText& u = g_UiText;
  std::string failed;
  int nfailed = 0;
  for (int row = 0; row < count; ++row) {
    bool pass = false;
    bool fail = false;
    for (int column = first; column < columns; ++column) {
      const std::string text = m_ListCtrlResult.GetItemText(row, column);
      pass = pass || text == u.strPass;
      fail = fail || text == u.strFail || text == u.strNotRun;
    }
    if (pass && !fail) continue;
    failed += (nfailed++ == 0 ? "" : ", ") + m_ListCtrlResult.GetItemText(row, 0);
  }
  StartStatus outcome;
  if (count == 0) {
    outcome = {StartStatus::Kind::kFailed, "No board was run"};
  } else if (nfailed == 0) {
    outcome = {StartStatus::Kind::kPassed,
               count == 1 ? "The board passed" : "All " + Boards(count) + " passed"};
  } else {
    outcome = {StartStatus::Kind::kFailed, std::to_string(nfailed) + " of " + Boards(count) +
                                               " failed: " + u.strHostNo + " " + failed};
  }
  std::lock_guard lock(m_csOutcome);
  m_RunOutcome = outcome;
}
