// The result table: eight rows, one per host position, and the column layout of the page shown.
//
// The table's operations are members of the main window object (CNVL720_MPToolDlg, declared in
// app/main_dlg.h and implemented in app/result_table.cpp); they work on its result list
// (m_ListCtrlResult, a CListCtrlEx) and may be called from any thread.  This header holds what
// they share with their callers: the pages, the cell colour codes, the captions and the three
// column layouts.
//
// For the upgrade and test runners, which live below the application folder, the cell writes are
// offered through the RunWindow interface of discovery/run_window.h (with the pages, colour codes
// and column numbers); the main window implements it.
//
// Decisions of this implementation:
//   - A page value other than PAGE_UPGRADE and PAGE_TEST (the settings' init_main is not range
//     checked) shows, clears and logs the PAGE_MAIN layout.
//   - A cell text longer than 126 characters is cut to its first 126 (the cell's text buffer).
//   - A colour code other than the three below paints the cell white, like CELL_NEUTRAL.
//   - The pixel widths are the layout's; the view may scale them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/list_ctrl_ex.h"
#include "discovery/run_window.h"

// The background of a colour code.
COLORREF CellColour(uint8_t code);

// The longest text a cell keeps.
inline constexpr size_t RESULT_CELL_TEXT_MAX = 126;

// The caption and result texts of the window, built once.
struct UiText {
  std::string strHostNo = "H#";
  std::string strFWVersion = "FW Version";
  std::string strWRSR = "WRSR";
  std::string strBus = "Bus";
  std::string strDev = "Dev";
  std::string strFun = "Fun";
  std::string strSSID = "SSID";
  std::string strSVID = "SVID";
  std::string strUpdate = "Update";
  std::string strCheck = "Check";
  std::string strPCIeLink = "PCIe Link";
  std::string strPass = "PASS";
  std::string strFail = "FAIL";
  std::string strDoing = "doing";
  // What a cell marked "doing" reads at the end of a run that did not fill it: its test or
  // stage did not run on that host (skipped after an earlier failure, the run stopped first).
  std::string strNotRun = "not run";
  // The login dialog's captions.
  std::string strLogin = "Login";
  std::string strPassword = "Password";
  std::string strOk = "Ok";
  std::string strCancel = "Cancel";
};
extern const UiText g_UiText;

// The fixed port and test result captions.
inline constexpr const char* kCaptionUsb2Port1 = "USB2 Port1";
inline constexpr const char* kCaptionUsb2Port2 = "USB2 Port2";
inline constexpr const char* kCaptionUsb3Port1 = "USB3 Port1";
inline constexpr const char* kCaptionUsb3Port2 = "USB3 Port2";
inline constexpr const char* kCaptionUsb31Port1 = "USB3.1 Port1";
inline constexpr const char* kCaptionUsb31Port2 = "USB3.1 Port2";
inline constexpr const char* kCaptionSltResult = "SLT Result";
inline constexpr const char* kCaptionTtResult = "TT Result";
inline constexpr const char* kCaptionLtResult = "LT Result";

// One column of a layout: where it is inserted, its width in pixels and its caption.
struct ResultColumn {
  int nPosition = 0;
  int nWidth = 0;
  std::string strCaption;
  bool operator==(const ResultColumn&) const = default;
};

// The page whose layout `page` shows (PAGE_MAIN for values outside the three pages).
uint8_t ResultLayoutPage(uint8_t page);

// The layout of `page` with the captions assigned from g_UiText and the fixed texts.
std::vector<ResultColumn> ResultLayout(uint8_t page);

// The first of the layout's verdict columns (PASS, FAIL, "not run"), which run to its last
// column: the main page's Update, the Upgrade page's Update, the Test page's first port.
int ResultFirstVerdictColumn(uint8_t page);
