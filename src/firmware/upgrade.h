// Upgrade: the firmware upgrade runner and the state of the upgrade page.
//
// RunFirmwareUpgrade loads the firmware file, builds the config ROM file from it and the station's
// settings, starts one worker per host and waits for them, at most 200 seconds.  A worker
// (FWThreadFun) programs its host's flash under the upgrade lock (Firmware_Upgrade, one host at a
// time), re-reads the host's identity and checks version and IDs outside the lock.  Results go to
// the host records (ucFwUpdateResult, ucFwCheckResult), the result cells (through RunWindow) and,
// in silent mode, the console.
//
// Runs and workers.  Every run has its own state (UpgradeRun): an identity, its slots, its
// upgrade lock and the stop of its workers; each worker owns its board's job (host copy, image
// buffer, part record) and reads the firmware file state as a value handed to it at its start.
// What a worker publishes (cells, host results, the host's identity and firmware file name) it
// publishes with its own verdict of the item, under its run's publish lock and only while its
// run has not been ended; its last verdict and the mark that it finished go in one publish.  So
// a worker that was stopped at the time limit and wakes late never touches a later run, and its
// IO calls are refused (nvl::Clock stop token), so it sends no further flash command either.
// Flashing a board publishes nothing by itself: a flash that ends just before the time limit
// followed by a worker that does not finish in time reads FAIL, never PASS.
//
// Decisions of this implementation (also in docs/command-line.md):
//   - Time limit: the runner closes the run's results at once: every host whose worker has not
//     finished reads FAIL everywhere (update cell "Fail", and the check cell when the check is an
//     item; ucFwUpdateResult and ucFwCheckResult 0; no firmware file, since the tool has not seen
//     the board's programming through).  Then it stops the late workers in two steps: first the
//     safe stop below, with a grace of kUpgradeProtectGraceMs for a flash being written to be
//     protected again while its IO is still served; then the hard stop, which refuses their IO.
//     It returns false; each run has its own upgrade lock, so the next run never waits for a
//     stopped worker.  A run thus ends at most kUpgradeProtectGraceMs + kUpgradeJoinBoundMs
//     after its limit.
//   - Safe stop (vRequestSafeStop, SIGTERM/SIGINT during a run, or the time limit): a worker
//     programming its board ends at the next point between two mailbox commands of its flash
//     steps (see firmware/spi_flash.h), the flash is protected again, its host reads FAIL.  A
//     worker still waiting for the upgrade lock does nothing to its board (no identification,
//     unprotect or protect) and its host reads FAIL.
//   - "Found a USB Device Connected , Please Remove it !!": in command-line mode nobody closes a
//     box, so the text is printed and the tree looked at again every second, at most for the
//     200-second limit; then every host reads FAIL and the run returns false.  With a window the
//     box is shown again after each close.
//   - Boards in parallel (the station setting parallel_boards_enable=1): the workers program their
//     flashes at the same time instead of one after another; the run's upgrade lock is not taken.
//     Every board has its own microcontroller and flash, and a worker shares nothing with
//     another but the run's publish lock.  The setting is read once, when the run starts.
//   - Flash status polling (the station's environment variable NVL_FLASH_STATUS_POLL=1, read
//     once when the run starts; docs/flash-status-polling.md): every worker programs its flash
//     with FlashWaits::kStatusPoll (firmware/spi_flash.h) instead of the fixed waits.  It lives
//     outside the settings file because that file already holds the 30 lines a load accepts
//     when boards in parallel is on.  With it on, the worker leaves out the 500 ms after the
//     flash and the 250 ms after the update (the update's restart waited until the controller
//     answers again), and the runner waits on its workers' exit (cvExit) instead of looking at
//     them every kUpgradePollMs: it learns the last one left at once.  Off, both stay as they
//     were.
//   - The check fails when the re-read of the device information fails (the old identity would
//     otherwise be compared), and the host's firmware file (strFWFileName, the daily log's
//     "UpdateFWFile") is set with its worker's PASS of the update and cleared with a FAIL, so
//     the daily log names a file only beside a PASS of this run.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "config/firmware_list.h"
#include "discovery/run_window.h"
#include "firmware/config_rom.h"
#include "firmware/fw_image.h"
#include "firmware/spi_flash.h"
#include "hw/host_info.h"
#include "platform/board_trace.h"

inline constexpr uint8_t ITEM_FW_UPDATE = 0x10;
inline constexpr uint8_t ITEM_FW_CHECK = 0x20;

// Slot states.
inline constexpr uint8_t FW_SLOT_RUNNING = 0;
inline constexpr uint8_t FW_SLOT_FINISHED = 1;
inline constexpr uint8_t FW_SLOT_ABSENT = 2;

// The parameter block of one worker.
struct FWThreadSlot {
  std::string strFWPath;
  uint8_t ucHostIndex = 0;
  std::atomic<uint8_t> ucState{FW_SLOT_RUNNING};
  uint8_t ucPage = 0;
  uint8_t ucItems = 0;
};

// Station seconds a run may take, and the runner's and the workers' waits (station ms).
inline constexpr int64_t kUpgradeTimeLimitMs = 200 * 1000;
inline constexpr int64_t kUpgradePollMs = 200;
inline constexpr int64_t kUpgradeAfterFlashMs = 500;
inline constexpr int64_t kUpgradeAfterUpdateMs = 250;
inline constexpr int64_t kUsbDeviceLookAgainMs = 1000;
// How long the runner waits for stopped workers to leave before it lets them go.
inline constexpr int64_t kUpgradeJoinBoundMs = 5000;
// How long, at the time limit, the late workers are given after the safe stop to protect their
// flashes before the hard stop: a command and an erase step under way (a few seconds at most)
// and the protect's three commands with their waits.
inline constexpr int64_t kUpgradeProtectGraceMs = 10000;

// The station's choice of flash waits: status polling when the environment variable holds "1",
// the fixed waits otherwise (unset, empty, any other value).
inline constexpr const char* kFlashStatusPollVariable = "NVL_FLASH_STATUS_POLL";
FlashWaits StationFlashWaits();

inline constexpr const char* kUsbDeviceConnectedText =
    "Found a USB Device Connected , Please Remove it !!";

// The state of one run (see the header comment).
struct UpgradeRun {
  uint64_t nRunId = 0;
  FWThreadSlot slots[HOST_MAX];
  FirmwareFileState file;       // what every worker of the run reads
  std::string strFirmwarePath;  // the firmware file the config ROM was built from
  nvl::BoardTraces traces;      // per host position: what its worker notes for the record
  std::mutex csUpgrade;         // the upgrade lock: one host's flash at a time
  bool bParallel = false;       // every host's flash at once: the upgrade lock unused
  FlashWaits flashWaits = FlashWaits::kFixed;  // how the flash steps wait for the chip
  std::mutex csPublish;                // held while a worker publishes, and while the run ends
  bool bEnded = false;                 // under csPublish: results of this run are closed
  std::atomic<bool> bSafeStop{false};  // end at the next point between flash commands
  std::stop_source stop;               // the hard stop of the time limit
  std::vector<std::thread> workers;
  std::mutex csExit;
  std::condition_variable cvExit;
  int nRunning = 0;  // under csExit: workers that have not left yet
};

class Upgrade {
 public:
  Upgrade() = default;
  virtual ~Upgrade();
  Upgrade(const Upgrade&) = delete;
  Upgrade& operator=(const Upgrade&) = delete;

  // The window the runs report to (not owned); set before the first run.
  void vSetWindow(RunWindow* window) { m_pWindow = window; }
  // A window that goes away lets go of the runner (only when it is the one set).
  void vForgetWindow(const RunWindow* window) {
    if (m_pWindow == window) m_pWindow = nullptr;
  }

  // --- the runner ---
  // `traces` (per host position, may be empty) receive each worker's items, flash part and
  // diagnostic lines.
  bool RunFirmwareUpgrade(uint8_t page, uint8_t items, const nvl::BoardTraces& traces = {});
  // Programs one host; 0 on success.
  int Firmware_Upgrade(UpgradeRun& run, int host_index, const std::string& image_path);
  // True when a USB device hangs below a target controller.
  bool bCheckConnectedUSBDevice();
  // Forgets the runner and workers of earlier runs and clears the slots and the three flags.
  void vResetRunState();
  // Stops every worker and the page's runner thread still running (page destruction).
  void vStopFWThreads();
  // Asks the run in progress, if any, to end at the next safe point between flash steps.
  void vRequestSafeStop();

  std::atomic<uint8_t> m_bAllDone{0};
  std::atomic<uint8_t> m_bAllUpdated{0};
  std::atomic<uint8_t> m_bAllChecked{0};
  // The slot states of the run in progress, or of the last one (0 after vResetRunState).
  uint8_t ucSlotState(int index) const;
  // The version of the last run's firmware file; empty when that run did not get to read it.
  std::string strRunFirmwareVersion() const;

  // --- the page's state (the Qt page renders it) ---
  std::vector<std::string> m_FirmwareList;  // newest first, at most kFirmwareListMax
  int m_nComboSel = -1;
  std::string m_strComboFirmware;
  bool m_bUpdateChecked = false;
  bool m_bCheckChecked = false;
  bool m_bCheckBoxesEnabled = true;
  bool m_bFWControlsEnabled = true;  // the list and the three buttons
  nvl::fw::ConfigRomOptions m_ConfigRomOptions;

  // Sets the page from the settings: both check boxes, the firmware list with fw_binary_name
  // on top, the list and buttons disabled when fw_update_enable is 0.
  void vSetGUIByINI();
  void vSetComboFirmwareGUI();
  void OnCbnSelchangeComboFirmware(int index);
  // A file chosen in the browser (empty: cancelled).  True when the list took it.
  bool OnBnClickedButtonFirmwareBrowse(const std::string& chosen);
  void OnBnClickedFWUpdateEnable(bool checked);
  void OnBnClickedFWCheckEnable(bool checked);
  void vEnableALLGUI();
  void vDisableALLGUI();
  void vEnableFWUpdatetGUI();
  void vDisableFWUpdatetGUI();
  // The page's "Firmware Upgrade" button: a run of page 1 on the page's runner thread; refused
  // while the button is disabled (m_bFWControlsEnabled).
  void OnBnClickedButtonFirmwareUpgrade();
  // Waits for the page's runner thread of the last button run (tests, shutdown).
  void vJoinPageRun();

 private:
  void FWThreadFun(std::shared_ptr<UpgradeRun> run, int index);
  bool bEndEarly(UpgradeRun& run, int count, bool clear_check);
  // A host failed by the runner, not by its worker (under the run's publish lock): its slot
  // finished, its update cell `text`, its update result (and check result) 0, no firmware file.
  void vFailUnfinishedHost(UpgradeRun& run, int index, const char* text, bool clear_check);
  // True when every worker of the run left within `bound_ms` station milliseconds.
  bool bWaitForWorkers(UpgradeRun& run, int64_t bound_ms);
  // The safe stop, its grace, then the hard stop and the end of the run (time limit, failure).
  void vStopWorkers(UpgradeRun& run);
  void vEndRun(UpgradeRun& run);
  // Publishes a worker's verdict of one item with its record entry (code) under the run's lock
  // while the run is open: true when it did.  A run already ended has failed the host, and the
  // record notes the item as stopped (ERR_FLASH_STOPPED).
  template <typename F>
  bool bPublishVerdict(UpgradeRun& run, const nvl::TracedItemTimer& timer, int code, F&& publish);
  void vShow(const std::string& window_text, const std::string& console_text);

  RunWindow* m_pWindow = nullptr;
  std::mutex m_csRuns;
  std::shared_ptr<UpgradeRun> m_pRun;  // under m_csRuns
  uint64_t m_nLastRunId = 0;           // under m_csRuns
  bool m_bStopPending = false;         // under m_csRuns: a safe stop asked before the run began
  std::thread m_PageRunner;
};

extern Upgrade g_Upgrade;
