// The user's terminal under a child CLI with its last rows kept for talmo (two, one on a short
// screen): the child is told a screen that much shorter and draws inside a scroll region that ends
// above them, where talmo's lines stand without landing on rows the CLI redraws. The child's output
// passes through `Pass`, which keeps its scroll regions above the kept rows and notes what may have
// wiped them (an erase of the screen, a reset, a switch of screen buffers); `Repaint` then draws
// them again. No lock: the proxy calls it under the lock it writes the terminal with.
#pragma once

#include <string>
#include <string_view>

namespace talmo::ptyproxy {

class StatusRow {
 public:
  // The least height a row is kept on (below it the child keeps the whole screen), and the least
  // that keeps two.
  static constexpr int kMinRows = 6;
  static constexpr int kTwoRows = 16;

  StatusRow(int cols, int rows, std::string text);

  // Bytes that make room for the kept rows below the cursor (the screen scrolls when the cursor is
  // on them), set the region and draw the rows; written before the child's first output.
  std::string Begin();
  // The child's output as it goes to the terminal: a scroll region that would reach the kept rows
  // ends above them; the rest is unchanged. A sequence cut between two chunks is held until whole.
  std::string Pass(std::string_view chunk);
  // The bytes that draw the kept rows again (and set the region again after a reset or a resize),
  // when they need it and the output stands between two sequences, its cursor last moved rather
  // than left after text; else nothing (they are drawn after a later chunk).
  std::string Repaint();
  // What the rows say from now on, wrapped over them (outside text: made safe to draw here).
  void Say(std::string_view text);
  // The terminal's new size: the region follows it (the child is told ChildRows()).
  void Resize(int cols, int rows);
  // The held rest of the child's output and the bytes that give the screen back: the region the
  // whole screen and the kept rows cleared. Nothing is written after.
  std::string End();

  int ChildRows() const { return rows_ - kept_; }

 private:
  void seeByte(unsigned char c);
  void seeSequence(std::string_view seq, std::string& out);

  int cols_ = 1, rows_ = 2, kept_ = 1;
  std::string text_;
  bool dirty_ = true;
  bool regionLost_ = false;
  // The terminal may be waiting to wrap after text that reached the row's end: a cursor saved
  // and put back there would lose that, so the rows wait for the cursor's next move. `col_`: the
  // cursor's column as counted (never left of the real one), -1 when not known.
  bool mayWrap_ = false;
  int col_ = -1;
  // The scroll region the child set last (bottom 0: its last row), set again when lost.
  int childTop_ = 1, childBottom_ = 0;
  bool ended_ = false;
  // The output's parser: between sequences, inside a control sequence (held in `held_` until its
  // final byte, or passed on as it comes once too long to be one that matters), after ESC, or
  // inside a string (OSC, DCS, ...) that runs to BEL or ST.
  enum class State { kGround, kEscape, kControl, kControlPassed, kString, kStringEscape } state_ = State::kGround;
  std::string held_;
};

}  // namespace talmo::ptyproxy
