/*
 * Follows a theme from its name to the finished colours. A name resolves to a built-in marker, a
 * file path or nothing; a file is parsed into optional overrides, which are laid over a base
 * theme, and a failure hands the base back with an error. The same files also feed the list of
 * themes to choose from. Each fixture test works in its own temporary home and current directory,
 * as both are searched for names.
 */
#include "pellix/tui/theme_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/fs.h"
#include "support/scoped_env.h"

namespace pellix::tui {
namespace {

namespace fs = std::filesystem;
using talmo::testsupport::ScopedEnv;

class ThemeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    home = tmp.path() / "home";
    fs::create_directories(home / "themes");
    cwd = tmp.path() / "cwd";
    fs::create_directories(cwd);
    // Bare names are looked up in the current directory first, so the tests need one whose
    // contents they control.
    env.Chdir(cwd);
  }
  static void Write(const fs::path& p, std::string_view body) {
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement
    // and can be read by the next.
    std::ofstream(p, std::ios::binary) << body;
  }
  fs::path Themes(std::string_view name) const { return home / "themes" / std::string(name); }

  talmo::base::fs::TempDir tmp{"talmo-themes"};
  // Members are destroyed in reverse order, so env goes before tmp, while the temporary directory
  // still exists.
  ScopedEnv env;
  fs::path home, cwd;
};

TEST_F(ThemeFiles, ResolveThemePath) {
  Write(Themes("ocean.json"), "{}");
  Write(Themes("rel.theme"), "{}");
  Write(cwd / "here", "{}");
  Write(cwd / "rel.theme", "{}");
  // Names are trimmed, and the keywords match in any case. An empty result means that no
  // particular theme is chosen and is not an error; "builtin:ocean" ends there too, although an
  // ocean file exists. A bare name found in the themes folder has ".json" added, while a match in
  // the current directory is returned as it was typed.
  struct Case {
    std::string name, want;
  } cases[] = {
      {"", ""},
      {"  Auto ", ""},
      {"SYSTEM", ""},
      {"default", ""},
      {"  Light ", "builtin:light"},
      {" DARK ", "builtin:dark"},
      {"builtin:ocean", ""},
      {"ocean", Themes("ocean.json").string()},
      {" ocean ", Themes("ocean.json").string()},
      {"here", "here"},  // a bare name is first looked for in the current directory
      {"rel.theme", "rel.theme"},
  };
  for (const auto& c : cases) {
    auto r = resolveThemePath(home, c.name);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.name;
  }
  // Both places held this file and the current directory won; with that copy gone, the one in the
  // themes folder is found.
  fs::remove(cwd / "rel.theme");
  EXPECT_EQ(*resolveThemePath(home, "rel.theme"), Themes("rel.theme").string());
  // An absolute path with an extension is only looked for where it says.
  EXPECT_FALSE(resolveThemePath(home, (tmp.path() / "x" / "ocean.json").string()));
  EXPECT_EQ(*resolveThemePath(home, Themes("ocean.json").string()), Themes("ocean.json").string());

  auto missing = resolveThemePath(home, " nope ");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "theme \"nope\" not found");
  EXPECT_TRUE(ThemeExists(home, "ocean"));
  EXPECT_TRUE(ThemeExists(home, "dark"));
  // "auto" resolves without an error, but to an empty path, and so does not count as an existing
  // theme.
  EXPECT_FALSE(ThemeExists(home, "auto"));
  EXPECT_FALSE(ThemeExists(home, "nope"));
}

TEST_F(ThemeFiles, LoadLaysLevelsInOrder) {
  // Levels go from general to specific, each overwriting the one before: fg goes from 1 to 10 and
  // then to 100 or 200, muted stops at 20, accent stays 3. A colour named at no level comes from
  // the base.
  Write(Themes("sea.json"), R"({
    "fg": 1, "muted": 2, "accent": 3,
    "colors": {"fg": 10, "muted": 20, "dark": {"fg": 100}, "light": {"fg": 200}},
    "description": "deep"
  })");
  auto dark = LoadThemeFromHome(home, "sea", DarkTheme());
  ASSERT_FALSE(dark.err);
  EXPECT_EQ(dark.name, "sea");  // no "name": the file's stem
  EXPECT_EQ(dark.theme.FG, 100);
  EXPECT_EQ(dark.theme.Muted, 20);
  EXPECT_EQ(dark.theme.Accent, 3);
  EXPECT_EQ(dark.theme.Tool, DarkTheme().Tool);
  // The base passed in decides whether the "dark" or the "light" block is applied.
  auto light = LoadThemeFromHome(home, "sea", LightTheme());
  EXPECT_EQ(light.theme.FG, 200);

  // Only a "dark" block: it applies over a light base too.
  Write(Themes("night.json"), R"({"name": "Night", "colors": {"dark": {"muted": 99}}})");
  auto night = LoadThemeFromHome(home, "night", LightTheme());
  EXPECT_EQ(night.name, "Night");
  EXPECT_EQ(night.theme.Muted, 99);
  EXPECT_EQ(night.theme.FG, LightTheme().FG);

  // Built-ins ignore the base.
  auto b = LoadThemeFromHome(home, "light", DarkTheme());
  EXPECT_EQ(b.name, "light");
  EXPECT_EQ(b.theme, LightTheme());
  // Automatic choice returns the base unchanged with an empty name and no error.
  auto detect = LoadThemeFromHome(home, "auto", LightTheme());
  EXPECT_EQ(detect.name, "");
  EXPECT_FALSE(detect.err);
  EXPECT_EQ(detect.theme, LightTheme());
}

TEST_F(ThemeFiles, OverrideKeysAndColourForms) {
  // Keys match in any case. Several values here are present but empty or of the wrong kind, to
  // tell apart those that count as absent from those that are taken.
  Write(Themes("all.json"), R"({
    "FG": 7, "Thinking_Max": 30, "thinkingMax": 31, "selection_bg": 17, "selection_fg": 18,
    "background": "#0a0B0c", "user_bubble_bg": {"mode": "ANSI", "index": 44},
    "spinner_frames": [], "spinner_messages": ["hm"], "spinner_interval_ms": 0,
    "syntax_base_style": "", "syntax": {"Keyword": "#ff0000 bold", "comment": 5, "text": "#eeeeee"}
  })");
  auto t = LoadThemeFromHome(home, "all", DarkTheme()).theme;
  EXPECT_EQ(t.FG, 7);
  // Both spellings are given, 30 and 31, and the one with the underscore wins.
  EXPECT_EQ(t.ThinkingMax, 30);
  EXPECT_EQ(t.SelectionBG, 17);
  EXPECT_EQ(t.SelectionFG, 18);
  EXPECT_EQ(t.Background, (TerminalColor{colorModeRGB, 0, 10, 11, 12}));
  EXPECT_EQ(t.UserBubbleBG, (TerminalColor{colorModeANSI, 44, 0, 0, 0}));
  // An empty frame list and an interval of 0 leave the base values in place, whereas the empty
  // base style below is taken as a real choice.
  EXPECT_EQ(t.SpinnerFrames, DarkTheme().SpinnerFrames);
  EXPECT_EQ(t.SpinnerMessages, std::vector<std::string>{"hm"});
  EXPECT_EQ(t.SpinnerIntervalMS, DarkTheme().SpinnerIntervalMS);
  EXPECT_EQ(t.SyntaxBaseStyle, "");
  EXPECT_EQ(t.Syntax.Keyword, "#ff0000 bold");
  // The number 5 is no style string, so this entry alone is skipped and its neighbours still
  // apply.
  EXPECT_EQ(t.Syntax.Comment, DarkTheme().Syntax.Comment);
  EXPECT_EQ(t.Syntax.Text, "#eeeeee");

  // Alone, the spelling without the underscore does count. A bare number as background is a
  // palette index.
  Write(Themes("alt.json"), R"({"thinkingMax": 31, "background": 235, "spinner_interval_ms": 50})");
  auto alt = LoadThemeFromHome(home, "alt", DarkTheme()).theme;
  EXPECT_EQ(alt.ThinkingMax, 31);
  EXPECT_EQ(alt.Background, (TerminalColor{colorMode256, 235, 0, 0, 0}));
  EXPECT_EQ(alt.SpinnerIntervalMS, 50);

  // The mode decides which fields are read: "truecolor" ignores the index, and a missing or empty
  // mode means the 256-colour palette. Numbers are clamped to 0 to 255, so 300 becomes 255 and -4
  // becomes 0. In a string the leading "#" is optional.
  struct Colour {
    std::string json;
    std::optional<TerminalColor> want;
  } colours[] = {
      {R"({"mode": "truecolor", "r": 1, "g": 2, "b": 3, "index": 9})", TerminalColor{colorModeRGB, 0, 1, 2, 3}},
      {R"({"mode": "", "index": 12})", TerminalColor{colorMode256, 12, 0, 0, 0}},
      {R"({"index": 12})", TerminalColor{colorMode256, 12, 0, 0, 0}},
      {R"({"mode": "xterm256", "index": 300})", TerminalColor{colorMode256, 255, 0, 0, 0}},
      {R"({"mode": "rgb", "r": -4, "g": 999, "b": 3})", TerminalColor{colorModeRGB, 0, 0, 255, 3}},
      {R"(" 0A0b0C ")", TerminalColor{colorModeRGB, 0, 10, 11, 12}},
      {R"(-7)", TerminalColor{colorMode256, 0, 0, 0, 0}},
      {R"({"mode": "hsl"})", std::nullopt},
      {R"("red")", std::nullopt},
      {R"("#12345")", std::nullopt},
      {R"(true)", std::nullopt},
      {R"(1.5)", std::nullopt},
  };
  for (const auto& c : colours) {
    auto file = parseThemeFile(R"({"background": )" + c.json + "}");
    // A colour that cannot be read does not fail the file; it only leaves the override unset.
    ASSERT_TRUE(file) << c.json;
    EXPECT_EQ(file->Overrides.Background, c.want) << c.json;
  }
}

// Bad values inside a theme never fail the file: a value of the wrong kind is skipped, a colour
// that does not parse ends its object, and palette numbers out of range are clamped.
TEST_F(ThemeFiles, BadValues) {
  Write(Themes("bad.json"), R"({
    "fg": "seven", "muted": 1.5, "accent": 4000, "user": -3, "tool": 12,
    "spinner_frames": "x", "syntax": [1],
    "colors": {"error": 9, "background": "crimson", "warning": 10},
    "selection_bg": 99999999999999999999
  })");
  auto loaded = LoadThemeFromHome(home, "bad", DarkTheme());
  ASSERT_FALSE(loaded.err) << loaded.err->Text();
  const Theme& t = loaded.theme;
  const Theme& d = DarkTheme();
  EXPECT_EQ(t.FG, d.FG);
  EXPECT_EQ(t.Muted, d.Muted);
  EXPECT_EQ(t.Accent, 255);
  EXPECT_EQ(t.User, 0);
  // This top-level value is applied although the "colors" object is broken off at its bad
  // background.
  EXPECT_EQ(t.Tool, 12);
  EXPECT_EQ(t.SpinnerFrames, d.SpinnerFrames);
  EXPECT_EQ(t.Syntax, d.Syntax);
  // Twenty digits do not fit a 64-bit integer, so the value is skipped and not clamped as 4000 is.
  EXPECT_EQ(t.SelectionBG, d.SelectionBG);
  EXPECT_EQ(t.Error, 9);  // read before the bad colour
  EXPECT_EQ(t.Background, d.Background);
  EXPECT_EQ(t.Warning, d.Warning);  // after it: not read
  EXPECT_EQ(sgrFG(t.Accent), "\x1b[38;5;255m");

  // These do fail the whole file: text that is not JSON, a top level that is no object, and a
  // wrong kind for "colors" or "name". An empty cause means that only the start of the message is
  // checked.
  struct Broken {
    std::string body, cause;
  } broken[] = {
      {"not json", "invalid character 'o' in literal null (expecting 'u')"},
      {R"({"colors": [1]})", ""},
      {R"({"name": 5})", ""},
      {R"([])", ""},
  };
  for (const auto& b : broken) {
    Write(Themes("broken.json"), b.body);
    auto r = LoadThemeFromHome(home, "broken", LightTheme());
    ASSERT_TRUE(r.err) << b.body;
    const std::string prefix = "parse theme " + Themes("broken.json").string() + ": ";
    EXPECT_EQ(r.err->Text().substr(0, prefix.size()), prefix) << b.body;
    if (!b.cause.empty()) {
      EXPECT_EQ(r.err->Text(), prefix + b.cause);
    }
    // The base must come back even on failure, so a caller always has a usable theme; the empty
    // name shows that none was loaded.
    EXPECT_EQ(r.theme, LightTheme());
    EXPECT_EQ(r.name, "");
  }
  auto missing = LoadThemeFromHome(home, "gone", LightTheme());
  ASSERT_TRUE(missing.err);
  EXPECT_EQ(missing.err->Text(), "theme \"gone\" not found");
  EXPECT_EQ(missing.theme, LightTheme());

  // The name ends like a theme file's, but a directory cannot be read as one.
  fs::create_directories(Themes("dir.json"));
  auto unreadable = LoadThemeFromHome(home, "dir", DarkTheme());
  EXPECT_TRUE(unreadable.err);
  EXPECT_EQ(unreadable.theme, DarkTheme());
}

TEST_F(ThemeFiles, AvailableThemes) {
  // A home that does not exist is no error; the three fixed entries remain.
  auto none = AvailableThemes(tmp.path() / "no-home");
  ASSERT_EQ(none.size(), 3u);
  EXPECT_EQ(none[0].Value, "auto");
  EXPECT_EQ(none[0].Description, "detect terminal background and use pellix defaults");
  EXPECT_EQ(none[1].Description, "built-in dark theme");
  EXPECT_EQ(none[2].Label, "light");
  EXPECT_TRUE(none[2].Builtin);

  Write(Themes("b.json"), R"({"description": "second"})");
  // Needs a file system that tells upper from lower case, as "a.JSON" and "a.json" must be two
  // files. They share the stem "a", and only the first in sorted order is listed.
  Write(Themes("a.JSON"), R"({"name": "Upper"})");
  Write(Themes("a.json"), R"({"description": "lower"})");
  Write(Themes("dark.json"), "{}");
  Write(Themes("broken.json"), "{");
  Write(Themes("notes.txt"), "{}");
  Write(Themes(".json"), "{}");
  fs::create_directories(Themes("folder.json"));
  auto list = AvailableThemes(home);
  // Three fixed entries plus a and b. The file called dark gives way to the built-in theme, and
  // the broken file is left out without an error.
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[3].Value, "a");
  // The label is the stem, although the file calls itself "Upper".
  EXPECT_EQ(list[3].Label, "a");
  EXPECT_EQ(list[3].Description, Themes("a.JSON").string());  // "a.JSON" sorts first
  EXPECT_EQ(list[3].Path, Themes("a.JSON").string());
  EXPECT_FALSE(list[3].Builtin);
  EXPECT_EQ(list[4].Value, "b");
  EXPECT_EQ(list[4].Description, "second");

  auto files = themeFilesIn(home / "themes");
  ASSERT_TRUE(files);
  // Six of the eight entries count here while the list above shows two, so finding files is much
  // less strict than listing themes.
  EXPECT_EQ(files->size(), 6u);
  EXPECT_TRUE(themeFilesIn(tmp.path() / "missing")->empty());
}

TEST_F(ThemeFiles, ThemeOptionFromFile) {
  const std::string path = Themes("ext.json").string();
  Write(path, R"({"name": "Ext Theme", "description": "warm"})");
  // The second argument becomes the value and the third names the source, which is put before the
  // file's own description.
  auto o = ThemeOptionFromFile(path, path, "extension sunny");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->Value, path);
  EXPECT_EQ(o->Label, "Ext Theme");
  EXPECT_EQ(o->Description, "from extension sunny — warm");
  EXPECT_EQ(o->Path, path);

  Write(path, "{}");
  // With no value given the stem is used, which also replaces a missing name as label. With
  // neither source nor description, the path describes the theme.
  o = ThemeOptionFromFile(path, "", "");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->Value, "ext");
  EXPECT_EQ(o->Label, "ext");
  EXPECT_EQ(o->Description, path);
  EXPECT_EQ(ThemeOptionFromFile(path, "", "x")->Description, "from x");

  EXPECT_FALSE(ThemeOptionFromFile(Themes("none.json").string(), "", ""));
  Write(path, "{");
  // A file that does not parse gives no option, just like one that does not exist.
  EXPECT_FALSE(ThemeOptionFromFile(path, "", ""));
}

TEST(ThemeOverrides, ApplySharesNothingWithTheFile) {
  ThemeOverrides o;
  o.SpinnerFrames = std::vector<std::string>{"a", "b"};
  o.Background = TerminalColor{colorModeRGB, 0, 1, 2, 3};
  // Only the alternate field is set, so it has to supply ThinkingMax.
  o.ThinkingMaxAlt = 40;
  Theme t = applyThemeOverrides(DarkTheme(), o);
  // Changing the overrides after applying them must not reach the theme, which therefore needs its
  // own copy of the list.
  o.SpinnerFrames->push_back("c");
  EXPECT_EQ(t.SpinnerFrames, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(t.ThinkingMax, 40);
  EXPECT_TRUE(t.Background);
  EXPECT_EQ(parseHexColor(" #FFfe00 "), (TerminalColor{colorModeRGB, 0, 255, 254, 0}));
  // At most one "#" is removed, so a second one is an invalid digit.
  EXPECT_FALSE(parseHexColor("##ffffff"));
  EXPECT_FALSE(parseHexColor("ffffg0"));
}

}  // namespace
}  // namespace pellix::tui
