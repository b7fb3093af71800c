// The harness's colour theme: every colour role of the transcript, input block, status line and
// selections, the spinner, and the syntax colours; plus the SGR wrappers that paint with them.
// A Theme is a plain value: copied freely, never changed by its operations.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellix::tui {

enum terminalColorMode : int {
  colorMode256 = 0,   // palette index in Index
  colorModeANSI = 1,  // raw SGR background code in Index (40-47, 100-107)
  colorModeRGB = 2,   // 24-bit colour in R, G, B
};

struct TerminalColor {
  int Mode = colorMode256;  // any other value is treated as colorMode256
  int Index = 0;
  int R = 0, G = 0, B = 0;
  bool operator==(const TerminalColor&) const = default;
};

// Style entries in the highlighter's notation ("#rrggbb", optionally " bold" or " italic"); an
// empty entry keeps the base style's colour for that token class.
struct SyntaxTheme {
  std::string Keyword, KeywordConstant, KeywordDeclaration, KeywordNamespace, KeywordReserved,
      KeywordType, NameBuiltin, NameFunction, NameClass, NameDecorator, LiteralString,
      LiteralStringEscape, LiteralNumber, Comment, CommentPreproc, Operator, Punctuation, Text;
  bool operator==(const SyntaxTheme&) const = default;
};

struct Theme {
  int FG = 0;
  int Muted = 0;
  int Accent = 0;
  std::optional<TerminalColor> Background;  // absent: the terminal's own background
  int User = 0;
  TerminalColor UserBubbleBG;
  int UserBubbleFG = 0;
  int Assistant = 0;
  int Tool = 0;
  int ToolOut = 0;
  int Error = 0;
  int Warning = 0;
  int Spinner = 0;
  int ThinkingMax = 0;
  int SelectionBG = 0;
  int SelectionFG = 0;
  std::vector<std::string> SpinnerFrames;
  std::vector<std::string> SpinnerMessages;
  int SpinnerIntervalMS = 0;
  std::string SyntaxBaseStyle;
  SyntaxTheme Syntax;

  bool operator==(const Theme&) const = default;

  // Each returns text; nothing is written to the terminal. "reset" is ESC[0m.
  std::string FG256(int n, std::string_view s) const;   // ESC[38;5;nm s reset
  std::string BG256(int n, std::string_view s) const;   // ESC[48;5;nm s reset
  std::string BG(const TerminalColor& c, std::string_view s) const;
  std::string AccentBar(int n) const;                   // coloured "▌ "
  std::string SelectionStyle() const;                   // fg + bg, no reset
  std::string SelectionStyleFG(int n) const;            // fg n + selection bg, no reset
  std::string Highlight(std::string_view s) const;
  std::string PadHighlight(std::string_view s, int w) const;
  std::string BackgroundStyle() const;
  std::string UserBubble(std::string_view s, int w) const;
  std::string UserBubbleRow(std::string_view s, int w) const;

  // The code as lines coloured with the syntax colours for `language`; the code's own lines,
  // uncoloured, when no lexer knows the language. Never fails; results are cached process-wide
  // (defined in highlight.cpp).
  std::vector<std::string> HighlightCode(std::string_view code, std::string_view language) const;
};

// The built-in themes. Both share the default spinner frames, messages and syntax colours.
const Theme& DarkTheme();
const Theme& LightTheme();
const std::vector<std::string>& defaultSpinnerFrames();
const std::vector<std::string>& defaultSpinnerMessages();
const SyntaxTheme& defaultSyntaxTheme();

inline constexpr std::string_view kReset = "\x1b[0m";

// Decimal form of palette indices, SGR codes, RGB components and cursor positions. Negative
// values are written as 0 (no terminal accepts them); large ones in full.
void appendItoa(std::string& out, int n);
std::string itoa(int n);

std::string sgrBGColor(const TerminalColor& c);
std::string sgrFG(int n);
std::string sgrBG(int n);

// True exactly when FG, SelectionBG and SelectionFG are the built-in light theme's.
bool IsLightTheme(const Theme& t);
inline bool isLightTheme(const Theme& t) { return IsLightTheme(t); }

// `s` followed by blanks up to display width `w` (a wider `s` is kept whole).
std::string padRight(std::string_view s, int w);

}  // namespace pellix::tui
