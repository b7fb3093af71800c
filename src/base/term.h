// Terminal facts the drawing code shares: how many cells a character or a text takes on screen.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace talmo::base::term {

// Cells one code point takes: 2 for wide and fullwidth East Asian characters and emoji, 0 for
// combining marks, zero-width and control characters (ESC and tab included), 1 for the rest.
// East Asian ambiguous characters count 1.
int RuneWidth(char32_t r);
inline int ASCIIWidth(unsigned char c) { return (c >= 0x20 && c < 0x7f) ? 1 : 0; }
namespace swar {
inline constexpr uint64_t kOnes = 0x0101010101010101ull;
inline constexpr uint64_t kHighs = 0x8080808080808080ull;
// Whether any byte of `x` is below n (n <= 128) or above n (n < 128); exact for "any" when the
// bytes are below 0x80, not for which or how many.
constexpr uint64_t Below(uint64_t x, uint64_t n) { return (x - kOnes * n) & ~x & kHighs; }
constexpr uint64_t Above(uint64_t x, uint64_t n) { return ((x + kOnes * (127 - n)) | x) & kHighs; }
inline uint64_t Load(const char* p) {
  uint64_t x;
  __builtin_memcpy(&x, p, sizeof x);
  return x;
}
}  // namespace swar

// Length of the prefix of `s` made of printable ASCII (0x20-0x7e; without the blank when
// `stop_at_blank`), found eight bytes at a time: the fast lane of every measuring loop. The
// lowest byte the tests flag is exact (a borrow or carry only flags bytes above a true one), so
// the end is read off the first word that holds it, with no byte loop.
inline size_t PrintableASCIIPrefix(std::string_view s, bool stop_at_blank = false) {
  const uint64_t low = stop_at_blank ? 0x21 : 0x20;
  const auto stops = [low](uint64_t x) {
    return (x & swar::kHighs) | swar::Below(x, low) | swar::Above(x, 0x7e);
  };
  const size_t n = s.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    if (const uint64_t m = stops(swar::Load(s.data() + i)); m != 0) {
      return i + static_cast<size_t>(__builtin_ctzll(m) >> 3);
    }
  }
  if (i == n) return n;
  if (n >= 8) {
    // The last eight bytes, shifted so those already passed drop out; the zero bytes shifted in
    // stop the prefix at the end of the text.
    const uint64_t x = swar::Load(s.data() + n - 8) >> (8 * (8 - (n - i)));
    return i + static_cast<size_t>(__builtin_ctzll(stops(x)) >> 3);
  }
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < low || c > 0x7e) break;
    ++i;
  }
  return i;
}

// Length of the prefix of `s` made of bytes below 0x80.
inline size_t ASCIIPrefix(std::string_view s) {
  size_t i = 0;
  while (i + 8 <= s.size() && (swar::Load(s.data() + i) & swar::kHighs) == 0) i += 8;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

// The per-code-point table below WidthMeter::kTableSize (width in kWidthMask, kSimple), for
// loops that look characters up themselves.
const uint8_t* WidthTable();

// RuneWidth, also saying whether the code point may share a grapheme cluster with a neighbour
// (combining marks, joiners, emoji, Hangul jamo, controls): where no character of a text can, its
// width is the plain sum of its characters' widths.
int RuneWidth(char32_t r, bool* may_join);

// Measures text fed one code point at a time, counting each grapheme cluster once with the width
// of its first code point that has one. Feeding the pieces of a text in order gives the width of
// the whole text (callers skip escape sequences this way without copying).
class WidthMeter {
 public:
  WidthMeter();
  void Add(char32_t r) {
    // Letters, CJK and pictographs after one another each start a cluster: no state to ask.
    if (r < kTableSize) {
      const uint8_t info = table_[r];
      if ((info & kSimple) != 0 && prev_simple_) {
        if ((info & kWidthMask) != 0) width_ += info & kWidthMask;
        prev_ = r;
        state_ = 0;
        counted_ = true;
        return;
      }
    }
    AddSlow(r);
  }
  // Consumes the bytes below 0x80 at the start of `s` up to the first `stop` byte, counting them
  // in bulk (each is its own cluster); returns how many it took.
  size_t AddASCIIPrefix(std::string_view s, char stop);
  // A run of bytes below 0x80 (no escape handling).
  void AddASCII(std::string_view run) { AddASCIIPrefix(run, '\x80'); }
  int Width() const { return width_; }

  // Per code point below kTableSize: the width (kWidthMask) and kSimple, set when a cluster
  // always breaks between two such code points.
  static constexpr char32_t kTableSize = 0x20000;
  static constexpr uint8_t kWidthMask = 0x3;
  static constexpr uint8_t kSimple = 0x4;

 private:
  void AddSlow(char32_t r);

  const uint8_t* table_;
  int width_ = 0;
  int32_t state_ = 0;
  char32_t prev_ = 0;
  bool have_prev_ = false;
  bool prev_simple_ = false;
  bool counted_ = false;
};

// Cells a text takes (WidthMeter over its code points). Invalid UTF-8 bytes count as U+FFFD (one
// cell). Escape sequences are not special here: callers skip them.
int StringWidth(std::string_view s);

// The terminal devices of the process: raw input, window size, timed reads and the resize
// signal, over termios, ioctl and poll.

bool IsTerminal(int fd);

// A terminal's settings as they were before raw mode (an opaque copy of termios).
struct Mode {
  unsigned char saved[128] = {};
};

// Reads the current settings of `fd` (fails when it is not a terminal).
Result<Mode> GetMode(int fd);
// Raw input on `fd`: no echo, no line buffering, no signal or flow-control keys, every byte
// delivered as typed. Output processing is left alone. Returns the settings to restore. Until
// they are set back with SetMode, exit() and SIGHUP, SIGINT, SIGQUIT or SIGTERM put them back
// before the process ends (the process's own handlers for those signals still run).
Result<Mode> MakeRaw(int fd);
Result<void> SetMode(int fd, const Mode& mode);

struct WinSize {
  int cols = 0;
  int rows = 0;
  bool operator==(const WinSize&) const = default;
};
// The window of the terminal on `fd` in character cells; nothing when it cannot be read.
std::optional<WinSize> WindowSize(int fd);

// One byte of `fd`, waiting at most `limit`: the byte, nothing when the time passed, or the
// error (end of input is an error of kind kIO reading "EOF"). Signals do not cut the wait short.
Result<std::optional<unsigned char>> ReadByteTimeout(int fd, std::chrono::nanoseconds limit);
// One byte of `fd`, blocking.
Result<unsigned char> ReadByte(int fd);

// Writes to a closed pipe or socket fail with EPIPE instead of ending the process. Child
// processes get the default handling back (base/proc resets it).
void IgnoreBrokenPipe();

// Runs `on_resize` on a thread of its own after every change of the window size (SIGWINCH),
// several signals close together coalesced into one call, until the subscription is dropped.
// Any number of subscriptions may exist; the signal handler is installed while one does.
class ResizeSubscription {
 public:
  virtual ~ResizeSubscription() = default;
};
Result<std::unique_ptr<ResizeSubscription>> WatchResize(std::function<void()> on_resize);

}  // namespace talmo::base::term
