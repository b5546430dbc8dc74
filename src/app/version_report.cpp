// The version report (see app/version_report.h).
#include "app/version_report.h"

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "discovery/utility.h"
#include "platform/text.h"

int WriteVersionReport() {
  const int count = g_Utility.m_ucHostCount;
  // With no host it returns -4 before touching the file, so a report left from an earlier run
  // stays in place.
  if (count == 0) return -4;
  constexpr const char* kName = "NVL720xVersion.txt";
  std::error_code ec;
  std::filesystem::remove(kName, ec);
  std::FILE* f = std::fopen(kName, "wb");
  if (f == nullptr) return -5;
  int rc = 0;
  for (int i = 0; i < count; ++i) {
    HostInfo& h = g_Utility.m_HostInfo[i];
    // The trimmed version is stored back into the host table, not just used for the line.
    h.strFWVersion = nvl::TrimWhiteSpace(h.strFWVersion);
    std::string version = h.strFWVersion;
    // Left-pads with zeros to 12 characters: "1.2.3" becomes "00000001.2.3"; a longer version is
    // kept as it is.
    if (version.size() < 12) version.insert(0, 12 - version.size(), '0');
    char line[255];
    std::snprintf(line, sizeof line, "%d:%s\tSVID: %s\tSSID: %s\r\n", i, version.c_str(),
                  h.strSVID.c_str(), h.strSSID.c_str());
    const size_t n = std::strlen(line);
    // A failed write or flush marks -5 but the remaining hosts are still written.
    if (std::fwrite(line, 1, n, f) != n || std::fflush(f) != 0) rc = -5;
  }
  if (std::fclose(f) != 0) rc = -5;
  return rc;
}
