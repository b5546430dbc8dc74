#include "porttest/loopback.h"

#include "hw/interctl.h"
#include "hw/xhci_registers.h"
#include "platform/clock.h"
#include "porttest/port_test_codes.h"

namespace mcu = nvl::mcu;

namespace {

// Waits of the sequence, in station milliseconds.
constexpr int64_t kStart5gSettleMs = 100;
constexpr int64_t kRun5gMs = 100;
constexpr int64_t kRun10gMs = 20;
constexpr int64_t kStop10gSettleMs = 5;
constexpr int64_t kRecoverPulseMs = 2;
constexpr int64_t kRecoverSettleMs = 10;
constexpr int64_t kAuxSettleMs = 5;
constexpr int kRounds = 10;

int Read(const HostInfo& host, uint32_t address, uint8_t* value) {
  return g_Interctl.Read_8051_Memory(host, SPACE_DATA, address, 1, value);
}

int Write(const HostInfo& host, uint32_t address, uint8_t value) {
  return g_Interctl.Write_8051_Memory(host, address, 1, &value);
}

constexpr uint8_t Without(uint8_t value, uint8_t bits) {
  return static_cast<uint8_t>(value & ~bits);
}

}  // namespace

int CheckLoopbackErrors(const HostInfo& host, uint8_t speed, uint8_t connector, uint8_t* error) {
  const int c = connector == 1 ? 0 : 1;
  uint8_t e = 0;
  if (const int rc = Read(host, mcu::PORT_TEST_REGS[c] + mcu::LB_ERROR, &e); rc < 0) return rc;
  *error = e;
  if (speed != SPEED_USB31 || e == 0) return 0;

  // 10 Gb/s recovery: a pulse on the recover bit, then the auxiliary path.
  uint8_t r = 0;
  if (const int rc = Read(host, mcu::LB_RECOVER, &r); rc < 0) return rc;
  Write(host, mcu::LB_RECOVER, Without(r, mcu::LB_RECOVER_PULSE));
  nvl::Clock::SleepMs(kRecoverPulseMs);
  Write(host, mcu::LB_RECOVER, r | mcu::LB_RECOVER_PULSE);
  nvl::Clock::SleepMs(kRecoverPulseMs);
  Write(host, mcu::LB_RECOVER, Without(r, mcu::LB_RECOVER_PULSE));
  nvl::Clock::SleepMs(kRecoverSettleMs);
  if (const int rc = Read(host, mcu::PORT_TEST_REGS[c] + mcu::LB_ERROR, &e); rc < 0) return rc;
  *error = e;
  if (e == 0) return 0;

  Write(host, mcu::LB_AUX, mcu::LB_AUX_WRITE);
  nvl::Clock::SleepMs(kAuxSettleMs);
  uint8_t a = 0;
  if (Read(host, mcu::LB_AUX_PORT[c], &a) == 0)  // a failed read was logged; the byte is kept
    Write(host, mcu::LB_AUX_PORT[c], a | mcu::LB_AUX_PORT_RECOVER);
  nvl::Clock::SleepMs(kRecoverSettleMs);
  uint8_t x = 0, y = 0;
  if (const int rc = Read(host, mcu::LB_AUX, &x); rc < 0) return rc;
  if (const int rc = Read(host, mcu::LB_AUX_STATE, &y); rc < 0) return rc;
  if ((x & mcu::LB_AUX_RECOVERED) == mcu::LB_AUX_RECOVERED && y == mcu::LB_AUX_STATE_RECOVERED)
    *error = 0;
  return 0;
}

int TestLoopback(const HostInfo& host, uint8_t connector, uint8_t speed) {
  if ((connector != 1 && connector != 2) || (speed != SPEED_USB30 && speed != SPEED_USB31))
    return ERR_INVALID_PARAMETER;
  const int c = connector - 1;
  const bool gen2 = speed == SPEED_USB31;
  const uint32_t block = mcu::PORT_TEST_REGS[c];

  uint8_t chip_type = 0;
  if (const int rc = g_Interctl.GetChipType(host, &chip_type); rc < 0) return rc;

  // What the test changes and puts back, in this order.
  const uint32_t saved_at[5] = {mcu::LB_GLOBAL, mcu::LB_SETTING[0], mcu::LB_SETTING[1],
                                mcu::LB_SETTING_CTRL[0], mcu::LB_SETTING_CTRL[1]};
  uint8_t saved[5] = {};
  for (int i = 0; i < 5; ++i)
    if (const int rc = Read(host, saved_at[i], &saved[i]); rc < 0) return rc;
  const uint8_t global = saved[0];

  const uint32_t start_at = gen2 ? mcu::LB_START_10G : mcu::LB_START_5G;
  const uint8_t start_bits = gen2 ? mcu::LB_START_10G_BIT : mcu::LB_START_5G_BITS;
  const uint8_t ctrl_bits = gen2 ? mcu::LB_CTRL_ON | mcu::LB_CTRL_10G : mcu::LB_CTRL_ON;
  uint8_t b_start = 0, b_ctl = 0;
  int verdict = 0;
  bool passed = false;

  for (int round = 0; round < kRounds && !passed; ++round) {
    for (const uint8_t v : mcu::LOOPBACK_SETTING_ORDER) {
      // One attempt.  `stop_again` false skips the second stop (a failure before the loop-back
      // could have been started).
      bool stop_again = true;
      int fatal = 0;
      verdict = -1;
      [&] {
        if (Write(host, mcu::LB_SETTING[c], v) < 0) {
          stop_again = false;
          return;
        }
        if (Write(host, mcu::LB_SETTING_CTRL[c], mcu::LoopbackSettingControl(v)) < 0) {
          stop_again = false;
          return;
        }
        if (gen2) {
          if (const int rc = Write(host, mcu::LB_GLOBAL, Without(global, mcu::LB_GLOBAL_10G));
              rc < 0) {
            fatal = rc;  // ends the whole test at once
            return;
          }
          if (Read(host, mcu::LB_START_10G, &b_start) < 0) return;
        } else {
          if (Write(host, mcu::LB_GLOBAL, Without(global, mcu::LB_GLOBAL_5G)) < 0) {
            stop_again = false;
            return;
          }
          if (Read(host, mcu::LB_START_5G, &b_start) < 0) return;
        }
        if (Read(host, block + mcu::LB_CTRL, &b_ctl) < 0) return;
        if (Write(host, block + mcu::LB_CTRL, b_ctl | ctrl_bits) < 0) return;

        // Run.
        if (!gen2) nvl::Clock::SleepMs(kStart5gSettleMs);
        if (Write(host, start_at, b_start | start_bits) < 0) return;
        nvl::Clock::SleepMs(gen2 ? kRun10gMs : kRun5gMs);
        uint8_t st = 0, e = 0;
        if (Read(host, block + (gen2 ? mcu::LB_RESULT_10G : mcu::LB_RESULT_5G), &st) < 0) return;
        if (CheckLoopbackErrors(host, speed, connector, &e) < 0) return;
        Write(host, start_at, Without(b_start, start_bits));  // checked by the stop below
        if (Write(host, block + mcu::LB_CTRL, Without(b_ctl, ctrl_bits)) < 0) {
          stop_again = false;
          return;
        }
        const bool result_ok =
            gen2 ? (st & mcu::LB_RESULT_10G_PASS) != 0 : st == mcu::LB_RESULT_5G_PASS;
        passed = e == 0 && result_ok;
        verdict = passed ? 0 : -1;
      }();
      if (fatal < 0) return fatal;
      if (stop_again) {
        Write(host, start_at, Without(b_start, start_bits));
        if (gen2) nvl::Clock::SleepMs(kStop10gSettleMs);
      }
      if (const int rc = Write(host, mcu::LB_GLOBAL, global); rc < 0) return rc;
      if (passed) break;
    }
  }

  for (int i = 1; i < 5; ++i)
    if (const int rc = Write(host, saved_at[i], saved[i]); rc < 0) return rc;
  return verdict;
}
