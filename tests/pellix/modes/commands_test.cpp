/*
 * Pins down how submitted editor text is sorted and rewritten: slash commands, shell escapes and
 * file chips, then payload errors, shell output colours and the filtering of condensing notes. The
 * tests share no state, and each passes literal text to a free function and compares the whole
 * result.
 */
#include "pellix/modes/commands.h"

#include <gtest/gtest.h>

#include "pellix/tui/theme.h"

namespace pellix::modes {
namespace {

TEST(SubmittedLine, SlashTests) {
  struct Case {
    std::string text;
    bool looks;
    bool known;
  };
  // A name holding a slash or a dot, as in /usr/bin, is ordinary text. /helpme looks like a
  // command yet is unknown, since the whole word must match and not its /help prefix.
  for (const Case& c : std::vector<Case>{
           {"/help", true, true},
           {"  /model gpt  ", true, true},
           {"/reload-ext foo", true, true},
           {"/cd ..", true, true},
           {"/jail", true, true},
           {"/unjail", true, true},
           {"/", false, false},
           {"/ help", false, false},
           {"/usr/bin", false, false},
           {"/a.b", false, false},
           {"/deploy_now now", true, false},
           {"/helpme", true, false},
           {"hello /help", false, false},
       }) {
    EXPECT_EQ(looksLikeSlashCommand(c.text), c.looks) << c.text;
    EXPECT_EQ(isKnownSlashCommand(c.text), c.known) << c.text;
  }
  // Adding or removing a built-in command means changing this count too.
  EXPECT_EQ(builtinSlashNames().size(), 19u);
}

TEST(SubmittedLine, ShellEscape) {
  EXPECT_EQ(shellEscapeCommand("!ls -la"), "ls -la");
  EXPECT_EQ(shellEscapeCommand(" \t!  ls -la  "), "ls -la");
  EXPECT_EQ(shellEscapeCommand("!"), std::nullopt);
  EXPECT_EQ(shellEscapeCommand("!   "), std::nullopt);
  EXPECT_EQ(shellEscapeCommand("say !ls"), std::nullopt);
}

TEST(SubmittedLine, FileChips) {
  EXPECT_EQ(expandFileChips("see [file:src/a.cpp] and [dir:docs/]", "/w"), "see /w/src/a.cpp and /w/docs");
  // The path is joined to the directory and then normalised: /w/p/../x/./y.txt becomes /w/x/y.txt.
  EXPECT_EQ(expandFileChips("[file:../x/./y.txt]", "/w/p"), "/w/x/y.txt");
  // The editor's own numbered placeholders stay; so do unclosed or empty chips.
  EXPECT_EQ(expandFileChips("[file:1:paste] [file:] [dir:a", "/w"), "[file:1:paste] [file:] [dir:a");
  EXPECT_EQ(expandFileChips("[[file:a]]", "/w"), "[/w/a]");
}

TEST(SubmittedLine, TooLargeErrors) {
  for (const char* yes : {"HTTP 413 from upstream", "status 413", "413 Request Entity Too Large", "Payload Too Large",
                          "provider: request entity too large"}) {
    EXPECT_TRUE(isPayloadTooLargeError(yes)) << yes;
  }
  // The digits 413 alone do not decide it: after an equals sign or inside x413 they are refused.
  for (const char* no : {"", "code=413", "x413 y", "rate limited (429)"}) EXPECT_FALSE(isPayloadTooLargeError(no)) << no;
}

TEST(SubmittedLine, ShellBlockColours) {
  // Three different colour numbers let the escape codes below show which theme field was used.
  tui::Theme th;
  th.Tool = 1;
  th.Error = 2;
  th.Muted = 3;
  const auto ok = renderShellBlock("$ echo hi\nhi\n[exit 0]  Took 0.0s\n\n", false, th);
  EXPECT_EQ(ok, (std::vector<std::string>{"\x1b[38;5;1m$ echo hi\x1b[0m", "\x1b[38;5;1mhi\x1b[0m",
                                          "\x1b[38;5;3m[exit 0]  Took 0.0s\x1b[0m"}));
  // The error flag recolours the output, but a status row stays muted even when indented.
  const auto bad = renderShellBlock("  [cancelled]\nboom", true, th);
  EXPECT_EQ(bad, (std::vector<std::string>{"\x1b[38;5;3m  [cancelled]\x1b[0m", "\x1b[38;5;2mboom\x1b[0m"}));
  EXPECT_EQ(renderShellBlock("", false, th), std::vector<std::string>{"\x1b[38;5;1m\x1b[0m"});
}

TEST(SubmittedLine, AutoCompactNotesGo) {
  EXPECT_EQ(stripAutoCompactNotes({"a", "  ⚠ condensing history x", "b"}), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace pellix::modes
