// The line database's setting file and the redaction of passwords from every message.
#include <gtest/gtest.h>

#include <filesystem>

#include "linedb/config.h"
#include "support/param_names.h"
#include "support/sim_fixture.h"

namespace nvl::linedb {
namespace {

struct RedactCase {
  const char* name;
  const char* text;
  const char* redacted;
};

class RedactTest : public ::testing::TestWithParam<RedactCase> {};

TEST_P(RedactTest, HidesEveryPasswordAndKeepsTheRest) {
  EXPECT_EQ(RedactSecrets(GetParam().text), GetParam().redacted);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, RedactTest,
    ::testing::Values(
        RedactCase{"keyword", "host=db user=st password=s3cret dbname=line",
                   "host=db user=st password=*** dbname=line"},
        RedactCase{"keyword_blanks_around_equals", "password = s3cret host=db",
                   "password = *** host=db"},
        RedactCase{"keyword_quoted_with_blank_and_escaped_quote",
                   R"(host=db password='a b\'c' user=st)", "host=db password=*** user=st"},
        RedactCase{"uri_user_part", "postgresql://st:s3cret@db.plant:5432/line",
                   "postgresql://st:***@db.plant:5432/line"},
        RedactCase{"uri_user_part_with_at_in_password", "postgres://st:p@ss@db/line",
                   "postgres://st:***@db/line"},
        RedactCase{"uri_parameter", "postgresql://db/line?user=st&password=s3cret&sslmode=require",
                   "postgresql://db/line?user=st&password=***&sslmode=require"},
        // An unquoted value ends at a blank only: what is attached to it goes too, so no part
        // of a password with a quote or a colon in it is ever left.
        RedactCase{"message_quoting_a_connection",
                   "cannot connect with \"host=db password=s3\"c:ret\": refused",
                   "cannot connect with \"host=db password=*** refused"},
        // libpq decodes a parameter's name and reads the user part up to its '@'.
        RedactCase{"uri_parameter_name_percent_encoded",
                   "postgresql:///line?host=/run&%70assword=s3cret&user=st",
                   "postgresql:///line?host=/run&%70assword=***&user=st"},
        RedactCase{"uri_user_part_with_question_mark", "postgresql://st:pa?ss@%2Frun/line",
                   "postgresql://st:***@%2Frun/line"},
        RedactCase{"message_quoting_an_unreadable_uri",
                   "invalid IPv6 host address in URI: \"postgresql://[::1/line?user=st&"
                   "pass%77ord=s3cret\"",
                   "invalid IPv6 host address in URI: \"postgresql://[::1/line?user=st&"
                   "pass%77ord=***"},
        RedactCase{"passfile_is_no_password", "host=db passfile=/etc/pgpass user=st",
                   "host=db passfile=/etc/pgpass user=st"},
        RedactCase{"uri_without_password", "postgresql://st@db/line", "postgresql://st@db/line"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(LineDbConfig, ReadsEveryKeyWithDefaultsForTheOptionalOnes) {
  const Config full = ParseConfig(
      "# the line's server\n connection = host=db dbname=line user=st \nstation = ST-07\n"
      "outbox = q/out.db\nforward_seconds = 9\nbatch = 7\n",
      "/opt/st");
  EXPECT_EQ(full.problem, "");
  EXPECT_EQ(full.connection, "host=db dbname=line user=st");
  EXPECT_EQ(full.station, "ST-07");
  EXPECT_EQ(full.outbox_path, "/opt/st/q/out.db");
  EXPECT_EQ(full.forward_seconds, 9);
  EXPECT_EQ(full.batch, 7);

  const Config least = ParseConfig("connection=postgresql://db/line\n", "/opt/st");
  EXPECT_EQ(least.problem, "");
  EXPECT_EQ(least.outbox_path, "/opt/st/NVL7310LineDb.outbox.db");
  EXPECT_EQ(least.forward_seconds, kDefaultForwardSeconds);
  EXPECT_EQ(least.batch, kDefaultBatch);
  EXPECT_EQ(ParseConfig("connection=x\noutbox=/var/q.db\n", "/opt/st").outbox_path, "/var/q.db");
}

struct ProblemCase {
  const char* name;
  const char* text;
  const char* problem;  // a part of the problem's text
};

class ConfigProblemTest : public ::testing::TestWithParam<ProblemCase> {};

// A file with a problem forwards nothing, and still names the outbox that keeps the records.
TEST_P(ConfigProblemTest, IsNamedAndTurnsForwardingOff) {
  const Config c = ParseConfig(GetParam().text, "/opt/st");
  EXPECT_NE(c.problem.find(GetParam().problem), std::string::npos) << c.problem;
  EXPECT_EQ(c.connection, "");
  EXPECT_EQ(c.outbox_path, "/opt/st/NVL7310LineDb.outbox.db");
  EXPECT_EQ(c.problem.find("s3cret"), std::string::npos) << c.problem;
}

INSTANTIATE_TEST_SUITE_P(
    Files, ConfigProblemTest,
    ::testing::Values(
        ProblemCase{"empty", "", "no connection"},
        ProblemCase{"unknown_key", "connection=host=db\nhost=db\n",
                    "unknown key \"host\" on line 2"},
        ProblemCase{"not_key_value", "connection=host=db\njust text\n",
                    "line 2 is not key = value"},
        ProblemCase{"keyword_password", "connection=host=db password=s3cret\n",
                    "keep it in a password file"},
        ProblemCase{"uri_password", "connection=postgresql://st:s3cret@db/line\n",
                    "keep it in a password file"},
        ProblemCase{"uri_password_parameter_percent_encoded",
                    "connection=postgresql:///line?host=/run&%70assword=s3cret\n",
                    "keep it in a password file"},
        ProblemCase{"uri_password_with_question_mark",
                    "connection=postgresql://st:pa?ss@%2Frun/line\n", "keep it in a password file"},
        ProblemCase{"unreadable_uri",
                    "connection=postgresql://[::1/line?user=st&%70assword=s3cret\n",
                    "libpq cannot read the connection: "},
        // libpq quotes the token it cannot read, which may be the password itself.
        ProblemCase{"unreadable_percent_escape_in_password",
                    "connection=postgresql://st:s3cret%zz@db/line\n",
                    "libpq cannot read the connection: invalid percent-encoded token: \"***\""},
        ProblemCase{"unquoted_password_with_a_blank", "connection=host=db password=s3 s3cret\n",
                    "libpq cannot read the connection: missing \"=\" after \"***\""},
        ProblemCase{"key_given_twice", "connection=host=db\nstation=A\nconnection=host=other\n",
                    "\"connection\" is given twice (lines 1 and 3)"},
        ProblemCase{"seconds_zero", "connection=host=db\nforward_seconds=0\n", "forward_seconds"},
        ProblemCase{"seconds_text", "connection=host=db\nforward_seconds=3s\n", "forward_seconds"},
        ProblemCase{"batch_too_big", "connection=host=db\nbatch=1001\n", "batch"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(LineDbConfig, NoFileIsOffAndAFolderInItsPlaceIsAProblem) {
  test::TempDir dir;
  Config c;
  EXPECT_FALSE(LoadConfig(dir.path(), c));
  dir.Write(kConfigFileName, "connection=host=db\n");
  ASSERT_TRUE(LoadConfig(dir.path(), c));
  EXPECT_EQ(c.connection, "host=db");
  test::TempDir other;
  std::filesystem::create_directory(other.File(kConfigFileName));
  ASSERT_TRUE(LoadConfig(other.path(), c));
  EXPECT_NE(c.problem.find("cannot be read"), std::string::npos) << c.problem;
}

}  // namespace
}  // namespace nvl::linedb
