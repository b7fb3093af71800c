// The command of a prompt that a current release draws in a box, read from the screen rows with
// that CLI's own geometry: its gutter, the box's width and how it wraps a long line. Each CLI
// draws a wrapped row and a new line of the command alike (the same gutter or indent), so a row
// is read as ending a line only where the CLI could not have wrapped it; where it could have, two
// commands draw the same rows and the prompt is refused.
#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "base/term.h"
#include "base/text.h"
#include "ptydetect/forms.h"
#include "ptydetect/characters.h"
#include "ptydetect/screen.h"

namespace talmo::ptydetect {
namespace {

constexpr std::string_view kClaudeBox = "Claude Bash command confirmation";
constexpr std::string_view kCodexBox = "Codex command run approval";
constexpr std::string_view kOpencodeBox = "OpenCode shell command permission";
constexpr std::string_view kClaudeGutter = " │";
// Columns of claude's box beside a command row's text: its gutter " │ " and one on the right.
constexpr int kClaudeMargins = 4;
// claude draws a one-line command behind its gutter when it is wider than it draws alone, whatever
// the screen's width: measured, the widest drawn alone (wrapped at 60 columns) took 73 columns,
// the narrowest behind the gutter 81.
constexpr int kClaudePlainMost = 73;
constexpr int kClaudeGutterLeast = 81;
constexpr std::string_view kOpencodeGutter = "  ┃";
// opencode shows at most this many rows of a command, and no mark that more are hidden; fewer
// when its keys' hint takes a row of its own under the buttons (a narrow screen).
constexpr int kOpencodeRows = 7;
constexpr int kOpencodeNarrowRows = 5;
// Columns left of the command in opencode's box ("  ┃  "); its right edge is forms::OpencodeBoxEdge.
constexpr int kOpencodeLeft = 5;

std::string lower(std::string_view s) { return base::text::ToLower(base::text::TrimSpace(s)); }

// The row's text up to column `col` (a character straddling it left out), and whether anything
// but blanks stands from there to column `to`.
std::string upToColumn(std::string_view row, int col, int to, bool& more) {
  int w = 0;
  size_t i = 0;
  while (i < row.size()) {
    size_t n = 1;
    const char32_t r = base::text::DecodeRune(row.substr(i), &n);
    const int cw = base::term::RuneWidth(r);
    if (w + cw > col) break;
    w += cw;
    i += std::max<size_t>(n, 1);
  }
  std::string_view rest = row.substr(i);
  more = false;
  for (size_t k = 0, c = static_cast<size_t>(w); k < rest.size() && c < static_cast<size_t>(to); ++k, ++c) {
    if (rest[k] != ' ') more = true;
  }
  return std::string(row.substr(0, i));
}

// The first word of a row and the blanks before it.
std::string_view firstWord(std::string_view row) {
  size_t i = row.find_first_not_of(' ');
  if (i == std::string_view::npos) return row;
  size_t end = row.find(' ', i);
  return row.substr(0, end == std::string_view::npos ? row.size() : end);
}

// Whether a row's last character takes two columns.
bool endsWide(std::string_view row) {
  size_t at = row.size();
  while (at > 0 && (static_cast<unsigned char>(row[at - 1]) & 0xC0) == 0x80) --at;
  if (at == 0) return false;
  size_t n = 1;
  return base::term::RuneWidth(base::text::DecodeRune(row.substr(at - 1), &n)) > 1;
}

// How a CLI joins a row it wrapped to the next one.
enum class Wrap {
  kCarried,  // the blank at a wrap starts the next row (claude): the rows join as they stand
  kDropped,  // the blank at a wrap is dropped (codex, opencode); a word longer than a row is cut
};

// Every command that could have drawn rows `rows` (each row's command text), whose rows are at
// most `width` columns; `slack`: columns the CLI may have wanted beyond a word (the blank it
// drops, the one it keeps after a word). A row is read as ending a line where the CLI could not
// have wrapped it (the next row's first word would have fitted on it); elsewhere it is read both
// ways. Empty with `why` set when a row is wider than the box or there are more than
// kMaxReadings readings.
std::vector<std::string> readLines(const std::vector<std::string>& rows, int width, int slack, Wrap wrap,
                                   std::string& why) {
  if (rows.empty()) return {std::string()};
  // What may stand between each row and the next.
  std::vector<std::vector<std::string_view>> gaps;
  for (size_t i = 0; i < rows.size(); ++i) {
    const int w = base::term::StringWidth(rows[i]);
    if (width > 0 && w > width) {
      why = "a row of the command is wider than this CLI's box";
      return {};
    }
    if (i == 0) continue;
    std::vector<std::string_view>& joins = gaps.emplace_back();
    {
      const std::string& prev = rows[i - 1];
      const int prevWidth = base::term::StringWidth(prev);
      const int next = base::term::StringWidth(firstWord(rows[i]));
      joins.push_back("\n");
      // A wrapped row and the row it wrapped into both hold text.
      const bool mayWrap = width <= 0 || prevWidth + next + slack > width;
      if (mayWrap && !prev.empty() && !rows[i].empty()) {
        if (wrap == Wrap::kCarried) {
          joins.push_back("");
        } else {
          if (rows[i].front() != ' ') joins.push_back(" ");
          // A word cut at the box's edge (a wide character that did not fit leaves one column;
          // a word longer than a row starts a row of its own, so the row holds no blank),
          // opencode's break after a hyphen, or a break beside a wide character (which needs no
          // blank to break at).
          size_t n = 1;
          const int firstWidth = base::term::RuneWidth(base::text::DecodeRune(rows[i], &n));
          const bool cut = prevWidth + firstWidth > width && prev.find(' ') == std::string::npos;
          // A blank at the very edge is kept, starting the next row (as claude carries it).
          const bool carried = rows[i].front() == ' ';
          if (width <= 0 || cut || carried || prev.back() == '-' || firstWidth > 1 || endsWide(prev)) {
            joins.push_back("");
          }
        }
      }
    }
  }
  std::vector<std::string> out = forms::RowReadings(rows, gaps, kMaxReadings);
  if (out.empty()) {
    why = fmt::format(
        "the command's rows can be read as more than {} commands (rows this CLI may have wrapped or ended a line "
        "at): answer this prompt yourself, or have the agent run the command from a script file",
        kMaxReadings);
  }
  return out;
}

void refuse(PromptAction& p, std::string why) {
  p.Context.erase("command");
  p.Readings.clear();
  p.YesKeys.clear();
  p.Refusal = std::move(why);
}

// A command as the request carries it: the blanks before its first row's text are the box's; an
// empty first line is the command's. Empty when it shows nothing.
std::string asRequested(std::string_view cmd) {
  if (base::text::TrimSpace(cmd).empty()) return {};
  while (!cmd.empty() && cmd.front() == ' ') cmd.remove_prefix(1);
  while (!cmd.empty() && (cmd.back() == ' ' || cmd.back() == '\n')) cmd.remove_suffix(1);
  return std::string(cmd);
}

// How a CLI draws a tab in its command box, as its recordings show (codex draws none: its
// option row tells, see readCodex).
enum class Tab {
  kTwoBlanks,  // opencode: two blanks wherever it stands
  kToStop,     // claude: blanks up to the next multiple of 8 columns of the command's line
};
constexpr int kTabStop = 8;

// Every text of blanks and tabs that draws as `width` blanks starting at column `col`, appended
// to each of `heads`; false when they would be more than kMaxReadings.
bool blankReadings(std::vector<std::string>& heads, int col, int width, Tab tab) {
  std::vector<std::string> ways;
  std::function<bool(int, std::string&)> walk = [&](int at, std::string& text) {
    if (at == col + width) {
      ways.push_back(text);
      return ways.size() * heads.size() <= kMaxReadings;
    }
    for (const char c : {' ', '\t'}) {
      const int next = c == ' ' ? at + 1 : tab == Tab::kTwoBlanks ? at + 2 : (at / kTabStop + 1) * kTabStop;
      if (next > col + width) continue;
      text.push_back(c);
      const bool fits = walk(next, text);
      text.pop_back();
      if (!fits) return false;
    }
    return true;
  };
  std::string text;
  if (!walk(col, text)) return false;
  std::vector<std::string> out;
  for (const auto& h : heads) {
    for (const auto& w : ways) out.push_back(h + w);
  }
  heads = std::move(out);
  return true;
}

// Every command the CLI would draw as `cmd` (a reading of its rows), its blanks read as blanks or
// tabs as the CLI draws a tab; columns count from each line's start. The blanks before the first
// line's text are not asked (a request's command starts at its text). False past kMaxReadings.
bool tabReadings(std::string_view cmd, Tab tab, std::vector<std::string>& out) {
  std::vector<std::string> heads{std::string()};
  int col = 0;
  bool leading = true;
  for (size_t i = 0; i < cmd.size();) {
    if (cmd[i] == ' ') {
      size_t j = i;
      while (j < cmd.size() && cmd[j] == ' ') ++j;
      const int width = static_cast<int>(j - i);
      // Blanks that end a line are not drawn as anything else than blanks would be (nothing).
      const bool ends = j == cmd.size() || cmd[j] == '\n';
      if (leading || ends) {
        for (auto& h : heads) h.append(j - i, ' ');
      } else if (!blankReadings(heads, col, width, tab)) {
        return false;
      }
      col += width;
      i = j;
      continue;
    }
    size_t n = 1;
    const char32_t r = base::text::DecodeRune(cmd.substr(i), &n);
    n = std::max<size_t>(n, 1);
    leading = false;
    col = r == '\n' ? 0 : col + base::term::RuneWidth(r);
    for (auto& h : heads) h.append(cmd.substr(i, n));
    i += n;
  }
  for (auto& h : heads) {
    if (std::find(out.begin(), out.end(), h) == out.end()) out.push_back(std::move(h));
  }
  return out.size() <= kMaxReadings;
}

constexpr const char* kTabLike =
    "the command's blanks could be tabs (this CLI draws a tab as blanks), read so it is more than 8 commands: answer "
    "this prompt yourself, or have the agent run the command from a script file";

// The prompt names what its rows read as: one reading is its command; several are asked each.
// `skip` drops from the command's text what the box draws before it (codex's and opencode's "$");
// `tab`: how the CLI draws a tab, when it draws one as blanks (each reading is then also read with
// tabs for its blanks); `doubt` gives why a reading cannot be asked as it reads (empty: it can).
void setReadings(PromptAction& p, const std::vector<std::string>& readings, size_t skip, std::optional<Tab> tab,
                 const std::function<std::string(std::string_view)>& doubt) {
  std::vector<std::string> asked;
  for (const auto& r : readings) {
    const std::string_view drawn = std::string_view(r).substr(std::min(skip, r.size()));
    std::vector<std::string> texts;
    if (!tab) {
      texts.emplace_back(drawn);
    } else if (!tabReadings(drawn, *tab, texts)) {
      return refuse(p, kTabLike);
    }
    for (const auto& t : texts) {
      const std::string cmd = asRequested(t);
      if (cmd.empty()) continue;
      if (std::string why = doubt ? doubt(cmd) : std::string(); !why.empty()) return refuse(p, why);
      if (std::find(asked.begin(), asked.end(), cmd) == asked.end()) asked.push_back(cmd);
    }
    if (asked.size() > kMaxReadings) return refuse(p, kTabLike);
  }
  if (asked.empty()) return refuse(p, "the prompt shows no command");
  p.Readings.clear();
  if (asked.size() == 1) {
    p.Context["command"] = asked.front();
  } else {
    p.Context.erase("command");
    p.Readings = std::move(asked);
  }
}

// claude draws a zero-width or format character as its code point's name, "<U+200B>": such text
// could be that character or those letters.
bool codePointName(std::string_view cmd) {
  for (size_t at = cmd.find("<U+"); at != std::string_view::npos; at = cmd.find("<U+", at + 1)) {
    size_t i = at + 3, hex = 0;
    while (i < cmd.size() && std::isxdigit(static_cast<unsigned char>(cmd[i])) != 0) ++i, ++hex;
    if (hex >= 4 && i < cmd.size() && cmd[i] == '>') return true;
  }
  return false;
}

// Whether a row is claude's dashed rule: the dash across the whole width, nothing before it.
bool isClaudeRule(std::string_view row) {
  if (!row.starts_with("╌╌╌╌╌╌╌╌")) return false;
  for (size_t i = 0; i + 3 <= row.size(); i += 3) {
    if (row.substr(i, 3) != "╌") return false;
  }
  return row.size() % 3 == 0;
}

void readClaude(PromptAction& p, const ScreenText& s, int row, int last) {
  // The first rule under the header, and the question under the second.
  int q = -1;
  for (int y = last; y >= row && q < 0; --y) {
    if (lower(s.Row(y)) == "do you want to proceed?") q = y;
  }
  int top = -1;
  for (int y = row + 1; y < q && top < 0; ++y) {
    if (isClaudeRule(s.Row(y))) top = y;
  }
  // Blank rows (a tall screen) or the CLI's note on the command ("Contains Unicode whitespace")
  // may stand between the second rule and the question.
  int bottom = q - 1;
  while (bottom > top && q - bottom <= 6 && !isClaudeRule(s.Row(bottom))) --bottom;
  if (q < 0 || top < 0 || top >= bottom || !isClaudeRule(s.Row(bottom))) {
    return refuse(p, "the prompt's box is not drawn as this CLI draws it");
  }
  const int width = base::term::StringWidth(s.Row(top));
  std::vector<std::string> rows;
  bool gutter = false;
  for (int y = top + 1; y < bottom; ++y) {
    const std::string& r = s.Row(y);
    if (isClaudeRule(r)) return refuse(p, "the prompt's box is not drawn as this CLI draws it");
    const bool g = r == kClaudeGutter || r.starts_with(std::string(kClaudeGutter) + " ");
    if (y > top + 1 && g != gutter) return refuse(p, "the prompt's box is not drawn as this CLI draws it");
    gutter = g;
    rows.push_back(g ? r.substr(std::min(r.size(), kClaudeGutter.size() + 1)) : r);
  }
  if (rows.empty()) return refuse(p, "the prompt shows no command");
  auto doubt = [](std::string_view cmd) -> std::string {
    if (codePointName(cmd)) return "the command shows a character's code where this CLI draws one it hides";
    return {};
  };
  if (!gutter) {
    // A command of one line that fits on one row stands alone, one blank in.
    if (rows.size() != 1 || !rows[0].starts_with(' ')) {
      return refuse(p, "the prompt's box is not drawn as this CLI draws it");
    }
    return setReadings(p, {rows[0].substr(1)}, 0, Tab::kToStop, doubt);
  }
  // Behind the gutter: every command of several lines, and a one-line command wider than claude
  // draws without it.
  // claude's own header, question or marked option inside the command: a box of its own drawn in it.
  for (const auto& r : rows) {
    const std::string l = lower(r);
    if (l == "bash command" || l == "do you want to proceed?" || l.starts_with("❯ 1.")) {
      return refuse(p, "the command holds this CLI's own prompt rows");
    }
  }
  std::string why;
  // claude carries the blank at a wrap to the next row: a row wrapped when the next row's first
  // word (its blank with it) did not fit; a word longer than the row is cut where the row ends.
  std::vector<std::string> readings = readLines(rows, width - kClaudeMargins, 1, Wrap::kCarried, why);
  if (readings.empty()) return refuse(p, why + "; with `talmo hook install` claude's hook asks about the command exactly");
  // A one-line command as narrow as claude draws without a gutter was not drawn behind one.
  std::erase_if(readings, [](const std::string& r) {
    return r.find('\n') == std::string::npos && base::term::StringWidth(r) <= kClaudePlainMost;
  });
  // One row behind the gutter could also be a one-line command that starts with the gutter's own
  // mark, drawn without a gutter, one blank in: where it is as narrow as claude draws so.
  if (rows.size() == 1) {
    std::string plain = s.Row(top + 1).substr(1);
    while (!plain.empty() && plain.back() == ' ') plain.pop_back();
    if (base::term::StringWidth(plain) < kClaudeGutterLeast) readings.push_back(std::move(plain));
  }
  if (readings.empty()) return refuse(p, "the prompt's box is not drawn as this CLI draws it");
  setReadings(p, readings, 0, Tab::kToStop, doubt);
}

bool isCodexOption(std::string_view row) {
  const std::string l = lower(row);
  return l == "› 1. yes, proceed (y)" || l == "1. yes, proceed (y)";
}

void readCodex(PromptAction& p, const ScreenText& s, int row, int last) {
  // Another header of this prompt above the one read: the command holds the CLI's own rows.
  for (int y = row - 1; y >= 0; --y) {
    const std::string l = lower(s.Row(y));
    if (l == "press enter to confirm or esc to cancel") break;
    if (l == "would you like to run the following command?") {
      return refuse(p, "the command holds this CLI's own prompt rows");
    }
  }
  int dollar = -1, option = -1;
  for (int y = row + 1; y <= last; ++y) {
    const std::string& r = s.Row(y);
    if (dollar < 0 && (r == "  $" || r.starts_with("  $ "))) dollar = y;
    if (isCodexOption(r)) {
      if (option >= 0) return refuse(p, "the command holds this CLI's own prompt rows");
      option = y;
    }
  }
  if (dollar < 0 || option < 0 || option < dollar) return refuse(p, "the prompt's box is not drawn as this CLI draws it");
  // Its first option is the plain yes, picked by its number, however tall the options under it.
  p.YesKeys = "1";
  int end = option - 1;
  while (end > dollar && base::text::TrimSpace(s.Row(end)).empty()) --end;
  std::vector<std::string> rows;
  for (int y = dollar; y <= end; ++y) {
    const std::string& r = s.Row(y);
    // "[… 31 lines] ^a view all": codex shows the command's first rows only.
    if (r.starts_with("  [… ") && r.find(" lines]") != std::string::npos) {
      return refuse(p, "the command has more rows than this CLI shows");
    }
    if (!r.empty() && !r.starts_with("  ")) return refuse(p, "the prompt's box is not drawn as this CLI draws it");
    rows.push_back(r.size() > 2 ? r.substr(2) : std::string());
  }
  // codex drops the blank at a wrap and indents every row alike, two columns in and two out; its
  // box is as wide as its conversation, measured from the rows it drew.
  std::string why;
  auto readings = readLines(rows, forms::CodexCommandWidth(s, row, last, dollar, end), 2, Wrap::kDropped, why);
  if (readings.empty()) return refuse(p, why);
  // codex's option row draws the command's blanks too (a tab as a blank where the box draws
  // nothing): only readings it agrees with can be what runs, and none left refuses the prompt.
  std::string differs;
  std::erase_if(readings, [&](const std::string& r) {
    std::string d = CodexOptionDiffers(s, option, std::string_view(r).substr(1));
    if (d.empty()) return false;
    differs = std::move(d);
    return true;
  });
  if (readings.empty()) return refuse(p, differs);
  setReadings(p, readings, 1, std::nullopt, nullptr);  // past the "$"
}

void readOpencode(PromptAction& p, const ScreenText& s, int row, int last) {
  // Another header above the one read, in the same box: the command holds the CLI's own rows.
  for (int y = row - 1; y >= 0 && s.Row(y).starts_with(kOpencodeGutter); --y) {
    if (lower(s.Row(y)).find("permission required") != std::string::npos) {
      return refuse(p, "the command holds this CLI's own prompt rows");
    }
  }
  const int edge = forms::OpencodeBoxEdge(s, last);
  const std::string buttons = base::text::ToLower(s.Row(last));
  // Each row's text inside the box: past the bar and the two blanks after it, up to the edge.
  auto inBox = [&](int y, std::string& text) {
    const std::string& r = s.Row(y);
    if (!r.starts_with(kOpencodeGutter)) return false;
    bool more = false;
    const std::string upTo = upToColumn(r, edge > 0 ? edge : 1 << 20, edge + 5, more);
    if (more) return false;
    std::string_view c = std::string_view(upTo).substr(kOpencodeGutter.size());
    size_t k = 0;
    while (k < 2 && k < c.size() && c[k] == ' ') ++k;
    if (k < 2 && k < c.size()) return false;
    text = std::string(c.substr(k));
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return true;
  };
  int dollar = -1;
  std::string t;
  for (int y = row + 1; y < last && dollar < 0; ++y) {
    if (inBox(y, t) && (t == "$" || t.starts_with("$ "))) dollar = y;
  }
  if (dollar < 0) return refuse(p, "the prompt's box is not drawn as this CLI draws it");
  std::vector<std::string> rows;
  for (int y = dollar; y < last; ++y) {
    if (!inBox(y, t)) return refuse(p, "the prompt's box is not drawn as this CLI draws it");
    rows.push_back(t);
  }
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  const int shown = buttons.find("ctrl+f") != std::string::npos ? kOpencodeRows : kOpencodeNarrowRows;
  if (static_cast<int>(rows.size()) >= shown) {
    return refuse(p, "the command fills the rows this CLI shows: more of it may be hidden");
  }
  if (rows.empty()) return refuse(p, "the prompt shows no command");
  // opencode drops the blank at a wrap, fits a word with the blank after it, and may break a row
  // after a hyphen; every row starts in the same column.
  std::string why;
  const auto readings = readLines(rows, edge > 0 ? edge - kOpencodeLeft : 0, 2, Wrap::kDropped, why);
  if (readings.empty()) return refuse(p, why);
  setReadings(p, readings, 1, Tab::kTwoBlanks, nullptr);
}

}  // namespace

bool DrawnByCursorMoves(const PromptAction& p) {
  for (std::string_view d : {kClaudeBox, kCodexBox, kOpencodeBox, std::string_view("Claude file edit confirmation"),
                             std::string_view("Codex file edit approval"), std::string_view("OpenCode permission")}) {
    if (p.Description == d) return true;
  }
  return false;
}

void ReadBoxCommand(PromptAction& p, const ScreenText& screen) {
  if (p.Row < 0 || p.LastRow < p.Row || !p.Refusal.empty()) return;
  for (int y = p.Row; y < p.LastRow; ++y) {
    if (screen.Wraps(y)) return refuse(p, "a row of the prompt is marked as wrapped by earlier output");
  }
  for (int y = p.Row; screen.RowHasUnseen && y <= p.LastRow; ++y) {
    if (screen.RowHasUnseen(y)) {
      return refuse(p, "a row of the prompt holds a character that takes no cell, which the screen does not show");
    }
  }
  const auto tool = p.Context.find("tool");
  for (int y = p.Row; tool != p.Context.end() && y <= p.LastRow; ++y) {
    if (auto why = UnsettledCharacter(tool->second, screen.Row(y)); !why.empty()) return refuse(p, why);
  }
  if (p.Description == kClaudeBox) return readClaude(p, screen, p.Row, p.LastRow);
  if (p.Description == kCodexBox) return readCodex(p, screen, p.Row, p.LastRow);
  if (p.Description == kOpencodeBox) return readOpencode(p, screen, p.Row, p.LastRow);
}

}  // namespace talmo::ptydetect
