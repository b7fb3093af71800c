#include "ptydetect/characters.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include "base/grapheme.h"
#include "base/term.h"
#include "base/text.h"

namespace talmo::ptydetect {
namespace {

bool regionalIndicator(char32_t r) { return r >= 0x1F1E6 && r <= 0x1F1FF; }
bool emojiModifier(char32_t r) { return r >= 0x1F3FB && r <= 0x1F3FF; }
// Selectors of text or emoji presentation, and the keycap mark: each CLI, and each terminal,
// widens or narrows what they follow its own way.
bool presentationMark(char32_t r) { return r == 0xFE0E || r == 0xFE0F || r == 0x20E3; }

// Pictographs of one column recorded with U+FE0F from every pinned release (and a few with
// U+FE0E), each alone in its cluster.
bool measuredBase(char32_t r) {
  static constexpr char32_t kBases[] = {0xA9,   0x203C, 0x2122, 0x2194, 0x25B6, 0x2600, 0x2611,
                                        0x263A, 0x2708, 0x270C, 0x2714, 0x2764, 0x2B06};
  return std::find(std::begin(kBases), std::end(kBases), r) != std::end(kBases);
}
bool measuredTextBase(char32_t r) { return r == 0x2600 || r == 0x2708 || r == 0x2764; }
// opencode draws these two columns wide with or without a selector, the other bases one.
bool opencodeWide(char32_t r) { return r == 0x203C || r == 0x2764; }

// Whether `tool` draws the character of code points `cps` a column wider than the screen holds
// it. claude and codex measure a pictograph with U+FE0F two columns; opencode measures by the
// base alone, whatever selector follows.
bool drawnWider(std::string_view tool, const std::vector<char32_t>& cps) {
  if (cps.empty() || cps.size() > 2) return false;
  if (tool == "opencode") {
    if (!opencodeWide(cps[0])) return false;
    return cps.size() == 1 || cps[1] == 0xFE0F || cps[1] == 0xFE0E;
  }
  const bool emoji = cps.size() == 2 && measuredBase(cps[0]) && cps[1] == 0xFE0F;
  return emoji && (tool == "claude" || tool == "codex");
}

// Selectors the recordings show drawn as the screen holds them: codex draws a pictograph with
// U+FE0E one column, opencode the pictographs it does not widen one column with either
// selector; both draw U+FE0F after a letter or a blank as nothing, and codex also after the quote
// it puts around a word in its option row. (claude writes those as the selector's name,
// "<U+FE0F>", which its reader refuses.)
bool selectorAsHeld(std::string_view tool, const std::vector<char32_t>& cps) {
  if (cps.size() != 2 || (tool != "codex" && tool != "opencode")) return false;
  if (cps[1] == 0xFE0E && measuredTextBase(cps[0])) return tool == "codex" || !opencodeWide(cps[0]);
  if (cps[1] != 0xFE0F) return false;
  if (tool == "opencode" && measuredBase(cps[0]) && !opencodeWide(cps[0])) return true;
  if (tool == "codex" && cps[0] == '\'') return true;
  return (cps[0] >= 'a' && cps[0] <= 'z') || (cps[0] >= 'A' && cps[0] <= 'Z') || cps[0] == ' ';
}

std::vector<char32_t> codePointsOf(std::string_view c) {
  std::vector<char32_t> cps;
  for (size_t k = 0; k < c.size();) {
    size_t m = 1;
    cps.push_back(base::text::DecodeRune(c.substr(k), &m));
    k += std::max<size_t>(m, 1);
  }
  return cps;
}

// Whether `tool` draws the character of code points `cps` at the width the screen measures.
// claude measures a character whole (an emoji sequence two columns, anything else its first code
// point's width) and codex likewise; opencode's measure was not taken, so only characters that
// every measure agrees on count for it: one code point, or one with marks that take no cell. A
// regional-indicator letter standing alone is settled for codex only: claude was recorded drawing
// one a column narrower than the screen measures it at some sizes.
bool settled(std::string_view tool, const std::vector<char32_t>& cps) {
  const bool whole = tool == "claude" || tool == "codex";
  // A selector as measured: drawn wider (the reader takes the cell after it as the CLI's,
  // MarkSkippedCells), or as the screen holds it.
  if (drawnWider(tool, cps) || selectorAsHeld(tool, cps)) return true;
  if (cps.size() == 1) return tool == "codex" || !regionalIndicator(cps[0]);
  for (char32_t r : cps) {
    if (presentationMark(r)) return false;
  }
  bool marksOnly = true;
  for (size_t i = 1; i < cps.size(); ++i) marksOnly = marksOnly && base::term::RuneWidth(cps[i]) == 0;
  if (marksOnly) return true;
  if (!whole || cps.size() != 2) return false;
  // A flag, and an emoji of two columns with its skin tone: two columns for both CLIs.
  if (regionalIndicator(cps[0]) && regionalIndicator(cps[1])) return true;
  return base::term::RuneWidth(cps[0]) == 2 && emojiModifier(cps[1]);
}

std::string codePoints(const std::vector<char32_t>& cps) {
  std::string out;
  for (char32_t r : cps) out += fmt::format("{}U+{:04X}", out.empty() ? "" : " ", static_cast<uint32_t>(r));
  return out;
}

bool blank(char c) { return c == ' ' || c == '\n' || c == '\t'; }

// Format characters (Unicode 15's Cf): assigned, taking no cell or drawn by the CLI its own way,
// which the rules above and the screen's unseen-character check judge.
bool formatCharacter(char32_t r) {
  static constexpr std::pair<char32_t, char32_t> kFormat[] = {
      {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},     {0x70F, 0x70F},
      {0x890, 0x891},     {0x8E2, 0x8E2},     {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
      {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F}};
  for (const auto& [lo, hi] : kFormat) {
    if (r >= lo && r <= hi) return true;
  }
  return false;
}

// A code point the width table (Unicode 15) does not know: assigned later (an emoji of Unicode
// 16, which the CLIs draw two columns wide), or not at all. Its width on screen is not settled.
bool unknownToTable(char32_t r) {
  const bool space = r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 ||
                     r == 0x202F || r == 0x205F || r == 0x3000;
  if (r < 0xA0 || space || base::text::IsPrint(r) || formatCharacter(r)) return false;
  const bool privateUse = (r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000;
  return !privateUse;
}

}  // namespace

std::string UnsettledCharacter(std::string_view tool, std::string_view row) {
  // The ASCII before the first other byte is passed over, all but its last character, which may
  // take what follows (a mark, a selector).
  const size_t ascii = base::term::ASCIIPrefix(row);
  for (size_t i = ascii > 0 ? ascii - 1 : 0; i < row.size();) {
    const size_t n = std::max<size_t>(base::term::ClusterLength(row.substr(i)), 1);
    const std::vector<char32_t> cps = codePointsOf(row.substr(i, n));
    i += n;
    if (cps.size() == 1 && cps[0] < 0x80) continue;
    for (char32_t r : cps) {
      if (unknownToTable(r)) {
        return "the prompt holds a character (" + codePoints(cps) +
               ") newer than the Unicode version talmo measures widths by, which the CLI may draw at another width";
      }
    }
    if (!settled(tool, cps)) {
      return "the prompt holds a character (" + codePoints(cps) + ") whose width this CLI's drawing does not settle";
    }
  }
  return {};
}

std::vector<std::string> DroppedSelectorReadings(std::string_view text, size_t limit) {
  std::vector<std::string> out{std::string()};
  for (size_t i = 0; i < text.size();) {
    const size_t n = std::max<size_t>(base::term::ClusterLength(text.substr(i)), 1);
    const std::vector<char32_t> cps = codePointsOf(text.substr(i, n));
    for (auto& o : out) o.append(text.substr(i, n));
    i += n;
    if (cps.size() != 1 || !measuredBase(cps[0])) continue;
    if (out.size() * 3 > limit) return {};
    const size_t was = out.size();
    for (const char* selector : {"\uFE0E", "\uFE0F"}) {
      for (size_t k = 0; k < was; ++k) out.push_back(out[k] + selector);
    }
  }
  return out;
}

std::string MarkSkippedCells(std::string_view tool, std::string& row, char mark) {
  // No terminal cell holds a control character; the readers' own marks are such characters.
  if (std::any_of(row.begin(), row.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return "a row of the prompt holds a control character, which no terminal draws";
  }
  const size_t ascii = base::term::ASCIIPrefix(row);
  for (size_t i = ascii > 0 ? ascii - 1 : 0; i < row.size();) {
    const size_t n = std::max<size_t>(base::term::ClusterLength(std::string_view(row).substr(i)), 1);
    const bool wider = drawnWider(tool, codePointsOf(std::string_view(row).substr(i, n)));
    i += n;
    if (!wider) continue;
    if (i == row.size()) {
      row += mark;
    } else if (row[i] == ' ') {
      row[i] = mark;
    } else {
      return "a cell this CLI leaves after an emoji it draws two columns wide holds a character it did not draw "
             "there";
    }
    ++i;
  }
  return {};
}

std::string CodexOptionDiffers(const ScreenText& screen, int optionRow, std::string_view command) {
  constexpr std::string_view kLead = "2. yes, and don't ask again for commands that start with `";
  // The option's quoted text, its rows joined: a blank inside a row is one codex put between
  // words; where it wrapped to the next row ('\n') a blank may or may not stand.
  std::string option;
  bool closed = false;
  for (int y = optionRow + 1; y < screen.Height() && y <= optionRow + 8 && !closed; ++y) {
    std::string_view r = base::text::TrimSpace(screen.Row(y));
    if (y == optionRow + 1) {
      if (base::text::ToLower(r.substr(0, kLead.size())) != kLead) return {};
      r.remove_prefix(kLead.size());
    } else {
      option += '\n';
    }
    if (const size_t end = r.find('`'); end != std::string_view::npos) {
      r = r.substr(0, end);
      closed = true;
    }
    option += r;
  }
  if (!closed) return {};
  // Walked side by side, quotes set aside (codex quotes the words it shows): the same characters
  // with a blank in one where the other has none is the command drawn two ways.
  auto unquoted = [](std::string_view s) {
    std::string out;
    for (char c : s) {
      if (c != '\'' && c != '"') out += c;
    }
    return out;
  };
  // codex quotes a word only when it holds a character that needs it (recorded: `'café'`, and
  // `'victim'` for a word holding a zero-width space, a soft hyphen or a direction control, which
  // it draws as nothing): a quoted word showing only characters that need no quotes holds one the
  // screen does not show.
  for (size_t open = option.find('\''); open != std::string::npos;) {
    const size_t close = option.find('\'', open + 1);
    if (close == std::string::npos) break;
    const std::string_view word = std::string_view(option).substr(open + 1, close - open - 1);
    const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.' || c == '/' || c == '-';
    });
    if (plain) {
      return "this CLI's option row quotes a word of the command that shows nothing to quote: it holds a character "
             "neither row draws";
    }
    open = option.find('\'', close + 1);
  }
  const std::string o = unquoted(option), x = unquoted(command);
  bool differs = false;
  size_t j = 0;
  auto skipBlanks = [&] {
    const size_t from = j;
    while (j < x.size() && blank(x[j])) ++j;
    return j > from;
  };
  skipBlanks();  // the box's blanks before the command
  for (size_t i = 0; i < o.size(); ++i) {
    if (o[i] == '\n') {
      skipBlanks();
    } else if (o[i] == ' ') {
      // A run of blanks against a run: codex may draw either with another count where it wraps.
      while (i + 1 < o.size() && o[i + 1] == ' ') ++i;
      if (!skipBlanks()) differs = true;
    } else {
      if (skipBlanks()) differs = true;
      // Other characters: the option row does not settle what the box draws as nothing there.
      if (j >= x.size() || x[j] != o[i]) {
        return "the command's box and this CLI's option row show it with different characters: what either draws as "
               "nothing cannot be told";
      }
      ++j;
    }
  }
  if (!differs) return {};
  return "the command's box and this CLI's option row show its blanks differently (a tab, drawn as nothing in one "
         "and as a blank in the other): more than one command draws these rows";
}

namespace {

// The characters the `-breaks` recordings hold in a word too long for a row, a letter after each:
// every printable ASCII character, and one character of each line-break class of Unicode that is
// drawn as one (U+2010 BA, U+2014 B2, U+00B4 BB, U+3001 CL, U+FFFC CB, U+00A0 GL, U+2026 IN,
// U+30FC NS, U+00A1 OP, U+00AB QU, U+00A7 AI, U+00E9 AL, U+05D0 HL, U+4E00 ID, U+3041 CJ,
// U+AC00 H2, U+AC01 H3, U+1100 JL, U+0E01 SA, U+00B0 PO, U+00A3 PR, U+037E IS, U+2044 SY, U+00BF
// EX, U+2769 CP, U+0661 NU, U+2011 HY).
bool breakRecorded(char32_t r) {
  static constexpr std::u32string_view kClasses =
      U"\u2010\u2014\u00b4\u3001\ufffc\u00a0\u2026\u30fc\u00a1\u00ab\u00a7\u00e9\u05d0\u4e00\u3041\uac00\uac01\u1100"
      U"\u0e01\u00b0\u00a3\u037e\u2044\u00bf\u2769\u0661\u2011";
  return (r > 0x20 && r < 0x7F) || kClasses.find(r) != std::u32string_view::npos;
}

}  // namespace

bool MayBreakAfter(std::string_view tool, char32_t r) {
  // claude asked nothing for its word holding a lone quote, so how it breaks after one is unknown.
  if (!breakRecorded(r) || (tool == "claude" && r == '\'')) return true;
  // claude and codex cut a word only at the box's edge; opencode also after these (the wide ones
  // beside a wide character anyway).
  static constexpr std::u32string_view kOpencode = U"!(),-./:;?[\\]{}\u00a0\u2010\u3001\u30fc\u4e00\u3041\uac00\uac01\u1100";
  if (tool == "opencode") return kOpencode.find(r) != std::u32string_view::npos;
  return tool != "claude" && tool != "codex";
}

}  // namespace talmo::ptydetect
