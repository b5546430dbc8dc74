// The firmware upgrade runner and its workers (see firmware/upgrade.h).
#include "firmware/upgrade.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "config/ini.h"
#include "discovery/device_info.h"
#include "discovery/pci_scan.h"
#include "discovery/utility.h"
#include "firmware/spi_flash.h"
#include "hw/interctl.h"
#include "platform/clock.h"
#include "platform/diag_log.h"
#include "platform/message_sink.h"
#include "platform/station_path.h"
#include "platform/text.h"
#include "porttest/usb_scan.h"

// The process-wide runner that the header declares extern; its destructor ends any run still in
// progress when the program exits.
Upgrade g_Upgrade;

namespace {

// Prefixes for log and message lines, naming the function that writes each line.
constexpr const char* kRunner = "Upgrade::RunFirmwareUpgrade";
constexpr const char* kWorker = "Upgrade::FWThreadFun";
constexpr const char* kProgram = "Upgrade::Firmware_Upgrade";

// The upgrade page has its own update column, and every other page uses the main page's update
// column.
int UpdateColumn(uint8_t page) {
  return page == PAGE_UPGRADE ? result_col::kUpgradeUpdate : result_col::kMainUpdate;
}
// Only the upgrade page has a separate check column. On any other page a check verdict goes to the
// main update column and so overwrites the update verdict there.
int CheckColumn(uint8_t page) {
  return page == PAGE_UPGRADE ? result_col::kUpgradeCheck : result_col::kMainUpdate;
}

// Writes to the console only in silent mode, for example "Host[2],[FW Update ]--> [PASS]!!"; with
// a window it does nothing.
void PrintResult(bool silent, int index, const char* item, bool pass) {
  if (silent) std::printf("Host[%d],[%s]--> [%s]!!\r\n", index, item, pass ? "PASS" : "FAIL");
}

// The identity a worker read into its own copy, into the shared record.
void CopyIdentity(const HostInfo& from, HostInfo& to) {
  // Only the identity fields are copied; the shared record's results, bus location and firmware
  // file name are left for the caller to set.
  to.ucChipType = from.ucChipType;
  to.strFWVersion = from.strFWVersion;
  to.strSSID = from.strSSID;
  to.strSVID = from.strSVID;
  to.ucPcieLink = from.ucPcieLink;
  to.ucSpiWrsr = from.ucSpiWrsr;
}

// Zero-padded lowercase hex: 0x1a2 gives "01a2". A value above 0xffff gives more than four digits.
std::string Hex4(uint32_t value) {
  return nvl::Format("%04x", value);
}

}  // namespace

// Ends any run still in progress and joins the page's runner thread before the object goes away.
Upgrade::~Upgrade() {
  vStopFWThreads();
}

// Checking bEnded and publishing happen in one hold of csPublish. The runner sets bEnded under the
// same lock, so each verdict lands entirely before the run closes or not at all.
template <typename F>
bool Upgrade::bPublishVerdict(UpgradeRun& run, const nvl::TracedItemTimer& timer, int code,
                              F&& publish) {
  {
    std::lock_guard lock(run.csPublish);
    if (!run.bEnded) {
      publish();
      timer.Done(code);
      return true;
    }
  }
  // The run ended first (time limit) and failed the host: the record says so too.
  timer.Done(ERR_FLASH_STOPPED);
  return false;
}

// m_pWindow must be set before a run starts, because this function and the workers call through
// it.
void Upgrade::vShow(const std::string& window_text, const std::string& console_text) {
  if (m_pWindow->bSilent()) {
    std::fputs(console_text.c_str(), stdout);
    std::fflush(stdout);
  } else {
    nvl::ShowMessage(window_text);
  }
}

// The lock is taken through const_cast because this method is const and m_csRuns is not. With no
// run, or an index outside 0..HOST_MAX-1, it reports FW_SLOT_RUNNING (0).
uint8_t Upgrade::ucSlotState(int index) const {
  std::lock_guard lock(const_cast<std::mutex&>(m_csRuns));
  if (!m_pRun || index < 0 || index >= HOST_MAX) return FW_SLOT_RUNNING;
  return m_pRun->slots[index].ucState.load();
}

// Copied under m_csRuns so that a new run replacing m_pRun cannot race this read.
std::string Upgrade::strRunFirmwareVersion() const {
  std::lock_guard lock(const_cast<std::mutex&>(m_csRuns));
  return m_pRun ? m_pRun->file.m_strFileFWVersion : std::string();
}

// Clears the pending stop so that a stop asked for earlier does not make the next run start
// stopped. The three flags are atomics and are cleared outside the lock.
void Upgrade::vResetRunState() {
  {
    std::lock_guard lock(m_csRuns);
    m_pRun.reset();  // its workers, if any are left, keep their own state alive
    m_bStopPending = false;
  }
  m_bAllDone = 0;
  m_bAllUpdated = 0;
  m_bAllChecked = 0;
}

void Upgrade::vRequestSafeStop() {
  std::lock_guard lock(m_csRuns);
  m_bStopPending = true;  // a run not begun yet begins stopped
  // A run in progress sees the stop through its atomic bSafeStop. Firmware_Upgrade checks it
  // before it starts a board, and Update_Firmware receives a pointer to it.
  if (m_pRun) m_pRun->bSafeStop = true;
}

// Takes its own shared_ptr under m_csRuns so the run stays alive while it is stopped, even if
// vResetRunState drops m_pRun meanwhile. It closes the results first and only then requests the
// hard stop, so a worker woken by the stop cannot publish.
void Upgrade::vStopFWThreads() {
  std::shared_ptr<UpgradeRun> run;
  {
    std::lock_guard lock(m_csRuns);
    run = m_pRun;
  }
  if (run) {
    {
      std::lock_guard lock(run->csPublish);
      run->bEnded = true;
    }
    run->stop.request_stop();
  }
  vJoinPageRun();
}

// Joins only when the thread is joinable, so a second call, or a call with no button run, does
// nothing.
void Upgrade::vJoinPageRun() {
  if (m_PageRunner.joinable()) m_PageRunner.join();
}

// The found flag is cleared before the scan so that the result reflects this scan only.
bool Upgrade::bCheckConnectedUSBDevice() {
  g_UsbScan.m_bUsbDeviceFound = 0;
  g_UsbScan.ScanUsbDevices();
  return g_UsbScan.m_bUsbDeviceFound != 0;
}

// The caller holds csPublish. clear_check false keeps the host's check result, for example when
// the config ROM could not be built.
void Upgrade::vFailUnfinishedHost(UpgradeRun& run, int index, const char* text, bool clear_check) {
  run.slots[index].ucState = FW_SLOT_FINISHED;
  HostInfo& h = g_Utility.m_HostInfo[index];
  h.ucFwUpdateResult = 0;
  if (clear_check) h.ucFwCheckResult = 0;
  h.strFWFileName.clear();
  m_pWindow->vShowResultItemTable(index, CELL_FAIL, UpdateColumn(run.slots[index].ucPage), text);
}

// Every host FAIL in its update column; the run is over.
bool Upgrade::bEndEarly(UpgradeRun& run, int count, bool clear_check) {
  {
    // Fails all count hosts, since no worker was started yet. Setting bEnded stops later
    // publishes, m_bAllDone tells pollers the run is over, and the function always returns false
    // so callers can return its value directly.
    std::lock_guard lock(run.csPublish);
    for (int i = 0; i < count; ++i)
      vFailUnfinishedHost(run, i, "FAIL", clear_check);
    run.bEnded = true;
  }
  m_bAllDone = 1;
  return false;
}

// The bound is in station milliseconds multiplied by nvl::Clock::TimeScale(). The predicate makes
// the wait return as soon as nRunning reaches 0. A bound that is zero or negative returns at once
// with the predicate's value.
bool Upgrade::bWaitForWorkers(UpgradeRun& run, int64_t bound_ms) {
  std::unique_lock lock(run.csExit);
  const auto bound = std::chrono::duration<double, std::milli>(static_cast<double>(bound_ms) *
                                                               nvl::Clock::TimeScale());
  return run.cvExit.wait_for(lock, bound, [&] { return run.nRunning == 0; });
}

// The order matters: the safe stop first, then up to kUpgradeProtectGraceMs while the workers' IO
// is still served so a flash can be protected again, then the hard stop, and last the join. At
// worst this takes 10000 + 5000 station ms.
void Upgrade::vStopWorkers(UpgradeRun& run) {
  run.bSafeStop = true;
  bWaitForWorkers(run, kUpgradeProtectGraceMs);
  run.stop.request_stop();
  vEndRun(run);
}

// Every joinable thread must be joined or detached before clear(), because destroying a joinable
// std::thread terminates the program. A detached worker keeps the run alive through its own
// shared_ptr.
void Upgrade::vEndRun(UpgradeRun& run) {
  const bool all_left = bWaitForWorkers(run, kUpgradeJoinBoundMs);
  for (auto& t : run.workers) {
    if (!t.joinable()) continue;
    // A worker that has not left within the bound is let go: it holds its run's state, is
    // refused every IO call and can publish nothing any more.
    if (all_left) {
      t.join();
    } else {
      t.detach();
    }
  }
  run.workers.clear();
}

// Only the exact text "1" selects polling: "true" or "1 " give the fixed waits. The runner calls
// this once per run, so a change in the middle of a run has no effect on that run.
FlashWaits StationFlashWaits() {
  const char* value = std::getenv(kFlashStatusPollVariable);
  return value != nullptr && std::string(value) == "1" ? FlashWaits::kStatusPoll
                                                       : FlashWaits::kFixed;
}

bool Upgrade::RunFirmwareUpgrade(uint8_t page, uint8_t items, const nvl::BoardTraces& traces) {
  // Each call gets fresh run state. Installing it under m_csRuns gives it the next id and starts
  // it stopped if a safe stop is pending.
  auto run = std::make_shared<UpgradeRun>();
  run->traces = traces;
  run->bParallel = g_Ini.parallel_boards_enable == 1;
  run->flashWaits = StationFlashWaits();
  {
    std::lock_guard lock(m_csRuns);
    run->nRunId = ++m_nLastRunId;
    run->bSafeStop = m_bStopPending;
    // Replaces the previous run; that run's workers still hold their own shared_ptr to it.
    m_pRun = run;
  }
  // All HOST_MAX slots get the page and items, including slots past count, which stay RUNNING but
  // are never counted.
  for (auto& slot : run->slots) {
    slot.ucPage = page;
    slot.ucItems = items;
  }
  // A host count above HOST_MAX is cut to HOST_MAX.
  const int count = std::min<int>(g_Utility.m_ucHostCount, HOST_MAX);
  try {
    // 1. No USB device may hang below the hosts while they are flashed.
    if (g_Ini.check_downstream_usb_enable == 1) {
      const int64_t since = nvl::Clock::NowMs();
      while (bCheckConnectedUSBDevice()) {
        vShow(kUsbDeviceConnectedText, std::string(kUsbDeviceConnectedText) + "\r\n");
        // Nobody closes a box on an unattended run: it gives up with the run's time limit.
        const bool unattended = m_pWindow->bCmdLine();
        // A run with a window keeps showing the box until the device is removed or a safe stop is
        // requested; only a command-line run gives up at the time limit.
        if (run->bSafeStop || (unattended && nvl::Clock::NowMs() - since > kUpgradeTimeLimitMs))
          return bEndEarly(*run, count, true);
        nvl::Clock::SleepMs(kUsbDeviceLookAgainMs);
      }
    }

    // 2. and 3. The firmware file.
    const std::string name = m_pWindow->bRunFromMain() ? g_Ini.fw_binary_name : m_strComboFirmware;
    const std::string path = nvl::ResolveStationPath(name);
    g_FirmwareFile.m_strConfigRomPath = path;
    nvl::fw::FirmwareFile file;
    int rc = nvl::fw::LoadFirmwareFile(path, file);
    if (rc != 0) {
      vShow(nvl::Format("\r\n%s:%d:Open Frimware bin file Failed!!strFwFullName[%s], (%d)\n",
                        kRunner, __LINE__, path.c_str(), rc),
            nvl::Format("Open Frimware bin file Failed!![%s], (%d)\n", path.c_str(), rc));
      return bEndEarly(*run, count, true);
    }

    // 4. Its version.
    uint8_t version[FW_VERSION_LENGTH] = {};
    rc = g_FirmwareFile.Get_Version_From_File(file.buffer.data(), file.dwFileLength, version);
    if (rc != 0) {
      LogMessage(1, "\r\n%s:%d: Get_Version_From_File Failed!!(%d)\n", kRunner, __LINE__, rc);
      vShow(nvl::Format("\r\n%s:%d:Get_Version_From_File Failed!!(%d)\n", kRunner, __LINE__, rc),
            nvl::Format("Get_Version_From_File Failed!!(%d)\n", rc));
      return bEndEarly(*run, count, true);
    }

    // 5. The config ROM file the workers program.
    g_FirmwareFile.m_strFileFWVersion = strFormatFirmwareVersion(version);
    if (!nvl::fw::vCreateConfigRomFile(file.buffer.data(), file.dwFileLength, m_ConfigRomOptions)) {
      LogMessage(1, "\r\n%s:%d:   vCreateConfigRomFile Failed!!", kRunner, __LINE__);
      vShow("vCreateConfigRomFile Failed!!\n", "vCreateConfigRomFile Failed!!\r\n");
      // clear_check false: a failure here leaves every host's earlier check result unchanged.
      return bEndEarly(*run, count, false);
    }
    // A copy of the global state, so each worker reads a value that the next run's loading cannot
    // change.
    run->file = g_FirmwareFile.State();
    run->strFirmwarePath = path;

    // 6. One worker per host.
    for (int i = 0; i < count; ++i) {
      FWThreadSlot& slot = run->slots[i];
      // A host with no index gets no worker, and its ABSENT slot counts as finished in the wait
      // loop.
      if (g_Utility.m_HostInfo[i].ucIndex == HOST_INDEX_NONE) {
        slot.ucState = FW_SLOT_ABSENT;
        continue;
      }
      slot.strFWPath = run->file.m_strConfigRomPath;
      slot.ucHostIndex = static_cast<uint8_t>(i);
      slot.ucState = FW_SLOT_RUNNING;
      {
        // nRunning is raised before the thread exists, so the worker's decrement can never come
        // before its increment and the count cannot reach 0 while a worker is still starting.
        std::lock_guard lock(run->csExit);
        ++run->nRunning;
      }
      run->workers.emplace_back(&Upgrade::FWThreadFun, this, run, i);
    }

    // 7. Wait for them.
    const bool update = g_Ini.fw_update_enable == 1;
    const bool check = g_Ini.fw_check_enable == 1;
    const int64_t start = nvl::Clock::NowMs();
    for (;;) {
      // With fixed waits the runner looks every kUpgradePollMs. With polling, the wait for the
      // workers' exit is bounded by the rest of the time limit, so the last worker to leave wakes
      // the runner at once.
      if (run->flashWaits == FlashWaits::kFixed) {
        nvl::Clock::SleepMs(kUpgradePollMs);
      } else {
        // Polling: woken by the last worker as it leaves (or at the time limit).
        bWaitForWorkers(*run, kUpgradeTimeLimitMs + 1 - (nvl::Clock::NowMs() - start));
      }
      // Counted under csPublish so that slot states and results are read consistently with the
      // workers' publishes.
      int finished = 0, updated = 0, checked = 0;
      {
        std::lock_guard lock(run->csPublish);
        for (int i = 0; i < count; ++i) {
          const uint8_t state = run->slots[i].ucState;
          if (state == FW_SLOT_FINISHED || state == FW_SLOT_ABSENT) ++finished;
          if (update && g_Utility.m_HostInfo[i].ucFwUpdateResult == 1) ++updated;
          if (check && g_Utility.m_HostInfo[i].ucFwCheckResult == 1) ++checked;
        }
      }
      // Example: four hosts, one ABSENT and three FINISHED, gives finished 4 and the run ends.
      // updated and checked count every record up to count, the absent host's included, so an
      // absent host with a result other than 1 keeps m_bAllUpdated or m_bAllChecked at 0.
      if (finished == count) {
        if (updated == count) m_bAllUpdated = 1;
        if (checked == count) m_bAllChecked = 1;
        {
          // Results close before the join, so a worker still inside its publish finishes it first
          // and nothing publishes after.
          std::lock_guard lock(run->csPublish);
          run->bEnded = true;
        }
        vEndRun(*run);
        m_bAllDone = 1;
        return true;
      }
      // The limit is measured from the start of the wait; the USB and file steps before it are not
      // included.
      if (nvl::Clock::NowMs() - start > kUpgradeTimeLimitMs) break;
    }

    // 8. Time limit.  The results close first: a late worker publishes nothing any more, and a
    // host whose worker has not finished reads FAIL everywhere, whatever it published before.
    {
      std::lock_guard lock(run->csPublish);
      run->bEnded = true;
      for (int i = 0; i < count; ++i) {
        // Only hosts whose worker is still running are failed; a finished host keeps the verdict
        // its worker published.
        if (run->slots[i].ucState != FW_SLOT_RUNNING) continue;
        vFailUnfinishedHost(*run, i, "Fail", true);
        if (items & ITEM_FW_CHECK)
          m_pWindow->vShowResultItemTable(i, CELL_FAIL, CheckColumn(page), "Fail");
      }
    }
    vShow("Firmware Update Time Out, Fail!!!", "Firmware Update Time Out, Fail!!!\r\n");
    vStopWorkers(*run);
    m_bAllDone = 1;
    return false;
  } catch (const std::exception&) {
    // Any exception from the steps above, such as a thread that fails to start, ends here. Workers
    // already started are stopped the same way as at the time limit.
    LogMessage(1, "\r\n%s:%d:  dwErrorCode %d", kRunner, __LINE__, errno);
    {
      std::lock_guard lock(run->csPublish);
      run->bEnded = true;
    }
    vStopWorkers(*run);
    m_bAllDone = 1;
    return false;
  }
}

// run_ptr is a copy taken for this thread, so the run stays alive however long the worker outlives
// its runner. StopScope binds the run's stop token to this thread's nvl::Clock calls.
void Upgrade::FWThreadFun(std::shared_ptr<UpgradeRun> run_ptr, int index) {
  UpgradeRun& run = *run_ptr;
  nvl::StopScope scope(run.stop.get_token());
  nvl::BoardTraceScope trace_scope(nvl::TraceAt(run.traces, index));
  FWThreadSlot& slot = run.slots[index];
  const bool silent = m_pWindow->bSilent();
  const uint8_t page = slot.ucPage;
  const bool polled = run.flashWaits == FlashWaits::kStatusPoll;
  try {
    // The worker works on its own copy of the host record and writes back to the shared one only
    // in a publish.
    HostInfo host;
    {
      std::lock_guard lock(run.csPublish);
      host = g_Utility.m_HostInfo[index];
    }
    if (silent) {
      std::printf("Target Host[%d] > Bus:0x%02X Device:0x%02X Function:0x%02X\r\n", index,
                  host.ucBus, host.ucDevice, host.ucFunction);
    }
    bool end = false;
    if (slot.ucItems & ITEM_FW_UPDATE) {
      const nvl::TracedItemTimer timer("fw_update");
      int rc = -1;
      // On a device-type or chip-type mismatch nothing is flashed and rc stays -1, so the update
      // reads FAIL.
      if (host.ucDeviceType != run.file.m_bFWDeviceType) {
        LogMessage(1,
                   "\r\n%s:%d:  Device Type(%X) is not equal to Firmware Type(%X) , dwErrorCode %d",
                   kWorker, __LINE__, host.ucDeviceType, run.file.m_bFWDeviceType, errno);
      } else if (host.ucChipType != run.file.m_bFWChipType) {
        LogMessage(1,
                   "\r\n%s:%d:  Chip Type(%X) is not equal to Firmware Type(%X) , dwErrorCode %d",
                   kWorker, __LINE__, host.ucChipType, run.file.m_bFWChipType, errno);
      } else {
        rc = Firmware_Upgrade(run, index, slot.strFWPath);
        if (rc != 0) {
          LogMessage(1, "\r\n%s:%d: FWThreadFun: Firmware_Upgrade Failed , dwErrorCode %d", kWorker,
                     __LINE__, rc);
        } else {
          // Polling: the update's restart waited until the controller answers again.
          if (!polled) nvl::Clock::SleepMs(kUpgradeAfterFlashMs);
          // Re-reads the identity into the worker's copy; the copy reaches the shared record only
          // with a PASS.
          g_Discovery.UpdateDeviceInfo(host, g_Ini.spi_wrsr_ver, host.ucDeviceType);
        }
      }
      if (!polled) nvl::Clock::SleepMs(kUpgradeAfterUpdateMs);
      // A flash that succeeded but whose worker was hard-stopped still reads FAIL.
      const bool pass = rc == 0 && !nvl::Clock::StopRequested();
      const bool last = !pass || !(slot.ucItems & ITEM_FW_CHECK);
      // The record's code is 0 on PASS, rc when the update failed, and -1 when rc was 0 but a stop
      // came.
      const bool published = bPublishVerdict(run, timer, pass ? 0 : (rc != 0 ? rc : -1), [&] {
        HostInfo& shared = g_Utility.m_HostInfo[index];
        if (pass) {
          CopyIdentity(host, shared);
          m_pWindow->vShowResultItemTable(index, CELL_PASS, UpdateColumn(page), "PASS");
          m_pWindow->vUpdateResultFixedItem(index);
          shared.ucFwUpdateResult = 1;
          shared.strFWFileName = run.strFirmwarePath;
        } else {
          m_pWindow->vShowResultItemTable(index, CELL_FAIL, UpdateColumn(page), "FAIL");
          m_pWindow->vShowResultItemTable(index, CELL_FAIL, CheckColumn(page), "FAIL");
          shared.ucFwUpdateResult = 0;
          shared.strFWFileName.clear();
        }
        PrintResult(silent, index, "FW Update ", pass);
        if (last) slot.ucState = FW_SLOT_FINISHED;
      });
      // A run that ended before this verdict has failed the host: no check after it.
      end = !pass || !published;
    }
    if (!end && (slot.ucItems & ITEM_FW_CHECK)) {
      const nvl::TracedItemTimer timer("fw_check");
      // Reads the identity again after the update; its result decides both the code and whether
      // the identity is copied.
      const int rc = g_Discovery.UpdateDeviceInfo(host, g_Ini.spi_wrsr_ver, host.ucDeviceType);
      const std::string ssid = Hex4(ParseHexText(g_Ini.ssid));
      const std::string svid = Hex4(ParseHexText(g_Ini.svid));
      // A failed re-read leaves the identity read before the update: never compared as current.
      const bool version_ok =
          nvl::EqualsIgnoringCase(host.strFWVersion, run.file.m_strFileFWVersion);
      const bool ids_ok =
          g_Ini.subsys_enable != 1 || (nvl::EqualsIgnoringCase(host.strSSID, ssid) &&
                                       nvl::EqualsIgnoringCase(host.strSVID, svid));
      const bool pass = rc == 0 && version_ok && ids_ok;
      // The record's code: the re-read's failure, else the command line's codes for a differing
      // version (-2) or differing IDs (-10).
      const int code = rc != 0 ? rc : !version_ok ? -2 : !ids_ok ? -10 : 0;
      bPublishVerdict(run, timer, code, [&] {
        HostInfo& shared = g_Utility.m_HostInfo[index];
        if (rc == 0) CopyIdentity(host, shared);
        if (pass) {
          m_pWindow->vShowResultItemTable(index, CELL_PASS, CheckColumn(page), "PASS");
          m_pWindow->vUpdateResultFixedItem(index);
          shared.ucFwCheckResult = 1;
        } else {
          m_pWindow->vShowResultItemTable(index, CELL_FAIL, CheckColumn(page), "FAIL");
          shared.ucFwCheckResult = 0;
        }
        PrintResult(silent, index, "FW Check ", pass);
        slot.ucState = FW_SLOT_FINISHED;
      });
      if (!pass) {
        LogMessage(1, "\r\n%s:%d: FWThreadFun: Firmware Check Failed , dwErrorCode %d", kWorker,
                   __LINE__, rc);
      }
    }
  } catch (const std::exception&) {
    LogMessage(1, "\r\n%s:%d: FWThreadFun Failed,  dwErrorCode %d", kWorker, __LINE__, errno);
  }
  // Set again unconditionally so that an exception, or a publish refused after the run ended,
  // still leaves the slot FINISHED.
  slot.ucState = FW_SLOT_FINISHED;
  {
    // The decrement happens under csExit and the notify after it, which wakes bWaitForWorkers to
    // test nRunning again.
    std::lock_guard lock(run.csExit);
    --run.nRunning;
  }
  run.cvExit.notify_all();
}

// Without parallel boards, the unique_lock holds the run's upgrade lock until return, so the next
// worker starts only after this board's whole flash, including any re-protect below.
int Upgrade::Firmware_Upgrade(UpgradeRun& run, int index, const std::string& image_path) {
  std::unique_lock lock(run.csUpgrade, std::defer_lock);
  if (!run.bParallel) nvl::LockInTurn(lock);
  // A stop that came while this worker waited for its turn: nothing was begun on its board, so
  // nothing is done to it (not even the unprotect and protect of an update that stops at once).
  if (run.bSafeStop || nvl::Clock::StopRequested()) {
    LogMessage(1, "\r\n%s:%d:   ucTargetNumber[%d], run stopped before this board was begun",
               kProgram, __LINE__, index);
    return ERR_FLASH_STOPPED;
  }
  if (!CIni::IsFileAccessible(image_path, true)) return -1;
  HostInfo host;
  {
    std::lock_guard publish(run.csPublish);
    host = g_Utility.m_HostInfo[index];
  }
  // The buffer is the length recorded in the run's file state, zero-filled. If that allocation
  // fails, the function returns -8.
  const uint32_t length = run.file.m_dwFWFileLength;
  std::vector<uint8_t> image;
  uint32_t read = 0;
  try {
    image.assign(length, 0);
  } catch (const std::bad_alloc&) {
    return -8;
  }
  int rc = nvl::fw::ReadImageFile(image_path, image, read);
  if (rc != 0) {
    LogMessage(1, "\r\n%s:%d:   Open Frimware bin file Failed!!strFwFullName[%s], (%d)\n", kProgram,
               __LINE__, image_path.c_str(), rc);
    return rc;
  }
  // An empty part record means the flash was not identified; nothing more is done to the board and
  // the function returns -1.
  const SpiRomPart part = g_SpiFlash.Init_SPIRom(host, run.flashWaits);
  if (bSpiRomPartEmpty(part)) {
    LogMessage(1, "\r\n%s:%d:   ucTargetNumber[%d], SPI -RoM Initial Failed...", kProgram, __LINE__,
               index);
    return -1;
  }
  if (nvl::BoardTrace* trace = nvl::CurrentBoardTrace())
    trace->SetFlashPart(std::string(part.szVendor) + " " + part.szPartName);
  // Identification unprotected the flash: a board this update refuses (a family B image needs
  // 128 KB, an image longer than the flash) is protected again before it is left.
  const bool fits =
      run.file.m_bFWDeviceType != FW_DEVICE_TYPE_B || nvl::fw::FlashSize(part) >= 0x20000;
  // Update_Firmware receives a pointer to bSafeStop so that it can check the flag between flash
  // commands.
  rc = fits ? g_SpiFlash.Update_Firmware(index, host, part, image.data(), length, &run.bSafeStop,
                                         run.flashWaits)
            : -1;
  // Re-protects the flash when the size test failed or Update_Firmware returned
  // ERR_INVALID_PARAMETER. The protect's own result is only logged; rc is returned unchanged.
  if (!fits || rc == ERR_INVALID_PARAMETER) {
    const int protect_rc = g_SpiFlash.Protect_SPIRom(host, 1, run.flashWaits);
    LogMessage(1, "\r\n%s:%d:   ucTargetNumber[%d], the image does not fit this flash; %s (%d)",
               kProgram, __LINE__, index,
               protect_rc == 0 ? "the flash is protected again" : "protecting it again failed",
               protect_rc);
  }
  // The host's results are its worker's to publish, with its verdict.
  return rc;
}
