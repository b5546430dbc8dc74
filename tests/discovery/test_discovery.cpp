// Discovery and device information over simulated stations.
#include <gtest/gtest.h>

#include <regex>

#include "discovery/device_info.h"
#include "discovery/pci_scan.h"
#include "discovery/utility.h"
#include "hw/interctl.h"
#include "hw/nvlio.h"
#include "platform/diag_log.h"
#include "support/param_names.h"
#include "support/sim_fixture.h"

namespace nvl::test {
namespace {

// The simulated-station fixture is used as it is; each test loads its own boards.
class DiscoveryTest : public SimStationTest {};

// Hosts are ordered by function, then device, then bus, so 3:0:0, 5:0:0, 3:1:0, 0:0:1. The 7:0:0
// board with another vendor id is not a host, while 3:0:0 with device id 0x5303 is.
TEST_F(DiscoveryTest, HostsAppearInFunctionDeviceBusOrder) {
  LoadStation(R"({"boards":[
    {"location":"5:0:0","family":"B"},
    {"location":"3:1:0","family":"A"},
    {"location":"3:0:0","family":"A","device_id":"0x5303"},
    {"location":"0:0:1","family":"A"},
    {"location":"7:0:0","vendor_id":"0x8086","device_id":"0x5301"}
  ]})");
  // Blanking first makes the unused slots from 4 on read 0xFF, so the test can check that the scan
  // leaves them blank.
  g_Utility.vBlankHostTable();
  EXPECT_EQ(g_Discovery.ScanPciBus(""), 0);
  ASSERT_EQ(g_Utility.m_ucHostCount, 4);
  const std::pair<uint8_t, uint8_t> expected[] = {{3, 0}, {5, 0}, {3, 1}, {0, 0}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(g_Utility.m_HostInfo[i].ucIndex, i);
    EXPECT_EQ(g_Utility.m_HostInfo[i].ucBus, expected[i].first) << i;
    EXPECT_EQ(g_Utility.m_HostInfo[i].ucDevice, expected[i].second) << i;
  }
  EXPECT_EQ(g_Utility.m_HostInfo[3].ucFunction, 1);
  // Host 1 is the family B board at bus 5, and its device type is 1.
  EXPECT_EQ(g_Utility.m_HostInfo[1].ucDeviceType, 1);
  for (int i = 4; i < HOST_MAX; ++i)
    EXPECT_EQ(g_Utility.m_HostInfo[i].ucIndex, 0xFF) << i;
}

TEST_F(DiscoveryTest, NineControllersGiveEightHosts) {
  std::string boards;
  for (int bus = 1; bus <= 9; ++bus) {
    boards +=
        std::string(bus > 1 ? "," : "") + R"({"location":")" + std::to_string(bus) + ":0:0\"}";
  }
  LoadStation(R"({"boards":[)" + boards + "]}");
  EXPECT_EQ(g_Discovery.ScanPciBus(""), 0);
  // The host count stops at eight; the eighth slot holds bus 8, so the ninth board is the one left
  // out.
  EXPECT_EQ(g_Utility.m_ucHostCount, 8);
  EXPECT_EQ(g_Utility.m_HostInfo[7].ucBus, 8);
}

TEST_F(DiscoveryTest, NoControllerLeavesTheRecordsAlone) {
  LoadStation(R"({"boards":[{"location":"2:0:0","vendor_id":"0x10EC"}]})");
  g_Utility.vBlankHostTable();
  // A station without a controller makes the scan return -6, and it leaves the blanked records as
  // they were: index 0xFF and firmware version " ".
  EXPECT_EQ(g_Discovery.ScanPciBus(""), -6);
  EXPECT_EQ(g_Utility.m_ucHostCount, 0);
  EXPECT_EQ(g_Utility.m_HostInfo[0].ucIndex, 0xFF);
  EXPECT_EQ(g_Utility.m_HostInfo[0].strFWVersion, " ");
}

TEST_F(DiscoveryTest, DiscoveryControlWritesFollowTheFamilyAndTheCall) {
  LoadStation(R"({"boards":[{"location":"3:0:0","family":"A","discovery_control":"0xFF"},
                            {"location":"5:0:0","family":"B","memory":[{"address":"0xF3B4","bytes":"FF"}]}]})");
  EXPECT_EQ(g_Discovery.ScanPciBus(""), 0);
  // The scan changes the family A board's byte at 0xF3B4 from 0xFF to 0xFB but skips family B.
  // AssignPciBus then makes the same change at the location it is given.
  EXPECT_EQ(Board(3)->PeekData(0xF3B4), 0xFB);
  EXPECT_EQ(Board(5)->PeekData(0xF3B4), 0xFF);  // the scan leaves family B alone
  EXPECT_EQ(g_Discovery.AssignPciBus(5, 0, 0, ""), 0);
  EXPECT_EQ(Board(5)->PeekData(0xF3B4), 0xFB);  // the assigned location gets the write
  EXPECT_EQ(g_Utility.m_ucHostCount, 1);
  EXPECT_EQ(g_Utility.m_HostInfo[0].ucDeviceType, 1);
}

TEST_F(DiscoveryTest, AssignOnEmptyLocationFindsNothing) {
  LoadStation(R"({"boards":[{"location":"3:0:0"}]})");
  // Assigning an empty location returns -6 and adds no host; the occupied location then adds one.
  EXPECT_EQ(g_Discovery.AssignPciBus(4, 0, 0, ""), -6);
  EXPECT_EQ(g_Utility.m_ucHostCount, 0);
  EXPECT_EQ(g_Discovery.AssignPciBus(3, 0, 0, ""), 0);
  EXPECT_EQ(g_Utility.m_HostInfo[0].ucBus, 3);
}

TEST_F(DiscoveryTest, MemoryBaseDropsTheFlagBits) {
  LoadStation(R"({"boards":[{"location":"3:0:0","bar0":"0xF7D00004"}]})");
  ASSERT_EQ(g_Discovery.ScanPciBus(""), 0);
  // The low flag bits of bar0 are cleared: 0xF7D00004 becomes 0xF7D00000.
  EXPECT_EQ(g_Utility.m_HostInfo[0].dwMemBase, 0xF7D00000u);
}

// A 64-bit BAR above 4 GiB is kept whole.  Cut to its low half it would name the other board's
// window, which a mapping for this host must not reach.
TEST_F(DiscoveryTest, AMemoryBaseAbove4GiBIsKeptWholeAndMapsOnlyItsOwnBoard) {
  LoadStation(R"({"boards":[{"location":"3:0:0","bar0":"0x1F7D00004"},
                            {"location":"4:0:0","bar0":"0xF7D00000"}]})");
  ASSERT_EQ(g_Discovery.ScanPciBus(""), 0);
  const HostInfo& h = g_Utility.m_HostInfo[0];
  ASSERT_EQ(h.ucBus, 3);
  EXPECT_EQ(h.dwMemBase, 0x1F7D00000u);
  EXPECT_EQ(g_Utility.m_HostInfo[1].dwMemBase, 0xF7D00000u);
  for (const uint8_t bus : {uint8_t{3}, uint8_t{4}})
    ASSERT_EQ(0, ReleaseControllerFromDriver(bus, 0, 0));  // as register-level work holds them
  // Mapping bus 3 at the low half of its address must fail, because that address belongs to the
  // board on bus 4.
  EXPECT_EQ(MapNvlIO(3, 0, 0, 0xF7D00000u, 4), nullptr);
  void* w = MapNvlIO(3, 0, 0, h.dwMemBase, 4);
  EXPECT_NE(w, nullptr);
  UnmapNvlIO(w, 4);
}

TEST_F(DiscoveryTest, IdentityOfBothFamilies) {
  LoadStation(R"({"boards":[
    {"location":"3:0:0","family":"A","firmware_version":"010203_04_05_06","svid":"1234","ssid":"abcd","pcie_link":"0x1B","flash":{"status":"0x9C"}},
    {"location":"5:0:0","family":"B","chip_code":"0x53","firmware_version":"ABCDEF_70_01_02","svid":"1e7c","ssid":"5401","flash":{"status":"0x1C"}}]})");
  // The threshold equals family A's version, so A's status register is read (0x9C). Family B's
  // version also leads to a read (0x1C).
  ASSERT_EQ(g_Discovery.ScanPciBus("010203_04_05_06"), 0);
  const HostInfo& a = g_Utility.m_HostInfo[0];
  // Family A reports chip type 0 and family B reports 1. B has no PCIe link value and reports 0.
  EXPECT_EQ(a.ucChipType, 0);
  EXPECT_EQ(a.strFWVersion, "010203_04_05_06");
  EXPECT_EQ(a.strSVID, "1234");
  EXPECT_EQ(a.strSSID, "abcd");
  EXPECT_EQ(a.ucPcieLink, 0x1B);
  EXPECT_EQ(a.ucSpiWrsr, 0x9C);  // equal versions read the status register
  const HostInfo& b = g_Utility.m_HostInfo[1];
  EXPECT_EQ(b.ucChipType, 1);
  EXPECT_EQ(b.strFWVersion, "ABCDEF_70_01_02");
  EXPECT_EQ(b.strSVID, "1e7c");
  EXPECT_EQ(b.strSSID, "5401");
  EXPECT_EQ(b.ucPcieLink, 0);
  EXPECT_EQ(b.ucSpiWrsr, 0x1C);
}

// A failing read stops the update; what it did not reach keeps its value.
struct FailCase {
  const char* name;
  const char* address;  // the read that fails
  uint8_t space;
  const char *chip, *version, *svid, *ssid;
  uint8_t link, wrsr;
  const char* log;  // the last diagnostic line, after "CInterctl::UpdateDeviceInfo:<line>: "
};

class DeviceInfoFailure : public SimStationTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(DeviceInfoFailure, StopsAtTheFailedRead) {
  const FailCase c = GetParam();
  // Builds a single board whose read of command 0x40 at the given space and address answers with
  // an error.
  LoadStation(std::string(R"({"boards":[{"location":"3:0:0","firmware_version":"010203_04_05_06",
      "svid":"1234","ssid":"abcd","pcie_link":"0x1F","flash":{"status":"0x5A"},
      "faults":[{"effect":"error","command":"0x40","space":)") +
              std::to_string(c.space) + R"(,"address":")" + c.address + R"("}]}]})");
  TempDir dir;
  ResetEventLogSinkForTest(dir.File("events.db"));
  // The record is preset to "old" and marker values, so fields the update never reached can be
  // told apart from those it wrote.
  HostInfo& h = g_Utility.m_HostInfo[0];
  h.ucBus = 3;
  h.strFWVersion = "old";
  h.strSVID = "old";
  h.strSSID = "old";
  h.ucPcieLink = 0x77;
  h.ucSpiWrsr = 0x66;
  h.ucChipType = 0x55;
  EXPECT_LT(g_Discovery.UpdateDeviceInfo(0, "000001_00_00_00", 0), 0);
  // Reads run in the order chip, version, SVID, SSID, link. A failed chip read stores FF; a failed
  // SVID or SSID read stores "FFFF"; a failed link read keeps 0x77. The status register is never
  // reached.
  EXPECT_EQ(h.ucChipType, std::stoi(c.chip, nullptr, 16));
  EXPECT_EQ(h.strFWVersion, c.version);
  EXPECT_EQ(h.strSVID, c.svid);
  EXPECT_EQ(h.strSSID, c.ssid);
  EXPECT_EQ(h.ucPcieLink, c.link);
  EXPECT_EQ(h.ucSpiWrsr, c.wrsr);
  std::string last;
  // ReadForward visits every record in order and each visit overwrites last, so last ends as the
  // final diagnostic line.
  PublishedEventLogSink()->store()->ReadForward([&](const EventRecord& e) {
    last = e.strings.at(0);
    return true;
  });
  EXPECT_TRUE(std::regex_match(last, std::regex("\r\nCInterctl::UpdateDeviceInfo:[0-9]+: (.*)")))
      << last;
  // The text after the first ": ", which follows the line number, must match the case's message
  // exactly.
  EXPECT_EQ(last.substr(last.find(": ") + 2), c.log);
  ResetEventLogSinkForTest("");
}

INSTANTIATE_TEST_SUITE_P(
    EachRead, DeviceInfoFailure,
    ::testing::Values(FailCase{"chip", "0xF38C", 4, "FF", "old", "old", "old", 0x77, 0x66,
                               "Get Chip Type Failed(-1), "},
                      FailCase{"version", "0x80", 8, "00", "old", "old", "old", 0x77, 0x66,
                               "Bus=3, Device=0, Function=0, GetFirmwareVersion Failed(-1), "},
                      FailCase{"svid", "0xE260", 4, "00", "010203_04_05_06", "FFFF", "old", 0x77,
                               0x66, "SVID_ADDR Failed(-1), "},
                      FailCase{"ssid", "0xE262", 4, "00", "010203_04_05_06", "1234", "FFFF", 0x77,
                               0x66, "SSID_ADDR Failed(-1), "},
                      FailCase{"link", "0xE241", 4, "00", "010203_04_05_06", "1234", "abcd", 0x77,
                               0x66, "PCIe_link_ADDR Failed(-1), "}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(DiscoveryTest, FailedStatusRegisterReadShowsFF) {
  LoadStation(R"({"boards":[{"location":"3:0:0","firmware_version":"010203_04_05_06",
      "faults":[{"effect":"error","command":"0x4C"}]}]})");
  g_Utility.m_HostInfo[0].ucBus = 3;
  EXPECT_LT(g_Discovery.UpdateDeviceInfo(0, "010203_04_05_06", 0), 0);
  // A failed status-register read leaves 0xFF in the record and makes the update return a negative
  // result.
  EXPECT_EQ(g_Utility.m_HostInfo[0].ucSpiWrsr, 0xFF);
}

struct WrsrCase {
  const char* version;
  const char* threshold;
  bool read;
};

class WrsrDecision : public ::testing::TestWithParam<WrsrCase> {};

TEST_P(WrsrDecision, ComparesHighAndLowParts) {
  const WrsrCase c = GetParam();
  // Examples: 010203_04_05_06 against itself or against ..._05 reads, but against ..._07 it does
  // not. The short threshold 0102 is compared with the version's leading part, so 010303 reads and
  // 010103 does not.
  EXPECT_EQ(bReadWrsrForVersion(c.version, c.threshold), c.read)
      << c.version << " vs " << c.threshold;
}

INSTANTIATE_TEST_SUITE_P(Table, WrsrDecision,
                         ::testing::Values(WrsrCase{"010203_04_05_06", "010203_04_05_06", true},
                                           WrsrCase{"010203_04_05_06", "010203_04_05_07", false},
                                           WrsrCase{"010203_04_05_06", "010203_04_05_05", true},
                                           WrsrCase{"010203_04_05_06", "", false},
                                           WrsrCase{"010303_00_00_00", "0102", true},
                                           WrsrCase{"010103_00_00_00", "0102", false},
                                           WrsrCase{"020000_00_00_00", "01FFFF_FF_FF_FF", true},
                                           WrsrCase{"000000_00_00_00", "000000_00_00_00", false}),
                         [](const auto& p) {
                           // An empty threshold is named "none", so every generated name stays a
                           // valid and distinct identifier.
                           const std::string threshold = p.param.threshold;
                           return "Version" + TestName(p.param.version) + "_vs_" +
                                  (threshold.empty() ? "none" : TestName(threshold));
                         });

// Hex digits are read from the left without regard to case and stop at the first non-hex character
// ("12G4" gives 0x12). Only the low 32 bits are kept, so "123456789" gives 0x23456789.
TEST(ParseHexText, DigitsFromTheLeft) {
  EXPECT_EQ(ParseHexText(""), 0u);
  EXPECT_EQ(ParseHexText("000012"), 18u);
  EXPECT_EQ(ParseHexText("ABCD"), 0xABCDu);
  EXPECT_EQ(ParseHexText("abcd"), 0xABCDu);
  EXPECT_EQ(ParseHexText("12G4"), 0x12u);
  EXPECT_EQ(ParseHexText("123456789"), 0x23456789u);  // low 32 bits
}

TEST(HostTable, ResetKeepsFileNameCheckResultAndFamily) {
  HostInfo h;
  h.ucIndex = 3;
  h.ucFwCheckResult = 1;
  h.ucDeviceType = 1;
  h.strFWFileName = "/fw.bin";
  h.strSVID = "1234";
  h.ucChipType = 0;
  h.ucPortFlag[2] = 1;
  // The reset keeps the firmware file name, the check result and the device type. It clears the
  // index to 0, the strings to "", and the port flags to 0, and sets the chip type to 0xFF.
  CUtility::ResetHostInfo(h);
  EXPECT_EQ(h.ucIndex, 0);
  EXPECT_EQ(h.ucFwCheckResult, 1);
  EXPECT_EQ(h.ucDeviceType, 1);
  EXPECT_EQ(h.strFWFileName, "/fw.bin");
  EXPECT_EQ(h.strSVID, "");
  EXPECT_EQ(h.ucChipType, 0xFF);
  EXPECT_EQ(h.ucPortFlag[2], 0);
}

TEST(ErrorTexts, KnownAndUnknownCodes) {
  EXPECT_STREQ(CUtility::strErrorText(-2), "FW Version Unmatch");
  EXPECT_STREQ(CUtility::strErrorText(-9), "Operation timed out");
  // -6, the scan's no-controller result, still maps to the generic text, as does -7.
  EXPECT_STREQ(CUtility::strErrorText(-6), "Unknown error");
  EXPECT_STREQ(CUtility::strErrorText(-7), "Unknown error");
}

}  // namespace
}  // namespace nvl::test
