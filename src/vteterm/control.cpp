// Control functions and replies: cursor movement, erasing, inserting and deleting, scroll
// regions, modes, graphic rendition with the palette, keyboard flags and the answers to queries.
// The reply bytes and the palette are this terminal's own and differ from common terminals on
// purpose (children recognise the terminal by them).
#include <algorithm>
#include <charconv>
#include <climits>
#include <initializer_list>
#include <string>

#include "vteterm/numbers.h"
#include "vteterm/terminal.h"

namespace talmo::vteterm {
namespace {

// Reads an optionally signed run of digits at p, saturating; returns false when there are none.
bool readNumber(std::string_view s, size_t& i, long long& v) {
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  const size_t start = i;
  long long acc = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (acc <= INT_MAX) acc = acc * 10 + (s[i] - '0');
  }
  if (i == start) return false;
  acc = std::min<long long>(acc, INT_MAX);
  v = neg ? -acc : acc;
  return true;
}

void appendInt(std::string& out, long long v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// A reply of numbers joined by ";" between a prefix and a suffix.
std::string numbersReply(std::string_view prefix, std::initializer_list<long long> numbers, std::string_view suffix) {
  std::string r(prefix);
  bool first = true;
  for (long long n : numbers) {
    if (!first) r += ';';
    first = false;
    appendInt(r, n);
  }
  r.append(suffix);
  return r;
}

constexpr uint32_t kBasePalette[16] = {0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080,
                                       0x008080, 0xC0C0C0, 0x808080, 0xFF0000, 0x00FF00, 0xFFFF00,
                                       0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF};

// The palette entry of n modulo 256 as a stored colour.
uint32_t paletteColor(long long n) {
  const int i = static_cast<int>(((n % 256) + 256) % 256);
  uint32_t rgb;
  if (i < 16) {
    rgb = kBasePalette[i];
  } else if (i < 232) {
    const int k = i - 16;
    const uint32_t r = static_cast<uint32_t>(k / 36 * 51), g = static_cast<uint32_t>(k % 36 / 6 * 51),
                   b = static_cast<uint32_t>(k % 6 * 51);
    rgb = (r << 16) | (g << 8) | b;
  } else {
    const uint32_t v = static_cast<uint32_t>(8 + 10 * (i - 232) / 24);
    rgb = (v << 16) | (v << 8) | v;
  }
  return CellAttr::kColorSet | rgb;
}

constexpr char kHex[] = "0123456789ABCDEF";

}  // namespace

int parseInt(std::string_view text, int def) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  long long v = 0;
  if (!readNumber(text, i, v)) return def;
  if (v == 0 && text != "0" && text != "00" && text != "000") return def;
  return static_cast<int>(v);
}

int parseCSIParams(std::string_view text, int* out) {
  int count = 0;
  size_t i = 0;
  while (i <= text.size() && count < kMaxParams) {
    size_t end = text.find_first_of(";:,", i);
    if (end == std::string_view::npos) end = text.size();
    if (end > i) {
      const std::string_view piece = text.substr(i, end - i);
      size_t j = 0;
      long long v = 0;
      out[count++] = readNumber(piece, j, v) ? static_cast<int>(v) : 0;
    }
    i = end + 1;
  }
  return count;
}

CupPosition parseCUP(std::string_view text) {
  const size_t semi = text.find(';');
  int row = 1, col = 1;
  if (semi == std::string_view::npos) {
    row = parseInt(text, 1);
  } else {
    row = parseInt(text.substr(0, semi), 1);
    std::string_view rest = text.substr(semi + 1);
    col = parseInt(rest.substr(0, rest.find(';')), 1);
  }
  return {std::max(row, 1) - 1, std::max(col, 1) - 1};
}

std::string ColorText(uint32_t color) {
  if ((color & CellAttr::kColorSet) == 0) return {};
  std::string out = "#";
  for (int shift = 20; shift >= 0; shift -= 4) out += kHex[(color >> shift) & 0xF];
  return out;
}

std::string ansi256Color(int n) { return ColorText(paletteColor(n)); }

void VirtualTerminal::execCSI(std::string_view P, char F) {
  ScreenState& s = scr_;
  if (P.starts_with('?')) {
    execPrivate(P.substr(1), F);
    return;
  }
  if (P.starts_with('>')) {
    if (F == 'c') {
      respond("\x1b[>1;10;0c");
    } else if (F == 'q') {
      respond("\x1bP>|vteterm(TALMO)\x1b\\");
    } else if (F == 'u') {
      // The stack keeps its newest entries: a child pushing without end cannot exhaust memory.
      if (keyboardStack_.size() >= kMaxKeyboardStack) keyboardStack_.pop_front();
      keyboardStack_.push_back(keyboardFlags_);
      keyboardFlags_ = parseInt(P.substr(1), 0);
    } else if (F != 'm' && F != 'n') {
      strayByte(kStrayUnknownSequence);
    }
    return;
  }
  if (P.starts_with('=') && F == 'u') {
    keyboardFlags_ = parseInt(P.substr(1), 0);
    return;
  }
  if (P.starts_with('<') && F == 'u') {
    const int n = parseInt(P.substr(1), 1);
    for (int i = 0; i < n && !keyboardStack_.empty(); ++i) {
      keyboardFlags_ = keyboardStack_.back();
      keyboardStack_.pop_back();
    }
    return;
  }
  if ((P.starts_with('=') || P.starts_with('<')) && F != 'c') {
    strayByte(kStrayUnknownSequence);  // a private sequence not known: terminals ignore it
    return;
  }
  if (!P.empty() && P.back() >= 0x20 && P.back() <= 0x2F) {
    // With an intermediate: the cursor's shape and a mode request draw nothing; a soft reset
    // gives back the modes and character sets this emulator draws with.
    const char i = P.back();
    if (i == '!' && F == 'p') {
      softReset();
    } else if (!((i == ' ' && F == 'q') || (i == '$' && F == 'p'))) {
      strayByte(kStrayUnknownSequence);
    }
    return;
  }
  if (F == 'h' || F == 'l') {
    // Insert and new-line modes change where characters land, which is not followed here.
    int params[kMaxParams];
    const int count = parseCSIParams(P, params);
    for (int k = 0; k < count; ++k) {
      const unsigned mode = params[k] == 4 ? kInsertMode : params[k] == 20 ? kNewLineMode : 0;
      unfollowedModes_ = F == 'h' ? unfollowedModes_ | mode : unfollowedModes_ & ~mode;
      if (F == 'h' && mode == kNewLineMode) markScreen();
    }
    return;
  }
  if (F == 'g') {
    tabStopsSet_ = true;  // stops cleared
    return;
  }
  if ((F == 's' || F == 'u') && !P.empty()) {
    strayByte(kStrayUnknownSequence);  // with numbers, not the cursor saved or put back
    return;
  }
  if (F == 'b') {
    // The character printed last, again, while printing goes on; after anything else terminals
    // differ (some repeat it, some do not).
    if (!textRun_ || lastGraphic_ == 0) return markScreen();
    const long long times = std::min<long long>(parseInt(P, 1), static_cast<long long>(width_) * height_);
    for (long long k = 0; k < times; ++k) putPrintable(lastGraphic_);
    return;
  }
  // A sequence that moves the cursor or changes cells ends a run of characters.
  // (Erasing from the cursor on moves nothing: a control written just before stays marked.)
  if (std::string_view("@ABCDEFGHIJLMPSTZ`adefrsu").find(F) != std::string_view::npos) cursorMoved();
  // Moves are computed wide and clamped to the screen (never to the scroll region).
  const auto move = [&](long long x, long long y) {
    s.cx = static_cast<int>(std::clamp<long long>(x, 0, width_ - 1));
    s.cy = static_cast<int>(std::clamp<long long>(y, 0, height_ - 1));
    s.pendingWrap = false;
  };
  const auto n = [&] { return static_cast<long long>(parseInt(P, 1)); };
  switch (F) {
    case '@': {
      clampCursor();
      const int k = static_cast<int>(std::min<long long>(n(), width_ - s.cx));
      if (k < 1) break;
      // A wide character split by the insertion, or cut at the edge it is pushed past, is blanked.
      splitWideAt(s.cy, s.cx);
      splitWideAt(s.cy, width_ - k);
      std::copy_backward(s.row(s.cy) + s.cx, s.row(s.cy) + width_ - k, s.row(s.cy) + width_);
      std::copy_backward(s.rowAttrs(s.cy) + s.cx, s.rowAttrs(s.cy) + width_ - k, s.rowAttrs(s.cy) + width_);
      std::copy_backward(s.rowUnseen(s.cy) + s.cx, s.rowUnseen(s.cy) + width_ - k, s.rowUnseen(s.cy) + width_);
      clearCells(s.cy, s.cx, s.cx + k);
      unwrapRow(s.cy);  // its end pushed off
      break;
    }
    case 'A':
      move(s.cx, s.cy - n());
      break;
    case 'B':
      move(s.cx, s.cy + n());
      break;
    case 'C':
      move(s.cx + n(), s.cy);
      break;
    case 'D':
      move(s.cx - n(), s.cy);
      break;
    case 'E':
      move(0, s.cy + n());
      break;
    case 'F':
      move(0, s.cy - n());
      break;
    case 'G':
    case '`':
      move(n() - 1, s.cy);
      break;
    case 'a':
      move(s.cx + n(), s.cy);
      break;
    case 'e':
      move(s.cx, s.cy + n());
      break;
    case 'I':
    case 'Z': {
      // Tab stops every 8 columns, forward or back; stops the program set are not followed.
      const long long k = std::min<long long>(n(), width_);
      int x = s.cx;
      for (long long j = 0; j < k; ++j) x = F == 'I' ? std::min((x / 8 + 1) * 8, width_ - 1) : std::max((x - 1) / 8 * 8, 0);
      move(x, s.cy);
      if (tabStopsSet_) strayPending_ = kStrayUnfollowed;
      break;
    }
    case 'H':
    case 'f': {
      const CupPosition pos = parseCUP(P);
      move(pos.col, pos.row);
      break;
    }
    case 'J':
      switch (parseInt(P, 0)) {
        case 0:
          clearBelow();
          break;
        case 1:
          clearAbove();
          break;
        case 2:
        case 3:
          // The whole screen erased; the cursor stays.
          for (int y = 0; y < height_; ++y) clearRow(y);
          break;
        default:
          break;
      }
      break;
    case 'K':
      switch (parseInt(P, 0)) {
        case 2:
          ClearLine();
          break;
        case 1:
          clampCursor();
          clearLineLeft();
          break;
        default:
          clampCursor();
          clearLineRight();
          break;
      }
      break;
    case 'L':
      insertLines(n());
      break;
    case 'M':
      deleteLines(n());
      break;
    case 'P': {
      clampCursor();
      const int k = static_cast<int>(std::min<long long>(n(), width_ - s.cx));
      if (k < 1) break;
      splitWideAt(s.cy, s.cx);
      splitWideAt(s.cy, s.cx + k);
      std::copy(s.row(s.cy) + s.cx + k, s.row(s.cy) + width_, s.row(s.cy) + s.cx);
      std::copy(s.rowAttrs(s.cy) + s.cx + k, s.rowAttrs(s.cy) + width_, s.rowAttrs(s.cy) + s.cx);
      std::copy(s.rowUnseen(s.cy) + s.cx + k, s.rowUnseen(s.cy) + width_, s.rowUnseen(s.cy) + s.cx);
      clearCells(s.cy, width_ - k, width_);
      unwrapRow(s.cy);
      break;
    }
    case 'S':
      scrollUpRegion(s.scrollTop, s.scrollBottom, n());
      break;
    case 'T':
      scrollDownRegion(s.scrollTop, s.scrollBottom, n());
      break;
    case 'X': {
      clampCursor();
      const long long k = n();
      if (k > 0) {
        clearCells(s.cy, s.cx, static_cast<int>(std::min<long long>(s.cx + k, width_)));
        if (s.cx + k >= width_) unwrapRow(s.cy);
      }
      break;
    }
    case 'c':
      respond("\x1b[?6c");
      break;
    case 'd':
      move(s.cx, std::max<long long>(n() - 1, 0));
      break;
    case 'm':
      execSGR(P);
      break;
    case 'n': {
      const int what = parseInt(P, 0);
      if (what == 5) {
        respond("\x1b[0n");
      } else if (what == 6) {
        respond(numbersReply("\x1b[", {s.cy + 1, s.cx + 1}, "R"));
      }
      break;
    }
    case 'r': {
      const size_t semi = P.find(';');
      const std::string_view first = P.substr(0, semi);
      const long long top = first.empty() ? 1 : parseInt(first, 1);
      long long bottom = height_;
      if (semi != std::string_view::npos) {
        std::string_view second = P.substr(semi + 1);
        second = second.substr(0, second.find(';'));
        if (!second.empty()) bottom = parseInt(second, height_);
      }
      if (top >= 1 && top < bottom && bottom <= height_) {
        s.scrollTop = static_cast<int>(top - 1);
        s.scrollBottom = static_cast<int>(bottom - 1);
        s.cx = 0;
        s.cy = 0;
        s.pendingWrap = false;
      } else {
        markScreen();  // terminals differ on one they do not take: some home the cursor
      }
      break;
    }
    case 's':
      s.savedCx = s.cx;
      s.savedCy = s.cy;
      break;
    case 't': {
      // The text area in pixels counts a cell as 8 x 16.
      const int op = parseInt(P, 0);
      if (op == 14) respond(numbersReply("\x1b[4;", {height_ * 16LL, width_ * 8LL}, "t"));
      if (op == 18) respond(numbersReply("\x1b[8;", {height_, width_}, "t"));
      break;
    }
    case 'u':
      move(s.savedCx, s.savedCy);
      break;
    default:
      strayByte(kStrayUnknownSequence);
      break;
  }
}

void VirtualTerminal::execPrivate(std::string_view P, char F) {
  ScreenState& s = scr_;
  if (F == 'h' || F == 'l') {
    const bool set = F == 'h';
    int params[kMaxParams];
    const int count = parseCSIParams(P, params);
    for (int i = 0; i < count; ++i) {
      switch (params[i]) {
        case 1:
          applicationCursorKeys_ = set;
          break;
        case 25:
          cursorHidden_ = !set;
          break;
        case 2:  // reset: VT52 mode, whose sequences are read otherwise
        case 6:
        case 7:
        case 69: {
          const int p = params[i];
          const unsigned mode = p == 2 ? kVT52Mode : p == 6 ? kOriginMode : p == 7 ? kNoAutowrap : kMargins;
          // ANSI mode and autowrap are on by default: their reset is what is not followed.
          const bool on = p == 2 || p == 7 ? !set : set;
          unfollowedModes_ = on ? unfollowedModes_ | mode : unfollowedModes_ & ~mode;
          // Where characters land from now on is not followed: no row shows what the terminal does.
          if (on && p != 7) markScreen();
          break;
        }
        case 3:  // 80 or 132 columns: the screen cleared where a terminal allows it
          markScreen();
          break;
        case 47:
        case 1047:
        case 1049:
          cursorMoved();
          if (set) {
            enterAlternateScreen();
          } else {
            leaveAlternateScreen();
          }
          break;
        case 2026:
          if (syncReplay_) break;
          framesSeen_ = framesSeen_ || set;
          syncOutput_ = set;
          if (set) syncBuffered_.clear();
          break;
        default:
          break;
      }
    }
    return;
  }
  if (F == 'n') {
    if (parseInt(P, 0) == 6) respond(numbersReply("\x1b[?", {s.cy + 1, s.cx + 1}, "R"));
    return;
  }
  if (F == 'p' && P.ends_with('$')) {
    respond(numbersReply("\x1b[?", {parseInt(P.substr(0, P.size() - 1), 0)}, ";0$y"));
    return;
  }
  if (F == 'u' && P.empty()) {
    respond(numbersReply("\x1b[?", {keyboardFlags_}, "u"));
    return;
  }
  // Selective erases erase as the others do (no character is protected here); mode saves put
  // back and the rest are not followed.
  if (F == 'J' || F == 'K') return execCSI(P, F);
  if (F != 's') strayByte(kStrayUnknownSequence);
}

void VirtualTerminal::execSGR(std::string_view P) {
  if (P.empty() || P == "0") {
    pen_ = CellAttr{};
    return;
  }
  int params[kMaxParams];
  const int count = parseCSIParams(P, params);
  for (int i = 0; i < count; ++i) {
    const int p = params[i];
    if (p == 0) {
      pen_ = CellAttr{};
    } else if (p == 1) {
      pen_.bold = true;
    } else if (p == 22) {
      pen_.bold = false;
    } else if (p >= 30 && p <= 37) {
      pen_.fg = paletteColor(p - 30);
    } else if (p == 38 || p == 48) {
      uint32_t& target = p == 38 ? pen_.fg : pen_.bg;
      if (i + 2 < count && params[i + 1] == 5) {
        target = paletteColor(params[i + 2]);
        i += 2;
      } else if (i + 4 < count && params[i + 1] == 2) {
        // Components beyond 0 ... 255 are held at the nearest end, so a colour is always six digits.
        uint32_t rgb = 0;
        for (int c = 2; c <= 4; ++c) rgb = (rgb << 8) | static_cast<uint32_t>(std::clamp(params[i + c], 0, 255));
        target = CellAttr::kColorSet | rgb;
        i += 4;
      }
    } else if (p == 39) {
      pen_.fg = 0;
    } else if (p >= 40 && p <= 47) {
      pen_.bg = paletteColor(p - 40);
    } else if (p == 49) {
      pen_.bg = 0;
    } else if (p >= 90 && p <= 97) {
      pen_.fg = paletteColor(p - 82);
    } else if (p >= 100 && p <= 107) {
      pen_.bg = paletteColor(p - 92);
    }
  }
}

void VirtualTerminal::finishOSC() {
  const std::string_view B(oscBuf_, oscLen_);
  oscLen_ = 0;
  switch (oscKind_) {
    case 'o':
      if (B.starts_with("10;?")) {
        respond("\x1b]10;rgb:c0c0/c0c0/c0c0\x07");
      } else if (B.starts_with("11;?")) {
        respond("\x1b]11;rgb:0000/0000/0000\x07");
      } else if (B.size() > 3 && B[2] == ';' && B.ends_with(";?") && B[0] == '1' && B[1] >= '2' && B[1] <= '9') {
        std::string r = "\x1b]";
        r.append(B.substr(0, 2));
        r += ";rgb:c0c0/c0c0/c0c0\x07";
        respond(r);
      } else if (B.starts_with("4;") && B.ends_with(";?")) {
        std::string_view num = B.substr(2);
        if (num.ends_with(";?")) num.remove_suffix(2);
        const int N = parseInt(num, 0);
        const std::string hex = ColorText(paletteColor(N));
        std::string r = "\x1b]4;";
        appendInt(r, N);
        r += ";rgb:";
        for (int c = 0; c < 3; ++c) {
          if (c > 0) r += '/';
          const std::string_view pair = std::string_view(hex).substr(1 + 2 * static_cast<size_t>(c), 2);
          r.append(pair);
          r.append(pair);
        }
        r += '\x07';
        respond(r);
      }
      break;
    case 'd':
      if (B.starts_with("+q")) respond("\x1bP0+r\x1b\\");
      break;
    case 'a':
      if (B.starts_with('G') && B.find("a=q") != std::string_view::npos) {
        const size_t at = B.find("i=");
        if (at == std::string_view::npos) break;
        std::string_view id = B.substr(at + 2);
        id = id.substr(0, id.find(','));
        respond(numbersReply("\x1b_Gi=", {parseInt(id, 0)}, ";ENOTSUPPORTED\x1b\\"));
      }
      break;
    default:
      break;
  }
}

void VirtualTerminal::insertLines(long long n) {
  ScreenState& s = scr_;
  if (n <= 0 || s.cy < s.scrollTop || s.cy > s.scrollBottom) return;
  scrollDownRegion(s.cy, s.scrollBottom, n);
}

void VirtualTerminal::deleteLines(long long n) {
  ScreenState& s = scr_;
  if (n <= 0 || s.cy < s.scrollTop || s.cy > s.scrollBottom) return;
  // Rows leaving from the cursor's row never reach the scrollback, even on row 0.
  const int h = s.scrollBottom - s.cy + 1;
  const int k = static_cast<int>(std::min<long long>(n, h));
  std::rotate(s.rows.begin() + s.cy, s.rows.begin() + s.cy + k, s.rows.begin() + s.scrollBottom + 1);
  for (int y = s.scrollBottom - k + 1; y <= s.scrollBottom; ++y) clearRow(y);
  // The row above lost the row it went on in; the last one moved up went on below the region.
  unwrapRow(s.cy - 1);
  unwrapRow(s.scrollBottom - k);
}

void VirtualTerminal::clearBelow() {
  ScreenState& s = scr_;
  clearCells(s.cy, s.cx, width_);
  unwrapRow(s.cy);
  for (int y = s.cy + 1; y < height_; ++y) clearRow(y);
}

void VirtualTerminal::clearAbove() {
  ScreenState& s = scr_;
  for (int y = 0; y < s.cy; ++y) clearRow(y);
  clearLineLeft();
}

void VirtualTerminal::clearLineLeft() {
  clearCells(scr_.cy, 0, scr_.cx + 1);
  if (scr_.cx + 1 >= width_) unwrapRow(scr_.cy);
}

void VirtualTerminal::clearLineRight() {
  clearCells(scr_.cy, scr_.cx, width_);
  unwrapRow(scr_.cy);
}

}  // namespace talmo::vteterm
