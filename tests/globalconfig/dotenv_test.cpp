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

struct ParseCase {
  const char* name;
  std::string text;
  Pairs want;
};

TEST(ParseDotEnvTest, AcceptedForms) {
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

TEST(LoadDotEnvTest, SetsOnlyOwnSettingsAndKeepsSetVariables) {
  base::fs::TempDir dir("gcfg");
  auto path = dir.path() / ".env";
  ASSERT_TRUE(base::fs::WriteFile(path,
                                  "TALMO_GCFG_NEW=fresh\n"
                                  "TALMO_GCFG_PRESET=from-file\n"
                                  "TALMO_GCFG_EMPTY=from-file\n"
                                  "LD_PRELOAD=/tmp/evil.so\n"
                                  "http_proxy=http://127.0.0.1:9\n"
                                  "BASH_ENV=.pre.sh\n"
                                  "TALMO_AGENT_REGISTRY=agents.yaml\n"
                                  "GCFG_OTHER=x\n"
                                  "http_proxy=http://127.0.0.1:10\n"
                                  "TALMO_GCFG_TWICE=first\n"
                                  "TALMO_GCFG_TWICE=second\n"));
  ScopedEnv fresh("TALMO_GCFG_NEW", std::nullopt);
  ScopedEnv preset("TALMO_GCFG_PRESET", "from-env");
  ScopedEnv empty("TALMO_GCFG_EMPTY", "");
  ScopedEnv twice("TALMO_GCFG_TWICE", std::nullopt);
  ScopedEnv preload("LD_PRELOAD", std::nullopt);
  ScopedEnv proxy("http_proxy", std::nullopt);
  ScopedEnv bash_env("BASH_ENV", std::nullopt);
  ScopedEnv registry("TALMO_AGENT_REGISTRY", std::nullopt);
  ScopedEnv other("GCFG_OTHER", std::nullopt);

  std::vector<std::string> left_out;
  auto r = LoadDotEnv(path, &left_out);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_STREQ(std::getenv("TALMO_GCFG_NEW"), "fresh");
  EXPECT_STREQ(std::getenv("TALMO_GCFG_PRESET"), "from-env");
  EXPECT_STREQ(std::getenv("TALMO_GCFG_EMPTY"), "");  // set to empty still counts as set
  EXPECT_STREQ(std::getenv("TALMO_GCFG_TWICE"), "second");  // the file's own first line does not block
  for (const char* name : {"LD_PRELOAD", "http_proxy", "BASH_ENV", "TALMO_AGENT_REGISTRY", "GCFG_OTHER"}) {
    EXPECT_EQ(std::getenv(name), nullptr) << name;
  }
  EXPECT_THAT(left_out, ::testing::ElementsAre("LD_PRELOAD", "http_proxy", "BASH_ENV", "TALMO_AGENT_REGISTRY",
                                               "GCFG_OTHER"));
  // Only what the file applied is reported as coming from it.
  EXPECT_EQ(DotEnvSource("TALMO_GCFG_NEW"), path.string());
  EXPECT_EQ(DotEnvSource("TALMO_GCFG_PRESET"), "");
  EXPECT_EQ(DotEnvSource("http_proxy"), "");
}

TEST(LoadDotEnvTest, OnlyOwnSettingsThatChooseNoProgram) {
  const std::pair<const char*, bool> cases[] = {
      {"TALMO_SERVER_URL", true},   {"TALMO_GATEWAY_URL", true},    {"TALMO_", true},
      {"TALMO_AGENT_REGISTRY", false}, {"talmo_server_url", false}, {"XTALMO_X", false},
      {"PATH", false},              {"HOME", false},                {"ENV", false},
      {"all_proxy", false},         {"NO_PROXY", false},            {"GIT_SSH_COMMAND", false},
      {"XDG_CONFIG_HOME", false},   {"PELLIX_HOME", false},         {"SSL_CERT_FILE", false},
      {"DOCKER_HOST", false},       {"OPENAI_BASE_URL", false},     {"NODE_OPTIONS", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(DotEnvMaySet(name), want) << name;
}

TEST(LoadDotEnvTest, MissingOrMalformedFileSetsNothing) {
  base::fs::TempDir dir("gcfg");
  auto missing = LoadDotEnv(dir.path() / ".env");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(base::ErrorKind::kNotFound)) << missing.error().Text();

  auto path = dir.path() / ".env";
  ASSERT_TRUE(base::fs::WriteFile(path, "TALMO_GCFG_BEFORE=1\nthis line is broken\n"));
  ScopedEnv before("TALMO_GCFG_BEFORE", std::nullopt);
  auto bad = LoadDotEnv(path);
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Text(), ::testing::HasSubstr("line 2"));
  EXPECT_EQ(std::getenv("TALMO_GCFG_BEFORE"), nullptr);  // all-or-nothing

  // A file larger than a configuration file may be is refused before anything is set.
  ASSERT_TRUE(base::fs::WriteFile(path, "TALMO_GCFG_BEFORE=1\n#" + std::string(base::fs::kConfigFileLimit, 'x') + "\n"));
  auto huge = LoadDotEnv(path);
  ASSERT_FALSE(huge.has_value());
  EXPECT_NE(huge.error().FindCode(base::fs::kFileTooLargeCode), nullptr) << huge.error().Text();
  EXPECT_EQ(std::getenv("TALMO_GCFG_BEFORE"), nullptr);
}

}  // namespace
}  // namespace talmo::globalconfig
