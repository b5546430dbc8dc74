// Check_Firmware_File and Get_Version_From_File: valid images of both families, every spoilt
// field, the order of the steps and images whose fields point outside the data.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "firmware/image_fixture.h"
#include "hw/interctl.h"

namespace nvl::test {
namespace {

using fw::ImageCorruption;
using fw::ImageFamily;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kCheck = "\r\nCInterctl::Check_Firmware_File:#:";

// Writes `value` little-endian into `size` bytes starting at `at`, and bits above `8 * size` are
// dropped. For example, value 0x1234 with size 2 gives v[at] = 0x34 and v[at + 1] = 0x12. The
// caller must make sure `at + size` is within the vector.
void PutLe(std::vector<uint8_t>& v, size_t at, uint32_t value, int size) {
  for (int i = 0; i < size; ++i)
    v[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

int Check(const std::vector<uint8_t>& image) {
  return g_FirmwareFile.Check_Firmware_File(image.data(), image.size());
}

// One valid image per row: family, version text, code length N, number of config records, and the
// device type and chip type the version read must leave in g_FirmwareFile.
struct ValidCase {
  const char* name;
  ImageFamily family;
  const char* version;
  uint32_t code_size;
  int records;
  uint8_t device_type;
  uint8_t chip_type;
};

class ValidImageTest : public ImageTest, public ::testing::WithParamInterface<ValidCase> {};

TEST_P(ValidImageTest, ChecksAndSetsTheFileState) {
  const ValidCase& c = GetParam();
  fw::ImageSpec desc;
  desc.family = c.family;
  desc.version = *ParseFirmwareVersionText(c.version);
  desc.code_size = c.code_size;
  // Each record takes 8 bytes of the config block, so L grows by 8 per record. Addresses step by 2
  // so no two records share one.
  for (int i = 0; i < c.records; ++i) {
    desc.records.push_back({2, static_cast<uint16_t>(0xE260 + 2 * i), 0xAB00u + i});
  }
  desc.padding = 64;
  const auto img = Build(desc);
  const uint32_t L = 48 + 8 * c.records;
  // The bytes between L and the code are the config checksum at L, the CRC at L+1..L+4 and the
  // code length field at L+5. That field is 2 bytes for family A and 4 for family B. With no
  // records, family A gives L = 48 and C = 55, the offsets the checksum test below relies on.
  const uint32_t C = L + (c.family == ImageFamily::B ? 9 : 7);
  ASSERT_EQ(img.layout.cfg_length, L);
  ASSERT_EQ(img.layout.code_offset, C);

  // Junk in the state proves that the version read clears it first.
  g_FirmwareFile.m_bFWChipType = 0x55;
  uint8_t version[6] = {};
  ASSERT_EQ(g_FirmwareFile.Get_Version_From_File(img.bytes.data(), img.bytes.size(), version), 0);
  EXPECT_EQ(g_FirmwareFile.m_bFWDeviceType, c.device_type);
  EXPECT_EQ(g_FirmwareFile.m_wCfgBlockLength, L);
  EXPECT_EQ(g_FirmwareFile.m_dwFWCodeLength, c.code_size);
  // Both checksums are 8-bit sums: the config one over the first L bytes, the code one over the N
  // bytes starting at C.
  EXPECT_EQ(g_FirmwareFile.m_bCfgChecksum, Sum(img.bytes, 0, L));
  EXPECT_EQ(g_FirmwareFile.m_bFWCodeChecksum, Sum(img.bytes, C, c.code_size));
  EXPECT_EQ(g_FirmwareFile.m_bFWChipType, c.chip_type);
  EXPECT_EQ(strFormatFirmwareVersion(version), c.version);
  // The six version bytes are taken from offset 0x80 inside the code, which is why a valid N must
  // reach at least 0x86.
  EXPECT_EQ(std::memcmp(version, img.bytes.data() + C + 0x80, 6), 0);
  EXPECT_THAT(LogLines(), IsEmpty());

  // The check alone always leaves chip type 0.
  g_FirmwareFile.m_bFWChipType = 0x55;
  EXPECT_EQ(Check(img.bytes), 0);
  EXPECT_EQ(g_FirmwareFile.m_bFWChipType, 0);
}

// Chip type follows version byte 3 for family B only. 0x70 gives 1, 0x50 gives 0 and 0x71 gives
// 0xFF, while family A stays 0 whatever that byte is. B_other's code length of 0x86 is the
// shortest code that still holds the six version bytes.
INSTANTIATE_TEST_SUITE_P(
    Families, ValidImageTest,
    ::testing::Values(ValidCase{"A", ImageFamily::A, "123456_78_9A_BC", 0x400, 0, 0, 0},
                      ValidCase{"A_p_still_0", ImageFamily::A, "000001_70_02_03", 0x200, 3, 0, 0},
                      ValidCase{"A_max_code", ImageFamily::A, "ABCDEF_50_00_01", 0xFFFF, 1, 0, 0},
                      ValidCase{"B_p", ImageFamily::B, "202001_70_11_22", 0x400, 2, 1, 1},
                      ValidCase{"B_P", ImageFamily::B, "202001_50_11_22", 0x400, 0, 1, 0},
                      ValidCase{"B_other", ImageFamily::B, "202001_71_11_22", 0x86, 1, 1, 0xFF},
                      // A code length above 16 bits proves the 4-byte field is read in full.
                      ValidCase{"B_long_code", ImageFamily::B, "0A0B0C_70_0E_0F", 0x12345, 4, 1,
                                1}),
    [](const auto& p) { return std::string(p.param.name); });

// code_length_stored tells whether the check got as far as storing N before it refused the image.
struct CorruptCase {
  const char* name;
  ImageFamily family;
  ImageCorruption corruption;
  uint8_t device_type;  // after the check
  bool code_length_stored;
  const char* log;  // behind "\r\nCInterctl::Check_Firmware_File:#:"
};

class CorruptImageTest : public ImageTest, public ::testing::WithParamInterface<CorruptCase> {};

TEST_P(CorruptImageTest, FailsWithDataNotMatchAndOneLine) {
  const CorruptCase& c = GetParam();
  fw::ImageSpec desc;
  desc.family = c.family;
  desc.code_size = 0x300;
  desc.records = {{1, 0xE241, 0x1F}};
  desc.corruption = c.corruption;
  const auto img = Build(desc);
  // 0xEE fill: any byte the failed read wrote into the version buffer would show up here.
  uint8_t version[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(g_FirmwareFile.Get_Version_From_File(img.bytes.data(), img.bytes.size(), version), -3);
  EXPECT_EQ(g_FirmwareFile.m_bFWDeviceType, c.device_type);
  EXPECT_EQ(g_FirmwareFile.m_dwFWCodeLength, c.code_length_stored ? 0x300u : 0u);
  EXPECT_EQ(g_FirmwareFile.m_bFWChipType, 0);
  EXPECT_EQ(version[0], 0xEE) << "no version is copied from an image that failed";
  EXPECT_THAT(WithoutLineNumbers(LogLines()), ElementsAre(std::string(kCheck) + c.log));
}

// Device type is 0xFF when the config signature fails, because the check stops before the family
// is known; otherwise it is 0 for A and 1 for B. The lengths 844 and 846 are 48 + 8 + 7 or 9 +
// 0x300 + 13, where the 13 bytes follow the code. The oversized N is the all-ones value of the
// 2-byte field for A and of the 4-byte field for B.
INSTANTIATE_TEST_SUITE_P(
    Fields, CorruptImageTest,
    ::testing::Values(
        CorruptCase{"CfgSignature", ImageFamily::A, ImageCorruption::ConfigSignature, 0xFF, false,
                    " \n config signature [7209A_RCFG] invalid, CFG_SIGNATURE_OFFSET=6 \n"},
        CorruptCase{"FwSignatureA", ImageFamily::A, ImageCorruption::FirmwareSignature, 0, false,
                    " \n  firmware signature [7202A_FW] invalid \n"},
        CorruptCase{"FwSignatureB", ImageFamily::B, ImageCorruption::FirmwareSignature, 1, false,
                    " \n  firmware signature [7201A_FW] invalid \n"},
        CorruptCase{"CfgLengthA", ImageFamily::A, ImageCorruption::CfgLengthTooLarge, 0, false,
                    " \n config block length L=65535 outside the image (length 844) \n"},
        CorruptCase{"CodeLengthA", ImageFamily::A, ImageCorruption::CodeLengthTooLarge, 0, false,
                    " \n firmware code length N=65535 outside the image (length 844) \n"},
        CorruptCase{"CodeLengthB", ImageFamily::B, ImageCorruption::CodeLengthTooLarge, 1, false,
                    " \n firmware code length N=4294967295 outside the image (length 846) \n"},
        CorruptCase{"TruncateB", ImageFamily::B, ImageCorruption::Truncate, 1, false,
                    " \n firmware code length N=768 outside the image (length 449) \n"}),
    [](const auto& p) { return std::string(p.param.name); });

// The checksum lines carry the two values; the table above cannot know them, so they are
// checked here against sums computed by the test.
TEST_F(ImageTest, ChecksumLinesNameStoredAndComputedValues) {
  fw::ImageSpec desc;
  desc.code_size = 0x100;
  desc.corruption = ImageCorruption::ConfigChecksum;
  auto img = Build(desc);
  // With the default spec and no records, L is 48, so the stored config checksum sits at byte 48.
  const uint8_t cfg = Sum(img.bytes, 0, 48);
  EXPECT_EQ(Check(img.bytes), -3);
  EXPECT_EQ(g_FirmwareFile.m_bCfgChecksum, cfg);

  desc.corruption = ImageCorruption::CodeChecksum;
  img = Build(desc);
  // Code starts at 55 = 48 + 7 for the default family A.
  const uint8_t code = Sum(img.bytes, 55, 0x100);
  EXPECT_EQ(Check(img.bytes), -3);
  EXPECT_EQ(g_FirmwareFile.m_bFWCodeChecksum, code);

  char l1[128], l2[128];
  // The corrupted checksums are stored one above the computed sum, and the log prints stored
  // first, both as two hex digits.
  std::snprintf(l1, sizeof l1, " \n config checksum invalid, stored=%02X, computed=%02X \n",
                static_cast<uint8_t>(cfg + 1), cfg);
  std::snprintf(l2, sizeof l2, " \n firmware code checksum invalid, stored=%02X, computed=%02X \n",
                static_cast<uint8_t>(code + 1), code);
  EXPECT_THAT(WithoutLineNumbers(LogLines()),
              ElementsAre(std::string(kCheck) + l1, std::string(kCheck) + l2));
}

TEST_F(ImageTest, ConfigChecksumFailsBeforeTheFirmwareSignatureIsLookedAt) {
  fw::ImageSpec desc;
  desc.family = ImageFamily::B;
  desc.code_size = 0x100;
  desc.corruption = ImageCorruption::FirmwareSignature;  // "7202A_RCFG" with "7201A_FW"
  auto img = Build(desc);
  ASSERT_EQ(Check(img.bytes), -3);
  ASSERT_THAT(WithoutLineNumbers(LogLines()),
              ElementsAre(std::string(kCheck) + " \n  firmware signature [7201A_FW] invalid \n"));

  // The config checksum byte lies at offset L, so incrementing it breaks that sum while the
  // firmware signature stays wrong.
  ++img.bytes[img.layout.cfg_length];  // config checksum off by one as well
  EXPECT_EQ(Check(img.bytes), -3);
  const auto lines = WithoutLineNumbers(LogLines());
  ASSERT_EQ(lines.size(), 2u);
  // The second line names the config checksum, not the firmware signature, which shows the config
  // checksum step runs first.
  EXPECT_THAT(lines[1], ::testing::HasSubstr("config checksum invalid"));
  // N stays 0 because the check stopped before reading the code length.
  EXPECT_EQ(g_FirmwareFile.m_dwFWCodeLength, 0u);
}

TEST_F(ImageTest, SignatureTextIsCutToItsTenBytes) {
  fw::ImageSpec desc;
  // The signature occupies bytes 6..15 and the config area starts right at 16, so a print that ran
  // past ten bytes would show "KLMN…".
  const char area[] = "KLMNOPQRSTUVWXYZ";  // no zero behind the signature in the file
  std::memcpy(desc.config_area.data(), area, 16);
  auto img = Build(desc);
  std::memcpy(img.bytes.data() + 6, "ABCDEFGHIJ", 10);
  EXPECT_EQ(Check(img.bytes), -3);
  // A signature with a zero in it prints as the text before the zero, right-aligned in ten.
  std::memcpy(img.bytes.data() + 6, "AB\0DEFGHIJ", 10);
  EXPECT_EQ(Check(img.bytes), -3);
  EXPECT_THAT(
      WithoutLineNumbers(LogLines()),
      ElementsAre(std::string(kCheck) +
                      " \n config signature [ABCDEFGHIJ] invalid, CFG_SIGNATURE_OFFSET=6 \n",
                  std::string(kCheck) +
                      " \n config signature [        AB] invalid, CFG_SIGNATURE_OFFSET=6 \n"));
  // A config signature failure leaves the device type at 0xFF, as in the table above.
  EXPECT_EQ(g_FirmwareFile.m_bFWDeviceType, 0xFF);
}

TEST_F(ImageTest, FailedVersionReadLeavesTheStateAsFarAsTheCheckGot) {
  fw::ImageSpec desc;
  desc.family = ImageFamily::B;
  desc.version = *ParseFirmwareVersionText("000000_70_00_00");
  desc.code_size = 0x100;
  // One 4-byte record gives L = 56 and, for family B, C = 56 + 9 = 65, the offsets checked below.
  desc.records = {{4, 0x0050, 0x12345678}};
  desc.corruption = ImageCorruption::CodeChecksum;
  const auto img = Build(desc);
  // State of an earlier, valid file.
  g_FirmwareFile.m_bFWChipType = 1;
  g_FirmwareFile.m_bFWDeviceType = 1;
  g_FirmwareFile.m_wCfgBlockLength = 0x1234;
  g_FirmwareFile.m_dwFWCodeLength = 0x9999;
  g_FirmwareFile.m_bCfgChecksum = g_FirmwareFile.m_bFWCodeChecksum = 0x77;
  uint8_t version[6];
  EXPECT_EQ(g_FirmwareFile.Get_Version_From_File(img.bytes.data(), img.bytes.size(), version), -3);
  EXPECT_EQ(g_FirmwareFile.m_bFWChipType, 0);  // cleared, never set from byte 3
  // The device type, lengths and checksums are overwritten as far as the check got; only the chip
  // type is reset without being set again.
  EXPECT_EQ(g_FirmwareFile.m_bFWDeviceType, 1);
  EXPECT_EQ(g_FirmwareFile.m_wCfgBlockLength, 56);
  EXPECT_EQ(g_FirmwareFile.m_dwFWCodeLength, 0x100u);
  EXPECT_EQ(g_FirmwareFile.m_bCfgChecksum, Sum(img.bytes, 0, 56));
  EXPECT_EQ(g_FirmwareFile.m_bFWCodeChecksum, Sum(img.bytes, 65, 0x100));
}

// Fields that lie: every image whose L, N or offsets point outside the data is refused.
struct LieCase {
  const char* name;
  ImageFamily family;
  int cfg_length;         // -1: as built
  int64_t code_length;    // -1: as built
  int64_t length_change;  // bytes added (or removed) at the end of the data
  const char* log_fragment;
};

class LyingFieldsTest : public ImageTest, public ::testing::WithParamInterface<LieCase> {};

TEST_P(LyingFieldsTest, RefusedWithinTheData) {
  const LieCase& c = GetParam();
  fw::ImageSpec desc;
  desc.family = c.family;
  desc.code_size = 0x100;
  auto img = Build(desc);
  auto& b = img.bytes;
  // Width in bytes of the code length field: 4 for family B and 2 for family A.
  const uint32_t field = c.family == ImageFamily::B ? 4 : 2;
  if (c.cfg_length >= 0) PutLe(b, 4, static_cast<uint32_t>(c.cfg_length), 2);
  // L is read back from its 2-byte little-endian field at offset 4, whether it was just
  // overwritten or left as built.
  const uint16_t L = static_cast<uint16_t>(b[4] | (b[5] << 8));
  // Keep the config checksum right where it can lie inside the data, so the length test is what
  // refuses the image.
  if (c.cfg_length >= 48 && L < b.size()) b[L] = Sum(b, 0, L);
  // With no records L is 48, so the code length field starts at L + 5 = 53.
  if (c.code_length >= 0) PutLe(b, 48 + 5, static_cast<uint32_t>(c.code_length), field);
  // A negative change cuts bytes off the end; a positive one appends zero bytes.
  if (c.length_change != 0)
    b.resize(static_cast<size_t>(static_cast<int64_t>(b.size()) + c.length_change));
  // An exactly sized heap copy: any read past the data is caught by the address sanitizer.
  std::vector<uint8_t> data(b.begin(), b.end());
  EXPECT_EQ(Check(data), -3);
  const auto lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr(c.log_fragment));
}

// The default family A image is 0x100 + 48 + 7 + 13 = 324 bytes and family B is 326. LLastByte
// puts L on byte 323, the last byte. LengthFieldCut uses L = 318, which needs 318 + 9 = 327 bytes
// for checksum, CRC and 4-byte length field, one more than the image has. NBelowVersion is one
// byte short of reaching the version at 0x80..0x85. NWrapsIn32Bits makes C + N wrap in 32-bit
// arithmetic. HeaderOnly keeps 40 bytes and ShortHeader keeps 15.
INSTANTIATE_TEST_SUITE_P(
    Fields, LyingFieldsTest,
    ::testing::Values(
        LieCase{"LBelowHeader", ImageFamily::A, 47, -1, 0, "L=47 outside"},
        LieCase{"LZero", ImageFamily::B, 0, -1, 0, "L=0 outside"},
        LieCase{"LLastByte", ImageFamily::A, 0x100 + 48 + 7 + 13 - 1, -1, 0, "outside the image"},
        LieCase{"LengthFieldCut", ImageFamily::B, 0x100 + 48 + 9 + 13 - 8, -1, 0, "L=318 outside"},
        LieCase{"NBelowVersion", ImageFamily::A, -1, 0x85, 0, "N=133 outside"},
        LieCase{"NZero", ImageFamily::B, -1, 0, 0, "N=0 outside"},
        LieCase{"NOneTooLong", ImageFamily::A, -1, 0x101, 0, "N=257 outside"},
        LieCase{"NWrapsIn32Bits", ImageFamily::B, -1, 0xFFFFFFF0, 0, "N=4294967280 outside"},
        LieCase{"TrailerCut", ImageFamily::A, -1, -1, -1, "N=256 outside the image (length 323)"},
        LieCase{"HeaderOnly", ImageFamily::B, -1, -1, -(0x100 + 9 + 13 + 8), "L=48 outside"},
        LieCase{"ShortHeader", ImageFamily::A, -1, -1, -(0x100 + 48 + 7 + 13 - 15),
                "image length 15 shorter than the config header"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(ImageTest, ExactEndIsAcceptedAndEveryShorterPrefixRefused) {
  for (ImageFamily family : {ImageFamily::A, ImageFamily::B}) {
    fw::ImageSpec desc;
    desc.family = family;
    desc.code_size = 0x90;
    desc.records = {{2, 0x50, 0x1234}};
    const auto img = Build(desc);
    ASSERT_EQ(img.bytes.size(), img.layout.image_end);
    EXPECT_EQ(Check(img.bytes), 0);
    // Every length from 0 up to one byte short of the image is tried, each in its own exactly
    // sized vector.
    for (size_t n = 0; n < img.bytes.size(); ++n) {
      std::vector<uint8_t> prefix(img.bytes.begin(),
                                  img.bytes.begin() + static_cast<std::ptrdiff_t>(n));
      // A null version pointer is passed here, since no prefix may get far enough to copy a
      // version.
      EXPECT_EQ(g_FirmwareFile.Get_Version_From_File(prefix.data(), prefix.size(), nullptr), -3)
          << "prefix of " << n << " bytes";
    }
  }
}

TEST_F(ImageTest, NoDataAndRandomDataAreRefused) {
  // A null pointer with a nonzero length and a zero length are both refused with -3.
  EXPECT_EQ(g_FirmwareFile.Check_Firmware_File(nullptr, 1000), -3);
  const uint8_t one = 0x37;
  EXPECT_EQ(g_FirmwareFile.Check_Firmware_File(&one, 0), -3);
  // Fixed seed, so every run sees the same 200 inputs.
  std::mt19937 rng(7310);
  for (int round = 0; round < 200; ++round) {
    std::vector<uint8_t> data(rng() % 3000);
    for (auto& byte : data)
      byte = static_cast<uint8_t>(rng());
    // Half of them with a real config signature, so the later steps see random fields.
    if (round % 2 == 1 && data.size() >= 16) {
      // Odd rounds alternate between the two config signatures (round % 4 == 1 or 3), so both
      // family paths meet random lengths and checksums.
      std::memcpy(data.data() + 6, round % 4 == 1 ? "7201A_RCFG" : "7202A_RCFG", 10);
    }
    EXPECT_EQ(Check(data), -3) << "round " << round;
  }
}

}  // namespace
}  // namespace nvl::test
