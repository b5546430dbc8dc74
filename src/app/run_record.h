// The run record: one JSON object per production run, on one line, appended to a JSON Lines file
// beside the daily result log ("yyyymmdd.jsonl" beside "yyyymmdd.log", docs/run-record.md).  It
// carries what the daily log cannot: the run's identity and settings, the firmware file's
// SHA-256, each board's identity before and after, its flash part, every item's code and
// duration, and the diagnostic lines logged for the board during the run.
//
// Decisions of this implementation (also in docs/run-record.md):
//   - A record is written whole or not at all: the line goes out in one write and is flushed; a
//     write cut short or a failed flush is truncated back to the file's size before it.  An
//     unterminated last line (a writer killed mid-line) is dropped by the next append and by
//     ReadRunRecords.
//   - A record that cannot be written is reported on stderr and in the diagnostic log; the run's
//     exit code stays the run's.
//   - The record follows the daily log's switch (savelog_enable): a station that logs nothing
//     writes no record either.
//   - Diagnostic lines are kept per board by the thread that logged them (platform/board_trace.h):
//     the lines of a board's worker are that board's; lines of the run thread (stage verdicts)
//     are the run's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/daily_log.h"
#include "hw/host_info.h"
#include "platform/board_trace.h"

// `text` as a JSON string, quotes included: quote, backslash and control characters escaped,
// valid UTF-8 kept, every byte of an invalid UTF-8 sequence written as \ufffd.
std::string strJsonString(std::string_view text);

// Lower-case hex SHA-256 of `bytes`.
std::string strSha256Hex(std::string_view bytes);

// "yyyy-mm-ddThh:mm:ss.mmmZ".
std::string strIsoUtc(std::chrono::system_clock::time_point t);

// "yyyymmdd.jsonl", the daily log's name with the record's extension.
std::string strRunRecordFileName(const LocalTime& t);

// Appends `line` (one record ending "\n") to `path` as described above.  On failure returns
// false and says why in `error`.
bool bAppendRunRecord(const std::string& path, const std::string& line, std::string& error);

// The complete lines of `path` (an unterminated last line is left out), without their "\n".
std::vector<std::string> ReadRunRecords(const std::string& path);

// What a run is recorded from.
struct RunRecordInput {
  std::string strToolVersion;
  std::string strHostName;
  std::string strStationFile;  // NVLIO_STATION, empty on real boards
  std::string strRunId;
  int nPage = 0;
  uint8_t ucItems = 0;
  std::chrono::system_clock::time_point start;
  std::chrono::system_clock::time_point end;
  int32_t nExitCode = 0;
  // Settings.
  bool bFirmwareItems = false;  // the run had a firmware item: the firmware fields are filled
  std::string strFirmwarePath;
  bool bFirmwareRead = false;  // the file could be read: size and SHA-256 are known
  uint64_t nFirmwareSize = 0;
  std::string strFirmwareSha256;
  std::string strExpectedVersion;  // from the firmware file; empty: not known
  bool bExpectIds = false;
  std::string strExpectedSvid, strExpectedSsid;
  std::string strSerial;
  // Boards, in host table order, and the run's own trace.
  struct Board {
    int nPosition = 0;
    HostInfo before, after;
    std::shared_ptr<nvl::BoardTrace> trace;
  };
  std::vector<Board> boards;
  std::shared_ptr<nvl::BoardTrace> run_trace;
};

// The record of `in` as one line ending "\n".
std::string strRunRecordLine(const RunRecordInput& in);

// A run id unique per process run: "<UTC yyyymmddThhmmss.mmmZ>-<pid>-<counter>".
std::string strNewRunId(std::chrono::system_clock::time_point now);
