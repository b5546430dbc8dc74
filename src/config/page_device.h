// PageDevice: the state of the device settings page, the first page of the main window.
//
// The page edits the settings record g_Ini directly: every handler writes its setting the moment
// its control changes, and vSetGUIByINI fills the controls from the settings (after an INI load,
// at the end of a run, on page switches).  Every control is plain data below (text, checked,
// enabled, shown, read-only, caret); the operator window renders it and forwards its events to
// the handlers.  Where the page needs the main window it goes through PageDeviceWindow.
//
// Validated text fields.  An edit handler gets the field's new text and the caret selection the
// control holds after the change.  A text longer than the field's limit is cut to the limit, as
// the control cuts a paste.  At the first character outside the field's set the field's message
// is shown ("<message>\r\n"), the field is emptied (caret 0) and its setting becomes empty (0 for
// the time-out).  Otherwise the text and the setting are stored and the caret selection stays
// where it was, clamped to the text.
//
// Decisions of this implementation:
//   - The controls the page template holds but never shows (termination and loop-back test
//     boxes, SMI, SSC, high-speed and super-speed tuning) are not built: nothing shows them and
//     their settings stay as the INI load left them (0 or empty).
//   - "Manual Setting" is the page's m_bManualRegEnable (not in the settings file, 0 at start);
//     the main window hands it to the config ROM builder (ConfigRomOptions::bManualSetting).
//   - The firmware browser is the window's; OnBnClickedButtonFWBrowse takes the chosen path and
//     opens nothing, so the page leaves the process's current directory alone.
//   - A field filled from the settings follows the typing rules, and a value longer than the
//     field's limit is refused with the field's message like a forbidden character: a five-digit
//     SVID or a 1000 ms time-out is never shown or kept as something the operator could not type.
//   - In silent mode (no one at the window) every message of the page goes to standard output
//     followed by "\r\n", the SSID and customer information messages included, so that an
//     unattended run never waits for a box to be closed.
//   - The customer information counts bytes: the image's area holds 31 of them.
//   - The page writes one setting per handler; vSetINIByGUI writes every setting the page shows
//     (what Save INI calls before writing the file), the same values the handlers wrote.
//   - vSetGUIByINI also fills the debug-mode group from the settings, so that after an INI load
//     (which zeroes those fields) the boxes show what ExtSet will use.
//   - vEnableSignalLineTestGUI enables the time-out field as well as making it writable (and the
//     disable operation disables it), so a run's vDisableALLGUI does not leave it disabled for
//     good; showing the debug-mode group enables "External Setting" and "ExtSet" for the same
//     reason.
//   - While the page is disabled (a run, the locked window) no operation enables a control or
//     makes a field writable, a fill on a page switch included.
//   - ExtSet writes the current driving byte only when "Driving Enable" is on and leaves that
//     setting as the operator set it; it skips table records that hold no host.
#pragma once

#include "config/ini.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

// The main window as the device settings page sees it.  The main window implements it; tests
// implement it with a recorder.
class PageDeviceWindow {
 public:
  virtual ~PageDeviceWindow() = default;
  // Command-line silent mode: messages go to standard output.
  virtual bool bSilent() const = 0;
  // The debug mode (the debug password) is on: the page shows its external settings.
  virtual bool bDebugMode() const = 0;
  // Enables Start when the settings allow it (after a firmware file was browsed).
  virtual void vEnableStartGUI() = 0;
  // "Firmware Info": the firmware file information of g_Ini.fw_binary_name.
  virtual void vShowFirmwareInfo() = 0;
  // " Reg Setting": the register setting dialog, modal; OK keeps its settings, Cancel discards
  // them.
  virtual void vShowRegSettingDialog() = 0;
};

// The caret selection of an edit, in characters (start == end: a caret without selection).
struct TextSel {
  size_t nStart = 0;
  size_t nEnd = 0;
  bool operator==(const TextSel&) const = default;
};

struct CheckBoxState {
  int nId;
  const char* pszCaption;
  bool bChecked = false;
  bool bEnabled = true;
};

struct ButtonState {
  int nId;
  const char* pszCaption;
  bool bEnabled = true;
};

struct EditState {
  int nId;
  size_t nLimit;  // the most characters the control holds (0: no limit of its own)
  std::string strText{};
  TextSel sel{};
  bool bEnabled = true;
  bool bReadOnly = false;
};

struct ComboState {
  int nId;
  std::vector<std::string> entries{};
  int nSel = -1;  // -1: nothing selected
  bool bEnabled = true;
};

// The page's message texts (each shown followed by "\r\n").
inline constexpr const char* kInvalidSvidText = "Invalid SVID";
inline constexpr const char* kInvalidSsidText = "Invalid SSID";
inline constexpr const char* kInvalidDrivingAText = "Current Driving Port A value Invalid (0-7)";
inline constexpr const char* kInvalidDrivingBText = "Current Driving Port B value Invalid (0-7)";
inline constexpr const char* kCustInfoTooLongText = "Type Too Much Character";
// ExtSet's texts, shown as they are.
inline constexpr const char* kNoSecondFamilyText = "\r\nNo NVL 830 Device!!\r\n";
inline constexpr const char* kExtSetErrorText = "\r\nSet External Register Error!!\r\n";
inline constexpr const char* kExtSetSuccessText =
    "\r\nSet External Register Success!!\r\nPlease Disable NVL 830 and Enable it";

inline constexpr size_t kCustInfoMax = 31;

// External registers of the second controller family (data memory).
inline constexpr uint32_t EXT_KEY_ADDR = 0x18564;
inline constexpr uint32_t EXT_PORT_CTRL_ADDR = 0x18560;
inline constexpr uint32_t EXT_HS_DRIVING_ADDR = 0x18561;
inline constexpr uint8_t EXT_KEY_ON[4] = {0x78, 0x56, 0x34, 0x12};
inline constexpr uint8_t EXT_KEY_OFF[4] = {0x55, 0xAA, 0x55, 0xAA};
inline constexpr uint8_t EXT_BATTERY_CHARGE_A = 0x01;
inline constexpr uint8_t EXT_BATTERY_CHARGE_B = 0x02;
inline constexpr uint8_t EXT_DISABLE_PORT_A = 0x08;
inline constexpr uint8_t EXT_DISABLE_PORT_B = 0x10;
inline constexpr int EXT_DRIVING_B_SHIFT = 3;
inline constexpr uint8_t EXT_DRIVING_MASK = 0x07;

class PageDevice {
 public:
  PageDevice() = default;
  virtual ~PageDevice() = default;
  PageDevice(const PageDevice&) = delete;
  PageDevice& operator=(const PageDevice&) = delete;

  // The window the page calls (not owned); without one the page is not silent, not in debug
  // mode, and its window operations do nothing.
  void vSetWindow(PageDeviceWindow* window) { m_pWindow = window; }
  // A window that goes away lets go of the page (only when it is the one set).
  void vForgetWindow(const PageDeviceWindow* window) {
    if (m_pWindow == window) m_pWindow = nullptr;
  }

  // --- filling, writing back, enabling ---
  void vSetGUIByINI();
  void vSetINIByGUI();
  void vEnableALLGUI();
  void vDisableALLGUI();
  void vEnableFWUpdatetGUI();
  void vDisableFWUpdatetGUI();
  void vEnableSubSysGUI();
  void vDisableSubSysGUI();
  void vEnableManualSettingGUI();
  void vDisableManualSettingGUI();
  void vEnableSignalLineTestGUI();
  void vDisableSignalLineTestGUI();
  void vEnableBatteryChargeGUI();
  void vDisableBatteryChargeGUI();
  void vEnableDisablePortGUI();
  void vDisableDisablePortGUI();

  // --- handlers ---
  void OnBnClickedFWUpdateEnable(bool checked);
  void OnCbnSelchangeComboFW(int index);
  // A file chosen in the firmware browser (empty: cancelled).  True when the list took it.
  bool OnBnClickedButtonFWBrowse(const std::string& chosen);
  void OnBnClickedButtonFWInfo();
  void OnBnClickedFWCheckEnable(bool checked);
  void OnBnClickedSubSysEnable(bool checked);
  void OnEnChangeEditMainSVID(const std::string& text, TextSel sel);
  void OnEnChangeEditMainSSID(const std::string& text, TextSel sel);
  void OnBnClickedCheckPcispeedenable(bool checked);
  void OnCbnSelchangeComboPcieSpeed(int index);
  void OnBnClickedCheckCustInfoEnable(bool checked);
  void OnEnChangeEditMainCustInfo(const std::string& text, TextSel sel);
  void OnBnCheckManualSetingEnable(bool checked);
  void OnBnClickedButtonRegSetting();
  void OnBnClickedCheckMainUSB20(bool checked);
  void OnBnClickedCheckMainUSB30(bool checked);
  void OnBnClickedCheckMainUSB31(bool checked);
  void OnBnClickedCheckMainPort1(bool checked);
  void OnBnClickedCheckMainPort2(bool checked);
  void OnEnChangeEditMainTimeOut(const std::string& text, TextSel sel);
  void OnBnClickedSignalLineTestEnable(bool checked);
  void OnBnClickedCheckMainFixturetest(bool checked);
  // "Boards in Parallel": programs and tests every board at the same time (the station setting
  // parallel_boards_enable).
  void OnBnClickedCheckParallelBoards(bool checked);
  // Debug-mode group.
  void OnBnClickedCheckExternalEnable(bool checked);
  void OnBnCheckBatteryChargeEnable(bool checked);
  void OnBnClickedCheckBatteryPortA(bool checked);
  void OnBnClickedCheckBatteryPortB(bool checked);
  void OnBnClickedCheckMainDisableEnable(bool checked);
  void OnBnClickedCheckDisablePortA(bool checked);
  void OnBnClickedCheckDisablePortB(bool checked);
  void OnBnCheckHighSpeedCurDrivingEnable(bool checked);
  void OnEnChangeEditMainHSCURDRIVING_A(const std::string& text, TextSel sel);
  void OnEnChangeEditMainHSCURDRIVING_B(const std::string& text, TextSel sel);
  // Writes the external registers of every second-family host; true when all writes passed
  // and at least one such host was there.
  bool OnBnClickedButtonExtSet();

  // Back to the state at page creation, without a window (tests start each scenario from it).
  void vResetForTest() { *this = PageDevice(); }

  // The page is enabled (vEnableALLGUI) or disabled (vDisableALLGUI: a run, the locked window).
  // While it is disabled no operation enables a control.
  bool m_bPageEnabled = true;

  // --- the controls (ids of the page template) ---
  CheckBoxState m_chkFWUpdateEnable{1024, "FW Update Enable"};
  ComboState m_cbFW{1001};
  ButtonState m_btnFWBrowse{1002, "Firmware Browser"};
  ButtonState m_btnFWInfo{1003, "Firmware Info"};
  CheckBoxState m_chkFWCheckEnable{1255, "FW Check Enable"};
  CheckBoxState m_chkSubSys{1227, "Sub_Sys"};
  EditState m_editSVID{1025, 4};
  EditState m_editSSID{1026, 4};
  CheckBoxState m_chkPciSpeed{1125, "PCI SPEED Enable"};
  ComboState m_cbPcieSpeed{1126, {"Genx1", "Genx2", "Genx3"}};
  CheckBoxState m_chkCustInfo{1258, "Customer Information"};
  EditState m_editCustInfo{1257, 0};  // no control limit: the handler refuses the 32nd
  CheckBoxState m_chkManualSetting{1256, "Manual Setting"};
  ButtonState m_btnRegSetting{1080, " Reg Setting"};
  CheckBoxState m_chkUSB20{1018, "USB 2.0"};
  CheckBoxState m_chkUSB30{1019, "USB 3.0"};
  CheckBoxState m_chkUSB31{1118, "USB 3.1"};
  CheckBoxState m_chkPort1{1020, "Port 1"};
  CheckBoxState m_chkPort2{1021, "Port 2"};
  EditState m_editTimeOut{1022, 3};
  CheckBoxState m_chkSignalLineTest{1023, "Signal Line Test"};
  CheckBoxState m_chkFixtureTest{1128, "Fixture Test"};
  // This program's own control (no id in the page template).
  CheckBoxState m_chkParallelBoards{1301, "Boards in Parallel"};
  // Debug-mode group ("External Setting"), shown only while m_bExternalGroupShown.
  bool m_bExternalGroupShown = false;
  CheckBoxState m_chkExternal{1132, "External Setting"};
  CheckBoxState m_chkBatteryCharge{1028, "Battery Charge"};
  CheckBoxState m_chkBatteryPortA{1229, "Port A"};
  CheckBoxState m_chkBatteryPortB{1030, "Port B"};
  CheckBoxState m_chkDisablePort{1029, "Disable Port"};
  CheckBoxState m_chkDisablePortA{1230, "Port A"};
  CheckBoxState m_chkDisablePortB{1055, "Port B"};
  CheckBoxState m_chkDriving{1042, "Driving Enable"};
  EditState m_editDrivingA{1035, 1};
  EditState m_editDrivingB{1036, 1};
  ButtonState m_btnExtSet{0, "ExtSet"};

  // "Manual Setting": the config ROM builder appends the register settings when it is 1.
  uint8_t m_bManualRegEnable = 0;

 private:
  PageDevice& operator=(PageDevice&&) = default;

  // The typing rule of one validated field: the characters it allows (nullptr: any) and the
  // longest text it keeps (0: the control's limit), else its message.
  struct EditRule {
    bool (*bAllowed)(char c);
    size_t nMax;
    const char* pszMessage;
  };
  // Puts `text` into the field when the rule allows it (caret kept, clamped), else shows the
  // message and empties the field.  A text beyond the control's limit is cut to it when typed
  // and refused when it comes from the settings.
  void vFilterEdit(EditState& edit, const std::string& text, TextSel sel, const EditRule& rule);
  // The settings' text into a field through its handler, as the window's set-text does.
  void vFillEdit(const std::string& value,
                 void (PageDevice::*handler)(const std::string&, TextSel));
  void vShowPageMessage(const std::string& text) const;
  // Enables a control only while the page is enabled.
  bool bOpen(bool enabled) const { return enabled && m_bPageEnabled; }
  void vSetEditOpen(EditState& edit, bool open);
  void vSetGroup(std::initializer_list<CheckBoxState*> boxes, bool enabled);
  void vSetFlag(CheckBoxState& box, bool checked, uint8_t& field);
  void vSetBit(CheckBoxState& box, bool checked, uint8_t& field, uint8_t bit);
  void vSetExternalGroupByINI();

  bool m_bFromSettings = false;  // vFillEdit is filling a field

  PageDeviceWindow* m_pWindow = nullptr;
};

extern PageDevice g_PageDevice;
