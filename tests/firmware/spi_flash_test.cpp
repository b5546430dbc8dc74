// SPI flash programming over the recording IO library and the simulated station: the exact
// commands and waits of each operation, and the results of the injected faults.
#include <cstdio>
#include <cstring>
#include <iterator>
#include <stop_token>
#include <string>
#include <tuple>

#include "firmware/flash_fixture.h"
#include "firmware/image_builder.h"
#include "platform/board_trace.h"
#include "platform/clock.h"
#include "support/param_names.h"

namespace nvl::test {
namespace {

// A row of the part table as a case's name: "Row26_GD25Q10".
std::string RowName(size_t row) {
  return "Row" + std::to_string(row) + "_" + TestName(g_SpiRomPartTable[row].szPartName);
}

// Assembles up to four bytes starting at v[at], least significant first. Any n above 4 is read as
// 4, so the bytes 09 0A 0B 0C give 0x0C0B0A09. The caller keeps at + min(n, 4) within v.
uint32_t Le(const std::vector<uint8_t>& v, size_t at, size_t n) {
  uint32_t x = 0;
  for (size_t i = 0; i < 4 && i < n; ++i)
    x |= static_cast<uint32_t>(v[at + i]) << (8 * i);
  return x;
}

// The recorded text of the set-up command, command 0x1B in space 0x10 with one data byte. Init
// sends it with 0x80 first, and again with 0x20 for the rows that need the extra set-up byte.
std::string SetupCmd(uint32_t data) {
  return Cmd(0x1B, 0x10, 1, 0, data, 0);
}
// The identification read sent for one row: command 0x40 in space 0x20 for three bytes, with the
// row's bReadIdArg in the address field and its bReadIdOpcode as the data word.
std::string IdRead(size_t row) {
  return Cmd(0x40, 0x20, 3, g_SpiRomPartTable[row].bReadIdArg, g_SpiRomPartTable[row].bReadIdOpcode,
             0);
}

// Looks at every byte of the record, name fields and any padding included. It is therefore a
// stricter test of emptiness than bSpiRomPartEmpty.
bool AllFF(const SpiRomPart& p) {
  const auto* b = reinterpret_cast<const uint8_t*>(&p);
  for (size_t i = 0; i < sizeof p; ++i) {
    if (b[i] != 0xFF) return false;
  }
  return true;
}

// Compares the whole record, names included, so a record rebuilt field by field with a different
// name would not count as the same row.
bool SameRow(const SpiRomPart& p, size_t row) {
  return std::memcmp(&p, &g_SpiRomPartTable[row], sizeof p) == 0;
}

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// --- the part table -------------------------------------------------------------------------

// The part table as the product's list of supported flash parts gives it, row by row.
struct GoldenRow {
  const char* vendor;
  const char* part;
  // In record order: the identification read's opcode and argument, the chip-erase opcode, and the
  // sector size in 4 KB units (bReadIdOpcode, bReadIdArg, bChipEraseOpcode, bSectorSize4K).
  uint8_t b0, b1, b2, b3;
  // Flash size in 4 KB units, wFlashSize4K. For example, 0x0020 is 32 x 4 KB = 128 KB and 0x0010
  // is 64 KB.
  uint16_t size4k;
  // bSectorEraseOpcode, then bEraseWait, then the three identification bytes of abJedecId.
  uint8_t b6, b7, id0, id1, id2;
};

// clang-format off
constexpr GoldenRow kGoldenRows[] = {
    {"MXIC", "MX25L(V)512(C)", 0x9F, 0x00, 0x60, 0x01, 0x0010, 0x20, 0x16, 0xC2, 0x20, 0x10},
    {"MXIC", "MX25L100(2)5C/1006E", 0x9F, 0x00, 0x60, 0x01, 0x0020, 0x20, 0x16, 0xC2, 0x20, 0x11},
    {"MXIC", "MX25L5121E", 0x9F, 0x00, 0x60, 0x01, 0x0010, 0x20, 0x16, 0xC2, 0x22, 0x10},
    {"MXIC", "MX25L1021E", 0x9F, 0x00, 0x60, 0x01, 0x0020, 0x20, 0x16, 0xC2, 0x22, 0x11},
    {"MXIC", "MX25L2006E", 0x9F, 0x00, 0x60, 0x01, 0x0040, 0x20, 0x16, 0xC2, 0x20, 0x12},
    {"MXIC", "MX25x4006E", 0x9F, 0x00, 0x60, 0x01, 0x0080, 0x20, 0x16, 0xC2, 0x20, 0x13},
    {"MXIC", "MX25V512F", 0x9F, 0x00, 0x60, 0x01, 0x0010, 0x20, 0x16, 0xC2, 0x22, 0x10},
    {"MXIC", "MX25V1035F", 0x9F, 0x00, 0x60, 0x01, 0x0020, 0x20, 0x16, 0xC2, 0x22, 0x11},
    {"MXIC", "MX25V2035F", 0x9F, 0x00, 0x60, 0x01, 0x0040, 0x20, 0x16, 0xC2, 0x23, 0x12},
    {"MXIC", "MMX25V4035F", 0x9F, 0x00, 0x60, 0x01, 0x0080, 0x20, 0x16, 0xC2, 0x23, 0x13},
    {"MXIC", "MX25U4035", 0x9F, 0x00, 0x60, 0x01, 0x0080, 0x20, 0x16, 0xC2, 0x25, 0x33},
    {"MXIC", "MX25U8035", 0x9F, 0x00, 0x60, 0x01, 0x00FF, 0x20, 0x16, 0xC2, 0x25, 0x34},
    {"WinBond", "W25Q20BW", 0x9F, 0x00, 0x60, 0x01, 0x0040, 0x20, 0x16, 0xEF, 0x50, 0x12},
    {"WinBond", "W25Q40BW", 0x9F, 0x00, 0x60, 0x01, 0x0080, 0x20, 0x16, 0xEF, 0x50, 0x13},
    {"WinBond", "W25X05CL", 0x9F, 0x00, 0x60, 0x01, 0x0010, 0x20, 0x16, 0xEF, 0x30, 0x10},
    {"WinBond", "W25X10B(C)L(V)", 0x9F, 0x00, 0x60, 0x01, 0x0020, 0x20, 0x16, 0xEF, 0x30, 0x11},
    {"WinBond", "W25X20B(C)L(V)", 0x9F, 0x00, 0x60, 0x01, 0x0040, 0x20, 0x16, 0xEF, 0x30, 0x12},
    {"WinBond", "W25X40BL(V)", 0x9F, 0x00, 0x60, 0x01, 0x0080, 0x20, 0x16, 0xEF, 0x30, 0x13},
    {"WinBond", "W25Q40BL(V)", 0x9F, 0x00, 0x60, 0x01, 0x0080, 0x20, 0x16, 0xEF, 0x40, 0x13},
    {"WinBond", "W25Q80DV", 0x9F, 0x00, 0x60, 0x01, 0x00FF, 0x20, 0x16, 0xEF, 0x40, 0x14},
    {"Sanyo", "LE25FU206A", 0x9F, 0x00, 0xC7, 0x01, 0x0040, 0xD8, 0x16, 0x62, 0x06, 0x12},
    {"Sanyo", "LE25FU406B", 0x9F, 0x00, 0xC7, 0x01, 0x0080, 0xD8, 0x16, 0x62, 0x1E, 0x62},
    {"ESMT", "F25L05PA", 0x9F, 0x00, 0x60, 0x01, 0x0080, 0x20, 0x16, 0x8C, 0x30, 0x10},
    {"ESMT", "F25L01PA", 0x9F, 0x00, 0x60, 0x01, 0x0010, 0x20, 0x16, 0x8C, 0x30, 0x11},
    {"Giga Device", "GD25Q40/1BT", 0x9F, 0x00, 0x60, 0x01, 0x0080, 0x20, 0x96, 0xC8, 0x40, 0x13},
    {"Giga Device", "GD25Q20/1", 0x9F, 0x00, 0x60, 0x01, 0x0040, 0x20, 0xFA, 0xC8, 0x40, 0x12},
    {"Giga Device", "GD25Q10/D10B", 0x9F, 0x00, 0x60, 0x01, 0x0020, 0x20, 0x96, 0xC8, 0x40, 0x11},
    {"Giga Device", "GD25Q512/D05B", 0x9F, 0x00, 0x60, 0x01, 0x0010, 0x20, 0x96, 0xC8, 0x40, 0x10},
    {"Giga Device", "GD25VQ21B", 0x9F, 0x00, 0x60, 0x01, 0x0040, 0x20, 0x96, 0xC8, 0x42, 0x12},
    {"NUMONYX", "M25P05A", 0x9F, 0x00, 0xC7, 0x08, 0x0010, 0xD8, 0x16, 0x20, 0x20, 0x10},
    {"NUMONYX", "M25P10A", 0x9F, 0x00, 0xC7, 0x08, 0x0020, 0xD8, 0x16, 0x20, 0x20, 0x11},
    {"NUMONYX", "M25PE10", 0x9F, 0x00, 0xC7, 0x10, 0x0020, 0xD8, 0x16, 0x20, 0x80, 0x11},
    {"NUMONYX", "M25PE20", 0x9F, 0x00, 0xC7, 0x10, 0x0040, 0xD8, 0x16, 0x20, 0x80, 0x12},
    {"NUMONYX", "M45PE10", 0x9F, 0x00, 0xD8, 0x10, 0x0020, 0xD8, 0x16, 0x20, 0x40, 0x11},
    {"EON", "EN25xF05", 0x9F, 0x00, 0xC7, 0x01, 0x0010, 0x20, 0x16, 0x1C, 0x31, 0x10},
    {"EON", "EN25(L)F10", 0x9F, 0x00, 0xC7, 0x01, 0x0020, 0x20, 0x16, 0x1C, 0x31, 0x11},
    {"EON", "EN25S10", 0x9F, 0x00, 0xC7, 0x01, 0x0020, 0x20, 0x16, 0x1C, 0x38, 0x11},
    {"EON", "EN25F20", 0x9F, 0x00, 0xC7, 0x01, 0x0040, 0x20, 0x16, 0x1C, 0x31, 0x12},
    {"EON", "EN25F40", 0x9F, 0x00, 0xC7, 0x01, 0x0080, 0x20, 0x16, 0x1C, 0x31, 0x13},
    {"ATMEL", "AT25F512A(B)", 0x15, 0x00, 0x62, 0x08, 0x0010, 0x52, 0x16, 0x1F, 0x65, 0xFF},
    {"ATMEL", "AT25FS010", 0x15, 0x00, 0x60, 0x01, 0x0020, 0x20, 0x16, 0x1F, 0x66, 0xFF},
    {"PFLASH", "PM25LV512A", 0xAB, 0x03, 0xC7, 0x01, 0x0010, 0xD7, 0x16, 0x9D, 0x7B, 0x7F},
    {"PFLASH", "PM25LV010A", 0xAB, 0x03, 0xC7, 0x01, 0x0020, 0xD7, 0x16, 0x9D, 0x7C, 0x7F},
    {"PFLASH", "PM25LD512C", 0x90, 0x03, 0x60, 0x01, 0x0010, 0xD7, 0x16, 0x9D, 0x05, 0x7F},
    {"PFLASH", "PM25LD010x", 0x90, 0x03, 0x60, 0x01, 0x0020, 0xD7, 0x16, 0x9D, 0x10, 0x7F},
    {"PFLASH", "PM25L(W)D020C", 0x90, 0x03, 0x60, 0x01, 0x0040, 0xD7, 0x16, 0x9D, 0x11, 0x7F},
    {"PFLASH", "Pm25WD040", 0x90, 0x03, 0x60, 0x01, 0x0080, 0xD7, 0x16, 0x9D, 0x12, 0x7F},
    {"PFLASH", "Pm25LD040", 0x90, 0x03, 0x60, 0x01, 0x0080, 0xD7, 0x16, 0x9D, 0x7E, 0x7F},
    {"PFLASH", "Pm25LQ010A", 0x9F, 0x03, 0x60, 0x01, 0x0020, 0xD7, 0x16, 0x9D, 0x40, 0x11},
    {"AMIC", "A25L512", 0x9F, 0x00, 0xC7, 0x01, 0x0010, 0x20, 0x16, 0x37, 0x30, 0x10},
    {"AMIC", "A25L010", 0x9F, 0x00, 0xC7, 0x01, 0x0020, 0x20, 0x16, 0x37, 0x30, 0x11},
    {"AMIC", "A25L020", 0x9F, 0x00, 0xC7, 0x01, 0x0040, 0x20, 0x16, 0x37, 0x30, 0x12},
    {"AMIC", "A25L040", 0x9F, 0x00, 0xC7, 0x01, 0x0080, 0x20, 0x16, 0x37, 0x30, 0x13},
    {"SST", "SST25VF512X", 0x90, 0x03, 0x60, 0x01, 0x0010, 0x20, 0x16, 0xBF, 0x48, 0xBF},
    {"SST", "SST25VF010A", 0x90, 0x03, 0x60, 0x01, 0x0020, 0x20, 0x16, 0xBF, 0x49, 0xBF},
    {"Micron", "M25P80", 0x9F, 0x00, 0xC7, 0x04, 0x0010, 0xD8, 0x14, 0x20, 0x20, 0x14},
    {"Boya", "BY25Q20A", 0x9F, 0x00, 0x60, 0x01, 0x0040, 0x20, 0xFA, 0xE0, 0x40, 0x12},
    {"Boya", "BY25Q10A", 0x9F, 0x00, 0x60, 0x01, 0x0020, 0x20, 0x96, 0xE0, 0x40, 0x11},
    {"Boya", "BY25Q512A", 0x9F, 0x00, 0x60, 0x01, 0x0010, 0x20, 0x96, 0xE0, 0x40, 0x10},
};
// clang-format on

TEST(SpiRomPartTable, EveryByteOfEveryRow) {
  // The golden list must have exactly one row per table row (59), so an added or removed part
  // fails here before any byte is compared.
  ASSERT_EQ(std::size(kGoldenRows), kSpiRomPartCount);
  for (size_t i = 0; i < kSpiRomPartCount; ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    const GoldenRow& g = kGoldenRows[i];
    const SpiRomPart& r = g_SpiRomPartTable[i];
    // The record's first 11 bytes as they travel in the erase command (size little-endian).
    const uint8_t expected[11] = {g.b0,
                                  g.b1,
                                  g.b2,
                                  g.b3,
                                  static_cast<uint8_t>(g.size4k & 0xFF),
                                  static_cast<uint8_t>(g.size4k >> 8),
                                  g.b6,
                                  g.b7,
                                  g.id0,
                                  g.id1,
                                  g.id2};
    // The first 11 bytes of the record are compared raw. A change to field order, field width or
    // padding before the name fields therefore fails here, even if every field still holds its
    // value.
    const auto* raw = reinterpret_cast<const uint8_t*>(&r);
    EXPECT_EQ(std::vector<uint8_t>(expected, expected + 11), std::vector<uint8_t>(raw, raw + 11));
    EXPECT_STREQ(g.vendor, r.szVendor);
    EXPECT_STREQ(g.part, r.szPartName);
    // Zero-terminated, the rest of each name field zero.
    for (size_t k = std::strlen(r.szVendor); k < sizeof r.szVendor; ++k)
      ASSERT_EQ(0, r.szVendor[k]) << k;
    for (size_t k = std::strlen(r.szPartName); k < sizeof r.szPartName; ++k)
      ASSERT_EQ(0, r.szPartName[k]) << k;
  }
}

// The rules that pick rows by their identification, over every row: the extra set-up byte
// (C2 22 10 / C2 22 11), the split erase (C8 40 and 20 20) and the SST pacing (BF).
class RowRulesTest : public FlashTest, public ::testing::WithParamInterface<size_t> {};

// One case per row. Each rule is checked against the row number it must pick, so a rule that
// matched by something other than the identification would show up on some unrelated row.
TEST_P(RowRulesTest, SetupEraseAndBeginFollowTheIdentification) {
  const size_t row = GetParam();
  const SpiRomPart& part = g_SpiRomPartTable[row];
  // These rows identify as C2 22 10 or C2 22 11. Rows 8 and 9 (C2 23 ..) do not take the extra
  // set-up.
  const bool alternate = row == 2 || row == 3 || row == 6 || row == 7;
  // Rows 24 to 27 identify as C8 40 .. and rows 29, 30 and 55 as 20 20 ... Row 28 (C8 42 ..) and
  // rows 31 to 33 (20 80 .., 20 40 ..) are erased in one step.
  const bool split = (row >= 24 && row <= 27) || row == 29 || row == 30 || row == 55;
  // The two rows whose first identification byte is 0xBF.
  const bool paced = row == 53 || row == 54;
  Load(OneBoard(ChipOfRow(part)));

  // The returned record is not needed here; only the commands the identification sends matter.
  g_SpiFlash.Init_SPIRom(host_);
  EXPECT_EQ(alternate, Contains(Commands(), SetupCmd(0x20)));

  io()->Clear();
  // Two sectors of any size: a split-erase row halves them into two steps of one sector, and every
  // other row sends a single erase command.
  ASSERT_EQ(0, g_SpiFlash.Erase_SPIRom(host_, part, 2 * fw::SectorSize(part), 0, 0));
  EXPECT_EQ(split ? 2u : 1u, CommandsOf(0x30).size());

  io()->Clear();
  const uint8_t data[4] = {1, 2, 3, 4};
  // A four-byte section. Paced rows open it with command 0x1D in place of the 0x11 begin, never
  // both.
  ASSERT_EQ(0, g_SpiFlash.Write_Section(FlashJob{host_, part}, data, 0, 4));
  EXPECT_EQ(paced ? 1u : 0u, CommandsOf(0x1D).size());
  EXPECT_EQ(paced ? 0u : 1u, CommandsOf(0x11).size());
}

INSTANTIATE_TEST_SUITE_P(AllRows, RowRulesTest, ::testing::Range<size_t>(0, kSpiRomPartCount),
                         [](const auto& p) { return RowName(p.param); });

TEST(SpiRomPartTable, EmptyRecordIsAllFF) {
  // The record Init returns when no row matches. Row 0 serves as a non-empty counterexample.
  const SpiRomPart p = EmptySpiRomPart();
  EXPECT_TRUE(AllFF(p));
  EXPECT_TRUE(bSpiRomPartEmpty(p));
  EXPECT_FALSE(bSpiRomPartEmpty(g_SpiRomPartTable[0]));
}

// --- identification -------------------------------------------------------------------------

// Every row's chip is found by the row itself, except the two rows whose identification an
// earlier row carries; each row is asked with its own opcode and argument, in order.
class IdentifyRowTest : public FlashTest, public ::testing::WithParamInterface<size_t> {};

// The search goes through the table in order and stops at the first row whose identification
// matches. Rows 6 and 7 carry the same identification as rows 2 and 3, so their chips are found as
// the earlier rows.
TEST_P(IdentifyRowTest, FirstMatchingRowWins) {
  const size_t row = GetParam();
  Load(OneBoard(ChipOfRow(g_SpiRomPartTable[row])));
  const size_t expected = row == 6 ? 2 : row == 7 ? 3 : row;
  const SpiRomPart got = g_SpiFlash.Find_SPIRom_Part(host_);
  EXPECT_TRUE(SameRow(got, expected)) << got.szPartName;
  const auto reads = CommandsOf(0x40, 0x20);
  // One identification read per row, up to and including the matching row. A chip of row 20
  // therefore takes 21 reads.
  ASSERT_EQ(expected + 1, reads.size());
  for (size_t i = 0; i < reads.size(); ++i)
    EXPECT_EQ(IdRead(i), reads[i]);
}

INSTANTIATE_TEST_SUITE_P(AllRows, IdentifyRowTest, ::testing::Range<size_t>(0, kSpiRomPartCount),
                         [](const auto& p) { return RowName(p.param); });

struct InitCase {
  const char* id;
  unsigned opcode;
  size_t row;
  bool alternate_setup;
};

class InitTest : public FlashTest, public ::testing::WithParamInterface<InitCase> {};

TEST_P(InitTest, IdentifiesSetsUpAndUnprotects) {
  const InitCase& c = GetParam();
  ChipSpec chip = ChipOfRow(g_SpiRomPartTable[c.row]);
  // The identification is overridden to show which variants of a row's bytes still select it.
  chip.id = c.id;
  chip.opcode = c.opcode;
  chip.status = 0x9C;  // protected as shipped
  Load(OneBoard(chip));
  const SpiRomPart got = g_SpiFlash.Init_SPIRom(host_);
  EXPECT_TRUE(SameRow(got, c.row)) << got.szPartName;

  // Expected order: the set-up with 0x80, every row's read up to the match, the extra set-up for
  // the alternate rows, then the two-command unprotect.
  std::vector<std::string> expected = {SetupCmd(0x80)};
  for (size_t i = 0; i <= c.row; ++i)
    expected.push_back(IdRead(i));
  if (c.alternate_setup) expected.push_back(SetupCmd(0x20));
  expected.push_back(Cmd(0x19, 0x10, 1, 0, 0x06, 0));
  expected.push_back(Cmd(0x1C, 0x10, 2, 0, 0x0301, 0));
  EXPECT_EQ(expected, Commands());
  // A 200 ms wait follows each of the two unprotect commands and nothing else. The set-up and the
  // reads carry no wait.
  EXPECT_EQ((std::vector<int64_t>{200, 200}), WaitValues());
  EXPECT_EQ(0x00, board()->FlashStatus());  // unprotected, latch cleared
}

// Rows 39 and 40 end their identification with FF, and third bytes of 3A, 00 or 77 from the chip
// still select them. Their chips answer only to opcode 0x15, which those rows use.
INSTANTIATE_TEST_SUITE_P(
    Parts, InitTest,
    ::testing::Values(InitCase{"C2 22 10", 0x9F, 2, true}, InitCase{"C2 22 11", 0x9F, 3, true},
                      InitCase{"C2 20 10", 0x9F, 0, false}, InitCase{"C2 20 11", 0x9F, 1, false},
                      InitCase{"1F 65 3A", 0x15, 39, false}, InitCase{"1F 65 00", 0x15, 39, false},
                      InitCase{"1F 66 77", 0x15, 40, false}, InitCase{"BF 48 BF", 0x90, 53, false}),
    [](const auto& p) { return "Id_" + TestName(p.param.id); });

TEST_F(FlashTest, UnknownIdentificationGivesTheEmptyRecordAndTouchesNothing) {
  ChipSpec chip;
  chip.id = "12 34 56";
  chip.status = 0x9C;
  Load(OneBoard(chip));
  const SpiRomPart got = g_SpiFlash.Init_SPIRom(host_);
  EXPECT_TRUE(AllFF(got));
  // With no match, every one of the 59 rows is tried before the empty record is returned.
  EXPECT_EQ(59u, CommandsOf(0x40, 0x20).size());
  EXPECT_EQ(60u, Commands().size());  // the set-up and the 59 reads, no unprotect
  // No unprotect means no wait at all, and the chip keeps its protected status.
  EXPECT_TRUE(waits_.empty());
  EXPECT_EQ(0x9C, board()->FlashStatus());
}

TEST_F(FlashTest, FailedIdentificationReadStopsTheSearch) {
  ChipSpec chip = ChipOfRow(g_SpiRomPartTable[20]);
  // The fault fails the fifth identification read only (skip 4, times 1). A chip of row 20 would
  // need 21 reads to be found.
  Load(OneBoard(
      chip, 'A',
      R"(, "faults": [{"effect": "error", "command": "0x40", "space": "0x20", "skip": 4, "times": 1}])"));
  EXPECT_TRUE(AllFF(g_SpiFlash.Init_SPIRom(host_)));
  // The search ends at the failed read and gives the empty record. No later row is tried, and
  // nothing is unprotected.
  EXPECT_EQ(5u, CommandsOf(0x40, 0x20).size());
  EXPECT_TRUE(CommandsOf(0x19).empty());
}

TEST_F(FlashTest, FailedSetupGivesTheEmptyRecordWithoutReads) {
  Load(OneBoard(ChipSpec{}, 'A', R"(, "faults": [{"effect": "error", "command": "0x1B"}])"));
  EXPECT_TRUE(AllFF(g_SpiFlash.Init_SPIRom(host_)));
  // A failed first set-up ends Init before the identification reads.
  EXPECT_EQ((std::vector<std::string>{SetupCmd(0x80)}), Commands());
}

TEST_F(FlashTest, FailedAlternateSetupSkipsTheUnprotect) {
  ChipSpec chip;
  chip.id = "C2 22 10";
  chip.size = 0x10000;
  chip.status = 0x9C;
  // Skip 1 lets the first set-up (0x80) pass and fails the second, the alternate set-up with 0x20.
  Load(OneBoard(chip, 'A', R"(, "faults": [{"effect": "error", "command": "0x1B", "skip": 1}])"));
  // The row is still returned although its extra set-up failed; only the unprotect is left out, so
  // the chip stays at 0x9C.
  EXPECT_TRUE(SameRow(g_SpiFlash.Init_SPIRom(host_), 2));
  EXPECT_TRUE(CommandsOf(0x19).empty());
  EXPECT_EQ(0x9C, board()->FlashStatus());
}

// --- protection -----------------------------------------------------------------------------

TEST_F(FlashTest, ProtectAndUnprotect) {
  Load(OneBoard(ChipSpec{}));
  EXPECT_EQ(0, g_SpiFlash.Protect_SPIRom(host_, 1));
  // Protecting takes three commands: 0x19 with 0x06, the two-byte write 0x1C of 0x9F01 (sent low
  // byte first), then 0x19 with 0x04. Each is followed by 200 ms.
  EXPECT_EQ(
      (std::vector<std::string>{Cmd(0x19, 0x10, 1, 0, 0x06, 0), Cmd(0x1C, 0x10, 2, 0, 0x9F01, 0),
                                Cmd(0x19, 0x10, 1, 0, 0x04, 0)}),
      Commands());
  EXPECT_EQ((std::vector<int64_t>{200, 200, 200}), WaitValues());
  EXPECT_EQ(0x9C, board()->FlashStatus());
  io()->Clear();
  waits_.clear();
  // Unprotecting takes two commands, with 0x0301 in the two-byte write and no closing 0x19, and
  // leaves the status at 0x00.
  EXPECT_EQ(0, g_SpiFlash.Protect_SPIRom(host_, 0));
  EXPECT_EQ(
      (std::vector<std::string>{Cmd(0x19, 0x10, 1, 0, 0x06, 0), Cmd(0x1C, 0x10, 2, 0, 0x0301, 0)}),
      Commands());
  EXPECT_EQ((std::vector<int64_t>{200, 200}), WaitValues());
  EXPECT_EQ(0x00, board()->FlashStatus());
}

TEST_F(FlashTest, ProtectStopsAtTheFirstFailingCommand) {
  Load(OneBoard(ChipSpec{}, 'A', R"(, "faults": [{"effect": "error", "command": "0x1C"}])"));
  // The failing 0x1C ends the protect. Its 0x19 with 0x04 is never sent, and no wait follows the
  // failed command.
  EXPECT_EQ(kIoErrFailed, g_SpiFlash.Protect_SPIRom(host_, 1));
  EXPECT_EQ(2u, Commands().size());
  EXPECT_EQ((std::vector<int64_t>{200}), WaitValues());
}

// --- erase ----------------------------------------------------------------------------------

struct EraseCase {
  size_t row;
  uint32_t count;
  int retry;
  std::vector<std::pair<uint32_t, uint32_t>> steps;  // sectors, address
  std::vector<int64_t> waits;
};

class EraseTest : public FlashTest, public ::testing::WithParamInterface<EraseCase> {};

TEST_P(EraseTest, StepsAddressesAndWaits) {
  const EraseCase& c = GetParam();
  const SpiRomPart& part = g_SpiRomPartTable[c.row];
  Load(OneBoard(ChipOfRow(part)));
  EXPECT_EQ(0, g_SpiFlash.Erase_SPIRom(host_, part, c.count, 0, c.retry));
  // The erase command's two data words carry the record's first eight bytes, least significant
  // first. Only the low byte of the size goes out, and the first identification byte takes the top
  // of the high word. For row 1 they are 0x0160009F and 0xC2162020.
  const uint32_t low = part.bReadIdOpcode | part.bReadIdArg << 8 | part.bChipEraseOpcode << 16 |
                       static_cast<uint32_t>(part.bSectorSize4K) << 24;
  const uint32_t high = (part.wFlashSize4K & 0xFF) | part.bSectorEraseOpcode << 8 |
                        part.bEraseWait << 16 | static_cast<uint32_t>(part.abJedecId[0]) << 24;
  std::vector<std::string> expected;
  for (auto [sectors, at] : c.steps)
    expected.push_back(Cmd(0x30, 0x10, sectors, at, low, high));
  EXPECT_EQ(expected, Commands());
  EXPECT_EQ(c.waits, WaitValues());
}

INSTANTIATE_TEST_SUITE_P(
    Parts, EraseTest,
    ::testing::Values(
        // one command for ordinary parts
        EraseCase{1, 0x10000, 0, {{16, 0}}, {500}}, EraseCase{1, 0x10004, 2, {{17, 0}}, {500}},
        EraseCase{1, 4, 0, {{1, 0}}, {500}},
        // split erase: halves, a wait of (retry + 1) x factor x 5 ms after each step
        EraseCase{26, 0x10000, 0, {{8, 0}, {8, 0x8000}}, {750, 750, 500}},
        EraseCase{26, 0x1000, 0, {{1, 0}}, {750, 500}},
        EraseCase{26, 0x5000, 2, {{2, 0}, {2, 0x2000}, {2, 0x4000}}, {2250, 2250, 2250, 500}},
        EraseCase{25, 0x3000, 1, {{1, 0}, {1, 0x1000}, {1, 0x2000}}, {2500, 2500, 2500, 500}},
        EraseCase{55, 0x10000, 1, {{2, 0}, {2, 0x8000}}, {200, 200, 500}},
        EraseCase{30, 0x10000, 0, {{1, 0}, {1, 0x8000}}, {110, 110, 500}}),
    [](const auto& p) {
      return RowName(p.param.row) + "_Bytes" + HexName(p.param.count) + "_Retry" +
             std::to_string(p.param.retry);
    });

// The split erase's last step may reach past the chunk; where that would reach past the end of
// the flash it is cut at the end, since the chip would go on erasing at address 0.
struct EraseAtCase {
  size_t row;
  uint32_t count;
  uint32_t address;
  std::vector<std::pair<uint32_t, uint32_t>> steps;  // sectors, address
};

class EraseNearTheEndTest : public FlashTest, public ::testing::WithParamInterface<EraseAtCase> {};

TEST_P(EraseNearTheEndTest, NoStepReachesPastTheFlash) {
  const EraseAtCase& c = GetParam();
  const SpiRomPart& part = g_SpiRomPartTable[c.row];
  Load(OneBoard(ChipOfRow(part)));
  EXPECT_EQ(0, g_SpiFlash.Erase_SPIRom(host_, part, c.count, c.address, 0));
  std::vector<std::pair<uint32_t, uint32_t>> steps;
  for (const auto& e : CommandsOf(0x30)) {
    unsigned sectors = 0, at = 0;
    // The sector count is read in decimal and the address in hex; %x also takes the "0x" prefix of
    // the recorded text.
    ASSERT_EQ(2, std::sscanf(e.c_str(), "WriteCmdALL(0x30,0x10,%u,%x", &sectors, &at)) << e;
    steps.emplace_back(sectors, at);
  }
  EXPECT_EQ(c.steps, steps);
}

INSTANTIATE_TEST_SUITE_P(
    Parts, EraseNearTheEndTest,
    ::testing::Values(
        // 128 KB: 15 sectors from 0xF000 would end at 0x24000
        EraseAtCase{26, 0xF000, 0xF000, {{7, 0xF000}, {7, 0x16000}, {3, 0x1D000}}},
        EraseAtCase{26, 0xF000, 0x10000, {{7, 0x10000}, {7, 0x17000}, {2, 0x1E000}}},
        // 64 KB: 15 sectors from 0 would end at 0x15000
        EraseAtCase{27, 0xF000, 0, {{7, 0}, {7, 0x7000}, {2, 0xE000}}},
        // inside the flash the overshoot stays as it is
        EraseAtCase{26, 0x5000, 0x5000, {{2, 0x5000}, {2, 0x7000}, {2, 0x9000}}}),
    [](const auto& p) {
      return RowName(p.param.row) + "_Bytes" + HexName(p.param.count) + "_At" +
             HexName(p.param.address);
    });

TEST_F(FlashTest, EraseOutsideTheFlashIsRefused) {
  const SpiRomPart& part = g_SpiRomPartTable[26];
  Load(OneBoard(ChipOfRow(part)));
  // 0x2000 bytes from 0x1F000 would end at 0x21000, past the 128 KB flash. For row 1, an erase
  // that starts at 0x20000 starts at the end of the flash. Both are refused before any command is
  // sent.
  EXPECT_EQ(ERR_INVALID_PARAMETER, g_SpiFlash.Erase_SPIRom(host_, part, 0x2000, 0x1F000, 0));
  EXPECT_EQ(ERR_INVALID_PARAMETER,
            g_SpiFlash.Erase_SPIRom(host_, g_SpiRomPartTable[1], 0x1000, 0x20000, 0));
  EXPECT_TRUE(Commands().empty());
}

TEST_F(FlashTest, EraseDataWordsCarryTheRecordBytes) {
  const SpiRomPart& part = g_SpiRomPartTable[24];
  Load(OneBoard(ChipOfRow(part)));
  EXPECT_EQ(0, g_SpiFlash.Erase_SPIRom(host_, part, 0x2000, 0x4000, 0));
  // Row 24 is a split-erase row, so 0x2000 bytes from 0x4000 go out as two one-sector steps. Its
  // size 0x0080 puts 0x80 in the high word's low byte.
  EXPECT_EQ((std::vector<std::string>{Cmd(0x30, 0x10, 1, 0x4000, 0x0160009F, 0xC8962080),
                                      Cmd(0x30, 0x10, 1, 0x5000, 0x0160009F, 0xC8962080)}),
            Commands());
}

TEST_F(FlashTest, FailedSingleEraseIsLoggedAndReturnedAtOnce) {
  Load(OneBoard(ChipSpec{}, 'A', R"(, "faults": [{"effect": "error", "command": "0x30"}])"));
  EXPECT_EQ(kIoErrFailed, g_SpiFlash.Erase_SPIRom(host_, g_SpiRomPartTable[1], 0x10000, 0, 0));
  // The single erase fails before any wait, and its log line gives the sector count 16 (0x10000 in
  // 4 KB sectors).
  EXPECT_TRUE(waits_.empty());
  EXPECT_EQ((std::vector<std::string>{
                "\r\nCInterctl::Erase_SPIRom:#: Erease SPI Sector Failed , sector_count = 16\n"}),
            LogLines());
}

TEST_F(FlashTest, FailedSplitStepEndsTheEraseWithoutMessage) {
  const SpiRomPart& part = g_SpiRomPartTable[26];
  // Skip 1 lets the first half pass and fails the second.
  Load(OneBoard(ChipOfRow(part), 'A',
                R"(, "faults": [{"effect": "error", "command": "0x30", "skip": 1}])"));
  EXPECT_EQ(kIoErrFailed, g_SpiFlash.Erase_SPIRom(host_, part, 0x10000, 0, 0));
  EXPECT_EQ(2u, Commands().size());
  // The first step's 750 ms wait and the closing 500 ms still come. Unlike the single erase, the
  // failed step writes no log line.
  EXPECT_EQ((std::vector<int64_t>{750, 500}), WaitValues());
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(FlashTest, EraseIsRefusedByAProtectedChip) {
  ChipSpec chip;
  chip.status = 0x9C;
  Load(OneBoard(chip));
  // With the chip's status at 0x9C, the erase fails in the simulated chip and no sector is
  // cleared.
  EXPECT_LT(g_SpiFlash.Erase_SPIRom(host_, g_SpiRomPartTable[1], 0x1000, 0, 0), 0);
  EXPECT_EQ(0u, board()->FlashEraseCount());
}

// --- section write --------------------------------------------------------------------------

struct WriteCase {
  uint32_t count;
  std::vector<std::tuple<uint8_t, uint32_t, uint32_t>> cmds;  // command, size, offset
};

class WriteSectionTest : public FlashTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(WriteSectionTest, PiecesOfEightAndTheEndPiece) {
  const WriteCase& c = GetParam();
  Load(OneBoard(ChipSpec{}));
  // Sections are written at 0x2000 so the test also sees that the data words and addresses are
  // offset by the base.
  const auto data = Pattern(c.count);
  const uint32_t base = 0x2000;
  EXPECT_EQ(0, g_SpiFlash.Write_Section(FlashJob{host_, g_SpiRomPartTable[1]}, data.data(), base,
                                        c.count));
  std::vector<std::string> expected;
  for (auto [command, size, offset] : c.cmds) {
    // The begin command 0x11 carries no data. A piece of up to four bytes leaves the high word 0,
    // and any longer piece puts its bytes 4 to 7 there.
    const uint32_t low = command == 0x11 ? 0 : Le(data, offset, size);
    const uint32_t high = command == 0x11 || size <= 4 ? 0 : Le(data, offset + 4, size - 4);
    expected.push_back(Cmd(command, 0x10, size, base + offset, low, high));
  }
  EXPECT_EQ(expected, Commands());
  const auto flash = board()->FlashContents();
  EXPECT_TRUE(std::equal(data.begin(), data.end(), flash.begin() + base));
  // The byte just past the section still reads 0xFF, so no piece wrote beyond the count.
  EXPECT_EQ(0xFF, flash[base + c.count]);
}

INSTANTIATE_TEST_SUITE_P(
    Counts, WriteSectionTest,
    ::testing::Values(WriteCase{4, {{0x11, 0, 0}, {0x1F, 4, 0}}},
                      WriteCase{8, {{0x11, 0, 0}, {0x1E, 8, 0}, {0x1F, 0, 8}}},
                      WriteCase{16, {{0x11, 0, 0}, {0x1E, 8, 0}, {0x1F, 8, 8}}},
                      WriteCase{17, {{0x11, 0, 0}, {0x1E, 8, 0}, {0x1E, 8, 8}, {0x1F, 1, 16}}}),
    [](const auto& p) { return "Bytes" + std::to_string(p.param.count); });

TEST_F(FlashTest, FailedWriteIsLoggedWithAddressAndWords) {
  Load(OneBoard(ChipSpec{}, 'A',
                R"(, "faults": [{"effect": "error", "command": "0x1E", "skip": 1}])"));
  std::vector<uint8_t> data(24);
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<uint8_t>(i + 1);
  EXPECT_EQ(kIoErrFailed, g_SpiFlash.Write_Section(FlashJob{host_, g_SpiRomPartTable[1]},
                                                   data.data(), 0x2000, 24));
  // The address 0x2008 is logged in decimal (8200) and the data words in hex. The failing piece's
  // bytes 9 to 12 read 0x0c0b0a09 as a word.
  EXPECT_EQ((std::vector<std::string>{"\r\nCInterctl::Write_Section:#: Write Section Failed , add "
                                      "= 8200, dwLow=c0b0a09, dwHigh=100f0e0d\n"}),
            LogLines());
}

TEST_F(FlashTest, FailedEndPieceIsLoggedWithTheOffsetInTheSection) {
  Load(OneBoard(ChipSpec{}, 'A', R"(, "faults": [{"effect": "error", "command": "0x1F"}])"));
  std::vector<uint8_t> data(20);
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<uint8_t>(0xA0 + i);
  EXPECT_EQ(kIoErrFailed, g_SpiFlash.Write_Section(FlashJob{host_, g_SpiRomPartTable[1]},
                                                   data.data(), 0x2000, 20));
  // 20 bytes make two 0x1E pieces and a four-byte end piece. Its log line gives the offset 16
  // within the section, not the flash address 0x2010, and a high word of 0 for a piece of four
  // bytes.
  EXPECT_EQ((std::vector<std::string>{"\r\nCInterctl::Write_Section:#: Write Section (CMD_END) "
                                      "failed!! , add = 16, dwLow=b3b2b1b0, dwHigh=0\n"}),
            LogLines());
}

TEST_F(FlashTest, ProgrammingOnlyClearsBits) {
  Load(OneBoard(ChipSpec{}));
  const uint8_t first[4] = {0xF0, 0xFF, 0x0F, 0xAA};
  const uint8_t second[4] = {0x0F, 0x00, 0xFF, 0xFF};
  const SpiRomPart& part = g_SpiRomPartTable[1];
  ASSERT_EQ(0, g_SpiFlash.Write_Section(FlashJob{host_, part}, first, 0x100, 4));
  ASSERT_EQ(0, g_SpiFlash.Write_Section(FlashJob{host_, part}, second, 0x100, 4));
  const auto flash = board()->FlashContents();
  // Programming ANDs the new bytes into the old ones: F0 & 0F = 00, FF & 00 = 00, 0F & FF = 0F, AA
  // & FF = AA. An erase is needed before a byte can go back up.
  EXPECT_EQ((std::vector<uint8_t>{0x00, 0x00, 0x0F, 0xAA}),
            std::vector<uint8_t>(flash.begin() + 0x100, flash.begin() + 0x104));
}

// --- compare --------------------------------------------------------------------------------

TEST_F(FlashTest, CompareSucceedsOnTheThirdRead) {
  ChipSpec chip;
  // The simulated chip gives wrong data for the first two reads.
  chip.more = R"(, "read_mismatches": 2)";
  Load(OneBoard(chip));
  const auto data = Pattern(16);
  ASSERT_EQ(0, g_SpiFlash.Write_Section(FlashJob{host_, g_SpiRomPartTable[1]}, data.data(), 0, 16));
  io()->Clear();
  EXPECT_EQ(0, g_SpiFlash.Compare_Section(host_, data.data(), 0, 16));
  // Compare reads in eight-byte pieces with command 0x40 in space 0x10 and no data words. The
  // piece at 0 is read three times until it matches, then the piece at 8 once.
  EXPECT_EQ((std::vector<std::string>{Cmd(0x40, 0x10, 8, 0, 0, 0), Cmd(0x40, 0x10, 8, 0, 0, 0),
                                      Cmd(0x40, 0x10, 8, 0, 0, 0), Cmd(0x40, 0x10, 8, 8, 0, 0)}),
            Commands());
  EXPECT_EQ(0u, board()->BootCount());
}

TEST_F(FlashTest, ThreeMismatchesRestartTheControllerAndGiveMinusSix) {
  ChipSpec chip;
  chip.more = R"(, "read_mismatches": 3)";
  Load(OneBoard(chip));
  const auto data = Pattern(16);
  ASSERT_EQ(0, g_SpiFlash.Write_Section(FlashJob{host_, g_SpiRomPartTable[1]}, data.data(), 0, 16));
  io()->Clear();
  // Three mismatching reads of one piece end the compare with -6. The piece at 8 is never read.
  EXPECT_EQ(-6, g_SpiFlash.Compare_Section(host_, data.data(), 0, 16));
  const auto calls = io_calls();
  EXPECT_FALSE(Contains(calls, "PCI_Write_Byte(0xE0,0x0)"));  // restart without the clear
  // After the three reads the controller is restarted by two 0x23 writes in space 0x04: 2 at
  // 0xF340, then 1 at 0xF342.
  EXPECT_EQ((std::vector<std::string>{Cmd(0x40, 0x10, 8, 0, 0, 0), Cmd(0x40, 0x10, 8, 0, 0, 0),
                                      Cmd(0x40, 0x10, 8, 0, 0, 0), Cmd(0x23, 0x04, 1, 0xF340, 2, 0),
                                      Cmd(0x23, 0x04, 1, 0xF342, 1, 0)}),
            Commands());
  EXPECT_EQ(1u, board()->BootCount());
}

TEST_F(FlashTest, ShortLastPieceIsReadWithItsLength) {
  Load(OneBoard(ChipSpec{}));
  const auto data = Pattern(11);
  ASSERT_EQ(0,
            g_SpiFlash.Write_Section(FlashJob{host_, g_SpiRomPartTable[1]}, data.data(), 0x40, 11));
  io()->Clear();
  EXPECT_EQ(0, g_SpiFlash.Compare_Section(host_, data.data(), 0x40, 11));
  // An 11-byte section is read as a piece of 8 at 0x40 and a piece of the remaining 3 at 0x48.
  EXPECT_EQ(
      (std::vector<std::string>{Cmd(0x40, 0x10, 8, 0x40, 0, 0), Cmd(0x40, 0x10, 3, 0x48, 0, 0)}),
      Commands());
}

// Three failed reads of a piece are an error even when the image piece is zero bytes.
TEST_F(FlashTest, UnreadablePieceIsNeverAMatch) {
  Load(OneBoard(
      ChipSpec{}, 'A',
      R"(, "faults": [{"effect": "error", "command": "0x40", "space": "0x10", "times": 3}])"));
  // All-zero data, so a failed read that left the buffer zeroed would still compare equal if its
  // result were not checked.
  const std::vector<uint8_t> zeros(8, 0);
  ASSERT_EQ(0, g_SpiFlash.Write_Section(FlashJob{host_, g_SpiRomPartTable[1]}, zeros.data(), 0, 8));
  EXPECT_EQ(kIoErrFailed, g_SpiFlash.Compare_Section(host_, zeros.data(), 0, 8));
  // Each failed read is logged with its retry index 0 to 2 before the compare gives up.
  EXPECT_EQ(
      (std::vector<std::string>{"\r\nCInterctl::Compare_Section:#: Read_Memory Fail, retry[0]\n",
                                "\r\nCInterctl::Compare_Section:#: Read_Memory Fail, retry[1]\n",
                                "\r\nCInterctl::Compare_Section:#: Read_Memory Fail, retry[2]\n"}),
      LogLines());
}

TEST_F(FlashTest, ReadFailuresBeforeAGoodReadAreRetried) {
  Load(OneBoard(
      ChipSpec{}, 'A',
      R"(, "faults": [{"effect": "error", "command": "0x40", "space": "0x10", "times": 2}])"));
  const auto data = Pattern(8);
  ASSERT_EQ(0, g_SpiFlash.Write_Section(FlashJob{host_, g_SpiRomPartTable[1]}, data.data(), 0, 8));
  EXPECT_EQ(0, g_SpiFlash.Compare_Section(host_, data.data(), 0, 8));
  // Two failed reads, then a good one: the compare succeeds, and only the two failures are logged.
  EXPECT_EQ(2u, LogLines().size());
}

// --- second copy placement ------------------------------------------------------------------

struct SecondCopyCase {
  size_t row;
  uint32_t length;
  uint32_t expected;
};

class SecondCopyTest : public ::testing::TestWithParam<SecondCopyCase> {};

TEST_P(SecondCopyTest, StartsAtTheNextSectorBoundary) {
  const auto& c = GetParam();
  // SecondCopyAddress gives 0 when there is no room for a second copy.
  EXPECT_EQ(c.expected, fw::SecondCopyAddress(g_SpiRomPartTable[c.row], c.length));
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, SecondCopyTest,
    ::testing::Values(SecondCopyCase{1, 0x10000, 0x10000},  // whole sectors: right behind
                      SecondCopyCase{1, 0x8010, 0x9000},    // not: the next sector boundary
                      SecondCopyCase{1, 0x10001, 0},        // more than 64 KB: no copy
                      SecondCopyCase{0, 0x1000, 0},         // 64 KB flash: no copy
                      SecondCopyCase{31, 0x8000, 0x10000},  // 64 KB sectors
                      SecondCopyCase{31, 0x10000, 0x10000},
                      SecondCopyCase{30, 0x8001, 0x10000},  // 32 KB sectors
                      SecondCopyCase{5, 1, 0x1000}),
    [](const auto& p) { return RowName(p.param.row) + "_Length" + HexName(p.param.length); });

// --- Update_Firmware ------------------------------------------------------------------------

TEST_F(FlashTest, SixtyFourKilobytesOn128KFlashAreWrittenTwice) {
  Load(OneBoard(ChipSpec{}));  // C2 20 11, 128 KB, 4 KB sectors
  const auto image = Pattern(0x10000);
  // The first argument is the target number, which appears only in the log lines.
  EXPECT_EQ(0, g_SpiFlash.Update_Firmware(3, host_, g_SpiRomPartTable[1], image.data(), 0x10000));
  const auto flash = board()->FlashContents();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin() + 0x10000));
  // Each copy is erased as one 64 KB chunk of 16 sectors: the first at 0, the second at 0x10000.
  const auto erases = CommandsOf(0x30);
  ASSERT_EQ(2u, erases.size());
  EXPECT_EQ(Cmd(0x30, 0x10, 16, 0, 0x0160009F, 0xC2162020), erases[0]);
  EXPECT_EQ(Cmd(0x30, 0x10, 16, 0x10000, 0x0160009F, 0xC2162020), erases[1]);
  // 0x10000 bytes are 8192 pieces of eight. The last one of each copy goes as the 0x1F end piece
  // at 0xFFF8 or 0x1FFF8, leaving 8191 pieces of 0x1E per copy.
  EXPECT_EQ(2u * 8191u, CommandsOf(0x1E).size());
  EXPECT_EQ((std::vector<std::string>{
                Cmd(0x1F, 0x10, 8, 0xFFF8, Le(image, 0xFFF8, 4), Le(image, 0xFFFC, 4)),
                Cmd(0x1F, 0x10, 8, 0x1FFF8, Le(image, 0xFFF8, 4), Le(image, 0xFFFC, 4))}),
            CommandsOf(0x1F));
  EXPECT_EQ(2u * 8192u, CommandsOf(0x40, 0x10).size());
  // Per copy, 500 ms after the erase and 1000 ms before the section is written. The three waits of
  // 200 ms are the three protect commands at the end.
  EXPECT_EQ((std::vector<int64_t>{500, 1000, 500, 1000, 200, 200, 200}), WaitValues());
  EXPECT_EQ(0x9C, board()->FlashStatus());  // protected again
  const auto calls = io_calls();
  // The final restart also writes 0 to 0xE0, which the compare failure's restart leaves out.
  EXPECT_TRUE(Contains(calls, "PCI_Write_Byte(0xE0,0x0)"));  // restart with the mailbox clear
  EXPECT_EQ(1u, board()->BootCount());
  EXPECT_TRUE(LogLines().empty());
}

// The board's trace counts the bytes programmed over both copies, the live progress's figure;
// a flash without room for a second copy counts one.
TEST_F(FlashTest, TheBoardsTraceCountsTheBytesOfEveryCopy) {
  for (const bool second_copy : {true, false}) {
    SCOPED_TRACE(second_copy);
    ChipSpec chip;
    if (!second_copy) {
      chip.id = "C2 20 10";
      chip.size = 0x10000;
    }
    Load(OneBoard(chip));
    const SpiRomPart& part = g_SpiRomPartTable[second_copy ? 1 : 0];
    const auto image = Pattern(0x8010);  // not whole sectors: the end piece counts too
    BoardTrace trace;
    const BoardTraceScope scope(&trace);
    EXPECT_EQ(0, g_SpiFlash.Update_Firmware(0, host_, part, image.data(), 0x8010));
    // 0x8010 is not whole sectors, yet the count is the image length per copy, not its sectors: 2
    // x 0x8010 = 0x10020 bytes with a copy and 0x8010 without.
    const uint64_t total = (second_copy ? 2u : 1u) * 0x8010u;
    // Total and done are equal after a successful update, so the live progress ends at its full
    // figure.
    EXPECT_EQ(trace.Activity().bytes_total, total);
    EXPECT_EQ(trace.Activity().bytes_done, total);
  }
}

TEST_F(FlashTest, SixtyFourKilobytesOn64KFlashAreWrittenOnce) {
  ChipSpec chip;
  chip.id = "C2 20 10";
  chip.size = 0x10000;
  Load(OneBoard(chip));
  const auto image = Pattern(0x10000);
  EXPECT_EQ(0, g_SpiFlash.Update_Firmware(0, host_, g_SpiRomPartTable[0], image.data(), 0x10000));
  EXPECT_EQ(image, board()->FlashContents());
  EXPECT_EQ(1u, CommandsOf(0x30).size());
  EXPECT_EQ(8192u, CommandsOf(0x40, 0x10).size());
  // One copy means one erase wait and one write wait, then the protect's three waits.
  EXPECT_EQ((std::vector<int64_t>{500, 1000, 200, 200, 200}), WaitValues());
}

TEST_F(FlashTest, ImageOfOneChunkAndFourBytes) {
  Load(OneBoard(ChipSpec{}));
  // 65540 bytes are 0x10004: a full 64 KB chunk plus four bytes.
  const auto image = Pattern(65540);
  EXPECT_EQ(0, g_SpiFlash.Update_Firmware(0, host_, g_SpiRomPartTable[1], image.data(), 65540));
  const auto erases = CommandsOf(0x30);
  ASSERT_EQ(2u, erases.size());
  EXPECT_EQ(Cmd(0x30, 0x10, 16, 0, 0x0160009F, 0xC2162020), erases[0]);
  // The four bytes past the first chunk take a chunk of one sector at 0x10000.
  EXPECT_EQ(Cmd(0x30, 0x10, 1, 0x10000, 0x0160009F, 0xC2162020), erases[1]);
  // The second chunk: its erase, then a section of one end piece of 4 bytes, then its read.
  const auto cmds = Commands();
  const auto second = std::find(cmds.begin(), cmds.end(), erases[1]);
  ASSERT_NE(cmds.end(), second);
  EXPECT_EQ((std::vector<std::string>{erases[1], Cmd(0x11, 0x10, 0, 0x10000, 0, 0),
                                      Cmd(0x1F, 0x10, 4, 0x10000, Le(image, 0x10000, 4), 0),
                                      Cmd(0x40, 0x10, 4, 0x10000, 0, 0)}),
            std::vector<std::string>(second, second + 4));
  const auto flash = board()->FlashContents();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
  EXPECT_EQ(0xFF, flash[65540]);  // no second copy for more than 64 KB
}

// Row 26 is a split-erase row with 128 KB of flash, so both copies and the halved chunk erase fit.
TEST_F(FlashTest, GigaDeviceChunksAreErasedInHalves) {
  const SpiRomPart& part = g_SpiRomPartTable[26];  // C8 40 11, 128 KB
  Load(OneBoard(ChipOfRow(part)));
  const auto image = Pattern(0x10000);
  EXPECT_EQ(0, g_SpiFlash.Update_Firmware(0, host_, part, image.data(), 0x10000));
  std::vector<std::string> addresses;
  for (const auto& e : CommandsOf(0x30))
    addresses.push_back(e.substr(0, e.find(",0x160009F")));
  EXPECT_EQ((std::vector<std::string>{
                "WriteCmdALL(0x30,0x10,8,0x0", "WriteCmdALL(0x30,0x10,8,0x8000",
                "WriteCmdALL(0x30,0x10,8,0x10000", "WriteCmdALL(0x30,0x10,8,0x18000"}),
            addresses);
  // Each copy waits 750 ms after each half, then 500 after the erase and 1000 before writing, and
  // the protect adds its three waits of 200 ms.
  EXPECT_EQ((std::vector<int64_t>{750, 750, 500, 1000, 750, 750, 500, 1000, 200, 200, 200}),
            WaitValues());
  const auto flash = board()->FlashContents();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin() + 0x10000));
}

// An image that does not end on a sector boundary: the second copy starts at the next boundary
// and the first copy survives its erase.
struct PartialSectorCase {
  size_t row;
  uint32_t length;
  uint32_t second;
};

class PartialSectorTest : public FlashTest,
                          public ::testing::WithParamInterface<PartialSectorCase> {};

TEST_P(PartialSectorTest, SecondCopyLeavesTheFirstIntact) {
  const auto& c = GetParam();
  ChipSpec chip = ChipOfRow(g_SpiRomPartTable[c.row]);
  Load(OneBoard(chip));
  // A seed of 99 makes the image differ from the other tests' images, so leftover data cannot pass
  // for a copy.
  const auto image = Pattern(c.length, 99);
  EXPECT_EQ(0,
            g_SpiFlash.Update_Firmware(0, host_, g_SpiRomPartTable[c.row], image.data(), c.length));
  const auto flash = board()->FlashContents();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin() + c.second));
  // Between the first copy's end and the second copy's start the flash must stay erased. An
  // overshooting erase step or a misplaced copy would show here.
  for (uint32_t i = c.length; i < c.second; ++i)
    ASSERT_EQ(0xFF, flash[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Parts, PartialSectorTest,
    ::testing::Values(PartialSectorCase{1, 0x8010, 0x9000},
                      PartialSectorCase{26, 0x4FFF, 0x5000},    // split erase of 5 sectors
                      PartialSectorCase{31, 0x8000, 0x10000},   // 64 KB sectors
                      PartialSectorCase{30, 0x9000, 0x10000}),  // 32 KB sectors, split erase
    [](const auto& p) { return RowName(p.param.row) + "_Length" + HexName(p.param.length); });

// Split-erase parts whose last chunk has an odd sector count near the end of the flash: every
// verified byte must still be there when the update reports success.
struct NearTheEndCase {
  size_t row;
  uint32_t length;
  uint32_t second;  // where the second copy goes, 0: none
};

class NearTheEndTest : public FlashTest, public ::testing::WithParamInterface<NearTheEndCase> {};

TEST_P(NearTheEndTest, VerifiedCopiesSurviveTheLastErase) {
  const auto& c = GetParam();
  const SpiRomPart& part = g_SpiRomPartTable[c.row];
  Load(OneBoard(ChipOfRow(part)));
  const auto image = Pattern(c.length, 5);
  // Success must mean both copies are in the flash at the end. An erase step that wrapped to
  // address 0 would destroy the first copy after it was verified.
  EXPECT_EQ(0, g_SpiFlash.Update_Firmware(0, host_, part, image.data(), c.length));
  const auto flash = board()->FlashContents();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
  if (c.second != 0) {
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin() + c.second));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Parts, NearTheEndTest,
    ::testing::Values(NearTheEndCase{26, 0xF000, 0xF000},  // second copy of 15 sectors
                      NearTheEndCase{26, 0xE001, 0xF000},  // the same, not whole sectors
                      NearTheEndCase{26, 0x1F000, 0},      // 16 + 15 sectors on 128 KB
                      NearTheEndCase{27, 0xF000, 0},       // 15 sectors on 64 KB
                      NearTheEndCase{25, 0x3F000, 0}),     // 3 x 16 + 15 sectors on 256 KB
    [](const auto& p) { return RowName(p.param.row) + "_Length" + HexName(p.param.length); });

TEST_F(FlashTest, RefusesEmptyRecordAndImagesLongerThanTheFlash) {
  ChipSpec chip;
  chip.id = "C2 20 10";
  chip.size = 0x10000;
  Load(OneBoard(chip));
  const auto image = Pattern(0x10001);
  // The empty record is refused before any length is looked at.
  EXPECT_EQ(ERR_INVALID_PARAMETER,
            g_SpiFlash.Update_Firmware(0, host_, EmptySpiRomPart(), image.data(), 0x100));
  // One byte more than the 64 KB flash is refused. So is a zero length below.
  EXPECT_EQ(ERR_INVALID_PARAMETER,
            g_SpiFlash.Update_Firmware(0, host_, g_SpiRomPartTable[0], image.data(), 0x10001));
  EXPECT_EQ(ERR_INVALID_PARAMETER,
            g_SpiFlash.Update_Firmware(0, host_, g_SpiRomPartTable[0], image.data(), 0));
  // All three are refused before any command is sent to the board.
  EXPECT_TRUE(Commands().empty());
}

TEST_F(FlashTest, MismatchInTheFirstAttemptIsRetried) {
  ChipSpec chip;
  chip.id = "C2 20 10";
  chip.size = 0x10000;
  // The first attempt's compare sees three mismatches and fails, and the retry then reads
  // correctly.
  chip.more = R"(, "read_mismatches": 3)";
  Load(OneBoard(chip));
  const auto image = Pattern(0x2000);
  EXPECT_EQ(0, g_SpiFlash.Update_Firmware(5, host_, g_SpiRomPartTable[0], image.data(), 0x2000));
  // Each attempt erases anew, so one failed compare gives two erases.
  EXPECT_EQ(2u, board()->FlashEraseCount());
  // Only the failed attempt is logged, under the target number 5 given to the update.
  EXPECT_EQ((std::vector<std::string>{"\r\nCInterctl::Update_Firmware:#: ucTargetNumber[5],"
                                      "Compare_Section Fail!!, ucRetry[0] "}),
            LogLines());
  EXPECT_EQ(0x9C, board()->FlashStatus());
}

// SST parts begin each section with the pacing value: 0x80 or 0xF0 by bit 1 of the data memory
// byte 0xF341, plus 128 per attempt.
struct PacingCase {
  unsigned mode;
  std::vector<uint32_t> values;
};

class PacingTest : public FlashTest, public ::testing::WithParamInterface<PacingCase> {};

TEST_P(PacingTest, PacingValuePerAttempt) {
  const auto& c = GetParam();
  ChipSpec chip = ChipOfRow(g_SpiRomPartTable[53]);
  // Three mismatches per failed compare: attempt 0 takes the first three and attempt 1 the next
  // three.
  chip.more = R"(, "read_mismatches": 6)";  // attempts 0 and 1 fail their compare
  char memory[128];
  std::snprintf(memory, sizeof memory, R"(, "memory": [{"address": "0xF341", "bytes": "%02X"}])",
                c.mode);
  Load(OneBoard(chip, 'A', memory));
  const auto image = Pattern(0x100);
  EXPECT_EQ(0, g_SpiFlash.Update_Firmware(0, host_, g_SpiRomPartTable[53], image.data(), 0x100));
  std::vector<std::string> expected;
  for (uint32_t v : c.values)
    expected.push_back(Cmd(0x1D, 0x10, 0, 0, v, 0));
  EXPECT_EQ(expected, CommandsOf(0x1D));
  EXPECT_TRUE(CommandsOf(0x11).empty());
  // 0x100 bytes are one section per attempt, so the mode byte is read three times, once per
  // attempt.
  EXPECT_EQ(3u, CommandsOf(0x40, 0x04).size());  // the mode byte read before each section
  EXPECT_EQ(Cmd(0x40, 0x04, 1, 0xF341, 0, 0), CommandsOf(0x40, 0x04)[0]);
}

INSTANTIATE_TEST_SUITE_P(Modes, PacingTest,
                         ::testing::Values(PacingCase{0x00, {0xF0, 0x170, 0x1F0}},
                                           PacingCase{0x02, {0x80, 0x100, 0x180}},
                                           PacingCase{0xFD, {0xF0, 0x170, 0x1F0}}),
                         [](const auto& p) { return "Mode" + HexName(p.param.mode); });

// --- injected faults: no false success ------------------------------------------------------

TEST_F(FlashTest, BitsThatDoNotProgramFailAllAttemptsAndProtect) {
  ChipSpec chip;
  chip.id = "C2 20 10";
  chip.size = 0x10000;
  // Bit 0 of the byte at 16 never clears. The image puts 0x00 there, so every compare must fail.
  chip.more = R"(, "stuck_bits": [{"address": 16, "mask": "0x01"}])";
  Load(OneBoard(chip));
  auto image = Pattern(0x1000);
  image[16] = 0x00;
  // All three attempts erase, write and fail their compare, ending with -6.
  EXPECT_EQ(-6, g_SpiFlash.Update_Firmware(1, host_, g_SpiRomPartTable[0], image.data(), 0x1000));
  EXPECT_EQ(3u, board()->FlashEraseCount());
  EXPECT_EQ(
      (std::vector<std::string>{
          "\r\nCInterctl::Update_Firmware:#: ucTargetNumber[1],Compare_Section Fail!!, ucRetry[0] ",
          "\r\nCInterctl::Update_Firmware:#: ucTargetNumber[1],Compare_Section Fail!!, ucRetry[1] ",
          "\r\nCInterctl::Update_Firmware:#: ucTargetNumber[1],Compare_Section Fail!!, "
          "ucRetry[2] "}),
      LogLines());
  // After the last failed attempt the flash is protected again, but the controller is not
  // restarted with the mailbox clear.
  EXPECT_EQ(0x9C, board()->FlashStatus());
  EXPECT_FALSE(Contains(io_calls(), "PCI_Write_Byte(0xE0,0x0)"));  // no final restart
}

TEST_F(FlashTest, EraseFailureEndsAtOnceUnprotected) {
  Load(OneBoard(ChipSpec{}, 'A', R"(, "faults": [{"effect": "error", "command": "0x30"}])"));
  const auto image = Pattern(0x10000);
  EXPECT_EQ(kIoErrFailed,
            g_SpiFlash.Update_Firmware(0, host_, g_SpiRomPartTable[1], image.data(), 0x10000));
  // Both levels log the failure: the erase with sector_count and the update with dwSectorCount, 16
  // sectors each.
  EXPECT_EQ(
      (std::vector<std::string>{
          "\r\nCInterctl::Erase_SPIRom:#: Erease SPI Sector Failed , sector_count = 16\n",
          "\r\nCInterctl::Update_Firmware:#: Erease SPI Sector Failed , dwSectorCount = 16\n"}),
      LogLines());
  // The one command sent is the failed erase. No retry, no protect, and the flash stays
  // unprotected at 0x00.
  EXPECT_EQ(1u, Commands().size());
  EXPECT_EQ(0x00, board()->FlashStatus());
}

TEST_F(FlashTest, EraseFailureInTheSecondAttemptReturnsAtOnce) {
  ChipSpec chip;
  chip.id = "C2 20 10";
  chip.size = 0x10000;
  // The stuck bit fails the first attempt's compare. The fault then fails the second erase (skip
  // 1), the one the retry sends.
  chip.more = R"(, "stuck_bits": [{"address": 0, "mask": "0x80"}])";
  Load(OneBoard(chip, 'A', R"(, "faults": [{"effect": "error", "command": "0x30", "skip": 1}])"));
  auto image = Pattern(0x3000);
  image[0] = 0x00;
  EXPECT_EQ(kIoErrFailed,
            g_SpiFlash.Update_Firmware(0, host_, g_SpiRomPartTable[0], image.data(), 0x3000));
  EXPECT_EQ(2u, CommandsOf(0x30).size());
  // An erase failure in a later attempt returns at once as well, without the protect.
  EXPECT_TRUE(CommandsOf(0x1C).empty());  // not protected again
  EXPECT_EQ(0x00, board()->FlashStatus());
}

TEST_F(FlashTest, HungWriteCommandFailsEveryAttempt) {
  ChipSpec chip;
  chip.id = "C2 20 10";
  chip.size = 0x10000;
  // The 0x1E write never becomes ready, so every attempt's section write ends in a timeout.
  Load(OneBoard(chip, 'A', R"(, "faults": [{"effect": "no_ready", "command": "0x1E"}])"));
  const auto image = Pattern(0x100);
  EXPECT_EQ(kIoErrTimeout,
            g_SpiFlash.Update_Firmware(2, host_, g_SpiRomPartTable[0], image.data(), 0x100));
  // Each of the three attempts gets as far as its first 0x1E piece.
  EXPECT_EQ(3u, CommandsOf(0x1E).size());
  std::vector<std::string> attempts;
  for (const auto& l : LogLines()) {
    if (l.find("Write_Section Fail!!") != std::string::npos) attempts.push_back(l);
  }
  EXPECT_EQ(
      (std::vector<std::string>{
          "\r\nCInterctl::Update_Firmware:#: ucTargetNumber[2], Write_Section Fail!!, ucRetry[0] ",
          "\r\nCInterctl::Update_Firmware:#: ucTargetNumber[2], Write_Section Fail!!, ucRetry[1] ",
          "\r\nCInterctl::Update_Firmware:#: ucTargetNumber[2], Write_Section Fail!!, "
          "ucRetry[2] "}),
      attempts);
  // Write failures, unlike erase failures, still leave the flash protected and skip the restart.
  EXPECT_EQ(0x9C, board()->FlashStatus());
  EXPECT_EQ(0u, board()->BootCount());
}

TEST_F(FlashTest, FailedFinalProtectIsTheResult) {
  ChipSpec chip;
  chip.id = "C2 20 10";
  chip.size = 0x10000;
  Load(OneBoard(chip, 'A', R"(, "faults": [{"effect": "error", "command": "0x1C"}])"));
  const auto image = Pattern(0x100);
  EXPECT_EQ(kIoErrFailed,
            g_SpiFlash.Update_Firmware(0, host_, g_SpiRomPartTable[0], image.data(), 0x100));
  EXPECT_EQ(0u, board()->BootCount());  // no restart after a failed protect
  EXPECT_EQ(
      (std::vector<std::string>{"\r\nCInterctl::Update_Firmware:#: ucTargetNumber[0], protecting "
                                "the flash again failed (-1)"}),
      LogLines());
}

TEST_F(FlashTest, StopDuringAWaitEndsTheUpdate) {
  ChipSpec chip;
  chip.id = "C2 20 10";
  chip.size = 0x10000;
  Load(OneBoard(chip));
  std::stop_source stop;
  // The stop is requested during the 1000 ms wait after the erase, so the section begin 0x11 is
  // never sent.
  fw::SetFlashWaitObserver([&stop](int64_t ms) {
    if (ms == 1000) stop.request_stop();
  });
  const auto image = Pattern(0x100);
  int rc = 0;
  {
    // The scope makes the stop token visible to the waits for the duration of the update.
    StopScope scope(stop.get_token());
    rc = g_SpiFlash.Update_Firmware(0, host_, g_SpiRomPartTable[0], image.data(), 0x100);
  }
  EXPECT_EQ(kIoErrTimeout, rc);
  EXPECT_TRUE(CommandsOf(0x11).empty());
  // The erase is the only command sent, and no protect follows.
  EXPECT_EQ(1u, Commands().size());
}

// --- end to end: program a board, restart, read back ----------------------------------------

struct EndToEndCase {
  char family;
  std::vector<fw::RegisterRecord> records;
  uint32_t svid_at, ssid_at;
  uint16_t svid, ssid;
};

class ProgramBoardTest : public FlashTest, public ::testing::WithParamInterface<EndToEndCase> {};

TEST_P(ProgramBoardTest, NewFirmwareIsWhatTheBoardReportsAfterTheRestart) {
  const auto& c = GetParam();
  Load(OneBoard(ChipSpec{}, c.family,
                R"(, "firmware_version": "010101_01_01_01", "svid": "1111", "ssid": "2222")"));
  fw::ImageSpec desc;
  desc.family = c.family == 'A' ? fw::ImageFamily::A : fw::ImageFamily::B;
  desc.version = {0x21, 0x07, 0x15, 0x0A, 0x0B, 0x0C};
  desc.records = c.records;
  // 0x2000 bytes of code keep the image far under 64 KB, so a second copy is written too.
  desc.code_size = 0x2000;
  std::string error;
  auto built = fw::BuildImage(desc, &error);
  ASSERT_TRUE(built.has_value()) << error;
  const auto& image = built->bytes;

  // Init identifies and unprotects the part first. The default chip is row 1.
  const SpiRomPart part = g_SpiFlash.Init_SPIRom(host_);
  ASSERT_TRUE(SameRow(part, 1));
  ASSERT_EQ(0, g_SpiFlash.Update_Firmware(0, host_, part, image.data(),
                                          static_cast<uint32_t>(image.size())));
  uint8_t version[6] = {};
  ASSERT_EQ(0, g_Interctl.GetFirmwareVersion(host_, version));
  EXPECT_EQ((std::vector<uint8_t>{0x21, 0x07, 0x15, 0x0A, 0x0B, 0x0C}),
            std::vector<uint8_t>(version, version + 6));
  uint8_t ids[2][2] = {};
  // Family A reads the IDs where its records wrote them. Family B's records at 0x0050 show up at
  // 0x10050 of the data space.
  ASSERT_EQ(0, g_Interctl.Read_8051_Memory(host_, SPACE_DATA, c.svid_at, 2, ids[0]));
  ASSERT_EQ(0, g_Interctl.Read_8051_Memory(host_, SPACE_DATA, c.ssid_at, 2, ids[1]));
  EXPECT_EQ(c.svid, ids[0][0] | ids[0][1] << 8);
  EXPECT_EQ(c.ssid, ids[1][0] | ids[1][1] << 8);
  // The same two IDs appear in the board's configuration dword at 0x2C, the SVID in the low half
  // and the SSID in the high half.
  EXPECT_EQ(static_cast<uint32_t>(c.svid) | static_cast<uint32_t>(c.ssid) << 16,
            PCI_Read_DWORD(1, 0, 0, 0x2C));
  if (c.family == 'A') {
    uint8_t link = 0;
    // The one-byte record 0x03 for 0xE241 must be in place after the restart.
    ASSERT_EQ(0, g_Interctl.Read_8051_Memory(host_, SPACE_DATA, 0xE241, 1, &link));
    EXPECT_EQ(0x03, link);
  }
  uint8_t status[8] = {};
  ASSERT_EQ(0, g_Interctl.Read_SPIRom_WRSR(host_, status));
  // Byte 1 of the status read is the chip's status register, 0x9C once protected.
  EXPECT_EQ(0x9C, status[1]);  // protected afterwards
  const auto flash = board()->FlashContents();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
  EXPECT_TRUE(
      std::equal(image.begin(), image.end(),
                 flash.begin() + fw::SecondCopyAddress(part, static_cast<uint32_t>(image.size()))));
}

INSTANTIATE_TEST_SUITE_P(
    Families, ProgramBoardTest,
    ::testing::Values(
        EndToEndCase{'A',
                     {{2, 0xE260, 0x1D6B},
                      {2, 0xE262, 0x1234},
                      {1, 0xE241, 0x03},
                      {4, 0xE300, 0xDEADBEEF, 0x55}},  // a record without the marker is skipped
                     0xE260,
                     0xE262,
                     0x1D6B,
                     0x1234},
        EndToEndCase{
            'B', {{2, 0x0050, 0xABCD}, {2, 0x0052, 0x5678}}, 0x10050, 0x10052, 0xABCD, 0x5678}),
    [](const auto& p) { return std::string("Family") + p.param.family; });

TEST_F(FlashTest, InvalidOrBlankFlashBootsWithoutFirmware) {
  Load(OneBoard(ChipSpec{}, 'A', R"(, "firmware_version": "010101_01_01_01")"));
  // Blank flash: the restart finds no image.
  ASSERT_EQ(0, g_Interctl.WriteMcuControl(host_, 1));
  uint8_t version[6] = {};
  ASSERT_EQ(0, g_Interctl.GetFirmwareVersion(host_, version));
  // A controller without firmware reports all 0xFF as its version.
  EXPECT_EQ(std::vector<uint8_t>(6, 0xFF), std::vector<uint8_t>(version, version + 6));

  // An image of the other family is written faithfully but does not boot.
  fw::ImageSpec desc;
  desc.family = fw::ImageFamily::B;
  auto built = fw::BuildImage(desc);
  ASSERT_TRUE(built.has_value());
  // This record is reused for every update below, though each later round identifies the part
  // again first.
  const SpiRomPart part = g_SpiFlash.Init_SPIRom(host_);
  ASSERT_EQ(0, g_SpiFlash.Update_Firmware(0, host_, part, built->bytes.data(),
                                          static_cast<uint32_t>(built->bytes.size())));
  ASSERT_EQ(0, g_Interctl.GetFirmwareVersion(host_, version));
  EXPECT_EQ(std::vector<uint8_t>(6, 0xFF), std::vector<uint8_t>(version, version + 6));

  // A spoilt code checksum does not boot either; the valid image does.
  for (auto corruption : {fw::ImageCorruption::CodeChecksum, fw::ImageCorruption::None}) {
    fw::ImageSpec a;
    a.corruption = corruption;
    auto img = fw::BuildImage(a);
    ASSERT_TRUE(img.has_value());
    // The previous update left the flash protected, so each round identifies and unprotects the
    // part again before writing.
    ASSERT_TRUE(SameRow(g_SpiFlash.Init_SPIRom(host_), 1));
    ASSERT_EQ(0, g_SpiFlash.Update_Firmware(0, host_, part, img->bytes.data(),
                                            static_cast<uint32_t>(img->bytes.size())));
    ASSERT_EQ(0, g_Interctl.GetFirmwareVersion(host_, version));
    // Both images are written and verified the same way; only the checksum decides whether the
    // controller boots and reports the image's version.
    const std::vector<uint8_t> expected =
        corruption == fw::ImageCorruption::None
            ? std::vector<uint8_t>(a.version.begin(), a.version.end())
            : std::vector<uint8_t>(6, 0xFF);
    EXPECT_EQ(expected, std::vector<uint8_t>(version, version + 6));
  }
}

}  // namespace
}  // namespace nvl::test
