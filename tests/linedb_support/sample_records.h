// Run records for the line database's tests, made by the tool's own record writer
// (strRunRecordLine): a run of two boards at 03:00.0 and 05:00.0 with a firmware update and
// check, each board passing or failing the check with the code the command line uses.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/run_record.h"

namespace nvl::test {

struct SampleRun {
  std::string run_id;
  std::string host_name = "line-pc";
  std::string serial;  // empty: none scanned
  std::string firmware_version = "241212_01_02_03";
  int check_code[2] = {0, 0};  // per board: 0 passes, else the check's failure code
  // The run's start: minutes after 2026-03-07 08:00 UTC.
  int start_minute = 0;
};

inline std::string SampleRecordLine(const SampleRun& s) {
  RunRecordInput in;
  in.strToolVersion = "Ver 1.1.2.2";
  in.strHostName = s.host_name;
  in.strRunId = s.run_id;
  in.nPage = 0;
  in.ucItems = 0x03;  // fw_update and fw_check
  in.start = std::chrono::sys_days{std::chrono::year{2026} / 3 / 7} + std::chrono::hours(8) +
             std::chrono::minutes(s.start_minute);
  in.end = in.start + std::chrono::seconds(20);
  in.nExitCode = s.check_code[0] != 0 || s.check_code[1] != 0 ? 1 : 0;
  in.bFirmwareItems = true;
  in.strFirmwarePath = "/opt/nvl7310-mptool/FW.BIN";
  in.strExpectedVersion = s.firmware_version;
  in.strSerial = s.serial;
  in.run_trace = std::make_shared<BoardTrace>();
  for (int k = 0; k < 2; ++k) {
    RunRecordInput::Board b;
    b.nPosition = k;
    b.before.ucBus = b.after.ucBus = static_cast<uint8_t>(3 + 2 * k);
    b.before.strFWVersion = "010101_01_01_01";
    b.after.strFWVersion = s.check_code[k] == 0 ? s.firmware_version : "010101_01_01_01";
    b.trace = std::make_shared<BoardTrace>();
    b.trace->AddItem("fw_update", 0, 9000);
    b.trace->AddItem("fw_check", s.check_code[k], 300);
    in.boards.push_back(std::move(b));
  }
  return strRunRecordLine(in);
}

// A small line (the data set of docs/line-database.md's examples), station name and run: ST1
// tests SN1 (board 1 fails the check with -2) and tests it again (passes); ST2 runs two boards
// without serial numbers with another firmware, once on the next day with board 0 failing -10.
inline std::vector<std::pair<std::string, SampleRun>> SmallLine() {
  SampleRun first{"r1", "pc1", "SN1", "241212_01_02_03", {0, -2}, 0};
  SampleRun retest{"r2", "pc1", "SN1", "241212_01_02_03", {0, 0}, 30};
  SampleRun other{"r3", "pc2", "", "250101_01_00_00", {0, 0}, 60};
  SampleRun ids{"r4", "pc2", "", "250101_01_00_00", {-10, 0}, 1500};
  return {{"ST1", first}, {"ST1", retest}, {"ST2", other}, {"ST2", ids}};
}

}  // namespace nvl::test
