// The firmware run's station folder of the end-to-end tests: settings for update and check of
// FW.BIN with the IDs 1234/1D6B, and two family A boards.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "firmware/image_builder.h"
#include "support/sim_fixture.h"

namespace nvl::test {

inline constexpr const char* kFirmwareRunSettings =
    "[version]\r\nver=18\r\n[main]\r\ninit_main=0\r\n[fw]\r\nfw_update_enable=1\r\n"
    "fw_binary_name=FW.BIN\r\nfw_check_enable=1\r\n[test]\r\nsignal_line_test_enable=0\r\n"
    "fixture_test_enable=0\r\ntest_speed=7\r\ntest_port=3\r\ntest_timeout=500\r\n"
    "loopback_test_enable=0\r\n[config]\r\nsubsys_enable=1\r\nsvid=1D6B\r\nssid=1234\r\n"
    "PCISPEED_enable=0\r\nMAX_PCIe_SPEED=3\r\ncheck_downstream_usb_enable=0\r\n"
    "CustInfo_enable=0\r\nCustInfo=\r\nspi_wrsr_ver=\r\n[LOG]\r\nsavelog_enable=1\r\n"
    "savelogBarCode_enable=0\r\nSN_Numbers=0\r\n";

// The firmware run's settings with `values` in place of their keys' values.
inline std::string FirmwareRunSettingsWith(const std::map<std::string, std::string>& values) {
  std::string s = kFirmwareRunSettings;
  for (const auto& [key, value] : values) {
    const size_t at = s.find("\r\n" + key + "=") + 2;
    s.replace(at, s.find("\r\n", at) - at, key + "=" + value);
  }
  return s;
}

// Two boards at 3:0:0 and 5:0:0; `second_extra` is added to the second one's fields.  With
// `memory` the station keeps the boards' flash in station.mem between runs.
inline std::string TwoFirmwareBoards(const std::string& second_extra = "", bool memory = false) {
  return std::string(memory ? R"({"memory": "station.mem", "boards": [)" : R"({"boards": [)") +
         R"(
    {"location": "3:0:0", "firmware_version": "010101_01_01_01"},
    {"location": "5:0:0", "firmware_version": "010101_01_01_01")" +
         second_extra + "}]}";
}

// Writes the firmware run's folder into `dir`: fw.bin (version 241212_01_02_03, room for the
// station's records) and the settings.  Returns the image's bytes (empty when it was not built,
// which fails the test).
inline std::string WriteFirmwareRunFolder(const TempDir& dir) {
  fw::ImageSpec image;
  image.version = {0x24, 0x12, 0x12, 0x01, 0x02, 0x03};
  image.padding = 256;
  auto built = fw::BuildImage(image);
  EXPECT_TRUE(built.has_value());
  if (!built) return {};
  std::string bytes(built->bytes.begin(), built->bytes.end());
  dir.Write("fw.bin", bytes);
  dir.Write("NVL7310MPTool.ini", kFirmwareRunSettings);
  return bytes;
}

// A test in a station folder holding the firmware run's files and the station `station`.
class FirmwareRunFolderTest : public ::testing::Test {
 protected:
  explicit FirmwareRunFolderTest(const char* station) : station_(station) {}
  void SetUp() override {
    WriteFirmwareRunFolder(st_.dir());
    st_.WriteStation(station_);
  }
  // The firmware run's settings with `values` in place of their keys' values.
  void Settings(const std::map<std::string, std::string>& values) {
    st_.dir().Write("NVL7310MPTool.ini", FirmwareRunSettingsWith(values));
  }

  StationDir st_;

 private:
  const char* station_;
};

}  // namespace nvl::test
