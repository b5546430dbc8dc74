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
  // Window mode (no option): the operator window.  A run started by /A, /G or /F without /S shows
  // it too when there is a display to show it on; without one the run goes on unseen, its
  // messages on stderr, and ends as an unattended run ends.  /S never shows it.
  const CmdLineOptions& o = dlg.m_Options;
  const bool unattended = o.m_bAutoMode || o.m_bSignalTest || o.m_bFixtureTest;
  if (!o.m_bSilent && (!o.m_bCmdLine || (unattended && nvl::ui::bDisplayAvailable())))
    nvl::ui::RunOperatorWindow(dlg);
  RunUntilClosed();
}
