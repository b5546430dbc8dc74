// nvl7310-mptool: the production-station tool.  See README.md.
#include <cstdio>

#include "app/main_dlg.h"
#include "platform/diag_log.h"
#include "ui/main_window.h"

int main(int argc, char** argv) {
  InstallCloseSignals();
  nvl::CreateEventLogSink();
  CNVL720_MPToolDlg& dlg = MainDlg();
  dlg.m_Options.m_strCmdLine = BuildCommandText(argc, argv);
  dlg.OnInitDialog();
  // Window mode (no option): the operator window; any option runs without one.
  if (!dlg.m_Options.m_bSilent && !dlg.m_Options.m_bCmdLine) nvl::ui::RunOperatorWindow(dlg);
  RunUntilClosed();
}
