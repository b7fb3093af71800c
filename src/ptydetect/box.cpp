// The rows of a command that a current release draws in a box, read back as every command that
// could have drawn them: each CLI draws a wrapped row and a new line of the command alike (the same
// gutter or indent), so where a row end could be either, every such command is a reading, each
// asked; rows that read as too many are refused. Each CLI's reader, with its geometry, is in its
// own file and calls in here (box.h).
#include "ptydetect/box.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "base/grapheme.h"
#include "base/term.h"
#include "base/text.h"
#include "ptydetect/characters.h"
#include "ptydetect/forms.h"
#include "ptydetect/screen.h"
#include "vteterm/terminal.h"

namespace talmo::ptydetect::box {

// Columns a row takes as the CLI counts them: its skipped cells included.
int DrawnWidth(std::string_view row) {
  return base::term::StringWidth(row) + static_cast<int>(std::count(row.begin(), row.end(), kSkipped));
}

// Marks the cells the CLI skipped in each command row; why the rows cannot be read, or empty.
std::string MarkSkipped(std::string_view tool, std::vector<std::string>& rows) {
  for (auto& r : rows) {
    if (std::string why = MarkSkippedCells(tool, r, kSkipped); !why.empty()) return why;
  }
  return {};
}

// The row's text up to column `col` (a character straddling it left out), and whether anything
// but blanks stands from there to column `to`.
std::string UpToColumn(std::string_view row, int col, int to, bool& more) {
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

namespace {

// The last character of a row (not empty).
char32_t lastRune(std::string_view row) {
  size_t at = row.size() - 1;
  while (at > 0 && (static_cast<unsigned char>(row[at]) & 0xC0) == 0x80) --at;
  size_t n = 1;
  return base::text::DecodeRune(row.substr(at), &n);
}

// Whether a row's last character takes two columns.
bool endsWide(std::string_view row) {
  if (row.empty()) return false;
  return row.back() == kSkipped || base::term::RuneWidth(lastRune(row)) > 1;
}

constexpr std::string_view kRunJoin{&kRun, 1};
// Readings enumerated before the shell's blanks are merged; those left are bounded by kMaxReadings.
constexpr size_t kMaxRawReadings = 512;

}  // namespace

// Every command that could have drawn rows `rows` (each row's command text) of `tool`'s box, whose
// rows are at most `width` columns. A row end between two rows of text may be a line end, a wrap
// at a run of blanks of any length (kRun: every CLI leaves the blanks that fit unseen at the row's
// end and draws the rest at the next row's start, so an empty row may be blanks too), or a cut
// inside a word where the CLI may cut one: at the box's edge, beside a wide character, or after a
// character its recordings do not show it never breaks after (MayBreakAfter). Empty with `why` set
// when a row is wider than the box or the readings are too many to enumerate.
std::vector<std::string> ReadLines(const std::vector<std::string>& rows, int width, Wrap wrap, std::string_view tool,
                                   std::string& why) {
  if (rows.empty()) return {std::string()};
  std::vector<std::vector<std::string_view>> gaps;
  for (size_t i = 0; i < rows.size(); ++i) {
    const int w = DrawnWidth(rows[i]);
    if (width > 0 && w > width) {
      why = "a row of the command is wider than this CLI's box";
      return {};
    }
    if (i == 0) continue;
    std::vector<std::string_view>& joins = gaps.emplace_back();
    joins.push_back("\n");
    const std::string& prev = rows[i - 1];
    const std::string& next = rows[i];
    // A run of blanks longer than the room left on a row fills the rows under it (every CLI draws
    // the blanks that do not fit): an empty row of the command may be such a run, not a line end.
    if (prev.empty() || next.empty()) {
      joins.push_back(kRunJoin);
      continue;
    }
    joins.push_back(kRunJoin);
    if (next.front() == ' ') continue;  // blanks starting the row belong to the run
    const int prevWidth = DrawnWidth(prev);
    size_t n = 1;
    int firstWidth = base::term::RuneWidth(base::text::DecodeRune(next, &n));
    // An emoji the CLI draws wider: its skipped cell follows it.
    if (const size_t c = base::term::ClusterLength(next); c < next.size() && next[c] == kSkipped) ++firstWidth;
    // A word cut at the box's edge: claude cuts a long word where the row ends; codex and
    // opencode start it on a row of its own first, so that row holds no blank.
    bool cut = width <= 0 || prevWidth + firstWidth > width;
    if (wrap == Wrap::kDropped) cut = cut && prev.find(' ') == std::string::npos;
    if (cut || firstWidth > 1 || endsWide(prev) || MayBreakAfter(tool, lastRune(prev))) joins.push_back("");
  }
  std::vector<std::string> out = forms::RowReadings(rows, gaps, kMaxRawReadings);
  if (out.empty()) {
    why = fmt::format(
        "the command's rows can be read as more than {} commands (rows this CLI may have wrapped or ended a line "
        "at)",
        kMaxReadings);
  }
  return out;
}

namespace {

// A command as the request carries it: the blanks before its first row's text are the box's; an
// empty first line is the command's. Empty when it shows nothing.
std::string asRequested(std::string_view cmd) {
  if (base::text::TrimSpace(cmd).empty()) return {};
  while (!cmd.empty() && cmd.front() == ' ') cmd.remove_prefix(1);
  while (!cmd.empty() && (cmd.back() == ' ' || cmd.back() == '\n')) cmd.remove_suffix(1);
  return std::string(cmd);
}

constexpr int kTabStop = 8;

// Every text of blanks and tabs that draws as `width` blanks starting at column `col` (-1: any
// column), appended to each of `heads`; false when they would be more than kMaxReadings.
bool blankReadings(std::vector<std::string>& heads, int col, int width, Tab tab) {
  if (col < 0 && tab == Tab::kToStop) {
    // Where the line's columns are not known, a tab may stop anywhere: every column's ways.
    std::vector<std::string> ways;
    for (int c = 0; c < kTabStop; ++c) {
      std::vector<std::string> one{std::string()};
      if (!blankReadings(one, c, width, tab)) return false;
      for (auto& w : one) {
        if (std::find(ways.begin(), ways.end(), w) == ways.end()) ways.push_back(std::move(w));
      }
    }
    if (ways.size() * heads.size() > kMaxReadings) return false;
    std::vector<std::string> out;
    for (const auto& h : heads) {
      for (const auto& w : ways) out.push_back(h + w);
    }
    heads = std::move(out);
    return true;
  }
  col = std::max(col, 0);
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

// A reading as the shell tells commands apart: outside quotes, a here-doc's body and a backslash
// escape, a run of blanks and tabs is one separator (asked as one blank) and blanks at a line's
// ends are none; elsewhere blanks are kept as drawn, each run noted (a tab may stand there). From
// a construct this walk does not read as the shell does, every blank is kept as drawn.
struct ShellText {
  struct Kept {
    size_t at;  // in `text`
    int col;    // its column in the command's line as drawn; -1: not known (a run before it on the line)
    int width;
  };
  std::string text;
  std::vector<Kept> kept;
  std::string why;  // set where a run of unknown length (kRun) stands where the shell counts blanks
};

std::string runCounts(std::string_view where) {
  return fmt::format(
      "the command's rows may wrap at a run of blanks {}, where the shell counts them and the screen does not show "
      "how many there were",
      where);
}

// Whether `${` at `at` opens an expansion this walk reads whole: up to its `}`, nothing that
// quotes, nests or holds a blank (`${x:-"a  b"}`, `${x/a  b/c}` keep them; the shell counts them).
size_t plainExpansionEnd(std::string_view in, size_t at) {
  for (size_t j = at + 2; j < in.size(); ++j) {
    if (in[j] == '}') return j + 1;
    if (std::string_view(" \n'\"\\$`{").find(in[j]) != std::string_view::npos || in[j] == kRun) break;
  }
  return 0;
}

ShellText shellBlanks(std::string_view in) {
  ShellText out;
  enum class Quote { kNone, kSingle, kAnsi, kDouble } quote = Quote::kNone;
  // Where the walk stopped following the shell (nested quotes in `${...}` or a command
  // substitution in quotes, backquotes, arithmetic, `[[ ... ]]`, a here-doc delimiter it cannot
  // read, a `#` it cannot place): from there every blank is kept as drawn. Empty: it follows.
  std::string_view unsure;
  struct HereDoc {
    std::string end;
    bool dash;
  };
  std::vector<HereDoc> pending;
  int col = 0;
  size_t i = 0;
  // Outside quotes: nothing but blanks since the line began (a line continued by a backslash
  // goes on), and whether the next character starts a token (a "#" there starts a comment),
  // after which operator character (0: a blank or a line's start).
  bool lineStart = true, tokenStart = true;
  char tokenAfter = 0;
  size_t wordFrom = 0;  // where the token being copied starts in out.text
  // Columns are counted as drawn, once per character, at its first byte: a copy that ends inside
  // a character (the walk steps by bytes) leaves its other bytes no column of their own.
  auto copy = [&](size_t n) {
    n = std::min(n, in.size() - i);
    for (size_t k = 0; k < n; ++k) {
      if ((static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80) continue;
      size_t m = 1;
      const char32_t r = base::text::DecodeRune(in.substr(i + k), &m);
      if (r == '\n') {
        col = 0;
      } else if (col >= 0) {
        col += r == static_cast<char32_t>(kSkipped) ? 1 : base::term::RuneWidth(r);
      }
    }
    for (const char c : in.substr(i, n)) {
      if (c != kSkipped) out.text += c;
    }
    i += n;
    lineStart = false;
    tokenStart = false;
  };
  auto runEnd = [&](size_t from) {
    while (from < in.size() && (in[from] == ' ' || in[from] == kRun)) ++from;
    return from;
  };
  // Blanks kept as drawn; a run of unknown length there cannot be read.
  auto keep = [&](std::string_view where) {
    const size_t j = runEnd(i);
    if (in.substr(i, j - i).find(kRun) != std::string_view::npos) {
      if (out.why.empty()) out.why = runCounts(where);
      col = -1;
      out.text.append(j - i, ' ');
      i = j;
      return;
    }
    out.kept.push_back({out.text.size(), col, static_cast<int>(j - i)});
    copy(j - i);
  };
  // Whether the last thing copied outside quotes is a control operator (";", "&", "|", "&&",
  // "||", "|&"): a line end after one continues the command as a blank would.
  bool afterControl = false;
  while (i < in.size()) {
    const char c = in[i];
    const char next = i + 1 < in.size() ? in[i + 1] : '\0';
    const bool blank = c == ' ' || c == kRun;
    if (!unsure.empty()) {
      if (blank) {
        keep(unsure);
      } else {
        copy(1);
      }
      continue;
    }
    if (quote == Quote::kSingle || quote == Quote::kAnsi) {
      if (blank) {
        keep("inside quotes");
      } else if (quote == Quote::kAnsi && c == '\\') {
        copy(next == '\0' || next == kRun || next == ' ' ? 1 : 2);
      } else {
        if (c == '\'') quote = Quote::kNone;
        copy(1);
      }
      continue;
    }
    if (quote == Quote::kDouble) {
      if (blank) {
        keep("inside quotes");
      } else if (c == '\\') {
        copy(next == '\0' || next == kRun || next == ' ' ? 1 : 2);
      } else if (c == '`' || (c == '$' && next == '(')) {
        unsure = "inside a command substitution in quotes";
      } else if (c == '$' && next == '[') {
        unsure = "inside arithmetic";
      } else if (c == '$' && next == '{') {
        if (const size_t end = plainExpansionEnd(in, i)) {
          copy(end - i);
        } else {
          unsure = "inside a parameter expansion (`${...}`)";
        }
      } else {
        if (c == '"') quote = Quote::kNone;
        copy(1);
      }
      continue;
    }
    // A line end after a control operator, no here-doc's body starting there: one separator with
    // the blanks around it, as the shell reads it.
    if (c == '\n' && afterControl && pending.empty()) {
      size_t j = i;
      int at = 0;
      while (j < in.size() && (in[j] == ' ' || in[j] == kRun || in[j] == '\n')) {
        at = in[j] == '\n' ? 0 : in[j] == kRun || at < 0 ? -1 : at + 1;
        ++j;
      }
      if (j < in.size()) out.text += ' ';
      col = at;
      i = j;
      tokenStart = true;
      wordFrom = out.text.size();
      tokenAfter = 0;
      continue;
    }
    if (!blank) afterControl = false;
    if (blank) {
      const size_t j = runEnd(i);
      const bool unknown = in.substr(i, j - i).find(kRun) != std::string_view::npos;
      if (!lineStart && j < in.size() && in[j] != '\n') out.text += ' ';
      col = unknown || col < 0 ? -1 : col + static_cast<int>(j - i);
      i = j;
      tokenStart = true;
      wordFrom = out.text.size();
      tokenAfter = 0;
      continue;
    }
    if (c == '\\') {
      if (next == '\n') {
        // A line continued: the shell removes both, so the next line's blanks separate words.
        const bool was = tokenStart;
        const char after = tokenAfter;
        copy(2);
        tokenStart = was;
        tokenAfter = after;
        continue;
      }
      copy(1);
      // The escaped character is the word's: a blank there may be a tab drawn as the whole run.
      if (next == kRun || next == ' ') {
        keep("after a backslash");
      } else if (next != '\0') {
        copy(1);
      }
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c == '\'' ? Quote::kSingle : Quote::kDouble;
      copy(1);
      continue;
    }
    if (c == '$') {
      if (next == '\'' || next == '"') {
        quote = next == '\'' ? Quote::kAnsi : Quote::kDouble;
        copy(2);
      } else if (next == '{') {
        if (const size_t end = plainExpansionEnd(in, i)) {
          copy(end - i);
        } else {
          unsure = "inside a parameter expansion (`${...}`)";
        }
      } else if (next == '[' || (next == '(' && i + 2 < in.size() && in[i + 2] == '(')) {
        unsure = "inside arithmetic";
      } else {
        copy(next == '$' ? 2 : 1);  // "$$" is a parameter: a quote after it is no "$'"
      }
      continue;
    }
    if (c == '`') {
      unsure = "inside a command substitution in backquotes";
      continue;
    }
    if (c == '(' && next == '(') {
      unsure = "inside arithmetic";
      continue;
    }
    if (c == '[' && next == '[' && tokenStart) {
      unsure = "inside a conditional (`[[ ... ]]`)";
      continue;
    }
    // A name then "[" may be an array element being assigned, whose subscript holds blanks.
    if (c == '[' && wordFrom < out.text.size()) {
      const std::string_view word = std::string_view(out.text).substr(wordFrom);
      const bool name = (std::isalpha(static_cast<unsigned char>(word[0])) || word[0] == '_') &&
                        std::all_of(word.begin(), word.end(), [](char w) {
                          return std::isalnum(static_cast<unsigned char>(w)) || w == '_';
                        });
      if (name) {
        unsure = "inside an array subscript";
        continue;
      }
    }
    if (c == '#' && tokenStart) {
      // After ")", "<" or ">" whether a "#" starts a comment depends on what they close or open.
      if (tokenAfter == ')' || tokenAfter == '<' || tokenAfter == '>') {
        unsure = "after a \"#\" that may start a comment";
        continue;
      }
      // A comment: no quote in it counts; its blanks separate nothing.
      while (i < in.size() && in[i] != '\n') {
        if (in[i] == kRun) {
          out.text += ' ';
          col = -1;
          ++i;
        } else {
          copy(1);
        }
      }
      continue;
    }
    if (c == '<' && next == '<') {
      if (i + 2 < in.size() && in[i + 2] == '<') {
        copy(3);  // a here-string
        tokenStart = true;
        wordFrom = out.text.size();
        tokenAfter = '<';
        continue;
      }
      size_t j = i + 2;
      const bool dash = j < in.size() && in[j] == '-';
      if (dash) ++j;
      j = runEnd(j);
      // The delimiter as the shell takes it, its quotes removed; one quoting a blank, or holding
      // an expansion or a backslash, is not followed.
      std::string end;
      char q = 0;
      bool plain = true;
      for (; j < in.size() && (q != 0 || (std::string_view(" \n;&|<>()").find(in[j]) == std::string_view::npos &&
                                          in[j] != kRun));
           ++j) {
        const char d = in[j];
        if (q == 0 && (d == '\'' || d == '"')) {
          q = d;
        } else if (q != 0 && d == q) {
          q = 0;
        } else if (d == '\\' || d == '$' || d == '`' || d == ' ' || d == '\n' || d == kRun) {
          plain = false;
          break;
        } else {
          end += d;
        }
      }
      if (!plain || q != 0) {
        unsure = "after a here-doc's delimiter this reader does not follow";
        continue;
      }
      if (!end.empty()) pending.push_back({end, dash});
      copy(dash ? 3 : 2);
      tokenStart = true;
      wordFrom = out.text.size();
      tokenAfter = '<';
      continue;
    }
    if (c == '\n') {
      copy(1);
      // The bodies of the here-docs opened on that line, each up to its delimiter's line.
      for (const HereDoc& h : pending) {
        while (i < in.size() && unsure.empty()) {
          size_t eol = in.find('\n', i);
          if (eol == std::string_view::npos) eol = in.size();
          std::string_view line = in.substr(i, eol - i);
          if (line == h.end) {
            copy(eol - i + (eol < in.size() ? 1 : 0));
            break;
          }
          // "<<-" strips leading tabs, which a CLI may draw as blanks: a line that is the
          // delimiter only past its blanks may end the body or not.
          if (h.dash && base::text::TrimSpace(line) == h.end) {
            unsure = "in a here-doc's body whose end this reader cannot tell";
            break;
          }
          while (i < eol) {
            if (in[i] == ' ' || in[i] == kRun) {
              keep("in a here-doc's body");
            } else {
              copy(1);
            }
          }
          if (i < in.size()) copy(1);
        }
      }
      pending.clear();
      lineStart = true;
      tokenStart = true;
      wordFrom = out.text.size();
      tokenAfter = 0;
      continue;
    }
    // "&" and "|" after "<" or ">" are a redirection's ("2>&1", ">|"), not a control operator.
    const char before = out.text.empty() ? '\0' : out.text.back();
    afterControl = c == ';' || ((c == '&' || c == '|') && before != '<' && before != '>');
    copy(1);
    if (std::string_view(";&|()<>").find(c) != std::string_view::npos) {
      tokenStart = true;
      wordFrom = out.text.size();
      tokenAfter = c;
    }
  }
  return out;
}

// The commands a shell text stands for, its kept blanks read as blanks or tabs as the CLI draws
// a tab; false past kMaxReadings.
bool tabReadings(const ShellText& t, std::optional<Tab> tab, std::vector<std::string>& out) {
  std::vector<std::string> heads{std::string()};
  size_t from = 0;
  for (const auto& k : t.kept) {
    for (auto& h : heads) h.append(t.text, from, k.at - from);
    from = k.at;
    if (!tab) continue;
    if (!blankReadings(heads, k.col, k.width, *tab)) return false;
    from = k.at + static_cast<size_t>(k.width);
  }
  for (auto& h : heads) {
    h.append(t.text, from);
    out.push_back(std::move(h));
  }
  return true;
}

constexpr const char* kTabLike =
    "the command's blanks inside quotes could be tabs (this CLI draws a tab as blanks), read so it is more than 8 "
    "commands";

}  // namespace

void SetReadings(PromptAction& p, const std::vector<std::string>& readings, size_t skip, std::optional<Tab> tab,
                 const std::function<std::string(std::string_view)>& doubt) {
  std::vector<std::string> asked;
  for (const auto& r : readings) {
    const ShellText shell = shellBlanks(std::string_view(r).substr(std::min(skip, r.size())));
    if (!shell.why.empty()) return forms::Refuse(p, shell.why);
    std::vector<std::string> texts;
    if (!tabReadings(shell, tab, texts)) return forms::Refuse(p, kTabLike);
    for (const auto& t : texts) {
      const std::string cmd = asRequested(t);
      if (cmd.empty()) continue;
      if (std::string why = doubt ? doubt(cmd) : std::string(); !why.empty()) return forms::Refuse(p, why);
      if (std::find(asked.begin(), asked.end(), cmd) == asked.end()) asked.push_back(cmd);
    }
  }
  if (asked.size() > kMaxReadings) {
    return forms::Refuse(p, fmt::format("the command's rows can be read as more than {} commands (rows this CLI may have "
                                 "wrapped at blanks or ended a line at)",
                                 kMaxReadings));
  }
  if (asked.empty()) return forms::Refuse(p, "the prompt shows no command");
  std::sort(asked.begin(), asked.end());
  p.Readings.clear();
  if (asked.size() == 1) {
    p.Context["command"] = asked.front();
  } else {
    p.Context.erase("command");
    p.Readings = std::move(asked);
  }
}

}  // namespace talmo::ptydetect::box

namespace talmo::ptydetect {

bool DrawnByCursorMoves(const PromptAction& p) { return p.Kind != PromptKind::kPattern; }

namespace {

// A stray's name in a line: the control's code point and name, or what was not followed.
std::string strayName(int code) {
  static constexpr const char* kC0[] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",  "HT",  "LF",
                                        "VT",  "FF",  "CR",  "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
                                        "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};
  if (code == vteterm::kStrayUnknownSequence) return "a control sequence the screen does not act on";
  if (code == vteterm::kStrayUnfollowed) return "characters drawn under a mode or character set the screen does not follow";
  const std::string name = code < 0x20 ? kC0[code] : code == 0x7F ? "DEL" : "a C1 control";
  return fmt::format("a control character U+{:04X} ({}), which no terminal draws", code, name);
}

// The CLIs measured to print and erase only inside synchronized frames, from their first on.
bool drawsInFrames(std::string_view tool) { return tool == "codex" || tool == "opencode"; }

}  // namespace

std::string UnaccountedWrites(const ScreenText& screen, int from, int to, std::string_view tool) {
  for (int y = from; screen.RowStray && y <= to; ++y) {
    if (const int code = screen.RowStray(y); code >= 0) {
      return "a row of the prompt was written " + strayName(code) +
             ": the row does not show all the CLI wrote there, so what it runs may be other than what it shows";
    }
  }
  for (int y = from; drawsInFrames(tool) && screen.RowOutsideFrames && y <= to; ++y) {
    if (screen.RowOutsideFrames(y)) {
      return "a row of the prompt was written outside this CLI's frames (text after a title it wrote, or another "
             "program writing to its terminal): the form is not this CLI's drawing alone";
    }
  }
  return {};
}

void ReadBoxCommand(PromptAction& p, const ScreenText& screen) {
  if (p.Row < 0 || p.LastRow < p.Row || !p.Refusal.empty()) return;
  // Rows the screen cannot show as drawn refuse any prompt on them, one left unread included.
  auto refuse = [&p](std::string why) {
    forms::Refuse(p, {});
    p.Refusal = std::move(why);
  };
  for (int y = p.Row; y < p.LastRow; ++y) {
    if (screen.Wraps(y)) return refuse("a row of the prompt is marked as wrapped by earlier output");
  }
  for (int y = p.Row; screen.RowHasUnseen && y <= p.LastRow; ++y) {
    if (screen.RowHasUnseen(y)) {
      return refuse("a row of the prompt holds a character that takes no cell, which the screen does not show");
    }
  }
  const auto tool = p.Context.find("tool");
  if (std::string why = UnaccountedWrites(screen, p.Row, p.LastRow, tool == p.Context.end() ? "" : tool->second);
      !why.empty()) {
    return refuse(std::move(why));
  }
  for (int y = p.Row; tool != p.Context.end() && y <= p.LastRow; ++y) {
    if (auto why = UnsettledCharacter(tool->second, screen.Row(y)); !why.empty()) return refuse(why);
  }
  if (p.Kind == PromptKind::kCommand && tool != p.Context.end()) forms::ReadCommand(tool->second, p, screen);
}

}  // namespace talmo::ptydetect
