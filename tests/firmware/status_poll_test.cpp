// Flash programming against a chip with busy times: the fixed waits, the status polling that
// replaces them, and the busy faults a simulated chip can have.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <numeric>

#include "firmware/flash_fixture.h"
#include "hw/interctl.h"
#include "hw/nvlio.h"
#include "hw/payload.h"
#include "platform/clock.h"

namespace nvl::test {
namespace {

const SpiRomPart& Mx25l512() {
  return g_SpiRomPartTable[0];  // C2 20 10, 64 KB, 4 KB sectors
}

ChipSpec Chip64K(const std::string& more = "") {
  ChipSpec chip;
  chip.id = "C2 20 10";
  chip.size = 0x10000;
  chip.more = more;
  return chip;
}

class StatusPollTest : public FlashTest {
 protected:
  // The commands sent so far, without the status reads.
  std::vector<std::string> CommandsButStatusReads() const {
    std::vector<std::string> out = Commands();
    const std::string status = "WriteCmdALL(" + Hex(CMD_READ_FLASH_STATUS) + ",";
    std::erase_if(out, [&](const std::string& c) { return c.rfind(status, 0) == 0; });
    return out;
  }
  int64_t WaitSum() const {
    const auto v = WaitValues();
    return std::accumulate(v.begin(), v.end(), int64_t{0});
  }
};

// With the fixed waits, a small image is programmed with exactly these commands and waits: the
// erase with its 500 and 1000 ms, one section, its read-back, the protect with its three 200 ms
// waits, the restart.  No status read is sent.
TEST_F(StatusPollTest, FixedWaitsSendTheSameCommandsAndWaitsAsAlways) {
  Load(OneBoard(Chip64K()));
  const auto image = Pattern(16);
  ASSERT_EQ(0, g_SpiFlash.Update_Firmware(0, host_, Mx25l512(), image.data(), 16));
  const std::vector<std::string> flash_commands = {
      Cmd(0x30, 0x10, 1, 0, 0x0160009F, 0xC2162010),
      Cmd(0x11, 0x10, 0, 0, 0, 0),
      Cmd(0x1E, 0x10, 8, 0, PackLittleEndian(&image[0], 8, 0), PackLittleEndian(&image[0], 8, 4)),
      Cmd(0x1F, 0x10, 8, 8, PackLittleEndian(&image[8], 8, 0), PackLittleEndian(&image[8], 8, 4)),
      Cmd(0x40, 0x10, 8, 0, 0, 0),
      Cmd(0x40, 0x10, 8, 8, 0, 0),
      Cmd(0x19, 0x10, 1, 0, 0x06, 0),
      Cmd(0x1C, 0x10, 2, 0, 0x9F01, 0),
      Cmd(0x19, 0x10, 1, 0, 0x04, 0)};
  const auto sent = Commands();
  ASSERT_GE(sent.size(), flash_commands.size());
  EXPECT_EQ(flash_commands, std::vector<std::string>(sent.begin(), sent.begin() + 9));
  EXPECT_TRUE(CommandsOf(CMD_READ_FLASH_STATUS).empty());
  EXPECT_EQ((std::vector<int64_t>{500, 1000, 200, 200, 200}), WaitValues());
  const auto flash = board()->FlashContents();
  EXPECT_EQ(image, std::vector<uint8_t>(flash.begin(), flash.begin() + 16));
}

// Status polling sends the same flash commands, adds status reads, and none of the fixed waits.
TEST_F(StatusPollTest, PollingSendsTheSameFlashCommandsWithoutTheFixedWaits) {
  const auto image = Pattern(0x10000);
  Load(OneBoard(ChipSpec{}));  // 128 KB: the image and its second copy
  ASSERT_EQ(0, g_SpiFlash.Update_Firmware(0, host_, g_SpiRomPartTable[1], image.data(), 0x10000));
  const auto fixed = CommandsButStatusReads();

  Load(OneBoard(ChipSpec{}));
  ASSERT_EQ(0, g_SpiFlash.Update_Firmware(0, host_, g_SpiRomPartTable[1], image.data(), 0x10000,
                                          nullptr, FlashWaits::kStatusPoll));
  EXPECT_EQ(fixed, CommandsButStatusReads());
  // Each erase polled at least once, each section once, the protect three times.
  EXPECT_GE(CommandsOf(CMD_READ_FLASH_STATUS).size(), 2u + 2u + 3u);
  for (int64_t ms : WaitValues())
    EXPECT_TRUE(ms == kFlashErasePollMs || ms == kFlashStatusPollMs) << ms;
  const auto flash = board()->FlashContents();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin() + 0x10000));
  EXPECT_EQ(0x9C, board()->FlashStatus());
}

// A split erase is polled step by step instead of the step waits.
TEST_F(StatusPollTest, SplitEraseStepsArePolled) {
  const SpiRomPart& part = g_SpiRomPartTable[26];  // C8 40 11: halves
  Load(OneBoard(ChipOfRow(part)));
  const auto image = Pattern(0x10000);
  ASSERT_EQ(0, g_SpiFlash.Update_Firmware(0, host_, part, image.data(), 0x10000, nullptr,
                                          FlashWaits::kStatusPoll));
  EXPECT_EQ(4u, CommandsOf(CMD_SPI_ERASE).size());
  const auto waits = WaitValues();
  EXPECT_EQ(waits.end(), std::find_if(waits.begin(), waits.end(),
                                      [](int64_t ms) { return ms > kFlashErasePollMs; }));
  EXPECT_TRUE(std::equal(image.begin(), image.end(), board()->FlashContents().begin() + 0x10000));
}

// A chip that stays busy fails the step with the time-out code once the operation's limit has
// passed in station time: never a pass, never a wait much past the limit.
struct BusyForeverCase {
  const char* name;
  uint8_t command;  // the command after which the chip stays busy
  int64_t limit_ms;
  int64_t poll_ms;
};

void PrintTo(const BusyForeverCase& c, std::ostream* os) {
  *os << c.name;
}

class BusyForeverTest : public StatusPollTest,
                        public ::testing::WithParamInterface<BusyForeverCase> {};

TEST_P(BusyForeverTest, FailsWithTheTimeOutWithinTheLimit) {
  const BusyForeverCase& c = GetParam();
  Load(OneBoard(Chip64K(), 'A',
                R"(, "faults": [{"effect": "busy_forever", "command": ")" + Hex(c.command) +
                    R"(", "times": 1}])"));
  const auto image = Pattern(0x100);
  const int rc = c.command == CMD_SPI_WRITE_STATUS
                     ? g_SpiFlash.Protect_SPIRom(host_, 1, FlashWaits::kStatusPoll)
                     : g_SpiFlash.Update_Firmware(0, host_, Mx25l512(), image.data(), 0x100,
                                                  nullptr, FlashWaits::kStatusPoll);
  EXPECT_EQ(kIoErrTimeout, rc);
  // The polls asked for no more station time than the limit and one poll beyond it.
  EXPECT_LE(WaitSum(), c.limit_ms + c.poll_ms);
  EXPECT_GE(CommandsOf(CMD_READ_FLASH_STATUS).size(), 2u);
  EXPECT_TRUE(CommandsOf(CMD_SPI_BEGIN).empty());
  EXPECT_EQ(0u, board()->BootCount());
  const auto lines = LogLines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("the flash is not ready") != std::string::npos;
  }));
}

INSTANTIATE_TEST_SUITE_P(Operations, BusyForeverTest,
                         ::testing::Values(BusyForeverCase{"Erase", CMD_SPI_ERASE,
                                                           kFlashEraseLimitMs, kFlashErasePollMs},
                                           BusyForeverCase{"StatusWrite", CMD_SPI_WRITE_STATUS,
                                                           kFlashStatusLimitMs,
                                                           kFlashStatusPollMs}),
                         [](const auto& p) { return std::string(p.param.name); });

// A busy bit that reads ready while the erase still runs: the chip ignores the section that
// follows, and the read-back compare fails every attempt.  Never a pass.
TEST_F(StatusPollTest, ABusyBitThatLiesFailsAtTheCompare) {
  Load(OneBoard(Chip64K(R"(, "busy": {"erase_ms": [600000, 600000]})"), 'A',
                R"(, "faults": [{"effect": "busy_lies", "command": "0x30"}])"));
  const auto image = Pattern(0x100);
  EXPECT_EQ(ERR_FLASH_MISMATCH,
            g_SpiFlash.Update_Firmware(0, host_, Mx25l512(), image.data(), 0x100, nullptr,
                                       FlashWaits::kStatusPoll));
  const auto lines = LogLines();
  EXPECT_EQ(FLASH_ATTEMPTS, std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
              return l.find("Compare_Section Fail!!") != std::string::npos;
            }));
  const auto flash = board()->FlashContents();
  EXPECT_NE(image, std::vector<uint8_t>(flash.begin(), flash.begin() + 0x100));
}

// The safe stop with polling on: asked while an erase is polled, it ends the update once the
// chip is ready, before any section, and the flash is protected again.
TEST_F(StatusPollTest, SafeStopWhilePollingProtectsTheFlashAgain) {
  Load(OneBoard(Chip64K(R"(, "busy": {"erase_ms": [4000, 4000]})")));
  std::atomic<bool> stop{false};
  fw::SetFlashWaitObserver([&stop](int64_t ms) {
    if (ms == kFlashErasePollMs) stop = true;
  });
  const auto image = Pattern(0x100);
  EXPECT_EQ(ERR_FLASH_STOPPED, g_SpiFlash.Update_Firmware(0, host_, Mx25l512(), image.data(), 0x100,
                                                          &stop, FlashWaits::kStatusPoll));
  ASSERT_TRUE(stop);
  EXPECT_TRUE(CommandsOf(CMD_SPI_BEGIN).empty());
  EXPECT_EQ(0x9C, board()->FlashStatus());
}

// The chip is strict: a section written right after an erase, without waiting for it, is lost
// and the compare fails; written once the erase's maximum (450 ms) has passed, it is programmed.
// At time scale 1, so the erase outlasts the commands sent right after it by far.
TEST_F(StatusPollTest, ASectionWrittenBeforeTheEraseEndedIsLost) {
  LoadStation(OneBoard(Chip64K()), 1.0);
  host_ = HostInfo{};
  host_.ucBus = 1;
  const auto data = Pattern(16);
  const FlashJob job{host_, Mx25l512()};
  for (const bool wait : {false, true}) {
    SCOPED_TRACE(wait);
    ASSERT_EQ(0, g_Interctl.McuCommandWrite(host_, CMD_SPI_ERASE, SPACE_FLASH, 1, 0, 0, 0));
    if (wait) {
      ASSERT_TRUE(Clock::SleepMs(460));
    }
    ASSERT_EQ(0, g_SpiFlash.Write_Section(job, data.data(), 0, 16));
    EXPECT_EQ(wait ? 0 : ERR_FLASH_MISMATCH, g_SpiFlash.Compare_Section(host_, data.data(), 0, 16));
    ASSERT_TRUE(Clock::SleepMs(460));
  }
}

// The restart that ends a polled update waits until the controller answers again instead of the
// 500 ms settle: right after the update the controller takes commands.  One that does not come
// back within the restart's limit fails the polled update with the time-out code; the fixed
// waits settle and do not look, as always.
struct RestartCase {
  const char* name;
  int restart_ms;  // the controller's time to come back
  FlashWaits waits;
  int rc;
};

void PrintTo(const RestartCase& c, std::ostream* os) {
  *os << c.name;
}

class RestartAfterUpdateTest : public StatusPollTest,
                               public ::testing::WithParamInterface<RestartCase> {};

TEST_P(RestartAfterUpdateTest, PollingWaitsUntilTheControllerAnswers) {
  const RestartCase& c = GetParam();
  const std::string restart = std::to_string(c.restart_ms);
  Load(OneBoard(Chip64K(), 'A', R"(, "restart_ms": [)" + restart + "," + restart + "]"));
  std::vector<int64_t> sleeps;
  Clock::SetSleepObserver([&sleeps](int64_t ms) { sleeps.push_back(ms); });
  const auto image = Pattern(16);
  const int rc =
      g_SpiFlash.Update_Firmware(0, host_, Mx25l512(), image.data(), 16, nullptr, c.waits);
  Clock::SetSleepObserver(nullptr);
  EXPECT_EQ(c.rc, rc);
  EXPECT_EQ(1u, board()->BootCount());
  const bool settled = std::find(sleeps.begin(), sleeps.end(), kMcuRestartSettleMs) != sleeps.end();
  EXPECT_EQ(c.waits == FlashWaits::kFixed, settled);
  uint8_t version[6] = {};
  EXPECT_EQ(c.rc == 0, g_Interctl.GetFirmwareVersion(host_, version) == 0);
  const auto lines = LogLines();
  EXPECT_EQ(c.rc != 0, std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
              return l.find("the controller did not come back") != std::string::npos;
            }));
}

INSTANTIATE_TEST_SUITE_P(
    Restarts, RestartAfterUpdateTest,
    ::testing::Values(RestartCase{"PolledControllerBack", 200, FlashWaits::kStatusPoll, 0},
                      RestartCase{"PolledControllerAway", 4000000, FlashWaits::kStatusPoll,
                                  kIoErrTimeout},
                      RestartCase{"FixedControllerBack", 200, FlashWaits::kFixed, 0}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace nvl::test
