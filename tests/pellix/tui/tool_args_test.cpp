/*
 * Checks the one-line summary of a tool call's JSON arguments and the environment variable that
 * sets its width. Depending on the arguments, the summary is a path, a command or the re-encoded
 * JSON, cut to the width with dots.
 */
#include "pellix/tui/tool_args.h"

#include <gtest/gtest.h>

#include "pellix/tui/partial_json.h"
#include "support/scoped_env.h"

namespace pellix::tui {
namespace {

TEST(ShortArgs, Table) {
  // The expected cuts assume the default width of 60, so a value set in the caller's environment
  // must not leak in.
  talmo::testsupport::ScopedEnv env("PELLIX_TOOL_ARG_WIDTH", std::nullopt);
  const std::string p70(70, 'p');
  const std::string p60(60, 'q');
  // A read range ends at offset + limit - 1, so 10 and 20 give 10-29. The range survives the cut:
  // 49 path characters, three dots and ":100-199" make 60.
  struct Case {
    std::string tool, args, summary;
  } cases[] = {
      {"read", R"({"path":"a/b.txt","offset":10,"limit":20})", "a/b.txt:10-29"},
      {"Read", R"({"path":"a/b.txt","offset":10})", "a/b.txt:10-"},
      {"read", R"({"path":"a/b.txt"})", "a/b.txt"},
      {"read", R"({"path":"a/b.txt","offset":1})", "a/b.txt"},
      {"read", R"({"path":"a/b.txt","offset":" 10 ","limit":"20"})", "a/b.txt:10-29"},
      {"read", R"({"path":"a/b.txt","offset":0,"limit":5})", "a/b.txt:1-5"},
      {"read", R"({"path":"a/b.txt","offset":7.9,"limit":2})", "a/b.txt:7-8"},
      {"write", R"({"path":"a/b.txt","offset":10})", "a/b.txt"},
      {"bash", "{\"command\":\"echo a\\n  && echo\\tb\"}", "echo a && echo b"},
      {"edit", "{\"path\":\"" + p70 + "\"}", p70.substr(0, 57) + "..."},
      {"read", "{\"path\":\"" + p70 + "\",\"offset\":100,\"limit\":100}",
       p70.substr(0, 49) + "...:100-199"},
      {"x", R"({"path":"","command":"ls"})", R"({"command":"ls","path":""})"},
      {"x", R"({"path":5,"file_path":"f.go"})", "f.go"},
      {"grep", R"({"pattern":"a<b","glob":"*.go"})", R"({"glob":"*.go","pattern":"a\u003cb"})"},
      {"x", "not json", ""},
      {"x", "null", "null"},
      {"x", R"([1, 2.50, 1e21, 12345678901234567890])", "[1,2.5,1e+21,12345678901234567000]"},
      {"x", "{\"q\":\"" + p60 + "\"}", ("{\"q\":\"" + p60).substr(0, 57) + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(ShortArgs(c.tool, c.args), c.summary) << c.args;
}

TEST(ShortArgs, WidthSetting) {
  // Whole numbers from 20 to 500 are accepted, with blanks around them allowed; the other values
  // here fall back to 60.
  struct Case {
    std::optional<std::string> value;
    int width;
  } cases[] = {{std::nullopt, 60}, {"", 60}, {"19", 60}, {"501", 60}, {"20", 20},
               {" 500 ", 500},     {"3x", 60}};
  for (const auto& c : cases) {
    talmo::testsupport::ScopedEnv env("PELLIX_TOOL_ARG_WIDTH", c.value);
    EXPECT_EQ(toolArgWidth(), c.width) << c.value.value_or("unset");
  }
  talmo::testsupport::ScopedEnv env("PELLIX_TOOL_ARG_WIDTH", "20");
  // The dots count towards the width: 17 characters and three dots make 20.
  EXPECT_EQ(ShortArgs("bash", R"({"command":"0123456789012345678901234"})"),
            "01234567890123456...");
}

}  // namespace
}  // namespace pellix::tui
