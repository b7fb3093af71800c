/*
 * Builds the escape sequences for full-screen and inline frames and writes only what differs from
 * the frame before. Draw and DrawLog both send rows through Prepare, collect the output in one
 * string, write it once and then keep the rows for the next comparison, in prev_ and logLines_
 * respectively. DrawLog numbers rows from the start of the whole log; logHardwareRow_ and
 * logViewportTop_ say which of them the cursor is on and which is at the top of the screen, so
 * they must change together with the bytes that move or scroll the terminal. Until Resize has set
 * a size, neither draws anything.
 */
#include "pellix/tui/renderer.h"

#include "pellix/tui/images.h"

#include <algorithm>
#include <cstdlib>

#include "base/term.h"
#include "base/text.h"
#include "pellix/tui/styled.h"

namespace pellix::tui {

namespace {

constexpr std::string_view kSyncBegin = "\x1b[?2026h";
constexpr std::string_view kSyncEnd = "\x1b[?2026l";
constexpr std::string_view kHideCursor = "\x1b[?25l";
constexpr std::string_view kShowCursor = "\x1b[?25h";
// The style is reset before erasing, as many terminals fill erased cells with the current
// background colour.
constexpr std::string_view kEraseRow = "\x1b[0m\x1b[2K";
constexpr std::string_view kKittyEscape = "\x1b_G";

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// ESC "[" then parameters up to the final byte; an unterminated sequence runs to the end.
size_t CSILength(std::string_view s, size_t at) {
  // Starts past ESC and "["; "\x1b[31m" gives 5.
  size_t i = at + 2;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i++]);
    if (c >= 0x40 && c <= 0x7e) break;
  }
  return i - at;
}

bool IsCSI(std::string_view s, size_t i) { return i + 1 < s.size() && s[i] == '\x1b' && s[i + 1] == '['; }

// Terminals take a count of 0 as 1 in cursor moves, so callers add a move only when `n` is
// positive.
void AppendCSI(std::string& out, char final, int n) {
  out += "\x1b[";
  appendItoa(out, n);
  out.push_back(final);
}

}  // namespace

std::string truncateToWidth(std::string_view row, int width) {
  // Image rows are passed whole because a cut would break the sequence. A row with no more bytes
  // than there are columns is taken to fit without being measured.
  if (width <= 0 || containsImageEscape(row) || static_cast<size_t>(width) >= row.size()) return std::string(row);
  // Most rows fit: measuring is much cheaper than the walk below.
  if (visibleWidth(row) <= width) return std::string(row);
  std::string out;
  out.reserve(row.size());
  talmo::base::term::WidthMeter meter;
  size_t i = 0;
  while (i < row.size()) {
    if (IsCSI(row, i)) {
      const size_t n = CSILength(row, i);
      out.append(row, i, n);
      i += n;
      continue;
    }
    size_t size = 1;
    const char32_t r = talmo::base::text::DecodeRune(row.substr(i), &size);
    // The rune is tried on a copy of the meter, so one that does not fit leaves no trace. With
    // width 3, "ab" and a two-column character would need 4, and the row ends after "ab".
    talmo::base::term::WidthMeter next = meter;
    next.Add(r);
    if (next.Width() > width) {
      // Sequences directly after the first dropped rune are still copied, so a reset standing
      // there closes the style of the text that was kept.
      i += size;
      while (IsCSI(row, i)) {
        const size_t n = CSILength(row, i);
        out.append(row, i, n);
        i += n;
      }
      break;
    }
    meter = next;
    out.append(row, i, size);
    i += size;
  }
  return out;
}

std::string paintBackgroundRow(std::string_view row, int width, const Theme& theme) {
  if (!theme.Background || width <= 0 || containsImageEscape(row)) return std::string(row);
  const std::string bg = theme.BackgroundStyle();
  std::string body;
  body.reserve(row.size() + bg.size() * 2 + static_cast<size_t>(width));
  size_t at = 0;
  // A reset inside the row also switches the background off, so the background is set again after
  // each one.
  while (true) {
    const size_t hit = row.find(kReset, at);
    if (hit == std::string_view::npos) break;
    body.append(row, at, hit + kReset.size() - at);
    body += bg;
    at = hit + kReset.size();
  }
  body.append(row, at);
  std::string out = bg;
  // Padding comes before the final reset, so the blanks up to the right edge are painted too.
  out += padRight(body, width);
  out += kReset;
  return out;
}

bool containsImageEscape(std::string_view row) {
  return Contains(row, "\x1b]1337;File=") || Contains(row, kKittyEscape);
}

bool sameLines(const std::vector<std::string>& a, const std::vector<std::string>& b) { return a == b; }

RenderWriter TerminalWriter(Terminal& t) {
  return [&t](std::string_view s) { (void)t.Write(s); };
}

Renderer::Renderer(RenderWriter out, const Theme& theme) : out_(std::move(out)) { SetTheme(theme); }

Renderer NewRenderer(RenderWriter out, const Theme& theme) {
  // The constructor leaves both the scrollback flag and the image-delete sequence at their
  // defaults; they are filled in here, once per renderer.
  Renderer r(std::move(out), theme);
  const char* program = std::getenv("TERM_PROGRAM");
  r.keepScrollback_ = program != nullptr && std::string_view(program) == "vscode";
  r.deleteImages_ = std::string(DeleteImagesSequence());
  return r;
}

void Renderer::Write(const std::string& s) const {
  // Calling an empty std::function would throw.
  if (out_) out_(s);
}

void Renderer::SetTheme(const Theme& theme) {
  theme_ = theme;
  Invalidate();
}

void Renderer::Invalidate() {
  // logInit_ and the row positions are kept: the next DrawLog finds no old rows and repaints
  // everything, but still knows that it has drawn before and leaves the scrollback alone.
  prev_.reset();
  logLines_.clear();
}

void Renderer::ForgetLog() {
  prev_.reset();
  logChat_.clear();
  logBottom_.clear();
  logLines_.clear();
  logViewportTop_ = 0;
  logHardwareRow_ = 0;
  // With this false, the next DrawLog cannot return early on equal rows, and it repaints as a
  // first frame.
  logInit_ = false;
  logLastRow_ = -1;
}

void Renderer::Resize(int cols, int rows) {
  if (cols == cols_ && rows == rows_) return;
  cols_ = cols;
  rows_ = rows;
  Clear();
}

void Renderer::Clear() {
  // The state is dropped even when there is no writer, so the next draw never compares with rows
  // from before the clear.
  ForgetLog();
  if (!out_) return;
  std::string s(deleteImages_);
  s += keepScrollback_ ? "\x1b[2J\x1b[H\x1b[3J\x1b[1;1H" : "\x1b[2J\x1b[3J\x1b[1;1H";
  Write(s);
}

void Renderer::ResetScrollRegion() {
  if (out_) Write("\x1b[r");
}

std::string Renderer::clearScrollbackSeq() const { return keepScrollback_ ? "" : "\x1b[3J"; }

// Cutting comes first, since padding can only widen a row. The cut also keeps a text row from
// wrapping, and DrawLog's cursor arithmetic counts on one log row filling one screen row.
std::string Renderer::Prepare(std::string_view row) const {
  return paintBackgroundRow(truncateToWidth(row, cols_), cols_, theme_);
}

void Renderer::Draw(const std::vector<std::string>& lines, int cursorRow, int cursorCol) {
  if (cols_ == 0 || rows_ == 0) return;
  // With 30 lines on 24 rows the first 6 are skipped and cursor row 10 becomes 4. With 20 lines, 4
  // padding rows go on top and cursor row 10 lands on terminal row 15. A cursor in the skipped
  // part turns negative and stays hidden.
  size_t first = 0;
  if (lines.size() > static_cast<size_t>(rows_)) {
    first = lines.size() - static_cast<size_t>(rows_);
    cursorRow -= static_cast<int>(first);
  }
  const int count = static_cast<int>(lines.size() - first);
  const int pad = rows_ - count;

  std::vector<std::string> frame;
  frame.reserve(static_cast<size_t>(rows_));
  const std::string padRow = theme_.Background ? paintBackgroundRow("", cols_, theme_) : std::string();
  for (int i = 0; i < pad; ++i) frame.push_back(padRow);
  for (size_t i = first; i < lines.size(); ++i) frame.push_back(Prepare(lines[i]));

  std::string out;
  out += kSyncBegin;
  out += kHideCursor;

  const bool hasImage = std::any_of(frame.begin(), frame.end(), [](const std::string& r) { return containsImageEscape(r); });
  // Comparing rows says nothing about pictures left on the screen, so a frame with an image, and
  // the one after it, clears the screen and rewrites every row.
  const bool imageStep = hasImage || prevHadImage_;
  if (imageStep) {
    out += "\x1b[2J";
    if (hasImage && std::any_of(frame.begin(), frame.end(), [](const std::string& r) { return Contains(r, kKittyEscape); })) {
      out += deleteImages_;
    }
  }

  // Selected rows are repainted whole every frame while a selection is on screen or just left it.
  bool selection = false;
  if (!theme_.Background) {
    const std::string marker = sgrBG(theme_.SelectionBG);
    auto has = [&](const std::string& r) { return Contains(r, marker); };
    selection = std::any_of(frame.begin(), frame.end(), has) ||
                (prev_ && std::any_of(prev_->begin(), prev_->end(), has));
  }

  const bool full = !prev_ || prev_->size() != frame.size();
  for (int r = 0; r < rows_; ++r) {
    const std::string& row = frame[static_cast<size_t>(r)];
    // `full` is tested first, so prev_ is read only when it exists and has as many rows as this
    // frame.
    if (full || imageStep || selection || row != (*prev_)[static_cast<size_t>(r)]) {
      out += MoveTo(r + 1, 1);
      out += kEraseRow;
      out += row;
    }
  }

  const int target = cursorRow + pad;
  if (cursorRow >= 0 && target + 1 >= 1 && target + 1 <= rows_) {
    out += MoveTo(target + 1, cursorCol + 1);
    out += kShowCursor;
  }
  out += kSyncEnd;
  Write(out);

  prev_ = std::move(frame);
  prevHadImage_ = hasImage;
  cursorRow_ = cursorRow;
  cursorCol_ = cursorCol;
}

// Moves from logHardwareRow_ to log row `t` and leaves the column to the caller, which follows up
// with a carriage return.
void Renderer::MoveToRow(std::string& out, int t) {
  const int h = logHardwareRow_;
  const int v = logViewportTop_;
  if (t > v + rows_ - 1) {
    // Moving down stops at the bottom edge, so only line feeds can scroll. With 24 rows, top 10
    // and cursor 30, row 35 takes 3 moves down to the last screen row and then 2 line feeds, which
    // makes the top 12.
    const int s = std::max(0, h - v);
    const int down = rows_ - 1 - std::min(s, rows_ - 1);
    if (down > 0) AppendCSI(out, 'B', down);
    const int feeds = t - (v + rows_) + 1;
    for (int i = 0; i < feeds; ++i) out += "\r\n";
    logViewportTop_ += feeds;
  } else if (t > h) {
    AppendCSI(out, 'B', t - h);
  } else if (t < h) {
    AppendCSI(out, 'A', h - t);
  }
  logHardwareRow_ = t;
}

void Renderer::FullRepaint(std::string& out, const std::vector<std::string>& lines, bool clearScrollback) {
  out += deleteImages_;
  // When the scrollback is to be kept, the screen is erased from the home position downwards and
  // `clearScrollback` is ignored.
  if (keepScrollback_) {
    out += "\x1b[H\x1b[0J";
  } else {
    out += "\x1b[2J";
    if (clearScrollback) out += clearScrollbackSeq();
    out += "\x1b[1;1H";
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\r\n";
    out += kEraseRow;
    out += lines[i];
  }
  // Rows beyond the screen height have scrolled off while being written: 50 rows on 24 leave the
  // cursor on row 49 and row 26 at the top.
  const int n = static_cast<int>(lines.size());
  logHardwareRow_ = n - 1;
  logViewportTop_ = std::max(0, n - rows_);
}

void Renderer::DrawLog(const std::vector<std::string>& chat, const std::vector<std::string>& bottomIn, int cursorRow,
                       int cursorCol) {
  if (cols_ == 0 || rows_ == 0) return;
  // Static, because `bottom` may refer to it for the rest of the call. An empty block thus still
  // has a row 0 for the cursor.
  static const std::vector<std::string> kOneEmpty{std::string()};
  const std::vector<std::string>& bottom = bottomIn.empty() ? kOneEmpty : bottomIn;

  std::vector<std::string> preparedChat;
  preparedChat.reserve(chat.size());
  for (const auto& r : chat) preparedChat.push_back(Prepare(r));
  std::vector<std::string> preparedBottom;
  preparedBottom.reserve(bottom.size());
  for (const auto& r : bottom) preparedBottom.push_back(Prepare(r));

  std::vector<std::string> lines;
  lines.reserve(preparedChat.size() + preparedBottom.size() + 1);
  lines.insert(lines.end(), preparedChat.begin(), preparedChat.end());
  lines.insert(lines.end(), preparedBottom.begin(), preparedBottom.end());
  // One more blank row always ends the log, so a frame has at least two rows.
  lines.push_back(Prepare(""));
  // With a theme background, a short log is filled with painted rows to the height of the screen.
  if (theme_.Background) {
    const std::string bar = lines.back();
    while (lines.size() < static_cast<size_t>(rows_)) lines.push_back(bar);
  }

  std::optional<int> cursorLine;
  if (cursorRow >= 0 && cursorRow < static_cast<int>(bottom.size())) {
    cursorLine = static_cast<int>(preparedChat.size()) + cursorRow;
  }

  // After Invalidate the old rows are empty while the new ones never are, so this cannot skip the
  // repaint.
  if (logInit_ && cursorRow == cursorRow_ && cursorCol == cursorCol_ && sameLines(lines, logLines_)) return;

  std::string out;
  out += kSyncBegin;
  out += kHideCursor;

  const int newN = static_cast<int>(lines.size());
  if (logInit_ && !logLines_.empty()) {
    const int oldN = static_cast<int>(logLines_.size());
    // The first and last differing rows bound the rewrite; a row missing on either side compares
    // as empty.
    int first = -1;
    int last = -1;
    const int longest = std::max(oldN, newN);
    static const std::string kEmpty;
    for (int i = 0; i < longest; ++i) {
      const std::string& a = i < oldN ? logLines_[static_cast<size_t>(i)] : kEmpty;
      const std::string& b = i < newN ? lines[static_cast<size_t>(i)] : kEmpty;
      if (a != b) {
        if (first < 0) first = i;
        last = i;
      }
    }
    // An added row that is empty looks equal to a missing one, so growth is counted by itself: 5
    // old rows and one empty new row give first = last = 5.
    if (newN > oldN) {
      last = std::max(last, newN - 1);
      if (first < 0) first = oldN;
    }

    if (first < 0) {
      // Only the cursor moved.
    } else if (first < logViewportTop_) {
      // The change lies in rows the screen no longer shows: repaint, keeping the scrollback.
      FullRepaint(out, lines, false);
    } else {
      // When rows were only added, the cursor goes to the last old row and a line feed opens the
      // next, without rewriting the old one. Growing from 5 to 7 rows targets row 4 and writes
      // rows 5 and 6.
      const bool append = newN > oldN && first == oldN && first > 0;
      const int target = append ? first - 1 : first;
      MoveToRow(out, target);
      out += append ? "\r\n" : "\r";
      int cursorAt = append ? first : target;
      // Rows past the new end are not written here; the removal step below erases them.
      const int end = std::min(last, newN - 1);
      for (int i = first; i <= end; ++i) {
        if (i > first) out += "\r\n";
        out += kEraseRow;
        out += lines[static_cast<size_t>(i)];
        cursorAt = i;
      }

      bool repainted = false;
      const int removed = oldN - newN;
      if (removed > 0) {
        if (removed > rows_) {
          FullRepaint(out, lines, false);
          repainted = true;
        } else {
          // Going from 10 to 7 rows puts the cursor on row 6, erases rows 7 to 9 one by one and
          // moves back up by 3. The cursor may start below row 6 when nothing but the tail went
          // away, hence the move in either direction.
          const int lastRow = newN - 1;
          if (cursorAt < lastRow) AppendCSI(out, 'B', lastRow - cursorAt);
          if (cursorAt > lastRow) AppendCSI(out, 'A', cursorAt - lastRow);
          for (int i = 0; i < removed; ++i) {
            out += "\x1b[1B\r";
            out += kEraseRow;
          }
          AppendCSI(out, 'A', removed);
          cursorAt = lastRow;
        }
      }
      if (!repainted) {
        logHardwareRow_ = cursorAt;
        // The top never moves back up here, because a terminal does not pull rows out of its
        // scrollback when the log shrinks. Writing down to row 30 on 24 rows makes it at least 7.
        logViewportTop_ = std::max({logViewportTop_, cursorAt - rows_ + 1, 0});
      }
    }
  } else {
    // Only the first frame after ForgetLog asks for the scrollback to be cleared; a repaint after
    // Invalidate does not.
    FullRepaint(out, lines, !logInit_);
    logInit_ = true;
  }

  if (cursorLine) {
    // The rewrite has left the cursor on some other row, so this starts from the positions just
    // updated. Without a cursor line it stays hidden.
    MoveToRow(out, *cursorLine);
    out += "\r";
    if (cursorCol > 0) AppendCSI(out, 'C', cursorCol);
    out += kShowCursor;
  }
  out += kSyncEnd;
  Write(out);

  logChat_ = std::move(preparedChat);
  logBottom_ = std::move(preparedBottom);
  logLines_ = std::move(lines);
  // Counted from logLines_, since `lines` has been moved from by now.
  logLastRow_ = static_cast<int>(logLines_.size()) - 1;
  cursorRow_ = cursorRow;
  cursorCol_ = cursorCol;
}

void Renderer::Leave() {
  // Has to run before ForgetLog, which drops the positions used here. With last row 49 and top 26
  // on 24 rows the cursor goes to terminal row 24. A second call writes nothing, as logInit_ is
  // false by then.
  if (out_ && logInit_ && logLastRow_ >= 0 && rows_ > 0) {
    const int screenRow = std::clamp(logLastRow_ - logViewportTop_, 0, rows_ - 1);
    // On the bottom row the line feed scrolls the frame up by one, into the scrollback.
    Write(MoveTo(screenRow + 1, 1) + "\r\n");
  }
  ForgetLog();
}

}  // namespace pellix::tui
