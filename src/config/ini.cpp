/*
 * Maps the settings file onto the MpSettings fields of CIni through one table, kEntries, which
 * lists every section line and key in file order with a member pointer to its field. LoadSettings
 * clears the record, reads the file line by line and stores each value through the matching
 * pointer. It then checks the version, the firmware file and the line count, gathers every failure
 * in m_strLoadProblem and copies the outcome to g_Utility.m_bSettingsLoaded. strSettingsText walks
 * the same table to build the file text, and SaveSettings replaces the file with that text, so a
 * row added to the table is both loaded and saved.
 */
#include "config/ini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <fstream>
#include <limits>
#include <utility>

#include "discovery/device_info.h"
#include "discovery/utility.h"
#include "platform/diag_log.h"
#include "platform/message_sink.h"
#include "platform/station_path.h"
#include "platform/text.h"

CIni g_Ini;

namespace {

// kLogSection is read like kSection and differs only when writing, where a blank line goes before
// it.
enum class Kind { kSection, kLogSection, kU8, kI32, kText };

// One row of the settings table: a line name and, for a value kind, the one member pointer that
// matches its kind; the other pointers stay null.
struct Entry {
  const char* name;
  Kind kind;
  uint8_t MpSettings::*u8 = nullptr;
  int32_t MpSettings::*i32 = nullptr;
  std::string MpSettings::*text = nullptr;
  bool bSavedOnlyWhenOn = false;  // written only when the field is 1
};

constexpr Entry Section(const char* name) {
  return {name, Kind::kSection};
}
constexpr Entry U8(const char* name, uint8_t MpSettings::*f) {
  return {name, Kind::kU8, f};
}
// A setting of this program beyond the original file: saved only when it is on, so that a file
// saved with it off still loads in a tool that does not know the key.
constexpr Entry U8WhenOn(const char* name, uint8_t MpSettings::*f) {
  return {name, Kind::kU8, f, nullptr, nullptr, true};
}
constexpr Entry I32(const char* name, int32_t MpSettings::*f) {
  return {name, Kind::kI32, nullptr, f};
}
constexpr Entry Text(const char* name, std::string MpSettings::*f) {
  return {name, Kind::kText, nullptr, nullptr, f};
}

// The file, in the order it is written.
constexpr Entry kEntries[] = {
    Section("[version]"),
    U8("ver", &MpSettings::ver),
    Section("[main]"),
    U8("init_main", &MpSettings::init_main),
    U8WhenOn("parallel_boards_enable", &MpSettings::parallel_boards_enable),
    Section("[fw]"),
    U8("fw_update_enable", &MpSettings::fw_update_enable),
    Text("fw_binary_name", &MpSettings::fw_binary_name),
    U8("fw_check_enable", &MpSettings::fw_check_enable),
    Section("[test]"),
    U8("signal_line_test_enable", &MpSettings::signal_line_test_enable),
    U8("fixture_test_enable", &MpSettings::fixture_test_enable),
    U8("test_speed", &MpSettings::test_speed),
    U8("test_port", &MpSettings::test_port),
    I32("test_timeout", &MpSettings::test_timeout),
    U8("loopback_test_enable", &MpSettings::loopback_test_enable),
    Section("[config]"),
    U8("subsys_enable", &MpSettings::subsys_enable),
    Text("svid", &MpSettings::svid),
    Text("ssid", &MpSettings::ssid),
    U8("PCISPEED_enable", &MpSettings::PCISPEED_enable),
    U8("MAX_PCIe_SPEED", &MpSettings::MAX_PCIe_SPEED),
    U8("check_downstream_usb_enable", &MpSettings::check_downstream_usb_enable),
    U8("CustInfo_enable", &MpSettings::CustInfo_enable),
    Text("CustInfo", &MpSettings::CustInfo),
    Text("spi_wrsr_ver", &MpSettings::spi_wrsr_ver),
    {"[LOG]", Kind::kLogSection},
    U8("savelog_enable", &MpSettings::savelog_enable),
    U8("savelogBarCode_enable", &MpSettings::savelogBarCode_enable),
    I32("SN_Numbers", &MpSettings::SN_Numbers),
};

constexpr const char* kNotExistText = "File/Path is not exist";
constexpr const char* kInvalidLineText = "Line of Configuration String in INI file is invalid !";
constexpr const char* kVersionText = "Loaded ini file is not match current MP Tool version";
constexpr const char* kPleaseLoadText = "Please load property file";

// ASCII-only upper-casing that ignores the locale; bytes outside a to z, including those above
// 127, pass unchanged.
char AsciiUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Linear, case-insensitive scan over every row, section names included, so "[MAIN]" or "Ver"
// match, whatever section line came before.
const Entry* FindEntry(const std::string& key) {
  for (const Entry& e : kEntries) {
    if (nvl::EqualsIgnoringCase(key, e.name)) return &e;
  }
  return nullptr;
}

}  // namespace

// All four must hold: a non-empty path, a regular file, read and write access, and at least one
// write bit. A file of mode 0444 is refused even where access would pass for root.
bool CIni::IsFileAccessible(const std::string& path, bool show_message) {
  struct stat st {};
  const bool ok = !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                  ::access(path.c_str(), R_OK | W_OK) == 0 &&
                  (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
  if (!ok && show_message) nvl::ShowMessage(path + " " + kNotExistText);
  return ok;
}

void CIni::vAddLoadProblem(const std::string& problem) {
  if (!m_strLoadProblem.empty()) m_strLoadProblem += "; ";
  m_strLoadProblem += problem;
}

bool CIni::LoadSettings(const std::string& path) {
  vClear();
  m_strLoadProblem.clear();
  bool result = false;
  try {
    // The lambda lets each check return early while the outcome still reaches the single
    // assignment of g_Utility.m_bSettingsLoaded below.
    result = [&]() -> bool {
      if (!IsFileAccessible(path, true)) {
        vAddLoadProblem(path + " is missing or read-only");
        return false;
      }

      std::ifstream in(path, std::ios::binary);
      if (!in) {
        LogMessage(1, "\r\n%s:%d: open failed, dwErrorCode %d", "CIni::LoadSettings", __LINE__,
                   errno);
        vAddLoadProblem(path + " cannot be read");
        vClear();
        return false;
      }

      std::string message;
      bool invalid = false;
      uint64_t count = 0;  // wide: a wrapping counter would let long files pass the line limit
      std::string line;
      while (std::getline(in, line)) {
        // Strips the CR of a CR LF line end so keys and values compare the same as in LF files.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Blank lines are neither counted nor checked, so the blank line before [LOG] does not
        // count toward INI_MAX_LINES; a line of spaces is counted.
        if (line.empty()) continue;
        ++count;

        // Without '=' (a section line) eq is npos, the key is the whole trimmed line and the value
        // stays empty. Example: "fw_binary_name = fw.bin / main" gives key "fw_binary_name" and
        // value "FW.BIN".
        const size_t eq = line.find('=');
        std::string key = nvl::TrimWhiteSpace(line.substr(0, eq));
        std::string value;
        if (eq != std::string::npos) {
          value = line.substr(eq + 1);
          const size_t slash = value.find('/');
          if (slash != std::string::npos) value.resize(slash);
          value = nvl::TrimWhiteSpace(value);
          for (char& c : value)
            c = AsciiUpper(c);
        }

        // A key seen twice is accepted both times; the later value wins.
        const Entry* entry = FindEntry(key);
        bool accepted = entry != nullptr;
        if (entry != nullptr) {
          switch (entry->kind) {
            case Kind::kSection:
            case Kind::kLogSection:
              break;
            case Kind::kU8:
              // Only the low 8 bits are kept: 300 becomes 44 and -1 becomes 255.
              this->*(entry->u8) =
                  static_cast<uint8_t>(static_cast<uint32_t>(nvl::ParseDecimal(value)) & 0xFFu);
              break;
            case Kind::kI32:
              this->*(entry->i32) = nvl::ParseDecimal(value);
              break;
            case Kind::kText:
              if (value.size() > INI_TEXT_MAX) {
                accepted = false;  // too long for the field: refused rather than cut
              } else {
                this->*(entry->text) = value;
              }
              break;
          }
        }
        if (!accepted) {
          invalid = true;
          if (key.size() > INI_TEXT_MAX) key.resize(INI_TEXT_MAX);
          message += std::to_string(count) + " " + kInvalidLineText + "(" + key + ")\r\n";
          vAddLoadProblem("line " + std::to_string(count) + " (" + key + ") is invalid");
        }
      }
      if (in.bad()) {
        LogMessage(1, "\r\n%s:%d: read failed, dwErrorCode %d", "CIni::LoadSettings", __LINE__,
                   errno);
        // Replaces rather than appends: the per-line problems gathered so far are dropped, since
        // the read itself failed and the record is cleared.
        m_strLoadProblem = path + " cannot be read";
        vClear();
        return false;
      }

      // Invalid lines do not stop the version and firmware checks below, which run on whatever
      // fields were read.
      if (invalid) nvl::ShowMessage(message);

      char version[16];
      // ver is printed as six hex digits: ver=18 gives "000012", which matches INI_VERSION_TEXT.
      std::snprintf(version, sizeof version, "%06x", static_cast<unsigned>(ver));
      if (!nvl::EqualsIgnoringCase(version, INI_VERSION_TEXT)) {
        char line_text[160];
        std::snprintf(line_text, sizeof line_text, "%s(%x) %s(%s)\r\n", kVersionText,
                      static_cast<unsigned>(ver), kPleaseLoadText, INI_VERSION_TEXT);
        // Appended to the message built above, so any invalid-line text already shown appears
        // again with the version line.
        message += line_text;
        nvl::ShowMessage(message);
        // The file holds the version in decimal, as the operator would correct it.
        vAddLoadProblem(nvl::Format(
            "written for another tool version (ver=%u, this tool reads ver=%u)",
            static_cast<unsigned>(ver), static_cast<unsigned>(ParseHexText(INI_VERSION_TEXT))));
        return false;
      }

      // A missing or read-only firmware file fails the load even when every line was valid; the
      // stored name is resolved to a native path first.
      if (fw_update_enable == 1) {
        const std::string firmware = nvl::ResolveStationPath(fw_binary_name);
        if (!IsFileAccessible(firmware, true)) {
          vAddLoadProblem("firmware file " + firmware + " is missing or read-only");
          return false;
        }
      }

      // Checked last, so a file that also fails the version or firmware check reports that
      // instead; 31 counted valid lines fail here.
      if (count > INI_MAX_LINES) {
        vAddLoadProblem(nvl::Format("more than %u lines", INI_MAX_LINES));
        return false;
      }
      return !invalid;
    }();
  } catch (const std::exception& e) {
    // The record is cleared so no half-read settings stay in use.
    LogMessage(1, "\r\n%s:%d: %s, dwErrorCode %d", "CIni::LoadSettings", __LINE__, e.what(), -8);
    m_strLoadProblem = path + " cannot be read (" + e.what() + ")";
    vClear();
    result = false;
  }
  g_Utility.m_bSettingsLoaded = result;
  return result;
}

std::string CIni::strSettingsText() const {
  std::string text;
  char number[32];
  for (const Entry& e : kEntries) {
    // Only U8WhenOn rows set this flag, and they carry a u8 pointer; such a key is left out unless
    // its field is exactly 1.
    if (e.bSavedOnlyWhenOn && this->*(e.u8) != 1) continue;
    switch (e.kind) {
      case Kind::kSection:
        text += e.name;
        text += "\r\n";
        break;
      case Kind::kLogSection:
        // The blank line before [LOG] is skipped on load and not counted.
        text += "\r\n";
        text += e.name;
        text += "\r\n";
        break;
      case Kind::kU8:
      case Kind::kI32: {
        // The ver row gets this tool's version, not the loaded ver.
        const int v = e.u8 == &MpSettings::ver ? static_cast<int>(ParseHexText(INI_VERSION_TEXT))
                      : e.kind == Kind::kU8    ? this->*(e.u8)
                                               : this->*(e.i32);
        std::snprintf(number, sizeof number, "%d", v);
        text += e.name;
        text += "=";
        text += number;
        text += "\r\n";
        break;
      }
      case Kind::kText: {
        const std::string& v = this->*(e.text);
        text += e.name;
        text += "=";
        // Written in station form, the counterpart of the ResolveStationPath call in LoadSettings.
        text += e.text == &MpSettings::fw_binary_name ? nvl::StationPathText(v) : v;
        text += "\r\n";
        break;
      }
    }
  }
  return text;
}

bool CIni::SaveSettings(const std::string& path) const {
  try {
    struct stat st {};
    // Existence is checked separately because IsFileAccessible is false both for a missing file
    // and for one that cannot be replaced.
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (IsFileAccessible(path, true)) {
      // An accessible file is deleted before the new one is created; a failed delete keeps it and
      // fails the save.
      if (::unlink(path.c_str()) != 0) {
        LogMessage(1, "\r\n%s:%d: delete failed, dwErrorCode %d", "CIni::SaveSettings", __LINE__,
                   errno);
        return false;
      }
    } else if (exists) {
      return false;  // there, but read-only or not a file: never replaced
    }

    const std::string text = strSettingsText();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      LogMessage(1, "\r\n%s:%d: create failed, dwErrorCode %d", "CIni::SaveSettings", __LINE__,
                 errno);
      return false;
    }
    bool ok = true;
    size_t done = 0;
    // A short write continues from done and EINTR retries; a result of 0 or another error ends the
    // loop as a failure.
    while (ok && done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
      } else {
        done += static_cast<size_t>(n);
      }
    }
    // fsync makes success mean the data reached the disk, not only the page cache.
    if (ok && ::fsync(fd) != 0) ok = false;
    // errno is kept before close can change it, so the log shows the write or fsync error.
    const int write_error = errno;
    if (::close(fd) != 0) ok = false;
    if (!ok) {
      LogMessage(1, "\r\n%s:%d: write failed, dwErrorCode %d", "CIni::SaveSettings", __LINE__,
                 write_error);
    }
    return ok;
  } catch (const std::exception& e) {
    LogMessage(1, "\r\n%s:%d: %s, dwErrorCode %d", "CIni::SaveSettings", __LINE__, e.what(), -8);
    return false;
  }
}

// Empty when Sub_Sys is off. Otherwise SVID is checked before SSID, and the first that fails is
// named. Each must be 1 to 4 characters HexDigit accepts: "1A2B" passes, "" and "12345" fail.
std::string strSubsystemIdRefusal(const MpSettings& s) {
  if (s.subsys_enable != 1) return {};
  const std::pair<const char*, const std::string*> fields[] = {{"SVID", &s.svid},
                                                               {"SSID", &s.ssid}};
  for (const auto& [name, value] : fields) {
    const bool hex =
        !value->empty() && value->size() <= 4 &&
        std::all_of(value->begin(), value->end(), [](char c) { return nvl::HexDigit(c) >= 0; });
    if (!hex) {
      return nvl::Format(
          "Sub_Sys is checked, but %s [%s] is not 1 to 4 hexadecimal digits: nothing was run!!",
          name, value->c_str());
    }
  }
  return {};
}
