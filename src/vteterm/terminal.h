// The shell's in-memory VT/xterm-style terminal: a child's output bytes become a grid of cells
// with colours and boldness, a cursor, a scroll region, an alternate screen, a bounded scrollback
// and the replies the child expects from a real terminal. It does no input or output and has no
// lock: its owner serialises every call.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace talmo::vteterm {

// One cell as a renderer needs it: colours are "#RRGGBB" texts with the caller's defaults put in
// where the cell has none.
struct StyledCell {
  char32_t Ch = ' ';
  std::string FG;
  std::string BG;
  bool Bold = false;
  bool operator==(const StyledCell&) const = default;
};

// Colours and boldness of a stored cell. A colour is 0 for the default, else kColorSet with the
// 24-bit RGB value below it; the zero value (default colours, not bold) is what erasing leaves.
struct CellAttr {
  static constexpr uint32_t kColorSet = 1u << 24;
  uint32_t fg = 0;
  uint32_t bg = 0;
  bool bold = false;
  bool operator==(const CellAttr&) const = default;
};

// The text form of a stored colour: empty for the default, else "#" and six upper-case hex digits.
std::string ColorText(uint32_t color);

// The 256-colour palette entry n (0 ... 255) as "#RRGGBB".
std::string ansi256Color(int n);

// A blank styled line of n cells in the given default colours ("#RRGGBB" texts); empty for n <= 0.
std::string StyledBlankLine(int n, std::string_view fg, std::string_view bg);

// Code points with a meaning of their own in the grid.
inline constexpr char32_t kBlankCell = 0;         // never written, or erased
inline constexpr char32_t kContinuationCell = 1;  // right half of a double-width character
// A character of several code points (a grapheme cluster: a letter with its marks, an emoji with
// its modifier, a flag) is kClusterCell plus its place in the terminal's cluster table.
inline constexpr char32_t kClusterCell = 0x40000000;

// Bounds that keep a child's output from exhausting memory or freezing the owner.
inline constexpr size_t kMaxScrollback = 10000;
inline constexpr size_t kMaxSyncBuffered = 4u << 20;
inline constexpr size_t kMaxResponses = 4u << 20;
inline constexpr size_t kMaxKeyboardStack = 4096;
// A cluster keeps at most this many bytes; distinct clusters kept at once are bounded too.
inline constexpr size_t kMaxClusterBytes = 64;
inline constexpr size_t kMaxClusters = 1u << 14;

// What a cell may have been written that its character does not show (VirtualTerminal::RowStray):
// a control byte the terminal draws nothing for is its own code point (a C0 control, DEL, a C1
// control); else one of these.
inline constexpr int kStrayUnknownSequence = 0x100;  // a sequence this emulator does not act on
inline constexpr int kStrayUnfollowed = 0x101;       // drawn under a mode or character set it does not follow

class VirtualTerminal {
 public:
  // A width or height of 0 or less becomes 1.
  VirtualTerminal(int width, int height);

  // Parses every byte in order and counts one generation; empty input changes nothing. Returns
  // the input's length: it never fails, so it serves wherever a byte sink is expected.
  size_t Write(std::string_view bytes);
  // The queued replies in the order they were produced; the queue is emptied.
  std::string TakeResponses();

  int Width() const { return width_; }
  int Height() const { return height_; }
  uint64_t Generation() const { return generation_; }
  std::pair<int, int> CursorXY() const { return {scr_.cx, scr_.cy}; }
  int ScrollbackHeight() const { return static_cast<int>(sbLen_); }
  // Rows that scrolled off the top of the screen so far, kept or not: never capped, so a place on
  // the screen can be followed however long the output runs.
  long long ScrolledOff() const { return scrolledOff_; }
  // Whether the program hid the cursor (it then stands wherever the program last left it).
  bool CursorHidden() const { return cursorHidden_; }
  // Whether screen row y (0 <= y < Height()) wrapped into the next: its line goes on there.
  bool RowWrapped(int y) const { return scr_.wrapped[static_cast<size_t>(scr_.rows[static_cast<size_t>(y)])] != 0; }
  // Whether a cell of screen row y (0 <= y < Height()) was written a code point its text keeps no
  // trace of (one that takes no cell and had no character to join), or holds a character drawn
  // narrower than it measures (no room to widen it). Written over or erased, a cell is clear.
  bool RowHasUnseen(int y) const;
  // Whether bytes were written at a cell of screen row y that its text does not account for: a
  // control byte the terminal draws nothing for, or a sequence this emulator does not act on,
  // among the row's characters (after one, or before one with nothing but colours and modes
  // between), or characters drawn under a mode or character set it does not follow. The first such
  // cell's kind (a code point, kStrayUnknownSequence or kStrayUnfollowed); -1: none. Cleared when the
  // cell is erased or printed again by a later run of characters.
  int RowStray(int y) const;
  // Whether a cell of screen row y was printed or erased outside a synchronized frame once the
  // program drew in frames: a program that draws only in frames did not write it.
  bool RowOutsideFrames(int y) const;
  // Cell writes and erases so far (a count that never goes back, across both screens and
  // resizes), and that count when a cell of screen row y was last written or erased, even with
  // what it already held: a row drawn again as it stood is told from one left alone.
  uint64_t Writes() const { return scr_.writes; }
  uint64_t RowWritten(int y) const { return scr_.written[static_cast<size_t>(scr_.rows[static_cast<size_t>(y)])]; }
  // The text of a cell's character (a cell that holds none: empty), appended to `out`.
  void AppendCellText(std::string& out, char32_t cell) const;
  bool ApplicationCursorKeys() const { return applicationCursorKeys_; }
  int KeyboardFlags() const { return keyboardFlags_; }
  size_t KeyboardStackDepth() const { return keyboardStack_.size(); }
  bool AltScreen() const { return altScreen_; }
  bool PendingWrap() const { return scr_.pendingWrap; }
  std::pair<int, int> ScrollRegion() const { return {scr_.scrollTop, scr_.scrollBottom}; }
  bool SyncOutput() const { return syncOutput_; }
  // Whether the bytes so far ended between sequences and characters, outside a synchronized frame:
  // bytes of another writer put on the terminal now are read as written.
  bool AtRest() const { return state_ == State::Ground && u8Need_ == 0 && !syncOutput_; }
  size_t SyncBufferedSize() const { return syncBuffered_.size(); }
  size_t ResponsesSize() const { return responses_.size(); }
  // The cells of screen row y (0 <= y < Height()), Width() of them, and their attributes.
  std::span<const char32_t> RowCells(int y) const { return {scr_.row(y), static_cast<size_t>(width_)}; }
  std::span<const CellAttr> RowAttrs(int y) const { return {scr_.rowAttrs(y), static_cast<size_t>(width_)}; }
  // Scrollback row i, oldest first (0 <= i < ScrollbackHeight()), in the width it was pushed with.
  std::span<const char32_t> ScrollbackCells(int i) const { return {sbCells_.data() + sbOffset(i), sbWidth_}; }
  std::span<const CellAttr> ScrollbackAttrs(int i) const { return {sbAttrs_.data() + sbOffset(i), sbWidth_}; }

  // Crops or pads the screen (never reflows), clamps the cursors, resets the scroll region,
  // empties the scrollback. A size of 0 or less becomes 1.
  void Resize(int width, int height);
  // A blank screen with the cursor at 0,0; pen, saved cursor, region, modes and scrollback stay.
  void Clear();
  // Blanks the cursor's row and returns the cursor to column 0.
  void ClearLine();
  void ClearScrollback();
  // As ESC M: up one row, or scroll the region down on its top row.
  void ReverseIndex();

  // Screen readers. None changes the emulator; results are copies. Default colours are
  // "#RRGGBB" texts; one that is not exactly that yields no colour parameter.
  char32_t CellAt(int x, int y) const;
  std::string CellText(int x, int y) const;
  StyledCell StyledCellAt(int x, int y) const;
  std::vector<std::vector<StyledCell>> StyledScreen(std::string_view fg, std::string_view bg) const;
  std::vector<std::vector<char32_t>> ScreenSnapshot() const;
  std::vector<std::string> Screen() const;
  std::vector<std::string> PlainTextLines() const { return Screen(); }
  std::vector<std::string> RenderedLines() const { return Screen(); }
  // Screen row y as Screen() gives it (0 <= y < Height()), read alone; kept until the row changes.
  const std::string& RowText(int y) const;
  // Screen row y's text as RowText gives it, of its first `columns` cells only (a character
  // that starts before the last of them and goes past it kept whole).
  std::string RowTextUpTo(int y, int columns) const;
  // The lowest screen row at or below `from` whose text is not empty; -1 when none is.
  int LastTextRow(int from) const;
  std::vector<std::string> RenderedScrollbackLines() const;
  std::vector<std::string> StyledLines(std::string_view fg, std::string_view bg) const;
  // As StyledLines with the variation selectors U+FE0E and U+FE0F written as blanks.
  std::vector<std::string> PortableStyledLines(std::string_view fg, std::string_view bg) const;
  // The last `rows` lines of StyledLines (or PortableStyledLines), converting only those: a view
  // smaller than the screen shows its bottom.
  std::vector<std::string> StyledTailLines(std::string_view fg, std::string_view bg, int rows, bool portable) const;
  std::vector<std::string> StyledScrollbackLines(std::string_view fg, std::string_view bg) const;
  std::vector<std::string> PortableStyledScrollbackLines(std::string_view fg, std::string_view bg) const;
  std::vector<std::string> Minimap(int columns, int rows, std::string_view fg, std::string_view bg) const;
  bool Dirty() const;
  std::string Stats() const;
  std::string String() const;

  // Key encoders: the bytes the child expects for a key under its cursor-key mode and keyboard
  // flags.
  std::string EncodeText(std::string_view text) const;
  std::string EnterKeySequence() const;
  std::string EscapeKeySequence() const;
  std::string BackspaceKeySequence() const;
  // b is 'A' (up), 'B' (down), 'C' (right), 'D' (left), 'H' (home) or 'F' (end): the keys whose
  // form follows the cursor-key mode.
  std::string ArrowKeySequence(char b) const;
  // Ctrl with the letter b (either case).
  std::string ControlKeySequence(char b) const;

 private:
  enum class State : uint8_t { Ground, Escape, Csi, String, Designation };

  // One screen: cells and attributes in row slots, a map from screen row to slot (so scrolling
  // rotates the map instead of moving rows), the cursors and the scroll region.
  struct ScreenState {
    int width = 1;
    std::vector<char32_t> grid;
    std::vector<CellAttr> attrs;
    std::vector<int> rows;
    int cx = 0, cy = 0, savedCx = 0, savedCy = 0;
    bool pendingWrap = false;
    int scrollTop = 0, scrollBottom = 0;

    // Per row slot: the row's text went on in the next row when the cursor wrapped at its edge.
    std::vector<uint8_t> wrapped;
    // Per cell, parallel to grid: the cell's text does not show all that was written in it
    // (RowHasUnseen). Per row slot: a cell of the row may be so, so that rows never flagged are
    // not looked at.
    // The same cells also carry what RowStray and RowOutsideFrames read (the marks in terminal.cpp).
    std::vector<uint16_t> cellUnseen;
    std::vector<uint8_t> unseen;
    // Per row slot: its text as RowText gives it, kept until a cell of the row changes, so that
    // readers looking at the same rows after every write convert only the rows written.
    mutable std::vector<std::string> text;
    mutable std::vector<uint8_t> textKept;
    // Per row slot: the count of cell writes (`writes`, never going back) when a cell of it was
    // last written or erased, whatever it holds now (RowWritten).
    std::vector<uint64_t> written;
    uint64_t writes = 0;
    void touch(int y) {
      const auto slot = static_cast<size_t>(rows[static_cast<size_t>(y)]);
      textKept[slot] = 0;
      written[slot] = ++writes;
    }
    // Every row counts as written now (a resize, the other screen shown).
    void writtenWhole(uint64_t from) {
      writes = std::max(writes, from) + 1;
      std::fill(written.begin(), written.end(), writes);
    }

    char32_t* row(int y) { return grid.data() + static_cast<size_t>(rows[y]) * width; }
    const char32_t* row(int y) const { return grid.data() + static_cast<size_t>(rows[y]) * width; }
    CellAttr* rowAttrs(int y) { return attrs.data() + static_cast<size_t>(rows[y]) * width; }
    uint16_t* rowUnseen(int y) { return cellUnseen.data() + static_cast<size_t>(rows[y]) * width; }
    const CellAttr* rowAttrs(int y) const { return attrs.data() + static_cast<size_t>(rows[y]) * width; }
  };

  static ScreenState blankScreen(int width, int height);
  size_t sbOffset(int i) const { return (sbStart_ + static_cast<size_t>(i)) % sbCap_ * sbWidth_; }

  // terminal.cpp
  void parseBytes(std::string_view bytes);
  void holdSynced(std::string_view bytes, size_t& i);
  void replaySynced();
  void groundByte(unsigned char b);
  void controlInSequence(unsigned char b);
  void escapeByte(unsigned char b);
  void stringByte(unsigned char b);
  void utf8Byte(unsigned char b);
  void flushPartialUTF8();
  void putASCII(const char* p, size_t n);
  void putPrintable(char32_t r);
  // Grapheme clusters (terminal.cpp): `r` joins the cluster printed last, or, taking no cell,
  // the character it follows. False when it starts a character of its own.
  bool joinCluster(char32_t r);
  bool attachZeroWidth(char32_t r);
  // The cell value of a character's text: its code point, or a cluster's entry; blank when the
  // table is full.
  char32_t internCluster(std::string_view text);
  void compactClusters();
  void markUnseen(int x, int y);
  void clearUnseen(int y, int from, int to);
  // Bytes the cells will not show (terminal.cpp): `code` marks the cell at the cursor while
  // characters are being printed there, else the cell the next character printed at the cursor
  // takes. Anything that moves the cursor otherwise ends a run of characters.
  void strayByte(int code);
  void cursorMoved();
  // Cells [from, to) of row y are printed: their marks follow what is in force now.
  void printedCells(int y, int from, int to);
  void markCells(int y, int from, int to, uint16_t mark);
  // Every cell marked kStrayUnfollowed: where the terminal puts what follows is not known here.
  void markScreen();
  // RIS, DECSTR, DECALN (terminal.cpp).
  void fullReset();
  void softReset();
  void screenAlignment();
  bool rowMarked(int y, uint16_t mask) const;
  bool unfollowed() const;
  void lineFeedKeepColumn();
  void scrollUpRegion(int top, int bottom, long long n);
  void scrollDownRegion(int top, int bottom, long long n);
  void validRegion(int& top, int& bottom) const;
  // Appends a row of the screen's width; null cells push a blank row.
  void pushScrollbackRow(const char32_t* cells, const CellAttr* attrs);
  void pushBlankScrollbackRows(long long count);
  void enterAlternateScreen();
  void leaveAlternateScreen();
  void resizeTerminalScreen(ScreenState& s, int width, int height) const;
  void clearRow(int y);
  void clearCells(int y, int from, int to);
  // Before cells of row y change from column x on (or up to it): a double-width character that
  // stands across x loses both halves, as a terminal blanks the half not written.
  void splitWideAt(int y, int x);
  // Row y's line no longer goes on in the next row: its end was blanked or written over, or the
  // row below it moved away. Row -1 (above a region at the top) is none.
  void unwrapRow(int y);
  void clampCursor();
  void respond(std::string_view reply);

  // control.cpp
  void execCSI(std::string_view params, char final);
  void execPrivate(std::string_view params, char final);
  void execSGR(std::string_view params);
  // Whether a sequence acts on nothing a screen reader sees (colours, modes, queries, keys), so
  // that it neither ends a run of characters nor counts as unknown.
  static bool drawsNothing(std::string_view params, char final);
  void finishOSC();
  void insertLines(long long n);
  void deleteLines(long long n);
  void clearAbove();
  void clearBelow();
  void clearLineLeft();
  void clearLineRight();

  // readers.cpp
  std::vector<std::string> styledScreenLines(std::string_view fg, std::string_view bg, bool portable,
                                            int maxRows = -1) const;
  std::vector<std::string> styledScrollback(std::string_view fg, std::string_view bg, bool portable) const;

  // keys.cpp
  std::string keySequence(int code, int modifiers, std::string_view legacy) const;

  int width_ = 1;
  int height_ = 1;
  ScreenState scr_;
  std::optional<ScreenState> mainScreen_;
  bool altScreen_ = false;
  CellAttr pen_;
  uint64_t generation_ = 0;
  long long scrolledOff_ = 0;
  bool cursorHidden_ = false;

  // Scrollback: a ring of at most kMaxScrollback rows in flat storage, so pushing allocates only
  // while it grows and dropping the oldest moves nothing. Every row has the width of the screen
  // it left: resizing empties the scrollback.
  std::vector<char32_t> sbCells_;
  std::vector<CellAttr> sbAttrs_;
  size_t sbWidth_ = 0;
  size_t sbCap_ = 0;
  size_t sbStart_ = 0;
  size_t sbLen_ = 0;

  bool syncOutput_ = false;
  bool syncReplay_ = false;
  std::string syncBuffered_;

  int keyboardFlags_ = 0;
  std::deque<int> keyboardStack_;
  bool applicationCursorKeys_ = false;

  State state_ = State::Ground;
  char csiBuf_[256];
  size_t csiLen_ = 0;
  char oscBuf_[512];
  size_t oscLen_ = 0;
  char oscKind_ = 'o';
  // The designation being read (its intermediate: '(' for G0 ... '+' for G3, '#' and others).
  char designating_ = 0;
  // What the terminal draws characters with: the sets designated (only 'B', ASCII, is followed)
  // and the one shifted in (SO/SI).
  char charsets_[2] = {'B', 'B'};
  int shiftedIn_ = 0;
  // Modes in force whose drawing this emulator does not follow, by bit; tab stops set other than
  // every 8 columns.
  static constexpr unsigned kInsertMode = 1, kNoAutowrap = 2, kOriginMode = 4, kMargins = 8, kNewLineMode = 16,
                            kVT52Mode = 32;
  unsigned unfollowedModes_ = 0;
  bool tabStopsSet_ = false;
  // A run of characters: the cursor last moved by printing (colours and modes may stand between);
  // a byte the cells do not show was written in it; one written before any character (its mark).
  bool textRun_ = false;
  char32_t lastGraphic_ = 0;  // the code point printed last in a cell of its own (REP repeats it)
  bool strayRun_ = false;
  int strayPending_ = -1;
  // The program drew a synchronized frame: what it prints or erases outside one is marked.
  bool framesSeen_ = false;
  // The UTF-8 character being assembled: bytes still needed, the code point so far and the
  // range the next byte must fall in.
  int u8Need_ = 0;
  char32_t u8Cp_ = 0;
  unsigned char u8Lo_ = 0x80, u8Hi_ = 0xBF;

  std::string responses_;

  // The cluster printed last, while nothing but printing came after it: its cell, the value the
  // cell got, its width, its last code point and the break rule's state. `open`: a character that
  // follows may join it even when plain ASCII.
  struct LastCluster {
    bool valid = false;
    bool open = false;
    int x = 0, y = 0, width = 0;
    char32_t cell = 0;
    char32_t last = 0;
    int32_t state = 0;
  };
  LastCluster last_;
  // The characters of several code points, by cell value less kClusterCell, and their entries.
  std::vector<std::string> clusters_;
  std::unordered_map<std::string, uint32_t> clusterIds_;
  size_t internedSinceCompact_ = 0;
};

// Every user builds its emulator here.
std::unique_ptr<VirtualTerminal> NewVirtualTerminal(int width, int height);

}  // namespace talmo::vteterm
