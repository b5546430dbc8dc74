// The manual page the package installs: it renders without a warning and has every option the
// usage text names, every exit code a station script meets and every environment variable the
// tool reads.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <regex>
#include <string>

#include "app/options.h"
#include "support/sim_fixture.h"

namespace nvl::test {
namespace {

const std::string kPage = std::string(NVL_SOURCE_DIR) + "/packaging/nvl7310-mptool.1";

std::string Output(const std::string& command) {
  std::string out;
  const std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return "popen failed";
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe.get())) > 0;)
    out.append(buf, n);
  return out;
}

TEST(ManualPage, RendersWithoutAWarning) {
  EXPECT_EQ(Output("groff -man -ww -z -Tutf8 '" + kPage + "' 2>&1"), "");
}

TEST(ManualPage, HasEveryOptionExitCodeAndVariable) {
  const std::string text = Output("groff -man -Tascii -P-cbou '" + kPage + "' 2>/dev/null");
  ASSERT_NE(text.find("NAME"), std::string::npos) << text;
  // Every option of the usage text, as an entry of its own.
  for (const char* option : {"/?", "/A", "/S", "/O", "/D", "/I", "/T", "/P", "/G", "/F"}) {
    EXPECT_NE(UsageText().find(option), std::string::npos) << option;
    EXPECT_NE(text.find(std::string("\n       ") + option), std::string::npos) << option;
  }
  // An entry's tag stands alone on its line, or before its text.
  for (const char* code :
       {"0", "1", "-1 \\(255\\)", "-2 \\(254\\)", "-4 \\(252\\)", "-10 \\(246\\)"}) {
    EXPECT_TRUE(std::regex_search(text, std::regex(std::string("\n {7}") + code + "( {2,}|\n)")))
        << code;
  }
  for (const char* variable :
       {"NVLIO_STATION", "NVL_TIME_SCALE", "NVL_EVENTLOG_DB", "NVL_NO_EXIT_PAUSE", "DISPLAY"})
    EXPECT_NE(text.find(std::string("\n       ") + variable), std::string::npos) << variable;
  for (const char* file : {"/opt/nvl7310-mptool/", "/run/lock/nvl7310-mptool.lock",
                           "/var/lib/nvl7310-mptool/eventlog.db"})
    EXPECT_NE(text.find(file), std::string::npos) << file;
}

}  // namespace
}  // namespace nvl::test
