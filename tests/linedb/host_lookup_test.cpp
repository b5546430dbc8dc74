// The line database's server named by host name: the name is looked up within the forward's
// limit, so a name service that never answers cannot hold the end of a run.
#include "linedb/host_lookup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "linedb/config.h"
#include "linedb/outbox.h"
#include "linedb_support/sample_records.h"
#include "support/sim_fixture.h"

namespace nvl::linedb {
namespace {

std::map<std::string, std::string> Parameters(const std::string& conninfo) {
  std::vector<std::string> keywords;
  std::vector<std::string> values;
  std::string error;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  EXPECT_TRUE(ConnectionParameters(conninfo, deadline, nullptr, keywords, values, error)) << error;
  std::map<std::string, std::string> m;
  for (size_t i = 0; i < keywords.size(); ++i)
    m[keywords[i]] = values[i];
  return m;
}

struct KeptCase {
  const char* name;
  std::string conninfo;
  std::string host;      // as handed to libpq
  std::string hostaddr;  // empty: none
};

class KeptForLibpqTest : public ::testing::TestWithParam<KeptCase> {};

// What libpq connects to without a name lookup is handed over as it was written.
TEST_P(KeptForLibpqTest, WithoutANameToLookUp) {
  const KeptCase& c = GetParam();
  const auto m = Parameters(c.conninfo);
  EXPECT_EQ(m.count("host") ? m.at("host") : "", c.host);
  EXPECT_EQ(m.count("hostaddr") ? m.at("hostaddr") : "", c.hostaddr);
  EXPECT_EQ(m.at("dbname"), "line");
}

INSTANTIATE_TEST_SUITE_P(
    Forms, KeptForLibpqTest,
    ::testing::Values(
        KeptCase{"socket_folder", "host=/run/postgresql dbname=line", "/run/postgresql", ""},
        KeptCase{"ipv4_address", "host=10.1.2.3 dbname=line", "10.1.2.3", ""},
        KeptCase{"ipv6_address_in_uri", "postgresql://[::1]:5433/line", "::1", ""},
        KeptCase{"hostaddr_given", "host=line-db.example hostaddr=10.1.2.3 dbname=line",
                 "line-db.example", "10.1.2.3"},
        KeptCase{"several_hosts", "host=db1.example,db2.example dbname=line",
                 "db1.example,db2.example", ""},
        KeptCase{"no_host", "dbname=line", "", ""}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(HostLookupTest, ANameIsHandedToLibpqAsItsAddressesWithTheNameKept) {
  const auto m = Parameters("postgresql://station@localhost:5433/line");
  ASSERT_EQ(m.count("hostaddr"), 1u);
  const std::string& addresses = m.at("hostaddr");
  EXPECT_NE(("," + addresses + ",").find(",127.0.0.1,"), std::string::npos) << addresses;
  // One name per address, so libpq tries each address in turn with the name kept.
  const auto count = [](const std::string& s) { return std::count(s.begin(), s.end(), ','); };
  EXPECT_EQ(count(m.at("host")), count(addresses));
  EXPECT_EQ(m.at("host").rfind("localhost", 0), 0u);
  EXPECT_EQ(m.at("port"), "5433");
  EXPECT_EQ(m.at("user"), "station");
}

// A name service that takes every question and never answers, seen by one child process only
// (a mount namespace of its own with this resolver setting).  It needs root: port 53 and the
// namespace; elsewhere the test is skipped.
class SilentNameServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (a name service on port 53, a namespace)";
    // A loopback address of its own: the cases run in parallel, each with its silent service.
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (int n = 0; socket_ >= 0 && address_.empty() && n < 64; ++n) {
      const std::string candidate = "127.7.7." + std::to_string(1 + (::getpid() + n) % 250);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(53);
      ::inet_pton(AF_INET, candidate.c_str(), &a.sin_addr);
      if (::bind(socket_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) address_ = candidate;
    }
    if (address_.empty()) GTEST_SKIP() << "no UDP socket on 127.7.7.x:53";
    dir_.Write("resolv.conf", "nameserver " + address_ + "\noptions timeout:30 attempts:1\n");
    dir_.Write("nsswitch.conf", "hosts: dns\n");
    dir_.Write(kConfigFileName,
               "connection = host=line-db.example dbname=line user=station\nforward_seconds = 1\n"
               "outbox = " +
                   dir_.File("outbox.db") + "\n");
    std::string error;
    auto o = Outbox::Open(dir_.File("outbox.db"), error);
    ASSERT_TRUE(o) << error;
    test::SampleRun run;
    run.run_id = "run-1";
    ASSERT_TRUE(o->Put({run.run_id, "ST-07", test::SampleRecordLine(run)}, error)) << error;
  }
  void TearDown() override {
    if (socket_ >= 0) ::close(socket_);
  }

  // Runs `exe` with `args` seeing the silent name service; its exit status (77: no namespace
  // here) and its standard output and error together.
  test::ProcessResult RunSeeingIt(const std::string& exe, std::vector<std::string> args,
                                  std::vector<std::string> env = {}) {
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e)
      envp.push_back(*e);
    for (std::string& e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string resolv = dir_.File("resolv.conf");
    const std::string nsswitch = dir_.File("nsswitch.conf");
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (std::string& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0 ||
          ::mount(nsswitch.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0)
        ::_exit(77);
      ::execve(exe.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    test::ProcessResult r;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
      r.out.append(buffer, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
  }

  // `nvl-linedb forward` of the station's one record: its status and what it printed.
  test::ProcessResult Forward(std::vector<std::string> env = {}) {
    test::ProcessResult r = RunSeeingIt(
        NVL_LINEDB_TOOL, {"forward", "--config", dir_.File(kConfigFileName)}, std::move(env));
    std::string error;
    auto o = Outbox::Open(dir_.File("outbox.db"), error);
    EXPECT_TRUE(o) << error;
    EXPECT_EQ(o ? o->Count() : -1, 1) << "the record stays in the outbox";
    return r;
  }

  std::string address_;
  test::TempDir dir_;
  int socket_ = -1;
};

TEST_F(SilentNameServiceTest, TheForwardEndsAtItsLimitAndKeepsTheRecords) {
  const test::ProcessResult r = Forward();
  if (r.status == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("1 record waiting; last error: no answer from the name service in time "
                       "(looking up line-db.example)"),
            std::string::npos)
      << r.out;
}

// The host is named by libpq's environment (PGHOST), not by the setting: looked up the same way.
TEST_F(SilentNameServiceTest, AHostFromTheEnvironmentIsLookedUpWithinTheLimitToo) {
  dir_.Write(kConfigFileName,
             "connection = dbname=line user=station\nforward_seconds = 1\n"
             "outbox = " +
                 dir_.File("outbox.db") + "\n");
  const test::ProcessResult r = Forward({"PGHOST=line-db.example"});
  if (r.status == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("last error: no answer from the name service in time (looking up "
                       "line-db.example)"),
            std::string::npos)
      << r.out;
}

// The name service answers that there is no such host.
TEST_F(SilentNameServiceTest, ANameThatIsNotKnownIsNamedInTheError) {
  dir_.Write("nsswitch.conf", "hosts: files\n");
  const test::ProcessResult r = Forward();
  if (r.status == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(
      r.out.find("last error: could not translate host name \"line-db.example\" to address: "),
      std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace nvl::linedb
