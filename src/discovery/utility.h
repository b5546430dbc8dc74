// CUtility: the process-wide g_Utility holds the table of target hosts, the settings-loaded flag
// and the error texts.  The firmware file state lives in firmware/fw_image.h (g_FirmwareFile), the
// USB device scan in porttest/usb_scan.h, the version report in app/version_report.h.
#pragma once

#include <cstdint>
#include <string>

#include "hw/host_info.h"

class CUtility {
 public:
  CUtility();
  virtual ~CUtility() = default;
  CUtility(const CUtility&) = delete;
  CUtility& operator=(const CUtility&) = delete;

  // --- host table ---
  static void ResetHostInfo(HostInfo& host);
  void vBlankHostTable();
  // Clears the per-run results of all eight records (update, check, test, termination, loop-back,
  // and what the port tests did on each host).
  void vClearRunResults();
  // Clears only the port tests' part of them (a Test-page run, which has no firmware items).
  void vClearPortTestResults();
  // Back to the state at construction (tests start each scenario from it).
  void vResetForTest();

  uint8_t m_ucHostCount = 0;
  HostInfo m_HostInfo[HOST_MAX];

  // --- error texts ---
  static const char* strErrorText(int code);

  // --- settings ---
  bool m_bSettingsLoaded = false;
};

extern CUtility g_Utility;
