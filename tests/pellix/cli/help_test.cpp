/*
 * Checks the text that WriteHelp and WriteModels put on a stream. Plain help is compared with
 * golden files at two widths, then probed line by line for the places where the layout changes,
 * and coloured help is checked for its escape sequences. The model table is compared whole, since
 * its column widths depend on the rows passed in. The tests share no state; each writes to a
 * string stream of its own.
 */
#include "pellix/cli/help.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/fs.h"
#include "support/tree_paths.h"

namespace pellix::cli {
namespace {

// A golden file that can't be read fails the test by name and yields an empty string, so the
// comparison that follows fails as well instead of crashing.
std::string Golden(const char* name) {
  auto text = talmo::base::fs::ReadFile(talmo::testsupport::SourceDir() / "tests/pellix/cli/testdata" / name);
  EXPECT_TRUE(text.has_value()) << name;
  return text.value_or("");
}

TEST(Help, PlainNarrowAndWide) {
  const std::pair<int, const char*> cases[] = {{96, "help_96.txt"}, {100, "help_100.txt"}};
  for (const auto& [width, golden] : cases) {
    std::ostringstream out;
    WriteHelp(out, "0.0.0", false, width);
    // Comparing inside EXPECT_TRUE makes a mismatch print the golden file's name rather than both
    // help texts in full.
    EXPECT_TRUE(out.str() == Golden(golden)) << golden;
    EXPECT_EQ(out.str().find('\x1b'), std::string::npos);
  }
}

TEST(Help, LabelColumnAndRuleFollowWidth) {
  auto line_of = [](int width, std::string_view label) {
    std::ostringstream out;
    WriteHelp(out, "0.0.0", false, width);
    std::istringstream in(out.str());
    for (std::string line; std::getline(in, line);) {
      // The label has to start the line after two blanks and be followed by a blank, so "--model"
      // can't match a longer option that begins the same way. If no line matches, the empty result
      // makes the caller's comparison fail.
      if (line.rfind("  " + std::string(label) + " ", 0) == 0) return line;
    }
    return std::string();
  };
  // The label column is 34, 40 or 46 characters; the description follows four blanks later.
  EXPECT_EQ(line_of(139, "--model").find("model id"), 2u + 40 + 4);
  // One column more moves the description from offset 46 to offset 52, so the widest layout begins
  // at exactly 140.
  EXPECT_EQ(line_of(140, "--model").find("model id"), 2u + 46 + 4);
  // A label longer than the column is not cut.
  EXPECT_EQ(line_of(100, "--reasoning"),
            "  --reasoning off|minimum|low|medium|high|xhigh|max    set thinking level on supported models");
  std::ostringstream narrow;
  // Width 30 is below the minimum for the rule, which stays at 40 characters. The rule is built by
  // appending a string because the character takes several bytes in UTF-8.
  WriteHelp(narrow, "0.0.0", false, 30);
  std::string rule;
  for (int i = 0; i < 40; ++i) rule += "─";
  EXPECT_NE(narrow.str().find("\n" + rule + "\n"), std::string::npos);
}

TEST(Help, Colours) {
  std::ostringstream out;
  WriteHelp(out, "1.2.3", true, 96);
  const std::string s = out.str();
  EXPECT_EQ(s.rfind("\n\x1b[38;5;117m▌ \x1b[0m\x1b[1m\x1b[38;5;117mpellix. yet another coding agent harness.\x1b[0m\x1b[22m\n", 0),
            0u);
  EXPECT_NE(s.find("\x1b[38;5;244mversion:\x1b[0m \x1b[38;5;253m1.2.3\x1b[0m\n"), std::string::npos);
  EXPECT_NE(s.find("  \x1b[38;5;253m--no-yolo\x1b[0m\n    \x1b[38;5;244mask before running every tool call\x1b[0m\n"),
            std::string::npos);
}

TEST(Models, Table) {
  using pellix::provider::Model;
  // The rows cover the source column's cases: a given source is printed as it is, a speculative
  // row without one prints "speculative", and a row with neither prints "catalog". The longest id,
  // 19 characters, sets the width of the id column.
  std::vector<Model> rows = {
      Model{.provider = "anthropic", .id = "claude-x", .display_name = "Claude X", .context_window = 200000,
            .max_output = 64000, .reasoning = true, .source = "catalog"},
      Model{.provider = "my-llm", .id = "a-rather-long-model", .display_name = "Mine", .context_window = 8192,
            .max_output = 0, .source = "user"},
      Model{.provider = "openai", .id = "gpt-z", .display_name = "GPT Z", .speculative = true},
      Model{.provider = "kimi", .id = "k", .display_name = "K"},
  };
  std::ostringstream out;
  WriteModels(out, rows);
  EXPECT_EQ(out.str(),
            "provider   model id              context   max-out  reasoning  source       name\n"
            "anthropic  claude-x               200000     64000     ✓      catalog      Claude X\n"
            "my-llm     a-rather-long-model      8192         0            user         Mine\n"
            "openai     gpt-z                       0         0            speculative  GPT Z\n"
            "kimi       k                           0         0            catalog      K\n");
}

}  // namespace
}  // namespace pellix::cli
