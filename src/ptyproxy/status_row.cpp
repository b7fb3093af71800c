#include "ptyproxy/status_row.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "base/grapheme.h"
#include "base/term.h"
#include "base/term_sanitize.h"
#include "base/text.h"

namespace talmo::ptyproxy {

namespace {

// A control sequence longer than this is passed on as it comes instead of held (no region or
// erase a terminal acts on is that long).
constexpr size_t kMaxHeld = 256;

bool isFinal(unsigned char c) { return c >= 0x40 && c <= 0x7e; }

// The numbers of a control sequence's parameters ("1;24" -> 1, 24; an empty one is 0); false
// when one is not a plain number.
bool numbers(std::string_view params, int* out, int max, int* n) {
  *n = 0;
  for (size_t start = 0; start <= params.size() && *n < max;) {
    const size_t end = std::min(params.find(';', start), params.size());
    const std::string_view p = params.substr(start, end - start);
    int v = 0;
    if (!p.empty()) {
      auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
      if (ec != std::errc() || ptr != p.data() + p.size()) return false;
    }
    out[(*n)++] = v;
    start = end + 1;
  }
  return true;
}

}  // namespace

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
  cols_ = std::max(cols, 1);
  col_ = -1;
  rows_ = std::max(rows, 2);
  kept_ = rows_ >= kTwoRows ? 2 : 1;
  childTop_ = 1, childBottom_ = 0;  // a terminal resized sets the region to the whole screen
  regionLost_ = dirty_ = true;
}

std::string StatusRow::Begin() {
  std::string out;
  for (int k = 0; k < kept_; ++k) out += "\x1b" "D";  // down a row, scrolling at the bottom
  return out + fmt::format("\x1b[{}A", kept_) + Repaint();
}

std::string StatusRow::Repaint() {
  if (ended_ || state_ != State::kGround || mayWrap_ || (!dirty_ && !regionLost_)) return {};
  // The text over the kept rows, each less its last column (a character there would leave the
  // terminal waiting to wrap), whole characters only; an ellipsis ends what does not fit.
  const int room = cols_ - 1;
  std::vector<std::string> shown(static_cast<size_t>(kept_));
  std::vector<int> used(static_cast<size_t>(kept_), 0);
  size_t r = 0;
  bool cut = false;
  for (std::string_view rest = text_; !rest.empty();) {
    const size_t n = std::max<size_t>(base::term::ClusterLength(rest), 1);
    const int w = base::term::StringWidth(rest.substr(0, n));
    if (used[r] + w > room && ++r == shown.size()) {
      cut = true;
      r = shown.size() - 1;
      break;
    }
    shown[r].append(rest.substr(0, n));
    used[r] += w;
    rest.remove_prefix(n);
  }
  if (cut && room >= 1) {
    std::string& last = shown[r];
    while (!last.empty() && used[r] + 1 > room) {
      size_t start = last.size() - 1;
      while (start > 0 && (static_cast<unsigned char>(last[start]) & 0xc0) == 0x80) --start;
      used[r] -= base::term::StringWidth(std::string_view(last).substr(start));
      last.resize(start);
    }
    last += "…";
  }
  std::string out = "\x1b" "7";
  // The child's own region, as the terminal may have lost it (ended above the kept rows).
  if (regionLost_) out += fmt::format("\x1b[{};{}r", childTop_, childBottom_ == 0 ? ChildRows() : childBottom_);
  for (int k = 0; k < kept_; ++k) {
    out += fmt::format("\x1b[{};1H\x1b[0m\x1b[2K", ChildRows() + 1 + k);
    if (!shown[static_cast<size_t>(k)].empty()) out += "\x1b[7m" + shown[static_cast<size_t>(k)] + "\x1b[0m";
  }
  out += "\x1b" "8";
  dirty_ = regionLost_ = false;
  return out;
}

// A byte of text or a control outside sequences. The column counted is never left of the real
// one (a character of several bytes counts two columns, the most one takes), so a count short of
// the row's end means the terminal is not waiting to wrap.
void StatusRow::seeByte(unsigned char c) {
  if (c >= 0x20 && c < 0x80) {
    col_ = col_ < 0 ? -1 : col_ + 1;
  } else if (c >= 0xc0) {
    col_ = col_ < 0 ? -1 : col_ + 2;
  } else if (c >= 0x80) {
    return;  // the rest of a character counted at its first byte
  } else if (c == '\r') {
    col_ = 0;
  } else if (c == '\t') {
    col_ = -1;  // tab stops are the child's to set
  } else if (c == '\b') {
    col_ = col_ > 0 ? col_ - 1 : col_;
  }
  if (c >= 0x20) {
    if (col_ >= cols_) col_ = -1;
    mayWrap_ = col_ < 0;
  } else if (c == '\r' || c == '\n' || c == '\b' || c == '\v' || c == '\f' || c == '\t') {
    mayWrap_ = false;
  }
}

void StatusRow::seeSequence(std::string_view seq, std::string& out) {
  // seq: ESC "[" parameters and intermediates, final byte.
  const char final = seq.back();
  const std::string_view body = seq.substr(2, seq.size() - 3);
  const bool privateMark = !body.empty() && body[0] >= 0x3c && body[0] <= 0x3f;
  const bool intermediate =
      std::any_of(body.begin(), body.end(), [](char c) { return c >= 0x20 && c <= 0x2f; });
  if (!privateMark && !intermediate && std::string_view("ABCDEFGHdf`").find(final) != std::string_view::npos) {
    // The cursor moved: no longer waiting to wrap, and in a column known where the move says it.
    mayWrap_ = false;
    int v[2] = {0, 0};
    int n = 0;
    const bool plain = numbers(body, v, 2, &n);
    const int by = std::max(v[0], 1);
    if (!plain) {
      col_ = -1;
    } else if (final == 'H' || final == 'f') {
      col_ = std::clamp(v[1], 1, cols_) - 1;
    } else if (final == 'G' || final == '`') {
      col_ = std::clamp(v[0], 1, cols_) - 1;
    } else if (final == 'E' || final == 'F') {
      col_ = 0;
    } else if (final == 'C' && col_ >= 0) {
      col_ = std::min(col_ + by, cols_ - 1);
    } else if (final == 'D' && col_ >= 0) {
      col_ = std::max(col_ - by, 0);
    }
  }
  if (final == 'r' && !privateMark && !intermediate) {
    // The child's region ends on its own last row at the latest, above the kept rows; "the whole
    // screen" (no bottom) means the same.
    int v[2] = {0, 0};
    int n = 0;
    if (numbers(body, v, 2, &n)) {
      const int top = std::max(v[0], 1);
      const int bottom = v[1] <= 0 || v[1] > ChildRows() ? 0 : v[1];
      // A region of less than two rows is ignored by terminals, so the one in force stays; it is
      // not passed on, lest a terminal that reads it as the whole screen let the child reach the
      // kept rows.
      if (top >= (bottom == 0 ? ChildRows() : bottom)) return;
      childTop_ = top, childBottom_ = bottom;
      out += fmt::format("\x1b[{};{}r", top, bottom == 0 ? ChildRows() : bottom);
      return;
    }
  } else if (final == 'J' && !intermediate && body != "1" && body != "3" && body != "?1") {
    dirty_ = true;  // an erase below the cursor or of the whole screen reaches the kept row
  } else if ((final == 'h' || final == 'l') && !body.empty() && body[0] == '?') {
    int v[16];
    int n = 0;
    if (numbers(body.substr(1), v, 16, &n)) {
      for (int i = 0; i < n; ++i) {
        if (v[i] == 47 || v[i] == 1047 || v[i] == 1049) regionLost_ = dirty_ = true;  // the other buffer
        if (v[i] == 1049 && final == 'l') col_ = -1, mayWrap_ = true;  // the cursor put back as saved
      }
    }
  } else if (final == 'p' && body == "!") {
    childTop_ = 1, childBottom_ = 0;  // a soft reset sets the region to the whole screen
    regionLost_ = dirty_ = true;
  }
  out += seq;
}

std::string StatusRow::Pass(std::string_view chunk) {
  std::string out;
  out.reserve(chunk.size() + 16);
  for (size_t i = 0; i < chunk.size(); ++i) {
    const auto c = static_cast<unsigned char>(chunk[i]);
    switch (state_) {
      case State::kGround:
        if (c == 0x1b) {
          held_ = "\x1b";
          state_ = State::kEscape;
        } else {
          out += static_cast<char>(c);
          seeByte(c);
        }
        break;
      case State::kEscape:
        held_ += static_cast<char>(c);
        if (c == '[') {
          state_ = State::kControl;
        } else if (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_') {
          out += held_;
          held_.clear();
          state_ = State::kString;
        } else if (c >= 0x20 && c <= 0x2f) {
          // An intermediate: the sequence goes on.
        } else if (c == 0x1b) {
          out.append(held_, 0, held_.size() - 1);
          held_ = "\x1b";
        } else if (c < 0x20) {
          out += held_;  // a control inside the sequence acts and ends it here
          held_.clear();
          state_ = State::kGround;
        } else {
          if (c == 'D' || c == 'M') mayWrap_ = false;  // down or up a row, in the same column
          if (c == 'E' || c == 'c') col_ = 0, mayWrap_ = false;
          if (c == '8') col_ = -1, mayWrap_ = true;  // put back as saved, maybe waiting to wrap
          if (held_ == "\x1b" "c") childTop_ = 1, childBottom_ = 0;  // a reset: the whole screen
          if (held_ == "\x1b" "c" || held_ == "\x1b#8") regionLost_ = dirty_ = true;  // a screen of E
          out += held_;
          held_.clear();
          state_ = State::kGround;
        }
        break;
      case State::kControl:
        if (c == 0x1b) {
          out += held_;
          held_ = "\x1b";
          state_ = State::kEscape;
        } else if (c == 0x18 || c == 0x1a) {
          out += held_;
          out += static_cast<char>(c);
          held_.clear();
          state_ = State::kGround;
        } else {
          held_ += static_cast<char>(c);
          if (isFinal(c)) {
            seeSequence(held_, out);
            held_.clear();
            state_ = State::kGround;
          } else if (held_.size() > kMaxHeld) {
            out += held_;
            held_.clear();
            state_ = State::kControlPassed;
          }
        }
        break;
      case State::kControlPassed:
        out += static_cast<char>(c);
        if (isFinal(c) || c == 0x18 || c == 0x1a) state_ = State::kGround;
        if (c == 0x1b) {
          out.pop_back();
          held_ = "\x1b";
          state_ = State::kEscape;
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
  std::string out = std::move(held_);
  held_.clear();
  // An unfinished sequence is cancelled so that the bytes below act.
  if (state_ != State::kGround) out += "\x18";
  state_ = State::kGround;
  out += "\x1b" "7" "\x1b[r";
  for (int k = 0; k < kept_; ++k) out += fmt::format("\x1b[{};1H\x1b[0m\x1b[2K", ChildRows() + 1 + k);
  out += "\x1b" "8";
  ended_ = true;
  return out;
}

}  // namespace talmo::ptyproxy
