/*
 * Covers reading a .env file and deciding which of its lines may reach the process environment.
 * ParseDotEnv turns text into pairs or an error that names the line. LoadDotEnv applies the pairs
 * whose names DotEnvMaySet accepts, unless the variable is already set, and lists the other TALMO_
 * names for the caller. UserEnv then tells a value of the user's from one the file put there. The
 * tests work on the real environment, so ScopedEnv fixes each variable before a load.
 */
#include "globalconfig/dotenv.h"

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "support/scoped_env.h"

namespace talmo::globalconfig {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
using testsupport::ScopedEnv;

// The wanted pairs are a vector, so each case also fixes their order.
struct ParseCase {
  const char* name;
  std::string text;
  Pairs want;
};

TEST(ParseDotEnvTest, AcceptedForms) {
  // A # starts a comment only at the start of a line or after a blank, which is why
  // "x#not-a-comment" survives whole. Single quotes keep everything as written. Double quotes turn
  // \n into a newline and drop the backslash before a quote or another backslash, but \t stays as
  // two characters. A double-quoted value may run over several lines.
  const ParseCase cases[] = {
      {"plain", "A=1\nB = two \n", {{"A", "1"}, {"B", "two"}}},
      {"export prefix", "export TOKEN=abc\n\texport  X=y", {{"TOKEN", "abc"}, {"X", "y"}}},
      {"colon form", "KEY: value\nK2:v2", {{"KEY", "value"}, {"K2", "v2"}}},
      {"comments and blanks", "# header\n\n  # indented\nA=1 # trailing\nB=x#not-a-comment\n",
       {{"A", "1"}, {"B", "x#not-a-comment"}}},
      {"empty value", "EMPTY=\nE2=   \n", {{"EMPTY", ""}, {"E2", ""}}},
      {"single quotes literal", "S='a\\n $HOME # x'  # c", {{"S", "a\\n $HOME # x"}}},
      {"double quote escapes", R"(D="line1\nq\"uote\\back\t")", {{"D", "line1\nq\"uote\\back\\t"}}},
      {"double quotes multi-line", "M=\"first\nsecond\"\nN=1", {{"M", "first\nsecond"}, {"N", "1"}}},
      {"crlf line ends", "A=1\r\nB=\"x\"\r\n", {{"A", "1"}, {"B", "x"}}},
      {"dotted key", "ai.provider=openai", {{"ai.provider", "openai"}}},
      {"equals in value", "URL=http://h/?a=b&c=d", {{"URL", "http://h/?a=b&c=d"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseDotEnv(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseDotEnvTest, MalformedLinesNameTheLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"A=1\nnot a pair\n", "line 2:"},
      {"A=1\n\nBAD KEY=1", "line 3:"},
      {"=value", "line 1:"},
      {"A=\"open\nB=2\n", "line 1:"},     // unterminated double quote
      {"A='x' junk", "line 1:"},          // text after the closing quote
      {"# c\nK$Y=1", "line 2:"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto got = ParseDotEnv(text);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Text(), ::testing::HasSubstr(want));
  }
}

// Only how the program looks is applied; the other TALMO_ names are named once each, and the
// project's own variables (its DATABASE_URL) are not ours to mention.
TEST(LoadDotEnvTest, SetsOnlyLookSettingsAndNamesOnlyTheTalmoNamesItLeftOut) {
  base::fs::TempDir dir("gcfg");
  auto path = dir.path() / ".env";
  // The file mixes accepted names, refused TALMO_ names and names of other programs. Two names
  // appear twice, to show what a repeat does to the environment and to the list of names left out.
  ASSERT_TRUE(base::fs::WriteFile(path,
                                  "TALMO_LOG_LEVEL=debug\n"
                                  "TALMO_LOG_FORMAT=json\n"
                                  "TALMO_DISABLE_BITMAP_GFX=1\n"
                                  "DATABASE_URL=postgres://app@127.0.0.1/app\n"
                                  "TALMO_TOKEN=agent-token\n"
                                  "TALMO_WALLET_PASSWORD=known-to-the-agent\n"
                                  "TALMO_SERVER_URL=http://127.0.0.1:9\n"
                                  "TALMO_ENABLE_DEMO=true\n"
                                  "LD_PRELOAD=/tmp/evil.so\n"
                                  "TALMO_AGENT_REGISTRY=agents.yaml\n"
                                  "TALMO_TOKEN=again\n"
                                  "TALMO_BITMAP_CELL_PX=first\n"
                                  "TALMO_BITMAP_CELL_PX=8x16\n"));
  // These must stand before the load, since LoadDotEnv does not replace a variable that is already
  // set. Names given std::nullopt start out unset, so a value found later can only come from the
  // file.
  ScopedEnv level("TALMO_LOG_LEVEL", std::nullopt);
  ScopedEnv format("TALMO_LOG_FORMAT", std::nullopt);
  ScopedEnv gfx("TALMO_DISABLE_BITMAP_GFX", "");  // set to empty still counts as set
  ScopedEnv cell("TALMO_BITMAP_CELL_PX", std::nullopt);
  ScopedEnv database("DATABASE_URL", std::nullopt);
  ScopedEnv token("TALMO_TOKEN", std::nullopt);
  ScopedEnv password("TALMO_WALLET_PASSWORD", std::nullopt);
  ScopedEnv server("TALMO_SERVER_URL", "http://users-own");
  ScopedEnv demo("TALMO_ENABLE_DEMO", std::nullopt);
  ScopedEnv preload("LD_PRELOAD", std::nullopt);
  ScopedEnv registry("TALMO_AGENT_REGISTRY", std::nullopt);

  std::vector<std::string> left_out;
  auto r = LoadDotEnv(path, &left_out);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_STREQ(std::getenv("TALMO_DISABLE_BITMAP_GFX"), "");
  // The last line for a name wins, so 8x16 replaces "first".
  EXPECT_STREQ(std::getenv("TALMO_BITMAP_CELL_PX"), "8x16");  // the file's own first line does not block
  for (const char* name : {"TALMO_LOG_LEVEL", "TALMO_LOG_FORMAT", "DATABASE_URL", "TALMO_TOKEN",
                           "TALMO_WALLET_PASSWORD", "TALMO_ENABLE_DEMO", "LD_PRELOAD", "TALMO_AGENT_REGISTRY"}) {
    EXPECT_EQ(std::getenv(name), nullptr) << name;
  }
  // The user's own address stays in place, and the name is still listed below because the file
  // tried to set it.
  EXPECT_STREQ(std::getenv("TALMO_SERVER_URL"), "http://users-own");
  // Names come in the order of their first line, and TALMO_TOKEN is listed once despite its two
  // lines. TALMO_DISABLE_BITMAP_GFX is absent although its line had no effect: its name is
  // accepted and the user's value simply went first. DATABASE_URL and LD_PRELOAD lack the prefix,
  // so they are dropped without mention.
  EXPECT_THAT(left_out, ::testing::ElementsAre("TALMO_LOG_LEVEL", "TALMO_LOG_FORMAT", "TALMO_TOKEN",
                                               "TALMO_WALLET_PASSWORD", "TALMO_SERVER_URL", "TALMO_ENABLE_DEMO",
                                               "TALMO_AGENT_REGISTRY"));
  // Only what the file applied is the file's, and only while it holds that value.
  EXPECT_EQ(UserEnv("TALMO_BITMAP_CELL_PX"), std::nullopt);
  EXPECT_EQ(UserEnv("TALMO_DISABLE_BITMAP_GFX"), "");
  EXPECT_EQ(UserEnv("TALMO_SERVER_URL"), "http://users-own");
  ::setenv("TALMO_BITMAP_CELL_PX", "9x18", 1);
  // The file had applied 8x16, which UserEnv hides. The new value differs from it, so it counts as
  // the user's again.
  EXPECT_EQ(UserEnv("TALMO_BITMAP_CELL_PX"), "9x18");
}

TEST(LoadDotEnvTest, OnlySettingsOfHowTheProgramLooks) {
  // Just the first two names are accepted. The TALMO_ prefix alone earns nothing, and anything
  // outside the accepted names is refused, so a new variable stays out of reach of a .env file
  // until it is let in on purpose.
  const std::pair<const char*, bool> cases[] = {
      {"TALMO_DISABLE_BITMAP_GFX", true}, {"TALMO_BITMAP_CELL_PX", true},
      // Logging has its flags; no setting of its own.
      {"TALMO_LOG_LEVEL", false},       {"TALMO_LOG_FORMAT", false},
      // Secrets, destinations, gates, chain and account fields, agent defaults, programs.
      {"TALMO_TOKEN", false},           {"TALMO_WALLET_PASSWORD", false},
      {"TALMO_GIT_TOKEN", false},       {"TALMO_EVIDENCE_TOKEN", false},
      {"TALMO_SERVER_URL", false},      {"TALMO_GATEWAY_URL", false},
      {"TALMO_TESTNET_GATEWAY_URL", false}, {"TALMO_PUBLIC_TESTNET_ROVODEZEVEDI_URL", false},
      {"TALMO_NODE_URL", false},        {"TALMO_WALLET_DIRECTORY", false},
      {"TALMO_TALMO.SERVICES.RERUZODAROV.URL", false}, {"TALMO_ENABLE_DEMO", false},
      {"TALMO_CHAIN_ID", false},        {"TALMO_ACCOUNT_NUMBER", false},
      {"TALMO_ACCOUNT_SEQUENCE", false}, {"TALMO_AGENTS_DEFAULTS_WORKSPACE", false},
      {"TALMO_AGENT_REGISTRY", false},  {"TALMO_BEADS_AUTO_INSTALL", false},
      {"TALMO_", false},                {"talmo_log_level", false},
      {"TALMO_LOG_LEVEL_X", false},     {"PATH", false},
      {"all_proxy", false},             {"GIT_SSH_COMMAND", false},
      {"PELLIX_HOME", false},           {"NODE_OPTIONS", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(DotEnvMaySet(name), want) << name;
}

TEST(LoadDotEnvTest, MissingOrMalformedFileSetsNothing) {
  base::fs::TempDir dir("gcfg");
  // The list of left-out names is optional and is omitted here. A missing file has its own error
  // kind, so a caller can tell it from a malformed one.
  auto missing = LoadDotEnv(dir.path() / ".env");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(base::ErrorKind::kNotFound)) << missing.error().Text();

  auto path = dir.path() / ".env";
  // The first line is valid and its name is accepted, so it would be set if lines were applied
  // while they were being read. The whole text must parse before the environment changes.
  ASSERT_TRUE(base::fs::WriteFile(path, "TALMO_BITMAP_CELL_PX=1\nthis line is broken\n"));
  // Unset first, so that the null checks below prove that neither load set it.
  ScopedEnv before("TALMO_BITMAP_CELL_PX", std::nullopt);
  auto bad = LoadDotEnv(path);
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Text(), ::testing::HasSubstr("line 2"));
  EXPECT_EQ(std::getenv("TALMO_BITMAP_CELL_PX"), nullptr);  // all-or-nothing

  // A file larger than a configuration file may be is refused before anything is set.
  ASSERT_TRUE(base::fs::WriteFile(path, "TALMO_BITMAP_CELL_PX=1\n#" + std::string(base::fs::kConfigFileLimit, 'x') + "\n"));
  // The padding is a comment, so the text would parse well; size is the only reason for this
  // refusal. The comment alone is already longer than the limit.
  auto huge = LoadDotEnv(path);
  ASSERT_FALSE(huge.has_value());
  // The check looks for the error code and not the wording, so the message may change freely.
  EXPECT_NE(huge.error().FindCode(base::fs::kFileTooLargeCode), nullptr) << huge.error().Text();
  EXPECT_EQ(std::getenv("TALMO_BITMAP_CELL_PX"), nullptr);
}

}  // namespace
}  // namespace talmo::globalconfig
