// The user's terminal under a child CLI with its last rows kept for talmo (two, one on a short
// screen): the child is told a screen that much shorter and draws inside a scroll region that ends
// above them, where talmo's lines stand without landing on rows the CLI redraws. The child's output
// passes through `Pass`, which reads it as a terminal does and keeps it on a screen of the child's
// size: a scroll region, cursor move or line feed that would reach the kept rows is made to act as
// on a terminal of the size the child was told, and whatever may still have drawn over them (an
// erase, a reset, a switch of buffers, a sequence not known to stay put) has them drawn again by
// `Repaint`. No lock: the proxy calls it under the lock it writes the terminal with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace talmo::ptyproxy {

// A part of what the kept rows say about a prompt, by what it tells: the rows show, in this order,
// what happened to the prompt, the consequence for the session, the way on, then the reasons, so
// that what is cut where they do not fit is the reason (the summary and the log keep every line).
struct KeptPart {
  enum Rank { kHappened, kConsequence, kWayOn, kReason };
  Rank rank = kHappened;
  std::string text;
};
// The parts in that order (parts of one rank as they came), joined with "; " for the rows.
std::string KeptRowsText(std::vector<KeptPart> parts);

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
  // The child's output as it goes to the terminal, and as a terminal of the child's size reads it:
  // controls inside a sequence come out before it (a terminal acts on them there), a region, move
  // or line feed that would reach the kept rows acts as on the child's screen, and a sequence no
  // terminal reads alike is dropped. A sequence cut between two chunks is held until whole.
  std::string Pass(std::string_view chunk);
  // The bytes that draw the kept rows again (and set the region again after a reset or a resize),
  // when they need it and the output stands between two sequences, its cursor last moved rather
  // than left after text; else nothing (they are drawn after a later chunk).
  std::string Repaint();
  // What the rows say from now on, wrapped at words over them (outside text: made safe to draw).
  void Say(std::string_view text);
  // The terminal's new size: the region follows it (the child is told ChildRows()).
  void Resize(int cols, int rows);
  // The held rest of the child's output and the bytes that give the screen back: the region the
  // whole screen and the kept rows cleared. Nothing is written after.
  std::string End();

  int ChildRows() const { return rows_ - kept_; }

 private:
  // Rows count from 1 and are the user's terminal's; a column counts from 0, `cols_` standing for
  // "after the last column, waiting to wrap". Each is known as a range the real one lies in.
  struct Span {
    int lo, hi;
  };
  void print(int wmin, int wmax, std::string& out);
  void control(unsigned char c, std::string& out);
  // A line feed, index, next line or wrap: false when it must not pass (the cursor stands on the
  // child's last row below its region, where a terminal of its size keeps it).
  bool lineFeed();
  void mayFeed();
  int fed(int r) const;
  void escape(std::string_view seq, std::string& out);
  void sequence(std::string_view seq, std::string& out);
  void down(int n, char final, std::string_view seq, std::string& out);
  void holdRegion(std::string& out);
  void cancelHeld(std::string& out);
  int bottom() const { return childBottom_ == 0 ? ChildRows() : childBottom_; }
  void home();
  void reset();
  void colUnknown() { col_ = {0, cols_}; }
  void leaveWrap() { col_ = {std::min(col_.lo, cols_ - 1), std::min(col_.hi, cols_ - 1)}; }
  bool mayWrap() const { return col_.hi >= cols_; }

  int cols_ = 1, rows_ = 2, kept_ = 1;
  std::string text_;
  bool dirty_ = true;
  bool regionLost_ = false;
  bool ended_ = false;
  Span row_{1, 2}, col_{0, 0};
  // What DECSC (or talmo's own repaint, which uses it) saved.
  Span savedRow_{1, 1};
  bool savedOrigin_ = false;
  // The child's modes that move the cursor: origin (rows count from its region's top and stay in
  // it), autowrap, new-line (a line feed also returns), left-right margins (columns no longer
  // counted), and whether tab stops are still every 8 columns.
  bool origin_ = false, autowrap_ = true, newline_ = false, margins_ = false, tabs8_ = true;
  // The scroll region the child set last (bottom 0: its last row), set again when lost.
  int childTop_ = 1, childBottom_ = 0;
  // Modes 6, 7 and 69 as the child saved them (-1: not saved).
  int savedModes_[3] = {-1, -1, -1};
  // Bytes still owed to a UTF-8 character, and the range its next byte must be in.
  int u8need_ = 0;
  unsigned char u8lo_ = 0x80, u8hi_ = 0xbf;
  // The output's parser: between sequences, after ESC (and intermediates, held), inside a control
  // sequence (held until its final byte, or dropped whole once too long for any a terminal acts
  // on), or inside a string (OSC, DCS, ...) that runs to BEL or ST.
  enum class State { kGround, kEscape, kControl, kControlDropped, kString, kStringEscape } state_ = State::kGround;
  std::string held_;
  // The ESC of the held sequence already went out (a control came inside it).
  bool heldOut_ = false;
};

}  // namespace talmo::ptyproxy
