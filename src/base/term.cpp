#include "base/term.h"

#include <array>
#include <cstring>

#include <utf8proc.h>

#include "base/text.h"

namespace talmo::base::term {

namespace {

constexpr uint8_t kWidthMask = 0x3;
// Between two code points of this kind a cluster always breaks (letters, CJK, punctuation, and
// pictographs, which join only through a joiner or an extender), so the cluster state can be
// skipped; the state after one of them is the state a fresh start computes.
constexpr uint8_t kSimple = 0x4;

uint8_t Classify(char32_t r) {
  int w;
  if (r < 0x80) {
    w = (r >= 0x20 && r < 0x7f) ? 1 : 0;
  } else {
    // utf8proc gives 0 to the C0/C1 controls and format characters, 1 to ambiguous ones.
    w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(r));
    w = w < 0 ? 0 : (w > 2 ? 2 : w);
  }
  const auto* prop = utf8proc_get_property(static_cast<utf8proc_int32_t>(r));
  const bool simple = (prop->boundclass == UTF8PROC_BOUNDCLASS_OTHER ||
                       prop->boundclass == UTF8PROC_BOUNDCLASS_EXTENDED_PICTOGRAPHIC) &&
                      w > 0;
  return static_cast<uint8_t>(w | (simple ? kSimple : 0));
}

// The first two planes (every script and the emoji) looked up once, 128 KiB: utf8proc's
// property walk per character made measuring several times slower than this table.
constexpr char32_t kTableSize = 0x20000;
const std::array<uint8_t, kTableSize>& Table() {
  static const std::array<uint8_t, kTableSize> table = [] {
    std::array<uint8_t, kTableSize> t{};
    for (char32_t r = 0; r < kTableSize; ++r) t[r] = Classify(r);
    return t;
  }();
  return table;
}

uint8_t Info(char32_t r) {
  if (r < kTableSize) return Table()[r];
  if (r > 0x10FFFF) return 1;
  return Classify(r);
}

}  // namespace

int RuneWidth(char32_t r) {
  if (r < 0x80) return (r >= 0x20 && r < 0x7f) ? 1 : 0;
  return Info(r) & kWidthMask;
}

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// Bytes of `x` below n (n <= 128), or above n (n < 128), flagged in their high bit.
constexpr uint64_t Below(uint64_t x, uint64_t n) { return (x - kOnes * n) & ~x & kHighs; }
constexpr uint64_t Above(uint64_t x, uint64_t n) { return ((x + kOnes * (127 - n)) | x) & kHighs; }

uint64_t Load(const char* p) {
  uint64_t x;
  std::memcpy(&x, p, sizeof x);
  return x;
}

}  // namespace

size_t PrintableASCIIPrefix(std::string_view s, bool stop_at_blank) {
  const uint64_t low = stop_at_blank ? 0x21 : 0x20;
  size_t i = 0;
  while (i + 8 <= s.size()) {
    const uint64_t x = Load(s.data() + i);
    if ((Below(x, low) | Above(x, 0x7e)) != 0) break;
    i += 8;
  }
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < low || c > 0x7e) break;
    ++i;
  }
  return i;
}

size_t ASCIIPrefix(std::string_view s) {
  size_t i = 0;
  while (i + 8 <= s.size() && (Load(s.data() + i) & kHighs) == 0) i += 8;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

int RuneWidth(char32_t r, bool* may_join) {
  const uint8_t info = r < 0x80 ? static_cast<uint8_t>(ASCIIWidth(static_cast<unsigned char>(r)) ? 1 | kSimple : 0)
                                : Info(r);
  *may_join = (info & kSimple) == 0;
  return info & kWidthMask;
}

void WidthMeter::Add(char32_t r) {
  const uint8_t info = Info(r);
  const bool simple = (info & kSimple) != 0;
  bool starts;
  if (!have_prev_ || (simple && prev_simple_)) {
    starts = true;
    state_ = 0;
  } else {
    starts = utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev_),
                                              static_cast<utf8proc_int32_t>(r), &state_);
  }
  if (starts) counted_ = false;
  const int w = info & kWidthMask;
  if (!counted_ && w > 0) {
    width_ += w;
    counted_ = true;
  }
  prev_ = r;
  prev_simple_ = simple;
  have_prev_ = true;
}

void WidthMeter::AddASCII(std::string_view run) {
  if (run.empty()) return;
  // Only the first byte can join what came before (a prepended mark, say); within the run and
  // after it, ASCII characters break from their neighbours.
  Add(static_cast<unsigned char>(run[0]));
  if (run.size() == 1) return;
  const unsigned char last = static_cast<unsigned char>(run.back());
  run.remove_prefix(1);
  int w = 0;
  while (!run.empty()) {
    const size_t printable = PrintableASCIIPrefix(run);
    w += static_cast<int>(printable);
    run.remove_prefix(printable);
    while (!run.empty() && ASCIIWidth(static_cast<unsigned char>(run[0])) == 0) run.remove_prefix(1);
  }
  width_ += w;
  prev_ = last;
  prev_simple_ = ASCIIWidth(last) != 0;
  counted_ = prev_simple_;
  state_ = 0;
}

int StringWidth(std::string_view s) {
  WidthMeter meter;
  size_t i = 0;
  while (i < s.size()) {
    if (const size_t run = ASCIIPrefix(s.substr(i)); run > 0) {
      meter.AddASCII(s.substr(i, run));
      i += run;
      continue;
    }
    size_t n = 0;
    meter.Add(text::DecodeRune(s.substr(i), &n));
    i += n;
  }
  return meter.Width();
}

}  // namespace talmo::base::term
