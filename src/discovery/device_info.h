// Device information of a target host: chip type, firmware version, SVID, SSID, PCIe link byte
// and, from a configured firmware version on, the SPI flash status register.
#pragma once

#include <cstdint>
#include <string>

#include "hw/firmware_version.h"
#include "hw/mailbox_registers.h"  // the identity bytes' MCU addresses

// The number a text of hexadecimal digits writes: value = value * 16 + digit from the left.
// Digits are '0'-'9' and 'A'-'F' (also 'a'-'f'); the first other character ends the number.
// An empty text gives 0; a longer number keeps its low 32 bits.
uint32_t ParseHexText(const std::string& text);

// Whether a host with firmware `version` has its flash status register read, given the
// threshold version text (empty: never).
bool bReadWrsrForVersion(const std::string& version, const std::string& threshold);
