// The upgrade page's state and handlers (see firmware/upgrade.h).
#include <algorithm>

#include "config/firmware_list.h"
#include "config/ini.h"
#include "discovery/utility.h"
#include "firmware/upgrade.h"

void Upgrade::vSetComboFirmwareGUI() {
  PutFirmwareOnTop(m_FirmwareList, g_Ini.fw_binary_name);
  m_nComboSel = 0;
  m_strComboFirmware = m_FirmwareList[0];
}

void Upgrade::vSetGUIByINI() {
  m_bUpdateChecked = g_Ini.fw_update_enable == 1;
  m_bCheckChecked = g_Ini.fw_check_enable == 1;
  vSetComboFirmwareGUI();
  if (g_Ini.fw_update_enable == 0) {
    vDisableFWUpdatetGUI();
  } else {
    vEnableFWUpdatetGUI();
  }
}

void Upgrade::OnCbnSelchangeComboFirmware(int index) {
  if (index < 0 || index >= static_cast<int>(m_FirmwareList.size())) return;
  m_nComboSel = index;
  m_strComboFirmware = m_FirmwareList[static_cast<size_t>(index)];
  g_Ini.fw_binary_name = m_strComboFirmware;
}

bool Upgrade::OnBnClickedButtonFirmwareBrowse(const std::string& chosen) {
  if (!AddBrowsedFirmware(m_FirmwareList, chosen)) return false;
  m_nComboSel = 0;
  m_strComboFirmware = m_FirmwareList[0];
  g_Ini.fw_binary_name = chosen;
  return true;
}

void Upgrade::OnBnClickedFWUpdateEnable(bool checked) {
  m_bUpdateChecked = checked;
  g_Ini.fw_update_enable = checked ? 1 : 0;
  if (checked) {
    vEnableFWUpdatetGUI();
  } else {
    vDisableFWUpdatetGUI();
  }
}

void Upgrade::OnBnClickedFWCheckEnable(bool checked) {
  m_bCheckChecked = checked;
  g_Ini.fw_check_enable = checked ? 1 : 0;
}

void Upgrade::vEnableALLGUI() {
  m_bCheckBoxesEnabled = true;
  m_bFWControlsEnabled = true;
}

void Upgrade::vDisableALLGUI() {
  m_bCheckBoxesEnabled = false;
  m_bFWControlsEnabled = false;
}

void Upgrade::vEnableFWUpdatetGUI() {
  m_bFWControlsEnabled = true;
}

void Upgrade::vDisableFWUpdatetGUI() {
  m_bFWControlsEnabled = false;
}

void Upgrade::OnBnClickedButtonFirmwareUpgrade() {
  // A click the button's state does not allow (a run going on, the window locked) is refused:
  // it would wait here for the run in progress.
  if (!m_bFWControlsEnabled) return;
  // Sub_Sys with an empty or mistyped ID would program 0000: refused as Start refuses it.
  if (const std::string refusal = strSubsystemIdRefusal(g_Ini.Settings()); !refusal.empty()) {
    ShowRunMessage(*m_pWindow, refusal);
    return;
  }
  vJoinPageRun();  // the button is disabled while a run goes on: the last one has ended
  vResetRunState();
  m_pWindow->vClearCtrlListHostInfoTable();
  const int count = std::min<int>(g_Utility.m_ucHostCount, HOST_MAX);
  for (int i = 0; i < count; ++i) {
    if (g_Ini.fw_update_enable == 1)
      m_pWindow->vShowResultItemTable(i, CELL_NEUTRAL, result_col::kUpgradeUpdate, "doing");
    if (g_Ini.fw_check_enable == 1)
      m_pWindow->vShowResultItemTable(i, CELL_NEUTRAL, result_col::kUpgradeCheck, "doing");
  }
  m_pWindow->vBeginPageRun();
  for (auto& h : g_Utility.m_HostInfo) {
    h.ucFwUpdateResult = 0;
    h.ucFwCheckResult = 0;
  }
  uint8_t items = 0;
  if (g_Ini.fw_update_enable == 1) items |= ITEM_FW_UPDATE;
  if (g_Ini.fw_check_enable == 1) items |= ITEM_FW_CHECK;
  m_PageRunner = std::thread([this, items] {
    if (items & (ITEM_FW_UPDATE | ITEM_FW_CHECK)) RunFirmwareUpgrade(PAGE_UPGRADE, items);
  });
}
