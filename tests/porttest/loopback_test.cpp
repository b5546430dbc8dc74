// The loop-back sequence on simulated boards: how many attempts a connector takes, the MCU bytes
// each attempt writes, the 10 Gb/s recovery, what is put back, and the failures that end the test.
#include "porttest/loopback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <stop_token>
#include <string>
#include <vector>

#include "hw/nvlio.h"
#include "hw/xhci_registers.h"
#include "platform/clock.h"
#include "porttest/port_test_codes.h"
#include "support/sim_fixture.h"

namespace nvl::test {
namespace {

// The MCU data-memory accesses of a recording, one byte each: "R 0xF418" for a read,
// "W 0xF418=0x7F" for a write.
std::vector<std::string> McuAccesses(const std::vector<std::string>& calls) {
  std::vector<std::string> out;
  for (const std::string& line : calls) {
    unsigned command = 0, space = 0, size = 0, address = 0, low = 0;
    if (std::sscanf(line.c_str(), "WriteCmdALL(0x%X,0x%X,%u,0x%X,0x%X", &command, &space, &size,
                    &address, &low) != 5)
      continue;
    char text[48];
    if (command == 0x40) {
      std::snprintf(text, sizeof text, "R 0x%X", address);
    } else if (command == 0x23) {
      std::snprintf(text, sizeof text, "W 0x%X=0x%X", address, low & 0xFF);
    } else {
      continue;
    }
    out.emplace_back(text);
  }
  return out;
}

size_t Count(const std::vector<std::string>& accesses, const std::string& what) {
  return static_cast<size_t>(std::count(accesses.begin(), accesses.end(), what));
}

std::string Station(const std::string& connectors, const std::string& extra = "") {
  return R"({"boards": [{"location": "3:0:0", "connectors": )" + connectors + "" + extra + "}]}";
}

class LoopbackTest : public SimStationTest {
 protected:
  HostInfo Host() {
    HostInfo h;
    h.ucBus = 3;
    return h;
  }
  sim::VirtualController* board() { return Board(3); }
};

struct AttemptCase {
  const char* name;
  std::string connectors;
  uint8_t connector;
  uint8_t speed;
  int rc;
  size_t attempts;
  std::vector<std::string> last_setting;  // the last setting value and control byte written
};

class LoopbackAttemptTest : public LoopbackTest,
                            public ::testing::WithParamInterface<AttemptCase> {};

TEST_P(LoopbackAttemptTest, TriesTheSettingsInOrderUntilOnePasses) {
  const AttemptCase& c = GetParam();
  LoadStation(Station(c.connectors));
  EXPECT_EQ(c.rc, TestLoopback(Host(), c.connector, c.speed));
  const auto mcu = McuAccesses(io()->Calls());
  const int k = c.connector - 1;
  char setting_write[32];
  size_t attempts = 0;
  for (uint8_t v = 0; v < 8; ++v) {
    std::snprintf(setting_write, sizeof setting_write, "W 0x%X=0x%X", mcu::LB_SETTING[k], v);
    attempts += Count(mcu, setting_write);
  }
  // The restore at the end writes the saved value (0) once more.
  EXPECT_EQ(attempts - 1, c.attempts);
  // The last attempt's setting value and control byte, before the restore.
  std::vector<std::string> settings;
  char prefix[16];
  std::snprintf(prefix, sizeof prefix, "W 0x%X=", mcu::LB_SETTING[k]);
  char ctl_prefix[16];
  std::snprintf(ctl_prefix, sizeof ctl_prefix, "W 0x%X=", mcu::LB_SETTING_CTRL[k]);
  for (const auto& a : mcu)
    if (a.rfind(prefix, 0) == 0 || a.rfind(ctl_prefix, 0) == 0) settings.push_back(a);
  ASSERT_GE(settings.size(), 4u);
  // Attempts write value then control; the restore writes both connectors' values, then controls.
  const std::vector<std::string> last = {settings[settings.size() - 4],
                                         settings[settings.size() - 3]};
  EXPECT_EQ(last, c.last_setting);
}

std::vector<std::string> Setting(uint32_t at, uint8_t value, uint32_t ctl_at, uint8_t ctl) {
  char a[32], b[32];
  std::snprintf(a, sizeof a, "W 0x%X=0x%X", at, value);
  std::snprintf(b, sizeof b, "W 0x%X=0x%X", ctl_at, ctl);
  return {a, b};
}

INSTANTIATE_TEST_SUITE_P(
    Connectors, LoopbackAttemptTest,
    ::testing::Values(
        AttemptCase{"PassesAtOnce5G", "[]", 1, SPEED_USB30, 0, 1, Setting(0xF467, 2, 0xF469, 0xF2)},
        AttemptCase{"PassesAtOnce10GOnPort2", "[]", 2, SPEED_USB31, 0, 1,
                    Setting(0xF4A7, 2, 0xF4A9, 0xF2)},
        AttemptCase{"OnlyValueZeroPassesAtTheSecondAttempt", R"([{"loopback_5g": {"pass_at": 0}}])",
                    1, SPEED_USB30, 0, 2, Setting(0xF467, 0, 0xF469, 0xD2)},
        AttemptCase{"ValueSevenIsTheEighthAttempt", R"([{}, {"loopback_10g": {"pass_at": 7}}])", 2,
                    SPEED_USB31, 0, 8, Setting(0xF4A7, 7, 0xF4A9, 0xF2)},
        AttemptCase{"ErrorClearedByThePulsePasses",
                    R"([{"loopback_10g": {"pass_at": 2, "after_recovery": "pulse"}}])", 1,
                    SPEED_USB31, 0, 1, Setting(0xF467, 2, 0xF469, 0xF2)},
        AttemptCase{"ErrorThatStaysPassesOnTheAuxiliaryPath",
                    R"([{}, {"loopback_10g": {"pass_at": 2, "after_recovery": "aux"}}])", 2,
                    SPEED_USB31, 0, 1, Setting(0xF4A7, 2, 0xF4A9, 0xF2)},
        AttemptCase{"NoRecoveryAt5G",
                    R"([{"loopback_5g": {"pass_at": 2, "after_recovery": "pulse"}}])", 1,
                    SPEED_USB30, -1, 80, Setting(0xF467, 7, 0xF469, 0xF2)},
        AttemptCase{"NeverPasses", R"([{"loopback_10g": "never"}])", 1, SPEED_USB31, -1, 80,
                    Setting(0xF467, 7, 0xF469, 0xF2)}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(LoopbackTest, OneAttemptAt5GByteForByte) {
  LoadStation(Station("[]"));
  ASSERT_EQ(0, TestLoopback(Host(), 1, SPEED_USB30));
  const auto mcu = McuAccesses(io()->Calls());
  const uint8_t g = 0xC0;  // the global byte as the board starts
  char global_5g[24], restore[24];
  std::snprintf(global_5g, sizeof global_5g, "W 0xF418=0x%X", g & 0x7F);
  std::snprintf(restore, sizeof restore, "W 0xF418=0x%X", g);
  const std::vector<std::string> expected = {
      "R 0xF38C",                                                                   // the chip type
      "R 0xF418",     "R 0xF467",      "R 0xF4A7",     "R 0xF469",     "R 0xF4A9",  // saved
      "W 0xF467=0x2", "W 0xF469=0xF2", global_5g,      "R 0xF405",     "R 0xF433",
      "W 0xF433=0x8", "W 0xF405=0x3",  "R 0xF431",     "R 0xF430",     "W 0xF405=0x0",
      "W 0xF433=0x0",
      "W 0xF405=0x0",  // stopped again
      restore,        "W 0xF467=0x0",  "W 0xF4A7=0x0", "W 0xF469=0x0", "W 0xF4A9=0x0"};  // put back
  EXPECT_EQ(mcu, expected);
}

TEST_F(LoopbackTest, TheAuxiliaryRecoveryByteForByte) {
  LoadStation(Station(R"([{"loopback_10g": {"pass_at": 2, "after_recovery": "aux"}}])"));
  ASSERT_EQ(0, TestLoopback(Host(), 1, SPEED_USB31));
  const auto mcu = McuAccesses(io()->Calls());
  const std::vector<std::string> recovery = {
      "R 0xF430",     "R 0xF41A", "W 0xF41A=0x0", "W 0xF41A=0x10", "W 0xF41A=0x0", "R 0xF430",
      "W 0xF220=0x4", "R 0xF201", "W 0xF201=0x4", "R 0xF220",      "R 0xF212"};
  EXPECT_NE(std::search(mcu.begin(), mcu.end(), recovery.begin(), recovery.end()), mcu.end());
}

TEST_F(LoopbackTest, ANeverPassingConnectorPutsBackWhatItSaved) {
  // Saved bytes with values of their own, to see them come back.
  LoadStation(Station(R"([{"loopback_5g": "never"}])", R"(, "memory": [
      {"space": 4, "address": "0xF418", "bytes": "C5"},
      {"space": 4, "address": "0xF467", "bytes": "05"},
      {"space": 4, "address": "0xF469", "bytes": "11"},
      {"space": 4, "address": "0xF4A7", "bytes": "06"},
      {"space": 4, "address": "0xF4A9", "bytes": "22"},
      {"space": 4, "address": "0xF433", "bytes": "40"}])"));
  const uint32_t kept[] = {mcu::LB_GLOBAL,          mcu::LB_SETTING[0],
                           mcu::LB_SETTING[1],      mcu::LB_SETTING_CTRL[0],
                           mcu::LB_SETTING_CTRL[1], mcu::PORT_TEST_REGS[0] + mcu::LB_CTRL};
  std::vector<uint8_t> before;
  for (uint32_t at : kept)
    before.push_back(board()->PeekData(at));
  EXPECT_EQ(-1, TestLoopback(Host(), 1, SPEED_USB30));
  for (size_t i = 0; i < std::size(kept); ++i)
    EXPECT_EQ(board()->PeekData(kept[i]), before[i]) << std::hex << kept[i];
  EXPECT_EQ(Count(McuAccesses(io()->Calls()), "W 0xF405=0x3"), 80u);
}

struct EndCase {
  const char* name;
  std::string fault;
  uint8_t speed;
  // What stays written: the setting value of the first attempt when the test ended before its
  // restore.
  uint8_t setting_after;
};

class LoopbackEndTest : public LoopbackTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(LoopbackEndTest, AFailedMcuAccessAtAFatalPointEndsTheTestWithItsError) {
  const EndCase& c = GetParam();
  LoadStation(Station("[]", R"(, "faults": [)" + c.fault + "]"));
  EXPECT_EQ(-1, TestLoopback(Host(), 1, c.speed));  // the MCU's refusal
  EXPECT_EQ(board()->PeekData(mcu::LB_SETTING[0]), c.setting_after);
}

INSTANTIATE_TEST_SUITE_P(
    Points, LoopbackEndTest,
    ::testing::Values(
        // The 10 Gb/s clear of the global byte: nothing is put back.
        EndCase{"GlobalClearAt10G",
                R"({"effect": "error", "command": "0x23", "address": "0xF418"})", SPEED_USB31, 2},
        // The global restore after the first attempt.
        EndCase{"GlobalRestoreAt5G",
                R"({"effect": "error", "command": "0x23", "address": "0xF418", "skip": 1})",
                SPEED_USB30, 2},
        // The restore of the first setting byte.
        EndCase{"SettingRestore",
                R"({"effect": "error", "command": "0x23", "address": "0xF467", "skip": 1})",
                SPEED_USB30, 2},
        // The chip type read before anything is saved.
        EndCase{"ChipTypeRead", R"({"effect": "error", "command": "0x40", "address": "0xF38C"})",
                SPEED_USB30, 0}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(LoopbackTest, AFailedWriteInsideAnAttemptOnlyFailsThatAttempt) {
  // The first attempt's setting write is refused; the second attempt (value 0) passes.
  LoadStation(Station(R"([{"loopback_5g": {"pass_at": 0}}])",
                      R"(, "faults": [{"effect": "error", "command": "0x23", "address": "0xF467",
                         "times": 1}])"));
  EXPECT_EQ(0, TestLoopback(Host(), 1, SPEED_USB30));
}

// The bytes the loop-back changes, with values of their own so that a byte put back whole, or a
// bit of another user cleared, shows.
const char kOwnValues[] = R"(, "memory": [
    {"space": 4, "address": "0xF418", "bytes": "C5"},
    {"space": 4, "address": "0xF405", "bytes": "40"},
    {"space": 4, "address": "0xF41B", "bytes": "80"},
    {"space": 4, "address": "0xF433", "bytes": "40"},
    {"space": 4, "address": "0xF467", "bytes": "05"},
    {"space": 4, "address": "0xF469", "bytes": "11"}])";
const uint32_t kChanged[] = {mcu::LB_GLOBAL,          mcu::LB_START_5G,
                             mcu::LB_START_10G,       mcu::PORT_TEST_REGS[0] + mcu::LB_CTRL,
                             mcu::LB_SETTING[0],      mcu::LB_SETTING[1],
                             mcu::LB_SETTING_CTRL[0], mcu::LB_SETTING_CTRL[1]};

struct StopCase {
  const char* name;
  uint8_t speed;
  int64_t sleep_ms;  // the stop comes at the `nth` sleep of this length: the loop-back running
  int nth;
};

void PrintTo(const StopCase& c, std::ostream* os) {
  *os << c.name;
}

class LoopbackStopTest : public LoopbackTest, public ::testing::WithParamInterface<StopCase> {
 protected:
  void TearDown() override {
    Clock::SetSleepObserver(nullptr);
    LoopbackTest::TearDown();
  }
};

TEST_P(LoopbackStopTest, AStopMidAttemptStillTakesTheMcuOutOfLoopbackMode) {
  const StopCase& c = GetParam();
  LoadStation(Station(R"([{"loopback_5g": "never", "loopback_10g": "never"}])", kOwnValues));
  std::vector<uint8_t> before;
  for (uint32_t at : kChanged)
    before.push_back(board()->PeekData(at));
  std::stop_source stop;
  int seen = 0;
  bool was_on = false;  // the model showed loop-back mode when the stop came
  Clock::SetSleepObserver([&](int64_t ms) {
    if (ms == c.sleep_ms && ++seen == c.nth) {
      was_on = board()->InLoopbackMode(1);
      stop.request_stop();
    }
  });
  int rc = 0;
  {
    const StopScope scope(stop.get_token());
    rc = TestLoopback(Host(), 1, c.speed);
  }
  ASSERT_TRUE(stop.stop_requested());
  EXPECT_TRUE(was_on);
  EXPECT_EQ(rc, kIoErrTimeout);
  EXPECT_FALSE(board()->InLoopbackMode(1));
  for (size_t i = 0; i < std::size(kChanged); ++i)
    EXPECT_EQ(board()->PeekData(kChanged[i]), before[i]) << std::hex << kChanged[i];
}

INSTANTIATE_TEST_SUITE_P(Speeds, LoopbackStopTest,
                         ::testing::Values(StopCase{"At5GWhileRunning", SPEED_USB30, 100,
                                                    2},  // settle, then the run
                                           StopCase{"At10GWhileRunning", SPEED_USB31, 20, 1},
                                           StopCase{"At5GInTheThirdAttempt", SPEED_USB30, 100, 6}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(LoopbackTest, AStartByteWhoseReadFailedIsNotWrittenBack) {
  // The first attempt's read of the shared start byte is refused; later attempts read it.
  LoadStation(Station(R"([{"loopback_5g": "never"}])",
                      std::string(kOwnValues) +
                          R"(, "faults": [{"effect": "error", "command": "0x40",
                                "address": "0xF405", "times": 1}])"));
  EXPECT_EQ(-1, TestLoopback(Host(), 1, SPEED_USB30));
  const auto mcu = McuAccesses(io()->Calls());
  const auto failed_read = std::find(mcu.begin(), mcu.end(), "R 0xF405");
  ASSERT_NE(failed_read, mcu.end());
  const auto next_attempt = std::find(failed_read, mcu.end(), "W 0xF467=0x0");
  ASSERT_NE(next_attempt, mcu.end());
  // Nothing of the byte nor of the connector's control byte between the refusal and the next
  // attempt: the global byte alone is put back.
  EXPECT_EQ(std::vector<std::string>(failed_read + 1, next_attempt),
            std::vector<std::string>{"W 0xF418=0xC5"});
  EXPECT_EQ(board()->PeekData(mcu::LB_START_5G), 0x40);  // the other user's bit stays
  EXPECT_FALSE(board()->InLoopbackMode(1));
}

TEST_F(LoopbackTest, BadConnectorOrSpeedIsRefusedBeforeAnyAccess) {
  LoadStation(Station("[]"));
  EXPECT_EQ(-10, TestLoopback(Host(), 3, SPEED_USB30));
  EXPECT_EQ(-10, TestLoopback(Host(), 1, SPEED_USB20));
  EXPECT_TRUE(McuAccesses(io()->Calls()).empty());
}

}  // namespace
}  // namespace nvl::test
