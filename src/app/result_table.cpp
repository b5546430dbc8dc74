/*
 * Fills the dialog's result list, one row per host slot, with columns chosen by the page, and
 * writes each run's daily log lines and its run record. ResultLayout and ResultLayoutPage decide
 * the columns. vRebuildResultTable builds the header, the rows and the fixed host cells in that
 * order; verdict cells are then set through vShowResultItemTable and read back through
 * strGetResultItemTable. vBeginRunRecord records the hosts and one trace per board when a run
 * starts, and vWriteRunRecord consumes that record at the end, appends it to the day's file and
 * queues it to the line database that LineDb loads. vForwardAtTheEnd forwards that queue when a
 * record was queued and no stop was asked.
 */
#include "app/result_table.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "app/daily_log.h"
#include "app/main_dlg.h"
#include "app/run_record.h"
#include "config/ini.h"
#include "discovery/device_info.h"
#include "discovery/utility.h"
#include "firmware/upgrade.h"
#include "platform/diag_log.h"
#include "platform/message_sink.h"
#include "platform/program_paths.h"
#include "platform/station_path.h"
#include "platform/text.h"

// Default captions shared by every layout and by the cell texts compared in vMarkNotRunCells.
const UiText g_UiText{};

// Any code other than CELL_PASS and CELL_FAIL, CELL_NEUTRAL included, paints the cell white.
COLORREF CellColour(uint8_t code) {
  switch (code) {
    case CELL_PASS:
      return RGB(0, 255, 0);
    case CELL_FAIL:
      return RGB(255, 0, 0);
    default:
      return RGB(255, 255, 255);
  }
}

// Folds every page that is neither Upgrade nor Test into the main page, so an unknown page value
// still gets the main layout, the main columns and the main log rules.
uint8_t ResultLayoutPage(uint8_t page) {
  return page == PAGE_UPGRADE || page == PAGE_TEST ? page : PAGE_MAIN;
}

// Each entry holds a column's position, width and caption, inserted in this order by
// vSetMainResultHeader. The positions must match the column numbers that vUpdateResultFixedItem
// and vClearCtrlListHostInfoTable use.
std::vector<ResultColumn> ResultLayout(uint8_t page) {
  const UiText& u = g_UiText;
  switch (ResultLayoutPage(page)) {
    case PAGE_UPGRADE:
      return {{0, 36, u.strHostNo},
              {1, 110, u.strFWVersion},
              {2, 44, u.strWRSR},
              {3, 32, u.strBus},
              {4, 32, u.strDev},
              {5, 32, u.strFun},
              {6, 40, u.strSSID},
              {7, 40, u.strSVID},
              {8, 60, u.strPCIeLink},
              // Inserted past the end, so they become columns 9 and 10.
              {16, 60, u.strUpdate},
              {17, 60, u.strCheck}};
    case PAGE_TEST:
      return {{0, 36, u.strHostNo},
              {1, 110, u.strFWVersion},
              {2, 32, u.strBus},
              {3, 32, u.strDev},
              {4, 32, u.strFun},
              {5, 84, kCaptionUsb2Port1},
              {6, 84, kCaptionUsb2Port2},
              {7, 84, kCaptionUsb3Port1},
              {8, 84, kCaptionUsb3Port2},
              {9, 84, kCaptionUsb31Port1},
              {10, 84, kCaptionUsb31Port2},
              {11, 78, kCaptionSltResult},
              {12, 78, kCaptionTtResult},
              {13, 78, kCaptionLtResult}};
    default:
      return {{0, 26, u.strHostNo},
              {1, 110, u.strFWVersion},
              {2, 32, u.strBus},
              {3, 32, u.strDev},
              {4, 32, u.strFun},
              {5, 40, u.strSSID},
              {6, 40, u.strSVID},
              {7, 68, u.strUpdate},
              {8, 68, kCaptionUsb2Port1},
              {9, 68, kCaptionUsb2Port2},
              {10, 68, kCaptionUsb3Port1},
              {11, 68, kCaptionUsb3Port2},
              {12, 78, kCaptionUsb31Port1},
              {13, 78, kCaptionUsb31Port2},
              {14, 66, kCaptionSltResult},
              {15, 66, kCaptionTtResult},
              {16, 66, kCaptionLtResult}};
  }
}

// The first column on each page that carries an item's verdict rather than a fixed host value.
int ResultFirstVerdictColumn(uint8_t page) {
  switch (ResultLayoutPage(page)) {
    case PAGE_UPGRADE:
      return result_col::kUpgradeUpdate;
    case PAGE_TEST:
      return result_col::kTestFirstPort;
    default:
      return result_col::kMainUpdate;
  }
}

namespace {

// The table always has HOST_MAX rows, whatever number of hosts was found.
constexpr int kRows = HOST_MAX;

// A line database gets the run records, which follow the daily log's switch.
constexpr const char* kLineDbSaveLogOff =
    "SaveLog is off (savelog_enable=0): runs are not recorded or sent";

std::string Dec(int v) {
  return std::to_string(v);
}

// Two lower-case hex digits with a prefix: 5 gives "0x05" and 200 gives "0xc8".
std::string Hex2(uint8_t v) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", v);
  return text;
}

}  // namespace

// The order matters. The header step removes every row and column, the item step recreates the
// HOST_MAX rows, and only then can host cells be written into them.
void CNVL720_MPToolDlg::vRebuildResultTable() {
  vSetMainResultHeader();
  vSetMainResultItemTable();
  vUpdateAllMainResultSubItemTable();
}

// Rows and their data are removed before the columns, then the current page's columns are
// inserted. An exception is logged and leaves the table as far as it got.
void CNVL720_MPToolDlg::vSetMainResultHeader() {
  try {
    m_ListCtrlResult.DeleteAllRowData();
    m_ListCtrlResult.DeleteAllItems();
    m_ListCtrlResult.DeleteAllColumns();
    m_ListCtrlResult.SetExtendedStyle(m_ListCtrlResult.GetExtendedStyle() | LVS_EX_GRIDLINES |
                                      LVS_EX_FULLROWSELECT | LVS_EX_FLATSB);
    for (const auto& col : ResultLayout(m_nPage))
      m_ListCtrlResult.InsertColumn(col.nPosition, col.strCaption, col.nWidth);
  } catch (...) {
    LogMessage(1,
               "\r\n%s:%d: vSetMainResultHeader: ucMainResultColumnCount : %d , "
               "ucMainResultTotalCount : %d , dwErrorCode %d",
               "CNVL720_MPToolDlg::vSetMainResultHeader", __LINE__, 0, 0, errno);
  }
}

// row is declared outside the try, so the log names the row being inserted when an exception came.
// Each row is labelled with its index and given row data 0.
void CNVL720_MPToolDlg::vSetMainResultItemTable() {
  int row = 0;
  try {
    m_ListCtrlResult.DeleteAllRowData();
    m_ListCtrlResult.DeleteAllItems();
    for (row = 0; row < kRows; ++row) {
      const int index = m_ListCtrlResult.InsertItem(row, Dec(row));
      m_ListCtrlResult.SetRowData(index, 0);
    }
  } catch (...) {
    LogMessage(1, "\r\n%s:%d: vSetMainResultItemTable: Idx/Max = [%d] , dwErrorCode %d",
               "CNVL720_MPToolDlg::vSetMainResultItemTable", __LINE__, row, errno);
  }
}

// Text past RESULT_CELL_TEXT_MAX characters is dropped. `colour` is a cell code that CellColour
// turns into a colour, not a colour itself.
void CNVL720_MPToolDlg::vShowResultItemTable(int row, uint8_t colour, int column,
                                             const std::string& text) {
  try {
    m_ListCtrlResult.SetCellColorAndText(row, column, CellColour(colour),
                                         text.substr(0, RESULT_CELL_TEXT_MAX));
  } catch (...) {
    LogMessage(1, "\r\n%s:%d: vUpdateResultItemTable: dwErrorCode : %d ",
               "CNVL720_MPToolDlg::vShowResultItemTable", __LINE__, errno);
  }
}

// An exception gives an empty string, which callers such as vMarkNotRunCells treat as ordinary
// cell text.
std::string CNVL720_MPToolDlg::strGetResultItemTable(int row, int column) {
  try {
    return m_ListCtrlResult.GetItemText(row, column);
  } catch (...) {
    LogMessage(1, "\r\n%s:%d: vUpdateResultItemTable: dwErrorCode : %d ",
               "CNVL720_MPToolDlg::strGetResultItemTable", __LINE__, errno);
    return {};
  }
}

// Only the per-run columns are blanked: 5 to 13 on Test, 2 and 6 to 10 on Upgrade, and 7 to 16 on
// the main page. The firmware version and bus, device and function cells stay on every page.
void CNVL720_MPToolDlg::vClearCtrlListHostInfoTable() {
  try {
    std::vector<int> columns;
    switch (ResultLayoutPage(m_nPage)) {
      case PAGE_TEST:
        for (int c = 5; c <= 13; ++c)
          columns.push_back(c);
        break;
      case PAGE_UPGRADE:
        columns = {2, 6, 7, 8, 9, 10};
        break;
      default:
        for (int c = 7; c <= 16; ++c)
          columns.push_back(c);
        break;
    }
    for (int row = 0; row < kRows; ++row)
      for (const int c : columns)
        vShowResultItemTable(row, CELL_NEUTRAL, c, "");
    // The outcome of a run whose cells are gone would speak of boards that may have been
    // replaced.
    std::lock_guard lock(m_csOutcome);
    m_RunOutcome = {};
  } catch (...) {
    LogMessage(1, "\r\n%s:%d: vClearCtrlListHostInfoTable: dwErrorCode : %d ",
               "CNVL720_MPToolDlg::vClearCtrlListHostInfoTable", __LINE__, errno);
  }
}

// Any cell in any row or column that still reads strDoing becomes a neutral strNotRun, so an item
// left in progress shows as not run; other cells are untouched.
void CNVL720_MPToolDlg::vMarkNotRunCells() {
  try {
    const int columns = m_ListCtrlResult.GetColumnCount();
    for (int row = 0; row < kRows; ++row)
      for (int column = 0; column < columns; ++column)
        if (strGetResultItemTable(row, column) == g_UiText.strDoing)
          vShowResultItemTable(row, CELL_NEUTRAL, column, g_UiText.strNotRun);
  } catch (...) {
    LogMessage(1, "\r\n%s:%d: dwErrorCode : %d ", "CNVL720_MPToolDlg::vMarkNotRunCells", __LINE__,
               errno);
  }
}

void CNVL720_MPToolDlg::vUpdateResultFixedItem(int position) {
  try {
    // A position outside the table names no record.
    if (position < 0 || position >= HOST_MAX) return;
    // The row comes from the record's ucIndex, not from `position`, so a record may land on a row
    // other than its own position.
    const HostInfo& h = g_Utility.m_HostInfo[position];
    const int row = h.ucIndex;
    auto put = [&](int column, const std::string& text) {
      vShowResultItemTable(row, CELL_NEUTRAL, column, text);
    };
    // Each page fills only its fixed columns, with the numbers ResultLayout gives them; for
    // example, on Upgrade the bus goes to column 3 and ucPcieLink, as hex, to column 8.
    switch (ResultLayoutPage(m_nPage)) {
      case PAGE_UPGRADE:
        put(1, h.strFWVersion);
        put(2, Hex2(h.ucSpiWrsr));
        put(3, Dec(h.ucBus));
        put(4, Dec(h.ucDevice));
        put(5, Dec(h.ucFunction));
        put(6, h.strSSID);
        put(7, h.strSVID);
        put(8, Hex2(h.ucPcieLink));
        break;
      case PAGE_TEST:
        put(1, h.strFWVersion);
        put(2, Dec(h.ucBus));
        put(3, Dec(h.ucDevice));
        put(4, Dec(h.ucFunction));
        break;
      default:
        put(1, h.strFWVersion);
        put(2, Dec(h.ucBus));
        put(3, Dec(h.ucDevice));
        put(4, Dec(h.ucFunction));
        put(5, h.strSSID);
        put(6, h.strSVID);
        break;
    }
  } catch (...) {
    LogMessage(1, "\r\n%s:%d: dwErrorCode : %d ", "CNVL720_MPToolDlg::vUpdateResultFixedItem",
               __LINE__, errno);
  }
}

void CNVL720_MPToolDlg::vUpdateAllMainResultSubItemTable() {
  try {
    vClearCtrlListHostInfoTable();
    // The host count is capped at HOST_MAX, so a larger count cannot index past m_HostInfo.
    const int count = std::min<int>(g_Utility.m_ucHostCount, HOST_MAX);
    for (int i = 0; i < count; ++i)
      vUpdateResultFixedItem(i);
  } catch (...) {
    LogMessage(1, "\r\n%s:%d:  bClearSubItemTable : %d , dwErrorCode : %d ",
               "CNVL720_MPToolDlg::vUpdateAllMainResultSubItemTable", __LINE__, 1, errno);
  }
}

// Builds one daily-log line per host record and appends them all in a single call to
// bAppendDailyLog.
void CNVL720_MPToolDlg::vWriteResultLog() {
  try {
    const LocalTime now = LocalTimeNow();
    const MpSettings& s = g_Ini.Settings();
    const uint8_t page = ResultLayoutPage(m_nPage);
    // The Upgrade page has no port columns (see app/daily_log.h).
    const bool ports_from_table = page != PAGE_UPGRADE;
    // The six port texts come from consecutive columns starting at this page's first port column.
    const int first_port =
        page == PAGE_TEST ? result_col::kTestFirstPort : result_col::kMainFirstPort;
    std::string lines;
    const int count = std::min<int>(g_Utility.m_ucHostCount, HOST_MAX);
    for (int i = 0; i < count; ++i) {
      DailyLogRow row;
      row.nPosition = i;
      row.pHost = &g_Utility.m_HostInfo[i];
      row.strSerial = s.szBarCode;
      row.bPortsFromTable = ports_from_table;
      // Whether each firmware item was part of this run comes from m_RunRequest[1], not from the
      // table.
      row.bUpdateInRun = (m_RunRequest[1] & ITEM_FW_UPDATE) != 0;
      row.bCheckInRun = (m_RunRequest[1] & ITEM_FW_CHECK) != 0;
      // Port texts are copied only when the page has port columns and bDailyLogReadsPorts accepts
      // the host; otherwise strPorts keeps its defaults.
      if (ports_from_table && bDailyLogReadsPorts(*row.pHost))
        for (int k = 0; k < 6; ++k)
          row.strPorts[k] = strGetResultItemTable(i, first_port + k);
      lines += strDailyLogLine(now, s, row);
    }
    if (!bAppendDailyLog(nvl::ProgramDir(), now, s.savelogBarCode_enable == 1, lines)) {
      // The run's outcome stands, but its record is lost: say so where the operator looks.
      const std::string path = nvl::JoinPath(nvl::ProgramDir(), strDailyLogFileName(now));
      // errno is read once, so the diagnostic log and the operator's message report the same code.
      const int error = errno;
      LogMessage(1, "\r\n%s:%d: daily log %s could not be written, dwErrorCode %d",
                 "CNVL720_MPToolDlg::vWriteResultLog", __LINE__, path.c_str(), error);
      nvl::ShowMessage("Daily log " + path + " could not be written (" + std::strerror(error) +
                       "): the results of this run are not in it.");
    }
  } catch (...) {
    // The log is a record of the run; failing to write it does not change the run's outcome.
  }
}

// Replaces any earlier record; the start time also seeds the run id.
void CNVL720_MPToolDlg::vBeginRunRecord(uint8_t page, uint8_t items) {
  auto r = std::make_unique<RunRecordInput>();
  r->start = std::chrono::system_clock::now();
  r->strRunId = strNewRunId(r->start);
  r->strToolVersion = kProgramVersion;
  char host_name[256] = {};
  // The buffer is zero-filled and one byte shorter is passed, so the name stays terminated even
  // when it is cut; on failure the host name stays empty.
  if (::gethostname(host_name, sizeof host_name - 1) == 0) r->strHostName = host_name;
  if (const char* station = std::getenv("NVLIO_STATION")) r->strStationFile = station;
  r->nPage = ResultLayoutPage(page);
  r->ucItems = items;
  r->run_trace = std::make_shared<nvl::BoardTrace>();
  const int count = std::min<int>(g_Utility.m_ucHostCount, HOST_MAX);
  for (int i = 0; i < count; ++i) {
    const HostInfo& h = g_Utility.m_HostInfo[i];
    // Slots marked HOST_INDEX_NONE get no board and no trace. Each kept board carries its
    // position, its host record and a trace of its own.
    if (h.ucIndex == HOST_INDEX_NONE) continue;
    r->boards.push_back({i, h, {}, std::make_shared<nvl::BoardTrace>()});
  }
  m_pRunRecord = std::move(r);
}

// Indexed by host position with HOST_MAX entries. Positions without a board, or all of them when
// no run record exists, hold empty pointers.
nvl::BoardTraces CNVL720_MPToolDlg::RunRecordTraces() const {
  nvl::BoardTraces traces(HOST_MAX);
  if (m_pRunRecord)
    for (const RunRecordInput::Board& b : m_pRunRecord->boards)
      traces[static_cast<size_t>(b.nPosition)] = b.trace;
  return traces;
}

void CNVL720_MPToolDlg::vWriteRunRecord(int32_t code) {
  // Taking the record out first means each run's record is handled at most once, even when it is
  // not written.
  const std::unique_ptr<RunRecordInput> r = std::move(m_pRunRecord);
  if (!r) return;
  // With the daily log off, the record is neither written nor queued.
  if (g_Ini.savelog_enable != 1) {
    // A station with a line database would otherwise miss its runs without a word.
    if (LineDb() != nullptr) {
      std::fprintf(stderr, "nvl7310-mptool: Line database: %s\n", kLineDbSaveLogOff);
      LogMessage(2, "\r\n%s:%d: Line database: %s (run %s)", "CNVL720_MPToolDlg::vWriteRunRecord",
                 __LINE__, kLineDbSaveLogOff, r->strRunId.c_str());
    }
    return;
  }
  try {
    const MpSettings& s = g_Ini.Settings();
    r->end = std::chrono::system_clock::now();
    r->nExitCode = code;
    r->bFirmwareItems = (r->ucItems & (ITEM_FW_UPDATE | ITEM_FW_CHECK)) != 0;
    if (r->bFirmwareItems) {
      // The file as the run's firmware stage named it (a run of Start takes the settings').
      r->strFirmwarePath = nvl::ResolveStationPath(s.fw_binary_name);
      std::ifstream in(r->strFirmwarePath, std::ios::binary);
      if (in) {
        // The whole file is read to hash it, and bFirmwareRead is false when a read error stopped
        // it part way. A file that cannot be opened leaves the size and hash at their defaults.
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        r->bFirmwareRead = !in.bad();
        r->nFirmwareSize = bytes.size();
        r->strFirmwareSha256 = strSha256Hex(bytes);
      }
      r->strExpectedVersion = g_Upgrade.strRunFirmwareVersion();
    }
    // IDs are expected only when a firmware item ran and subsys_enable is 1.
    r->bExpectIds = r->bFirmwareItems && s.subsys_enable == 1;
    // Always four lower-case hex digits: a parsed value of 0x1b21 gives "1b21", and 0x5 gives
    // "0005".
    r->strExpectedSvid = nvl::Format("%04x", ParseHexText(s.svid));
    r->strExpectedSsid = nvl::Format("%04x", ParseHexText(s.ssid));
    if (s.savelogBarCode_enable == 1) r->strSerial = s.szBarCode;
    // Each board's host record as it stands at the end of the run.
    for (RunRecordInput::Board& b : r->boards)
      b.after = g_Utility.m_HostInfo[b.nPosition];
    // The file name is derived from the local time at the end of the run, not at its start.
    const std::string path = nvl::JoinPath(nvl::ProgramDir(), strRunRecordFileName(LocalTimeNow()));
    std::string error;
    const std::string line = strRunRecordLine(*r);
    if (!bAppendRunRecord(path, line, error)) {
      // The run's outcome stands; its record is lost, and the station's operator is told.
      std::fprintf(stderr, "nvl7310-mptool: run record %s could not be written: %s\n", path.c_str(),
                   error.c_str());
      LogMessage(1, "\r\n%s:%d: run record %s could not be written: %s",
                 "CNVL720_MPToolDlg::vWriteRunRecord", __LINE__, path.c_str(), error.c_str());
    }
    // The outbox takes the record even when the day's file did not: it is the same record.
    vQueueRunRecord(*r, line);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nvl7310-mptool: run record not written: %s\n", e.what());
  }
}

// Load is tried only on the first call; if it returns null, this and every later call return null
// without trying again. Forwards with no error are logged at level 4 and the others at level 1.
nvl::linedb::Station* CNVL720_MPToolDlg::LineDb() {
  std::call_once(m_LineDbLoad, [this] {
    m_pLineDb = nvl::linedb::Station::Load(nvl::ProgramDir());
    if (!m_pLineDb) return;
    m_pLineDb->ReadStatus();
    // Every forward's outcome, the window's in the background too, is in the diagnostic log.
    m_pLineDb->SetForwardSink(
        [](const nvl::linedb::ForwardReport& report, const std::string& line) {
          LogMessage(report.error.empty() ? 4 : 1, "\r\n%s:%d: %s", "CNVL720_MPToolDlg::LineDb",
                     __LINE__, line.c_str());
        });
  });
  return m_pLineDb.get();
}

std::string CNVL720_MPToolDlg::strLineDbStatus() {
  nvl::linedb::Station* db = LineDb();
  if (!db) return {};
  // With the daily log off, the status carries the reason no runs reach the database.
  return g_Ini.savelog_enable == 1 ? db->StatusLine() : db->StatusLine() + "; " + kLineDbSaveLogOff;
}

void CNVL720_MPToolDlg::vQueueRunRecord(const RunRecordInput& r, const std::string& line) {
  nvl::linedb::Station* db = LineDb();
  if (!db) return;
  std::string error;
  // A false return means the record is not queued: the queued flag is left as it was and nothing
  // is forwarded.
  if (!db->Queue(r.strRunId, r.strHostName, line, error)) {
    // The run's outcome stands; the record is still in the day's file for a later import.
    std::fprintf(stderr, "nvl7310-mptool: run record %s not queued for the line database: %s\n",
                 r.strRunId.c_str(), error.c_str());
    LogMessage(1, "\r\n%s:%d: run record %s not queued for the line database: %s",
               "CNVL720_MPToolDlg::vQueueRunRecord", __LINE__, r.strRunId.c_str(), error.c_str());
    return;
  }
  // A true return may still carry a note in `error`; it is reported at level 2 and the record
  // counts as queued.
  if (!error.empty()) {
    // Kept beside the outbox, which another process holds: said, not silent.
    std::fprintf(stderr, "nvl7310-mptool: run record %s: %s\n", r.strRunId.c_str(), error.c_str());
    LogMessage(2, "\r\n%s:%d: run record %s: %s", "CNVL720_MPToolDlg::vQueueRunRecord", __LINE__,
               r.strRunId.c_str(), error.c_str());
  }
  // The flag tells vForwardAtTheEnd that there is something to send.
  m_bLineDbQueued = true;
  // A process that ends with its run forwards at its end, after its code is out.
  if (!bEndsWithItsRun()) db->ForwardInBackground();
}

void CNVL720_MPToolDlg::vForwardAtTheEnd() {
  // Nothing is forwarded when no record was queued, a stop was asked, or no line database was
  // loaded. The status line is printed after ForwardNow returns, so it shows the state after the
  // forward.
  if (!m_bLineDbQueued || m_bStopAsked || !m_pLineDb) return;
  m_pLineDb->ForwardNow();
  // Standard output is the station script's; the line database's line goes to standard error.
  std::fprintf(stderr, "nvl7310-mptool: %s\n", m_pLineDb->StatusLine().c_str());
}
