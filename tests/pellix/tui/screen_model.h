// A small terminal model for renderer tests: it plays escape-sequence output onto a grid of
// cells with a scrollback, so a test can check what the terminal ends up showing rather than
// only the bytes. It knows exactly the sequences the renderer writes (cursor moves, erases, line
// feeds that scroll, SGR and mode switches, which it skips) and flags anything else.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace pellix::tui::testing {

// Feed walks the bytes once and hands sequences and line feeds to the private helpers, which act
// on one shared cursor, grid and scrollback. That state lasts between calls, so frames can be fed
// one by one, but a sequence must not be split across two calls. Each byte of text takes one cell,
// so columns match only for single-byte characters. The overflow and unknown records are never
// reset, so a check after the last frame still shows trouble from an earlier one.
class ScreenModel {
 public:
  ScreenModel(int cols, int rows) : cols_(cols), rows_(rows), screen_(static_cast<size_t>(rows), Blank()) {}

  void Feed(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '\x1b' && i + 1 < s.size()) {
        const char k = s[i + 1];
        if (k == '[') {
          i = CSI(s, i + 2);
        } else if (k == ']' || k == '_') {
          i = SkipString(s, i + 2);
        } else {
          unknown_ += std::string(s.substr(i, 2));
          i += 2;
        }
        // The helpers return the index just past the sequence, so the shared increment below must
        // be skipped or a byte would be lost.
        continue;
      }
      if (c == '\r') {
        col_ = 0;
      } else if (c == '\n') {
        // A line feed keeps the column; only a carriage return goes back to column 0.
        LineFeed();
      } else if (static_cast<unsigned char>(c) >= 0x20) {
        // There is no wrapping: with 12 columns the twelfth character leaves the column at 12, and
        // a thirteenth is dropped and flagged.
        if (col_ >= cols_) {
          overflow_ = true;
        } else {
          screen_[static_cast<size_t>(row_)][static_cast<size_t>(col_)] = c;
          ++col_;
        }
      } else {
        unknown_ += c;
      }
      ++i;
    }
  }

  // Screen rows without trailing blanks.
  std::vector<std::string> Screen() const {
    std::vector<std::string> out;
    for (const auto& r : screen_) out.push_back(Trim(r));
    return out;
  }
  // The scrollback, oldest first, then the screen, trailing empty screen rows dropped.
  std::vector<std::string> History() const {
    std::vector<std::string> out = scrollback_;
    for (const auto& r : Screen()) out.push_back(r);
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
  }
  int Row() const { return row_; }
  int Col() const { return col_; }
  bool CursorVisible() const { return cursorVisible_; }
  bool Overflowed() const { return overflow_; }
  const std::string& Unknown() const { return unknown_; }
  const std::vector<std::string>& Scrollback() const { return scrollback_; }

 private:
  std::string Blank() const { return std::string(static_cast<size_t>(cols_), ' '); }
  static std::string Trim(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }

  void LineFeed() {
    if (row_ < rows_ - 1) {
      ++row_;
      return;
    }
    // On the bottom row the cursor stays put while the top row moves to the scrollback, so the
    // grid keeps its height.
    scrollback_.push_back(Trim(screen_.front()));
    screen_.erase(screen_.begin());
    screen_.push_back(Blank());
  }

  // Ends at BEL or ESC backslash; an unterminated string swallows the rest of the input without
  // being flagged.
  size_t SkipString(std::string_view s, size_t i) {
    while (i < s.size()) {
      if (s[i] == '\x07') return i + 1;
      if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '\\') return i + 2;
      ++i;
    }
    return i;
  }

  size_t CSI(std::string_view s, size_t i) {
    bool priv = false;
    if (i < s.size() && s[i] == '?') {
      priv = true;
      ++i;
    }
    // Starting with one zero makes params[0] valid even when no parameter is given.
    std::vector<int> params{0};
    bool any = false;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == ';')) {
      if (s[i] == ';') {
        params.push_back(0);
      } else {
        params.back() = params.back() * 10 + (s[i] - '0');
        any = true;
      }
      ++i;
    }
    if (i >= s.size()) {
      unknown_ += "<cut CSI>";
      return i;
    }
    const char f = s[i++];
    // A missing or zero count moves by one.
    const int n = any ? std::max(params[0], 1) : 1;
    if (priv) {
      if (params[0] == 25) cursorVisible_ = (f == 'h');
      return i;
    }
    switch (f) {
      case 'A': row_ = std::max(0, row_ - n); break;
      // Clamped at the last row: unlike a line feed, this move never scrolls.
      case 'B': row_ = std::min(rows_ - 1, row_ + n); break;
      case 'C': col_ = std::min(cols_ - 1, col_ + n); break;
      case 'H':
        // Positions count from 1, so "3;2H" gives row 2, column 1 here.
        row_ = std::clamp((params.size() > 0 && params[0] > 0 ? params[0] : 1) - 1, 0, rows_ - 1);
        col_ = std::clamp((params.size() > 1 && params[1] > 0 ? params[1] : 1) - 1, 0, cols_ - 1);
        break;
      case 'J':
        // Tests the raw parameter, not n, because 0 has its own meaning: erase from the cursor
        // onwards.
        if (params[0] == 0) {
          std::fill(screen_[static_cast<size_t>(row_)].begin() + col_, screen_[static_cast<size_t>(row_)].end(), ' ');
          for (int r = row_ + 1; r < rows_; ++r) screen_[static_cast<size_t>(r)] = Blank();
        } else if (params[0] == 2) {
          for (auto& r : screen_) r = Blank();
        } else if (params[0] == 3) {
          scrollback_.clear();
        }
        break;
      case 'K':
        if (params[0] == 2) screen_[static_cast<size_t>(row_)] = Blank();
        break;
      case 'm':
      case 'r':
        break;
      default:
        unknown_ += std::string("CSI ") + f;
    }
    return i;
  }

  int cols_;
  int rows_;
  std::vector<std::string> screen_;
  std::vector<std::string> scrollback_;
  int row_ = 0;
  // May equal cols_ after a full row.
  int col_ = 0;
  bool cursorVisible_ = true;
  bool overflow_ = false;
  std::string unknown_;
};

}  // namespace pellix::tui::testing
