// The device settings page's state and handlers (see config/page_device.h).
#include "config/page_device.h"

#include <algorithm>
#include <cstdio>

#include "config/firmware_list.h"
#include "config/ini.h"
#include "discovery/utility.h"
#include "hw/interctl.h"
#include "platform/message_sink.h"
#include "platform/text.h"

// The page's one state object; its handlers write g_Ini directly, so each click changes the
// settings record at once.
PageDevice g_PageDevice;

namespace {

// What an edit handler reads of its control.
constexpr size_t kEditReadMax = 127;

bool IsDecimal(char c) {
  return c >= '0' && c <= '9';
}
bool IsHex(char c) {
  return nvl::HexDigit(c) >= 0;
}
bool IsOctal(char c) {
  return c >= '0' && c <= '7';
}

// A driving field's text as the register takes it (empty: 0).
uint8_t DrivingValue(const std::string& text) {
  // Only the first character counts, read as a hex digit. A non-hex character gives -1, raised to
  // 0, and the result is masked with EXT_DRIVING_MASK: "52" uses only the 5.
  const int digit = text.empty() ? 0 : std::max(0, nvl::HexDigit(text[0]));
  return static_cast<uint8_t>(digit & EXT_DRIVING_MASK);
}

// The external registers of one second-family host; the first failed write's code, else 0.
int SetExternalRegisters(const HostInfo& host) {
  // With external settings off, only EXT_KEY_OFF is written and its code returned; no other
  // register is touched.
  if (g_Ini.bExternalSettingEnable != 1)
    return g_Interctl.Write_8051_Memory(host, EXT_KEY_ADDR, sizeof EXT_KEY_OFF, EXT_KEY_OFF);
  // The key goes first; if it fails, no port or driving register is written.
  int rc = g_Interctl.Write_8051_Memory(host, EXT_KEY_ADDR, sizeof EXT_KEY_ON, EXT_KEY_ON);
  if (rc < 0) return rc;
  // Built fresh each call, so a group whose enable is not 1 adds no bits even if its port checks
  // are set.
  uint8_t ports = 0;
  if (g_Ini.bBatteryChargeEnable == 1) {
    if (g_Ini.bBatteryChargePortA == 1) ports |= EXT_BATTERY_CHARGE_A;
    if (g_Ini.bBatteryChargePortB == 1) ports |= EXT_BATTERY_CHARGE_B;
  }
  if (g_Ini.bDisablePortEnable == 1) {
    if (g_Ini.bDisablePortA == 1) ports |= EXT_DISABLE_PORT_A;
    if (g_Ini.bDisablePortB == 1) ports |= EXT_DISABLE_PORT_B;
  }
  rc = g_Interctl.Write_8051_Memory(host, EXT_PORT_CTRL_ADDR, 1, &ports);
  // The port byte is written whenever the key write succeeded. The driving register is written
  // only when its enable is 1; otherwise the port write's code is returned.
  if (rc < 0 || g_Ini.bHsCurDrivingEnable != 1) return rc;
  // Port B's value sits above EXT_DRIVING_B_SHIFT, and port A's sits in the low bits of the same
  // byte.
  const uint8_t driving =
      static_cast<uint8_t>(DrivingValue(g_Ini.szHsCurDrivingB) << EXT_DRIVING_B_SHIFT |
                           DrivingValue(g_Ini.szHsCurDrivingA));
  return g_Interctl.Write_8051_Memory(host, EXT_HS_DRIVING_ADDR, 1, &driving);
}

}  // namespace

// --- messages and validated fields ---

void PageDevice::vShowPageMessage(const std::string& text) const {
  // A window in silent mode sends messages to stdout. With no window, or a window that is not
  // silent, a message box is shown.
  if (m_pWindow != nullptr && m_pWindow->bSilent()) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
  } else {
    nvl::ShowMessage(text);
  }
}

// Checks in order: cut to kEditReadMax, the control's limit, the allowed characters, then the
// rule's nMax. An empty text passes them all.
void PageDevice::vFilterEdit(EditState& edit, const std::string& text, TextSel sel,
                             const EditRule& rule) {
  std::string kept = text.substr(0, kEditReadMax);
  bool refused = false;
  // With nLimit 4, typed "12345" keeps "1234", while the same value coming from the settings is
  // refused.
  if (edit.nLimit > 0 && kept.size() > edit.nLimit) {
    if (m_bFromSettings) {
      refused = true;  // the operator could not have typed it
    } else {
      kept.resize(edit.nLimit);  // as the control cuts a paste
    }
  }
  // Every kept character must pass the rule, so "12G4" under IsHex is refused.
  if (rule.bAllowed != nullptr)
    refused = refused || !std::all_of(kept.begin(), kept.end(), rule.bAllowed);
  if (rule.nMax > 0) refused = refused || kept.size() > rule.nMax;
  // A refusal empties the edit and resets the selection. The calling handler then copies that
  // empty text into g_Ini, so a bad stored value is not kept in the record.
  if (refused) {
    vShowPageMessage(std::string(rule.pszMessage) + "\r\n");
    edit.strText.clear();
    edit.sel = {};
    return;
  }
  edit.strText = kept;
  // The selection is clamped to the kept text: {10,10} on a 4-character result becomes {4,4}.
  edit.sel = {std::min(sel.nStart, kept.size()), std::min(sel.nEnd, kept.size())};
}

void PageDevice::vFillEdit(const std::string& value,
                           void (PageDevice::*handler)(const std::string&, TextSel)) {
  // Set only around the handler call, so vFilterEdit refuses over-long stored values instead of
  // cutting them; the selection passed is empty.
  m_bFromSettings = true;
  (this->*handler)(value, {});
  m_bFromSettings = false;
}

void PageDevice::OnEnChangeEditMainSVID(const std::string& text, TextSel sel) {
  vFilterEdit(m_editSVID, text, sel, {IsHex, 0, kInvalidSvidText});
  g_Ini.svid = m_editSVID.strText;
}

void PageDevice::OnEnChangeEditMainSSID(const std::string& text, TextSel sel) {
  vFilterEdit(m_editSSID, text, sel, {IsHex, 0, kInvalidSsidText});
  g_Ini.ssid = m_editSSID.strText;
}

void PageDevice::OnEnChangeEditMainTimeOut(const std::string& text, TextSel sel) {
  vFilterEdit(m_editTimeOut, text, sel, {IsDecimal, 0, kInvalidTimeOutText});
  // The edit holds only digits or nothing, and the record takes its decimal value.
  g_Ini.test_timeout = nvl::ParseDecimal(m_editTimeOut.strText);
}

void PageDevice::OnEnChangeEditMainCustInfo(const std::string& text, TextSel sel) {
  // No character rule; only the length against kCustInfoMax is checked.
  vFilterEdit(m_editCustInfo, text, sel, {nullptr, kCustInfoMax, kCustInfoTooLongText});
  g_Ini.CustInfo = m_editCustInfo.strText;
}

void PageDevice::OnEnChangeEditMainHSCURDRIVING_A(const std::string& text, TextSel sel) {
  // Only 0 to 7 are accepted; DrivingValue later uses just the first character.
  vFilterEdit(m_editDrivingA, text, sel, {IsOctal, 0, kInvalidDrivingAText});
  g_Ini.szHsCurDrivingA = m_editDrivingA.strText;
}

void PageDevice::OnEnChangeEditMainHSCURDRIVING_B(const std::string& text, TextSel sel) {
  vFilterEdit(m_editDrivingB, text, sel, {IsOctal, 0, kInvalidDrivingBText});
  g_Ini.szHsCurDrivingB = m_editDrivingB.strText;
}

// --- enabling ---

void PageDevice::vSetEditOpen(EditState& edit, bool open) {
  // Both flags come from the same bOpen result: an open edit is enabled and writable, a closed one
  // disabled and read-only.
  edit.bEnabled = bOpen(open);
  edit.bReadOnly = !bOpen(open);
}

void PageDevice::vSetGroup(std::initializer_list<CheckBoxState*> boxes, bool enabled) {
  for (CheckBoxState* box : boxes)
    box->bEnabled = bOpen(enabled);
}

void PageDevice::vEnableFWUpdatetGUI() {
  // Browse button and firmware list share one value; vDisableFWUpdatetGUI sets both false
  // directly.
  m_btnFWBrowse.bEnabled = m_cbFW.bEnabled = bOpen(true);
}

void PageDevice::vDisableFWUpdatetGUI() {
  m_btnFWBrowse.bEnabled = m_cbFW.bEnabled = false;
}

void PageDevice::vEnableSubSysGUI() {
  vSetEditOpen(m_editSVID, true);
  vSetEditOpen(m_editSSID, true);
}

void PageDevice::vDisableSubSysGUI() {
  vSetEditOpen(m_editSVID, false);
  vSetEditOpen(m_editSSID, false);
}

void PageDevice::vEnableManualSettingGUI() {
  m_btnRegSetting.bEnabled = bOpen(true);
}

void PageDevice::vDisableManualSettingGUI() {
  m_btnRegSetting.bEnabled = false;
}

void PageDevice::vEnableSignalLineTestGUI() {
  vSetGroup({&m_chkUSB20, &m_chkUSB30, &m_chkUSB31, &m_chkPort1, &m_chkPort2}, true);
  vSetEditOpen(m_editTimeOut, true);
}

void PageDevice::vDisableSignalLineTestGUI() {
  vSetGroup({&m_chkUSB20, &m_chkUSB30, &m_chkUSB31, &m_chkPort1, &m_chkPort2}, false);
  vSetEditOpen(m_editTimeOut, false);
}

void PageDevice::vEnableBatteryChargeGUI() {
  vSetGroup({&m_chkBatteryPortA, &m_chkBatteryPortB}, true);
}

void PageDevice::vDisableBatteryChargeGUI() {
  vSetGroup({&m_chkBatteryPortA, &m_chkBatteryPortB}, false);
}

void PageDevice::vEnableDisablePortGUI() {
  vSetGroup({&m_chkDisablePortA, &m_chkDisablePortB}, true);
}

void PageDevice::vDisableDisablePortGUI() {
  vSetGroup({&m_chkDisablePortA, &m_chkDisablePortB}, false);
}

void PageDevice::vEnableALLGUI() {
  m_bPageEnabled = true;
  m_chkFWUpdateEnable.bEnabled = true;
  vEnableFWUpdatetGUI();
  m_chkFWCheckEnable.bEnabled = m_btnFWInfo.bEnabled = true;
  m_chkSubSys.bEnabled = m_chkCustInfo.bEnabled = true;
  vEnableSubSysGUI();
  m_chkPciSpeed.bEnabled = m_cbPcieSpeed.bEnabled = true;
  // The external group is shown only in the window's debug mode. Its sub-groups are then
  // re-enabled from the current check rather than all opened.
  m_bExternalGroupShown = m_pWindow != nullptr && m_pWindow->bDebugMode();
  if (m_bExternalGroupShown) {
    m_chkExternal.bEnabled = m_btnExtSet.bEnabled = true;
    OnBnClickedCheckExternalEnable(m_chkExternal.bChecked);
  }
  vEnableSignalLineTestGUI();
  m_chkSignalLineTest.bEnabled = m_chkFixtureTest.bEnabled = m_chkManualSetting.bEnabled = true;
  m_chkParallelBoards.bEnabled = true;
  vEnableManualSettingGUI();
}

void PageDevice::vDisableALLGUI() {
  m_bPageEnabled = false;
  for (CheckBoxState* box :
       {&m_chkFWUpdateEnable, &m_chkFWCheckEnable, &m_chkSubSys,        &m_chkPciSpeed,
        &m_chkCustInfo,       &m_chkManualSetting, &m_chkUSB20,         &m_chkUSB30,
        &m_chkUSB31,          &m_chkPort1,         &m_chkPort2,         &m_chkSignalLineTest,
        &m_chkFixtureTest,    &m_chkExternal,      &m_chkBatteryCharge, &m_chkBatteryPortA,
        &m_chkBatteryPortB,   &m_chkDisablePort,   &m_chkDisablePortA,  &m_chkDisablePortB,
        &m_chkDriving,        &m_chkParallelBoards})
    box->bEnabled = false;
  for (ButtonState* button : {&m_btnFWBrowse, &m_btnFWInfo, &m_btnRegSetting, &m_btnExtSet})
    button->bEnabled = false;
  for (EditState* edit : {&m_editSVID, &m_editSSID, &m_editCustInfo, &m_editTimeOut,
                          &m_editDrivingA, &m_editDrivingB})
    edit->bEnabled = false;
  // Only CustInfo also becomes read-only; the other edits are only disabled.
  m_editCustInfo.bReadOnly = true;
  m_cbFW.bEnabled = m_cbPcieSpeed.bEnabled = false;
  m_bExternalGroupShown = false;
}

// --- filling and writing back ---

void PageDevice::vSetFlag(CheckBoxState& box, bool checked, uint8_t& field) {
  // The check and its 0/1 field are set together, so the page and g_Ini agree after each handler.
  box.bChecked = checked;
  field = checked ? 1 : 0;
}

void PageDevice::vSetBit(CheckBoxState& box, bool checked, uint8_t& field, uint8_t bit) {
  box.bChecked = checked;
  // Changes only the given bit: test_speed 0x05 with USB31 (0x04) cleared becomes 0x01.
  field = static_cast<uint8_t>(checked ? field | bit : field & ~bit);
}

void PageDevice::vSetGUIByINI() {
  m_chkFWUpdateEnable.bChecked = g_Ini.fw_update_enable == 1;
  if (!m_chkFWUpdateEnable.bChecked) vDisableFWUpdatetGUI();
  m_chkFWCheckEnable.bChecked = g_Ini.fw_check_enable == 1;

  // PutFirmwareOnTop gets the stored firmware name, then index 0 is selected.
  PutFirmwareOnTop(m_cbFW.entries, g_Ini.fw_binary_name);
  m_cbFW.nSel = 0;

  m_chkSignalLineTest.bChecked = g_Ini.signal_line_test_enable == 1;
  if (!m_chkSignalLineTest.bChecked) vDisableSignalLineTestGUI();
  m_chkFixtureTest.bChecked = g_Ini.fixture_test_enable == 1;
  // An unchecked fixture test closes the signal line group too, but the call below decides the
  // final state from the signal line check alone. Signal on with fixture off is closed here and
  // reopened there.
  if (!m_chkFixtureTest.bChecked) vDisableSignalLineTestGUI();

  m_chkUSB20.bChecked = (g_Ini.test_speed & 0x01) != 0;
  m_chkUSB30.bChecked = (g_Ini.test_speed & 0x02) != 0;
  m_chkUSB31.bChecked = (g_Ini.test_speed & 0x04) != 0;
  m_chkPort1.bChecked = (g_Ini.test_port & 0x01) != 0;
  m_chkPort2.bChecked = (g_Ini.test_port & 0x02) != 0;

  // The time-out is printed as decimal and sent through its edit handler, which checks it like
  // typed text and writes the parsed value back to g_Ini.
  vFillEdit(nvl::Format("%d", g_Ini.test_timeout), &PageDevice::OnEnChangeEditMainTimeOut);
  OnBnClickedSignalLineTestEnable(m_chkSignalLineTest.bChecked);

  m_chkSubSys.bChecked = g_Ini.subsys_enable == 1;
  if (!m_chkSubSys.bChecked) vDisableSubSysGUI();
  // A stored SVID or SSID with a non-hex character is reported and becomes empty in both the edit
  // and g_Ini.
  vFillEdit(g_Ini.svid, &PageDevice::OnEnChangeEditMainSVID);
  vFillEdit(g_Ini.ssid, &PageDevice::OnEnChangeEditMainSSID);

  m_chkCustInfo.bChecked = g_Ini.CustInfo_enable == 1;
  vSetEditOpen(m_editCustInfo, m_chkCustInfo.bChecked);
  vFillEdit(g_Ini.CustInfo, &PageDevice::OnEnChangeEditMainCustInfo);

  m_chkPciSpeed.bChecked = g_Ini.PCISPEED_enable == 1;
  // Speeds 1 to 3 map to indexes 0 to 2 (2 selects index 1); any other value leaves no selection.
  const bool speed_known = g_Ini.MAX_PCIe_SPEED >= 1 && g_Ini.MAX_PCIe_SPEED <= 3;
  m_cbPcieSpeed.nSel = speed_known ? g_Ini.MAX_PCIe_SPEED - 1 : -1;
  if (!m_chkPciSpeed.bChecked) m_cbPcieSpeed.bEnabled = false;

  // Comes from the page's own m_bManualRegEnable, not from the settings record.
  m_chkManualSetting.bChecked = m_bManualRegEnable == 1;
  if (!m_chkManualSetting.bChecked) vDisableManualSettingGUI();

  m_chkParallelBoards.bChecked = g_Ini.parallel_boards_enable == 1;

  vSetExternalGroupByINI();
}

void PageDevice::vSetExternalGroupByINI() {
  m_chkExternal.bChecked = g_Ini.bExternalSettingEnable == 1;
  m_chkBatteryCharge.bChecked = g_Ini.bBatteryChargeEnable == 1;
  m_chkBatteryPortA.bChecked = g_Ini.bBatteryChargePortA == 1;
  m_chkBatteryPortB.bChecked = g_Ini.bBatteryChargePortB == 1;
  m_chkDisablePort.bChecked = g_Ini.bDisablePortEnable == 1;
  m_chkDisablePortA.bChecked = g_Ini.bDisablePortA == 1;
  m_chkDisablePortB.bChecked = g_Ini.bDisablePortB == 1;
  m_chkDriving.bChecked = g_Ini.bHsCurDrivingEnable == 1;
  vFillEdit(g_Ini.szHsCurDrivingA, &PageDevice::OnEnChangeEditMainHSCURDRIVING_A);
  vFillEdit(g_Ini.szHsCurDrivingB, &PageDevice::OnEnChangeEditMainHSCURDRIVING_B);
  // Sub-group enabling is reapplied only while the group is shown; otherwise only checks and edits
  // are filled.
  if (m_bExternalGroupShown) OnBnClickedCheckExternalEnable(m_chkExternal.bChecked);
}

void PageDevice::vSetINIByGUI() {
  vSetFlag(m_chkFWUpdateEnable, m_chkFWUpdateEnable.bChecked, g_Ini.fw_update_enable);
  // Writes the selected entry's name to fw_binary_name; with no valid selection, e.g. -1, the
  // stored name stays.
  OnCbnSelchangeComboFW(m_cbFW.nSel);
  vSetFlag(m_chkFWCheckEnable, m_chkFWCheckEnable.bChecked, g_Ini.fw_check_enable);
  vSetFlag(m_chkSubSys, m_chkSubSys.bChecked, g_Ini.subsys_enable);
  g_Ini.svid = m_editSVID.strText;
  g_Ini.ssid = m_editSSID.strText;
  vSetFlag(m_chkPciSpeed, m_chkPciSpeed.bChecked, g_Ini.PCISPEED_enable);
  // Likewise -1 keeps MAX_PCIe_SPEED unchanged; index 2 stores 3.
  OnCbnSelchangeComboPcieSpeed(m_cbPcieSpeed.nSel);
  vSetFlag(m_chkCustInfo, m_chkCustInfo.bChecked, g_Ini.CustInfo_enable);
  g_Ini.CustInfo = m_editCustInfo.strText;
  vSetBit(m_chkUSB20, m_chkUSB20.bChecked, g_Ini.test_speed, 0x01);
  vSetBit(m_chkUSB30, m_chkUSB30.bChecked, g_Ini.test_speed, 0x02);
  vSetBit(m_chkUSB31, m_chkUSB31.bChecked, g_Ini.test_speed, 0x04);
  vSetBit(m_chkPort1, m_chkPort1.bChecked, g_Ini.test_port, 0x01);
  vSetBit(m_chkPort2, m_chkPort2.bChecked, g_Ini.test_port, 0x02);
  g_Ini.test_timeout = nvl::ParseDecimal(m_editTimeOut.strText);
  vSetFlag(m_chkSignalLineTest, m_chkSignalLineTest.bChecked, g_Ini.signal_line_test_enable);
  vSetFlag(m_chkFixtureTest, m_chkFixtureTest.bChecked, g_Ini.fixture_test_enable);
  vSetFlag(m_chkParallelBoards, m_chkParallelBoards.bChecked, g_Ini.parallel_boards_enable);
  vSetFlag(m_chkExternal, m_chkExternal.bChecked, g_Ini.bExternalSettingEnable);
  vSetFlag(m_chkBatteryCharge, m_chkBatteryCharge.bChecked, g_Ini.bBatteryChargeEnable);
  vSetFlag(m_chkBatteryPortA, m_chkBatteryPortA.bChecked, g_Ini.bBatteryChargePortA);
  vSetFlag(m_chkBatteryPortB, m_chkBatteryPortB.bChecked, g_Ini.bBatteryChargePortB);
  vSetFlag(m_chkDisablePort, m_chkDisablePort.bChecked, g_Ini.bDisablePortEnable);
  vSetFlag(m_chkDisablePortA, m_chkDisablePortA.bChecked, g_Ini.bDisablePortA);
  vSetFlag(m_chkDisablePortB, m_chkDisablePortB.bChecked, g_Ini.bDisablePortB);
  vSetFlag(m_chkDriving, m_chkDriving.bChecked, g_Ini.bHsCurDrivingEnable);
  g_Ini.szHsCurDrivingA = m_editDrivingA.strText;
  g_Ini.szHsCurDrivingB = m_editDrivingB.strText;
}

// --- check boxes, lists and buttons ---

void PageDevice::OnBnClickedFWUpdateEnable(bool checked) {
  vSetFlag(m_chkFWUpdateEnable, checked, g_Ini.fw_update_enable);
  if (checked) {
    vEnableFWUpdatetGUI();
  } else {
    vDisableFWUpdatetGUI();
  }
}

void PageDevice::OnCbnSelchangeComboFW(int index) {
  // Out-of-range indexes, including -1 or any index into an empty list, change nothing.
  if (index < 0 || index >= static_cast<int>(m_cbFW.entries.size())) return;
  m_cbFW.nSel = index;
  g_Ini.fw_binary_name = m_cbFW.entries[static_cast<size_t>(index)];
}

bool PageDevice::OnBnClickedButtonFWBrowse(const std::string& chosen) {
  // If AddBrowsedFirmware refuses, the list, selection and record stay as they were.
  if (!AddBrowsedFirmware(m_cbFW.entries, chosen)) return false;
  m_cbFW.nSel = 0;
  g_Ini.fw_binary_name = chosen;
  // Start is offered only when hosts were found and a window exists.
  if (g_Utility.m_ucHostCount > 0 && m_pWindow != nullptr) m_pWindow->vEnableStartGUI();
  return true;
}

void PageDevice::OnBnClickedButtonFWInfo() {
  if (m_pWindow != nullptr) m_pWindow->vShowFirmwareInfo();
}

void PageDevice::OnBnClickedFWCheckEnable(bool checked) {
  vSetFlag(m_chkFWCheckEnable, checked, g_Ini.fw_check_enable);
}

void PageDevice::OnBnClickedSubSysEnable(bool checked) {
  vSetFlag(m_chkSubSys, checked, g_Ini.subsys_enable);
  if (checked) {
    vEnableSubSysGUI();
  } else {
    vDisableSubSysGUI();
  }
}

void PageDevice::OnBnClickedCheckPcispeedenable(bool checked) {
  vSetFlag(m_chkPciSpeed, checked, g_Ini.PCISPEED_enable);
  m_cbPcieSpeed.bEnabled = bOpen(checked);
}

void PageDevice::OnCbnSelchangeComboPcieSpeed(int index) {
  if (index < 0 || index >= static_cast<int>(m_cbPcieSpeed.entries.size())) return;
  m_cbPcieSpeed.nSel = index;
  // Index 0 stores 1 and index 2 stores 3, the inverse of the mapping in vSetGUIByINI.
  g_Ini.MAX_PCIe_SPEED = static_cast<uint8_t>(index + 1);
}

void PageDevice::OnBnClickedCheckCustInfoEnable(bool checked) {
  vSetFlag(m_chkCustInfo, checked, g_Ini.CustInfo_enable);
  vSetEditOpen(m_editCustInfo, checked);
}

void PageDevice::OnBnCheckManualSetingEnable(bool checked) {
  // A page flag only; it is not stored in g_Ini.
  vSetFlag(m_chkManualSetting, checked, m_bManualRegEnable);
  if (checked) {
    vEnableManualSettingGUI();
  } else {
    vDisableManualSettingGUI();
  }
}

void PageDevice::OnBnClickedButtonRegSetting() {
  if (m_pWindow != nullptr) m_pWindow->vShowRegSettingDialog();
}

void PageDevice::OnBnClickedCheckMainUSB20(bool checked) {
  vSetBit(m_chkUSB20, checked, g_Ini.test_speed, 0x01);
}

void PageDevice::OnBnClickedCheckMainUSB30(bool checked) {
  vSetBit(m_chkUSB30, checked, g_Ini.test_speed, 0x02);
}

void PageDevice::OnBnClickedCheckMainUSB31(bool checked) {
  vSetBit(m_chkUSB31, checked, g_Ini.test_speed, 0x04);
}

void PageDevice::OnBnClickedCheckMainPort1(bool checked) {
  vSetBit(m_chkPort1, checked, g_Ini.test_port, 0x01);
}

void PageDevice::OnBnClickedCheckMainPort2(bool checked) {
  vSetBit(m_chkPort2, checked, g_Ini.test_port, 0x02);
}

void PageDevice::OnBnClickedSignalLineTestEnable(bool checked) {
  vSetFlag(m_chkSignalLineTest, checked, g_Ini.signal_line_test_enable);
  if (checked) {
    vEnableSignalLineTestGUI();
  } else {
    vDisableSignalLineTestGUI();
  }
}

void PageDevice::OnBnClickedCheckParallelBoards(bool checked) {
  vSetFlag(m_chkParallelBoards, checked, g_Ini.parallel_boards_enable);
}

void PageDevice::OnBnClickedCheckMainFixturetest(bool checked) {
  // Opens and closes the same signal line group as the signal line check.
  vSetFlag(m_chkFixtureTest, checked, g_Ini.fixture_test_enable);
  if (checked) {
    vEnableSignalLineTestGUI();
  } else {
    vDisableSignalLineTestGUI();
  }
}

// --- debug-mode group ---

void PageDevice::OnBnClickedCheckExternalEnable(bool checked) {
  vSetFlag(m_chkExternal, checked, g_Ini.bExternalSettingEnable);
  // When on, each sub-handler runs with its own current check, so its ports or edits open to
  // match.
  vSetGroup({&m_chkBatteryCharge, &m_chkDisablePort, &m_chkDriving}, checked);
  if (checked) {
    OnBnCheckBatteryChargeEnable(m_chkBatteryCharge.bChecked);
    OnBnClickedCheckMainDisableEnable(m_chkDisablePort.bChecked);
    OnBnCheckHighSpeedCurDrivingEnable(m_chkDriving.bChecked);
  } else {
    // When off, the sub-controls close, but their checks and g_Ini flags stay, so turning the
    // group back on restores them.
    vDisableDisablePortGUI();
    vDisableBatteryChargeGUI();
    m_editDrivingA.bEnabled = m_editDrivingB.bEnabled = false;
  }
}

void PageDevice::OnBnCheckBatteryChargeEnable(bool checked) {
  vSetFlag(m_chkBatteryCharge, checked, g_Ini.bBatteryChargeEnable);
  if (checked) {
    vEnableBatteryChargeGUI();
  } else {
    vDisableBatteryChargeGUI();
  }
}

void PageDevice::OnBnClickedCheckBatteryPortA(bool checked) {
  vSetFlag(m_chkBatteryPortA, checked, g_Ini.bBatteryChargePortA);
}

void PageDevice::OnBnClickedCheckBatteryPortB(bool checked) {
  vSetFlag(m_chkBatteryPortB, checked, g_Ini.bBatteryChargePortB);
}

void PageDevice::OnBnClickedCheckMainDisableEnable(bool checked) {
  vSetFlag(m_chkDisablePort, checked, g_Ini.bDisablePortEnable);
  if (checked) {
    vEnableDisablePortGUI();
  } else {
    vDisableDisablePortGUI();
  }
}

void PageDevice::OnBnClickedCheckDisablePortA(bool checked) {
  vSetFlag(m_chkDisablePortA, checked, g_Ini.bDisablePortA);
}

void PageDevice::OnBnClickedCheckDisablePortB(bool checked) {
  vSetFlag(m_chkDisablePortB, checked, g_Ini.bDisablePortB);
}

void PageDevice::OnBnCheckHighSpeedCurDrivingEnable(bool checked) {
  vSetFlag(m_chkDriving, checked, g_Ini.bHsCurDrivingEnable);
  m_editDrivingA.bEnabled = m_editDrivingB.bEnabled = bOpen(checked);
}

bool PageDevice::OnBnClickedButtonExtSet() {
  // No hosts at all: message and false, before any register is written.
  if (g_Utility.m_ucHostCount == 0) {
    vShowPageMessage(kNoSecondFamilyText);
    return false;
  }
  int counted = 0;
  // At most HOST_MAX hosts are visited, whatever m_ucHostCount says.
  const int count = std::min<int>(g_Utility.m_ucHostCount, HOST_MAX);
  for (int i = 0; i < count; ++i) {
    const HostInfo& host = g_Utility.m_HostInfo[i];
    // Only hosts with an index and device type 1 are written; the others are skipped and not
    // counted.
    if (host.ucIndex == HOST_INDEX_NONE || host.ucDeviceType != 1) continue;
    ++counted;
    // The first failure stops the loop: earlier hosts keep their new registers, and later ones are
    // not written.
    if (SetExternalRegisters(host) < 0) {
      vShowPageMessage(kExtSetErrorText);
      return false;
    }
  }
  // True only if at least one host was written; with hosts present but none qualifying, the
  // no-second-family message is shown.
  vShowPageMessage(counted > 0 ? kExtSetSuccessText : kNoSecondFamilyText);
  return counted > 0;
}
