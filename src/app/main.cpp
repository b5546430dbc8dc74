// nvl7310-mptool: the production-station tool.  See README.md.
#include <cstdio>

#include "app/main_dlg.h"
#include "platform/diag_log.h"
#include "ui/main_window.h"

int main(int argc, char** argv) {
  const std::string text = BuildCommandText(argc, argv);
  // Whether this process shows the operator window, and whether a display for it opens, is
  // settled before any thread or board is started: a display that is named but cannot be
  // opened would otherwise abort a run that has begun.
  const nvl::ui::WindowPlan plan = nvl::ui::PlanWindow(text);
  InstallCloseSignals();
  nvl::CreateEventLogSink();
  CNVL720_MPToolDlg& dlg = MainDlg();
  dlg.m_Options.m_strCmdLine = text;
  using Use = nvl::ui::WindowPlan::Use;
  // Window mode (no option): start-up and the operator window.
  if (plan.use == Use::kWindowMode) nvl::ui::RunOperatorWindow(dlg, plan);
  // /A, /G or /F without /S: the window over the run when a display opens; without one the run
  // goes on unseen, its messages on stderr, and ends as an unattended run ends.  /S never shows
  // it.
  std::fputs(plan.strNoDisplay.c_str(), stderr);
  dlg.m_bWindowShown = plan.use == Use::kOverRun;
  dlg.OnInitDialog();
  if (dlg.m_bWindowShown) nvl::ui::ShowWindowOverRun(dlg);
  RunUntilClosed();
}
