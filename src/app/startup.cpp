// Start-up: options, console, settings, IO driver, discovery, then the command-line action or
// the waiting window.
//
// The window's steps are kept on the state object (the settings path, the page to show, the
// Start controls, the lock state, the pages, the result list); the operator window renders them
// and a silent run needs none.  Device notifications come with the window (app/event_loop.cpp).
//
// Unattended runs (/A, /G, /F) end with -1 when the settings file did not load or Start refuses
// the run (nothing to run on the page, Sub_Sys with an invalid ID), and with -4 when no target
// host was found, before any board is touched.
#include <cerrno>
#include <cstdio>

#include "app/main_dlg.h"
#include "app/version_report.h"
#include "config/ini.h"
#include "discovery/pci_scan.h"
#include "discovery/utility.h"
#include "firmware/upgrade.h"
#include "hw/interctl.h"
#include "hw/nvlio.h"
#include "platform/diag_log.h"
#include "platform/message_sink.h"
#include "platform/program_paths.h"
#include "platform/text.h"
#include "porttest/fun_test.h"
#include "porttest/fun_test_page.h"

namespace {

constexpr const char* kSettingsFileName = "NVL7310MPTool.ini";

// Console: in command-line or silent mode standard output is unbuffered and starts with the
// banner; a window run without arguments prints nothing.
void PrepareConsole(const CmdLineOptions& o) {
  if (!(o.m_bSilent || o.m_bCmdLine)) return;
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const std::string banner = BannerText();
  std::fwrite(banner.data(), 1, banner.size(), stdout);
}

void PrintHostLine(int i, const HostInfo& h) {
  std::printf("Target Host[%d] > Bus:0x%02X Device:0x%02X Function:0x%02X\r\n", i, h.ucBus,
              h.ucDevice, h.ucFunction);
}

}  // namespace

bool CNVL720_MPToolDlg::OnInitDialog() {
  if (const auto code = RecognizeOptions(m_Options)) vAutoExit(*code);
  // Nothing to wait for: a close signal ends the process with 0 as closing the window does.
  if (!m_Options.m_bCmdLine || !m_Options.bAsksForAResult()) m_bResultPending = false;
  PrepareConsole(m_Options);

  m_bUnlocked = false;
  m_bDebugMode = false;
  m_strSettingsPath = nvl::JoinPath(nvl::ProgramDir(), kSettingsFileName);

  const bool loaded = g_Ini.LoadSettings(m_strSettingsPath);
  if (!loaded) {
    m_bStartEnabled = false;
    // An unattended run on settings that did not load would run on zeros: it ends before any
    // board is touched.
    const bool unattended =
        m_Options.m_bAutoMode || m_Options.m_bSignalTest || m_Options.m_bFixtureTest;
    if ((m_Options.m_bSilent && g_Ini.init_main != 0) || unattended) {
      std::printf("Load [%s] Setting file failed!!...\r\n", m_strSettingsPath.c_str());
      vAutoExit(-1);
    }
  }
  if (m_Options.m_bSilent) std::printf("Load [%s] Setting file...\r\n", m_strSettingsPath.c_str());
  m_nPage = g_Ini.init_main;
  g_Upgrade.vSetWindow(this);
  g_Upgrade.vSetGUIByINI();
  // Without a window the serial number is scanned into the terminal.
  if (m_pSNPrompt == nullptr) m_pSNPrompt = &m_StdinSNPrompt;
  vSetMainResultHeader();
  vSetMainResultItemTable();

  g_Utility.vClearRunResults();
  g_Utility.vBlankHostTable();
  // Locked, the pages filled from the settings, the log boxes set (no host yet: Start waits for
  // the scan).
  vInitWindow();

  UnloadNvlIODriver();
  if (LoadNvlIODriver() == 0) {
    const int last_error = errno;
    LogMessage(1, "\r\n%s:%d:  InitializeNVLIO Error!  dwErrorCode : %d ",
               "CNVL720_MPToolDlg::OnInitDialog", __LINE__, last_error);
    char text[256];
    std::snprintf(text, sizeof text, "\r\n%s:%d: InitializeNVLIO Error! !(%d)\n",
                  "CNVL720_MPToolDlg::OnInitDialog", __LINE__, -7);
    if (m_Options.m_bSilent) {
      std::printf("%s\r\n", text);
    } else {
      nvl::ShowMessage(text);
    }
    std::fflush(stdout);
    std::_Exit(1);  // no "ErroCode" line and no unload: the driver never loaded
  }

  const std::string threshold = g_Ini.spi_wrsr_ver;
  if (m_Options.m_bAssignPciAddress) {
    std::printf("Input [Bus:Dev:Fun]=[%d:%d:%d] \r\n", m_Options.m_ucAssignBus,
                m_Options.m_ucAssignDevice, m_Options.m_ucAssignFunction);
    g_Discovery.AssignPciBus(m_Options.m_ucAssignBus, m_Options.m_ucAssignDevice,
                             m_Options.m_ucAssignFunction, threshold);
    if (g_Utility.m_ucHostCount == 0) {
      std::printf("Assigned location can't find NVL device!!\r\n");
      vAutoExit(-4);
    }
  } else {
    g_Discovery.ScanPciBus(threshold);
  }

  // The Test page shown at start shows the ports as they are (outside command-line mode).
  if (m_nPage == PAGE_TEST) vStartPortRefresh();
  vEnableStartGUI();
  // The list is refreshed before the actions: the automatic Start hands the host records to the
  // run's workers, and nothing may read them from here while they write.
  vUpdateAllMainResultSubItemTable();
  vRunCommandLineActions();
  return true;
}

void CNVL720_MPToolDlg::vRunCommandLineActions() {
  const CmdLineOptions& o = m_Options;
  const int count = g_Utility.m_ucHostCount;
  auto& hosts = g_Utility.m_HostInfo;

  if (o.m_bShowFWVersion) {
    for (int i = 0; i < count; ++i) {
      PrintHostLine(i, hosts[i]);
      std::printf("SSID-->%s / SVID-->%s\r\n", hosts[i].strSSID.c_str(), hosts[i].strSVID.c_str());
      std::printf("Version-->%s\r\n\r\n", hosts[i].strFWVersion.c_str());
    }
    if (count == 0) std::printf("Device Not Found !!\n");
    if (!o.m_bAutoMode) vAutoExit(0);
  }

  if (o.m_bCompareFWVersion) {
    std::printf("Input Version is %s \r\n", o.m_strInputVersion.c_str());
    if (count == 0) {
      std::printf("DeviceNot Found!!\r\n\r\n\r\n");
      vAutoExit(-4);
    }
    for (int i = 0; i < count; ++i) {
      PrintHostLine(i, hosts[i]);
      std::printf("Version-->%s\r\n\r\n", hosts[i].strFWVersion.c_str());
      if (!nvl::EqualsIgnoringCase(o.m_strInputVersion, hosts[i].strFWVersion)) {
        std::printf("FAIL!!\r\n\r\n\r\n");
        vAutoExit(-2);
      }
      std::printf("PASS!!\r\n\r\n\r\n");
    }
    if (!o.m_bAutoMode) vAutoExit(0);
  }

  if (o.m_bOutputVersionFile) vAutoExit(WriteVersionReport());

  if (o.m_bCompareSubSysID) {
    std::printf("Input SSID/SVID is %s \r\n", o.m_strInputSubSysID.c_str());
    if (count == 0) {
      std::printf("DeviceNot Found!!\r\n\r\n\r\n");
      vAutoExit(-4);
    }
    for (int i = 0; i < count; ++i) {
      PrintHostLine(i, hosts[i]);
      const std::string ids = hosts[i].strSSID + "/" + hosts[i].strSVID;
      std::printf("SSID-->%s / SVID-->%s\r\n", hosts[i].strSSID.c_str(), hosts[i].strSVID.c_str());
      if (!nvl::EqualsIgnoringCase(ids, o.m_strInputSubSysID)) {
        std::printf("FAIL!!\r\n\r\n\r\n");
        vAutoExit(-10);
      }
      std::printf("PASS!!\r\n\r\n\r\n");
    }
    if (!o.m_bAutoMode) vAutoExit(0);
  }

  if (o.m_bAutoMode || o.m_bSignalTest || o.m_bFixtureTest) {
    // A run that finds no board would pass a board that was never seated.
    if (count == 0) {
      std::printf("No target host found, nothing was run!!\r\n");
      vAutoExit(-4);
    }
    // /G and /F ask for a port test, which the Upgrade page does not run: a firmware-only run
    // ending 0 would read as a pass of the test asked for.
    if ((o.m_bSignalTest || o.m_bFixtureTest) && ResultLayoutPage(m_nPage) == PAGE_UPGRADE) {
      std::printf("The Upgrade page runs no port test: /G and /F were not run!!\r\n");
      vAutoExit(-1);
    }
    if (o.m_bSignalTest) {
      g_Ini.signal_line_test_enable = 1;
      g_Ini.test_speed = o.m_ucTestSpeed;
      g_Ini.test_port = o.m_ucTestPort;
    }
    if (o.m_bFixtureTest) {
      g_Ini.fixture_test_enable = 1;
      g_Ini.test_speed = o.m_ucTestSpeed;
      g_Ini.test_port = o.m_ucTestPort;
    }
    // The Test page shows the port and speed the run takes from /G or /F.
    TestPage().vSetTestGUIByINI();
    // A run that would do nothing, or program IDs nobody gave, is refused with its line and -1:
    // a station script must not read it as a pass.
    if (!OnBnClickedButtonStart()) vAutoExit(-1);
  }
}
