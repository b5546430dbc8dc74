// The simulated board's xHCI register file and its MCU port-test bytes, driven through the IO
// library as the host drives them: dword ReadMEM_DWORD/WriteMEM_DWORD in a mapped 4096-byte
// window, and MCU data memory bytes through the command channel.  The register file is strict
// where the xHCI standard is: every test's own steps keep its rules, and a test that breaks one
// on purpose says which and how often (the fixture checks every board's count at the end).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hw/interctl.h"
#include "hw/nvlio.h"
#include "hw/sim/station.h"
#include "hw/xhci_registers.h"
#include "platform/clock.h"
#include "platform/diag_log.h"
#include "support/sim_fixture.h"

namespace nvl::test {
namespace {

using namespace nvl::xhci;
using namespace nvl::mcu;
using namespace nvl::sim;

constexpr uint8_t kFaulty = 3, kHealthy = 5;

// Failing cases print as their names.
template <typename Case>
requires requires(const Case& c) {
  c.name;
}
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

enum class Recovered { kNo, kByPulse, kByAux };

struct LoopbackOutcome {
  bool passed = false;
  int attempts = 0;
  uint8_t setting = 0;  // of the attempt that passed
  Recovered recovered = Recovered::kNo;
};

class SimXhciTest : public SimStationTest {
 protected:
  // No board made a protocol violation the test did not count itself.
  void TearDown() override {
    if (station() != nullptr && check_violations_) {
      for (sim::VirtualController* b : station()->Boards())
        EXPECT_EQ(b->XhciViolations(), counted_[b]) << "board " << LocationText(b->desc().location);
    }
    SimStationTest::TearDown();
  }
  // The violations of `kind` the board on `bus` made since the last look; they count as seen.
  uint64_t Violations(XhciViolation kind, uint8_t bus = kFaulty) {
    const uint64_t n = Board(bus)->XhciViolations(kind) - seen_[{bus, kind}];
    seen_[{bus, kind}] += n;
    counted_[Board(bus)] += n;
    return n;
  }

  // One board at 3:0:0 with `fields` (JSON members, may be empty) and a plain family B board at
  // 5:0:0 with `other` fields, both released from the kernel's driver, as the host's
  // register-level work holds them: no driver enables a port behind the host's back.
  void LoadBoards(const std::string& fields, const std::string& other = "") {
    auto board = [](const char* at, const std::string& f) {
      return std::string(R"({"location": ")") + at + "\"" + (f.empty() ? "" : ", " + f) + "}";
    };
    LoadStation(
        R"({"boards": [)" + board("3:0:0", fields) + ", " +
        board("5:0:0", std::string(R"("family": "B")") + (other.empty() ? "" : ", " + other)) +
        "]}");
    for (const uint8_t bus : {kFaulty, kHealthy})
      EXPECT_EQ(0, ReleaseControllerFromDriver(bus, 0, 0));
    // The driver's tests look at the registers after a give-back, where a strict devmem kernel
    // would refuse the map: these tests see the register file as the board itself does.
    station()->SetStrictDevmem(false);
    Use(kFaulty);
  }

  // Later accesses go to the board on `bus`.
  void Use(uint8_t bus) {
    host_ = HostInfo{};
    host_.ucBus = bus;
    base_ = Board(bus)->desc().MemoryBase();
  }

  // --- Register access: dwords, and bytes where a test means them ---
  void* Window(uint32_t offset) {
    void* w = MapNvlIO(host_.ucBus, 0, 0, base_ + offset, MMIO_WINDOW);
    EXPECT_NE(w, nullptr) << "offset " << offset;
    return w;
  }
  uint8_t Byte(uint32_t offset) {
    void* w = Window(offset);
    uint8_t b = 0;
    EXPECT_EQ(ReadMEM(w, 1, &b), 0);
    UnmapNvlIO(w, MMIO_WINDOW);
    return b;
  }
  void PutByte(uint32_t offset, uint8_t value) {
    void* w = Window(offset);
    EXPECT_EQ(WriteMEM(w, 1, &value), 0);
    UnmapNvlIO(w, MMIO_WINDOW);
  }
  // A dword written as four bytes, least significant first.
  void PutBytes(uint32_t offset, uint32_t value) {
    void* w = Window(offset);
    for (uint32_t i = 0; i < 4; ++i) {
      const uint8_t b = static_cast<uint8_t>(value >> (8 * i));
      EXPECT_EQ(WriteMEM(static_cast<uint8_t*>(w) + i, 1, &b), 0);
    }
    UnmapNvlIO(w, MMIO_WINDOW);
  }
  uint32_t Reg(uint32_t offset) {
    void* w = Window(offset);
    uint32_t v = 0;
    EXPECT_EQ(ReadMEM_DWORD(w, &v), 0);
    UnmapNvlIO(w, MMIO_WINDOW);
    return v;
  }
  void SetReg(uint32_t offset, uint32_t value) {
    void* w = Window(offset);
    EXPECT_EQ(WriteMEM_DWORD(w, value), 0);
    UnmapNvlIO(w, MMIO_WINDOW);
  }
  // The register image the host's snapshot reads, window by window.
  std::vector<uint8_t> Snapshot() {
    std::vector<uint8_t> image(REG_IMAGE_SIZE);
    for (uint32_t at = 0; at < REG_IMAGE_SIZE; at += MMIO_WINDOW) {
      auto* w = static_cast<uint8_t*>(Window(at));
      for (uint32_t i = at; i < REG_IMAGE_SIZE && i < at + MMIO_WINDOW; i += 4) {
        uint32_t v = 0;
        EXPECT_EQ(ReadMEM_DWORD(w + (i - at), &v), 0);
        std::memcpy(&image[i], &v, 4);
      }
      UnmapNvlIO(w, MMIO_WINDOW);
    }
    return image;
  }

  // --- The host's register steps ---
  // Polls every `period_ms` until `done` holds; a register reading all ones ends the wait.  The
  // time-out is looked at before the read, so the last read always comes after it: a test thread
  // held up between a read and the clock (a busy machine, a fast time scale) sees the register
  // as it is at the time-out, not as it was before the delay.
  bool Poll(uint32_t offset, const std::function<bool(uint32_t)>& done, int64_t timeout_ms,
            int64_t period_ms) {
    const int64_t start = Clock::NowMs();
    for (;;) {
      const bool timed_out = Clock::NowMs() - start >= timeout_ms;
      const uint32_t v = Reg(offset);
      if (v == REG_GONE) return false;
      if (done(v)) return true;
      if (timed_out) return false;
      Clock::SleepMs(period_ms);
    }
  }
  bool WaitBits(uint32_t offset, uint32_t mask, uint32_t value, int64_t timeout_ms) {
    return Poll(
        offset, [&](uint32_t v) { return (v & mask) == value; }, timeout_ms, 1);
  }
  // Halts a running controller first: HCRST is for a halted one.
  bool ResetController() {
    if (!(Reg(USBSTS) & STS_HALT) && !HaltController()) return false;
    SetReg(USBCMD, Reg(USBCMD) | CMD_RESET);
    return WaitBits(USBCMD, CMD_RESET, 0, 250) && WaitBits(USBSTS, STS_CNR, 0, 250);
  }
  bool RunController() {
    SetReg(USBCMD, Reg(USBCMD) | CMD_RUN);
    return WaitBits(USBSTS, STS_HALT, 0, 250);
  }
  bool HaltController() {
    SetReg(USBCMD, Reg(USBCMD) & ~CMD_RUN);
    return WaitBits(USBSTS, STS_HALT, STS_HALT, 2);
  }
  // Writes PORTSC of root port `n` as its neutral state plus `bits`: what the write means.
  void PortWrite(uint8_t n, uint32_t bits) {
    SetReg(PORTSC(n), PortNeutral(Reg(PORTSC(n))) | bits);
  }
  bool PowerPort(uint8_t n) {
    if (!(Reg(PORTSC(n)) & PORT_POWER)) PortWrite(n, PORT_POWER);
    return Poll(PORTSC(n), PortConnected, 200, 10);
  }
  bool ResetPort(uint8_t n) {
    PortWrite(n, PORT_RESET);
    return Poll(
        PORTSC(n), [](uint32_t v) { return !(v & PORT_RESET); }, 200, 10);
  }
  bool WarmReset(uint8_t n) {
    PortWrite(n, PORT_WR);
    return WaitBits(PORTSC(n), PORT_WRC, PORT_WRC, 250);
  }
  bool LinkUp(uint8_t n) {
    return Poll(
        PORTSC(n), [](uint32_t v) { return PORT_LINK_UP.Matches(v); }, 200, 10);
  }
  // Disables the port: PED written 1.
  void Disable(uint8_t n) { PortWrite(n, PORT_PE); }

  // --- MCU data memory ---
  uint8_t Mcu(uint32_t address) {
    uint8_t b = 0;
    EXPECT_EQ(g_Interctl.Read_8051_Memory(host_, SPACE_DATA, address, 1, &b), 0);
    return b;
  }
  void SetMcu(uint32_t address, uint8_t value) {
    EXPECT_EQ(g_Interctl.Write_8051_Memory(host_, address, 1, &value), 0);
  }

  // The host's termination check of connector `c` after the port was disabled; true on a pass.
  bool TerminationCheck(uint8_t c) {
    const uint32_t at = PORT_TEST_REGS[c - 1] + LB_RESULT_10G;
    const uint8_t b = Mcu(at);
    SetMcu(at, b | TERMINATION_START);
    Clock::SleepMs(200);
    const uint8_t b2 = Mcu(at);
    SetMcu(at, static_cast<uint8_t>(b2 & ~TERMINATION_START));
    return b2 & TERMINATION_PASS;
  }

  // One loop-back attempt of connector `c` with setting value `setting` and control byte
  // `control`, LB_GLOBAL written as `global` for the run and as `saved_global` after it; how it
  // passed, or nullopt.
  std::optional<Recovered> LoopbackAttempt(uint8_t c, bool ten_gig, uint8_t setting,
                                           uint8_t control, uint8_t global, uint8_t saved_global) {
    const uint32_t block = PORT_TEST_REGS[c - 1];
    const uint32_t start_at = ten_gig ? LB_START_10G : LB_START_5G;
    const uint8_t start_bits = ten_gig ? LB_START_10G_BIT : LB_START_5G_BITS;
    const uint8_t ctrl_bits = ten_gig ? LB_CTRL_ON | LB_CTRL_10G : LB_CTRL_ON;
    SetMcu(LB_SETTING[c - 1], setting);
    SetMcu(LB_SETTING_CTRL[c - 1], control);
    SetMcu(LB_GLOBAL, global);
    const uint8_t b_start = Mcu(start_at);
    const uint8_t b_ctl = Mcu(block + LB_CTRL);
    SetMcu(block + LB_CTRL, b_ctl | ctrl_bits);
    if (!ten_gig) Clock::SleepMs(100);
    SetMcu(start_at, b_start | start_bits);
    Clock::SleepMs(ten_gig ? 20 : 100);
    const uint8_t st = Mcu(block + (ten_gig ? LB_RESULT_10G : LB_RESULT_5G));
    Recovered how = Recovered::kNo;
    const uint8_t e = Errors(c, ten_gig, how);
    SetMcu(start_at, static_cast<uint8_t>(b_start & ~start_bits));
    SetMcu(block + LB_CTRL, static_cast<uint8_t>(b_ctl & ~ctrl_bits));
    SetMcu(LB_GLOBAL, saved_global);
    const bool pass =
        e == 0 && (ten_gig ? (st & LB_RESULT_10G_PASS) != 0 : st == LB_RESULT_5G_PASS);
    if (!pass) return std::nullopt;
    return how;
  }

  // The error byte after the host's recovery (10 Gb/s only).
  uint8_t Errors(uint8_t c, bool ten_gig, Recovered& how) {
    const uint32_t error_at = PORT_TEST_REGS[c - 1] + LB_ERROR;
    uint8_t e = Mcu(error_at);
    if (!ten_gig || e == 0) return e;
    const uint8_t r = Mcu(LB_RECOVER);
    SetMcu(LB_RECOVER, static_cast<uint8_t>(r & ~LB_RECOVER_PULSE));
    Clock::SleepMs(2);
    SetMcu(LB_RECOVER, r | LB_RECOVER_PULSE);
    Clock::SleepMs(2);
    SetMcu(LB_RECOVER, static_cast<uint8_t>(r & ~LB_RECOVER_PULSE));
    Clock::SleepMs(10);
    if ((e = Mcu(error_at)) == 0) {
      how = Recovered::kByPulse;
      return 0;
    }
    SetMcu(LB_AUX, LB_AUX_WRITE);
    Clock::SleepMs(5);
    SetMcu(LB_AUX_PORT[c - 1], Mcu(LB_AUX_PORT[c - 1]) | LB_AUX_PORT_RECOVER);
    Clock::SleepMs(10);
    const uint8_t x = Mcu(LB_AUX), y = Mcu(LB_AUX_STATE);
    if ((x & LB_AUX_RECOVERED) == LB_AUX_RECOVERED && y == LB_AUX_STATE_RECOVERED) {
      how = Recovered::kByAux;
      return 0;
    }
    return e;
  }

  // One loop-back run of connector `c` at setting value 2, without the host's recovery.
  void RunOnce(uint8_t c, bool ten_gig) {
    SetMcu(LB_SETTING[c - 1], 2);
    SetMcu(LB_SETTING_CTRL[c - 1], LoopbackSettingControl(2));
    SetMcu(LB_GLOBAL, 0);
    SetMcu(PORT_TEST_REGS[c - 1] + LB_CTRL, ten_gig ? LB_CTRL_ON | LB_CTRL_10G : LB_CTRL_ON);
    SetMcu(ten_gig ? LB_START_10G : LB_START_5G, ten_gig ? LB_START_10G_BIT : LB_START_5G_BITS);
    Clock::SleepMs(ten_gig ? kLoopback10gMs : kLoopback5gMs);
  }

  // The host's loop-back test of connector `c`: ten rounds over the setting values.
  LoopbackOutcome Loopback(uint8_t c, bool ten_gig) {
    const uint8_t global = Mcu(LB_GLOBAL);
    const uint8_t path = ten_gig ? LB_GLOBAL_10G : LB_GLOBAL_5G;
    LoopbackOutcome out;
    for (int round = 0; round < 10; ++round) {
      for (uint8_t v : LOOPBACK_SETTING_ORDER) {
        ++out.attempts;
        const auto how = LoopbackAttempt(c, ten_gig, v, LoopbackSettingControl(v),
                                         static_cast<uint8_t>(global & ~path), global);
        if (how) {
          out.passed = true;
          out.setting = v;
          out.recovered = *how;
          return out;
        }
      }
    }
    return out;
  }

  HostInfo host_;
  uint64_t base_ = 0;
  bool check_violations_ = true;
  std::map<std::pair<uint8_t, XhciViolation>, uint64_t> seen_;
  std::map<sim::VirtualController*, uint64_t> counted_;
};

// --- Controller ---

TEST_F(SimXhciTest, CapabilityRegistersDescribeAFourPortController) {
  LoadBoards("");
  const uint32_t cap = Reg(CAPLENGTH);
  EXPECT_EQ(static_cast<uint8_t>(cap), XHCI_OP_BASE);  // the host's fixed operational base
  EXPECT_EQ(cap >> HCIVERSION_SHIFT, 0x0110u);
  const uint32_t params = Reg(HCSPARAMS1);
  EXPECT_EQ(params & HCS_MAX_SLOTS_MASK, 32u);
  EXPECT_EQ(params >> HCS_MAX_PORTS_SHIFT, ROOT_PORTS);
  EXPECT_NE(params & HCS_MAX_INTRS_MASK, 0u);
  EXPECT_TRUE(Reg(HCCPARAMS1) & HCC_PPC);
  SetReg(HCSPARAMS1, 0);  // read only
  EXPECT_EQ(Reg(HCSPARAMS1), params);
  EXPECT_EQ(Reg(USBSTS) & (STS_HALT | STS_CNR), STS_HALT);  // halted and ready at power-on
}

TEST_F(SimXhciTest, SnapshotShowsTheRegistersAsTheyReadAndNothingAboveFourPorts) {
  LoadBoards(R"("connectors": [{"link": "10G"}])");
  SetReg(PORTSC(4) + 4, 0x12345678);  // PORTPMSC of port 4 keeps what is written
  SetReg(PORTSC(5), PORT_POWER);      // no port 5
  const std::vector<uint8_t> image = Snapshot();
  auto at = [&](uint32_t offset) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < 4; ++i)
      v |= static_cast<uint32_t>(image[offset + i]) << (8 * i);
    return v;
  };
  EXPECT_EQ(at(CAPLENGTH), Reg(CAPLENGTH));
  EXPECT_EQ(at(HCSPARAMS1), Reg(HCSPARAMS1));
  EXPECT_EQ(at(USBSTS), Reg(USBSTS));
  EXPECT_EQ(at(PORTSC(1)), Reg(PORTSC(1)));
  EXPECT_TRUE(PORT_GEN2_LINK.Matches(at(PORTSC(1))));
  EXPECT_EQ(at(PORTSC(4) + 4), 0x12345678u);
  for (uint32_t i = PORTSC(5); i < REG_IMAGE_SIZE; ++i)
    ASSERT_EQ(image[i], 0) << "offset " << i;
}

TEST_F(SimXhciTest, WhileAResetRunsTheControllerIsHaltedClearedAndDeaf) {
  // A reset that never ends holds the state a reset shows while it runs.
  LoadBoards(R"("connectors": [{"link": "10G"}], "xhci_faults": [{"effect": "reset_hangs"}])");
  SetReg(CONFIG, 5);
  ASSERT_TRUE(RunController());
  // Running: the standard's rule is broken on purpose, and the controller resets all the same.
  SetReg(USBCMD, Reg(USBCMD) | CMD_RESET);
  EXPECT_EQ(Violations(XhciViolation::kResetWhileRunning), 1u);
  EXPECT_EQ(Reg(USBCMD), CMD_RESET);  // R/S is gone
  EXPECT_EQ(Reg(USBSTS), STS_HALT | STS_CNR);
  EXPECT_EQ(Reg(CONFIG), 0u);
  EXPECT_EQ(Reg(PORTSC(1)), PORT_POWER | LINK_RX_DETECT << PORT_PLS_SHIFT);  // ports start over
  SetReg(CONFIG, 7);  // nothing is taken while HCRST is set, and each write is counted
  SetReg(PORTSC(1), 0);
  SetReg(USBCMD, CMD_RUN);
  EXPECT_EQ(Violations(XhciViolation::kWriteWhileResetting), 3u);
  EXPECT_EQ(Reg(CONFIG), 0u);
  EXPECT_TRUE(Reg(PORTSC(1)) & PORT_POWER);
  EXPECT_EQ(Reg(USBCMD), CMD_RESET);
}

TEST_F(SimXhciTest, ResetEndsReadyAndHaltedWithItsRegistersCleared) {
  LoadBoards(R"("connectors": [{"link": "10G"}])");
  SetReg(CONFIG, 5);
  ASSERT_TRUE(RunController());
  ASSERT_TRUE(ResetController());
  EXPECT_EQ(Reg(USBSTS), STS_HALT);
  EXPECT_EQ(Reg(CONFIG), 0u);
  SetReg(CONFIG, 7);
  EXPECT_EQ(Reg(CONFIG), 7u);
  EXPECT_TRUE(LinkUp(1));  // the link trains again
}

TEST_F(SimXhciTest, HostSequencesResetEnableSlotsRunAndHalt) {
  LoadBoards("");
  ASSERT_TRUE(ResetController());
  const uint32_t max_slots = Reg(HCSPARAMS1) & HCS_MAX_SLOTS_MASK;
  SetReg(CONFIG, max_slots);
  EXPECT_EQ(Reg(CONFIG), max_slots);
  SetReg(CONFIG, 0xFFFFFF00u | max_slots);  // only MaxSlotsEn is kept
  EXPECT_EQ(Reg(CONFIG), max_slots);
  SetReg(USBCMD, CMD_RUN);
  EXPECT_EQ(Reg(USBSTS) & STS_HALT, 0u);  // HCH is 0 whenever R/S is 1: at once
  EXPECT_EQ(Reg(USBCMD), CMD_RUN);
  SetReg(USBCMD, 0);
  EXPECT_EQ(Reg(USBSTS) & STS_HALT, STS_HALT);  // at once: the host waits only 2 ms
  EXPECT_EQ(Reg(USBCMD), 0u);
}

// --- The standard's rules: each breach is counted by kind ---

struct ControllerRuleCase {
  const char* name;
  const char* fault;  // "" or an xhci_faults entry
  bool running;       // the controller runs before the write
  bool hcrst;         // HCRST is written first (on a halted controller)
  uint32_t reg;
  uint32_t value;
  uint64_t reset_while_running;
  uint64_t write_while_resetting;
};

class ControllerRuleTest : public SimXhciTest,
                           public ::testing::WithParamInterface<ControllerRuleCase> {};

TEST_P(ControllerRuleTest, CountsWhatTheStandardForbids) {
  const ControllerRuleCase& c = GetParam();
  LoadBoards(c.fault[0] == '\0' ? "" : std::string(R"("xhci_faults": [)") + c.fault + "]");
  if (c.running) {
    ASSERT_TRUE(RunController());
  }
  if (c.hcrst) SetReg(USBCMD, CMD_RESET);
  SetReg(c.reg, c.value);
  EXPECT_EQ(Violations(XhciViolation::kResetWhileRunning), c.reset_while_running);
  EXPECT_EQ(Violations(XhciViolation::kWriteWhileResetting), c.write_while_resetting);
}

constexpr const char* kResetHangs = R"({"effect": "reset_hangs"})";
constexpr const char* kNotReady = R"({"effect": "not_ready"})";  // CNR set from power-on

INSTANTIATE_TEST_SUITE_P(
    Rules, ControllerRuleTest,
    ::testing::Values(
        ControllerRuleCase{"HcrstWhileRunning", "", true, false, USBCMD, CMD_RUN | CMD_RESET, 1, 0},
        ControllerRuleCase{"HcrstWhileHalted", "", false, false, USBCMD, CMD_RESET, 0, 0},
        ControllerRuleCase{"RunWhileHalted", "", false, false, USBCMD, CMD_RUN, 0, 0},
        ControllerRuleCase{"ConfigWhileHcrst", kResetHangs, false, true, CONFIG, 8, 0, 1},
        ControllerRuleCase{"UsbstsWhileHcrst", kResetHangs, false, true, USBSTS, 0, 0, 1},
        ControllerRuleCase{"PortscWhileHcrst", kResetHangs, false, true, PORTSC(3), PORT_POWER, 0,
                           1},
        ControllerRuleCase{"PlainOperationalRegisterWhileHcrst", kResetHangs, false, true,
                           PORTSC(2) + 4, 1, 0, 1},
        ControllerRuleCase{"HcrstWhileHcrst", kResetHangs, false, true, USBCMD, CMD_RESET, 0, 1},
        ControllerRuleCase{"ConfigWhileCnr", kNotReady, false, false, CONFIG, 8, 0, 1},
        ControllerRuleCase{"HcrstWhileCnr", kNotReady, false, false, USBCMD, CMD_RESET, 0, 1},
        ControllerRuleCase{"UsbstsWhileCnr", kNotReady, false, false, USBSTS, 0, 0, 0},
        ControllerRuleCase{"CapabilityRegisterWhileCnr", kNotReady, false, false, HCSPARAMS1, 0, 0,
                           0}),
    [](const auto& p) { return std::string(p.param.name); });

struct PortscRuleCase {
  const char* name;
  uint8_t port;
  bool clear_changes_first;          // the change bits are cleared (neutral | change bits) before
  uint32_t (*write)(uint32_t read);  // the value written, from the value read
  uint64_t unmeant;
};

class PortscRuleTest : public SimXhciTest, public ::testing::WithParamInterface<PortscRuleCase> {};

// Root port 1 has a 10 Gb/s link (enabled, CSC set), root port 3 a device waiting for a reset
// (connected, CSC set, not enabled).
TEST_P(PortscRuleTest, AWriteMeansOneThing) {
  const PortscRuleCase& c = GetParam();
  LoadBoards(R"("connectors": [{"link": "10G"}], "usb": [{"port": 3}])");
  ASSERT_TRUE(ResetController());  // the port the driver enabled before the release starts over
  ASSERT_TRUE(LinkUp(1));
  ASSERT_TRUE(PowerPort(3));
  if (c.clear_changes_first) PortWrite(c.port, PORT_CHANGE_BITS);
  const uint32_t read = Reg(PORTSC(c.port));
  SetReg(PORTSC(c.port), c.write(read));
  EXPECT_EQ(Violations(XhciViolation::kUnmeantPortsc), c.unmeant) << std::hex << read;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, PortscRuleTest,
    ::testing::Values(
        PortscRuleCase{"ResetFromTheNeutralState", 3, false,
                       [](uint32_t r) { return PortNeutral(r) | PORT_RESET; }, 0},
        PortscRuleCase{"ResetEchoingAConnectChange", 3, false,
                       [](uint32_t r) { return r | PORT_RESET; }, 1},
        PortscRuleCase{"WarmResetEchoingPed", 1, true, [](uint32_t r) { return r | PORT_WR; }, 1},
        PortscRuleCase{"WarmResetFromTheNeutralState", 1, false,
                       [](uint32_t r) { return PortNeutral(r) | PORT_WR; }, 0},
        PortscRuleCase{"DisableFromTheNeutralState", 1, false,
                       [](uint32_t r) { return PortNeutral(r) | PORT_PE; }, 0},
        PortscRuleCase{"DisableEchoingAConnectChange", 1, false,
                       [](uint32_t r) { return r | PORT_PE; }, 1},
        PortscRuleCase{"ClearingChangeBits", 1, false,
                       [](uint32_t r) { return PortNeutral(r) | PORT_CSC; }, 0},
        PortscRuleCase{"ResetOfAPortBeingPoweredOff", 3, false, [](uint32_t) { return PORT_RESET; },
                       1},
        PortscRuleCase{"PowerOffFromTheNeutralState", 3, false,
                       [](uint32_t r) { return PortNeutral(r) & ~PORT_POWER; }, 0},
        // The register cannot tell a clear that was meant from one that was not: one meaning.
        PortscRuleCase{"WrittenBackAsRead", 3, false, [](uint32_t r) { return r; }, 0}),
    [](const auto& p) { return std::string(p.param.name); });

// The host's old port reset: the value read, with CSC set, written back with PR.  As a dword or
// a byte at a time, it is one unmeant write, and it still resets the port and clears CSC.
class EchoedChangeTest : public SimXhciTest, public ::testing::WithParamInterface<bool> {};

TEST_P(EchoedChangeTest, BesideAResetIsUnmeantAndTakesEffect) {
  const bool bytes = GetParam();
  LoadBoards(R"("usb": [{"port": 3}], "xhci_faults": [{"effect": "port_reset_hangs", "port": 3}])");
  ASSERT_TRUE(ResetController());  // no reset of the driver's left running
  ASSERT_TRUE(PowerPort(3));
  const uint32_t read = Reg(PORTSC(3));
  ASSERT_EQ(read & (PORT_RESET | PORT_CSC), PORT_CSC);
  if (bytes) {
    PutBytes(PORTSC(3), read | PORT_RESET);  // the reset's byte and the echoed CSC's are apart
  } else {
    SetReg(PORTSC(3), read | PORT_RESET);
  }
  EXPECT_EQ(Violations(XhciViolation::kUnmeantPortsc), 1u);
  EXPECT_EQ(Violations(XhciViolation::kSubDword), bytes ? 1u : 0u);
  EXPECT_EQ(Reg(PORTSC(3)) & (PORT_RESET | PORT_CSC), PORT_RESET);
}

INSTANTIATE_TEST_SUITE_P(Width, EchoedChangeTest, ::testing::Bool(),
                         [](const auto& p) { return std::string(p.param ? "Bytes" : "Dword"); });

// --- Access width ---

TEST_F(SimXhciTest, ADwordWriteTakesEffectAtOnceAndADwordReadIsOneValue) {
  LoadBoards("");
  void* w = Window(USBCMD);
  ASSERT_EQ(WriteMEM_DWORD(w, CMD_RUN), 0);
  uint32_t cmd = 0;
  ASSERT_EQ(ReadMEM_DWORD(w, &cmd), 0);
  EXPECT_EQ(cmd, CMD_RUN);
  UnmapNvlIO(w, MMIO_WINDOW);
}

TEST_F(SimXhciTest, AByteWriteActsAtOnceOnItsOwnLane) {
  LoadBoards("");
  PutByte(USBCMD, CMD_RUN);
  EXPECT_EQ(Reg(USBSTS) & STS_HALT, 0u);  // running before any other byte came
  PutByte(USBCMD + 3, 0);                 // R/S is not in this lane: it stays
  EXPECT_EQ(Reg(USBCMD), CMD_RUN);
  EXPECT_EQ(Violations(XhciViolation::kSubDword), 2u);
  PutBytes(CONFIG, 0x05);  // one register's bytes in order: one access
  EXPECT_EQ(Reg(CONFIG), 5u);
  EXPECT_EQ(Violations(XhciViolation::kSubDword), 1u);
}

// Both resets hang, so the upper bytes meet HCRST however slowly they follow.
TEST_F(SimXhciTest, UsbcmdWrittenLowByteFirstResetsBeforeItsUpperBytesArrive) {
  const std::string hangs = R"("xhci_faults": [{"effect": "reset_hangs"}])";
  LoadBoards(hangs, hangs);
  ASSERT_TRUE(RunController());
  PutBytes(USBCMD, CMD_RUN | CMD_RESET);  // running, HCRST in byte +0
  EXPECT_EQ(Violations(XhciViolation::kResetWhileRunning), 1u);
  EXPECT_EQ(Violations(XhciViolation::kWriteWhileResetting), 3u);  // bytes +1..+3
  EXPECT_EQ(Violations(XhciViolation::kSubDword), 1u);
  Use(kHealthy);
  PutBytes(USBCMD, CMD_RESET);  // halted: only the upper bytes break a rule
  EXPECT_EQ(Violations(XhciViolation::kResetWhileRunning, kHealthy), 0u);
  EXPECT_EQ(Violations(XhciViolation::kWriteWhileResetting, kHealthy), 3u);
  EXPECT_EQ(Violations(XhciViolation::kSubDword, kHealthy), 1u);
}

TEST_F(SimXhciTest, UpperBytesReadWhatTheFirstByteSaw) {
  LoadBoards("");
  const uint8_t csc = static_cast<uint8_t>(PORT_CSC >> 16);
  EXPECT_EQ(Byte(PORTSC(4)) & PORT_CONNECT, 0);
  Board(kFaulty)->AttachUsb({4, false, {}});
  EXPECT_EQ(Byte(PORTSC(4) + 2), 0);  // what byte 0 saw: nothing plugged
  EXPECT_EQ(Byte(PORTSC(4)) & PORT_CONNECT, PORT_CONNECT);
  EXPECT_EQ(Byte(PORTSC(4) + 2), csc);
  EXPECT_EQ(Violations(XhciViolation::kSubDword), 4u);  // four accesses, none continuing another
}

TEST_F(SimXhciTest, CaplengthAndHciversionMayBeReadAsBytes) {
  LoadBoards("");
  EXPECT_EQ(Byte(CAPLENGTH), XHCI_OP_BASE);
  EXPECT_EQ(Byte(CAPLENGTH + 2), 0x10);
  EXPECT_EQ(Violations(XhciViolation::kSubDword), 0u);
  EXPECT_EQ(Byte(HCSPARAMS1), kXhciMaxSlots);
  EXPECT_EQ(Violations(XhciViolation::kSubDword), 1u);
}

TEST_F(SimXhciTest, EveryViolationIsLoggedWithWhatWasWrittenUpToTheLimit) {
  TempDir dir;
  ResetEventLogSinkForTest(dir.File("events.db"));
  LoadBoards("");
  ASSERT_TRUE(RunController());
  SetReg(USBCMD, CMD_RUN | CMD_RESET);
  for (uint64_t i = 0; i < kXhciViolationsLogged + 5; ++i)
    Byte(HCSPARAMS1);
  EXPECT_EQ(Violations(XhciViolation::kResetWhileRunning), 1u);
  EXPECT_EQ(Violations(XhciViolation::kSubDword), kXhciViolationsLogged + 5);
  std::vector<std::string> lines;
  PublishedEventLogSink()->store()->ReadForward([&](const EventRecord& e) {
    lines.push_back(e.strings.at(0));
    return true;
  });
  ResetEventLogSinkForTest("");
  ASSERT_EQ(lines.size(), kXhciViolationsLogged + 1);
  EXPECT_NE(lines[0].find("board 3:0:0: xHCI protocol violation (HCRST while running): USBCMD "
                          "written 0x00000003 while the controller runs (HCH 0)"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("(sub-dword access): register 0x0004 read a byte at a time"),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines.back().find("board 3:0:0: further xHCI protocol violations are counted"),
            std::string::npos)
      << lines.back();
}

// --- Ports ---

struct LinkCase {
  const char* name;
  const char* fields;
  uint8_t port;
  uint32_t speed;
  bool gen2;  // the 10 Gb/s pattern 0x1603
};

class PortLinkTest : public SimXhciTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(PortLinkTest, ReachesU0WithItsSpeed) {
  const LinkCase& c = GetParam();
  LoadBoards(c.fields);
  ASSERT_TRUE(ResetController());
  ASSERT_TRUE(PowerPort(c.port));
  if (c.port > kConnectors) {
    // A USB 2.0 port waits for a port reset to enable the device.
    const uint32_t before = Reg(PORTSC(c.port));
    EXPECT_EQ(before & PORT_PE, 0u);
    EXPECT_EQ(PortLinkState(before), LINK_POLLING);
    ASSERT_TRUE(ResetPort(c.port));
    EXPECT_TRUE(Reg(PORTSC(c.port)) & PORT_RC);
  }
  ASSERT_TRUE(LinkUp(c.port));
  const uint32_t portsc = Reg(PORTSC(c.port));
  EXPECT_EQ(PortSpeed(portsc), c.speed);
  EXPECT_EQ(PORT_GEN2_LINK.Matches(portsc), c.gen2) << std::hex << portsc;
}

INSTANTIATE_TEST_SUITE_P(
    Links, PortLinkTest,
    ::testing::Values(
        LinkCase{"TenGigPartner", R"("connectors": [{"link": "10G"}])", 1, SPEED_ID_SUPER_PLUS,
                 true},
        LinkCase{"FiveGigPartnerOnPort2", R"("connectors": [{}, {"link": "5G"}])", 2,
                 SPEED_ID_SUPER, false},
        LinkCase{"SuperSpeedDeviceInTheUsbTree", R"("usb": [{"port": 1}])", 1, SPEED_ID_SUPER,
                 false},
        LinkCase{"TenGigShownAsSpeed4", R"("connectors": [{"link": "10G", "port_speed": 4}])", 1,
                 SPEED_ID_SUPER, false},
        LinkCase{"HighSpeedDevice", R"("usb": [{"port": 3}])", 3, SPEED_ID_HIGH, false},
        LinkCase{"HighSpeedHubOnPort4", R"("usb": [{"port": 4, "hub": true}])", 4, SPEED_ID_HIGH,
                 false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(SimXhciTest, EmptyPortsArePoweredAndSeeNothing) {
  LoadBoards("");
  ASSERT_TRUE(ResetController());
  for (uint8_t n = 1; n <= ROOT_PORTS; ++n) {
    EXPECT_EQ(Reg(PORTSC(n)), PORT_POWER | LINK_RX_DETECT << PORT_PLS_SHIFT) << "port " << +n;
    EXPECT_FALSE(PowerPort(n)) << "port " << +n;
  }
  EXPECT_TRUE(ResetPort(3));  // a reset of an empty port ends, and enables nothing
  EXPECT_EQ(Reg(PORTSC(3)) & (PORT_PE | PORT_CONNECT), 0u);
}

TEST_F(SimXhciTest, PortPowersOffWithoutAConnectChangeAndBackOn) {
  LoadBoards(R"("usb": [{"port": 3}])");
  ASSERT_TRUE(PowerPort(3));
  PortWrite(3, PORT_CHANGE_BITS);
  SetReg(PORTSC(3), PortNeutral(Reg(PORTSC(3))) & ~PORT_POWER);
  const uint32_t off = Reg(PORTSC(3));
  // Software took the power: the connection is gone without CSC.
  EXPECT_EQ(off & (PORT_POWER | PORT_CONNECT | PORT_PE | PORT_CSC), 0u);
  EXPECT_EQ(PortLinkState(off), LINK_DISABLED);
  EXPECT_TRUE(PowerPort(3));
  EXPECT_TRUE(Reg(PORTSC(3)) & PORT_CSC);  // the device is seen again
}

TEST_F(SimXhciTest, PortResetEnablesThePortAndPedWrittenOneDisablesIt) {
  LoadBoards(R"("usb": [{"port": 3}])");
  ASSERT_TRUE(ResetController());  // the port the driver enabled before the release starts over
  ASSERT_TRUE(PowerPort(3));
  ASSERT_EQ(Reg(PORTSC(3)) & PORT_PE, 0u);
  ASSERT_TRUE(ResetPort(3));
  const uint32_t done = Reg(PORTSC(3));
  EXPECT_EQ(done & (PORT_RC | PORT_PE), PORT_RC | PORT_PE);
  EXPECT_EQ(PortLinkState(done), LINK_U0);
  EXPECT_EQ(PortSpeed(done), SPEED_ID_HIGH);

  PortWrite(3, PORT_RC);
  EXPECT_EQ(Reg(PORTSC(3)) & (PORT_RC | PORT_PE), PORT_PE);  // cleared, still enabled
  Disable(3);
  const uint32_t after = Reg(PORTSC(3));
  EXPECT_EQ(after & (PORT_RC | PORT_PE), 0u);
  EXPECT_EQ(PortLinkState(after), LINK_DISABLED);
  EXPECT_TRUE(after & PORT_CONNECT);  // the device is still there
}

TEST_F(SimXhciTest, APortResetThatHangsKeepsThePortInResetAndDisabled) {
  LoadBoards(R"("usb": [{"port": 3}], "xhci_faults": [{"effect": "port_reset_hangs", "port": 3}])");
  PortWrite(3, PORT_RESET);
  const uint32_t resetting = Reg(PORTSC(3));
  EXPECT_EQ(resetting & (PORT_RESET | PORT_PE | PORT_RC), PORT_RESET);
  EXPECT_EQ(PortLinkState(resetting), LINK_POLLING);
}

TEST_F(SimXhciTest, DisabledSuperSpeedLinkStaysDownUntilAWarmReset) {
  LoadBoards(R"("connectors": [{"link": "10G"}])");
  ASSERT_TRUE(LinkUp(1));
  Disable(1);
  const uint32_t off = Reg(PORTSC(1));
  EXPECT_EQ(off & (PORT_PE | PORT_CONNECT), 0u);
  EXPECT_EQ(PortLinkState(off), LINK_DISABLED);
  EXPECT_FALSE(LinkUp(1));  // it does not train again by itself
  EXPECT_TRUE(ResetPort(1));
  EXPECT_FALSE(LinkUp(1));  // nor after a port reset

  ASSERT_TRUE(WarmReset(1));
  const uint32_t back = Reg(PORTSC(1));
  EXPECT_EQ(back & (PORT_WR | PORT_RC), PORT_RC);  // WPR reads 0; the reset also sets PRC
  EXPECT_TRUE(LinkUp(1));
  EXPECT_TRUE(PORT_GEN2_LINK.Matches(Reg(PORTSC(1))));
}

TEST_F(SimXhciTest, WarmResetIsForSuperSpeedPortsOnly) {
  LoadBoards(R"("usb": [{"port": 3}])");
  EXPECT_FALSE(WarmReset(3));
  EXPECT_EQ(Reg(PORTSC(3)) & (PORT_RESET | PORT_WRC), 0u);
}

TEST_F(SimXhciTest, ConnectChangeIsSetAndClearedOnlyByWritingItOne) {
  LoadBoards("");
  EXPECT_EQ(Reg(PORTSC(4)) & PORT_CSC, 0u);
  Board(kFaulty)->AttachUsb({4, false, {}});
  const uint32_t plugged = Reg(PORTSC(4));
  EXPECT_EQ(plugged & (PORT_CONNECT | PORT_CSC), PORT_CONNECT | PORT_CSC);
  SetReg(PORTSC(4), plugged & ~PORT_CSC);  // a 0 leaves it
  EXPECT_TRUE(Reg(PORTSC(4)) & PORT_CSC);
  PortWrite(4, PORT_CSC);
  EXPECT_EQ(Reg(PORTSC(4)) & (PORT_CONNECT | PORT_CSC), PORT_CONNECT);
  Board(kFaulty)->DetachUsb(4);
  EXPECT_EQ(Reg(PORTSC(4)) & (PORT_CONNECT | PORT_CSC), PORT_CSC);
}

TEST_F(SimXhciTest, ReadOnlyBitsAndPortIndicatorsIgnoreWrites) {
  LoadBoards("");
  EXPECT_EQ(Reg(HCCPARAMS1) & HCC_PIND, 0u);  // no port indicators: PIC is not writable
  SetReg(PORTSC(4), PORT_POWER | PORT_CONNECT | PORT_OC | PORT_SPEED_MASK | PORT_PIC_MASK);
  EXPECT_EQ(Reg(PORTSC(4)), PORT_POWER | LINK_RX_DETECT << PORT_PLS_SHIFT);
  SetReg(USBSTS, 0);  // HCH and CNR are the controller's
  EXPECT_EQ(Reg(USBSTS), STS_HALT);
}

// --- The kernel's driver ---

TEST_F(SimXhciTest, WhileTheDriverOwnsTheControllerItEnablesAUsb2Device) {
  LoadBoards(R"("usb": [{"port": 3}])", R"("usb": [{"port": 3}])");
  ASSERT_TRUE(ResetController());
  ASSERT_TRUE(PowerPort(3));
  EXPECT_FALSE(LinkUp(3));  // released: the device waits for a port reset
  ASSERT_EQ(0, GiveControllerBackToDriver(kFaulty, 0, 0));
  ASSERT_TRUE(LinkUp(3));  // the driver's port reset enabled it
  const uint32_t enabled = Reg(PORTSC(3));
  EXPECT_EQ(PortSpeed(enabled), SPEED_ID_HIGH);
  EXPECT_TRUE(enabled & PORT_RC);
  EXPECT_EQ(Reg(PORTSC(4)) & (PORT_CONNECT | PORT_RESET | PORT_RC), 0u);  // nothing to enumerate
  Board(kFaulty)->AttachUsb({4, false, {}});
  EXPECT_TRUE(LinkUp(4));  // a device plugged in later is enumerated too
  // The other board, still released, had its device enabled by the driver before the release; a
  // controller reset disables it, and no driver enables it again.
  Use(kHealthy);
  EXPECT_TRUE(LinkUp(3));
  ASSERT_TRUE(ResetController());
  EXPECT_FALSE(LinkUp(3));
}

// The USB tree the program reads is the kernel's: a device shows there only while the driver
// holds the controller and the device's root port is enabled in U0.
TEST_F(SimXhciTest, TheTreeListsOnlyDevicesTheDriverEnumerated) {
  LoadBoards(R"("usb": [{"port": 3}, {"port": 4}])");
  auto listed = [&] {
    std::vector<uint8_t> ports;
    for (const sim::UsbDeviceSpec& d : Board(kFaulty)->EnumeratedUsbDevices())
      ports.push_back(d.port);
    return ports;
  };
  ASSERT_TRUE(ResetController());
  ASSERT_TRUE(PowerPort(3));
  ASSERT_TRUE(PowerPort(4));
  EXPECT_EQ(listed(), std::vector<uint8_t>{});  // released: the kernel lists nothing below it
  ASSERT_EQ(0, GiveControllerBackToDriver(kFaulty, 0, 0));
  ASSERT_TRUE(LinkUp(3));
  ASSERT_TRUE(LinkUp(4));
  EXPECT_EQ(listed(), (std::vector<uint8_t>{3, 4}));
  Disable(4);  // the driver tries once per connection: the port stays disabled
  EXPECT_EQ(listed(), std::vector<uint8_t>{3});
  SetReg(PORTSC(3), PortNeutral(Reg(PORTSC(3))) & ~PORT_POWER);  // port power off
  EXPECT_EQ(listed(), std::vector<uint8_t>{});
  EXPECT_EQ(Board(kFaulty)->UsbDevices().size(), 2u);  // both still plugged in
}

TEST_F(SimXhciTest, ADriverTakingTheControllerBackEnumeratesAPortTheHostDisabled) {
  LoadBoards(R"("usb": [{"port": 3}])");
  ASSERT_TRUE(ResetPort(3));
  Disable(3);  // the host disables the port
  ASSERT_EQ(PortLinkState(Reg(PORTSC(3))), LINK_DISABLED);
  ASSERT_EQ(0, GiveControllerBackToDriver(kFaulty, 0, 0));
  EXPECT_TRUE(LinkUp(3));
}

TEST_F(SimXhciTest, TheDriversPortResetMeetsThePortsFaults) {
  LoadBoards(R"("usb": [{"port": 3}, {"port": 4}], "xhci_faults": [
      {"effect": "no_u0", "port": 3}, {"effect": "port_reset_hangs", "port": 4}])");
  ASSERT_EQ(0, GiveControllerBackToDriver(kFaulty, 0, 0));
  EXPECT_FALSE(LinkUp(3));
  const uint32_t no_u0 = Reg(PORTSC(3));  // the reset ended without enabling, and is not repeated
  EXPECT_EQ(no_u0 & (PORT_RESET | PORT_PE | PORT_RC), PORT_RC);
  EXPECT_EQ(PortLinkState(no_u0), LINK_POLLING);
  EXPECT_FALSE(LinkUp(4));
  EXPECT_TRUE(Reg(PORTSC(4)) & PORT_RESET);
}

// --- Faults ---

enum class Step { kRegisters, kReset, kHalt, kPower, kPortReset, kWarmReset, kLinkUp };

struct FaultCase {
  const char* name;
  const char* fault;  // an entry of xhci_faults
  Step step;          // the host step it breaks
  uint8_t port;
  // A controller not ready from power-on takes the reset the step writes as a write while CNR
  // is set: the host cannot know before it tries.
  uint64_t writes_while_resetting = 0;
};

class XhciFaultTest : public SimXhciTest, public ::testing::WithParamInterface<FaultCase> {
 protected:
  bool Perform(Step step, uint8_t port) {
    switch (step) {
      case Step::kRegisters: {
        const uint32_t v = Reg(CAPLENGTH);
        return v != 0 && v != REG_GONE;
      }
      case Step::kReset:
        return ResetController();
      case Step::kHalt:
        return RunController() && HaltController();
      case Step::kPower:
        return PowerPort(port);
      case Step::kPortReset:
        return ResetPort(port);
      case Step::kWarmReset:
        return WarmReset(port);
      case Step::kLinkUp:
        EXPECT_TRUE(PowerPort(port));  // connected and powered, but no further
        return (port <= kConnectors || ResetPort(port)) && LinkUp(port);
    }
    return false;
  }
};

TEST_P(XhciFaultTest, BreaksItsHostStepOnItsBoardOnly) {
  const FaultCase& c = GetParam();
  const std::string ports =
      R"("connectors": [{"link": "10G"}, {"link": "5G"}], "usb": [{"port": 3}, {"port": 4}])";
  LoadBoards(ports + R"(, "xhci_faults": [)" + c.fault + "]", ports);
  Use(kHealthy);
  EXPECT_TRUE(Perform(c.step, c.port)) << "the board without the fault";
  Use(kFaulty);
  EXPECT_FALSE(Perform(c.step, c.port));
  EXPECT_EQ(Violations(XhciViolation::kWriteWhileResetting), c.writes_while_resetting);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, XhciFaultTest,
    ::testing::Values(
        FaultCase{"AllOnes", R"({"effect": "all_ones"})", Step::kRegisters, 0},
        FaultCase{"AllOnesEndsTheResetWait", R"({"effect": "all_ones"})", Step::kReset, 0},
        FaultCase{"AllZeros", R"({"effect": "all_zeros"})", Step::kRegisters, 0},
        FaultCase{"ResetHangs", R"({"effect": "reset_hangs"})", Step::kReset, 0},
        FaultCase{"NotReady", R"({"effect": "not_ready"})", Step::kReset, 0, 1},
        FaultCase{"NoHalt", R"({"effect": "no_halt"})", Step::kHalt, 0},
        FaultCase{"NoPowerOnPort1", R"({"effect": "no_power", "port": 1})", Step::kPower, 1},
        FaultCase{"NoPowerOnEveryPort", R"({"effect": "no_power"})", Step::kPower, 4},
        FaultCase{"NoConnect", R"({"effect": "no_connect", "port": 3})", Step::kPower, 3},
        FaultCase{"PortResetHangs", R"({"effect": "port_reset_hangs", "port": 4})",
                  Step::kPortReset, 4},
        FaultCase{"WarmResetHangs", R"({"effect": "warm_reset_hangs", "port": 2})",
                  Step::kWarmReset, 2},
        FaultCase{"NoU0OnSuperSpeed", R"({"effect": "no_u0", "port": 1})", Step::kLinkUp, 1},
        FaultCase{"NoU0OnUsb2", R"({"effect": "no_u0", "port": 3})", Step::kLinkUp, 3}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(SimXhciTest, APortFaultLeavesTheOtherPortsAlone) {
  LoadBoards(R"("connectors": [{"link": "10G"}, {"link": "10G"}],
                "xhci_faults": [{"effect": "no_u0", "port": 2}])");
  EXPECT_TRUE(LinkUp(1));
  EXPECT_FALSE(LinkUp(2));
  EXPECT_EQ(PortLinkState(Reg(PORTSC(2))), LINK_POLLING);
}

struct GoneCase {
  const char* name;
  const char* effect;
  uint8_t reads;
};

class MissingRegistersTest : public SimXhciTest, public ::testing::WithParamInterface<GoneCase> {};

TEST_P(MissingRegistersTest, ReadTheSameEverywhereAndTakeNoWrites) {
  const GoneCase& c = GetParam();
  LoadBoards(std::string(R"("xhci_faults": [{"effect": ")") + c.effect + R"("}])");
  SetReg(USBCMD, CMD_RUN);
  const std::vector<uint8_t> image = Snapshot();
  for (uint32_t i = 0; i < REG_IMAGE_SIZE; ++i)
    ASSERT_EQ(image[i], c.reads) << "offset " << i;
  // The rest of the window is still the board's memory.
  PutByte(REG_IMAGE_SIZE, 0x5A);
  EXPECT_EQ(Byte(REG_IMAGE_SIZE), 0x5A);
}

INSTANTIATE_TEST_SUITE_P(Gone, MissingRegistersTest,
                         ::testing::Values(GoneCase{"AllOnes", "all_ones", 0xFF},
                                           GoneCase{"AllZeros", "all_zeros", 0x00}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// --- MCU: link status, termination, loop-back ---

struct LinkStatusCase {
  const char* name;
  const char* fields;
  uint8_t port;
  uint32_t address;  // the byte the host reads for the board's chip type
  uint32_t other;    // the other chip type's byte, which the MCU leaves alone
  bool gen2;
};

class LinkStatusTest : public SimXhciTest, public ::testing::WithParamInterface<LinkStatusCase> {};

TEST_P(LinkStatusTest, Bit0ShowsATenGigLinkInU0) {
  const LinkStatusCase& c = GetParam();
  LoadBoards(c.fields);
  ASSERT_TRUE(LinkUp(c.port));
  EXPECT_EQ((Mcu(c.address) & LINK_STATUS_GEN2) != 0, c.gen2);
  EXPECT_EQ(Mcu(c.other), 0);
  Disable(c.port);  // the port is disabled: no link
  EXPECT_EQ(Mcu(c.address) & LINK_STATUS_GEN2, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Chips, LinkStatusTest,
    ::testing::Values(LinkStatusCase{"FamilyAPort1", R"("connectors": [{"link": "10G"}])", 1,
                                     LINK_STATUS_ADDR_CHIP0[0], LINK_STATUS_ADDR_CHIP1[0], true},
                      LinkStatusCase{"FamilyAPort2", R"("connectors": [{}, {"link": "10G"}])", 2,
                                     LINK_STATUS_ADDR_CHIP0[1], LINK_STATUS_ADDR_CHIP1[1], true},
                      LinkStatusCase{"FiveGigIsNotShown", R"("connectors": [{"link": "5G"}])", 1,
                                     LINK_STATUS_ADDR_CHIP0[0], LINK_STATUS_ADDR_CHIP1[0], false},
                      LinkStatusCase{"TenGigReportedAsSpeed4",
                                     R"("connectors": [{"link": "10G", "port_speed": 4}])", 1,
                                     LINK_STATUS_ADDR_CHIP0[0], LINK_STATUS_ADDR_CHIP1[0], true},
                      LinkStatusCase{"ChipType1", R"("family": "B", "chip_code": "0x53",
                                        "connectors": [{"link": "10G"}])",
                                     1, LINK_STATUS_ADDR_CHIP1[0], LINK_STATUS_ADDR_CHIP0[0], true},
                      LinkStatusCase{"FamilyAWithTheCodeOfChipType1",
                                     R"("chip_code": "0x53", "connectors": [{"link": "10G"}])", 1,
                                     LINK_STATUS_ADDR_CHIP0[0], LINK_STATUS_ADDR_CHIP1[0], true},
                      LinkStatusCase{"FamilyBChipType0",
                                     R"("family": "B", "connectors": [{}, {"link": "10G"}])", 2,
                                     LINK_STATUS_ADDR_CHIP0[1], LINK_STATUS_ADDR_CHIP1[1], true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct TerminationCase {
  const char* name;
  const char* fields;
  uint8_t connector;
  bool disable_first;  // as the host does, by writing PORTSC back
  bool passes;
};

class TerminationTest : public SimXhciTest,
                        public ::testing::WithParamInterface<TerminationCase> {};

TEST_P(TerminationTest, ReportsOnBit1) {
  const TerminationCase& c = GetParam();
  LoadBoards(c.fields);
  ASSERT_TRUE(ResetController());
  ASSERT_TRUE(RunController());
  ASSERT_TRUE(LinkUp(c.connector));
  if (c.disable_first) Disable(c.connector);
  EXPECT_EQ(TerminationCheck(c.connector), c.passes);
}

INSTANTIATE_TEST_SUITE_P(
    Checks, TerminationTest,
    ::testing::Values(TerminationCase{"PassesWithTheLinkOff", R"("connectors": [{"link": "10G"}])",
                                      1, true, true},
                      TerminationCase{"PassesOnPort2", R"("connectors": [{}, {"link": "5G"}])", 2,
                                      true, true},
                      TerminationCase{"FailsWhenTheConnectorFails",
                                      R"("connectors": [{"link": "10G", "termination": "fail"}])",
                                      1, true, false},
                      TerminationCase{"FailsWhileTheLinkIsUp", R"("connectors": [{"link": "10G"}])",
                                      1, false, false},
                      TerminationCase{"OnePortsFailureIsItsOwn",
                                      R"("connectors": [{"link": "10G", "termination": "fail"},
                                           {"link": "10G"}])",
                                      2, true, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(SimXhciTest, TerminationStartClearsAnOldPass) {
  LoadBoards(R"("connectors": [{"link": "10G"}])");
  const uint32_t at = PORT_TEST_REGS[0] + LB_RESULT_10G;
  SetMcu(at, TERMINATION_PASS | TERMINATION_START);  // with the link up this check fails
  Clock::SleepMs(200);
  EXPECT_EQ(Mcu(at), TERMINATION_START);
}

struct LoopbackCase {
  const char* name;
  const char* connectors;
  uint8_t connector;
  bool ten_gig;
  bool passes;
  int attempts;
  uint8_t setting;
  Recovered recovered;
};

class LoopbackTest : public SimXhciTest, public ::testing::WithParamInterface<LoopbackCase> {};

TEST_P(LoopbackTest, AnswersTheHostsSequence) {
  const LoopbackCase& c = GetParam();
  LoadBoards(c.connectors[0] == '\0' ? "" : std::string(R"("connectors": )") + c.connectors);
  const LoopbackOutcome out = Loopback(c.connector, c.ten_gig);
  EXPECT_EQ(out.passed, c.passes);
  EXPECT_EQ(out.attempts, c.attempts);
  if (c.passes) {
    EXPECT_EQ(out.setting, c.setting);
    EXPECT_EQ(out.recovered, c.recovered);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Connectors, LoopbackTest,
    ::testing::Values(
        LoopbackCase{"DefaultPassesAtOnce5G", "", 1, false, true, 1, 2, Recovered::kNo},
        LoopbackCase{"DefaultPassesAtOnce10GOnPort2", "", 2, true, true, 1, 2, Recovered::kNo},
        LoopbackCase{"PassesAtSetting0", R"([{"loopback_5g": {"pass_at": 0}}])", 1, false, true, 2,
                     0, Recovered::kNo},
        LoopbackCase{"PassesAtSetting7", R"([{"loopback_10g": {"pass_at": 7}}])", 1, true, true, 8,
                     7, Recovered::kNo},
        LoopbackCase{"PassesAfterThePulse", R"([{"loopback_10g": {"after_recovery": "pulse"}}])", 1,
                     true, true, 1, 2, Recovered::kByPulse},
        LoopbackCase{"PassesAfterTheAuxRecovery",
                     R"([{}, {"loopback_10g": {"pass_at": 1, "after_recovery": "aux"}}])", 2, true,
                     true, 3, 1, Recovered::kByAux},
        LoopbackCase{"Never10G", R"([{"loopback_10g": "never"}])", 1, true, false, 80, 0,
                     Recovered::kNo},
        LoopbackCase{"Never5G", R"([{"loopback_5g": "never"}])", 1, false, false, 80, 0,
                     Recovered::kNo},
        LoopbackCase{"NeverOnPort1IsNotPort2s", R"([{"loopback_5g": "never"}])", 2, false, true, 1,
                     2, Recovered::kNo},
        LoopbackCase{"NeverAtTheOtherSpeed", R"([{"loopback_10g": "never"}])", 1, false, true, 1, 2,
                     Recovered::kNo},
        LoopbackCase{"NoRecoveryAt5G", R"([{"loopback_5g": {"after_recovery": "pulse"}}])", 1,
                     false, false, 80, 0, Recovered::kNo}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(SimXhciTest, LoopbackRunsOnlyWithItsControlByteAndItsPathOpen) {
  LoadBoards("");
  const uint8_t global = Mcu(LB_GLOBAL);
  const uint8_t open = static_cast<uint8_t>(global & ~LB_GLOBAL_10G);
  ASSERT_NE(global, open) << "the path starts closed";
  EXPECT_FALSE(LoopbackAttempt(1, true, 2, LoopbackSettingControl(0), open, global).has_value());
  EXPECT_FALSE(LoopbackAttempt(1, true, 2, LoopbackSettingControl(2), global, global).has_value());
  EXPECT_TRUE(LoopbackAttempt(1, true, 2, LoopbackSettingControl(2), open, global).has_value());
  EXPECT_EQ(Mcu(PORT_TEST_REGS[1] + LB_RESULT_10G), 0);  // connector 2 was not switched on
}

TEST_F(SimXhciTest, AuxRecoveryCountsOnlyAfterTheAuxWrite) {
  LoadBoards(R"("connectors": [{"loopback_10g": {"after_recovery": "aux"}}])");
  RunOnce(1, true);
  ASSERT_EQ(Mcu(PORT_TEST_REGS[0] + LB_ERROR), kLoopbackErrors);
  SetMcu(LB_AUX_PORT[0], LB_AUX_PORT_RECOVER);
  EXPECT_EQ(Mcu(LB_AUX_STATE), 0);
  SetMcu(LB_AUX, LB_AUX_WRITE);
  SetMcu(LB_AUX_PORT[0], LB_AUX_PORT_RECOVER);
  EXPECT_EQ(Mcu(LB_AUX), LB_AUX_RECOVERED);
  EXPECT_EQ(Mcu(LB_AUX_STATE), LB_AUX_STATE_RECOVERED);
}

TEST_F(SimXhciTest, AFiveGigRunHasNoRecovery) {
  LoadBoards(R"("connectors": [{"loopback_5g": {"after_recovery": "pulse"}}])");
  RunOnce(1, false);
  EXPECT_EQ(Mcu(PORT_TEST_REGS[0] + LB_RESULT_5G), LB_RESULT_5G_PASS);
  EXPECT_EQ(Mcu(PORT_TEST_REGS[0] + LB_ERROR), kLoopbackErrors);
  SetMcu(LB_RECOVER, LB_RECOVER_PULSE);
  EXPECT_EQ(Mcu(PORT_TEST_REGS[0] + LB_ERROR), kLoopbackErrors);
}

// --- Station files written before the ports were simulated ---

TEST_F(SimXhciTest, OldStationFileGivesQuietPortsAndPassingChecks) {
  LoadStation(ReadFile(std::string(NVL_SOURCE_DIR) + "/examples/station.json"));
  for (const uint8_t bus : {kFaulty, kHealthy}) {
    SCOPED_TRACE(bus);
    ASSERT_EQ(0, ReleaseControllerFromDriver(bus, 0, 0));
    const sim::BoardSpec& desc = Board(bus)->desc();
    EXPECT_TRUE(desc.xhci_faults.empty());
    Use(bus);
    EXPECT_EQ(static_cast<uint8_t>(Reg(CAPLENGTH)), XHCI_OP_BASE);
    ASSERT_TRUE(ResetController());
    for (uint8_t n = 1; n <= ROOT_PORTS; ++n)
      EXPECT_FALSE(PortConnected(Reg(PORTSC(n)))) << "port " << +n;
    EXPECT_TRUE(Loopback(1, false).passed);
    EXPECT_TRUE(Loopback(2, true).passed);
  }
}

}  // namespace
}  // namespace nvl::test
