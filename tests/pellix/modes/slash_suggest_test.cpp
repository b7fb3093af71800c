// The slash suggester's catalog, matching, paging and drawing, and the help block.
#include "pellix/modes/slash_suggest.h"

#include <gtest/gtest.h>

#include "harness.h"
#include "pellix/modes/commands.h"
#include "pellix/tools/sandbox.h"
#include "pellix/tui/styled.h"

namespace pellix::modes {
namespace {

using namespace testing;

std::vector<std::string> namesOf(const std::vector<slashCommand>& l) {
  std::vector<std::string> out;
  for (const auto& c : l) out.push_back(c.Header ? "#" + c.Name : c.Name);
  return out;
}

std::vector<std::string> plainSlashSuggest(const std::vector<std::string>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(tui::stripANSI(r));
  return out;
}

TEST(SlashCatalog, MatchesTheKnownCommands) {
  ASSERT_EQ(builtinSlashCommands().size(), builtinSlashNames().size());
  for (size_t i = 0; i < builtinSlashNames().size(); ++i) {
    EXPECT_EQ(builtinSlashCommands()[i].Name, builtinSlashNames()[i]);
  }
  EXPECT_EQ(keyBindings().size(), 13u);
}

TEST(SlashSuggest, SlashAloneListsTheApplicableBuiltinsThenExtensions) {
  slashSuggester s;
  s.SetExtra({{"/zap", "z"}, {"/deploy", "d"}});
  auto list = namesOf(s.matches("/"));
  ASSERT_EQ(list.size(), 21u);
  EXPECT_EQ(std::count(list.begin(), list.end(), "/unjail"), 0);
  EXPECT_EQ(std::count(list.begin(), list.end(), "/jail"), 1);
  EXPECT_EQ(std::vector<std::string>(list.end() - 3, list.end()),
            (std::vector<std::string>{"#extensions", "/deploy", "/zap"}));
  const auto rows = plainSlashSuggest(s.Render("/", 80, tui::DarkTheme()));
  // 18 commands, blank + header + blank, 2 commands, blank + hint + blank.
  ASSERT_EQ(rows.size(), 26u);
  // The name column is as wide as the longest name, "/reload-ext".
  const auto row = [](std::string_view name, std::string_view desc) {
    return "  " + std::string(name) + std::string(11 - name.size(), ' ') + "  " + std::string(desc);
  };
  const std::string first = row("/help", "show key bindings and commands");
  EXPECT_EQ(rows[0], first + std::string(80 - first.size(), ' '));  // highlighted, padded
  EXPECT_EQ(rows[1], row("/login", "log in via api key or subscription"));
  EXPECT_EQ(rows[18], "");
  std::string header = "── extensions ";
  for (int i = 0; i < 80 - 14; ++i) header += "─";
  EXPECT_EQ(rows[19], header);
  EXPECT_EQ(rows[20], "");
  EXPECT_EQ(rows[21], row("/deploy", "d"));
  EXPECT_EQ(rows[24], "  ↑/↓ navigate - tab complete - enter run");

  s.SetJailed(true);
  list = namesOf(s.matches("/"));
  EXPECT_EQ(std::count(list.begin(), list.end(), "/unjail"), 1);
  EXPECT_EQ(std::count(list.begin(), list.end(), "/jail"), 0);
}

TEST(SlashSuggest, Matching) {
  slashSuggester s;
  using V = std::vector<std::string>;
  EXPECT_EQ(namesOf(s.matches("/session")), (V{"/sessions", "/session"}));
  EXPECT_EQ(s.Selection("/session"), "/sessions");
  s.Render("/session", 80, tui::DarkTheme());
  s.Down();
  EXPECT_EQ(s.Selection("/session"), "/session");
  EXPECT_EQ(namesOf(s.matches("/model ")), V{"/model"});
  EXPECT_TRUE(s.matches("/model gpt").empty());
  EXPECT_TRUE(s.matches("/HELP").empty());
  EXPECT_TRUE(s.matches("help").empty());
  EXPECT_TRUE(s.matches("").empty());
  EXPECT_TRUE(s.matches("/cd").empty());  // runs, but is never offered
  // An extension command named like a built-in is left out, and its header with it.
  s.SetExtra({{"/help", "mine"}});
  EXPECT_EQ(namesOf(s.matches("/")).back(), "/exit");
  // The header stays only while an extension command matches.
  s.SetExtra({{"/deploy", "d"}});
  EXPECT_EQ(namesOf(s.matches("/d")), (V{"#extensions", "/deploy"}));
  EXPECT_EQ(namesOf(s.matches("/h")), V{"/help"});
  // The cursor never rests on the header.
  EXPECT_EQ(s.Selection("/d"), "/deploy");
}

TEST(SlashSuggest, MovingAndPaging) {
  slashSuggester s;
  const tui::Theme theme = tui::DarkTheme();
  s.Render("/", 80, theme);
  s.Up();
  EXPECT_EQ(s.Cursor(), 0);
  s.PageDown();
  EXPECT_EQ(s.Cursor(), 8);
  s.PageDown();
  EXPECT_EQ(s.Cursor(), 16);
  s.PageDown();
  EXPECT_EQ(s.Cursor(), 17);  // the last of 18 rows
  s.Down();
  EXPECT_EQ(s.Cursor(), 17);
  s.PageUp();
  s.PageUp();
  s.PageUp();
  EXPECT_EQ(s.Cursor(), 0);
  // A cursor left beyond the end of a shorter list is drawn and chosen on its last row.
  for (int i = 0; i < 10; ++i) s.Down();
  EXPECT_EQ(s.Selection("/s"), "/settings");  // the last of /sessions, /session, /study, /skills, /swarm, /settings
}

TEST(SlashSuggest, HeadersAreSkipped) {
  slashSuggester s;
  s.SetExtra({{"/ext", "e"}});
  const tui::Theme theme = tui::DarkTheme();
  // "/e" lists /exit, the header and /ext.
  s.Render("/e", 80, theme);
  s.Down();
  EXPECT_EQ(s.Selection("/e"), "/ext");
  s.Up();
  EXPECT_EQ(s.Selection("/e"), "/exit");
  s.PageDown();
  EXPECT_EQ(s.Selection("/e"), "/ext");
  // A narrow terminal turns the header into a plain rule.
  const auto rows = plainSlashSuggest(s.Render("/e", 12, theme));
  EXPECT_EQ(rows[2], "────────────");
}

TEST(HelpBlock, Layout) {
  const tui::Theme theme = tui::DarkTheme();
  const auto rows = renderHelpBlock(10, theme);
  ASSERT_EQ(rows.size(), 40u);
  EXPECT_EQ(tui::visibleWidth(rows.front()), 20);
  EXPECT_EQ(rows[38], frameRule(20, theme));
  EXPECT_EQ(rows[2], "\x1b[1mslash commands:\x1b[22m");
  // The key column is 23 wide: the longest key text, "shift+enter / alt+enter".
  const auto pad = [](std::string_view s, int n) { return std::string(s) + std::string(static_cast<size_t>(n), ' '); };
  EXPECT_EQ(rows[3], "  " + theme.FG256(theme.Accent, pad("/help", 18)) + "  " +
                         theme.FG256(theme.Muted, "show key bindings and commands"));
  const auto text = plainSlashSuggest(rows);
  EXPECT_EQ(text[13], "  " + pad("/jail", 18) + "  confine tools to the current directory");
  EXPECT_EQ(text[14].substr(0, 9), "  /unjail");
  EXPECT_EQ(text[23], "keys:");
  EXPECT_EQ(text[32], "  " + pad("alt+← / alt+→", 10) + "  jump one word back / forward");
}

// Through the session: Tab completes, Enter runs the highlighted command, Esc clears, and the
// session's sandbox and extensions feed the list.
TEST(SlashSuggestKeys, InTheSession) {
  InteractiveConfig cfg = loggedIn();
  cfg.Sandbox = std::make_shared<tools::Sandbox>("/tmp");
  Session t(std::move(cfg), 100, 40);
  std::vector<std::string> ran;
  t.s->hooks.runSlash = [&](const base::Context&, const std::string& line) {
    ran.push_back(line);
    return false;
  };
  t.s->hooks.extensionCommands = [] {
    return std::vector<InteractiveHooks::ExtCommand>{{"deployer", "deploy", "  "}};
  };
  t.Start();
  t.Keys("/hel\t");
  EXPECT_EQ(t.s->ed.Value(), "/help");
  t.Keys("\x1b[27;1;27~");
  EXPECT_EQ(t.s->ed.Value(), "");
  t.Keys("/de");
  t.Advance(50ms);
  EXPECT_NE(t.ScreenText().find("  /deploy     (deployer)"), std::string::npos);
  t.Keys("\x1b[B\r");  // the header is skipped, so Down stays on the only command
  EXPECT_EQ(ran, std::vector<std::string>{"/deploy"});
  t.s->cfg.Sandbox->Lock();
  t.Keys("/unj");
  t.Advance(50ms);
  EXPECT_NE(t.ScreenText().find("/unjail"), std::string::npos);
  t.Keys("\r");
  EXPECT_EQ(ran.back(), "/unjail");
  EXPECT_EQ(t.s->ed.Value(), "");
  t.Stop();
}

}  // namespace
}  // namespace pellix::modes
