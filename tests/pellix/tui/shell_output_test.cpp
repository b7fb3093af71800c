/*
 * Pins how raw shell output becomes styled transcript rows. The normalizer is fed single lines and
 * lists of lines and has to strip escapes and control bytes and expand tabs. The renderer is given
 * a finished transcript, and its rows are compared byte for byte, indent and colour codes
 * included.
 */
#include "pellix/tui/shell_output.h"

#include <gtest/gtest.h>

namespace pellix::tui {
namespace {

TEST(NormalizeBashOutput, Lines) {
  // Tabs fill up to the next multiple of eight columns, so "ab\tc" gets six blanks. A sequence cut
  // off by the end of the line is dropped whole.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"\x1b[31merror:\x1b[0m bad", "error: bad"},
      {"left\x1b[2Kright", "leftright"},
      {"\x1b]0;title\apre\x1b]2;t\x1b\\post", "prepost"},
      {"\x1b(Bok", "ok"},
      {"c1 \xc2\x9b" "2J", "c1 2J"},
      {"tail \x1b[38;5", "tail "},
      {"\tx", "        x"},
      {"ab\tc", "ab      c"},
      {"界\tx", "界      x"},  // the wide character counts two columns
      {"a\bb\x7f\x01" "c\x1f", "abc"},
      {"ok\xff\xfe!", "ok!"},
      {"é", "é"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeBashOutputLine(in), want) << in;

  EXPECT_EQ(normalizeBashOutputLines({}), std::vector<std::string>{""});
  // CR and LF each end a line, even side by side: "done\r\n" yields "done", an empty line between
  // the two and another after the LF.
  EXPECT_EQ(normalizeBashOutputLines({"10%\r50%\r100%", "done\r\n"}),
            (std::vector<std::string>{"10%", "50%", "100%", "done", "", ""}));
}

TEST(RenderBashResult, RolesAndWrapping) {
  const Theme& t = DarkTheme();
  auto row = [&](int role, std::string_view s) { return "    " + t.FG256(role, s); };
  const std::vector<std::string> transcript = {
      "$ make test", "\x1b[31mFAIL\x1b[0m x", "... [truncated at 5 lines]", "[exit 2] 1.2s", "", "  "};
  // The exit line is found and muted although blank rows follow it; those rows keep the role
  // passed in.
  EXPECT_EQ(renderBashResult(t, transcript, 80, t.Error),
            (std::vector<std::string>{row(t.Accent, "$ make test"), row(t.Error, "FAIL x"),
                                      row(t.Error, "... [truncated at 5 lines]"),
                                      row(t.Muted, "[exit 2] 1.2s"), row(t.Error, ""),
                                      row(t.Error, "  ")}));

  // No exit line at the end: nothing is muted; long lines wrap to width - 4 with an indent.
  EXPECT_EQ(renderBashResult(t, {"$ echo", "[exit 0]", "aaaa bbbb cc"}, 14, t.ToolOut),
            (std::vector<std::string>{row(t.Accent, "$ echo"), row(t.ToolOut, "[exit 0]"),
                                      row(t.ToolOut, "aaaa bbbb"), row(t.ToolOut, "    cc")}));
  // A first line without "$ " is ordinary output.
  EXPECT_EQ(renderBashResult(t, {"$x"}, 80, t.ToolOut),
            std::vector<std::string>{row(t.ToolOut, "$x")});
}

}  // namespace
}  // namespace pellix::tui
