// Turns lists of styled rows into terminal output with as few bytes as possible, remembering only
// the rows it drew last. Draw paints a full-screen frame; DrawLog paints the inline mode on the
// normal screen, where rows that scroll off the top stay in the terminal's own scrollback and only
// rows from the first change downwards are rewritten with relative cursor moves. Every frame is
// one write, inside synchronized-output brackets, with the cursor hidden while drawing.
//
// A Renderer has no lock: its owner (the interactive loop) makes sure calls never overlap.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/tui/terminal.h"
#include "pellix/tui/theme.h"

namespace pellix::tui {

// Where a renderer writes its frames: one call per frame. Empty means nowhere.
using RenderWriter = std::function<void(std::string_view)>;

// Writes into `t` (which must outlive the writer); write errors are dropped, as a frame that did
// not reach the terminal is redrawn in full after the next Clear or Resize.
RenderWriter TerminalWriter(Terminal& t);

class Renderer;
Renderer NewRenderer(RenderWriter out, const Theme& theme);

class Renderer {
 public:
  Renderer(RenderWriter out, const Theme& theme);

  void SetTheme(const Theme& theme);
  // Forgets the rows drawn last, so the next draw rewrites every row (without clearing the
  // scrollback).
  void Invalidate();
  void Resize(int cols, int rows);
  void Clear();
  bool KeepsScrollback() const { return keepScrollback_; }
  void ResetScrollRegion();

  // Full-screen frame aligned to the bottom; cursor in the coordinates of `lines`.
  void Draw(const std::vector<std::string>& lines, int cursorRow, int cursorCol);
  // Inline frame: the transcript rows, then the block under them; cursor relative to `bottom`
  // (a row outside it hides the cursor).
  void DrawLog(const std::vector<std::string>& chat, const std::vector<std::string>& bottom, int cursorRow,
               int cursorCol);

  // For the end of a session, after the terminal's modes are put back (a scroll-region reset
  // may have moved the cursor): puts the cursor at the start of the line below the last row
  // drawn inline, so what the shell writes next starts on a fresh line and overwrites none of
  // the frame. Absolute moves only; nothing is written when nothing was drawn. Forgets the frame.
  void Leave();

  // What the renderer last saw, for tests and callers that inspect state.
  int Cols() const { return cols_; }
  int Rows() const { return rows_; }
  const std::vector<std::string>& LogLines() const { return logLines_; }
  int LogViewportTop() const { return logViewportTop_; }
  int LogHardwareRow() const { return logHardwareRow_; }

  std::string clearScrollbackSeq() const;

 private:
  friend Renderer NewRenderer(RenderWriter out, const Theme& theme);

  std::string Prepare(std::string_view row) const;
  void ForgetLog();
  void MoveToRow(std::string& out, int t);
  void FullRepaint(std::string& out, const std::vector<std::string>& lines, bool clearScrollback);
  void Write(const std::string& s) const;

  RenderWriter out_;
  std::optional<std::vector<std::string>> prev_;
  int rows_ = 0;
  int cols_ = 0;
  int cursorRow_ = 0;
  int cursorCol_ = 0;
  bool prevHadImage_ = false;
  std::vector<std::string> logChat_;
  std::vector<std::string> logBottom_;
  std::vector<std::string> logLines_;
  int logViewportTop_ = 0;
  int logHardwareRow_ = 0;
  bool logInit_ = false;
  int logLastRow_ = -1;  // log row of the frame's last line; kept by Invalidate
  bool keepScrollback_ = false;
  std::string deleteImages_;  // the terminal's image-delete sequence, decided once (may be empty)
  Theme theme_;
};

// A renderer over `out`; it keeps the scrollback when TERM_PROGRAM is "vscode".
Renderer NewRenderer(RenderWriter out, const Theme& theme);

// Row operations shared by both draw modes.
std::string truncateToWidth(std::string_view row, int width);
std::string paintBackgroundRow(std::string_view row, int width, const Theme& theme);
bool containsImageEscape(std::string_view row);
bool sameLines(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace pellix::tui
