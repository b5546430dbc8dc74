/*
 * Builds one JSON object per production run and appends it as a single line to a record file, so
 * the file always ends in whole lines. strRunRecordLine walks a RunRecordInput through JsonWriter,
 * which remembers whether a comma is owed before the next member. Every string passes through
 * strJsonString, which keeps valid UTF-8 sequences (checked by Utf8Length) and replaces each bad
 * byte. bAppendRunRecord first cuts off any unterminated tail located by EndOfLastLine, then
 * writes and flushes, and truncates back on failure; ReadRunRecords returns only
 * newline-terminated lines.
 */
#include "app/run_record.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "firmware/upgrade.h"
#include "porttest/fun_test_stage.h"

namespace {

// Length of the valid UTF-8 sequence at `at`, or 0 when the bytes there are not one (overlong
// forms, surrogates and code points above U+10FFFF included).
size_t Utf8Length(std::string_view s, size_t at) {
  // Unsigned read of the byte at offset k from `at`; continuation bytes are only read after the
  // bounds check below.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[at + k]); };
  const unsigned char lead = b(0);
  size_t n = 0;
  uint32_t cp = 0;
  // Lead bytes 0xC0 and 0xC1 are left out because they could only encode code points below 0x80,
  // which are overlong forms.
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    cp = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, so the caller escapes only this lead
  // byte and resumes at the next byte.
  if (at + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // Rejects what the lead-byte ranges let through: E0 80 80 decodes to 0 (below 0x800, overlong),
  // ED A0 80 decodes to 0xD800 (a surrogate), and F4 90 80 80 decodes to 0x110000 (beyond the last
  // code point).
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return n;
}

// A JSON object or array written member by member.
class JsonWriter {
 public:
  // The bracket gets a comma when it follows a sibling value; first_ is then set so the
  // container's first member gets none.
  JsonWriter& Open(char bracket) {
    Comma();
    out_ += bracket;
    first_ = true;
    return *this;
  }
  // After a container closes, the next sibling at the outer level owes a comma.
  JsonWriter& Close(char bracket) {
    out_ += bracket;
    first_ = false;
    return *this;
  }
  JsonWriter& Key(std::string_view key) {
    Comma();
    out_ += strJsonString(key);
    out_ += ':';
    first_ = true;  // the value follows without a comma
    return *this;
  }
  JsonWriter& String(std::string_view value) { return Raw(strJsonString(value)); }
  JsonWriter& StringOrNull(std::string_view value) {
    // An empty text is written as null, so an empty field and an unknown one look the same in the
    // record.
    return value.empty() ? Raw("null") : String(value);
  }
  JsonWriter& Int(int64_t value) { return Raw(std::to_string(value)); }
  JsonWriter& Bool(bool value) { return Raw(value ? "true" : "false"); }
  JsonWriter& Raw(std::string_view text) {
    Comma();
    out_ += text;
    return *this;
  }
  const std::string& str() const { return out_; }

 private:
  // Key, Raw and Open all pass through here. For example, Open('{') then Key("a") then Int(1) then
  // Key("b") writes {"a":1,"b": because only the second key finds first_ false.
  void Comma() {
    if (!first_) out_ += ',';
    first_ = false;
  }
  std::string out_;
  bool first_ = true;
};

void WriteIdentity(JsonWriter& w, const HostInfo& h) {
  w.Open('{');
  w.Key("version").StringOrNull(h.strFWVersion);
  w.Key("svid").StringOrNull(h.strSVID);
  w.Key("ssid").StringOrNull(h.strSSID);
  w.Key("link").Int(h.ucPcieLink);
  w.Close('}');
}

// A null trace still gives an empty array, so the key always has a value.
void WriteLines(JsonWriter& w, const std::shared_ptr<nvl::BoardTrace>& trace) {
  w.Open('[');
  if (trace)
    for (const std::string& line : trace->Lines())
      w.String(line);
  w.Close(']');
}

// Any page value other than the upgrade and test pages is recorded as "main".
const char* PageName(int page) {
  switch (page) {
    case PAGE_UPGRADE:
      return "upgrade";
    case PAGE_TEST:
      return "test";
    default:
      return "main";
  }
}

// The offset just past the last "\n" of the file open at `fd` of `size` bytes (0 when none).
off_t EndOfLastLine(int fd, off_t size) {
  char buffer[4096];
  // Scans backwards in chunks of at most 4096 bytes. For a size of 10000 the reads cover
  // 5904–10000, then 1808–5904, then 0–1808, and the scan stops at the first newline found. A
  // failed or empty read returns -1.
  for (off_t end = size; end > 0;) {
    const off_t start = end > static_cast<off_t>(sizeof buffer) ? end - sizeof buffer : 0;
    const ssize_t n = ::pread(fd, buffer, static_cast<size_t>(end - start), start);
    if (n <= 0) return -1;
    // start + k is the offset just past the newline.
    for (ssize_t k = n; k > 0; --k)
      if (buffer[k - 1] == '\n') return start + k;
    end = start;
  }
  return 0;
}

std::string Errno(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

std::string strJsonString(std::string_view text) {
  std::string out = "\"";
  for (size_t at = 0; at < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c >= 0x80) {
      const size_t n = Utf8Length(text, at);
      if (n == 0) {
        out += "\\ufffd";
        ++at;
      } else {
        out.append(text.substr(at, n));
        at += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++at;
  }
  out += '"';
  return out;
}

std::string strSha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A digest failure yields an empty string. Otherwise SHA-256 gives 32 bytes, which is 64 hex
  // characters.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    return {};
  std::string hex;
  for (unsigned int k = 0; k < length; ++k) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", digest[k]);
    hex += pair;
  }
  return hex;
}

std::string strIsoUtc(std::chrono::system_clock::time_point t) {
  // Sub-second precision is truncated to milliseconds; the remainder after dividing by 1000
  // becomes the .mmm field.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
  const std::time_t seconds = static_cast<std::time_t>(ms.count() / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[96];
  std::snprintf(text, sizeof text, "%.4d-%.2d-%.2dT%.2d:%.2d:%.2d.%.3dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms.count() % 1000));
  return text;
}

std::string strRunRecordFileName(const LocalTime& t) {
  // Replaces everything from the last dot, so "yyyymmdd.log" becomes "yyyymmdd.jsonl". A name
  // without a dot keeps its whole text and gets ".jsonl" appended.
  std::string name = strDailyLogFileName(t);
  return name.substr(0, name.rfind('.')) + ".jsonl";
}

std::string strNewRunId(std::chrono::system_clock::time_point now) {
  // Shared by every caller in the process. Being atomic, two calls in the same millisecond still
  // get different ids, and the pid separates processes.
  static std::atomic<unsigned> counter{0};
  std::string iso = strIsoUtc(now);  // "yyyy-mm-ddThh:mm:ss.mmmZ"
  std::string compact;
  // Only '-' and ':' are dropped; the 'T', the '.' and the 'Z' stay.
  for (char c : iso)
    if (c != '-' && c != ':') compact += c;
  return compact + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

bool bAppendRunRecord(const std::string& path, const std::string& line, std::string& error) {
  // With O_APPEND, the write lands at the end of the file as it is after the tail truncation
  // below.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = Errno("open");
    return false;
  }
  struct stat st {};
  off_t size = 0;
  bool ok = ::fstat(fd, &st) == 0;
  if (!ok) error = Errno("fstat");
  // Only a regular file can hold a cut-short line from an earlier writer, or be cut back.
  const bool regular = ok && S_ISREG(st.st_mode);
  if (regular && st.st_size > 0) {
    const off_t keep = EndOfLastLine(fd, st.st_size);
    if (keep < 0) {
      ok = false;
      error = Errno("read");
    } else if (keep != st.st_size && ::ftruncate(fd, keep) != 0) {
      ok = false;
      error = Errno("ftruncate");
    }
    // size is the file length this record starts at, and a failed write or flush truncates back to
    // it. For a non-regular file it stays 0 and is never used.
    size = keep;
  }
  if (ok) {
    const ssize_t n = ::write(fd, line.data(), line.size());
    if (n != static_cast<ssize_t>(line.size())) {
      error = n < 0 ? Errno("write") : "write: cut short";
      ok = false;
    } else if (::fsync(fd) != 0 && errno != EINVAL) {
      error = Errno("fsync");  // a special file that cannot be flushed is no failure
      ok = false;
    }
    // What went out of a failed record is taken back, so the file ends with a whole line.
    if (!ok && regular && ::ftruncate(fd, size) != 0) error += "; " + Errno("ftruncate");
  }
  // A close error replaces the message only when nothing failed before, so the first cause is the
  // one reported.
  if (::close(fd) != 0 && ok) {
    error = Errno("close");
    ok = false;
  }
  return ok;
}

std::vector<std::string> ReadRunRecords(const std::string& path) {
  // A missing or unreadable file reads as empty and gives no lines. Text after the last newline is
  // never pushed.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(all.substr(at, nl - at));
  return lines;
}

std::string strRunRecordLine(const RunRecordInput& in) {
  JsonWriter w;
  w.Open('{');
  w.Key("record").Int(1);
  w.Key("tool_version").String(in.strToolVersion);
  w.Key("station").Open('{');
  w.Key("host_name").String(in.strHostName);
  w.Key("simulated_station_file").StringOrNull(in.strStationFile);
  w.Close('}');
  w.Key("run_id").String(in.strRunId);
  w.Key("page").String(PageName(in.nPage));
  w.Key("items").Open('[');
  // Items are listed in this fixed order, each only when its bit is set in ucItems.
  const std::pair<uint8_t, const char*> items[] = {
      {ITEM_FW_UPDATE, "fw_update"},     {ITEM_FW_CHECK, "fw_check"},
      {ITEM_SIGNAL_LINE, "signal_line"}, {ITEM_TERMINATION, "termination"},
      {ITEM_FIXTURE, "fixture"},         {ITEM_LOOPBACK, "loopback"}};
  for (const auto& [bit, name] : items)
    if (in.ucItems & bit) w.String(name);
  w.Close(']');

  w.Key("settings").Open('{');
  w.Key("firmware").Open('{');
  // Three cases: no firmware item (all three fields null), file unreadable (path only), or file
  // read (path, size and hash).
  if (in.bFirmwareItems) {
    w.Key("file").String(in.strFirmwarePath);
    if (in.bFirmwareRead) {
      w.Key("size").Int(static_cast<int64_t>(in.nFirmwareSize));
      w.Key("sha256").String(in.strFirmwareSha256);
    } else {
      w.Key("size").Raw("null");
      w.Key("sha256").Raw("null");
    }
  } else {
    w.Key("file").Raw("null");
    w.Key("size").Raw("null");
    w.Key("sha256").Raw("null");
  }
  w.Close('}');
  w.Key("expected_version").StringOrNull(in.strExpectedVersion);
  // Expected ids are written only when the run checked them; otherwise they are null.
  w.Key("expected_svid").StringOrNull(in.bExpectIds ? in.strExpectedSvid : "");
  w.Key("expected_ssid").StringOrNull(in.bExpectIds ? in.strExpectedSsid : "");
  w.Close('}');

  w.Key("start").String(strIsoUtc(in.start));
  w.Key("end").String(strIsoUtc(in.end));
  w.Key("exit_code").Int(in.nExitCode);
  // Key leaves first_ set, so the array opened by WriteLines follows the colon without a comma.
  w.Key("diagnostics");
  WriteLines(w, in.run_trace);

  w.Key("boards").Open('[');
  for (const RunRecordInput::Board& b : in.boards) {
    w.Open('{');
    w.Key("position").Int(b.nPosition);
    char location[16];
    // The bus address is taken from the before identity. For example, bus 3, device 0, function 1
    // gives "03:00.1"; the largest values, "ff:ff.ff", still fit in 16 bytes.
    std::snprintf(location, sizeof location, "%02x:%02x.%x", b.before.ucBus, b.before.ucDevice,
                  b.before.ucFunction);
    w.Key("location").String(location);
    w.Key("before");
    WriteIdentity(w, b.before);
    w.Key("after");
    WriteIdentity(w, b.after);
    w.Key("flash_part").StringOrNull(b.trace ? b.trace->FlashPart() : "");
    // The run's single serial number is repeated in every board entry.
    w.Key("serial_number").StringOrNull(in.strSerial);
    w.Key("items").Open('[');
    if (b.trace) {
      for (const nvl::TracedItem& item : b.trace->Items()) {
        w.Open('{');
        w.Key("name").String(item.name);
        // Code 0 is a pass and any other code is a fail; the raw code is kept beside the verdict.
        w.Key("result").String(item.code == 0 ? "pass" : "fail");
        w.Key("code").Int(item.code);
        w.Key("duration_ms").Int(item.duration_ms);
        w.Close('}');
      }
    }
    w.Close(']');
    w.Key("diagnostics");
    WriteLines(w, b.trace);
    w.Close('}');
  }
  w.Close(']');
  w.Close('}');
  // The closing newline is what makes the line complete for ReadRunRecords and for the next
  // append's tail check.
  return w.str() + "\n";
}
