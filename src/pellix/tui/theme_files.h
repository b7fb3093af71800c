// Theme files and the theme setting: resolving a setting ("auto", "dark", "light", a name or a
// path) to a built-in theme or a JSON theme file, reading such files, laying their overrides over
// a base theme, and listing the themes a picker can offer.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pellix/tui/terminal.h"
#include "pellix/tui/theme.h"

namespace pellix::tui {

// Per-token overrides of a SyntaxTheme; an absent entry leaves the field.
struct SyntaxThemeOverrides {
  std::optional<std::string> Keyword, KeywordConstant, KeywordDeclaration, KeywordNamespace,
      KeywordReserved, KeywordType, NameBuiltin, NameFunction, NameClass, NameDecorator,
      LiteralString, LiteralStringEscape, LiteralNumber, Comment, CommentPreproc, Operator,
      Punctuation, Text;
};

// Overrides of a theme file at one level. Palette indices and colour components are clamped to
// 0-255 when read, so no sequence is ever written with an index outside the palette.
struct ThemeOverrides {
  std::optional<int> FG, Muted, Accent;
  std::optional<TerminalColor> Background;
  std::optional<int> User;
  std::optional<TerminalColor> UserBubbleBG;
  std::optional<int> UserBubbleFG, Assistant, Tool, ToolOut, Error, Warning, Spinner;
  std::optional<int> ThinkingMax;     // "thinking_max"
  std::optional<int> ThinkingMaxAlt;  // "thinkingMax", used when "thinking_max" is absent
  std::optional<int> SelectionBG, SelectionFG;
  std::optional<std::vector<std::string>> SpinnerFrames, SpinnerMessages;
  std::optional<int> SpinnerIntervalMS;
  std::optional<std::string> SyntaxBaseStyle;
  std::optional<SyntaxThemeOverrides> Syntax;
};

struct ThemeFileColorModes {
  ThemeOverrides Base;  // the "colors" object itself
  ThemeOverrides Dark;
  ThemeOverrides Light;
  bool HasDark = false;
  bool HasLight = false;
};

struct ThemeFile {
  std::string Name;
  std::string Description;
  ThemeFileColorModes Colors;
  ThemeOverrides Overrides;  // top-level keys
};

// One entry of a theme picker.
struct ThemeOption {
  std::string Value;  // stored as the theme setting
  std::string Label;
  std::string Description;
  std::string Path;  // empty for built-ins
  bool Builtin = false;
};

// A loaded theme and its name. On failure `theme` is the base, `name` empty and `err` set.
struct LoadedTheme {
  Theme theme;
  std::string name;
  std::optional<base::Error> err;
};

LoadedTheme LoadThemeFromHome(const std::filesystem::path& home, std::string_view name, const Theme& base);
// The base from the terminal's background (PELLIX_THEME, then a background query, else dark).
LoadedTheme DetectThemeWithCustom(const std::filesystem::path& home, std::string_view name, Duration timeout);
LoadedTheme DetectThemeWithCustomTerminal(const std::filesystem::path& home, std::string_view name,
                                          Terminal* terminal, Duration timeout);

std::vector<ThemeOption> AvailableThemes(const std::filesystem::path& home);
// The option for a readable theme file; nothing when it cannot be read or parsed.
std::optional<ThemeOption> ThemeOptionFromFile(const std::string& path, std::string_view value,
                                               std::string_view source);
bool ThemeExists(const std::filesystem::path& home, std::string_view name);

// "" (detect), "builtin:dark", "builtin:light" or the path of an existing theme file.
base::Result<std::string> resolveThemePath(const std::filesystem::path& home, std::string_view name);
// The ".json" files (any case) of `dir` in name order; a missing directory gives none.
base::Result<std::vector<std::string>> themeFilesIn(const std::filesystem::path& dir);
base::Result<ThemeFile> parseThemeFile(std::string_view data);
Theme applyThemeOverrides(const Theme& theme, const ThemeOverrides& o);
SyntaxTheme applySyntaxOverrides(const SyntaxTheme& syntax, const SyntaxThemeOverrides& o);
// "#rrggbb" or "rrggbb" (blanks around allowed) as an RGB colour.
std::optional<TerminalColor> parseHexColor(std::string_view text);

}  // namespace pellix::tui
