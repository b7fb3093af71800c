#include "ptyproxy/status_row.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "base/grapheme.h"
#include "base/term.h"
#include "base/term_sanitize.h"
#include "base/text.h"

namespace talmo::ptyproxy {

namespace {

// A control sequence longer than this is dropped whole: none a terminal acts on is that long, and
// one passed unread could move the cursor anywhere.
constexpr size_t kMaxHeld = 256;
// Parameters past this are read as this (terminals cap them; a row or column never gets near).
constexpr int kMaxParam = 65535;

bool isFinal(unsigned char c) { return c >= 0x40 && c <= 0x7e; }
// C0 controls a terminal acts on wherever they come, inside a sequence too; ESC, CAN and SUB end
// the sequence instead.
bool actsInside(unsigned char c) { return c < 0x20 && c != 0x1b && c != 0x18 && c != 0x1a; }

// A control sequence as a terminal reads it: ESC "[", a private mark, parameters, intermediates,
// the final byte. `plain`: the parameters are numbers and ";" only; `valid`: its bytes come in the
// order a terminal accepts (else the terminal ignores it).
struct Csi {
  char mark = 0;
  std::vector<int> params;
  std::string_view inter;
  char final = 0;
  bool plain = true, valid = true;

  explicit Csi(std::string_view seq) {
    final = seq.back();
    std::string_view body = seq.substr(2, seq.size() - 3);
    if (!body.empty() && body[0] >= 0x3c && body[0] <= 0x3f) mark = body[0], body.remove_prefix(1);
    size_t i = 0;
    int v = 0;
    bool any = false;
    for (; i < body.size() && body[i] >= 0x30 && body[i] <= 0x3f; ++i) {
      const char c = body[i];
      if (c >= '0' && c <= '9') {
        v = std::min(v * 10 + (c - '0'), kMaxParam);
        any = true;
      } else if (c == ';') {
        params.push_back(v);
        v = 0;
      } else {
        plain = false;  // ":" sub-parameters, or a mark where none belongs
      }
    }
    if (any || !params.empty()) params.push_back(v);
    inter = body.substr(i);
    for (char c : inter) {
      if (c < 0x20 || c > 0x2f) valid = false;
    }
  }
  // Parameter `k`, `def` when missing or 0 (as moves read them).
  int at(size_t k, int def) const { return k < params.size() && params[k] != 0 ? params[k] : def; }
  bool simple() const { return mark == 0 && inter.empty(); }
};

}  // namespace

std::string KeptRowsText(std::vector<KeptPart> parts) {
  std::stable_sort(parts.begin(), parts.end(), [](const KeptPart& a, const KeptPart& b) { return a.rank < b.rank; });
  std::string out;
  for (const KeptPart& part : parts) {
    const std::string_view text = base::text::TrimSpace(part.text);
    if (text.empty()) continue;
    if (!out.empty()) out += "; ";
    out += text;
  }
  return out;
}

StatusRow::StatusRow(int cols, int rows, std::string text) : regionLost_(true) {
  Resize(cols, rows);
  Say(text);
}

void StatusRow::Say(std::string_view text) {
  std::string plain = base::term::StripTerminalControls(text, false);
  std::replace(plain.begin(), plain.end(), '\n', ' ');
  text_ = base::text::TrimSpace(plain);
  dirty_ = true;
}

void StatusRow::Resize(int cols, int rows) {
  // A wait to wrap stays one; else the column is not known.
  const bool waiting = mayWrap();
  cols_ = std::max(cols, 1);
  rows_ = std::max(rows, 2);
  kept_ = rows_ >= kTwoRows ? 2 : 1;
  childTop_ = 1, childBottom_ = 0;  // a terminal resized sets the region to the whole screen
  // Where a terminal leaves the cursor on a resize is its own: anywhere, until the child moves it.
  row_ = {1, rows_};
  col_ = {0, waiting ? cols_ : cols_ - 1};
  regionLost_ = dirty_ = true;
}

std::string StatusRow::Begin() {
  std::string out;
  for (int k = 0; k < kept_; ++k) out += "\x1b" "D";  // down a row, scrolling at the bottom
  row_ = {1, ChildRows()};
  col_ = {0, cols_ - 1};  // moves end a wait to wrap
  return out + fmt::format("\x1b[{}A", kept_) + Repaint();
}

std::string StatusRow::Repaint() {
  if (ended_ || state_ != State::kGround || mayWrap() || (!dirty_ && !regionLost_)) return {};
  // The text over the kept rows at its words (a word wider than a row is cut where it must), each
  // row less its last column (a character there would leave the terminal waiting to wrap), whole
  // characters only; an ellipsis ends what does not fit.
  const int room = cols_ - 1;
  std::vector<std::string> shown(static_cast<size_t>(kept_));
  std::vector<int> used(static_cast<size_t>(kept_), 0);
  size_t r = 0;
  bool cut = false;
  auto put = [&](std::string_view cluster, int w) {
    shown[r].append(cluster);
    used[r] += w;
  };
  for (std::string_view rest = text_; !rest.empty() && !cut;) {
    const size_t end = std::min(rest.find(' '), rest.size());
    std::string_view word = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (word.empty()) continue;
    const int w = base::term::StringWidth(word);
    if (used[r] > 0 && used[r] + 1 + w > room) {
      if (++r == shown.size()) {
        r = shown.size() - 1;
        cut = true;
        break;
      }
    }
    if (used[r] > 0) put(" ", 1);
    while (!word.empty()) {
      const size_t n = std::max<size_t>(base::term::ClusterLength(word), 1);
      const int cw = base::term::StringWidth(word.substr(0, n));
      if (used[r] + cw > room) {
        if (++r == shown.size()) {
          r = shown.size() - 1;
          cut = true;
          break;
        }
      }
      put(word.substr(0, n), cw);
      word.remove_prefix(n);
    }
  }
  if (cut && room >= 1) {
    std::string& last = shown[r];
    while (!last.empty() && used[r] + 1 > room) {
      size_t start = last.size() - 1;
      while (start > 0 && (static_cast<unsigned char>(last[start]) & 0xc0) == 0x80) --start;
      used[r] -= base::term::StringWidth(std::string_view(last).substr(start));
      last.resize(start);
    }
    while (!last.empty() && last.back() == ' ') last.pop_back(), used[r]--;
    last += "…";
  }
  // Saved and put back around the rows: the cursor, the pen and the character set. Origin mode
  // is left for the rows (else they would count from the child's region) and set back after.
  std::string out = "\x1b" "7" "\x1b[?6l";
  // The child's own region, as the terminal may have lost it (ended above the kept rows).
  if (regionLost_) out += fmt::format("\x1b[{};{}r", childTop_, bottom());
  out += "\x1b(B\x0f";
  for (int k = 0; k < kept_; ++k) {
    out += fmt::format("\x1b[{};1H\x1b[0m\x1b[2K", ChildRows() + 1 + k);
    if (!shown[static_cast<size_t>(k)].empty()) out += "\x1b[7m" + shown[static_cast<size_t>(k)] + "\x1b[0m";
  }
  if (origin_) out += "\x1b[?6h";
  out += "\x1b" "8";
  savedRow_ = row_, savedOrigin_ = origin_;
  dirty_ = regionLost_ = false;
  return out;
}

// The cursor as a terminal of the child's size would put it, with the user's terminal moving it
// as it does: the two differ only once the cursor would pass the child's last row.
int StatusRow::fed(int r) const { return r == bottom() ? r : std::min(r + 1, rows_); }

bool StatusRow::lineFeed() {
  const int R = ChildRows();
  if (bottom() < R && row_.lo == R && row_.hi == R) return false;  // below the region on the last row: stays
  row_ = {fed(row_.lo), fed(row_.hi)};
  if (row_.hi > R) dirty_ = true;  // it may be on the kept rows now: they are drawn again after
  return true;
}

// A wrap that may or may not happen: only the highest row the cursor may be on moves.
void StatusRow::mayFeed() {
  row_.hi = fed(row_.hi);
  if (row_.hi > ChildRows()) dirty_ = true;
}

void StatusRow::print(int wmin, int wmax, std::string& out) {
  if (row_.hi > ChildRows()) dirty_ = true;
  if (margins_) {
    // Columns count from margins not followed here: any character may wrap.
    if (autowrap_) mayFeed();
    return colUnknown();
  }
  if (!autowrap_) {
    col_ = {std::min(col_.lo + wmin, cols_ - 1), std::min(col_.hi + wmax, cols_ - 1)};
    return;
  }
  const bool may = wmax > 0 && col_.hi + wmax > cols_;
  const bool must = wmin > 0 && col_.lo + wmin > cols_;
  if (!may) {
    col_ = {col_.lo + wmin, col_.hi + wmax};
    return;
  }
  if (must) {
    // The wrap's line feed where a terminal of the child's size keeps the cursor on its row: the
    // return alone.
    if (!lineFeed()) out += '\r';
    col_ = {wmin, wmax};
    return;
  }
  mayFeed();
  col_ = {wmin, std::max(std::min(col_.hi + wmax, cols_), wmax)};
}

void StatusRow::control(unsigned char c, std::string& out) {
  if (u8need_ > 0) u8need_ = 0;  // the character cut short: its first byte was counted
  switch (c) {
    case '\r':
      col_ = {0, 0};
      break;
    case '\n':
    case '\v':
    case '\f':
      if (!lineFeed()) {
        if (newline_) col_ = {0, 0}, out += '\r';
        return;
      }
      if (newline_) col_ = {0, 0};
      break;
    case '\b':
      col_ = {std::max(std::min(col_.lo, cols_ - 1) - 1, 0), std::min(col_.hi, cols_ - 1)};
      break;
    case '\t':
      if (tabs8_ && !margins_ && col_.lo == col_.hi && col_.hi < cols_) {
        col_.lo = col_.hi = std::min((col_.lo / 8 + 1) * 8, cols_ - 1);
      } else {
        col_ = {std::min(col_.lo, cols_ - 1), col_.hi >= cols_ ? cols_ : cols_ - 1};
      }
      break;
    default:
      break;
  }
  out += static_cast<char>(c);
}

void StatusRow::home() {
  row_.lo = row_.hi = origin_ ? childTop_ : 1;
  col_ = {0, 0};
}

void StatusRow::reset() {
  childTop_ = 1, childBottom_ = 0;
  origin_ = false, autowrap_ = true, newline_ = false, margins_ = false;
  regionLost_ = dirty_ = true;
}

void StatusRow::escape(std::string_view seq, std::string& out) {
  const std::string_view inter = seq.substr(1, seq.size() - 2);
  const char final = seq.back();
  if (row_.hi > ChildRows()) dirty_ = true;
  if (!inter.empty()) {
    if (seq == "\x1b#8") {  // the screen filled with E, the region and origin reset, the cursor home
      reset();
      home();
      out += seq;
      return holdRegion(out);
    } else if (inter[0] != '(' && inter[0] != ')' && inter[0] != '*' && inter[0] != '+' && inter[0] != ' ') {
      dirty_ = true;  // not known to stay off the kept rows
      colUnknown();
    }
    out += seq;
    return;
  }
  switch (final) {
    case '7':
      savedRow_ = row_, savedOrigin_ = origin_;
      break;
    case '8':
      row_ = savedRow_, origin_ = savedOrigin_;
      colUnknown();  // put back as saved, maybe waiting to wrap
      break;
    case 'D':
    case 'E':
      if (!lineFeed()) {
        if (heldOut_) out += '\x18';  // its ESC went out before a control: cancelled
        if (final == 'E') col_ = {0, 0}, out += '\r';
        return;
      }
      if (final == 'E') col_ = {0, 0}; else leaveWrap();
      break;
    case 'M': {
      const int T = childTop_;
      auto up = [&](int r) { return r == T ? r : std::max(r - 1, 1); };
      row_ = {up(row_.lo), up(row_.hi)};
      leaveWrap();
      break;
    }
    case 'c':
      reset();
      tabs8_ = true;
      savedModes_[0] = savedModes_[1] = savedModes_[2] = -1;
      savedRow_ = {1, 1}, savedOrigin_ = false;
      home();
      break;
    case 'H':
      tabs8_ = false;
      break;
    case '=':
    case '>':
    case '\\':
      break;
    default:
      dirty_ = true;
      colUnknown();
      break;
  }
  out += seq;
  holdRegion(out);
}

// A held sequence whose ESC already went out (before a control met inside it), dropped: the
// terminal, still inside it, is told to cancel it.
void StatusRow::cancelHeld(std::string& out) {
  if (heldOut_) out += '\x18';
  held_.clear(), heldOut_ = false;
}

// A reset or a switch of buffers may have given the terminal's region back to the whole screen:
// it is set again at once (the cursor kept), before the child's next line feed could pass it.
void StatusRow::holdRegion(std::string& out) {
  if (!regionLost_) return;
  out += fmt::format("\x1b" "7" "\x1b[{};{}r" "\x1b" "8", childTop_, bottom());
  savedRow_ = row_, savedOrigin_ = origin_;
  regionLost_ = false;
}

// A move down (CUD, CNL, VPR): on the child's screen it stops at the region's bottom from inside
// it and at the child's last row from below; the user's terminal would go on into the kept rows
// (and some terminals take it past the region's bottom too).
void StatusRow::down(int n, char final, std::string_view seq, std::string& out) {
  const int R = ChildRows(), B = bottom();
  auto user = [&](int r) { return std::min(r + n, rows_); };
  auto child = [&](int r) { return r <= B ? std::min(r + n, B) : std::min(r + n, R); };
  const bool toStart = final == 'E';
  // Passed as it is only where it cannot pass the child's last row even on a terminal that takes
  // it past the region's bottom; else written as the move the child's screen makes.
  if (row_.hi + n <= R) {
    out += seq;
  } else if (row_.lo == row_.hi && row_.hi <= R) {
    // Written as the row it ends on, so that it stays on the child's screen wherever the cursor is.
    const int to = child(row_.lo), at = origin_ ? to - childTop_ + 1 : to;
    if (to > row_.lo) {
      out += toStart ? fmt::format("\x1b[{};1H", at) : fmt::format("\x1b[{}d", at);
    } else if (toStart) {
      out += '\r';
    }
  } else if (!origin_ && row_.lo > B && row_.hi <= R && row_.lo + n >= R) {
    // Wherever it stands below the region, it ends on the child's last row.
    out += toStart ? fmt::format("\x1b[{};1H", R) : fmt::format("\x1b[{}d", R);
  } else {
    out += seq;
    dirty_ = true;
    row_ = {user(row_.lo), user(row_.hi)};
    if (toStart) col_ = {0, 0}; else leaveWrap();
    return;
  }
  row_ = {child(row_.lo), child(row_.hi)};
  if (toStart) col_ = {0, 0}; else leaveWrap();
}

void StatusRow::sequence(std::string_view seq, std::string& out) {
  const Csi c(seq);
  if (!c.valid) return;  // a terminal ignores it
  const int R = ChildRows();
  if (row_.hi > R) dirty_ = true;
  if (c.simple()) {
    // Sequences that move the cursor or set what moves it: read only when their numbers are.
    if (!c.plain && std::string_view("ABCDEFGHIZ`abdefrsu").find(c.final) != std::string_view::npos) return;
    const int n = c.at(0, 1);
    switch (c.final) {
      case 'A':
      case 'F': {
        const int T = childTop_;
        auto up = [&](int r) { return r >= T ? std::max(r - n, T) : std::max(r - n, 1); };
        row_ = {up(row_.lo), up(row_.hi)};
        if (c.final == 'F') col_ = {0, 0}; else leaveWrap();
        break;
      }
      case 'B':
      case 'E':
      case 'e':
        return down(n, c.final, seq, out);
      case 'C':
      case 'a':
        leaveWrap();
        col_ = {std::min(col_.lo + n, cols_ - 1), std::min(col_.hi + n, cols_ - 1)};
        if (margins_) colUnknown();
        break;
      case 'D':
        leaveWrap();
        col_ = {std::max(col_.lo - n, 0), std::max(col_.hi - n, 0)};
        if (margins_) colUnknown();
        break;
      case 'G':
      case '`':
        col_.lo = col_.hi = std::min(n, cols_) - 1;
        if (margins_) colUnknown();
        break;
      case 'I':
      case 'Z':
        col_ = {0, cols_ - 1};
        break;
      case 'H':
      case 'f':
      case 'd': {
        // An absolute row: within the child's region under origin mode, else clamped to its
        // screen (the user's terminal would take a row past it into the kept rows). Written
        // clamped either way, so that it stays there on a terminal that knows no origin mode.
        const int want = c.at(0, 1), most = origin_ ? bottom() - childTop_ + 1 : R;
        row_.lo = row_.hi = origin_ ? std::min(childTop_ + want - 1, bottom()) : std::min(want, R);
        if (c.final == 'd') {
          leaveWrap();
        } else {
          col_.lo = col_.hi = std::min(c.at(1, 1), cols_) - 1;
        }
        if (margins_) colUnknown();
        if (want > most) {
          out += c.final == 'd' ? fmt::format("\x1b[{}d", most) : fmt::format("\x1b[{};{}H", most, c.at(1, 1));
          return;
        }
        break;
      }
      case 'r': {
        // The child's region ends on its own last row at the latest, above the kept rows; "the
        // whole screen" (no bottom) means the same.
        const int top = std::max(c.params.empty() ? 1 : c.params[0], 1);
        const int asked = c.params.size() < 2 ? 0 : c.params[1];
        const int bottom = asked <= 0 || asked > R ? 0 : asked;
        // A region of less than two rows is ignored by terminals, so the one in force stays; it
        // is not passed on, lest a terminal that reads it as the whole screen let the child reach
        // the kept rows.
        if (top >= (bottom == 0 ? R : bottom)) return;
        childTop_ = top, childBottom_ = bottom;
        out += fmt::format("\x1b[{};{}r", top, bottom == 0 ? R : bottom);
        home();
        return;
      }
      case 's':
        if (margins_) {
          colUnknown();
        } else {
          savedRow_ = row_, savedOrigin_ = origin_;
        }
        break;
      case 'u':
        row_ = savedRow_, origin_ = savedOrigin_;
        colUnknown();
        break;
      case 'b': {
        // The character before, again: as many wraps as times.
        if (autowrap_) {
          for (int k = std::min(n / cols_ + 1, rows_); k > 0; --k) mayFeed();
        }
        colUnknown();
        break;
      }
      case 'J':
        if (c.at(0, 0) != 1) dirty_ = true;  // below the cursor or the whole screen reaches the kept rows
        break;
      case 'g':
        tabs8_ = false;
        break;
      case 'h':
      case 'l':
        for (int p : c.params) {
          if (p == 20) newline_ = c.final == 'h';
        }
        break;
      case 'p':
        dirty_ = true;
        colUnknown();
        break;
      case '@':
      case 'K':
      case 'L':
      case 'M':
      case 'P':
      case 'S':
      case 'T':
      case 'X':
      case 'c':
      case 'm':
      case 'n':
      case 'q':
      case 't':
      case 'x':
        // Within the cursor's row or the region: not onto the kept rows (the line ops move the
        // cursor to the row's start on some terminals).
        if (c.final == 'L' || c.final == 'M') col_.lo = 0;
        break;
      default:
        dirty_ = true;
        colUnknown();
        break;
    }
    out += seq;
    return;
  }
  if (c.mark == '?' && c.inter.empty() && (c.final == 's' || c.final == 'r')) {
    // Modes saved and put back (xterm's): those that move the cursor are followed.
    for (int p : c.params) {
      const int k = p == 6 ? 0 : p == 7 ? 1 : p == 69 ? 2 : -1;
      if (k < 0) continue;
      bool& mode = k == 0 ? origin_ : k == 1 ? autowrap_ : margins_;
      if (c.final == 's') {
        savedModes_[k] = mode ? 1 : 0;
      } else if (savedModes_[k] >= 0) {
        mode = savedModes_[k] == 1;
        if (k == 0) home();
        colUnknown();
      }
    }
  } else if (c.mark == '?' && c.inter.empty() && (c.final == 'h' || c.final == 'l')) {
    const bool set = c.final == 'h';
    for (int p : c.params) {
      switch (p) {
        case 6:
          origin_ = set;
          home();
          break;
        case 7:
          autowrap_ = set;
          break;
        case 69:
          margins_ = set;
          colUnknown();
          break;
        case 3:  // 80/132 columns: the screen cleared, the region reset, the cursor home
          reset();
          home();
          break;
        case 47:
        case 1047:
        case 1049:
          regionLost_ = dirty_ = true;  // the other buffer
          if (p == 1049 && set) savedRow_ = row_, savedOrigin_ = origin_;
          if (p == 1049 && !set) row_ = {1, std::max(R, savedRow_.hi)}, colUnknown();
          break;
        default:
          break;
      }
    }
  } else if (c.mark == '?' && c.inter.empty() && std::string_view("JKnu").find(c.final) != std::string_view::npos) {
    if (c.final == 'J' && c.at(0, 0) != 1) dirty_ = true;
  } else if (c.final == 'p' && c.mark == 0 && (c.inter == "!" || c.inter == "\"")) {
    // A soft reset: the region the whole screen, origin mode off; the cursor stays.
    childTop_ = 1, childBottom_ = 0;
    origin_ = false, autowrap_ = true;
    regionLost_ = dirty_ = true;
  } else if ((c.mark == '>' || c.mark == '=' || c.mark == '<') && c.inter.empty() &&
             std::string_view("cmnqtu").find(c.final) != std::string_view::npos) {
    // Queries and keyboard modes.
  } else if ((c.final == 'q' && c.mark == 0 && c.inter == " ") || (c.final == 'p' && c.inter == "$")) {
    // The cursor's shape, a mode report.
  } else {
    dirty_ = true;  // not known to stay off the kept rows (rectangles, pages, ...)
    colUnknown();
  }
  out += seq;
  holdRegion(out);
}

std::string StatusRow::Pass(std::string_view chunk) {
  std::string out;
  out.reserve(chunk.size() + 16);
  for (size_t i = 0; i < chunk.size(); ++i) {
    const auto c = static_cast<unsigned char>(chunk[i]);
    switch (state_) {
      case State::kGround:
        if (c == 0x1b) {
          if (u8need_ > 0) u8need_ = 0;
          held_ = "\x1b";
          state_ = State::kEscape;
        } else if (c < 0x20) {
          control(c, out);
        } else if (c < 0x7f) {
          if (u8need_ > 0) u8need_ = 0;
          print(1, 1, out);
          out += static_cast<char>(c);
        } else if (c == 0x7f) {
          out += static_cast<char>(c);
        } else {
          // A character of several bytes is counted at its first: none to two columns. A byte that
          // cannot go on the one begun starts one of its own (a terminal draws a bad one as one).
          if (u8need_ > 0 && c >= u8lo_ && c <= u8hi_) {
            --u8need_;
            u8lo_ = 0x80, u8hi_ = 0xbf;
          } else {
            u8need_ = c >= 0xc2 && c <= 0xdf ? 1 : c >= 0xe0 && c <= 0xef ? 2 : c >= 0xf0 && c <= 0xf4 ? 3 : 0;
            u8lo_ = c == 0xe0 ? 0xa0 : c == 0xf0 ? 0x90 : 0x80;
            u8hi_ = c == 0xed ? 0x9f : c == 0xf4 ? 0x8f : 0xbf;
            print(0, 2, out);
          }
          out += static_cast<char>(c);
        }
        break;
      case State::kEscape:
        if (actsInside(c)) {
          // The ESC goes out before the control, as it came (a terminal acts on the control and
          // stays in the sequence); the sequence is written whole again at its end, the ESC
          // there starting it afresh, or cancelled.
          if (!heldOut_) out += held_, heldOut_ = true;
          control(c, out);
        } else if (c == 0x1b) {
          cancelHeld(out);  // the sequence begun is dropped, as a terminal drops it
          held_ = "\x1b";
        } else if (c == 0x18 || c == 0x1a) {
          out += static_cast<char>(c);
          held_.clear(), heldOut_ = false;
          state_ = State::kGround;
        } else if (c == 0x7f) {
          // ignored inside a sequence
        } else if (c >= 0x80) {
          cancelHeld(out);  // not a sequence: the byte stands alone
          state_ = State::kGround;
          --i;
        } else if (held_.size() == 1 && c == '[') {
          cancelHeld(out);
          held_ = "\x1b[";
          state_ = State::kControl;
        } else if (held_.size() == 1 && (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_')) {
          if (c != ']') dirty_ = true;  // device controls and the rest may draw anywhere
          out += held_;
          out += static_cast<char>(c);
          held_.clear(), heldOut_ = false;
          state_ = State::kString;
        } else if (c >= 0x20 && c <= 0x2f) {
          held_ += static_cast<char>(c);  // an intermediate: the sequence goes on
          if (held_.size() > kMaxHeld) held_.resize(kMaxHeld);
        } else {
          held_ += static_cast<char>(c);
          escape(held_, out);
          held_.clear(), heldOut_ = false;
          state_ = State::kGround;
        }
        break;
      case State::kControl:
      case State::kControlDropped:
        if (actsInside(c)) {
          control(c, out);
        } else if (c == 0x1b) {
          held_ = "\x1b";
          state_ = State::kEscape;
        } else if (c == 0x18 || c == 0x1a) {
          out += static_cast<char>(c);
          held_.clear();
          state_ = State::kGround;
        } else if (c == 0x7f) {
          // ignored inside a sequence
        } else if (c >= 0x80) {
          held_.clear();
          state_ = State::kGround;
          --i;
        } else if (state_ == State::kControlDropped) {
          if (isFinal(c)) state_ = State::kGround;
        } else {
          held_ += static_cast<char>(c);
          if (isFinal(c)) {
            sequence(held_, out);
            held_.clear();
            state_ = State::kGround;
          } else if (held_.size() > kMaxHeld) {
            held_.clear();
            state_ = State::kControlDropped;
          }
        }
        break;
      case State::kString:
        if (c == 0x1b) {
          state_ = State::kStringEscape;
        } else {
          out += static_cast<char>(c);
          if (c == 0x07 || c == 0x18 || c == 0x1a) state_ = State::kGround;
        }
        break;
      case State::kStringEscape:
        if (c == '\\') {
          out += "\x1b\\";
          state_ = State::kGround;
        } else {
          // ESC ends the string and starts a sequence of its own.
          held_ = "\x1b";
          state_ = State::kEscape;
          --i;
        }
        break;
    }
  }
  return out;
}

std::string StatusRow::End() {
  if (ended_) return {};
  std::string out;
  held_.clear(), heldOut_ = false;
  // An unfinished string or sequence is cancelled so that the bytes below act.
  if (state_ != State::kGround) out += "\x18";
  state_ = State::kGround;
  out += "\x1b" "7" "\x1b[?6l" "\x1b[r";
  for (int k = 0; k < kept_; ++k) out += fmt::format("\x1b[{};1H\x1b[0m\x1b[2K", ChildRows() + 1 + k);
  out += "\x1b" "8";
  ended_ = true;
  return out;
}

}  // namespace talmo::ptyproxy
