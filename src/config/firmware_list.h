// The firmware file list of the pages that choose a firmware file (the device settings page and
// the Upgrade page): at most five paths or names, the newest on top.  Each page holds its own list;
// the rules for putting a file on top and for a browsed file live here once.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

inline constexpr const char* kBrowsedListFileName = "BrowsedBINPath.txt";
inline constexpr size_t kFirmwareListMax = 5;

// The settings' firmware goes on top even when the list holds it already; the oldest entry
// beyond five is dropped.
void PutFirmwareOnTop(std::vector<std::string>& list, const std::string& path);

// A file chosen in the firmware browser (empty: cancelled).  A path that is not an accessible
// file is refused with the settings file's message and changes nothing (false).  Otherwise the
// path goes on top unless the list holds it already (letter case ignored), and
// "BrowsedBINPath.txt" in the program's directory is rewritten: the list as it was, then the
// path when it was added, each line ending "\r\n".  Nothing reads that file back.
bool AddBrowsedFirmware(std::vector<std::string>& list, const std::string& chosen);
