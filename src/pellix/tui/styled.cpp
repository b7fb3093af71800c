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
    if (base::text::DecodeRune(s.substr(i), &n) == 0xFFFD && n == 1) break;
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
  term::WidthMeter meter;
  size_t i = 0;
  while (i < s.size()) {
    size_t run = term::ASCIIPrefix(s.substr(i));
    if (const void* esc = std::memchr(s.data() + i, kEsc, run); esc != nullptr) {
      run = static_cast<size_t>(static_cast<const char*>(esc) - (s.data() + i));
    }
    if (run > 0) {
      meter.AddASCII(s.substr(i, run));
      i += run;
      if (i == s.size()) break;
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == kEsc) {
      if (const size_t esc = CSILength(s, i); esc > 0) {
        i += esc;
        continue;
      }
      meter.Add(c);
      ++i;
      continue;
    }
    size_t n = 0;
    meter.Add(base::text::DecodeRune(s.substr(i), &n));
    i += n;
  }
  return meter.Width();
}

std::vector<std::string> wrapANSILine(std::string_view input, int width) {
  // No character takes more cells than bytes, so a line no longer than the width fits unmeasured.
  if (width <= 0 || input.size() <= static_cast<size_t>(width)) return {std::string(input)};
  std::string storage;
  const std::string_view line = ValidUTF8(input, storage);
  const int w_max = width;
  std::vector<std::string> rows;
  std::string cur;
  int r_width = 0;
  // The pending word is always a slice of the line: escapes and characters in their order.
  size_t p_start = 0, p_end = 0;
  int p_width = 0;
  // Whether the line fits is decided by its cluster width; that equals the sum of character
  // widths unless some character may join a cluster, so the measure is usually free.
  int64_t sum = 0;
  bool may_join = false;

  // A row holds about `width` cells of text; one allocation a row rather than a doubling series.
  const size_t row_bytes = std::min(line.size(), static_cast<size_t>(w_max) * 2 + 16);
  cur.reserve(row_bytes);
  auto end_row = [&] {
    rows.push_back(std::move(cur));
    cur = std::string();
    cur.reserve(row_bytes);
    r_width = 0;
  };
  auto flush = [&] {
    if (p_start == p_end) return;
    const std::string_view pend = line.substr(p_start, p_end - p_start);
    if (r_width > 0 && r_width + p_width > w_max) end_row();
    if (p_width > w_max) {
      // The word fits on no row: place it character by character.
      size_t i = 0;
      while (i < pend.size()) {
        if (const size_t esc = CSILength(pend, i); esc > 0) {
          cur.append(pend, i, esc);
          i += esc;
          continue;
        }
        size_t n = 0;
        const int w = term::RuneWidth(NextValid(pend, i, &n));
        if (r_width > 0 && r_width + w > w_max) end_row();
        cur.append(pend, i, n);
        r_width += w;
        i += n;
      }
    } else {
      cur += pend;
      r_width += p_width;
    }
    p_start = p_end;
    p_width = 0;
  };

  size_t i = 0;
  while (i < line.size()) {
    if (const size_t esc = line[i] == kEsc ? CSILength(line, i) : 0; esc > 0) {
      if (p_start == p_end) p_start = i;
      i += esc;
      p_end = i;
      continue;
    }
    if (const size_t run = term::PrintableASCIIPrefix(line.substr(i), true); run > 0) {
      // The common case: a stretch of a word in plain ASCII, one cell a byte.
      if (p_start == p_end) p_start = i;
      p_width += static_cast<int>(run);
      sum += static_cast<int64_t>(run);
      i += run;
      p_end = i;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (c < 0x80 && c != ' ' && c != '\t') {
      // A control character: no width, and it may join a cluster (CR LF).
      if (p_start == p_end) p_start = i;
      may_join = true;
      p_end = ++i;
      continue;
    }
    size_t n = 0;
    const char32_t r = NextValid(line, i, &n);
    bool joins = false;
    const int w = term::RuneWidth(r, &joins);
    sum += w;
    if (IsBlank(r)) {
      flush();
      if (r_width > 0 && r_width + w > w_max) {
        end_row();  // the blank that overflowed is dropped
      } else {
        cur.push_back(static_cast<char>(r));
        r_width += w;
      }
      i += n;
      p_start = p_end = i;
    } else {
      may_join |= joins;
      if (p_start == p_end) p_start = i;
      p_width += w;
      i += n;
      p_end = i;
    }
  }
  if (sum <= w_max || (may_join && visibleWidth(input) <= w_max)) return {std::string(input)};
  flush();
  if (!cur.empty()) end_row();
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
