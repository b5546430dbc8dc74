// The daily result log: one tab-separated text file per local date, "yyyymmdd.log", in the
// program's directory.  Its first line is the header; every production run appends one line per
// present host.  Lines end "\r\n".  A file is never truncated or rewritten.
//
// The main window's vWriteResultLog (app/result_table.cpp) takes the local time once, builds the
// lines from the host table, the settings and the result table, and appends them here.
//
// Decisions of this implementation:
//   - A missing file is created exclusively, so the header is written once even when two writers
//     meet; a file that exists (of whatever content) gets no header.
//   - A tab, CR or LF inside a field value (a firmware path, a cell text) would split the line
//     into wrong fields or rows; each such character is written as a space.
//   - A field of a test that did not run on the host in this run is a single space, never PASS:
//     SLT Result unless the signal line or fixture test ran on the host, the port fields unless
//     one of the tests that write them (signal line, fixture, loop-back) did, Update unless the
//     run had the update item (a Test-page Start, for one, has none whatever fw_update_enable
//     says).  What ran on a host is HostInfo::ucPortTestsRun, which the port test launchers set
//     and the start of a run clears; so a host skipped after its firmware failed, a run on the
//     Upgrade page, a refused time-out or a run stopped before its tests leaves them blank.
//   - With the update item, Update is PASS only for a host whose update passed: a host the
//     update never reached (the firmware file did not load, the stage ended first) reads FAIL,
//     as the board was due to be programmed and was not.
//   - The port fields are read from the port columns of the page shown; the Upgrade page has no
//     port columns, so there they are single spaces (rather than the texts of its PCIe Link,
//     Update and Check columns, which sit where the main page keeps its ports).  A port field is
//     only ever PASS, FAIL or a space: any other cell text ("doing", the "not run" of a cell the
//     run did not reach, an empty cell) is written as a space.
//   - A file that cannot be written is not retried; bAppendDailyLog says whether everything was
//     written, and vWriteResultLog reports a failure to the operator (message box, or stderr
//     without a window) and in the diagnostic log.  The run's outcome and exit code do not
//     depend on the log.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "config/ini.h"
#include "hw/host_info.h"

// A local date and time as the log writes it.
struct LocalTime {
  int nYear = 0;
  int nMonth = 0;
  int nDay = 0;
  int nHour = 0;
  int nMinute = 0;
  int nSecond = 0;
};

// The local time now, from the installed source (the system's local time by default).
LocalTime LocalTimeNow();
// Test support: makes LocalTimeNow() return what `source` returns (empty: the system again).
void SetLocalTimeSourceForTest(std::function<LocalTime()> source);

// "%.4d%.2d%.2d.log"
std::string strDailyLogFileName(const LocalTime& t);

// The header line, with the "PCBA_SN" field when `with_serial`.
std::string strDailyLogHeader(bool with_serial);

// What one data line is made of.
struct DailyLogRow {
  int nPosition = 0;
  const HostInfo* pHost = nullptr;
  std::string strSerial;         // used when the settings log the serial number
  std::string strPorts[6];       // the six port cell texts, in the layout's order
  bool bPortsFromTable = false;  // false: the port fields are not read from the table
  bool bUpdateInRun = false;     // the run had the firmware update item
  bool bCheckInRun = false;      // the run had the firmware check item
};

// One data line of `row` at time `t` under `settings`.
std::string strDailyLogLine(const LocalTime& t, const MpSettings& settings, const DailyLogRow& row);

// Whether the port fields of the host's data line come from the table: a test that writes the
// port cells (signal line, fixture, loop-back) ran on it in this run.
bool bDailyLogReadsPorts(const HostInfo& host);

// Appends `lines` to the day's file in `dir`, creating it with the header (with "PCBA_SN" when
// `header_with_serial`) when it does not exist.  True when all was written.
bool bAppendDailyLog(const std::string& dir, const LocalTime& t, bool header_with_serial,
                     const std::string& lines);
