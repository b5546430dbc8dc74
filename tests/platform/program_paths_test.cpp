// The program directory when the tool is started through a link, as the package's
// /usr/bin/nvl7310-mptool starts the program in /opt/nvl7310-mptool.
#include "platform/program_paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>

#include "support/sim_fixture.h"

namespace nvl::test {
namespace {

namespace fs = std::filesystem;

struct LinkCase {
  const char* name;
  // Makes the link (or links) in `bin` to the station's executable and returns the one to start.
  std::string (*make)(const std::string& bin, const std::string& exe);
};

std::string AbsoluteLink(const std::string& bin, const std::string& exe) {
  fs::create_symlink(exe, bin + "/nvl7310-mptool");
  return bin + "/nvl7310-mptool";
}

std::string RelativeLink(const std::string& bin, const std::string& exe) {
  fs::create_symlink(fs::relative(exe, bin), bin + "/mptool");
  return bin + "/mptool";
}

std::string LinkToLink(const std::string& bin, const std::string& exe) {
  fs::create_symlink(exe, bin + "/first");
  fs::create_symlink("first", bin + "/second");
  return bin + "/second";
}

void PrintTo(const LinkCase& c, std::ostream* os) {
  *os << c.name;
}

class StartedThroughLink : public ::testing::TestWithParam<LinkCase> {};

// The settings file, logs and records belong to the folder of the program itself, not to the
// folder of the link: a silent run reads its settings from there (without them it would end with
// -1) and leaves nothing beside the link.
TEST_P(StartedThroughLink, UsesTheFolderOfTheProgramItself) {
  StationDir st;
  st.WriteStation(R"({"boards":[{"location":"3:0:0","family":"A"}]})");
  st.WriteExampleSettings();
  TempDir bin;
  RunOptions options;
  options.exe = GetParam().make(bin.path(), st.exe());
  options.cwd = bin.path();
  const ProcessResult r = st.Run({"/S", "/D"}, options);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::string ini = (fs::canonical(st.dir().path()) / "NVL7310MPTool.ini").string();
  EXPECT_NE(r.out.find("Load [" + ini + "] Setting file..."), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(bin.File("NVL7310MPTool.ini")));
}

INSTANTIATE_TEST_SUITE_P(ProgramPaths, StartedThroughLink,
                         ::testing::Values(LinkCase{"AbsoluteLink", AbsoluteLink},
                                           LinkCase{"RelativeLink", RelativeLink},
                                           LinkCase{"LinkToLink", LinkToLink}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace nvl::test
