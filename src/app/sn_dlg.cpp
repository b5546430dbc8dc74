/*
 * Prompts for a board serial number. CSNDlg holds the field state and the acceptance rule: input
 * is filtered to upper-case hex and checked against the length from SN_Numbers, and
 * g_Ini.szBarCode mirrors the field. CSNPromptGate lets one thread block in DoModal while another
 * thread feeds edits and keys through its methods, all under m_cs, and the prompt ends when
 * m_bPending is cleared. CStreamSNPrompt drives the same dialog from a text stream, one line per
 * scan. In both, a stop request on the waiting thread cancels the prompt as Escape does.
 */
#include "app/sn_dlg.h"

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "config/ini.h"
#include "discovery/utility.h"
#include "platform/clock.h"

namespace {

// A host slot counts as present when its index is not HOST_INDEX_NONE.
bool AnyHostPresent() {
  for (const auto& h : g_Utility.m_HostInfo)
    if (h.ucIndex != HOST_INDEX_NONE) return true;
  return false;
}

std::string Upper(std::string s) {
  for (char& c : s)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

void CSNDlg::OnInitDialog() {
  m_strField.clear();
  m_nSelStart = m_nSelEnd = 0;
  m_strSN.clear();
  m_strRefusal.clear();
  g_Ini.szBarCode.clear();  // kept in step with the field
  m_bOpen = true;
  m_nResult = 0;
  m_bFocusInField = true;
  m_bTopmost = true;
}

void CSNDlg::OnEnChangeEditSN(const std::string& text, size_t sel_start, size_t sel_end) {
  if (!text.empty()) m_strRefusal.clear();  // a new scan begins
  // With no host present, every edit is discarded and the field stays empty.
  if (!AnyHostPresent()) {
    m_strField.clear();
    m_nSelStart = m_nSelEnd = 0;
    m_strSN.clear();
    g_Ini.szBarCode.clear();
    return;
  }
  std::string kept;
  // At most kFieldReadMax input characters are looked at, and at most kSerialMax hex digits are
  // kept. For example, "ab-12 cd" becomes "AB12CD".
  const size_t n = std::min(text.size(), kFieldReadMax);
  for (size_t i = 0; i < n && kept.size() < kSerialMax; ++i)
    if (std::isxdigit(static_cast<unsigned char>(text[i]))) kept += text[i];
  m_strSN = Upper(kept);
  m_strField = m_strSN;
  // The caret stays where it was, as far as the shorter text allows.
  m_nSelStart = std::min(sel_start, m_strField.size());
  m_nSelEnd = std::min(sel_end, m_strField.size());
  g_Ini.szBarCode = m_strSN.substr(0, INI_TEXT_MAX);
}

size_t CSNDlg::nRequiredLength() {
  const int32_t wanted = g_Ini.SN_Numbers;
  // A zero or negative SN_Numbers falls back to kDefaultMinLength.
  return wanted > 0 ? static_cast<size_t>(wanted) : static_cast<size_t>(kDefaultMinLength);
}

std::string CSNDlg::strWanted() {
  const size_t wanted = nRequiredLength();
  // The kept text is capped at kSerialMax, so a larger requirement makes OnKeyEnter refuse every
  // scan.
  if (wanted > kSerialMax) {
    return "SN_Numbers=" + std::to_string(wanted) + " asks for more than the " +
           std::to_string(kSerialMax) +
           " hexadecimal characters a serial number may have: no scan can be accepted "
           "(Escape cancels).";
  }
  return "Scan the board's serial number: at least " + std::to_string(wanted) +
         " hexadecimal characters (0-9, A-F), then Enter.";
}

bool CSNDlg::OnKeyEnter() {
  if (!m_bOpen) return false;
  m_strSN = Upper(m_strSN);
  const size_t wanted = nRequiredLength();
  // With a required length of 8, "1234ABCD" is accepted and "1234" is refused.
  if (m_strSN.size() >= wanted) {
    m_bOpen = false;
    m_nResult = IDOK;
    return true;
  }
  // Characters other than 0-9 and A-F never reached the field, so the count is of the kept ones.
  m_strRefusal =
      m_strSN.empty()
          ? "Refused: no hexadecimal characters were scanned. Scan again."
          : "Refused: " + m_strSN + " has " + std::to_string(m_strSN.size()) +
                (m_strSN.size() == 1 ? " hexadecimal character" : " hexadecimal characters") +
                ", at least " + std::to_string(wanted) + " are needed. Scan again.";
  // A refused scan empties the field for the next one. The refusal text stays until a non-empty
  // edit arrives.
  m_strSN.clear();
  m_strField.clear();
  m_nSelStart = m_nSelEnd = 0;
  g_Ini.szBarCode.clear();
  return false;
}

void CSNDlg::OnKeyEscape() {
  if (!m_bOpen) return;
  m_bOpen = false;
  m_nResult = IDCANCEL;
}

void CSNDlg::PreTranslateMessage() {
  m_bTopmost = true;
  m_bFocusInField = true;
}

int CSNPromptGate::DoModal() {
  // The listener is copied under the lock and called after it is released, so it may call back
  // into the gate without blocking on m_cs.
  std::function<void()> listener;
  {
    std::lock_guard<std::mutex> lock(m_cs);
    m_Dlg.OnInitDialog();
    m_bPending = true;
    listener = m_ShowListener;
  }
  if (listener) listener();
  std::unique_lock<std::mutex> lock(m_cs);
  // Wake now and then to see whether this thread's stop was requested.
  while (m_bPending) {
    // Waking every 50 ms lets a stop request end the wait even when no other thread ever closes
    // the prompt; the loop also re-checks after spurious wakeups.
    m_cv.wait_for(lock, std::chrono::milliseconds(50));
    if (m_bPending && nvl::Clock::StopRequested()) {
      m_Dlg.OnKeyEscape();
      vCloseLocked();
    }
  }
  // The result is IDOK after an accepted scan and IDCANCEL after Escape, a stop or vShutdown.
  return m_Dlg.m_nResult;
}

void CSNPromptGate::SetShowListener(std::function<void()> listener) {
  std::lock_guard<std::mutex> lock(m_cs);
  m_ShowListener = std::move(listener);
}

bool CSNPromptGate::bPending() const {
  std::lock_guard<std::mutex> lock(m_cs);
  return m_bPending;
}

void CSNPromptGate::OnEnChangeEditSN(const std::string& text) {
  std::lock_guard<std::mutex> lock(m_cs);
  // Edits that arrive while no prompt is pending are dropped.
  if (m_bPending) m_Dlg.OnEnChangeEditSN(text);
}

void CSNPromptGate::OnKeyEnter() {
  std::lock_guard<std::mutex> lock(m_cs);
  // Only an accepted Enter closes the prompt; a refusal leaves it pending for another scan.
  if (m_bPending && m_Dlg.OnKeyEnter()) vCloseLocked();
}

void CSNPromptGate::OnKeyEscape() {
  std::lock_guard<std::mutex> lock(m_cs);
  if (!m_bPending) return;
  m_Dlg.OnKeyEscape();
  vCloseLocked();
}

std::string CSNPromptGate::strField() const {
  std::lock_guard<std::mutex> lock(m_cs);
  return m_Dlg.m_strField;
}

std::string CSNPromptGate::strRefusal() const {
  std::lock_guard<std::mutex> lock(m_cs);
  return m_Dlg.m_strRefusal;
}

void CSNPromptGate::vShutdown() {
  std::lock_guard<std::mutex> lock(m_cs);
  if (!m_bPending) return;
  m_Dlg.OnKeyEscape();
  vCloseLocked();
}

// The caller must hold m_cs; waking all waiters lets DoModal see m_bPending cleared.
void CSNPromptGate::vCloseLocked() {
  m_bPending = false;
  m_cv.notify_all();
}

namespace {

// How often a scanner's wait looks at its thread's stop.
constexpr int kStopLookMs = 100;

}  // namespace

int CStreamSNPrompt::DoModal() {
  m_Dlg.OnInitDialog();
  // A stop asked for this thread (a close signal) ends the wait for a scanner that may never type
  // again: the stream is read unbuffered, a character at a time once poll says one is there.
  const int fd = ::fileno(m_pIn);
  // Unbuffered reading keeps stdio from holding characters that poll cannot see.
  if (fd >= 0) std::setvbuf(m_pIn, nullptr, _IONBF, 0);
  std::string line;
  for (;;) {
    if (fd >= 0) {
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, kStopLookMs);
      if (nvl::Clock::StopRequested()) {
        m_Dlg.OnKeyEscape();
        return m_Dlg.m_nResult;
      }
      // A timeout or EINTR goes back to check for a stop. Other poll errors fall through to fgetc.
      if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    }
    const int c = std::fgetc(m_pIn);
    if (c == EOF) {
      m_Dlg.OnKeyEscape();
      return m_Dlg.m_nResult;
    }
    if (c != '\n') {
      // Carriage returns are dropped, so CRLF-terminated scans are read the same as LF-terminated
      // ones.
      if (c != '\r') line.push_back(static_cast<char>(c));
      continue;
    }
    m_Dlg.OnEnChangeEditSN(line);
    line.clear();
    // A refused line starts a new one; the loop ends only on acceptance, end of file or a stop.
    if (m_Dlg.OnKeyEnter()) return m_Dlg.m_nResult;
  }
}
