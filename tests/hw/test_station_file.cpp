// Station files: what loads, and what is refused with a message that names the file and the fault.
#include <gtest/gtest.h>

#include "hw/nvlio.h"
#include "hw/sim/station.h"
#include "support/sim_fixture.h"

namespace nvl::test {
namespace {

// One file that must be refused: the parser is given text, and the test checks both that nothing
// is returned and that the error carries the file name and this case's fault.
struct BadStation {
  // Becomes the test's name suffix through the lambda at the end of the instantiation, so each
  // name must be unique and made only of letters, digits and underscores.
  const char* name;
  const char* text;
  const char* message;  // part of the error text
};

// Carries no state of its own; each test reads its case through GetParam.
class BadStationTest : public ::testing::TestWithParam<BadStation> {};

TEST_P(BadStationTest, IsRefusedWithItsReason) {
  const BadStation c = GetParam();
  std::string error;
  // ParseStationText returns an optional and fills error on refusal; the second argument is the
  // name it quotes, not a path it opens.
  EXPECT_FALSE(sim::ParseStationText(c.text, "line7.json", error).has_value());
  // Every refusal is prefixed with "station file" and the name, so a user with several files can
  // tell which one failed.
  EXPECT_NE(error.find("station file line7.json"), std::string::npos) << error;
  EXPECT_NE(error.find(c.message), std::string::npos) << error;
}

// Cases run from whole-file faults (bad JSON, missing or wrong top-level fields) to fields deep in
// a board, such as a connector's loopback settings or an xHCI fault's port. A number too big for a
// double, like 1e999, fails as invalid JSON rather than as out of range. Most expected messages
// give the JSON path to the fault, such as boards[0].faults[0].ms.
INSTANTIATE_TEST_SUITE_P(
    Refused, BadStationTest,
    ::testing::Values(
        BadStation{"not_json", "{boards: [", "not valid JSON"},
        BadStation{"empty", "", "not valid JSON"},
        BadStation{"number_overflow", R"({"boards":[{"location":"3:0:0","chip_code":1e999}]})",
                   "not valid JSON"},
        BadStation{"no_boards", R"({"format":1})", "missing field \"boards\""},
        BadStation{"boards_not_list", R"({"boards":{}})", "boards: expected a list"},
        BadStation{"two_at_one_location",
                   R"({"boards":[{"location":"3:0:0"},{"location":"3:0:0","family":"B"}]})",
                   "two boards at location 3:0:0"},
        BadStation{"unknown_field", R"({"boards":[{"location":"3:0:0","colour":"red"}]})",
                   "boards[0]: unknown field \"colour\""},
        BadStation{"wrong_type", R"({"boards":[{"location":"3:0:0","bar0":true}]})",
                   "boards[0].bar0: expected a number"},
        BadStation{"bad_number_text", R"({"boards":[{"location":"3:0:0","chip_code":"0xZZ"}]})",
                   "expected a number"},
        BadStation{"number_too_big", R"({"boards":[{"location":"3:0:0","chip_code":256}]})",
                   "out of range"},
        BadStation{"device_out_of_range", R"({"boards":[{"location":"3:32:0"}]})",
                   "expected bus:device:function"},
        BadStation{"no_location", R"({"boards":[{"family":"A"}]})", "missing field \"location\""},
        BadStation{"unknown_family", R"({"boards":[{"location":"1:0:0","family":"C"}]})",
                   "expected \"A\" or \"B\""},
        BadStation{"bad_version", R"({"boards":[{"location":"1:0:0","firmware_version":"1.2"}]})",
                   "expected a version like"},
        BadStation{"bad_svid", R"({"boards":[{"location":"1:0:0","svid":"12345"}]})",
                   "expected four hex digits"},
        BadStation{
            "memory_past_end",
            R"({"boards":[{"location":"1:0:0","memory":[{"space":8,"address":255,"bytes":"01 02"}]}]})",
            "past the end"},
        BadStation{"bad_fault_effect",
                   R"({"boards":[{"location":"1:0:0","faults":[{"effect":"explode"}]}]})",
                   "expected \"error\", \"no_ready\", \"delay\", \"busy_forever\" or "
                   "\"busy_lies\""},
        BadStation{"delay_without_ms",
                   R"({"boards":[{"location":"1:0:0","faults":[{"effect":"delay"}]}]})",
                   "boards[0].faults[0]: a delay needs \"ms\""},
        BadStation{"ms_on_an_error",
                   R"({"boards":[{"location":"1:0:0","faults":[{"effect":"error","ms":5}]}]})",
                   "\"ms\" belongs to a delay only"},
        BadStation{"delay_ms_not_a_number",
                   R"({"boards":[{"location":"1:0:0","faults":[{"effect":"delay","ms":"soon"}]}]})",
                   "boards[0].faults[0].ms: expected a number"},
        BadStation{
            "overlapping_windows",
            R"({"boards":[{"location":"1:0:0","bar0":"0xF0000000"},{"location":"2:0:0","bar0":"0xF0008000"}]})",
            "overlaps"},
        BadStation{"above_4GiB_in_a_32_bit_bar",
                   R"({"boards":[{"location":"1:0:0","bar0":"0x1F0000000"}]})",
                   "boards[0].bar0: a memory base above 4 GiB needs a 64-bit BAR"},
        BadStation{"newer_format", R"({"format":2,"boards":[]})", "format 2 is not known"},
        BadStation{"memory_not_text", R"({"memory":5,"boards":[]})",
                   "memory: expected a text, found number"},
        BadStation{"memory_empty", R"({"memory":"","boards":[]})", "memory: expected a file path"},
        BadStation{"three_connectors",
                   R"({"boards":[{"location":"1:0:0","connectors":[{},{},{}]}]})",
                   "boards[0].connectors: a board has two connectors"},
        BadStation{"unknown_link",
                   R"({"boards":[{"location":"1:0:0","connectors":[{"link":"20G"}]}]})",
                   "boards[0].connectors[0].link: expected \"none\", \"5G\" or \"10G\", "
                   "found \"20G\""},
        BadStation{"port_speed_without_link",
                   R"({"boards":[{"location":"1:0:0","connectors":[{"port_speed":4}]}]})",
                   "connectors[0].port_speed: a port speed needs a link"},
        BadStation{
            "port_speed_too_big",
            R"({"boards":[{"location":"1:0:0","connectors":[{"link":"5G","port_speed":16}]}]})",
            "port_speed: number out of range (at most 15)"},
        BadStation{"termination_not_pass_or_fail",
                   R"({"boards":[{"location":"1:0:0","connectors":[{},{"termination":true}]}]})",
                   "boards[0].connectors[1].termination: expected a text"},
        BadStation{"loopback_text",
                   R"({"boards":[{"location":"1:0:0","connectors":[{"loopback_5g":"always"}]}]})",
                   "loopback_5g: expected \"never\" or an object, found \"always\""},
        BadStation{
            "setting_above_7",
            R"({"boards":[{"location":"1:0:0","connectors":[{"loopback_10g":{"pass_at":8}}]}]})",
            "loopback_10g.pass_at: number out of range (at most 7)"},
        BadStation{
            "unknown_recovery",
            R"({"boards":[{"location":"1:0:0","connectors":[{"loopback_10g":{"after_recovery":"reset"}}]}]})",
            "after_recovery: expected \"pulse\" or \"aux\", found \"reset\""},
        BadStation{"unknown_xhci_fault",
                   R"({"boards":[{"location":"1:0:0","xhci_faults":[{"effect":"melt"}]}]})",
                   "boards[0].xhci_faults[0].effect: expected \"all_ones\", \"all_zeros\""},
        BadStation{"xhci_fault_without_effect",
                   R"({"boards":[{"location":"1:0:0","xhci_faults":[{"port":1}]}]})",
                   "boards[0].xhci_faults[0]: missing field \"effect\""},
        BadStation{
            "port_on_a_controller_fault",
            R"({"boards":[{"location":"1:0:0","xhci_faults":[{"effect":"reset_hangs","port":1}]}]})",
            "xhci_faults[0].port: this fault is the whole controller's"},
        BadStation{
            "no_root_port_5",
            R"({"boards":[{"location":"1:0:0","xhci_faults":[{"effect":"no_u0","port":5}]}]})",
            "xhci_faults[0].port: number out of range (at most 4)"},
        BadStation{
            "warm_reset_on_a_usb2_port",
            R"({"boards":[{"location":"1:0:0","xhci_faults":[{"effect":"warm_reset_hangs","port":3}]}]})",
            "only the SuperSpeed root ports 1 and 2 take a warm reset"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A board with no family gets the defaults checked below; the second board sets family B but its
// explicit device_id wins. The "comment" key is accepted at the top level, although an unknown key
// inside a board is refused.
TEST(StationFile, DefaultsFollowTheFamily) {
  std::string error;
  auto boards = sim::ParseStationText(
      R"({"comment":"two boards","boards":[{"location":"3:0:0"},{"location":"5:1:2","family":"B","device_id":"0x5402"}]})",
      "x", error);
  ASSERT_TRUE(boards) << error;
  // Boards come back in file order, so index 0 is the one at 3:0:0.
  ASSERT_EQ(boards->size(), 2u);
  EXPECT_EQ((*boards)[0].device_id, 0x5301);
  EXPECT_EQ((*boards)[0].chip_code, 0x30);
  EXPECT_EQ((*boards)[1].device_id, 0x5402);
  EXPECT_EQ((*boards)[1].location, (PciLocation{5, 1, 2}));
  // Without a bar0 each board still gets its own window base, so two defaulted boards do not
  // collide the way the overlapping_windows case does.
  EXPECT_NE((*boards)[0].bar0, (*boards)[1].bar0);
}

TEST(StationFile, ConnectorsAndXhciFaultsAreRead) {
  std::string error;
  // Numbers may be written as text, as port_speed "4" shows. "comment" is also allowed inside a
  // loopback object and an xHCI fault.
  auto boards = sim::ParseStationText(
      R"({"boards":[{"location":"3:0:0",
           "connectors":[{"link":"10G","port_speed":"4","termination":"fail",
                          "loopback_5g":"never",
                          "loopback_10g":{"pass_at":0,"after_recovery":"aux","comment":"slow"}},
                         {"link":"5G","loopback_10g":{"after_recovery":"pulse"}}],
           "xhci_faults":[{"effect":"not_ready"},{"effect":"no_connect","port":3,"comment":"x"}]},
          {"location":"5:0:0"}]})",
      "x", error);
  ASSERT_TRUE(boards) << error;
  using sim::ConnectorLink;
  using Recovery = sim::LoopbackDesc::Recovery;
  const auto& c = (*boards)[0].connectors;
  EXPECT_EQ(c[0].link, ConnectorLink::k10G);
  EXPECT_EQ(c[0].port_speed, std::optional<uint8_t>(4));
  // A termination of "fail" reads as false; an absent termination reads as true, as on the second
  // connector.
  EXPECT_FALSE(c[0].termination);
  EXPECT_TRUE(c[0].loopback_5g.never);
  EXPECT_FALSE(c[0].loopback_10g.never);
  EXPECT_EQ(c[0].loopback_10g.pass_at, 0);
  EXPECT_EQ(c[0].loopback_10g.recovery, Recovery::kAux);
  EXPECT_EQ(c[1].link, ConnectorLink::k5G);
  // port_speed stays unset when absent, rather than defaulting to a number.
  EXPECT_EQ(c[1].port_speed, std::nullopt);
  EXPECT_TRUE(c[1].termination);
  // pass_at defaults to 2 when the loopback object omits it.
  EXPECT_EQ(c[1].loopback_10g.pass_at, 2);
  EXPECT_EQ(c[1].loopback_10g.recovery, Recovery::kPulse);
  const auto& faults = (*boards)[0].xhci_faults;
  ASSERT_EQ(faults.size(), 2u);
  EXPECT_EQ(faults[0].effect, sim::XhciFault::Effect::kNotReady);
  // A fault with no port reads as port 0, which stands for the whole controller.
  EXPECT_EQ(faults[0].port, 0);
  EXPECT_EQ(faults[1].effect, sim::XhciFault::Effect::kNoConnect);
  EXPECT_EQ(faults[1].port, 3);
  // A board without the fields: empty connectors whose checks pass, no faults.
  for (const auto& d : (*boards)[1].connectors) {
    EXPECT_EQ(d.link, ConnectorLink::kNone);
    EXPECT_TRUE(d.termination);
    for (const auto& l : {d.loopback_5g, d.loopback_10g}) {
      EXPECT_FALSE(l.never);
      EXPECT_EQ(l.pass_at, 2);
      EXPECT_EQ(l.recovery, Recovery::kNone);
    }
  }
  // Connectors are filled with passing defaults even when the file has none, but faults default to
  // an empty list.
  EXPECT_TRUE((*boards)[1].xhci_faults.empty());
}

TEST(StationFile, ConfigSpaceShowsTheBoard) {
  std::string error;
  auto boards = sim::ParseStationText(
      R"({"boards":[{"location":"3:0:0","bar0":"0xF7D00004","svid":"abcd","ssid":"1234"}]})", "x",
      error);
  ASSERT_TRUE(boards) << error;
  // The Station takes the parsed boards by move, and Open must succeed before config reads are
  // made.
  sim::Station station(std::move(*boards));
  ASSERT_TRUE(station.Open(error));
  // Standard PCI layout puts the device ID in the high half of dword 0x00 and the vendor ID in the
  // low half: 0x5301 here, over 0x1E7C.
  EXPECT_EQ(station.ReadConfig32({3, 0, 0}, 0x00), 0x53011E7Cu);
  // bar0 is returned as written; in PCI its low bits are flag bits, and 0x4 there marks a 64-bit
  // memory BAR.
  EXPECT_EQ(station.ReadConfig32({3, 0, 0}, 0x10), 0xF7D00004u);
  // Dword 0x2C holds the subsystem ID in its high half and the subsystem vendor ID in its low
  // half: ssid 0x1234 over svid 0xABCD. The svid text "abcd" is read as hex.
  EXPECT_EQ(station.ReadConfig32({3, 0, 0}, 0x2C), 0x1234ABCDu);
  // A location with no board reads all ones, which is how PCI shows an empty slot.
  EXPECT_EQ(station.ReadConfig32({4, 0, 0}, 0x00), 0xFFFFFFFFu);
  station.WriteConfig32({3, 0, 0}, 0x00, 0);  // identity is read only
  EXPECT_EQ(station.ReadConfig32({3, 0, 0}, 0x00), 0x53011E7Cu);
}

TEST(StationFile, MissingFileFailsTheDriverLoadAndSaysWhy) {
  TempDir dir;
  // This Station is built from a path rather than parsed boards, so the file is read only when the
  // driver loads, and the fault surfaces there.
  InstallIoLibrary(MakeMailboxIoLibrary(std::make_unique<sim::Station>(dir.File("nope.json"))));
  testing::internal::CaptureStderr();
  // LoadNvlIODriver returns 0 on failure and nonzero on success.
  EXPECT_EQ(LoadNvlIODriver(), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(dir.File("nope.json")), std::string::npos) << err;
  EXPECT_NE(err.find("cannot be read"), std::string::npos) << err;
  // Nothing is half loaded: the library answers as unloaded.
  EXPECT_EQ(PCI_Read_DWORD(3, 0, 0, 0), 0xFFFFFFFFu);
  // After a failed load, writes fail with kIoErrNotLoaded instead of reaching a station that was
  // partly built.
  EXPECT_EQ(WriteCmdALL(3, 0, 0, 0x40, 4, 1, 0, 0, 0), kIoErrNotLoaded);
  // The IO library is process-wide state, so every test that installs one removes it before it
  // ends.
  InstallIoLibrary(nullptr);
}

// One board whose memory window starts at 0xF0000000, behind the loaded IO library.
void LoadOneBoardAtF0000000() {
  // ASSERT inside a void helper only returns from the helper, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop the test.
  std::string error;
  auto boards =
      sim::ParseStationText(R"({"boards":[{"location":"3:0:0","bar0":"0xF0000000"}]})", "x", error);
  ASSERT_TRUE(boards) << error;
  InstallIoLibrary(MakeMailboxIoLibrary(std::make_unique<sim::Station>(std::move(*boards))));
  // A nonzero result means the station opened and the library is ready for mapping.
  ASSERT_NE(LoadNvlIODriver(), 0);
}

TEST(StationFile, MemoryWindowIsMappedOnlyForABoard) {
  ASSERT_NO_FATAL_FAILURE(LoadOneBoardAtF0000000());
  // A board starts claimed by its kernel driver, and the mapping is refused until
  // ReleaseControllerFromDriver.
  EXPECT_EQ(MapNvlIO(3, 0, 0, 0xF0002020, 4), nullptr);  // its kernel driver holds it
  ASSERT_EQ(0, ReleaseControllerFromDriver(3, 0, 0));
  // 0x10000000 lies outside every board's window, so no mapping is made even after the release.
  EXPECT_EQ(MapNvlIO(3, 0, 0, 0x10000000, 0x1000), nullptr);
  // Past the xHCI register file at the start of the window, the window is plain memory.
  void* w = MapNvlIO(3, 0, 0, 0xF0002020, 4);
  ASSERT_NE(w, nullptr);
  const uint8_t out[4] = {1, 2, 3, 4};
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(WriteMEM(static_cast<uint8_t*>(w) + i, 1, &out[i]), 0);
  UnmapNvlIO(w, 4);
  // A second, wider mapping reads the same memory: 0xF0002020 is offset 0x20 from 0xF0002000, so
  // offset 0x22 holds out[2], which is 3.
  void* again = MapNvlIO(3, 0, 0, 0xF0002000, 0x1000);
  uint8_t v = 0;
  ASSERT_EQ(ReadMEM(static_cast<uint8_t*>(again) + 0x22, 1, &v), 0);
  EXPECT_EQ(v, 3);
  UnmapNvlIO(again, 0x1000);
  InstallIoLibrary(nullptr);
}

TEST(StationFile, DwordMovesAreAlignedAndStayInsideTheirMapping) {
  ASSERT_NO_FATAL_FAILURE(LoadOneBoardAtF0000000());
  ASSERT_EQ(0, ReleaseControllerFromDriver(3, 0, 0));
  // An eight-byte mapping, so offset 4 is the last place a dword fits.
  auto* w = static_cast<uint8_t*>(MapNvlIO(3, 0, 0, 0xF0002000, 8));
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(WriteMEM_DWORD(w + 4, 0x04030201u), 0);
  uint8_t bytes[8] = {};
  ASSERT_EQ(ReadMEM(w + 4, 4, bytes), 0);
  // 0x04030201 lands as bytes 01 02 03 04.
  EXPECT_EQ(bytes[0], 1);  // little-endian, as the bus
  EXPECT_EQ(bytes[3], 4);
  uint32_t v = 0;
  EXPECT_EQ(ReadMEM_DWORD(w + 4, &v), 0);
  EXPECT_EQ(v, 0x04030201u);
  // The write starts at offset 2, which is not a multiple of 4.
  EXPECT_LT(WriteMEM_DWORD(w + 2, 0xFFFFFFFFu), 0);  // unaligned
  // Offset 6 is aligned to 2 only, and a dword there would also span bytes 6 to 9 of an 8-byte
  // mapping; either fault refuses it.
  EXPECT_LT(ReadMEM_DWORD(w + 6, &v), 0);            // runs past the mapping
  ASSERT_EQ(ReadMEM(w, 8, bytes), 0);
  // Had the unaligned write of all ones gone through, byte 2 would read 0xFF rather than the 0 it
  // held before.
  EXPECT_EQ(bytes[2], 0);  // nothing of the refused write arrived
  UnmapNvlIO(w, 8);
  // An unaligned physical start does not make an aligned pointer aligned on the bus.
  auto* odd = static_cast<uint8_t*>(MapNvlIO(3, 0, 0, 0xF0002001, 8));
  ASSERT_NE(odd, nullptr);
  EXPECT_LT(ReadMEM_DWORD(odd, &v), 0);
  UnmapNvlIO(odd, 8);
  InstallIoLibrary(nullptr);
}

}  // namespace
}  // namespace nvl::test
