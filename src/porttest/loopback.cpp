#include "porttest/loopback.h"

#include <optional>
#include <stop_token>

#include "hw/interctl.h"
#include "hw/nvlio.h"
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

// A byte an attempt may have changed: when `due` and it was read, it is written back as read
// with the test's `bits` cleared, so the byte's other bits stay as they were.
struct AttemptByte {
  bool due;
  uint32_t at;
  std::optional<uint8_t> read;
  uint8_t bits;
};

// The attempt's stop: the start byte and the connector's control byte back (a failure there is
// left to the next attempt's stop or the test's end), a settle, then the shared global byte,
// whose failed write ends the test (its error is returned).  At most three MCU writes, each
// bounded by the mailbox wait.
int StopAttempt(const HostInfo& host, const AttemptByte& start, const AttemptByte& ctl,
                uint8_t global, int64_t settle_ms) {
  for (const AttemptByte* b : {&start, &ctl})
    if (b->due && b->read) Write(host, b->at, Without(*b->read, b->bits));
  if (start.due && start.read) nvl::Clock::SleepMs(settle_ms);
  return Write(host, mcu::LB_GLOBAL, global);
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
  const auto put_back_settings = [&] {
    for (int i = 1; i < 5; ++i)
      if (const int rc = Write(host, saved_at[i], saved[i]); rc < 0) return rc;
    return 0;
  };

  const uint32_t start_at = gen2 ? mcu::LB_START_10G : mcu::LB_START_5G;
  const uint8_t start_bits = gen2 ? mcu::LB_START_10G_BIT : mcu::LB_START_5G_BITS;
  const uint8_t ctrl_bits = gen2 ? mcu::LB_CTRL_ON | mcu::LB_CTRL_10G : mcu::LB_CTRL_ON;
  int verdict = 0;
  bool passed = false;

  for (int round = 0; round < kRounds && !passed; ++round) {
    for (const uint8_t v : mcu::LOOPBACK_SETTING_ORDER) {
      // One attempt.  `stop_again` false skips the second stop (a failure before the loop-back
      // could have been started).  The shared start byte and the connector's control byte are
      // written back only from what was read of them, and only the test's own bits change.
      bool stop_again = true;
      int fatal = 0;
      std::optional<uint8_t> b_start, b_ctl;
      bool ctl_on = false;  // the control byte may hold the attempt's bits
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
        } else if (Write(host, mcu::LB_GLOBAL, Without(global, mcu::LB_GLOBAL_5G)) < 0) {
          stop_again = false;
          return;
        }
        if (uint8_t b = 0; Read(host, start_at, &b) == 0) {
          b_start = b;
        } else {
          return;
        }
        if (uint8_t b = 0; Read(host, block + mcu::LB_CTRL, &b) == 0) {
          b_ctl = b;
        } else {
          return;
        }
        ctl_on = true;
        if (Write(host, block + mcu::LB_CTRL, *b_ctl | ctrl_bits) < 0) return;

        // Run.
        if (!gen2) nvl::Clock::SleepMs(kStart5gSettleMs);
        if (Write(host, start_at, *b_start | start_bits) < 0) return;
        nvl::Clock::SleepMs(gen2 ? kRun10gMs : kRun5gMs);
        uint8_t st = 0, e = 0;
        if (Read(host, block + (gen2 ? mcu::LB_RESULT_10G : mcu::LB_RESULT_5G), &st) < 0) return;
        if (CheckLoopbackErrors(host, speed, connector, &e) < 0) return;
        Write(host, start_at, Without(*b_start, start_bits));  // checked by the stop below
        if (Write(host, block + mcu::LB_CTRL, Without(*b_ctl, ctrl_bits)) < 0) {
          stop_again = false;
          return;
        }
        ctl_on = false;
        const bool result_ok =
            gen2 ? (st & mcu::LB_RESULT_10G_PASS) != 0 : st == mcu::LB_RESULT_5G_PASS;
        passed = e == 0 && result_ok;
        verdict = passed ? 0 : -1;
      }();

      // A stopped run (or one whose time limit fell) has the IO library refuse the thread's
      // calls, yet the stop must still take the connector out of loop-back mode: its few writes,
      // each bounded by the mailbox wait, are let through.
      const bool stopped = nvl::Clock::StopRequested();
      if (fatal < 0 && !stopped) return fatal;
      int rc = 0;
      {
        const nvl::StopScope unstopped{std::stop_token{}};
        rc = StopAttempt(host, {stop_again || stopped, start_at, b_start, start_bits},
                         {ctl_on, block + mcu::LB_CTRL, b_ctl, ctrl_bits}, global,
                         gen2 ? kStop10gSettleMs : 0);
        if (stopped && rc == 0) rc = put_back_settings();
      }
      if (stopped) return kIoErrTimeout;
      if (rc < 0) return rc;
      if (passed) break;
    }
  }

  const nvl::StopScope unstopped{std::stop_token{}};  // a stop now still leaves the bytes put back
  if (const int rc = put_back_settings(); rc < 0) return rc;
  return verdict;
}
