#include "base/term_sanitize.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"

namespace talmo::base::term {

namespace {

// A complete plain colour sequence: ESC "[" digits and ";" then "m".
bool isColourSequence(std::string_view seq) {
  if (seq.size() < 3 || seq[1] != '[' || seq.back() != 'm') return false;
  return std::all_of(seq.begin() + 2, seq.end() - 1, [](char c) { return (c >= '0' && c <= '9') || c == ';'; });
}

// Characters that change the order in which the rest of a line is displayed.
bool isBidiControl(char32_t r) {
  return r == 0x061C || r == 0x200E || r == 0x200F || (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

// The byte index just after the escape sequence that starts at `i`, or npos when it runs to the
// end of `s` unfinished. Its bytes before `from` are known not to end it (a resumed scan).
size_t escapeEnd(std::string_view s, size_t i, size_t from) {
  if (i + 1 >= s.size()) return std::string_view::npos;
  const char kind = s[i + 1];
  if (kind == '[') {
    for (size_t j = std::max(i + 2, from); j < s.size(); ++j) {
      const auto c = static_cast<unsigned char>(s[j]);
      if (c >= 0x40 && c <= 0x7e) return j + 1;
    }
    return std::string_view::npos;
  }
  if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
    for (size_t j = std::max(i + 2, from); j < s.size(); ++j) {
      if (s[j] == '\a') return j + 1;
      if (s[j] == '\x1b' && j + 1 < s.size() && s[j + 1] == '\\') return j + 2;
    }
    return std::string_view::npos;
  }
  size_t j = std::max(i + 1, from);
  while (j < s.size() && s[j] >= 0x20 && s[j] <= 0x2f) ++j;
  return j < s.size() ? j + 1 : std::string_view::npos;
}

}  // namespace

size_t SkipEscapeSequence(std::string_view s, size_t i) {
  if (i >= s.size() || s[i] != '\x1b') return i + 1;
  const size_t end = escapeEnd(s, i, 0);
  return end == std::string_view::npos ? s.size() : end;
}

std::string StripTerminalControls(std::string_view text, bool keepColours, bool keepTabs) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0x1b) {
      const size_t end = SkipEscapeSequence(text, i);
      if (keepColours && isColourSequence(text.substr(i, end - i))) out.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    if (c < 0x80) {
      if (c == '\n' || (c >= 0x20 && c != 0x7f)) {
        out += static_cast<char>(c);
      } else if (c == '\t') {
        out += keepTabs ? '\t' : ' ';
      }
      ++i;
      continue;
    }
    size_t n = 0;
    const char32_t r = base::text::DecodeRune(text.substr(i), &n);
    n = std::max<size_t>(n, 1);
    // Bytes that are not UTF-8 and the C1 controls (a lone 0x9B is a CSI to some terminals).
    const bool invalid = r == 0xFFFD && n == 1;
    if (!invalid && !(r >= 0x80 && r <= 0x9f)) out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

std::string ControlStripper::Feed(std::string_view piece) {
  constexpr size_t kMaxHeld = 64 * 1024;
  const size_t before = held_.size();
  held_.append(piece);
  // Where the text stops being whole: an escape sequence that the next piece may still end, or a
  // UTF-8 lead byte still waiting for its continuation bytes. A sequence held from the last piece
  // is scanned on from where that scan stopped (less one byte: an ESC there may pair with a "\").
  size_t cut = held_.size();
  const bool resumed = openSequence_;
  openSequence_ = false;
  for (size_t i = 0; i < held_.size();) {
    const auto c = static_cast<unsigned char>(held_[i]);
    if (c == 0x1b) {
      const size_t end = escapeEnd(held_, i, i == 0 && resumed && before > 0 ? before - 1 : 0);
      if (end != std::string_view::npos) {
        i = end;
        continue;
      }
      cut = i;
      openSequence_ = true;
      break;
    }
    if (c >= 0xc0 && c <= 0xf7) {
      const size_t want = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
      // A lead byte that is not followed by its continuation is no character: the scan goes on.
      if (i + want > held_.size() &&
          std::all_of(held_.begin() + static_cast<std::ptrdiff_t>(i) + 1, held_.end(),
                      [](char b) { return (static_cast<unsigned char>(b) & 0xc0) == 0x80; })) {
        cut = i;
        break;
      }
    }
    ++i;
  }
  if (held_.size() - cut > kMaxHeld) {
    cut = held_.size();
    openSequence_ = false;
  }
  std::string out = StripTerminalControls(std::string_view(held_).substr(0, cut), keepColours_, keepTabs_);
  held_.erase(0, cut);
  return out;
}

std::string ControlStripper::Finish() {
  std::string out = StripTerminalControls(held_, keepColours_, keepTabs_);
  held_.clear();
  openSequence_ = false;
  return out;
}

std::string ShowTerminalControls(std::string_view text, bool keepLineFeeds) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if ((c < 0x20 && !(keepLineFeeds && c == '\n')) || c == 0x7f) {
        out += fmt::format("\\x{:02x}", c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    size_t n = 0;
    const char32_t r = base::text::DecodeRune(text.substr(i), &n);
    n = std::max<size_t>(n, 1);
    if (r == 0xFFFD && n == 1) {
      out += fmt::format("\\x{:02x}", c);
    } else if ((r >= 0x80 && r <= 0x9f) || isBidiControl(r)) {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace talmo::base::term
