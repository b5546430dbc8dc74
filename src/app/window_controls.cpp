// The main window's own controls: enabling, page switch, the INI file controls, Create New File,
// Debug Log, the two log check boxes and the About box.  The operator window renders this state
// and opens the file dialogs; the handlers get the dialogs' answers.
//
// Decisions of this implementation:
//   - The file dialogs open in the program's directory; the process's current directory is left
//     alone (nothing else in the program resolves paths against it).
//   - Save INI writes exactly the settings record in memory: every page handler has already put
//     its control's value there, and writing the settings page's controls back first would undo
//     what the Test page changed in the same settings.
//   - Start follows its rule both ways (vEnableStartGUI), so Load INI without a host, or a page
//     without an enabled item, leaves it disabled.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include "app/diag_export.h"
#include "app/main_dlg.h"
#include "app/options.h"
#include "app/result_table.h"
#include "config/ini.h"
#include "config/page_device.h"
#include "discovery/utility.h"
#include "firmware/config_rom.h"
#include "firmware/reg_settings.h"
#include "firmware/upgrade.h"
#include "platform/diag_log.h"
#include "platform/message_sink.h"
#include "porttest/fun_test.h"
#include "porttest/fun_test_page.h"

namespace {

constexpr size_t kEditLoadIniMax = 127;  // characters the INI path edit hands over per change

}  // namespace

CNVL720_MPToolDlg::~CNVL720_MPToolDlg() {
  if (m_pMainThread.joinable()) m_pMainThread.join();
  vJoinRefreshThread();
  g_PageDevice.vForgetWindow(this);
  TestPage().vForgetWindow(this, this);
  g_Upgrade.vForgetWindow(this);
  g_FunTest.vForgetWindow(this);
}

void CNVL720_MPToolDlg::vEnableAllGUI() {
  m_bTabEnabled = true;
  m_bIniControlsEnabled = true;
  m_bAllGuiEnabled = true;  // Rescan
  vEnableStartGUI();
  m_bCreateFileEnabled = true;
  m_bBarCodeScanEnabled = m_bSaveLogChecked;
  m_bSaveLogEnabled = true;
  g_PageDevice.vEnableALLGUI();
  TestPage().vEnableTestGUI();
}

void CNVL720_MPToolDlg::vDisableAllGUI() {
  m_bTabEnabled = false;
  m_bIniControlsEnabled = false;
  m_bAllGuiEnabled = false;
  vDisableStartGUI();
  m_bCreateFileEnabled = false;
  m_bBarCodeScanEnabled = false;
  m_bSaveLogEnabled = false;
  g_PageDevice.vDisableALLGUI();
  TestPage().vDisableTestGUI();
  g_Upgrade.vDisableALLGUI();
}

void CNVL720_MPToolDlg::vInitWindow() {
  g_Upgrade.vSetWindow(this);
  g_FunTest.vSetWindow(this);
  TestPage().vSetWindow(this, this);
  g_PageDevice.vSetWindow(this);
  TestPage().OnInitDialog();
  m_strEditLoadINI = m_strSettingsPath;
  m_selEditLoadINI = {m_strEditLoadINI.size(), m_strEditLoadINI.size()};
  OnSelchangeTab(m_nPage);
  m_strUnlockCaption = kUnlockCaptionLocked;
  vApplyLockedGUI();
  g_PageDevice.vSetGUIByINI();
  g_Upgrade.vSetGUIByINI();
  TestPage().vSetTestGUIByINI();
  m_bSaveLogChecked = g_Ini.savelog_enable == 1;
  m_bBarCodeScanChecked = g_Ini.savelogBarCode_enable == 1;
}

void CNVL720_MPToolDlg::OnSelchangeTab(uint8_t page) {
  m_nPage = page;
  const uint8_t layout = ResultLayoutPage(page);
  if (layout == PAGE_UPGRADE) g_Upgrade.vSetGUIByINI();
  vRebuildResultTable();
  switch (layout) {
    case PAGE_MAIN:
      if (m_bUnlocked) {
        g_PageDevice.vEnableALLGUI();
        g_PageDevice.vSetGUIByINI();
        vEnableStartGUI();
      } else {
        vApplyLockedGUI();
      }
      break;
    case PAGE_UPGRADE:
      if (m_bUnlocked) {
        g_Upgrade.vEnableALLGUI();
        g_Upgrade.vSetGUIByINI();
        vEnableStartGUI();
      } else {
        vApplyLockedGUI();
      }
      break;
    default: {
      FunTestPage& test = TestPage();
      test.vResetPortStatus();
      test.vSetTestGUIByINI();
      test.vShowPortStatus();
      vEnableStartGUI();
      break;
    }
  }
}

void CNVL720_MPToolDlg::OnEnChangeEditLoadINI(const std::string& text, TextSel sel) {
  const std::string taken = text.substr(0, kEditLoadIniMax);
  std::string kept;
  size_t start = sel.nStart;
  size_t end = sel.nEnd;
  for (size_t i = 0; i < taken.size(); ++i) {
    if (static_cast<unsigned char>(taken[i]) >= 32) {
      kept += taken[i];
      continue;
    }
    // A dropped character before the caret moves the caret back by one.
    if (i < sel.nStart) --start;
    if (i < sel.nEnd) --end;
  }
  m_strEditLoadINI = kept;
  m_selEditLoadINI = {std::min(start, kept.size()), std::min(end, kept.size())};
}

void CNVL720_MPToolDlg::OnBnClickedButtonLoadini(const std::string& chosen) {
  if (chosen.empty()) return;
  if (!CIni::IsFileAccessible(chosen, true)) return;
  if (g_Ini.LoadSettings(chosen)) {
    vEnableStartGUI();
  } else {
    vDisableStartGUI();
  }
  g_PageDevice.vSetGUIByINI();
  g_Upgrade.vSetGUIByINI();
  TestPage().vSetTestGUIByINI();
  // The log check boxes show the loaded file's switches, as at start-up: a SaveLog box left
  // from the earlier file would have a shift believe its results are logged when they are not.
  m_bSaveLogChecked = g_Ini.savelog_enable == 1;
  m_bBarCodeScanChecked = g_Ini.savelogBarCode_enable == 1;
  m_bBarCodeScanEnabled = m_bSaveLogChecked && m_bSaveLogEnabled;
  m_strEditLoadINI = chosen;
  m_selEditLoadINI = {chosen.size(), chosen.size()};
}

bool CNVL720_MPToolDlg::OnBnClickedButtonSaveini(const std::string& chosen) {
  const MpSettings copy = g_Ini.Settings();
  if (chosen.empty()) {
    g_Ini.Settings() = copy;
    return false;
  }
  // The file is there before the writer runs, so a new file is not reported as missing.
  const int fd = ::open(chosen.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0) ::close(fd);
  if (fd < 0 || !g_Ini.SaveSettings(chosen)) {
    const int error = errno;
    g_Ini.Settings() = copy;
    LogMessage(1, "\r\n%s:%d: dwErrorCode %d", "CNVL720_MPToolDlg::OnBnClickedButtonSaveini",
               __LINE__, error);
    nvl::ShowMessage(chosen + " cannot be written");
    return false;
  }
  return true;
}

void CNVL720_MPToolDlg::OnBnClickedButtonCreateConfigFile() {
  nvl::fw::ConfigRomOptions options = g_Upgrade.m_ConfigRomOptions;
  options.bManualSetting = g_PageDevice.m_bManualRegEnable == 1;
  nvl::fw::OnBnClickedButtonCreateConfigFile(m_Options.m_bSilent, options);
}

std::string CNVL720_MPToolDlg::OnBnClickedButtonDebugLog() {
  return ExportDiagnosticLog();
}

void CNVL720_MPToolDlg::OnBnClickedCheckSaveLogEnable(bool checked) {
  m_bSaveLogChecked = checked;
  g_Ini.savelog_enable = checked ? 1 : 0;
  m_bBarCodeScanEnabled = checked && m_bSaveLogEnabled;
}

void CNVL720_MPToolDlg::OnBnClickedCheckBarCodeScanEnable(bool checked) {
  m_bBarCodeScanChecked = checked;
  g_Ini.savelogBarCode_enable = checked ? 1 : 0;
}

std::string CNVL720_MPToolDlg::strAboutTitle() {
  return std::string("About ") + kProgramName;
}

std::string CNVL720_MPToolDlg::strAboutText() {
  return std::string(kProgramName) + " " + kProgramVersion;
}

void CNVL720_MPToolDlg::vShowFirmwareInfo() {
  nvl::fw::OnBnClickedButtonFWInfo();
}

void CNVL720_MPToolDlg::vShowRegSettingDialog() {
  if (!m_fnRegSettingDialog) return;
  g_SetReg.vInitDialog();
  // Cancelled, or a row refused at Save: the records of an earlier Save are not used either.
  if (!m_fnRegSettingDialog(g_SetReg)) g_SetReg.vDiscardSettings();
}
