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
  rows_ = std::max(rows, 2);
  kept_ = rows_ >= kTwoRows ? 2 : 1;
  regionLost_ = dirty_ = true;
}

std::string StatusRow::Begin() {
  std::string out;
  for (int k = 0; k < kept_; ++k) out += "\x1b" "D";  // down a row, scrolling at the bottom
  return out + fmt::format("\x1b[{}A", kept_) + Repaint();
}

std::string StatusRow::Repaint() {
  if (ended_ || state_ != State::kGround || (!dirty_ && !regionLost_)) return {};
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
  if (regionLost_) out += fmt::format("\x1b[1;{}r", ChildRows());
  for (int k = 0; k < kept_; ++k) {
    out += fmt::format("\x1b[{};1H\x1b[0m\x1b[2K", ChildRows() + 1 + k);
    if (!shown[static_cast<size_t>(k)].empty()) out += "\x1b[7m" + shown[static_cast<size_t>(k)] + "\x1b[0m";
  }
  out += "\x1b" "8";
  dirty_ = regionLost_ = false;
  return out;
}

void StatusRow::seeSequence(std::string_view seq, std::string& out) {
  // seq: ESC "[" parameters and intermediates, final byte.
  const char final = seq.back();
  const std::string_view body = seq.substr(2, seq.size() - 3);
  const bool privateMark = !body.empty() && body[0] >= 0x3c && body[0] <= 0x3f;
  const bool intermediate =
      std::any_of(body.begin(), body.end(), [](char c) { return c >= 0x20 && c <= 0x2f; });
  if (final == 'r' && !privateMark && !intermediate) {
    // The child's region ends on its own last row at the latest, above the kept rows; "the whole
    // screen" (no bottom) means the same.
    int v[2] = {0, 0};
    int n = 0;
    if (numbers(body, v, 2, &n)) {
      const int bottom = v[1] <= 0 || v[1] > ChildRows() ? ChildRows() : v[1];
      out += fmt::format("\x1b[{};{}r", std::max(v[0], 1), bottom);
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
      }
    }
  } else if (final == 'p' && body == "!") {
    regionLost_ = dirty_ = true;  // a soft reset sets the region to the whole screen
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
          if (held_ == "\x1b" "c" || held_ == "\x1b#8") regionLost_ = dirty_ = true;  // a reset; a screen of E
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
