// The firmware file list shared by the pages (see config/firmware_list.h).
#include "config/firmware_list.h"

#include <algorithm>
#include <fstream>

#include "config/ini.h"
#include "platform/diag_log.h"
#include "platform/program_paths.h"
#include "platform/text.h"

void PutFirmwareOnTop(std::vector<std::string>& list, const std::string& path) {
  list.insert(list.begin(), path);
  if (list.size() > kFirmwareListMax) list.resize(kFirmwareListMax);
}

bool AddBrowsedFirmware(std::vector<std::string>& list, const std::string& chosen) {
  if (chosen.empty() || !CIni::IsFileAccessible(chosen, true)) return false;
  const std::vector<std::string> before = list;
  const bool known = std::any_of(before.begin(), before.end(), [&](const std::string& entry) {
    return nvl::EqualsIgnoringCase(entry, chosen);
  });
  if (!known) PutFirmwareOnTop(list, chosen);
  const std::string file = nvl::JoinPath(nvl::ProgramDir(), kBrowsedListFileName);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  for (const auto& entry : before)
    out << entry << "\r\n";
  if (!known) out << chosen << "\r\n";
  out.close();
  // Nothing reads the file back, so the choice stands; the station's log keeps the failure.
  if (!out)
    LogMessage(1, "\r\n%s:%d:  cannot write %s", "AddBrowsedFirmware", __LINE__, file.c_str());
  return true;
}
