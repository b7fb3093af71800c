/*
 * Builds the escape-sequence strings that colour text, and holds the two built-in themes with
 * their spinner and syntax defaults. The Theme operations join an opening sequence from the sgr
 * helpers, the text and usually kReset, and return the result without writing it anywhere. Numbers
 * go through appendItoa, and widths are made up by padRight before the closing reset. DarkTheme
 * and LightTheme are each built once by MakeTheme on first use and then shared as constants, so
 * callers copy one before changing it.
 */
#include "pellix/tui/theme.h"

#include "pellix/tui/styled.h"

namespace pellix::tui {

// Digits come out lowest first, so they are gathered in buf and then pushed in reverse: 253 is
// stored as 3, 5, 2 and written as "253". Twelve places are enough, as the largest 32-bit int has
// ten digits.
void appendItoa(std::string& out, int n) {
  if (n <= 0) {
    out.push_back('0');
    return;
  }
  char buf[12];
  int len = 0;
  while (n > 0) {
    buf[len++] = static_cast<char>('0' + n % 10);
    n /= 10;
  }
  while (len > 0) out.push_back(buf[--len]);
}

std::string itoa(int n) {
  std::string out;
  appendItoa(out, n);
  return out;
}

namespace {

std::string Wrap(std::string_view open_prefix, int n, std::string_view s) {
  std::string out;
  // The 16 spare bytes cover a seven-byte prefix, three digits, the "m" and the four-byte reset,
  // 15 in all, so a palette index needs no second allocation.
  out.reserve(s.size() + 16);
  out += open_prefix;
  appendItoa(out, n);
  out.push_back('m');
  out += s;
  out += kReset;
  return out;
}

// Background is left unset, so both built-in themes keep the terminal's own background. Only the
// colour numbers depend on `light`.
Theme MakeTheme(bool light) {
  Theme t;
  t.FG = light ? 236 : 253;
  t.Muted = 244;
  t.Accent = light ? 33 : 111;
  t.User = light ? 94 : 180;
  t.UserBubbleBG = light ? TerminalColor{colorMode256, 254, 0, 0, 0}
                         : TerminalColor{colorModeRGB, 0, 66, 69, 75};
  t.UserBubbleFG = light ? 240 : 248;
  t.Assistant = light ? 31 : 117;
  t.Tool = light ? 28 : 114;
  t.ToolOut = light ? 240 : 245;
  t.Error = light ? 160 : 203;
  t.Warning = light ? 166 : 214;
  t.Spinner = light ? 91 : 183;
  t.ThinkingMax = light ? 127 : 207;
  t.SelectionBG = light ? 153 : 24;
  t.SelectionFG = light ? 232 : 231;
  t.SpinnerFrames = defaultSpinnerFrames();
  t.SpinnerMessages = defaultSpinnerMessages();
  t.SpinnerIntervalMS = 80;
  t.SyntaxBaseStyle = "monokai";
  t.Syntax = defaultSyntaxTheme();
  return t;
}

}  // namespace

std::string sgrFG(int n) {
  std::string out = "\x1b[38;5;";
  appendItoa(out, n);
  out.push_back('m');
  return out;
}

std::string sgrBG(int n) {
  std::string out = "\x1b[48;5;";
  appendItoa(out, n);
  out.push_back('m');
  return out;
}

std::string sgrBGColor(const TerminalColor& c) {
  std::string out = "\x1b[";
  switch (c.Mode) {
    case colorModeANSI:
      // The index is itself the SGR code here, so 44 gives ESC[44m, while the default branch would
      // give ESC[48;5;44m.
      appendItoa(out, c.Index);
      break;
    case colorModeRGB:
      out += "48;2;";
      appendItoa(out, c.R);
      out.push_back(';');
      appendItoa(out, c.G);
      out.push_back(';');
      appendItoa(out, c.B);
      break;
    default:
      out += "48;5;";
      appendItoa(out, c.Index);
      break;
  }
  out.push_back('m');
  return out;
}

std::string padRight(std::string_view s, int w) {
  std::string out(s);
  // Width is counted in cells, not bytes: "▌ " is four bytes but takes two cells.
  const int have = visibleWidth(s);
  if (have < w) out.append(static_cast<size_t>(w - have), ' ');
  return out;
}

std::string Theme::FG256(int n, std::string_view s) const { return Wrap("\x1b[38;5;", n, s); }
std::string Theme::BG256(int n, std::string_view s) const { return Wrap("\x1b[48;5;", n, s); }

std::string Theme::BG(const TerminalColor& c, std::string_view s) const {
  std::string out = sgrBGColor(c);
  out += s;
  out += kReset;
  return out;
}

std::string Theme::AccentBar(int n) const { return Wrap("\x1b[38;5;", n, "▌ "); }

std::string Theme::SelectionStyle() const { return SelectionStyleFG(SelectionFG); }

std::string Theme::SelectionStyleFG(int n) const { return sgrFG(n) + sgrBG(SelectionBG); }

std::string Theme::Highlight(std::string_view s) const {
  std::string out = SelectionStyle();
  out += s;
  out += kReset;
  return out;
}

std::string Theme::PadHighlight(std::string_view s, int w) const {
  // Padding comes before colouring so that the blanks also get the selection background.
  return Highlight(padRight(s, w));
}

std::string Theme::BackgroundStyle() const {
  return Background ? sgrBGColor(*Background) : std::string();
}

std::string Theme::UserBubble(std::string_view s, int w) const {
  // Both colours stay open across the text and its padding, so a reset inside `s` would end the
  // bubble's colours early.
  std::string out = sgrFG(UserBubbleFG);
  out += sgrBGColor(UserBubbleBG);
  out += padRight(s, w);
  out += kReset;
  return out;
}

std::string Theme::UserBubbleRow(std::string_view s, int w) const {
  std::string out = Wrap("\x1b[38;5;", Assistant, "▌ ");
  // The bar takes two cells, so a row of 80 leaves 78 for the bubble. The bubble width never goes
  // below 1, which makes the row at least three cells wide even for a smaller `w`.
  out += UserBubble(s, w - 2 < 1 ? 1 : w - 2);
  return out;
}

const std::vector<std::string>& defaultSpinnerFrames() {
  static const std::vector<std::string> frames = {"⠋", "⠙", "⠚", "⠞", "⠖",
                                                  "⠦", "⠴", "⠲", "⠳", "⠓"};
  return frames;
}

const std::vector<std::string>& defaultSpinnerMessages() {
  static const std::vector<std::string> messages = {
      "thinking",
      "reticulating splines",
      "bribing the tokenizer",
      "asking the rubber duck",
      "summoning daemons",
      "consulting the oracle",
      "herding tokens",
      "compiling excuses",
      "poking the model",
      "negotiating with rate limits",
      "picking a fight with syntax",
      "reading between the bits",
      "tasting the semicolons",
      "pretending to understand the code",
      "petting the cache",
      "drafting clever replies",
      "warming up the GPU choir",
      "arguing with a stack trace",
      "googling the answer (not really)",
      "rewriting history",
      "every draft is a stone in the work",
      "bringing order to the unhewn",
      "finding the load-bearing measure",
      "where clarity grows, work grows lighter",
      "every correction serves the work",
  };
  return messages;
}

const SyntaxTheme& defaultSyntaxTheme() {
  static const SyntaxTheme syntax = {
      .Keyword = "#81a1c1 bold",
      .KeywordConstant = "#81a1c1",
      .KeywordDeclaration = "#81a1c1",
      .KeywordNamespace = "#81a1c1",
      .KeywordReserved = "#81a1c1 bold",
      .KeywordType = "#88c0d0",
      .NameBuiltin = "#88c0d0",
      .NameFunction = "#8fbcbb",
      .NameClass = "#a3be8c bold",
      .NameDecorator = "#b48ead",
      .LiteralString = "#a3be8c",
      .LiteralStringEscape = "#bf616a",
      .LiteralNumber = "#d08770",
      .Comment = "#616e88 italic",
      .CommentPreproc = "#b48ead",
      .Operator = "#eceff4",
      .Punctuation = "#d8dee9",
      .Text = "#e5e9f0",
  };
  return syntax;
}

const Theme& DarkTheme() {
  // Initialised on the first call, and safely so when several threads arrive together; the
  // reference stays valid until the process exits.
  static const Theme theme = MakeTheme(false);
  return theme;
}

const Theme& LightTheme() {
  static const Theme theme = MakeTheme(true);
  return theme;
}

bool IsLightTheme(const Theme& t) {
  // A light theme with another accent still counts as light, but one whose FG is moved from 236
  // does not. LoadThemeFromHome uses this to choose between a file's light and dark colours.
  const Theme& light = LightTheme();
  return t.FG == light.FG && t.SelectionBG == light.SelectionBG &&
         t.SelectionFG == light.SelectionFG;
}

}  // namespace pellix::tui
