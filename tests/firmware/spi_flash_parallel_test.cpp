// Boards programmed at the same time from different threads, and the safe stop of an update.
#include <gtest/gtest.h>

#include <atomic>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "firmware/flash_fixture.h"
#include "firmware/image_builder.h"
#include "firmware/spi_flash.h"
#include "hw/interctl.h"
#include "hw/nvlio.h"
#include "platform/clock.h"

namespace nvl::test {
namespace {

// Two family A boards with the default chip (row 1 of the part table, 128 KB).
constexpr const char* kTwoBoards = R"({"boards": [
  {"location": "1:0:0", "family": "A", "firmware_version": "010101_01_01_01"},
  {"location": "2:0:0", "family": "A", "firmware_version": "010101_01_01_01"}]})";

std::vector<uint8_t> Image(uint8_t last_version_byte, uint32_t seed) {
  fw::ImageSpec desc;
  desc.version = {0x22, 0x01, 0x01, 0x00, 0x00, last_version_byte};
  desc.code_size = 0x3000;
  desc.code_seed = seed;
  auto built = fw::BuildImage(desc);
  return built ? built->bytes : std::vector<uint8_t>{};
}

TEST_F(FlashTest, TwoBoardsProgrammedFromTwoThreadsAtOnceBothVerify) {
  LoadStation(kTwoBoards);
  HostInfo hosts[2];
  hosts[0].ucBus = 1;
  hosts[1].ucBus = 2;
  const std::vector<uint8_t> images[2] = {Image(0x01, 11), Image(0x02, 22)};
  ASSERT_FALSE(images[0].empty());
  ASSERT_NE(images[0], images[1]);
  int results[2] = {-100, -100};
  auto program = [&](int i) {
    const SpiRomPart part = g_SpiFlash.Init_SPIRom(hosts[i]);
    results[i] = g_SpiFlash.Update_Firmware(i, hosts[i], part, images[i].data(),
                                            static_cast<uint32_t>(images[i].size()));
  };
  std::thread first(program, 0), second(program, 1);
  first.join();
  second.join();

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(0, results[i]);
    const auto flash = Board(static_cast<uint8_t>(i + 1))->FlashContents();
    EXPECT_TRUE(std::equal(images[i].begin(), images[i].end(), flash.begin()));
    uint8_t version[6] = {};
    ASSERT_EQ(0, g_Interctl.GetFirmwareVersion(hosts[i], version));
    EXPECT_EQ(i + 1, version[5]);  // each board booted its own image
    EXPECT_EQ(0x9C, Board(static_cast<uint8_t>(i + 1))->FlashStatus());
  }
}

// A stop asked for in the middle of the update: the step under way finishes, no further flash
// step is sent, the flash is protected again and the controller is not restarted.
TEST_F(FlashTest, SafeStopProtectsTheFlashAgainAndSendsNoFurtherStep) {
  Load(OneBoard(ChipSpec{}));
  const auto image = Image(0x07, 3);
  const SpiRomPart part = g_SpiFlash.Init_SPIRom(host_);
  ASSERT_FALSE(bSpiRomPartEmpty(part));
  std::atomic<bool> stop{false};
  // The wait after the first chunk's erase is where the stop arrives.
  fw::SetFlashWaitObserver([&](int64_t ms) {
    if (ms == kFlashAfterEraseWaitMs) stop = true;
  });
  const size_t erases_before = CommandsOf(CMD_SPI_ERASE).size();
  EXPECT_EQ(ERR_FLASH_STOPPED,
            g_SpiFlash.Update_Firmware(0, host_, part, image.data(),
                                       static_cast<uint32_t>(image.size()), &stop));
  EXPECT_EQ(erases_before + 1, CommandsOf(CMD_SPI_ERASE).size());
  EXPECT_TRUE(CommandsOf(CMD_SPI_BEGIN).empty());  // nothing written after the stop
  EXPECT_TRUE(CommandsOf(CMD_SPI_WRITE8).empty());
  EXPECT_EQ(0x9C, board()->FlashStatus());  // protected again
  EXPECT_EQ(0u, board()->BootCount());      // no restart from a cut image
  EXPECT_EQ(
      "\r\nCInterctl::Update_Firmware:#: ucTargetNumber[0], update stopped, the flash is "
      "protected again",
      LogLines().back());

  // Without a stop the same board is programmed in full afterwards (a new update identifies and
  // unprotects the part first, as every worker does).
  fw::SetFlashWaitObserver(nullptr);
  stop = false;
  ASSERT_FALSE(bSpiRomPartEmpty(g_SpiFlash.Init_SPIRom(host_)));
  EXPECT_EQ(0, g_SpiFlash.Update_Firmware(0, host_, part, image.data(),
                                          static_cast<uint32_t>(image.size()), &stop));
  EXPECT_EQ(1u, board()->BootCount());
}

// The stop is looked at between the mailbox commands inside a step, not only between steps: it
// is raised when the `at`-th command `command` is sent, and no further command of the step
// follows (a section begun is closed with its end piece).  With the hard stop as well, the IO
// refuses the protect, and the log says it failed.
struct StopInsideCase {
  const char* name;
  size_t row;  // of the part table
  uint8_t command;
  size_t at;
  bool hard;                                     // the hard stop comes with the safe stop
  std::vector<std::pair<uint8_t, size_t>> sent;  // flash commands and how many were sent
  uint8_t status;                                // the chip's status register afterwards
  int rc;
  std::string last_line;
};

void PrintTo(const StopInsideCase& c, std::ostream* os) {
  *os << c.name;
}

class SafeStopInsideAStepTest : public FlashTest,
                                public ::testing::WithParamInterface<StopInsideCase> {};

TEST_P(SafeStopInsideAStepTest, NoFurtherCommandOfTheStepAndTheProtectAsItWent) {
  const StopInsideCase& c = GetParam();
  const SpiRomPart& part = g_SpiRomPartTable[c.row];
  Load(OneBoard(ChipOfRow(part)));
  const auto image = Pattern(0x4000);  // four sectors: a split erase takes two steps
  ASSERT_FALSE(bSpiRomPartEmpty(g_SpiFlash.Init_SPIRom(host_)));
  io()->Clear();
  std::atomic<bool> stop{false};
  std::stop_source hard;
  size_t seen = 0;
  io()->SetCommandHook([&](uint8_t, uint8_t command, uint8_t) {
    if (command != c.command || ++seen != c.at) return;
    stop = true;
    if (c.hard) hard.request_stop();
  });
  int rc = 0;
  {
    StopScope scope(hard.get_token());
    rc = g_SpiFlash.Update_Firmware(0, host_, part, image.data(),
                                    static_cast<uint32_t>(image.size()), &stop);
  }
  io()->SetCommandHook(nullptr);
  EXPECT_EQ(c.rc, rc);
  for (const auto& [command, count] : c.sent)
    EXPECT_EQ(count, CommandsOf(command).size()) << Hex(command);
  EXPECT_EQ(c.status, board()->FlashStatus());
  EXPECT_EQ(0u, board()->BootCount());
  ASSERT_FALSE(LogLines().empty());
  EXPECT_EQ(c.last_line, LogLines().back());
}

const std::string kProtectedAgain =
    "\r\nCInterctl::Update_Firmware:#: ucTargetNumber[0], update stopped, the flash is protected "
    "again";

INSTANTIATE_TEST_SUITE_P(
    Steps, SafeStopInsideAStepTest,
    ::testing::Values(
        StopInsideCase{"BetweenWrites",
                       1,
                       CMD_SPI_WRITE8,
                       3,
                       false,
                       {{CMD_SPI_ERASE, 1},
                        {CMD_SPI_BEGIN, 1},
                        {CMD_SPI_WRITE8, 3},
                        {CMD_SPI_END, 1},
                        {CMD_READ, 0},
                        {CMD_SPI_WRITE_STATUS, 1}},
                       0x9C,
                       ERR_FLASH_STOPPED,
                       kProtectedAgain},
        // C8 40 11 erases a chunk in two steps.
        StopInsideCase{"BetweenEraseSteps",
                       26,
                       CMD_SPI_ERASE,
                       1,
                       false,
                       {{CMD_SPI_ERASE, 1}, {CMD_SPI_BEGIN, 0}, {CMD_SPI_WRITE_STATUS, 1}},
                       0x9C,
                       ERR_FLASH_STOPPED,
                       kProtectedAgain},
        StopInsideCase{"BetweenCompareReads",
                       1,
                       CMD_READ,
                       3,
                       false,
                       {{CMD_SPI_WRITE8, 0x4000 / 8 - 1},
                        {CMD_SPI_END, 1},
                        {CMD_READ, 3},
                        {CMD_SPI_ERASE, 1},
                        {CMD_SPI_WRITE_STATUS, 1}},
                       0x9C,
                       ERR_FLASH_STOPPED,
                       kProtectedAgain},
        // The write under way and the protect's first command are refused; the flash stays
        // unprotected and the log never calls it protected.
        StopInsideCase{
            "HardStopRefusesTheProtect",
            1,
            CMD_SPI_WRITE8,
            3,
            true,
            {{CMD_SPI_WRITE8, 3}, {CMD_SPI_END, 0}, {CMD_SPI_OPCODE, 1}, {CMD_SPI_WRITE_STATUS, 0}},
            0x00,
            kIoErrTimeout,
            "\r\nCInterctl::Update_Firmware:#: ucTargetNumber[0], update stopped, "
            "protecting the flash again failed (-9)"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace nvl::test
