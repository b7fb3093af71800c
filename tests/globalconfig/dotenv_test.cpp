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

TEST(LoadDotEnvTest, KeepsSetVariablesAndNeverSetsLoaderVariables) {
  base::fs::TempDir dir("gcfg");
  auto path = dir.path() / ".env";
  ASSERT_TRUE(base::fs::WriteFile(path,
                                  "GCFG_NEW=fresh\n"
                                  "GCFG_PRESET=from-file\n"
                                  "GCFG_EMPTY=from-file\n"
                                  "LD_PRELOAD=/tmp/evil.so\n"
                                  "LD_LIBRARY_PATH=/tmp\n"
                                  "GCFG_TWICE=first\n"
                                  "GCFG_TWICE=second\n"));
  ScopedEnv fresh("GCFG_NEW", std::nullopt);
  ScopedEnv preset("GCFG_PRESET", "from-env");
  ScopedEnv empty("GCFG_EMPTY", "");
  ScopedEnv twice("GCFG_TWICE", std::nullopt);
  ScopedEnv preload("LD_PRELOAD", std::nullopt);
  ScopedEnv libpath("LD_LIBRARY_PATH", std::nullopt);

  std::vector<std::string> skipped;
  auto r = LoadDotEnv(path, &skipped);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_STREQ(std::getenv("GCFG_NEW"), "fresh");
  EXPECT_STREQ(std::getenv("GCFG_PRESET"), "from-env");
  EXPECT_STREQ(std::getenv("GCFG_EMPTY"), "");  // set to empty still counts as set
  EXPECT_STREQ(std::getenv("GCFG_TWICE"), "second");  // the file's own first line does not block
  EXPECT_EQ(std::getenv("LD_PRELOAD"), nullptr);
  EXPECT_EQ(std::getenv("LD_LIBRARY_PATH"), nullptr);
  EXPECT_THAT(skipped, ::testing::ElementsAre("LD_PRELOAD", "LD_LIBRARY_PATH"));
}

TEST(LoadDotEnvTest, MissingOrMalformedFileSetsNothing) {
  base::fs::TempDir dir("gcfg");
  auto missing = LoadDotEnv(dir.path() / ".env");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(base::ErrorKind::kNotFound)) << missing.error().Text();

  auto path = dir.path() / ".env";
  ASSERT_TRUE(base::fs::WriteFile(path, "GCFG_BEFORE=1\nthis line is broken\n"));
  ScopedEnv before("GCFG_BEFORE", std::nullopt);
  auto bad = LoadDotEnv(path);
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Text(), ::testing::HasSubstr("line 2"));
  EXPECT_EQ(std::getenv("GCFG_BEFORE"), nullptr);  // all-or-nothing

  // A file larger than a configuration file may be is refused before anything is set.
  ASSERT_TRUE(base::fs::WriteFile(path, "GCFG_BEFORE=1\n#" + std::string(base::fs::kConfigFileLimit, 'x') + "\n"));
  auto huge = LoadDotEnv(path);
  ASSERT_FALSE(huge.has_value());
  EXPECT_NE(huge.error().FindCode(base::fs::kFileTooLargeCode), nullptr) << huge.error().Text();
  EXPECT_EQ(std::getenv("GCFG_BEFORE"), nullptr);
}

}  // namespace
}  // namespace talmo::globalconfig
