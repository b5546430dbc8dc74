// Run records for the line database's tests, made by the tool's own record writer
// (strRunRecordLine): a run of two boards at 03:00.0 and 05:00.0 with a firmware update and
// check, each board passing or failing the check with the code the command line uses.
#pragma once

#include <chrono>
#include <memory>
#include <string>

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

}  // namespace nvl::test
