#include "app/main_dlg.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "hw/nvlio.h"
#include "platform/clock.h"

namespace {

constexpr int64_t kExitPauseMs = 1000;
// A station script that reads the exit code at once turns the pause after "ErroCode" off with
// NVL_NO_EXIT_PAUSE=1; any other value (or none) keeps it.
constexpr const char* kNoExitPauseVariable = "NVL_NO_EXIT_PAUSE";
// The process's end and a close signal's stop are ordered by this lock: an ending that claimed
// the process keeps its code and line, and a stop asked before the claim fails the run.
std::mutex g_end_lock;
bool g_ending = false;  // under g_end_lock

[[noreturn]] void WaitForTheEnd() {
  for (;;)
    std::this_thread::sleep_for(std::chrono::hours(1));
}

bool bExitPauseOff() {
  const char* value = std::getenv(kNoExitPauseVariable);
  return value != nullptr && std::string(value) == "1";
}

}  // namespace

CNVL720_MPToolDlg& MainDlg() {
  static CNVL720_MPToolDlg dlg;
  return dlg;
}

void CNVL720_MPToolDlg::vAutoExit(int32_t code) {
  // The first ending claims the process before it prints: the run thread and timer 1 may both
  // end an unattended run, and a close signal may be ending it already (its ending unloads the
  // IO library, which may be what failed this job).  Only the first one's code and "ErroCode"
  // line stand; a later caller waits for the end.
  ClaimTheEnd();
  // A run that a close signal asked to stop never passes, whichever thread ends the process (no
  // signal is taken once the end is claimed, so the stop is settled here).
  if (m_bStopAsked && code == 0) code = 1;
  vFinishProgress(code);
  m_nExitCode = code;
  m_bResultPending = false;
  const bool console = m_Options.m_bSilent || m_Options.m_bCmdLine;
  if (console) {
    std::printf("ErroCode [%d]\r\n", code);
    std::fflush(stdout);
  }
  // The code is out and the logs are written: the line database's forward changes neither.
  vForwardAtTheEnd();
  if (console && !bExitPauseOff()) nvl::Clock::SleepMs(kExitPauseMs);
  Exit(code);
}

void CNVL720_MPToolDlg::OnClose() {
  EndProcess(m_nExitCode.load());
}

void CNVL720_MPToolDlg::EndProcess(int32_t code) {
  ClaimTheEnd();
  vFinishProgress(code);
  Exit(code);
}

void CNVL720_MPToolDlg::ClaimTheEnd() {
  std::unique_lock lock(g_end_lock);
  if (g_ending) {
    lock.unlock();
    WaitForTheEnd();
  }
  g_ending = true;
}

bool CNVL720_MPToolDlg::bTakeCloseSignal(bool& first_stop) {
  std::lock_guard lock(g_end_lock);
  if (g_ending) return false;
  first_stop = m_bRunActive && !m_bStopAsked.exchange(true);
  return true;
}

void CNVL720_MPToolDlg::Exit(int32_t code) {
  UnloadNvlIODriver();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

void CNVL720_MPToolDlg::OnDisplayLost() {
  {
    std::unique_lock lock(g_end_lock);
    if (g_ending) {  // ending already: its code stands
      lock.unlock();
      WaitForTheEnd();
    }
  }
  m_bWindowShown = false;
  if (m_Options.m_bCmdLine) {
    std::fputs(
        "nvl7310-mptool: the operator window's display went away; the run goes on "
        "without it.\n",
        stderr);
    std::fflush(stderr);
    // Timer 1 is gone with the window: the run's end is looked for here.
    while (m_bRunDone == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    vAutoExit(m_nExitCode);
  }
  std::fputs("nvl7310-mptool: the operator window's display went away; ending.\n", stderr);
  std::fflush(stderr);
  OnCloseSignal();  // a run going stops safely and ends the process after it
  WaitForTheEnd();
}

void InstallCloseSignals() {
  // A station script that stops reading the output must not take the exit code with it.
  signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // A closed terminal or SSH session must not leave a flash half-written: handled as SIGTERM.
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    for (;;) {
      MainDlg().OnCloseSignal();
      while (sigwait(&set, &sig) != 0) {
      }
    }
  }).detach();
}
