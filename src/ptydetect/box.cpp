// The command of a prompt that a current release draws in a box, read from the screen rows with
// that CLI's own geometry: its gutter, the box's width and how it wraps a long line. Each CLI
// draws a wrapped row and a new line of the command alike (the same gutter or indent), so where a
// row end could be either, every command that could have drawn the rows is a reading, each asked;
// rows that read as too many are refused.
#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "base/grapheme.h"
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
// the narrowest behind the gutter 81 (2.1.300, 2.1.337 and 2.1.348 at 80 and 120 columns: up to 80
// alone, from 81 behind it).
constexpr int kClaudePlainMost = 73;
constexpr int kClaudeGutterLeast = 81;
constexpr std::string_view kOpencodeGutter = "  ┃";
// opencode shows at most this many rows of a command, and no mark that more are hidden; fewer
// when its keys' hint takes a row of its own under the buttons (a narrow screen).
constexpr int kOpencodeRows = 7;
constexpr int kOpencodeNarrowRows = 5;
// Columns left of the command in opencode's box ("  ┃  "); its right edge is forms::OpencodeBoxEdge.
constexpr int kOpencodeLeft = 5;

// Stands for the cell a CLI leaves after an emoji it draws a column wider than the screen holds it
// (MarkSkippedCells): a column as the CLI counts, no text of the command. No screen cell holds it.
constexpr char kSkipped = '\x02';

// Columns a row takes as the CLI counts them: its skipped cells included.
int drawnWidth(std::string_view row) {
  return base::term::StringWidth(row) + static_cast<int>(std::count(row.begin(), row.end(), kSkipped));
}

// Marks the cells the CLI skipped in each command row; why the rows cannot be read, or empty.
std::string markSkipped(std::string_view tool, std::vector<std::string>& rows) {
  for (auto& r : rows) {
    if (std::string why = MarkSkippedCells(tool, r, kSkipped); !why.empty()) return why;
  }
  return {};
}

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

// Whether a row's last character takes two columns.
bool endsWide(std::string_view row) {
  if (!row.empty() && row.back() == kSkipped) return true;
  size_t at = row.size();
  while (at > 0 && (static_cast<unsigned char>(row[at - 1]) & 0xC0) == 0x80) --at;
  if (at == 0) return false;
  size_t n = 1;
  return base::term::RuneWidth(base::text::DecodeRune(row.substr(at - 1), &n)) > 1;
}

// How a CLI joins a row it wrapped to the next one.
enum class Wrap {
  // claude: a word that does not fit starts the next row, the blank before it carried there
  // (2.1.341 on) or dropped (2.1.292 to 2.1.337); a word longer than a row is cut at the edge
  kCarried,
  kDropped,  // codex, opencode: the blanks at a wrap are dropped; a word longer than a row starts a row and is cut
};

// Stands in a reading for a run of blanks the CLI may have put where it wrapped a row: dropped
// there, or left at the row's end, where no screen shows a blank. How many there were is not
// shown. No cell of a screen row holds this byte.
constexpr char kRun = '\x01';
constexpr std::string_view kRunJoin{&kRun, 1};
// Readings enumerated before the shell's blanks are merged; those left are bounded by kMaxReadings.
constexpr size_t kMaxRawReadings = 512;

// Every command that could have drawn rows `rows` (each row's command text), whose rows are at
// most `width` columns. A row end between two rows of text may be a line end, a wrap at a run of
// blanks of any length (kRun: every CLI drops them or leaves them unseen at the row's end), or a
// cut inside a word where the CLI cuts one: at the box's edge, beside a wide character, or after
// a character in `breaksAfter`. Empty with `why` set when a row is wider than the box or the
// readings are too many to enumerate.
std::vector<std::string> readLines(const std::vector<std::string>& rows, int width, Wrap wrap,
                                   std::string_view breaksAfter, std::string& why) {
  if (rows.empty()) return {std::string()};
  std::vector<std::vector<std::string_view>> gaps;
  for (size_t i = 0; i < rows.size(); ++i) {
    const int w = drawnWidth(rows[i]);
    if (width > 0 && w > width) {
      why = "a row of the command is wider than this CLI's box";
      return {};
    }
    if (i == 0) continue;
    std::vector<std::string_view>& joins = gaps.emplace_back();
    joins.push_back("\n");
    const std::string& prev = rows[i - 1];
    const std::string& next = rows[i];
    if (prev.empty() || next.empty()) continue;
    joins.push_back(kRunJoin);
    if (next.front() == ' ') continue;  // blanks starting the row belong to the run
    const int prevWidth = drawnWidth(prev);
    size_t n = 1;
    int firstWidth = base::term::RuneWidth(base::text::DecodeRune(next, &n));
    // An emoji the CLI draws wider: its skipped cell follows it.
    if (const size_t c = base::term::ClusterLength(next); c < next.size() && next[c] == kSkipped) ++firstWidth;
    // A word cut at the box's edge: claude cuts a long word where the row ends; codex and
    // opencode start it on a row of its own first, so that row holds no blank.
    bool cut = width <= 0 || prevWidth + firstWidth > width;
    if (wrap == Wrap::kDropped) cut = cut && prev.find(' ') == std::string::npos;
    if (cut || firstWidth > 1 || endsWide(prev) || breaksAfter.find(prev.back()) != std::string_view::npos) {
      joins.push_back("");
    }
  }
  std::vector<std::string> out = forms::RowReadings(rows, gaps, kMaxRawReadings);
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
// ends are none; elsewhere blanks are kept as drawn, each run noted (a tab may stand there).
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
      "how many there were: answer this prompt yourself, or have the agent run the command from a script file",
      where);
}

ShellText shellBlanks(std::string_view in) {
  ShellText out;
  enum class Quote { kNone, kSingle, kAnsi, kDouble } quote = Quote::kNone;
  // A command substitution inside double quotes nests quotes this walk does not follow: nothing
  // after it is merged.
  bool keepAll = false;
  struct HereDoc {
    std::string end;
    bool dash;
  };
  std::vector<HereDoc> pending;
  int col = 0;
  size_t i = 0;
  auto copy = [&](size_t n) {
    n = std::min(n, in.size() - i);
    for (size_t k = 0; k < n;) {
      size_t m = 1;
      const char32_t r = base::text::DecodeRune(in.substr(i + k), &m);
      m = std::max<size_t>(m, 1);
      if (r == '\n') {
        col = 0;
      } else if (col >= 0) {
        col += r == static_cast<char32_t>(kSkipped) ? 1 : base::term::RuneWidth(r);
      }
      k += m;
    }
    for (const char c : in.substr(i, n)) {
      if (c != kSkipped) out.text += c;
    }
    i += n;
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
  auto lineStart = [&] { return out.text.empty() || out.text.back() == '\n'; };
  while (i < in.size()) {
    const char c = in[i];
    const char next = i + 1 < in.size() ? in[i + 1] : '\0';
    const bool blank = c == ' ' || c == kRun;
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
      } else {
        if (c == '"') quote = Quote::kNone;
        if (c == '`' || (c == '$' && next == '(')) keepAll = true;
        copy(1);
      }
      continue;
    }
    if (blank) {
      if (keepAll) {
        keep("inside a command substitution in quotes");
        continue;
      }
      const size_t j = runEnd(i);
      const bool unknown = in.substr(i, j - i).find(kRun) != std::string_view::npos;
      if (!lineStart() && j < in.size() && in[j] != '\n') out.text += ' ';
      col = unknown || col < 0 ? -1 : col + static_cast<int>(j - i);
      i = j;
      continue;
    }
    if (c == '\\') {
      copy(1);
      // The escaped character is the word's: a blank there may be a tab drawn as the whole run.
      if (next == kRun || next == ' ') {
        keep("after a backslash");
      } else if (next != '\0') {
        copy(1);
      }
      continue;
    }
    if (c == '\'') {
      quote = !out.text.empty() && out.text.back() == '$' ? Quote::kAnsi : Quote::kSingle;
      copy(1);
      continue;
    }
    if (c == '"') {
      quote = Quote::kDouble;
      copy(1);
      continue;
    }
    if (c == '#' && (lineStart() || std::string_view(" ;&|(").find(out.text.back()) != std::string_view::npos)) {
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
        continue;
      }
      size_t j = i + 2;
      const bool dash = j < in.size() && in[j] == '-';
      if (dash) ++j;
      j = runEnd(j);
      std::string end;
      for (; j < in.size() && std::string_view(" \n;&|<>()").find(in[j]) == std::string_view::npos && in[j] != kRun;
           ++j) {
        if (in[j] != '\'' && in[j] != '"' && in[j] != '\\') end += in[j];
      }
      if (!end.empty()) pending.push_back({end, dash});
      copy(dash ? 3 : 2);
      continue;
    }
    if (c == '\n') {
      copy(1);
      // The bodies of the here-docs opened on that line, each up to its delimiter's line.
      for (const HereDoc& h : pending) {
        while (i < in.size()) {
          size_t eol = in.find('\n', i);
          if (eol == std::string_view::npos) eol = in.size();
          std::string_view line = in.substr(i, eol - i);
          std::string_view bare = line;
          if (h.dash) {
            while (!bare.empty() && bare.front() == ' ') bare.remove_prefix(1);
          }
          if (bare == h.end) {
            copy(eol - i + (eol < in.size() ? 1 : 0));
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
      continue;
    }
    copy(1);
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
    "commands: answer this prompt yourself, or have the agent run the command from a script file";

// The prompt names what its rows read as, each reading counted as the shell counts it (outside
// quotes a run of blanks is one blank): one reading is its command; several are asked each.
// `skip` drops from the command's text what the box draws before it (codex's and opencode's "$");
// `tab`: how the CLI draws a tab, when it draws one as blanks (blanks kept as drawn are then also
// read as tabs); `doubt` gives why a reading cannot be asked as it reads (empty: it can).
void setReadings(PromptAction& p, const std::vector<std::string>& readings, size_t skip, std::optional<Tab> tab,
                 const std::function<std::string(std::string_view)>& doubt) {
  std::vector<std::string> asked;
  for (const auto& r : readings) {
    const ShellText shell = shellBlanks(std::string_view(r).substr(std::min(skip, r.size())));
    if (!shell.why.empty()) return refuse(p, shell.why);
    std::vector<std::string> texts;
    if (!tabReadings(shell, tab, texts)) return refuse(p, kTabLike);
    for (const auto& t : texts) {
      const std::string cmd = asRequested(t);
      if (cmd.empty()) continue;
      if (std::string why = doubt ? doubt(cmd) : std::string(); !why.empty()) return refuse(p, why);
      if (std::find(asked.begin(), asked.end(), cmd) == asked.end()) asked.push_back(cmd);
    }
  }
  if (asked.size() > kMaxReadings) {
    return refuse(p, fmt::format("the command's rows can be read as more than {} commands (rows this CLI may have "
                                 "wrapped at blanks or ended a line at): answer this prompt yourself, or have the "
                                 "agent run the command from a script file",
                                 kMaxReadings));
  }
  if (asked.empty()) return refuse(p, "the prompt shows no command");
  std::sort(asked.begin(), asked.end());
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
  if (std::string why = markSkipped("claude", rows); !why.empty()) return refuse(p, why);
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
  // A row wraps where the next row's first word did not fit; a word longer than the row is cut
  // where the row ends. 2.1.348 carries the blank at the wrap to the next row, 2.1.300 and 2.1.337
  // drop it (recorded), and nothing on the screen tells which release drew it: a row end before a
  // row starting with a word is also read as a dropped run of blanks.
  std::vector<std::string> readings = readLines(rows, width - kClaudeMargins, Wrap::kCarried, "", why);
  if (readings.empty()) return refuse(p, why + "; with `talmo hook install` claude's hook asks about the command exactly");
  // A one-line command as narrow as claude draws without a gutter was not drawn behind one.
  // (A run of blanks of unknown length may make a reading wider than it shows.)
  std::erase_if(readings, [](const std::string& r) {
    return r.find('\n') == std::string::npos && r.find(kRun) == std::string::npos &&
           drawnWidth(r) <= kClaudePlainMost;
  });
  // One row behind the gutter could also be a one-line command that starts with the gutter's own
  // mark, drawn without a gutter, one blank in: where it is as narrow as claude draws so.
  if (rows.size() == 1) {
    std::string plain = s.Row(top + 1).substr(1);
    while (!plain.empty() && plain.back() == ' ') plain.pop_back();
    if (std::string why = MarkSkippedCells("claude", plain, kSkipped); !why.empty()) return refuse(p, why);
    if (drawnWidth(plain) < kClaudeGutterLeast) readings.push_back(std::move(plain));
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
  if (std::string why = markSkipped("codex", rows); !why.empty()) return refuse(p, why);
  // codex drops the blank at a wrap and indents every row alike, two columns in and two out; its
  // box is as wide as its conversation, measured from the rows it drew.
  std::string why;
  auto readings = readLines(rows, forms::CodexCommandWidth(s, row, last, dollar, end), Wrap::kDropped, "-", why);
  if (readings.empty()) return refuse(p, why);
  // codex's option row draws the command's blanks too (a tab as a blank where the box draws
  // nothing): only readings it agrees with can be what runs, and none left refuses the prompt.
  std::string differs;
  std::erase_if(readings, [&](const std::string& r) {
    std::string blanks = r.substr(1);
    std::replace(blanks.begin(), blanks.end(), kRun, ' ');
    // The option row leaves the same cell after an emoji drawn wider, blank.
    std::replace(blanks.begin(), blanks.end(), kSkipped, ' ');
    std::string d = CodexOptionDiffers(s, option, blanks);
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
  // Two rows of the bar alone stand between the command and the buttons; the rows above them are
  // the command's, empty ones included (a line end), counted before they are dropped: a command
  // filling the rows shown may hide more lines under them.
  if (rows.size() < 3 || !rows[rows.size() - 1].empty() || !rows[rows.size() - 2].empty()) {
    return refuse(p, "the prompt's box is not drawn as this CLI draws it");
  }
  rows.resize(rows.size() - 2);
  const int shown = buttons.find("ctrl+f") != std::string::npos ? kOpencodeRows : kOpencodeNarrowRows;
  if (static_cast<int>(rows.size()) >= shown) {
    return refuse(p, "the command fills the rows this CLI shows: more of it may be hidden");
  }
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  if (rows.empty()) return refuse(p, "the prompt shows no command");
  if (std::string why = markSkipped("opencode", rows); !why.empty()) return refuse(p, why);
  // opencode drops the blanks at a wrap and may break a long word after a hyphen, a slash, a dot,
  // a comma, a semicolon or a closing brace; every row starts in the same column.
  std::string why;
  const auto readings = readLines(rows, edge > 0 ? edge - kOpencodeLeft : 0, Wrap::kDropped, "-/.,;}", why);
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
