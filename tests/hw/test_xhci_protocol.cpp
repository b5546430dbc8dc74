// CXhci's register traffic against a BAR of plain memory whose registers each test scripts: the
// windows mapped, the 32-bit moves in order (never a byte: the xHCI registers are accessed 32 bits
// wide), and what each operation makes of what it reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "hw/nvlio.h"
#include "hw/xhci.h"
#include "platform/clock.h"
#include "support/recording_io.h"

namespace nvl::test {
namespace {

using namespace nvl::xhci;  // NOLINT: register names

// Physical base of the simulated BAR. Each test's host gets it as dwMemBase, and Map answers only
// for ranges inside [kBase, kBase + kBarSize).
constexpr uint64_t kBase = 0xE0000000;
// 64 KiB, the size of the backing vector. A window that reaches past it is refused by Map.
constexpr uint32_t kBarSize = 0x10000;

// A BAR of plain memory.  `after_write` runs after each dword write; `fail_read_at` makes a read
// that covers that offset fail.
class PlainBarIo final : public IoLibrary {
 public:
  // Only the BAR paths are live. PCI config reads give all ones, config writes and MCU waits fail,
  // so any operation that leans on them sees a failure.
  int Load() override { return 0; }
  void Unload() override {}
  uint32_t PciReadDword(uint8_t, uint8_t, uint8_t, uint32_t) override { return 0xFFFFFFFF; }
  uint8_t PciReadByte(uint8_t, uint8_t, uint8_t, uint32_t) override { return 0xFF; }
  int PciWriteByte(uint8_t, uint8_t, uint8_t, uint32_t, uint8_t) override { return -1; }
  int PciWriteDword(uint8_t, uint8_t, uint8_t, uint32_t, uint32_t) override { return -1; }
  // Counts each MCU command and fails it, so a test can tell whether an operation asked the MCU at
  // all (zero for the Gen2 pattern check, one for the termination check).
  int WriteCmdAll(uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, uint32_t, uint32_t, uint32_t,
                  uint32_t) override {
    ++mcu_commands;
    return -1;
  }
  int WaitWriteReady(uint8_t, uint8_t, uint8_t) override { return -1; }
  int WaitReadReady(uint8_t, uint8_t, uint8_t) override { return -1; }
  int ReadCmd(uint8_t, uint8_t, uint8_t, uint8_t*) override { return -1; }
  // Hands out a pointer into `bar` only when the whole range fits. For example, kBase + 0x1000
  // with length 0x1000 gives bar.data() + 0x1000, while a window ending past kBase + 0x10000 gives
  // nullptr.
  void* Map(uint8_t, uint8_t, uint8_t, uint64_t physical, uint32_t length) override {
    if (physical < kBase || physical + length > kBase + kBarSize) return nullptr;
    return bar.data() + (physical - kBase);
  }
  void Unmap(void*, uint32_t) override {}
  // Byte-range read, which fails if fail_read_at lies anywhere in [at, at + count). The tests
  // check that CXhci never records one of these.
  int ReadMem(void* address, uint32_t count, void* destination) override {
    const uint32_t at = Offset(address);
    if (fail_read_at && *fail_read_at >= at && *fail_read_at < at + count) return -1;
    std::memcpy(destination, bar.data() + at, count);
    return 0;
  }
  int WriteMem(void* address, uint32_t count, const void* source) override {
    std::memcpy(bar.data() + Offset(address), source, count);
    return 0;
  }
  // Dword read: an unaligned offset fails, and so does the dword holding fail_read_at. For
  // example, fail_read_at 0x106 gives 0x106 / 4 = 0x41, which matches the read at 0x104, so that
  // read fails while 0x100 succeeds.
  int ReadMem32(void* address, uint32_t* value) override {
    const uint32_t at = Offset(address);
    if (at % 4 != 0 || (fail_read_at && *fail_read_at / 4 == at / 4)) return -1;
    *value = Get(at);
    return 0;
  }
  // Stores first, then calls after_write, so the hook sees the written value and can overwrite it
  // the way hardware would (clearing HCRST, setting HCH, consuming write-1-to-clear bits).
  int WriteMem32(void* address, uint32_t value) override {
    const uint32_t at = Offset(address);
    if (at % 4 != 0) return -1;
    Set(at, value);
    if (after_write) after_write(at, value);
    return 0;
  }
  bool Simulated() const override { return true; }

  // Get and Set copy four bytes in host byte order; tests use them to script and inspect registers
  // without going through the recorder.
  uint32_t Get(uint32_t offset) const {
    uint32_t v = 0;
    std::memcpy(&v, bar.data() + offset, 4);
    return v;
  }
  void Set(uint32_t offset, uint32_t v) { std::memcpy(bar.data() + offset, &v, 4); }

  // Starts all zero, so every register reads 0 until a test sets it. Nothing ever changes on its
  // own unless after_write does it.
  std::vector<uint8_t> bar = std::vector<uint8_t>(kBarSize, 0);
  std::function<void(uint32_t offset, uint32_t value)> after_write;
  std::optional<uint32_t> fail_read_at;
  int mcu_commands = 0;

 private:
  // Byte distance from the start of `bar`. It is meaningful only for pointers that Map returned.
  uint32_t Offset(const void* address) const {
    return static_cast<uint32_t>(static_cast<const uint8_t*>(address) - bar.data());
  }
};

// The recorded lines of one register read or write: its window, one dword move, the release.
std::vector<std::string> ReadLines(uint32_t offset, uint32_t value) {
  // Expected recording of one register read: a 0x1000 window mapped at the register's own address,
  // one dword read showing its value, and the release.
  return {"MapNvlIO(" + Hex(kBase + offset) + ",0x1000)",
          "ReadMEM_DWORD(" + Hex(kBase + offset) + ")=" + Hex(value), "UnmapNvlIO(0x1000)"};
}
// Same shape as ReadLines, for one dword write of `value`.
std::vector<std::string> WriteLines(uint32_t offset, uint32_t value) {
  return {"MapNvlIO(" + Hex(kBase + offset) + ",0x1000)",
          "WriteMEM_DWORD(" + Hex(kBase + offset) + "," + Hex(value) + ")", "UnmapNvlIO(0x1000)"};
}
// Concatenates expected recordings in order, so a whole operation's traffic can be compared in one
// assertion.
std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& p : parts)
    all.insert(all.end(), p.begin(), p.end());
  return all;
}

class XhciProtocolTest : public ::testing::Test {
 protected:
  // Waits run at a thousandth of real time. Raw pointers are taken before ownership moves into the
  // installed library; they stay valid until TearDown uninstalls it. The recorder is cleared after
  // load, so tests see only their own traffic.
  void SetUp() override {
    Clock::SetTimeScale(0.001);
    auto bar = std::make_unique<PlainBarIo>();
    bar_ = bar.get();
    auto rec = std::make_unique<RecordingIo>(std::move(bar));
    rec_ = rec.get();
    InstallIoLibrary(std::move(rec));
    LoadNvlIODriver();
    rec_->Clear();
    host_.ucIndex = 0;
    host_.ucBus = 3;
    host_.dwMemBase = kBase;
  }
  // Uninstalling destroys the recorder and the BAR, so bar_ and rec_ must not be used after this.
  void TearDown() override {
    InstallIoLibrary(nullptr);
    Clock::SetTimeScale(1.0);
  }
  std::vector<std::string> Calls() const { return rec_->Calls(); }

  PlainBarIo* bar_ = nullptr;
  RecordingIo* rec_ = nullptr;
  HostInfo host_;
  CXhci xhci_;
};

// A write is one dword in its own window, and the host's register image takes the value written.
TEST_F(XhciProtocolTest, RegisterWriteIsOneDwordInItsOwnWindow) {
  XhciHost x(host_);
  EXPECT_EQ(0, xhci_.WriteXhciReg32(x, USBCMD, 0x11223344));
  EXPECT_EQ(Calls(), WriteLines(USBCMD, 0x11223344));
  EXPECT_EQ(0x11223344u, x.image.Dword(USBCMD));
}

// Every operation, on a controller that answers each step: not one register is moved in bytes.
TEST_F(XhciProtocolTest, NoOperationMovesARegisterInBytes) {
  // CAPLENGTH 0x20 places the operational registers at 0x20. The hook makes HCRST finish at once,
  // sets HCH whenever R/S is written 0, and completes a warm reset on port 1 with WRC.
  bar_->bar[CAPLENGTH] = 0x20;
  bar_->Set(PORTSC(1), PORT_POWER | PORT_CONNECT | PORT_PE);
  bar_->after_write = [this](uint32_t offset, uint32_t v) {
    if (offset == USBCMD) {
      bar_->Set(USBCMD, v & CMD_RUN);  // a reset ends at once
      bar_->Set(USBSTS, (v & CMD_RUN) ? 0 : STS_HALT);
    }
    if (offset == PORTSC(1) && (v & PORT_WR)) bar_->Set(offset, (v & ~PORT_WR) | PORT_WRC);
  };
  XhciHost x(host_);
  ASSERT_EQ(0, xhci_.OpenXhciHost(x));
  ASSERT_EQ(0, xhci_.ResetHostController(x));
  xhci_.EnableDeviceSlots(x);
  xhci_.RunHostController(x);
  xhci_.PowerOnPort(x, 3, 20);
  xhci_.ResetPort(x, 4, 20);
  xhci_.WaitPortLinkU0(x, 1, 20);
  xhci_.CheckPortTermination(x, 1);
  EXPECT_EQ(0, xhci_.WarmResetPort(x, 1));
  xhci_.HaltHostController(x);
  const auto calls = Calls();
  // More than 100 calls makes sure the check below ran over real traffic. rfind(x, 0) is a prefix
  // test, and "ReadMEM_DWORD(" does not match "ReadMEM(".
  ASSERT_GT(calls.size(), 100u);
  for (const std::string& c : calls)
    ASSERT_TRUE(c.rfind("ReadMEM(", 0) != 0 && c.rfind("WriteMEM(", 0) != 0) << c;
}

// A 2-byte length is refused with -10 before any window is mapped.
TEST_F(XhciProtocolTest, ShortReadIsRefusedAndLeavesTheDestination) {
  XhciHost x(host_);
  uint8_t dest[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  EXPECT_EQ(-10, xhci_.ReadXhciRegs(x, 0, dest, 2));
  EXPECT_EQ(dest[0], 0xAA);
  EXPECT_TRUE(Calls().empty());
}

// The failure lands in the second dword. ReadXhciRegs copies nothing into `dest` and still
// releases the window right after the failed read.
TEST_F(XhciProtocolTest, FailedReadLeavesTheDestinationAndReleasesTheWindow) {
  XhciHost x(host_);
  bar_->Set(0x100, 0x01020304);
  bar_->Set(0x104, 0x05060708);
  bar_->fail_read_at = 0x106;
  uint8_t dest[8] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
  EXPECT_EQ(-1, xhci_.ReadXhciRegs(x, 0x100, dest, 8));
  for (uint8_t b : dest)
    EXPECT_EQ(b, 0xAA);
  const auto calls = Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "UnmapNvlIO(0x1000)");
  EXPECT_EQ(calls[calls.size() - 2], "ReadMEM_DWORD(0xE0000104)=-1");
}

// Filling with i * 7 lets any skipped or repeated dword show. Call 1025 being the release means
// the first window carried 1024 dword reads (0x1000 bytes), and the next window starts exactly at
// 0x1000.
TEST_F(XhciProtocolTest, LongReadMovesToTheNextWindowWithoutGaps) {
  XhciHost x(host_);
  for (uint32_t i = 0; i < REG_IMAGE_SIZE; ++i)
    bar_->bar[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> dest(REG_IMAGE_SIZE);
  ASSERT_EQ(0, xhci_.ReadXhciRegs(x, 0, dest.data(), REG_IMAGE_SIZE));
  for (uint32_t i = 0; i < REG_IMAGE_SIZE; ++i)
    ASSERT_EQ(dest[i], static_cast<uint8_t>(i * 7)) << i;
  const auto calls = Calls();
  ASSERT_EQ(calls.size(), REG_IMAGE_SIZE / 4 + 4);  // two windows, each mapped and released
  EXPECT_EQ(calls[0], "MapNvlIO(0xE0000000,0x1000)");
  EXPECT_EQ(calls[1025], "UnmapNvlIO(0x1000)");
  EXPECT_EQ(calls[1026], "MapNvlIO(0xE0001000,0x1000)");
  EXPECT_EQ(calls[1027], "ReadMEM_DWORD(0xE0001000)=" + Hex(bar_->Get(0x1000)));
}

// One snapshot case: cap_length goes in the CAPLENGTH byte, index and mem_base go in the host, and
// rc is the expected result.
struct SnapshotCase {
  const char* name;
  uint8_t cap_length;
  uint32_t index;
  uint32_t mem_base;
  int rc;
};

class SnapshotTest : public XhciProtocolTest, public ::testing::WithParamInterface<SnapshotCase> {};

// Below CAP_REGS_SIZE the image keeps the capability bytes. From there on, image byte i comes from
// BAR byte cap_length + (i - CAP_REGS_SIZE), or 0 when that lies past REG_IMAGE_SIZE. With
// cap_length 0xFF, the tail of the image is zeros.
TEST_P(SnapshotTest, CopiesTheOperationalRegistersFromCaplength) {
  const SnapshotCase& c = GetParam();
  // XOR with 0x5A makes neighbouring bytes differ, so a copy shifted by even one byte fails.
  for (uint32_t i = 0; i < REG_IMAGE_SIZE; ++i)
    bar_->bar[i] = static_cast<uint8_t>(i ^ 0x5A);
  bar_->bar[CAPLENGTH] = c.cap_length;
  bar_->Set(HCSPARAMS1, 0x04000420);
  host_.ucIndex = static_cast<uint8_t>(c.index);
  host_.dwMemBase = c.mem_base;
  XhciHost x(host_);
  ASSERT_EQ(c.rc, xhci_.SnapshotXhciRegs(x));
  // A refused snapshot must not touch the bus at all.
  if (c.rc != 0) {
    EXPECT_TRUE(Calls().empty());
    return;
  }
  EXPECT_EQ(x.image.abRegs[CAPLENGTH], c.cap_length);
  EXPECT_EQ(x.image.dwHcsParams1, 0x04000420u);
  for (uint32_t i = CAP_REGS_SIZE; i < REG_IMAGE_SIZE; ++i) {
    const uint32_t from = c.cap_length + (i - CAP_REGS_SIZE);
    const uint8_t expected = from < REG_IMAGE_SIZE ? bar_->bar[from] : 0;
    ASSERT_EQ(x.image.abRegs[i], expected) << "image byte " << i;
  }
}

// No host gives -4 and no memory base gives -10; both are checked before any mapping.
INSTANTIATE_TEST_SUITE_P(
    Registers, SnapshotTest,
    ::testing::Values(SnapshotCase{"CaplengthOfTheTargets", 0x20, 0, kBase, 0},
                      SnapshotCase{"CaplengthZero", 0x00, 0, kBase, 0},
                      // All ones (a board gone): nothing is read past the block.
                      SnapshotCase{"CaplengthAllOnes", 0xFF, 0, kBase, 0},
                      SnapshotCase{"NoHost", 0x20, HOST_INDEX_NONE, kBase, -4},
                      SnapshotCase{"NoMemoryBase", 0x20, 0, 0, -10}),
    [](const auto& p) { return std::string(p.param.name); });

// Open leaves no mapping in pMmio. Its traffic opens with a 4-byte map at kBase and ends with its
// release, with the HCSPARAMS1 read immediately before that release.
TEST_F(XhciProtocolTest, OpenKeepsNoMappingAndRereadsHcsparams) {
  bar_->bar[CAPLENGTH] = 0x20;
  bar_->Set(HCSPARAMS1, 0x04000820);
  XhciHost x(host_);
  ASSERT_EQ(0, xhci_.OpenXhciHost(x));
  EXPECT_EQ(x.host.pMmio, nullptr);
  EXPECT_EQ(x.image.dwHcsParams1, 0x04000820u);
  const auto calls = Calls();
  EXPECT_EQ(calls.front(), "MapNvlIO(0xE0000000,0x4)");
  EXPECT_EQ(calls.back(), "UnmapNvlIO(0x4)");
  // The snapshot, then HCSPARAMS1 alone, between the 4-byte mapping and its release.
  const auto hcs = ReadLines(HCSPARAMS1, 0x04000820);
  EXPECT_TRUE(std::equal(hcs.begin(), hcs.end(), calls.end() - 1 - hcs.size()));
}

// An already-halted controller gets -1 after one USBSTS read, and nothing is written.
TEST_F(XhciProtocolTest, HaltOfAHaltedControllerWritesNothing) {
  bar_->Set(USBSTS, STS_HALT);
  XhciHost x(host_);
  EXPECT_EQ(-1, xhci_.HaltHostController(x));
  EXPECT_EQ(Calls(), ReadLines(USBSTS, STS_HALT));
}

// Halt reads USBSTS and USBCMD, then writes USBCMD with only R/S cleared (0x100 kept), then polls
// USBSTS until HCH is set.
TEST_F(XhciProtocolTest, HaltClearsRunAndWaitsForHalted) {
  bar_->Set(USBCMD, CMD_RUN | 0x100);
  bar_->after_write = [this](uint32_t offset, uint32_t v) {
    if (offset == USBCMD && !(v & CMD_RUN)) bar_->Set(USBSTS, STS_HALT);
  };
  XhciHost x(host_);
  EXPECT_EQ(0, xhci_.HaltHostController(x));
  EXPECT_EQ(Calls(), Join({ReadLines(USBSTS, 0), ReadLines(USBCMD, CMD_RUN | 0x100),
                           WriteLines(USBCMD, 0x100), ReadLines(USBSTS, STS_HALT)}));
}

// On a halted controller: read USBSTS and USBCMD, write HCRST, poll USBCMD until HCRST clears,
// then read USBSTS for CNR.
TEST_F(XhciProtocolTest, ResetOfAHaltedControllerSetsHcrstThenWaitsForItAndCnr) {
  bar_->Set(USBSTS, STS_HALT);
  bar_->after_write = [this](uint32_t offset, uint32_t v) {
    if (offset == USBCMD && (v & CMD_RESET)) bar_->Set(USBCMD, 0);
  };
  XhciHost x(host_);
  EXPECT_EQ(0, xhci_.ResetHostController(x));
  EXPECT_EQ(Calls(),
            Join({ReadLines(USBSTS, STS_HALT), ReadLines(USBCMD, 0), WriteLines(USBCMD, CMD_RESET),
                  ReadLines(USBCMD, 0), ReadLines(USBSTS, STS_HALT)}));
}

// HCRST is never set while HCH is 0: a running controller is halted first.
TEST_F(XhciProtocolTest, ResetHaltsARunningControllerBeforeHcrst) {
  // The model halts when R/S is written 0 and clears HCRST at once. The reset writes 0x100 |
  // HCRST, keeping the other USBCMD bits it read after the halt.
  bar_->Set(USBCMD, CMD_RUN | 0x100);
  bar_->after_write = [this](uint32_t offset, uint32_t v) {
    if (offset != USBCMD) return;
    if (!(v & CMD_RUN)) bar_->Set(USBSTS, STS_HALT);
    if (v & CMD_RESET) bar_->Set(USBCMD, 0);
  };
  XhciHost x(host_);
  EXPECT_EQ(0, xhci_.ResetHostController(x));
  EXPECT_EQ(Calls(), Join({ReadLines(USBSTS, 0), ReadLines(USBCMD, CMD_RUN | 0x100),
                           WriteLines(USBCMD, 0x100), ReadLines(USBSTS, STS_HALT),
                           ReadLines(USBCMD, 0x100), WriteLines(USBCMD, 0x100 | CMD_RESET),
                           ReadLines(USBCMD, 0), ReadLines(USBSTS, STS_HALT)}));
}

// The only write left R/S cleared, so USBCMD reads 0 and HCRST was never set.
TEST_F(XhciProtocolTest, ARunningControllerThatDoesNotHaltIsNotReset) {
  bar_->Set(USBCMD, CMD_RUN);  // plain memory: HCH never comes
  XhciHost x(host_);
  EXPECT_EQ(-1, xhci_.ResetHostController(x));
  EXPECT_EQ(bar_->Get(USBCMD), 0u);  // R/S cleared, HCRST never written
}

// Nor is an operational register written while CNR is 1: the reset waits for it first.
TEST_F(XhciProtocolTest, ResetWaitsForCnrBeforeWritingAndAControllerNeverReadyIsNotReset) {
  // CNR stays set in plain memory, so the reset gives up with -1 without a single write.
  bar_->Set(USBSTS, STS_HALT | STS_CNR);  // plain memory: CNR stays
  XhciHost x(host_);
  EXPECT_EQ(-1, xhci_.ResetHostController(x));
  for (const std::string& c : Calls())
    EXPECT_EQ(c.rfind("WriteMEM", 0), std::string::npos) << c;
}

// First pass: nothing clears HCRST, so USBCMD still holds it. Second pass: every write leaves CNR
// set, and the image keeps the last USBSTS read.
TEST_F(XhciProtocolTest, ResetFailsWhenHcrstOrCnrStays) {
  bar_->Set(USBSTS, STS_HALT);
  XhciHost x(host_);
  EXPECT_EQ(-1, xhci_.ResetHostController(x));  // plain memory keeps HCRST set
  EXPECT_EQ(bar_->Get(USBCMD), CMD_RESET);
  bar_->Set(USBCMD, 0);
  // CNR rises with the reset and stays.
  bar_->after_write = [this](uint32_t offset, uint32_t) {
    if (offset == USBCMD) bar_->Set(USBCMD, 0);
    bar_->Set(USBSTS, STS_HALT | STS_CNR);
  };
  EXPECT_EQ(-1, xhci_.ResetHostController(x));
  EXPECT_EQ(x.image.Dword(USBSTS), STS_HALT | STS_CNR);
}

// An all-ones read ends the wait after one read with -1, even with a long timeout. A zero timeout
// still polls once, then returns -9.
TEST_F(XhciProtocolTest, WaitEndsAtOnceOnAllOnesAndAZeroTimeoutPollsOnce) {
  XhciHost x(host_);
  bar_->Set(USBSTS, REG_GONE);
  EXPECT_EQ(-1, xhci_.WaitXhciRegBits(x, USBSTS, STS_HALT, STS_HALT, 100000));
  EXPECT_EQ(Calls(), ReadLines(USBSTS, REG_GONE));

  rec_->Clear();
  bar_->Set(USBSTS, 0);
  EXPECT_EQ(-9, xhci_.WaitXhciRegBits(x, USBSTS, STS_HALT, STS_HALT, 0));
  EXPECT_EQ(Calls(), ReadLines(USBSTS, 0));
}

// Each port operation writes PORTSC as the neutral state of what it read plus the bit it means:
// the change bits and PED read as 1 are written 0 (they would clear, or disable the port).
struct PortWriteCase {
  // Port write case: `read` is put in PORTSC(1), `operation` runs on it, and `written` is the
  // first value the operation must write.
  const char* name;
  uint32_t read;
  int (*operation)(CXhci&, XhciHost&);
  uint32_t written;
};

// Lets gtest show a case by its name rather than its bytes.
void PrintTo(const PortWriteCase& c, std::ostream* os) {
  *os << c.name;
}

class PortWriteTest : public XhciProtocolTest,
                      public ::testing::WithParamInterface<PortWriteCase> {};

// Only the leading read and the first write are compared; what the operation does afterwards is
// not. On failure, the message shows the write actually recorded.
TEST_P(PortWriteTest, WritesTheNeutralStatePlusTheBitMeant) {
  const PortWriteCase& c = GetParam();
  bar_->Set(PORTSC(1), c.read);
  XhciHost x(host_);
  c.operation(xhci_, x);
  const auto calls = Calls();
  const auto read = ReadLines(PORTSC(1), c.read);
  const auto write = WriteLines(PORTSC(1), c.written);
  ASSERT_GE(calls.size(), read.size() + write.size());
  EXPECT_TRUE(std::equal(read.begin(), read.end(), calls.begin()));
  EXPECT_TRUE(std::equal(write.begin(), write.end(), calls.begin() + read.size()))
      << calls[read.size() + 1];
}

// These adapters fit each operation to the case's function pointer type; the zero timeouts make
// them poll once.
int ResetPort1(CXhci& c, XhciHost& x) {
  return c.ResetPort(x, 1, 0);
}
int WarmResetPort1(CXhci& c, XhciHost& x) {
  return c.WarmResetPort(x, 1);
}
int PowerOnPort1(CXhci& c, XhciHost& x) {
  return c.PowerOnPort(x, 1, 0);
}
int TerminationOfPort1(CXhci& c, XhciHost& x) {
  return c.CheckPortTermination(x, 1);
}

// In each case, bits read as 1 that must not be written back are dropped. For example, in the
// enabled-port reset, PE, PLC and CEC fall away and PORT_RESET is added.
INSTANTIATE_TEST_SUITE_P(
    Ports, PortWriteTest,
    ::testing::Values(
        // A device seen (CSC) on a port in Polling: the reset leaves CSC set and PLS as read.
        PortWriteCase{"ResetKeepsCscAndPls", 0x000202E1, ResetPort1, 0x000002F1},
        PortWriteCase{"ResetOfAnEnabledPortLeavesItEnabled",
                      PORT_POWER | PORT_CONNECT | PORT_PE | PORT_PLC | PORT_CEC, ResetPort1,
                      PORT_POWER | PORT_CONNECT | PORT_RESET},
        // WPR never goes with PED = 1.
        PortWriteCase{"WarmResetOfAnEnabledPort",
                      PORT_POWER | PORT_CONNECT | PORT_PE | PORT_RC | PORT_WCE, WarmResetPort1,
                      PORT_POWER | PORT_CONNECT | PORT_WCE | PORT_WR},
        PortWriteCase{"PowerOnLeavesTheChangeBits", PORT_CSC | PORT_OCC, PowerOnPort1, PORT_POWER},
        // The termination check means to disable the port, and only that.
        PortWriteCase{
            "TerminationDisablesAndClearsNothing",
            PORT_POWER | PORT_CONNECT | PORT_PE | PORT_CSC | PORT_PEC |
                (SPEED_ID_SUPER_PLUS << PORT_SPEED_SHIFT),
            TerminationOfPort1,
            PORT_POWER | PORT_CONNECT | PORT_PE | (SPEED_ID_SUPER_PLUS << PORT_SPEED_SHIFT)}),
    [](const auto& p) { return std::string(p.param.name); });

// A PORTSC whose read failed is not written: written back as 0 it would power the port off.
TEST_F(XhciProtocolTest, APortWhoseReadFailsIsNotWritten) {
  // Every operation's first PORTSC read fails. Each returns -1, nothing is written, and the port
  // keeps its bits.
  const uint32_t portsc = PORT_POWER | PORT_CONNECT | PORT_PE;
  bar_->Set(PORTSC(2), portsc);
  bar_->fail_read_at = PORTSC(2);
  XhciHost x(host_);
  EXPECT_EQ(-1, xhci_.ResetPort(x, 2, 50));
  EXPECT_EQ(-1, xhci_.WarmResetPort(x, 2));
  EXPECT_EQ(-1, xhci_.PowerOnPort(x, 2, 50));
  EXPECT_EQ(-1, xhci_.CheckPortTermination(x, 2));
  for (const std::string& c : Calls())
    EXPECT_EQ(c.rfind("WriteMEM", 0), std::string::npos) << c;
  EXPECT_EQ(bar_->Get(PORTSC(2)), portsc);
}

// The model clears PR on the write, so one read after it ends the wait.
TEST_F(XhciProtocolTest, ResetWaitsForPrToClear) {
  const uint32_t portsc = PORT_POWER | PORT_CONNECT;
  bar_->Set(PORTSC(2), portsc);
  bar_->after_write = [this](uint32_t offset, uint32_t v) {
    if (offset == PORTSC(2)) bar_->Set(offset, v & ~PORT_RESET);  // the reset completes at once
  };
  XhciHost x(host_);
  EXPECT_EQ(0, xhci_.ResetPort(x, 2, 50));
  EXPECT_EQ(Calls(), Join({ReadLines(PORTSC(2), portsc), WriteLines(PORTSC(2), portsc | PORT_RESET),
                           ReadLines(PORTSC(2), portsc)}));
}

// First call: the port is off, so PORT_POWER is written and the model adds CONNECT. Second call:
// already powered, so only the read and the wait's read happen.
TEST_F(XhciProtocolTest, PowerOnWritesPowerOnlyWhenOff) {
  XhciHost x(host_);
  bar_->Set(PORTSC(3), 0);
  bar_->after_write = [this](uint32_t offset, uint32_t v) {
    if (offset == PORTSC(3)) bar_->Set(offset, v | PORT_CONNECT);
  };
  EXPECT_EQ(0, xhci_.PowerOnPort(x, 3, 50));
  EXPECT_EQ(Calls(), Join({ReadLines(PORTSC(3), 0), WriteLines(PORTSC(3), PORT_POWER),
                           ReadLines(PORTSC(3), PORT_POWER | PORT_CONNECT)}));
  rec_->Clear();
  EXPECT_EQ(0, xhci_.PowerOnPort(x, 3, 50));
  EXPECT_EQ(Calls(), Join({ReadLines(PORTSC(3), PORT_POWER | PORT_CONNECT),
                           ReadLines(PORTSC(3), PORT_POWER | PORT_CONNECT)}));
}

// An all-ones PORTSC never counts as connected, so the power-on wait times out with -9.
TEST_F(XhciProtocolTest, PortThatReadsAllOnesIsNotConnected) {
  XhciHost x(host_);
  bar_->Set(PORTSC(1), REG_GONE);
  EXPECT_EQ(-9, xhci_.PowerOnPort(x, 1, 30));
  EXPECT_FALSE(PortConnected(REG_GONE));
  EXPECT_TRUE(PortConnected(PORT_POWER | PORT_CONNECT));
}

// Plain memory first: no WRC appears, so -1. Then the model completes the warm reset with WRC, and
// one read after the write ends the wait.
TEST_F(XhciProtocolTest, WarmResetWaitsForWrc) {
  XhciHost x(host_);
  const uint32_t portsc = PORT_POWER | PORT_CONNECT;
  bar_->Set(PORTSC(1), portsc);
  EXPECT_EQ(-1, xhci_.WarmResetPort(x, 1));  // WRC never comes
  bar_->after_write = [this](uint32_t offset, uint32_t v) {
    if (offset == PORTSC(1)) bar_->Set(offset, (v & ~PORT_WR) | PORT_WRC);
  };
  bar_->Set(PORTSC(1), portsc);
  rec_->Clear();
  EXPECT_EQ(0, xhci_.WarmResetPort(x, 1));
  EXPECT_EQ(Calls(), Join({ReadLines(PORTSC(1), portsc), WriteLines(PORTSC(1), portsc | PORT_WR),
                           ReadLines(PORTSC(1), portsc | PORT_WRC)}));
}

// A WRC left from an earlier warm reset is cleared on its own first: the wait is for this one's.
TEST_F(XhciProtocolTest, WarmResetClearsAnEarlierWrcFirst) {
  // The model clears WRC when it is written 1. The stale WRC is written back, and only then is WR
  // written, with no read between the two.
  XhciHost x(host_);
  const uint32_t portsc = PORT_POWER | PORT_CONNECT;
  bar_->Set(PORTSC(1), portsc | PORT_WRC);
  bar_->after_write = [this](uint32_t offset, uint32_t v) {
    if (offset == PORTSC(1) && (v & PORT_WRC)) bar_->Set(offset, v & ~PORT_WRC);  // write 1 clears
  };
  EXPECT_EQ(-1, xhci_.WarmResetPort(x, 1));  // this warm reset never ends
  const auto calls = Calls();
  const auto expected =
      Join({ReadLines(PORTSC(1), portsc | PORT_WRC), WriteLines(PORTSC(1), portsc | PORT_WRC),
            WriteLines(PORTSC(1), portsc | PORT_WR)});
  ASSERT_GT(calls.size(), expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), calls.begin()));
}

// PLS in Polling keeps the wait going until -9. With PLS 0 and the port connected, enabled and
// powered, it returns 0.
TEST_F(XhciProtocolTest, LinkU0WaitsForConnectedEnabledPoweredU0) {
  XhciHost x(host_);
  bar_->Set(PORTSC(1), PORT_POWER | PORT_CONNECT | PORT_PE | (LINK_POLLING << PORT_PLS_SHIFT));
  EXPECT_EQ(-9, xhci_.WaitPortLinkU0(x, 1, 30));
  bar_->Set(PORTSC(1), PORT_POWER | PORT_CONNECT | PORT_PE | (SPEED_ID_SUPER << PORT_SPEED_SHIFT));
  EXPECT_EQ(0, xhci_.WaitPortLinkU0(x, 1, 30));
}

// Ports 0 and 5 are refused for any operation, and port 3 for the Gen2 link check, all before any
// register access.
TEST_F(XhciProtocolTest, PortsOutsideTheRootHubAreRefused) {
  XhciHost x(host_);
  EXPECT_EQ(-10, xhci_.PowerOnPort(x, 0, 10));
  EXPECT_EQ(-10, xhci_.ResetPort(x, 5, 10));
  EXPECT_EQ(-10, xhci_.CheckGen2Link(x, 3));
  EXPECT_EQ(-10, xhci_.CheckPortTermination(x, 0));
  EXPECT_TRUE(Calls().empty());
}

// Bits above the low half of PORTSC do not change the verdict, and a matching pattern passes with
// no MCU command.
TEST_F(XhciProtocolTest, Gen2PatternPassesWithoutAskingTheMcu) {
  XhciHost x(host_);
  bar_->Set(PORTSC(1), 0x00021603);  // a change bit above the low half does not matter
  EXPECT_EQ(0, xhci_.CheckGen2Link(x, 1));
  EXPECT_EQ(bar_->mcu_commands, 0);
}

// A PORTSC not matching the Gen2 pattern on chip type 0xFF is refused with -10, and the MCU is
// never asked.
TEST_F(XhciProtocolTest, GenOneLinkOfAnUnknownChipTypeIsRefused) {
  host_.ucChipType = 0xFF;
  XhciHost x(host_);
  bar_->Set(PORTSC(1), 0x1203);
  EXPECT_EQ(-10, xhci_.CheckGen2Link(x, 1));
  EXPECT_EQ(bar_->mcu_commands, 0);
}

// A port without PE is left alone: one read, then -1.
TEST_F(XhciProtocolTest, TerminationOfADisabledPortTouchesNothing) {
  XhciHost x(host_);
  bar_->Set(PORTSC(2), PORT_POWER | PORT_CONNECT);
  EXPECT_EQ(-1, xhci_.CheckPortTermination(x, 2));
  EXPECT_EQ(Calls(), ReadLines(PORTSC(2), PORT_POWER | PORT_CONNECT));
  EXPECT_EQ(bar_->mcu_commands, 0);
}

// The MCU fails, so the check returns negative, yet a halt write and, after it, a reset write
// still follow.
TEST_F(XhciProtocolTest, TerminationEndsHaltedAndResetEvenWhenTheMcuFails) {
  // The MCU of this library answers nothing: the check fails with the MCU error, and the
  // controller is still halted and reset.
  XhciHost x(host_);
  const uint32_t portsc = PORT_POWER | PORT_CONNECT | PORT_PE;
  bar_->Set(PORTSC(1), portsc);
  bar_->Set(USBCMD, CMD_RUN);
  bar_->after_write = [this](uint32_t offset, uint32_t v) {
    if (offset == USBCMD && !(v & CMD_RUN)) bar_->Set(USBSTS, STS_HALT);
    if (offset == USBCMD && (v & CMD_RESET)) bar_->Set(USBCMD, 0);
    if (offset == PORTSC(1) && (v & PORT_PE)) bar_->Set(offset, v & ~PORT_PE);  // write 1 clears
  };
  EXPECT_LT(xhci_.CheckPortTermination(x, 1), 0);
  EXPECT_EQ(bar_->mcu_commands, 1);
  const auto calls = Calls();
  const auto halt = WriteLines(USBCMD, 0);
  const auto reset = WriteLines(USBCMD, CMD_RESET);
  auto at = std::search(calls.begin(), calls.end(), halt.begin(), halt.end());
  ASSERT_NE(at, calls.end());
  EXPECT_NE(std::search(at, calls.end(), reset.begin(), reset.end()), calls.end());
  // The port was written back with PED set (disabled), before anything else was written.
  const auto disable = WriteLines(PORTSC(1), portsc);
  // The disabling write comes directly after the first read's three lines.
  EXPECT_EQ(std::search(calls.begin(), calls.end(), disable.begin(), disable.end()),
            calls.begin() + 3);
  EXPECT_EQ(calls.back(), "UnmapNvlIO(0x1000)");
  EXPECT_EQ(bar_->Get(PORTSC(1)) & PORT_PE, 0u);
}

// The second host has its own index but the same all-zero BAR. Refresh stops after opening the
// first, still reports 0 and 100 percent, and leaves both port flags as they were.
TEST_F(XhciProtocolTest, RefreshStopsAtAControllerWithoutRegisters) {
  HostInfo hosts[2] = {host_, host_};
  hosts[1].ucIndex = 1;
  for (auto& h : hosts)
    h.ucPortFlag[0] = 7;  // left as it was
  EXPECT_EQ(0, xhci_.RefreshPortStatus(hosts));
  EXPECT_EQ(xhci_.RefreshProgress(), 100);
  EXPECT_EQ(hosts[0].ucPortFlag[0], 7);
  EXPECT_EQ(hosts[1].ucPortFlag[0], 7);
  // Only the first host was opened.
  const auto calls = Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "MapNvlIO(0xE0000000,0x4)"), 1);
}

// While a claim is held, a second claim fails, and refresh passes over the host with no traffic.
TEST_F(XhciProtocolTest, RefreshPassesOverAClaimedControllerAndReleasesWhatItClaims) {
  HostInfo hosts[1] = {host_};
  bar_->Set(0, 0x01100020);
  {
    XhciClaim test(xhci_, host_);
    ASSERT_TRUE(test.held());
    EXPECT_FALSE(XhciClaim(xhci_, host_).held());  // one claim at a time
    rec_->Clear();
    EXPECT_EQ(0, xhci_.RefreshPortStatus(hosts));
    EXPECT_EQ(Calls(), std::vector<std::string>{});
  }
  // With the claim released, refresh brackets its work between ReleaseFromDriver and
  // GiveBackToDriver for 3:0:0, and afterwards the controller can be claimed again.
  rec_->Clear();
  xhci_.RefreshPortStatus(hosts);
  const auto calls = Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls.front(), "ReleaseFromDriver(0x3,0x0,0x0)");
  EXPECT_EQ(calls.back(), "GiveBackToDriver(0x3,0x0,0x0)");
  EXPECT_TRUE(XhciClaim(xhci_, host_).held());  // given back
}

}  // namespace
}  // namespace nvl::test
