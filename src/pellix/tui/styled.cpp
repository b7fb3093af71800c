#include "pellix/tui/styled.h"

#include <algorithm>
#include <cstring>

#include "base/term.h"
#include "base/text.h"

namespace pellix::tui {

namespace base = talmo::base;
namespace term = talmo::base::term;

namespace {

constexpr char kEsc = '\x1b';

// Length of the CSI sequence at s[i] (ESC "[" params final), or 0 when s[i] does not start one.
// An unterminated sequence runs to the end of the text.
size_t CSILength(std::string_view s, size_t i) {
  if (s[i] != kEsc || i + 1 >= s.size() || s[i + 1] != '[') return 0;
  for (size_t j = i + 2; j < s.size(); ++j) {
    const unsigned char c = static_cast<unsigned char>(s[j]);
    if (c >= 0x40 && c <= 0x7e) return j + 1 - i;
  }
  return s.size() - i;
}

bool IsBlank(char32_t r) { return r == ' ' || r == '\t'; }

// The next code point at s[i]; invalid bytes decode as U+FFFD of length 1.
char32_t Next(std::string_view s, size_t i, size_t* n) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *n = 1;
    return c;
  }
  return base::text::DecodeRune(s.substr(i), n);
}

// The next code point of text already made valid (ValidUTF8): the lead byte gives the length.
char32_t NextValid(std::string_view s, size_t i, size_t* n) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data() + i);
  const unsigned char c = p[0];
  if (c < 0x80) {
    *n = 1;
    return c;
  }
  if (c < 0xE0) {
    *n = 2;
    return (char32_t(c & 0x1F) << 6) | (p[1] & 0x3F);
  }
  if (c < 0xF0) {
    *n = 3;
    return (char32_t(c & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
  }
  *n = 4;
  return (char32_t(c & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) |
         (p[3] & 0x3F);
}

// The text with every invalid UTF-8 byte replaced by U+FFFD; `s` itself (no copy) when valid, so
// the wrappers below can hand out slices of their input.
std::string_view ValidUTF8(std::string_view s, std::string& storage) {
  size_t i = 0;
  while (i < s.size()) {
    i += term::ASCIIPrefix(s.substr(i));
    if (i == s.size()) break;
    size_t n = 0;
    if (base::text::DecodeRuneFast(s.substr(i), &n) == 0xFFFD && n == 1) break;
    i += n;
  }
  if (i == s.size()) return s;
  storage.assign(s.substr(0, i));
  while (i < s.size()) {
    size_t n = 0;
    const char32_t r = Next(s, i, &n);
    if (r == 0xFFFD && n == 1) {
      base::text::AppendRune(storage, r);
    } else {
      storage.append(s.data() + i, n);
    }
    i += n;
  }
  return storage;
}

// The width-table entry of a code point: its cells (kWidthMask) and kSimple.
uint8_t WidthInfo(const uint8_t* table, char32_t r) {
  if (r < term::WidthMeter::kTableSize) return table[r];
  bool joins = false;
  const int w = term::RuneWidth(r, &joins);
  return static_cast<uint8_t>(w | (joins ? 0 : term::WidthMeter::kSimple));
}

// The run of three-byte sequences at s[i] whose code points are simple (most CJK text): where
// it ends and its cells.
struct SimpleRun {
  size_t end;
  int cells;
};
inline SimpleRun SimpleThreeByteRun(std::string_view s, size_t i, const uint8_t* table) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t size = s.size();
  SimpleRun run{i, 0};
  while (run.end + 3 <= size) {
    uint32_t x;
    if (run.end + 4 <= size) {
      std::memcpy(&x, p + run.end, sizeof x);
    } else {
      x = p[run.end] | (uint32_t{p[run.end + 1]} << 8) | (uint32_t{p[run.end + 2]} << 16);
    }
    if ((x & 0xC0C0F0) != 0x8080E0) break;
    const char32_t r = ((x & 0x0F) << 12) | ((x & 0x3F00) >> 2) | ((x >> 16) & 0x3F);
    // Overlong forms and surrogates are invalid: DecodeRuneFast decides what they become.
    if (r < 0x800 || (r >= 0xD800 && r < 0xE000)) break;
    const uint8_t info = table[r];
    if ((info & term::WidthMeter::kSimple) == 0) break;
    run.cells += info & term::WidthMeter::kWidthMask;
    run.end += 3;
  }
  return run;
}

// Offset of the last blank in s[from, to), or npos: eight bytes at a time from the end.
size_t LastBlank(std::string_view s, size_t from, size_t to) {
  namespace swar = term::swar;
  constexpr uint64_t kBlanks = swar::kOnes * ' ';
  constexpr uint64_t kLows = ~swar::kHighs;
  // The high bit of each byte of `y` that is zero, exactly (no carry crosses a byte).
  const auto zeros = [](uint64_t y) { return ~(((y & kLows) + kLows) | y) & swar::kHighs; };
  while (to >= from + 8) {
    if (const uint64_t z = zeros(swar::Load(s.data() + to - 8) ^ kBlanks); z != 0) {
      return to - 8 + static_cast<size_t>((63 - __builtin_clzll(z)) >> 3);
    }
    to -= 8;
  }
  if (to > from && to >= 8) {
    // The last 1-7 bytes are the top ones of the word that ends with them.
    const uint64_t mine = ~uint64_t{0} << (8 * (8 - (to - from)));
    if (const uint64_t z = zeros(swar::Load(s.data() + to - 8) ^ kBlanks) & mine; z != 0) {
      return to - 8 + static_cast<size_t>((63 - __builtin_clzll(z)) >> 3);
    }
    return std::string_view::npos;
  }
  while (to > from) {
    if (s[--to] == ' ') return to;
  }
  return std::string_view::npos;
}

// The line as its only row.
std::vector<std::string> OneRow(std::string_view line) {
  std::vector<std::string> rows;
  rows.emplace_back(line);
  return rows;
}

}  // namespace

std::string stripANSI(std::string_view s) {
  std::string storage;
  s = ValidUTF8(s, storage);
  std::string out;
  out.reserve(s.size());
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == kEsc) {
      if (const size_t esc = CSILength(s, i); esc > 0) {
        out.append(s, start, i - start);
        i += esc;
        start = i;
        continue;
      }
    }
    ++i;
  }
  out.append(s, start);
  return out;
}

int visibleWidth(std::string_view s) {
  const uint8_t* const table = term::WidthTable();
  const size_t size = s.size();
  int width = 0;
  // Where the last code point counted starts, when it could not join the next one (a simple
  // one). Between two simple code points a cluster always breaks, so runs of them are summed with
  // no cluster state; only around the others does a WidthMeter walk, seeded with this one.
  size_t prev_at = std::string_view::npos;
  size_t i = 0;
  while (i < size) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7f) {
      const size_t n = 1 + term::PrintableASCIIPrefix(s.substr(i + 1));
      width += static_cast<int>(n);
      i += n;
      prev_at = i - 1;
      continue;
    }
    if (c == kEsc) {
      if (const size_t esc = CSILength(s, i); esc > 0) {
        i += esc;
        continue;
      }
    }
    if (c >= 0xE0 && c < 0xF0) {
      if (const SimpleRun run = SimpleThreeByteRun(s, i, table); run.end > i) {
        width += run.cells;
        prev_at = run.end - 3;
        i = run.end;
        continue;
      }
    }
    size_t n = 1;
    char32_t r = c < 0x80 ? c : base::text::DecodeRuneFast(s.substr(i), &n);
    uint8_t info = WidthInfo(table, r);
    if ((info & term::WidthMeter::kSimple) != 0) {
      width += info & term::WidthMeter::kWidthMask;
      prev_at = i;
      i += n;
      continue;
    }
    // A code point that may join a neighbour: the meter counts clusters until a simple code point
    // follows a simple one again, which the lane above takes.
    term::WidthMeter meter;
    if (prev_at != std::string_view::npos) {
      size_t m = 0;
      meter.Add(base::text::DecodeRuneFast(s.substr(prev_at), &m));
    }
    const int seeded = meter.Width();
    bool prev_simple = false;
    for (;;) {
      meter.Add(r);
      prev_simple = (info & term::WidthMeter::kSimple) != 0;
      i += n;
      for (;;) {
        if (i >= size) break;
        if (s[i] != kEsc) break;
        const size_t esc = CSILength(s, i);
        if (esc == 0) break;
        i += esc;
      }
      if (i >= size) break;
      r = base::text::DecodeRuneFast(s.substr(i), &n);
      info = WidthInfo(table, r);
      if (prev_simple && (info & term::WidthMeter::kSimple) != 0) break;
    }
    width += meter.Width() - seeded;
  }
  return width;
}

std::vector<std::string> wrapANSILine(std::string_view input, int width) {
  // No character takes more cells than bytes, so a line no longer than the width fits unmeasured.
  if (width <= 0 || input.size() <= static_cast<size_t>(width)) return OneRow(input);
  // Invalid UTF-8 is rare: the line is wrapped as it is, and again as made valid only when an
  // invalid byte turns up.
  std::string storage;
  std::string_view line = input;
  const int w_max = width;
  const uint8_t* const table = term::WidthTable();
  // Every row is a slice of the line: words, blanks and escapes keep their order, and only the
  // blank that overflowed a row falls between two rows. So a row is [row_start, end) and is
  // copied once, when it ends.
  std::vector<std::string> rows;
  rows.reserve(line.size() / static_cast<size_t>(w_max) + 2);
  size_t row_start = 0;
  int r_width = 0;
  // The pending word: [p_start, p_end), escapes and characters.
  size_t p_start = 0, p_end = 0;
  int p_width = 0;
  // Whether the line fits is decided by its cluster width; that equals the sum of character
  // widths unless some character may join a cluster, so the measure is usually free.
  int64_t sum = 0;
  bool may_join = false;
  // Width that a cluster could swallow: that of characters next to one that may join. The
  // cluster width is at least sum - uncertain, so a line clearly too wide is not measured again.
  int64_t uncertain = 0;
  bool prev_simple = true;

  auto end_row = [&](size_t at, size_t next_start) {
    rows.emplace_back(line.substr(row_start, at - row_start));
    row_start = next_start;
    r_width = 0;
  };
  auto flush = [&] {
    if (p_start == p_end) return;
    if (r_width > 0 && r_width + p_width > w_max) end_row(p_start, p_start);
    if (p_width > w_max) {
      // The word fits on no row: place it character by character.
      size_t i = p_start;
      while (i < p_end) {
        if (const size_t esc = line[i] == kEsc ? CSILength(line, i) : 0; esc > 0) {
          i += esc;
          continue;
        }
        size_t n = 0;
        const int w = term::RuneWidth(NextValid(line, i, &n));
        if (r_width > 0 && r_width + w > w_max) end_row(i, i);
        r_width += w;
        i += n;
      }
    } else {
      r_width += p_width;
    }
    p_start = p_end;
    p_width = 0;
  };

  size_t i = 0;
  size_t size = line.size();
  // End of the run of printable ASCII (blanks included, tabs not) that i is in, once measured.
  size_t run_end = 0;
  while (i < size) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (c >= ' ' && c < 0x7f) {
      if (run_end <= i) run_end = i + term::PrintableASCIIPrefix(line.substr(i));
      const size_t run = run_end - i;
      if (const int64_t room = int64_t{w_max} - r_width - p_width; room > 0) {
        // As much of the run as the row has room for, one cell a byte: no word or blank in it can
        // end the row, so it is placed at once. What follows its last blank stays pending.
        const size_t stop = i + std::min(run, static_cast<size_t>(room));
        sum += static_cast<int64_t>(stop - i);
        if (!prev_simple) uncertain += 1;
        prev_simple = true;
        // Most runs end with their last blank.
        const size_t b = line[stop - 1] == ' ' ? stop - 1 : LastBlank(line, i, stop);
        if (b == std::string_view::npos) {
          if (p_start == p_end) p_start = i;
          p_width += static_cast<int>(stop - i);
        } else {
          r_width += p_width + static_cast<int>(b + 1 - i);
          p_start = b + 1;
          p_width = static_cast<int>(stop - p_start);
        }
        i = p_end = stop;
        if (stop < run_end && line[stop] == ' ') {
          // The row is full and a blank follows: it overflows, ends the row and is dropped.
          flush();
          sum += 1;
          end_row(stop, stop + 1);
          p_start = p_end = i = stop + 1;
        }
        continue;
      }
    }
    if (c > ' ' && c < 0x7f) {
      // The common case: a stretch of a word in plain ASCII, one cell a byte.
      const size_t j = i + 1 + term::PrintableASCIIPrefix(line.substr(i + 1), true);
      if (p_start == p_end) p_start = i;
      p_width += static_cast<int>(j - i);
      sum += static_cast<int64_t>(j - i);
      if (!prev_simple) uncertain += 1;
      prev_simple = true;
      i = p_end = j;
      continue;
    }
    if (c == ' ' || c == '\t') {
      flush();
      const int w = c == ' ' ? 1 : 0;
      sum += w;
      if (!prev_simple) uncertain += w;
      prev_simple = true;  // a blank or a tab never joins a cluster
      if (r_width > 0 && r_width + w > w_max) {
        end_row(i, i + 1);  // the blank that overflowed is dropped
      } else {
        r_width += w;
      }
      p_start = p_end = ++i;
      continue;
    }
    if (c == kEsc) {
      if (const size_t esc = CSILength(line, i); esc > 0) {
        if (p_start == p_end) p_start = i;
        i += esc;
        p_end = i;
        continue;
      }
    }
    if (c >= 0xE0 && c < 0xF0 && prev_simple) {
      // A run of CJK, say: all simple, so no cluster can form and each adds its own cells.
      if (const SimpleRun run = SimpleThreeByteRun(line, i, table); run.end > i) {
        sum += run.cells;
        if (p_start == p_end) p_start = i;
        p_width += run.cells;
        i = p_end = run.end;
        continue;
      }
    }
    size_t n = 1;
    const char32_t r = base::text::DecodeRuneFast(line.substr(i), &n);
    if (r == 0xFFFD && n == 1 && line.data() != storage.data()) {
      // An invalid byte: start over on the text made valid.
      line = ValidUTF8(input, storage);
      size = line.size();
      rows.clear();
      row_start = p_start = p_end = i = run_end = 0;
      r_width = p_width = 0;
      sum = uncertain = 0;
      may_join = false;
      prev_simple = true;
      continue;
    }
    int w;
    bool joins;
    if (r < term::WidthMeter::kTableSize) {
      const uint8_t info = table[r];
      w = info & term::WidthMeter::kWidthMask;
      joins = (info & term::WidthMeter::kSimple) == 0;
    } else {
      w = term::RuneWidth(r, &joins);
    }
    may_join |= joins;
    if (joins || !prev_simple) uncertain += w;
    prev_simple = !joins;
    sum += w;
    if (p_start == p_end) p_start = i;
    p_width += w;
    i += n;
    p_end = i;
  }
  if (sum <= w_max || (may_join && sum - uncertain <= w_max && visibleWidth(input) <= w_max)) {
    rows.clear();
    rows.emplace_back(input);
    return rows;
  }
  flush();
  if (row_start < size) end_row(size, size);
  if (rows.empty()) rows.emplace_back();
  return rows;
}

std::vector<std::string> wrapLine(std::string_view input, int width, std::string_view indent) {
  if (width < 1) return {std::string(input)};
  std::string storage;
  const std::string_view line = ValidUTF8(input, storage);
  struct Token {
    std::string_view text;
    int width = 0;
    bool space = false;
  };
  std::vector<Token> tokens;
  for (size_t i = 0; i < line.size();) {
    size_t n = 0;
    const char32_t r = NextValid(line, i, &n);
    const bool blank = IsBlank(r);
    if (tokens.empty() || tokens.back().space != blank) {
      tokens.push_back(Token{line.substr(i, 0), 0, blank});
    }
    Token& t = tokens.back();
    t.text = std::string_view(t.text.data(), t.text.size() + n);
    t.width += term::RuneWidth(r);
    i += n;
  }

  const int indent_width = visibleWidth(indent);
  std::vector<std::string> rows;
  std::string cur;
  int r_width = 0;
  bool first = true;
  auto new_row = [&] {
    cur.assign(indent);
    r_width = indent_width;
    first = false;
  };
  for (const Token& t : tokens) {
    if (t.space && r_width == indent_width && !first) continue;
    if (r_width + t.width <= width) {
      cur += t.text;
      r_width += t.width;
      continue;
    }
    if (t.width > width - indent_width) {
      // Fits on no continuation row: break it by character.
      for (size_t i = 0; i < t.text.size();) {
        size_t n = 0;
        const int w = term::RuneWidth(NextValid(t.text, i, &n));
        if (r_width + w > width) {
          rows.push_back(std::move(cur));
          new_row();
        }
        cur.append(t.text, i, n);
        r_width += w;
        i += n;
      }
      continue;
    }
    if (!cur.empty() && (!first || r_width > 0)) {
      while (!cur.empty() && (cur.back() == ' ' || cur.back() == '\t')) cur.pop_back();
      rows.push_back(std::move(cur));
      new_row();
      if (t.space) continue;
    }
    cur += t.text;
    r_width += t.width;
  }
  if (cur.empty() && !rows.empty()) return rows;
  rows.push_back(std::move(cur));
  return rows;
}

}  // namespace pellix::tui
