/*
 * Joins the process's arguments into one command text and finds the options in it by substring,
 * removing each one found so that later searches do not see it. Recognize goes through the text in
 * a fixed order (/?, then A, S, D, T, O, I, P, and last G and F), setting fields of
 * CmdLineOptions. Options that take a value read whatever text is left at that point. A missing or
 * unusable value shows a message (when messages are allowed) and returns an exit code that ends
 * the process. RecognizeOptions then derives m_bCmdLine from the flags found.
 */
#include "app/options.h"

#include <cctype>
#include <climits>

#include "platform/message_sink.h"
#include "platform/text.h"

namespace {

// A location part longer than this is refused: cutting it could name another board.
constexpr size_t kMaxLocationPart = 7;

bool Contains(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

void RemoveAll(std::string& text, const std::string& what) {
  // An empty pattern is found at every position, so the loop below would never advance; the text
  // is left as it is.
  if (what.empty()) return;
  std::string out;
  size_t from = 0;
  // Copies the stretch before each match and jumps past the match; matches never overlap, e.g.
  // removing "/a" from "x/a/ay" copies "x", skips both matches and keeps "y", giving "xy".
  for (size_t at; (at = text.find(what, from)) != std::string::npos; from = at + what.size()) {
    out.append(text, from, at - from);
  }
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

// Recognises "/x": true when its lower- or upper-case form occurs; removes all of both forms.
bool Take(std::string& text, char letter) {
  // Both case forms are tried, so "/s" and "/S" count alike, and a match inside a longer word or
  // path counts too.
  const std::string lower{'/', static_cast<char>(std::tolower(letter))};
  const std::string upper{'/', static_cast<char>(std::toupper(letter))};
  if (!Contains(text, lower) && !Contains(text, upper)) return false;
  RemoveAll(text, lower);
  RemoveAll(text, upper);
  return true;
}

// Port and speed: the first two decimal digits of the text, wherever they stand.
constexpr uint8_t kTestPortBits = 0x03;   // Port 1, Port 2
constexpr uint8_t kTestSpeedBits = 0x07;  // USB 2.0, USB 3.0, USB 3.1

// The first digit is the port and the next digit after it, anywhere later, is the speed: "2 4" and
// "24" both give port 2, speed 4. With no digit both outputs keep their values; with one digit
// only the port is set.
void PortAndSpeed(const std::string& text, uint8_t& port, uint8_t& speed) {
  size_t i = 0;
  while (i < text.size() && !std::isdigit(static_cast<unsigned char>(text[i])))
    ++i;
  if (i == text.size()) return;
  port = static_cast<uint8_t>(text[i] - '0');
  for (++i; i < text.size(); ++i) {
    if (std::isdigit(static_cast<unsigned char>(text[i]))) {
      speed = static_cast<uint8_t>(text[i] - '0');
      return;
    }
  }
}

void Show(const std::string& caption, const std::string& text) {
  nvl::Messages().Show(caption, text, nvl::MessageIcon::kNone);
}

}  // namespace

// Starts at argv[1], skipping the program path; after the join an argument holding a blank cannot
// be told from two arguments.
std::string BuildCommandText(int argc, const char* const* argv) {
  std::string raw;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) raw.push_back(' ');
    raw += argv[i];
  }
  std::string text;
  for (char c : raw) {
    if (c != '\t' && c != '\n') text.push_back(c);
  }
  return text;
}

std::string UsageText() {
  return std::string(kProgramName) + ".exe " + kProgramVersion +
         "\r\n"
         "Usage: NVL7310 MPTool  [/? |  /A | /S | /O | /D | /I | /T | /P | /G | /F] \r\n"
         "OPTIONS\r\n"
         " /A\t\t\tAuto Mode\r\n"
         " /S\t\t\tSilent\r\n"
         " /O\t\t\tOutput version text file \r\n"
         " /T [ Version ]\t\tCompare FW Version\r\n"
         " /I [ SSID/SVID ]\t\tCompare SSID/SVID\r\n"
         " /D\t\t\tShow FW Version\r\n"
         " /P [Bus:Device:Function ]\tAssign PCI Address\r\n"
         " /G\t\t\tSet port and speed of Signal Test\r\n"
         " \t\t[Port] --- 1: Port 1  2: Port 2\r\n"
         " \t\t[Speed]-- 1: USB 2   2: USB3   4: USB 3.1\r\n"
         " /F\t\t\tSet port and speed of Fixture Test\r\n"
         " \t\t[Port] --- 1: Port 1  2: Port 2\r\n"
         " \t\t[Speed]-- 1: USB 2   2: USB3   4: USB 3.1\r\n";
}

std::string BannerText() {
  return std::string("===================") + kProgramName + " (" + kProgramVersion +
         ")=========================\r\n";
}

std::string WindowTitle() {
  return std::string(kProgramName) + " " + kProgramVersion;
}

namespace {

// Returns 0 after the usage text, -1 for a missing version, ID, port or speed, -10 for an unusable
// PCI address, and nullopt when start-up goes on.
std::optional<int> Recognize(CmdLineOptions& o, bool show_messages) {
  std::string& text = o.m_strCmdLine;
  const auto show = [show_messages](const std::string& caption, const std::string& message) {
    if (show_messages) Show(caption, message);
  };

  // Checked first: the usage text ends recognition, so every other flag stays false.
  if (Contains(text, "/?")) {
    RemoveAll(text, "/?");
    show(kProgramName, UsageText());
    return 0;
  }
  if (Take(text, 'a')) o.m_bAutoMode = true;
  if (Take(text, 's')) o.m_bSilent = true;
  if (Take(text, 'd')) o.m_bShowFWVersion = true;
  // The version is all the text left after /A, /S, /D and /T are removed, trimmed; e.g. "/A /T
  // 1.2" leaves "1.2".
  if (Take(text, 't')) {
    o.m_bCompareFWVersion = true;
    text = nvl::TrimWhiteSpace(text);
    o.m_strInputVersion = text;
    if (o.m_strInputVersion.empty()) {
      show("", "Please Input Version!!\r\n");
      return -1;
    }
  }
  if (Take(text, 'o')) o.m_bOutputVersionFile = true;
  // As with /T, the rest of the text (after /O is removed) becomes the SSID/SVID.
  if (Take(text, 'i')) {
    o.m_bCompareSubSysID = true;
    text = nvl::TrimWhiteSpace(text);
    o.m_strInputSubSysID = text;
    if (o.m_strInputSubSysID.empty()) {
      show("", "Please Input SSID/SVID!!\r\n");
      return -1;
    }
  }
  // The address is the trimmed text after the first "/p", or after "/P" when there is no
  // lower-case form.
  if (Contains(text, "/p") || Contains(text, "/P")) {
    o.m_bAssignPciAddress = true;
    const size_t k = Contains(text, "/p") ? text.find("/p") : text.find("/P");
    std::string p = nvl::TrimWhiteSpace(text.substr(k + 2));
    const auto refuse = [&show] {
      show("Error", "Please Input PCI Address Parameter Bus:Device:Function!!! ");
      return -10;
    };
    if (p.empty()) return refuse();
    // When another option follows, the address is cut to end before the character that precedes
    // the first slash, e.g. "0:31:2 /G 12" becomes "0:31:2".
    const size_t last_slash = p.rfind('/');
    if (last_slash != std::string::npos && last_slash > 0) {
      const size_t first_slash = p.find('/');
      p = p.substr(0, first_slash > 0 ? first_slash - 1 : 0);
    }
    // Removing the address keeps its digits out of the port and speed that /G or /F read from the
    // text.
    RemoveAll(text, p);
    // Bus is the part before the first colon, device the part between the first two colons,
    // function the part after the last colon; e.g. "0:31:2" gives 0, 31, 2. With no colon, bus and
    // device are empty and function is the whole address.
    const size_t c1 = p.find(':');
    const std::string bus = c1 == std::string::npos ? std::string() : p.substr(0, c1);
    const std::string rest = c1 == std::string::npos ? p : p.substr(c1 + 1);
    const size_t c2 = rest.find(':');
    const std::string device = c2 == std::string::npos ? std::string() : rest.substr(0, c2);
    const size_t cl = p.rfind(':');
    const std::string function = cl == std::string::npos ? p : p.substr(cl + 1);
    if (bus.size() > kMaxLocationPart || device.size() > kMaxLocationPart ||
        function.size() > kMaxLocationPart) {
      return refuse();
    }
    o.m_ucAssignBus = static_cast<uint8_t>(nvl::ParseDecimal(bus));
    o.m_ucAssignDevice = static_cast<uint8_t>(nvl::ParseDecimal(device));
    o.m_ucAssignFunction = static_cast<uint8_t>(nvl::ParseDecimal(function));
    RemoveAll(text, "/p");
    RemoveAll(text, "/P");
  }
  // /G is handled before /F; with both present, the /F pass resets and rewrites the shared port
  // and speed, so its values stand.
  for (const char letter : {'g', 'f'}) {
    if (!Take(text, letter)) continue;
    (letter == 'g' ? o.m_bSignalTest : o.m_bFixtureTest) = true;
    // Reset so that a text without a second digit leaves speed 0, which the check below refuses.
    o.m_ucTestPort = 0;
    o.m_ucTestSpeed = 0;
    text = nvl::TrimWhiteSpace(text);
    if (text.empty()) {
      show("", "Please Input [Port][Speed]!!\r\n");
      return -1;
    }
    PortAndSpeed(text, o.m_ucTestPort, o.m_ucTestSpeed);
    // A value that selects no connector or no speed (digits swapped, one digit) would test
    // nothing and pass: refused as a missing one.
    if ((o.m_ucTestPort & kTestPortBits) == 0 || (o.m_ucTestSpeed & kTestSpeedBits) == 0) {
      show("", "Please Input [Port][Speed]!!\r\n");
      return -1;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<int> RecognizeOptions(CmdLineOptions& o, bool show_messages) {
  const std::optional<int> code = Recognize(o, show_messages);
  // A text that holds no option ("--help", a mistyped word) asks for nothing the command line
  // does: it is window mode, which ends at once without a display instead of waiting unseen.
  o.m_bCmdLine = o.m_bSilent || o.m_bAssignPciAddress || o.bAsksForAResult();
  // The code from Recognize is returned unchanged; m_bCmdLine has been set even when a value was
  // refused.
  return code;
}
