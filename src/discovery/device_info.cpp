// UpdateDeviceInfo: reads a host's identity through the command channel into its record.
//
// Family B boards have no PCIe link byte to read; their ucPcieLink is set to 0 (the link byte
// is only used for family A configuration ROMs), rather than left holding a byte of the SSID.
#include "discovery/device_info.h"

#include <cstdio>

#include "discovery/pci_scan.h"
#include "discovery/utility.h"
#include "hw/interctl.h"
#include "platform/diag_log.h"
#include "platform/text.h"

namespace {

// Reads a host's identity through the command channel in a fixed order: chip type, firmware
// version, SVID and SSID, the PCIe link byte (only when family is not 1), then the SPI flash
// status register when the firmware version reaches the threshold. Each failed read logs, returns
// its negative code and leaves the later fields as they were.
constexpr const char* kFunction = "CInterctl::UpdateDeviceInfo";

std::string IdText(const uint8_t* bytes) {
  char buf[8];
  // The two bytes are printed high byte first: bytes {0x34, 0x12} give "1234", and the buffer
  // holds those four digits and the terminator.
  std::snprintf(buf, sizeof buf, "%02x%02x", bytes[1], bytes[0]);
  return buf;
}

// The four "_"-separated parts of a version text joined into one (a missing part is empty).
std::string JoinedParts(const std::string& v) {
  std::string out;
  size_t from = 0;
  // Only the first three underscores are removed: "1_2_3_4" gives "1234", "1_2" gives "12" and
  // "a_b_c_d_e" gives "abcd_e".
  for (int part = 0; part < 3; ++part) {
    const size_t at = v.find('_', from);
    if (at == std::string::npos) {
      out += v.substr(from);
      return out;
    }
    out += v.substr(from, at - from);
    from = at + 1;
  }
  return out + v.substr(from);
}

}  // namespace

uint32_t ParseHexText(const std::string& text) {
  uint32_t v = 0;
  for (char c : text) {
    const int d = nvl::HexDigit(c);
    if (d < 0) break;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return v;
}

bool bReadWrsrForVersion(const std::string& version, const std::string& threshold) {
  const std::string a = JoinedParts(version);
  const std::string b = JoinedParts(threshold);
  // hi parses the first four characters and lo the last eight (all of a shorter text):
  // "0102_0304_0506_0708" joins to "0102030405060708", giving hi 0x0102 and lo 0x05060708.
  const auto hi = [](const std::string& s) { return ParseHexText(s.substr(0, 4)); };
  const auto lo = [](const std::string& s) {
    return ParseHexText(s.size() > 8 ? s.substr(s.size() - 8) : s);
  };
  const uint32_t hi_a = hi(a), lo_a = lo(a), hi_b = hi(b), lo_b = lo(b);
  // A threshold whose two numbers are both 0 turns the read off; otherwise hi decides, lo breaks a
  // tie, and an equal version counts as reaching the threshold.
  if (hi_b == 0 && lo_b == 0) return false;
  return hi_a > hi_b || (hi_a == hi_b && lo_a >= lo_b);
}

int CDiscovery::UpdateDeviceInfo(int host_index, const std::string& wrsr_threshold,
                                 uint8_t family) {
  // The index is used as is, so it must lie within g_Utility's host table.
  return UpdateDeviceInfo(g_Utility.m_HostInfo[host_index], wrsr_threshold, family);
}

int CDiscovery::UpdateDeviceInfo(HostInfo& host, const std::string& wrsr_threshold,
                                 uint8_t family) {
  // The copy carries the family passed in, so the channel addresses the controller as that family
  // while host's own ucDeviceType stays unchanged.
  HostInfo target = host;  // the location, with the family this call is told
  target.ucDeviceType = family;

  uint8_t chip = 0xFF;
  int rc = m_Channel.GetChipType(target, &chip);
  if (rc < 0) {
    LogMessage(1, "\r\n%s:%d: Get Chip Type Failed(%d), ", kFunction, __LINE__, rc);
    host.ucChipType = 0xFF;
    return rc;
  }
  host.ucChipType = chip;
  LogMessage(1, "\r\n%s:%d: Get Chip Type is, ", kFunction, __LINE__);

  uint8_t version[6] = {};
  if ((rc = m_Channel.GetFirmwareVersion(target, version)) < 0) {
    LogMessage(1, "\r\n%s:%d: Bus=%d, Device=%d, Function=%d, GetFirmwareVersion Failed(%d), ",
               kFunction, __LINE__, host.ucBus, host.ucDevice, host.ucFunction, rc);
    return rc;
  }
  host.strFWVersion = strFormatFirmwareVersion(version);

  uint8_t bytes[8] = {};
  struct IdRead {
    uint32_t address;
    const char* name;
    std::string* text;
  };
  const IdRead ids[] = {{family == 1 ? SVID_ADDR_B : SVID_ADDR_A, "SVID_ADDR", &host.strSVID},
                        {family == 1 ? SSID_ADDR_B : SSID_ADDR_A, "SSID_ADDR", &host.strSSID}};
  for (const IdRead& id : ids) {
    if ((rc = m_Channel.Read_8051_Memory(target, SPACE_DATA, id.address, 8, bytes)) < 0) {
      LogMessage(1, "\r\n%s:%d: %s Failed(%d), ", kFunction, __LINE__, id.name, rc);
      *id.text = "FFFF";
      return rc;
    }
    *id.text = IdText(bytes);
  }

  if (family != 1) {
    if ((rc = m_Channel.Read_8051_Memory(target, SPACE_DATA, PCIe_link_ADDR, 8, bytes)) < 0) {
      LogMessage(1, "\r\n%s:%d: PCIe_link_ADDR Failed(%d), ", kFunction, __LINE__, rc);
      return rc;
    }
    host.ucPcieLink = bytes[0];
  } else {
    host.ucPcieLink = 0;
  }

  if (!bReadWrsrForVersion(host.strFWVersion, wrsr_threshold)) {
    // 0 marks a register that was not read and 0xFF one whose read failed; a successful read keeps
    // the reply's second byte.
    host.ucSpiWrsr = 0;
    return 0;
  }
  uint8_t reply[8] = {};
  if ((rc = m_Channel.Read_SPIRom_WRSR(target, reply)) < 0) {
    LogMessage(1, "\r\n%s:%d: Read_SPIRom_WRSR Failed(%d), ", kFunction, __LINE__, rc);
    host.ucSpiWrsr = 0xFF;
    return rc;
  }
  host.ucSpiWrsr = reply[1];
  return 0;
}
