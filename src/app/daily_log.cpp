/*
 * Builds the text of the daily result log and appends it to the day's file with POSIX calls.
 * bAppendDailyLog first tries an exclusive create: only the caller that creates the file writes
 * the header, and every caller then appends its lines through AppendText, which writes in pieces,
 * syncs to disk and closes. strDailyLogLine fills each field from the row and its host, and puts a
 * single space in any field it has no result for. LocalTimeNow consults a source installed for
 * tests, under a mutex, before it reads the system clock.
 */
#include "app/daily_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "app/result_table.h"
#include "platform/program_paths.h"
#include "porttest/fun_test_stage.h"

namespace {

// Guards g_time_source; LocalTimeNow calls the source while holding it.
std::mutex g_time_lock;
std::function<LocalTime()> g_time_source;

// The buffered writer's size: the text goes out in pieces of at most this many bytes.
constexpr size_t kWriteBuffer = 4096;

// Length is kept, so "a\tb" becomes "a b" and stays one field.
std::string Field(const std::string& value) {
  std::string out = value;
  for (char& c : out)
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  return out;
}

// Retries the same piece on EINTR and advances by whatever a short write took; any other error
// returns false with part of the text already written. Empty text returns true at once.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const size_t piece = std::min(kWriteBuffer, text.size() - done);
    const ssize_t n = ::write(fd, text.data() + done, piece);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Opens the existing file for reading and writing, moves to its end, writes, flushes, closes.
bool AppendText(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (fd < 0) return false;
  // A failed seek skips the write, and fsync runs only after every byte is out.
  bool ok = ::lseek(fd, 0, SEEK_END) >= 0 && WriteAll(fd, text);
  if (ok) ok = ::fsync(fd) == 0;
  // Close runs on every path, so the descriptor is not kept, and a failed close also fails the
  // append.
  if (::close(fd) != 0) ok = false;
  return ok;
}

}  // namespace

LocalTime LocalTimeNow() {
  {
    std::lock_guard<std::mutex> lock(g_time_lock);
    if (g_time_source) return g_time_source();
  }
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so tm_mon 0 becomes month 1.
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

void SetLocalTimeSourceForTest(std::function<LocalTime()> source) {
  std::lock_guard<std::mutex> lock(g_time_lock);
  g_time_source = std::move(source);
}

std::string strDailyLogFileName(const LocalTime& t) {
  char name[64];
  // The precision pads with zeros: year 5, month 3, day 7 gives "00050307.log".
  std::snprintf(name, sizeof name, "%.4d%.2d%.2d.log", t.nYear, t.nMonth, t.nDay);
  return name;
}

std::string strDailyLogHeader(bool with_serial) {
  const UiText& u = g_UiText;
  std::string line = "Date\tTime\t" + u.strHostNo + "\t" + u.strFWVersion + "\t";
  if (with_serial) line += "PCBA_SN\t";
  // Same order as the data line's fields after the optional serial; the closing UpdateFWFile heads
  // the file-name field.
  const std::string fields[] = {u.strBus,           u.strDev,          u.strFun,
                                u.strSSID,          u.strSVID,         kCaptionSltResult,
                                kCaptionLtResult,   kCaptionUsb2Port1, kCaptionUsb2Port2,
                                kCaptionUsb3Port1,  kCaptionUsb3Port2, kCaptionUsb31Port1,
                                kCaptionUsb31Port2, u.strUpdate};
  for (const auto& f : fields)
    line += f + "\t";
  line += "UpdateFWFile\r\n";
  return line;
}

bool bDailyLogReadsPorts(const HostInfo& host) {
  return (host.ucPortTestsRun & (ITEM_SIGNAL_LINE | ITEM_FIXTURE | ITEM_LOOPBACK)) != 0;
}

std::string strDailyLogLine(const LocalTime& t, const MpSettings& s, const DailyLogRow& row) {
  // A row without a host is written from a default HostInfo instead of a null dereference.
  static const HostInfo kNoHost{};
  const HostInfo& h = row.pHost ? *row.pHost : kNoHost;
  const UiText& u = g_UiText;

  // The Update field is the host's firmware stage: its update and, when the run had it, its
  // check (the main page's Update cell shows both).  The file is named only when this run's
  // update programmed it.
  std::string update = " ";
  if (row.bUpdateInRun || row.bCheckInRun) {
    // Both items in the run, update result 1 and check result 0: FAIL. Update only, result 1:
    // PASS.
    const bool passed = (!row.bUpdateInRun || h.ucFwUpdateResult == 1) &&
                        (!row.bCheckInRun || h.ucFwCheckResult == 1);
    update = passed ? u.strPass : u.strFail;
  }
  const bool programmed = row.bUpdateInRun && h.ucFwUpdateResult == 1;

  std::string slt = " ";
  const std::string lt = " ";
  std::string ports[6] = {" ", " ", " ", " ", " ", " "};
  if (h.ucPortTestsRun & (ITEM_SIGNAL_LINE | ITEM_FIXTURE))
    slt = h.dwTestResult == 0 ? u.strPass : u.strFail;
  // Cells are taken only when the host ran a port test and the caller marked the row as read from
  // the table.
  if (bDailyLogReadsPorts(h) && row.bPortsFromTable) {
    for (int k = 0; k < 6; ++k)
      if (row.strPorts[k] == u.strPass || row.strPorts[k] == u.strFail) ports[k] = row.strPorts[k];
  }

  char head[128];
  std::snprintf(head, sizeof head, "%.4d%.2d%.2d\t%.2d:%.2d:%.2d\t%d\t", t.nYear, t.nMonth, t.nDay,
                t.nHour, t.nMinute, t.nSecond, row.nPosition);
  std::string line = head + Field(h.strFWVersion) + "\t";
  // The header must be built with the same choice, or the columns shift by one.
  if (s.savelogBarCode_enable == 1) line += Field(row.strSerial) + "\t";
  char ids[64];
  std::snprintf(ids, sizeof ids, "%d\t%d\t%d\t", h.ucBus, h.ucDevice, h.ucFunction);
  line += ids;
  line += Field(h.strSSID) + "\t" + Field(h.strSVID) + "\t" + slt + "\t" + lt + "\t";
  for (const auto& p : ports)
    line += Field(p) + "\t";
  line += update + "\t" + (programmed ? Field(h.strFWFileName) : std::string()) + "\r\n";
  return line;
}

bool bAppendDailyLog(const std::string& dir, const LocalTime& t, bool header_with_serial,
                     const std::string& lines) {
  const std::string path = nvl::JoinPath(dir, strDailyLogFileName(t));
  // O_EXCL makes exactly one opener the creator; an existing file fails here and gets no header. A
  // failed header write returns false without writing the lines.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0) {
    ::close(fd);
    if (!AppendText(path, strDailyLogHeader(header_with_serial))) return false;
  }
  // A file that could not be created fails to open here, and nothing is written.
  return AppendText(path, lines);
}
