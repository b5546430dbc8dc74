/*
 * Keeps the password prompt's state and the main window's lock toggle. OnInitDialog resets the
 * texts and captions; OK trims the entry and compares it, ignoring case, with the unlock and then
 * the debug password. The unlock button locks at once or opens the prompt, then refreshes the GUI
 * when no run is going.
 */
#include "app/login_dlg.h"

#include "app/main_dlg.h"
#include "app/result_table.h"
#include "platform/text.h"

void CLoginDlg::OnInitDialog() {
  m_strPassword.clear();
  m_strField.clear();
  m_strTitle = g_UiText.strLogin;
  m_strLabel = g_UiText.strPassword;
  m_strOkCaption = g_UiText.strOk;
  m_strCancelCaption = g_UiText.strCancel;
  m_bOpen = true;
  m_bForeground = false;
  m_nResult = 0;
}

void CLoginDlg::vSetPasswordField(const std::string& text) {
  // Text longer than kPasswordMax is cut to that many characters.
  m_strField = text.substr(0, kPasswordMax);
}

void CLoginDlg::OnBnClickedOk() {
  m_bForeground = true;
  m_strPassword = nvl::TrimWhiteSpace(m_strField);
  // An empty or wrong entry changes neither flag, yet the result is still IDOK.
  if (!m_strPassword.empty() && nvl::EqualsIgnoringCase(m_strPassword, kUnlockPassword)) {
    m_bUnlocked = true;
  } else if (!m_strPassword.empty() && nvl::EqualsIgnoringCase(m_strPassword, kDebugPassword)) {
    m_bUnlocked = true;
    m_bDebugMode = true;
  }
  m_bOpen = false;
  m_nResult = IDOK;
}

void CLoginDlg::OnBnClickedCancel() {
  m_bOpen = false;
  m_nResult = IDCANCEL;
}

bool CNVL720_MPToolDlg::OnBnClickedButtonUnlock(LoginPrompt& prompt) {
  // Locking also leaves debug mode.
  if (m_bUnlocked) {
    m_bUnlocked = false;
    m_bDebugMode = false;
  } else {
    prompt.DoModal(m_LoginDlg);
  }
  m_strUnlockCaption = m_bUnlocked ? kUnlockCaptionUnlocked : kUnlockCaptionLocked;
  if (!bRunGoing()) {
    if (m_bUnlocked) {
      vFinishRunGUI();
    } else {
      vApplyLockedGUI();
    }
  }
  return m_bUnlocked;
}
