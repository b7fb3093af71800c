// The byte parser and the screen: printing, line feeds, scrolling, the scrollback, the alternate
// screen, synchronized output and resizing.
#include "vteterm/terminal.h"

#include <algorithm>
#include <cstring>

#include "base/grapheme.h"
#include "base/term.h"
#include "base/text.h"

namespace talmo::vteterm {
namespace {

constexpr std::string_view kSyncEnd = "\x1b[?2026l";
constexpr char32_t kReplacement = 0xFFFD;

int atLeastOne(int v) { return v < 1 ? 1 : v; }

int runeWidth(char32_t r) {
  static const uint8_t* table = base::term::WidthTable();
  if (r < base::term::WidthMeter::kTableSize) return table[r] & base::term::WidthMeter::kWidthMask;
  return base::term::RuneWidth(r);
}

// Whether clusters always break on both sides of `r` (letters, CJK, pictographs): between two
// such code points the break rule need not be asked.
bool breaksAlways(char32_t r) {
  static const uint8_t* table = base::term::WidthTable();
  return r < base::term::WidthMeter::kTableSize && (table[r] & base::term::WidthMeter::kSimple) != 0;
}

// The marks of a cell (ScreenState::cellUnseen): a character that takes no cell stands in it, it was
// written outside a synchronized frame, and what was written there that it does not show (a
// RowStray code, plus one).
constexpr uint16_t kMarkUnseen = 0x8000;
constexpr uint16_t kMarkOutside = 0x4000;
constexpr uint16_t kMarkStray = 0x0FFF;

bool cellHoldsChar(char32_t c) { return c != kBlankCell && c != kContinuationCell; }

// Whether a character after `r` may belong to its cluster even when it is plain ASCII (a
// prepended mark, a joiner): then each character is looked at alone.
bool mayJoinNext(char32_t r) {
  if (breaksAlways(r)) return false;
  bool mayJoin = false;
  (void)base::term::RuneWidth(r, &mayJoin);
  return mayJoin;
}

}  // namespace

VirtualTerminal::VirtualTerminal(int width, int height)
    : width_(atLeastOne(width)), height_(atLeastOne(height)), scr_(blankScreen(width_, height_)) {}

std::unique_ptr<VirtualTerminal> NewVirtualTerminal(int width, int height) {
  return std::make_unique<VirtualTerminal>(width, height);
}

VirtualTerminal::ScreenState VirtualTerminal::blankScreen(int width, int height) {
  ScreenState s;
  s.width = width;
  const size_t cells = static_cast<size_t>(width) * static_cast<size_t>(height);
  s.grid.assign(cells, kBlankCell);
  s.attrs.assign(cells, CellAttr{});
  s.rows.resize(static_cast<size_t>(height));
  s.wrapped.assign(static_cast<size_t>(height), 0);
  s.unseen.assign(static_cast<size_t>(height), 0);
  s.cellUnseen.assign(cells, 0);
  s.text.assign(static_cast<size_t>(height), std::string());
  s.textKept.assign(static_cast<size_t>(height), 0);
  s.written.assign(static_cast<size_t>(height), 0);
  for (int y = 0; y < height; ++y) s.rows[static_cast<size_t>(y)] = y;
  s.scrollBottom = height - 1;
  return s;
}

size_t VirtualTerminal::Write(std::string_view bytes) {
  if (bytes.empty()) return 0;
  parseBytes(bytes);
  ++generation_;
  return bytes.size();
}

std::string VirtualTerminal::TakeResponses() { return std::exchange(responses_, std::string()); }

void VirtualTerminal::respond(std::string_view reply) {
  // A child that asks without the owner taking the answers must not grow the queue without end.
  if (responses_.size() + reply.size() > kMaxResponses) return;
  responses_.append(reply);
}

void VirtualTerminal::parseBytes(std::string_view bytes) {
  const char* p = bytes.data();
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    if (syncOutput_ && !syncReplay_) {
      holdSynced(bytes, i);
      continue;
    }
    const auto b = static_cast<unsigned char>(p[i]);
    switch (state_) {
      case State::Ground:
        if (b >= 0x20 && b < 0x7F && u8Need_ == 0 && !last_.open) {
          const size_t run = base::term::PrintableASCIIPrefix(bytes.substr(i));
          putASCII(p + i, run);
          i += run;
          continue;
        }
        groundByte(b);
        break;
      case State::Escape:
        if (b < 0x20) {
          controlInSequence(b);
        } else {
          escapeByte(b);
        }
        break;
      case State::Csi:
        if (b < 0x20) {
          controlInSequence(b);
        } else if (b == 0x7F) {
          // DEL is ignored inside a sequence
        } else if (b >= 0x40 && b <= 0x7E) {
          state_ = State::Ground;
          const size_t len = csiLen_;
          csiLen_ = 0;
          execCSI(std::string_view(csiBuf_, len), static_cast<char>(b));
        } else if (csiLen_ < sizeof csiBuf_) {
          csiBuf_[csiLen_++] = static_cast<char>(b);
        }
        break;
      case State::String:
        stringByte(b);
        break;
      case State::Designation:
        if (b < 0x20) {
          controlInSequence(b);
        } else if (b < 0x30) {
          // More intermediates: a set of several bytes, not followed.
          if (designating_ == '(' || designating_ == ')') charsets_[designating_ == ')'] = '?';
          designating_ = '?';
        } else {
          // G0 and G1 are followed as far as ASCII goes; any other set, or a designation of
          // several bytes, draws what this emulator does not.
          state_ = State::Ground;
          const bool ascii = b == 'B' && designating_ != '#';
          if (designating_ == '(' || designating_ == ')') charsets_[designating_ == ')'] = ascii ? 'B' : '?';
          if (designating_ == '#' && b == '8') screenAlignment();
        }
        break;
    }
    ++i;
  }
}

// Appends bytes to the held output up to the end of synchronized output or the hold's limit.
void VirtualTerminal::holdSynced(std::string_view bytes, size_t& i) {
  while (i < bytes.size() && syncOutput_) {
    const size_t room = kMaxSyncBuffered - syncBuffered_.size();
    std::string_view chunk = bytes.substr(i, room);
    // Only an "l" can complete the closing sequence, so the bytes up to the next one go in at once.
    const size_t l = chunk.find('l');
    if (l != std::string_view::npos) chunk = chunk.substr(0, l + 1);
    syncBuffered_.append(chunk);
    i += chunk.size();
    if (syncBuffered_.ends_with(kSyncEnd)) {
      syncBuffered_.resize(syncBuffered_.size() - kSyncEnd.size());
      replaySynced();
    } else if (syncBuffered_.size() >= kMaxSyncBuffered) {
      replaySynced();
    }
  }
}

void VirtualTerminal::replaySynced() {
  std::string held = std::move(syncBuffered_);
  syncBuffered_.clear();
  syncOutput_ = false;
  syncReplay_ = true;
  parseBytes(held);
  syncReplay_ = false;
}

// A C0 control inside an escape or control sequence acts as terminals act on it: ESC starts a new
// sequence, CAN and SUB cancel it, any other is executed and the sequence goes on. A copy of the
// screen that swallowed it would place what follows elsewhere than the terminal shows it.
void VirtualTerminal::controlInSequence(unsigned char b) {
  if (b == 0x1B) {
    state_ = State::Escape;
  } else if (b == 0x18 || b == 0x1A) {
    state_ = State::Ground;
  } else {
    const State keep = state_;
    groundByte(b);
    state_ = keep;
  }
}

void VirtualTerminal::groundByte(unsigned char b) {
  if (b >= 0x80) {
    utf8Byte(b);
    return;
  }
  if (u8Need_ != 0) flushPartialUTF8();
  ScreenState& s = scr_;
  if (b >= 0x20 && b < 0x7F) {
    // ASCII after a character it may join (a prepended mark) is looked at alone.
    if (last_.valid && last_.open) {
      putPrintable(b);
    } else {
      putASCII(reinterpret_cast<const char*>(&b), 1);
    }
    return;
  }
  // Whatever is not printing ends the cluster printed last: a mark after it goes where the
  // cursor now is.
  last_.valid = false;
  if (b != 0x0E && b != 0x0F && b != 0x1B && (b < 0x08 || b > 0x0D)) {
    // A control the terminal draws nothing for (BEL, DEL, CAN, ...): the cells do not show it.
    strayByte(b);
    return;
  }
  // Among a row's characters, a vertical tab or form feed leaves the row's rest to the row below,
  // and a backspace writes what follows over what the run just printed: the row it left, and the
  // characters printed right after it, do not show all that was written. (A carriage return is
  // not counted: the recorded CLIs print after one as they draw.)
  const bool inRun = textRun_;
  if (inRun && (b == 0x0B || b == 0x0C)) strayByte(b);
  if (b >= 0x08 && b <= 0x0D) cursorMoved();
  if (inRun && (b == 0x08 || b == 0x0B || b == 0x0C)) strayPending_ = b;
  switch (b) {
    case 0x08:
      if (s.cx > 0) --s.cx;
      s.pendingWrap = false;
      break;
    case 0x09:
      s.cx = std::min((s.cx / 8 + 1) * 8, width_ - 1);
      s.pendingWrap = false;
      // Stops set by the program are not followed: the next character may stand elsewhere.
      if (tabStopsSet_) strayPending_ = kStrayUnfollowed;
      break;
    case 0x0B:  // VT and FF move down as an index does: no tty turns them into CR LF
    case 0x0C:
      s.pendingWrap = false;
      lineFeedKeepColumn();
      break;
    case 0x0A:
      s.pendingWrap = false;
      lineFeedKeepColumn();
      s.cx = 0;
      break;
    case 0x0D:
      s.cx = 0;
      s.pendingWrap = false;
      break;
    case 0x0E:
    case 0x0F:
      shiftedIn_ = b == 0x0E ? 1 : 0;
      break;
    case 0x1B:
      state_ = State::Escape;
      break;
    default:
      break;
  }
}

// UTF-8 assembly. A byte that cannot continue the character being assembled ends it as U+FFFD
// and is looked at again as a start of its own, so the valid character after a bad byte is kept.
void VirtualTerminal::utf8Byte(unsigned char b) {
  if (u8Need_ != 0) {
    if (b >= u8Lo_ && b <= u8Hi_) {
      u8Cp_ = (u8Cp_ << 6) | (b & 0x3F);
      u8Lo_ = 0x80;
      u8Hi_ = 0xBF;
      // A C1 control (U+0080-U+009F) is neither acted on nor kept: a cell holding one would carry
      // it, an OSC or CSI introducer to some terminals, to the terminal the screen is drawn on.
      if (--u8Need_ == 0) {
        if (u8Cp_ >= 0x80 && u8Cp_ <= 0x9F) {
          // Some terminals act on it as the control it is (a CSI, an OSC, ...): nothing here
          // shows what it did to the screen.
          last_.valid = false;
          strayByte(static_cast<int>(u8Cp_));
          markScreen();
        } else {
          putPrintable(u8Cp_);
        }
      }
      return;
    }
    flushPartialUTF8();
  }
  u8Lo_ = 0x80;
  u8Hi_ = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    u8Need_ = 1;
    u8Cp_ = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    u8Need_ = 2;
    u8Cp_ = b & 0x0F;
    if (b == 0xE0) u8Lo_ = 0xA0;  // no overlong forms
    if (b == 0xED) u8Hi_ = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    u8Need_ = 3;
    u8Cp_ = b & 0x07;
    if (b == 0xF0) u8Lo_ = 0x90;
    if (b == 0xF4) u8Hi_ = 0x8F;  // nothing past U+10FFFF
  } else {
    putPrintable(kReplacement);
  }
}

void VirtualTerminal::flushPartialUTF8() {
  u8Need_ = 0;
  putPrintable(kReplacement);
}

void VirtualTerminal::escapeByte(unsigned char b) {
  state_ = State::Ground;
  // An intermediate: the sequence goes on to its final byte (a designation of a character set, ...).
  if (b >= 0x20 && b < 0x30) {
    state_ = State::Designation;
    designating_ = static_cast<char>(b);
    return;
  }
  ScreenState& s = scr_;
  switch (b) {
    case '[':
      state_ = State::Csi;
      csiLen_ = 0;
      break;
    case ']':
    case 'P':
    case 'X':
    case '^':
    case '_':
      state_ = State::String;
      oscKind_ = b == ']' ? 'o' : b == 'P' ? 'd' : b == '_' ? 'a' : 'x';
      oscLen_ = 0;
      break;
    case '=':
    case '>':
    case '\\':
      break;  // the keypad's mode; the end of a string
    case '7':
      s.savedCx = s.cx;
      s.savedCy = s.cy;
      break;
    case '8':
      cursorMoved();
      s.cx = s.savedCx;
      s.cy = s.savedCy;
      clampCursor();
      s.pendingWrap = false;
      break;
    case 'D':
      cursorMoved();
      lineFeedKeepColumn();
      break;
    case 'E':
      cursorMoved();
      lineFeedKeepColumn();
      s.cx = 0;
      break;
    case 'M':
      cursorMoved();
      ReverseIndex();
      break;
    case 'H':
      tabStopsSet_ = true;
      break;
    case 'c':
      fullReset();
      break;
    default:
      // A reset, a single shift, a locking shift, ...: what follows is not drawn as this
      // emulator draws it.
      cursorMoved();
      strayPending_ = kStrayUnknownSequence;
      break;
  }
}

// A string (OSC, DCS, SOS, PM, APC) ends as terminals end it: at any ESC, which starts a sequence
// of its own (ESC \\, its terminator, is one that does nothing), at BEL, and CAN or SUB cancel it.
// Other controls inside it are ignored.
void VirtualTerminal::stringByte(unsigned char b) {
  if (b == 0x1B || b == 0x07) {
    finishOSC();
    state_ = b == 0x1B ? State::Escape : State::Ground;
  } else if (b == 0x18 || b == 0x1A) {
    oscLen_ = 0;
    state_ = State::Ground;
  } else if (oscLen_ < sizeof oscBuf_ && b >= 0x20) {
    oscBuf_[oscLen_++] = static_cast<char>(b);
  }
}

// Printable ASCII in bulk: every character is one cell, so a row's worth is copied at once.
void VirtualTerminal::putASCII(const char* p, size_t n) {
  ScreenState& s = scr_;
  while (n > 0) {
    if (s.pendingWrap) {
      s.pendingWrap = false;
      s.wrapped[static_cast<size_t>(s.rows[static_cast<size_t>(s.cy)])] = 1;
      lineFeedKeepColumn();
      s.cx = 0;
    }
    const size_t k = std::min(n, static_cast<size_t>(width_ - s.cx));
    // Written up to the last column, the row ends here unless a later character wraps it.
    if (s.cx + static_cast<int>(k) >= width_) unwrapRow(s.cy);
    splitWideAt(s.cy, s.cx);
    splitWideAt(s.cy, s.cx + static_cast<int>(k));
    s.touch(s.cy);
    printedCells(s.cy, s.cx, s.cx + static_cast<int>(k));
    char32_t* cells = s.row(s.cy) + s.cx;
    for (size_t j = 0; j < k; ++j) cells[j] = static_cast<unsigned char>(p[j]);
    std::fill_n(s.rowAttrs(s.cy) + s.cx, k, pen_);
    s.cx += static_cast<int>(k);
    const auto lastChar = static_cast<unsigned char>(p[k - 1]);
    lastGraphic_ = lastChar;
    last_ = LastCluster{true, false, s.cx - 1, s.cy, 1, lastChar, lastChar, 0};
    p += k;
    n -= k;
    if (s.cx >= width_) {
      s.cx = width_ - 1;
      s.pendingWrap = true;
    }
  }
}

void VirtualTerminal::putPrintable(char32_t r) {
  // A character of its own unless it joins the cluster printed last; the break rule goes on from
  // the state it reached, or starts afresh.
  const bool simple = breaksAlways(r);
  int32_t state = 0;
  if (last_.valid && !(simple && breaksAlways(last_.last))) {
    if (joinCluster(r)) return;
    state = last_.state;
  }
  const int w = runeWidth(r);
  if (w == 0 && attachZeroWidth(r)) return;
  ScreenState& s = scr_;
  if (s.pendingWrap) {
    s.pendingWrap = false;
    s.wrapped[static_cast<size_t>(s.rows[static_cast<size_t>(s.cy)])] = 1;
    lineFeedKeepColumn();
    s.cx = 0;
  }
  if (s.cx + w > width_) {
    s.wrapped[static_cast<size_t>(s.rows[static_cast<size_t>(s.cy)])] = 1;
    lineFeedKeepColumn();
    s.cx = 0;
  }
  clampCursor();
  if (s.cx + w >= width_) unwrapRow(s.cy);
  splitWideAt(s.cy, s.cx);
  splitWideAt(s.cy, s.cx + std::max(w, 1));
  s.touch(s.cy);
  printedCells(s.cy, s.cx, std::min(s.cx + std::max(w, 1), width_));
  // Taking no cell and with no character to join, it stands in the cell under the cursor, which
  // the next character takes: the row's text does not show it, unless that character keeps it.
  if (w == 0) markUnseen(s.cx, s.cy);
  last_ = LastCluster{true, !simple && mayJoinNext(r), s.cx, s.cy, w, r, r, state};
  lastGraphic_ = r;
  s.row(s.cy)[s.cx] = r;
  s.rowAttrs(s.cy)[s.cx] = pen_;
  if (w == 2 && s.cx + 1 < width_) {
    s.row(s.cy)[s.cx + 1] = kContinuationCell;
    s.rowAttrs(s.cy)[s.cx + 1] = pen_;
  }
  if (s.cx + w < width_) {
    s.cx += w;
  } else {
    s.cx = width_ - 1;
    s.pendingWrap = true;
  }
}

bool VirtualTerminal::joinCluster(char32_t r) {
  ScreenState& s = scr_;
  bool breaks = true;
  if (breaksAlways(r) && breaksAlways(last_.last)) {
    last_.state = 0;  // the state a fresh start has
  } else {
    breaks = base::term::ClusterBreak(last_.last, r, &last_.state);
  }
  // A character that takes no cell left standing under the cursor leads the one written there.
  const bool leads = last_.width == 0 && !s.pendingWrap && s.cy == last_.y && s.cx == last_.x;
  if (breaks && !leads) return false;
  char32_t* cell = s.row(last_.y) + last_.x;
  if (*cell != last_.cell) return false;
  std::string text;
  AppendCellText(text, *cell);
  base::text::AppendRune(text, r);
  last_.last = r;
  last_.open = mayJoinNext(r);
  if (text.size() > kMaxClusterBytes) {
    markUnseen(last_.x, last_.y);
    return true;
  }
  // Measured whole, as the programs that draw it measure it: a flag's second letter, or a letter
  // after a mark that stood alone, widens it.
  const int w = base::term::StringWidth(text);
  if (w > last_.width) {
    const bool room = !s.pendingWrap && s.cy == last_.y && s.cx == last_.x + last_.width && last_.x + w <= width_;
    if (room) {
      splitWideAt(last_.y, last_.x + w);
      const CellAttr attr = s.rowAttrs(last_.y)[last_.x];
      clearUnseen(last_.y, last_.x, last_.x + w);
      for (int x = last_.x + std::max(last_.width, 1); x < last_.x + w; ++x) {
        s.row(last_.y)[x] = kContinuationCell;
        s.rowAttrs(last_.y)[x] = attr;
      }
      last_.width = w;
      if (last_.x + w < width_) {
        s.cx = last_.x + w;
      } else {
        unwrapRow(s.cy);
        s.cx = width_ - 1;
        s.pendingWrap = true;
      }
    } else {
      markUnseen(last_.x, last_.y);  // drawn narrower than it measures
    }
  }
  const char32_t v = internCluster(text);
  if (v == kBlankCell) {
    markUnseen(last_.x, last_.y);
    return true;
  }
  *cell = v;
  last_.cell = v;
  s.touch(last_.y);
  return true;
}

bool VirtualTerminal::attachZeroWidth(char32_t r) {
  // One that broke from the cluster printed last is a character of its own (a format character,
  // which a program may well give a cell).
  if (last_.valid) return false;
  ScreenState& s = scr_;
  // After a cursor move a mark joins the character left of the cursor, as terminals join it.
  int x = s.pendingWrap ? s.cx : s.cx - 1;
  if (x >= 0 && s.row(s.cy)[x] == kContinuationCell) --x;
  if (x < 0 || !cellHoldsChar(s.row(s.cy)[x])) return false;
  std::string text;
  AppendCellText(text, s.row(s.cy)[x]);
  size_t at = text.size();
  while (at > 0 && (static_cast<unsigned char>(text[at - 1]) & 0xC0) == 0x80) --at;
  if (at > 0) --at;
  size_t n = 0;
  int32_t state = 0;
  if (base::term::ClusterBreak(base::text::DecodeRune(std::string_view(text).substr(at), &n), r, &state)) return false;
  int w = 1;
  while (x + w < width_ && s.row(s.cy)[x + w] == kContinuationCell) ++w;
  LastCluster to{true, mayJoinNext(r), x, s.cy, w, s.row(s.cy)[x], r, state};
  char32_t* cell = s.row(to.y) + to.x;
  base::text::AppendRune(text, r);
  const char32_t v = text.size() > kMaxClusterBytes ? kBlankCell : internCluster(text);
  if (v == kBlankCell) {
    markUnseen(to.x, to.y);
  } else {
    *cell = v;
    to.cell = v;
    s.touch(to.y);
  }
  last_ = to;
  return true;
}

char32_t VirtualTerminal::internCluster(std::string_view text) {
  size_t n = 0;
  const char32_t first = base::text::DecodeRune(text, &n);
  if (n >= text.size()) return first;
  const std::string key(text);
  if (auto it = clusterIds_.find(key); it != clusterIds_.end()) return kClusterCell + it->second;
  // Full: the entries no cell holds any more are dropped, at most once every half table of new
  // clusters, so that a screen full of distinct ones costs no scan per character.
  if (clusters_.size() >= kMaxClusters && ++internedSinceCompact_ >= kMaxClusters / 2) compactClusters();
  if (clusters_.size() >= kMaxClusters) return kBlankCell;
  ++internedSinceCompact_;
  const auto id = static_cast<uint32_t>(clusters_.size());
  clusters_.push_back(key);
  clusterIds_.emplace(key, id);
  return kClusterCell + id;
}

void VirtualTerminal::compactClusters() {
  constexpr uint32_t kUnused = UINT32_MAX;
  std::vector<uint32_t> remap(clusters_.size(), kUnused);
  std::vector<std::string> kept;
  const auto visit = [&](char32_t& c) {
    if (c < kClusterCell) return;
    const size_t id = c - kClusterCell;
    if (id >= remap.size()) {
      c = kBlankCell;
      return;
    }
    if (remap[id] == kUnused) {
      remap[id] = static_cast<uint32_t>(kept.size());
      kept.push_back(std::move(clusters_[id]));
    }
    c = kClusterCell + remap[id];
  };
  for (char32_t& c : scr_.grid) visit(c);
  if (mainScreen_) {
    for (char32_t& c : mainScreen_->grid) visit(c);
  }
  for (char32_t& c : sbCells_) visit(c);
  if (last_.valid) visit(last_.cell);
  clusters_ = std::move(kept);
  clusterIds_.clear();
  for (size_t i = 0; i < clusters_.size(); ++i) clusterIds_.emplace(clusters_[i], static_cast<uint32_t>(i));
  internedSinceCompact_ = 0;
}

void VirtualTerminal::AppendCellText(std::string& out, char32_t cell) const {
  if (cell >= kClusterCell) {
    const size_t id = cell - kClusterCell;
    if (id < clusters_.size()) out += clusters_[id];
  } else if (cellHoldsChar(cell)) {
    base::text::AppendRune(out, cell);
  }
}

void VirtualTerminal::markUnseen(int x, int y) { markCells(y, x, x + 1, kMarkUnseen); }

void VirtualTerminal::markCells(int y, int from, int to, uint16_t mark) {
  from = std::max(from, 0), to = std::min(to, width_);
  if (from >= to) return;
  const auto slot = static_cast<size_t>(scr_.rows[static_cast<size_t>(y)]);
  scr_.unseen[slot] = 1;
  uint16_t* row = scr_.cellUnseen.data() + slot * static_cast<size_t>(width_);
  for (int x = from; x < to; ++x) {
    // A cell keeps the first thing it was written that it does not show.
    if ((mark & kMarkStray) != 0 && (row[x] & kMarkStray) != 0) continue;
    row[x] |= mark;
  }
}

// Cells written over by characters: what stood in them is gone, but what was written in the run
// printing now stays with them.
void VirtualTerminal::clearUnseen(int y, int from, int to) {
  const auto slot = static_cast<size_t>(scr_.rows[static_cast<size_t>(y)]);
  if (scr_.unseen[slot] == 0 || from >= to) return;
  uint16_t* row = scr_.cellUnseen.data() + slot * static_cast<size_t>(width_);
  const uint16_t keep = strayRun_ ? kMarkStray : 0;
  for (int x = std::max(from, 0); x < std::min(to, width_); ++x) row[x] &= keep;
}

void VirtualTerminal::printedCells(int y, int from, int to) {
  clearUnseen(y, from, to);
  if (strayPending_ >= 0) {
    markCells(y, from, from + 1, static_cast<uint16_t>(strayPending_ + 1));
    strayPending_ = -1;
    strayRun_ = true;
  }
  if (unfollowed()) {
    markCells(y, from, to, kStrayUnfollowed + 1);
    strayRun_ = true;
  }
  if (framesSeen_ && !syncReplay_) markCells(y, from, to, kMarkOutside);
  textRun_ = true;
}

void VirtualTerminal::markScreen() {
  for (int y = 0; y < height_; ++y) markCells(y, 0, width_, kStrayUnfollowed + 1);
  strayRun_ = true;
}

void VirtualTerminal::softReset() {
  cursorMoved();
  ScreenState& s = scr_;
  s.scrollTop = 0;
  s.scrollBottom = height_ - 1;
  s.savedCx = s.savedCy = 0;
  pen_ = CellAttr{};
  cursorHidden_ = false;
  charsets_[0] = charsets_[1] = 'B';
  shiftedIn_ = 0;
  // Terminals differ on autowrap after a soft reset: not followed until the program sets it.
  unfollowedModes_ = kNoAutowrap;
}

void VirtualTerminal::fullReset() {
  leaveAlternateScreen();
  softReset();
  unfollowedModes_ = 0;
  tabStopsSet_ = false;
  Clear();
  applicationCursorKeys_ = false;
  keyboardFlags_ = 0;
  keyboardStack_.clear();
  lastGraphic_ = 0;
}

// DECALN: every cell an E, the region the whole screen, the cursor home.
void VirtualTerminal::screenAlignment() {
  cursorMoved();
  ScreenState& s = scr_;
  for (int y = 0; y < height_; ++y) {
    clearRow(y);
    std::fill(s.row(y), s.row(y) + width_, U'E');
    s.touch(y);
  }
  s.scrollTop = 0;
  s.scrollBottom = height_ - 1;
  s.cx = s.cy = 0;
  s.pendingWrap = false;
  // Terminals differ on where the cursor is left (home, or where it was): what follows is not
  // known to land where this copy puts it.
  markScreen();
}

bool VirtualTerminal::unfollowed() const {
  return unfollowedModes_ != 0 || charsets_[shiftedIn_] != 'B';
}

void VirtualTerminal::strayByte(int code) {
  if (!textRun_) {
    strayPending_ = code;
    return;
  }
  ScreenState& s = scr_;
  markCells(s.cy, s.cx, s.cx + 1, static_cast<uint16_t>(code + 1));
  strayRun_ = true;
}

void VirtualTerminal::cursorMoved() {
  textRun_ = strayRun_ = false;
  strayPending_ = -1;
}

bool VirtualTerminal::rowMarked(int y, uint16_t mask) const {
  const auto slot = static_cast<size_t>(scr_.rows[static_cast<size_t>(y)]);
  if (scr_.unseen[slot] == 0) return false;
  const uint16_t* row = scr_.cellUnseen.data() + slot * static_cast<size_t>(width_);
  return std::any_of(row, row + width_, [mask](uint16_t u) { return (u & mask) != 0; });
}

bool VirtualTerminal::RowHasUnseen(int y) const { return rowMarked(y, kMarkUnseen); }

bool VirtualTerminal::RowOutsideFrames(int y) const { return rowMarked(y, kMarkOutside); }

int VirtualTerminal::RowStray(int y) const {
  if (!rowMarked(y, kMarkStray)) return -1;
  const uint16_t* row = scr_.cellUnseen.data() + static_cast<size_t>(scr_.rows[static_cast<size_t>(y)]) * static_cast<size_t>(width_);
  // A control's code point before a sequence or mode: it names what was written.
  int least = kMarkStray;
  for (int x = 0; x < width_; ++x) {
    if ((row[x] & kMarkStray) != 0) least = std::min(least, row[x] & kMarkStray);
  }
  return least - 1;
}

void VirtualTerminal::lineFeedKeepColumn() {
  ScreenState& s = scr_;
  if (s.cy == s.scrollBottom) {
    scrollUpRegion(s.scrollTop, s.scrollBottom, 1);
  } else if (s.cy < height_ - 1) {
    ++s.cy;
  }
}

void VirtualTerminal::ReverseIndex() {
  last_.valid = false;
  ScreenState& s = scr_;
  if (s.cy == s.scrollTop) {
    scrollDownRegion(s.scrollTop, s.scrollBottom, 1);
  } else {
    s.cy = std::max(s.cy - 1, 0);
  }
  s.pendingWrap = false;
}

void VirtualTerminal::validRegion(int& top, int& bottom) const {
  top = std::clamp(top, 0, height_ - 1);
  bottom = std::clamp(bottom, 0, height_ - 1);
  if (top > bottom) std::swap(top, bottom);
}

// n scrolls at once: the region's row map turns by min(n, its height) and the rows that come in
// are blanked. Rows scrolled off row 0 of the main screen go to the scrollback, blank ones for
// the scrolls past the region's height; past the scrollback's size more change nothing.
void VirtualTerminal::scrollUpRegion(int top, int bottom, long long n) {
  validRegion(top, bottom);
  if (n <= 0) return;
  if (top == bottom) {
    clearRow(top);
    unwrapRow(top - 1);
    return;
  }
  ScreenState& s = scr_;
  const int h = bottom - top + 1;
  const int k = static_cast<int>(std::min<long long>(n, h));
  if (top == 0) scrolledOff_ += k;
  if (top == 0 && !altScreen_) {
    for (int y = 0; y < k; ++y) pushScrollbackRow(s.row(y), s.rowAttrs(y));
    pushBlankScrollbackRows(n - k);
  }
  std::rotate(s.rows.begin() + top, s.rows.begin() + top + k, s.rows.begin() + bottom + 1);
  for (int y = bottom - k + 1; y <= bottom; ++y) clearRow(y);
  // The row above the region went on in a row that left it. (A wrap flagged on the region's
  // bottom row is the line going on in the row that just came in.)
  unwrapRow(top - 1);
}

void VirtualTerminal::scrollDownRegion(int top, int bottom, long long n) {
  validRegion(top, bottom);
  if (n <= 0) return;
  ScreenState& s = scr_;
  const int h = bottom - top + 1;
  const int k = static_cast<int>(std::min<long long>(n, h));
  std::rotate(s.rows.begin() + top, s.rows.begin() + bottom + 1 - k, s.rows.begin() + bottom + 1);
  for (int y = top; y < top + k; ++y) clearRow(y);
  // Blank rows now follow the row above the region, and the row on its bottom lost the one below.
  unwrapRow(top - 1);
  unwrapRow(bottom);
}

void VirtualTerminal::pushScrollbackRow(const char32_t* cells, const CellAttr* attrs) {
  const size_t w = static_cast<size_t>(width_);
  if (sbWidth_ != w) {
    ClearScrollback();
    sbWidth_ = w;
  }
  if (sbLen_ == sbCap_ && sbCap_ < kMaxScrollback) {
    // Still growing: nothing was dropped yet, so the ring starts at slot 0 and grows in place.
    sbCap_ = std::min(std::max<size_t>(sbCap_ * 2, 64), kMaxScrollback);
    sbCells_.resize(sbCap_ * w);
    sbAttrs_.resize(sbCap_ * w);
  }
  size_t slot;
  if (sbLen_ < sbCap_) {
    slot = (sbStart_ + sbLen_++) % sbCap_;
  } else {
    slot = sbStart_;
    sbStart_ = (sbStart_ + 1) % sbCap_;
  }
  char32_t* outCells = sbCells_.data() + slot * w;
  CellAttr* outAttrs = sbAttrs_.data() + slot * w;
  if (cells == nullptr) {
    std::fill_n(outCells, w, kBlankCell);
    std::fill_n(outAttrs, w, CellAttr{});
  } else {
    std::copy_n(cells, w, outCells);
    std::copy_n(attrs, w, outAttrs);
  }
}

void VirtualTerminal::pushBlankScrollbackRows(long long count) {
  if (count < static_cast<long long>(kMaxScrollback)) {
    for (long long j = 0; j < count; ++j) pushScrollbackRow(nullptr, nullptr);
    return;
  }
  // Every row kept afterwards is blank.
  const size_t w = static_cast<size_t>(width_);
  sbWidth_ = w;
  sbCap_ = sbLen_ = kMaxScrollback;
  sbStart_ = 0;
  sbCells_.assign(sbCap_ * w, kBlankCell);
  sbAttrs_.assign(sbCap_ * w, CellAttr{});
}

void VirtualTerminal::ClearScrollback() {
  sbCells_ = {};
  sbAttrs_ = {};
  sbCap_ = 0;
  sbStart_ = 0;
  sbLen_ = 0;
}

void VirtualTerminal::enterAlternateScreen() {
  if (altScreen_) return;
  mainScreen_ = std::move(scr_);
  altScreen_ = true;
  ClearScrollback();
  // The cursor stays where it was, on a blank screen.
  ScreenState& main = *mainScreen_;
  scr_ = blankScreen(width_, height_);
  scr_.cx = main.cx, scr_.cy = main.cy, scr_.pendingWrap = main.pendingWrap;
  scr_.scrollTop = main.scrollTop, scr_.scrollBottom = main.scrollBottom;
  scr_.writtenWhole(main.writes);
}

void VirtualTerminal::leaveAlternateScreen() {
  if (!altScreen_ || !mainScreen_) return;
  const uint64_t writes = scr_.writes;
  scr_ = std::move(*mainScreen_);
  mainScreen_.reset();
  altScreen_ = false;
  scr_.writtenWhole(writes);
}

void VirtualTerminal::resizeTerminalScreen(ScreenState& s, int width, int height) const {
  ScreenState n = blankScreen(width, height);
  const int rows = std::min(height_, height);
  const size_t cols = static_cast<size_t>(std::min(width_, width));
  for (int y = 0; y < rows; ++y) {
    std::copy_n(s.row(y), cols, n.row(y));
    std::copy_n(s.rowAttrs(y), cols, n.rowAttrs(y));
    const auto from = static_cast<size_t>(s.rows[static_cast<size_t>(y)]), to = static_cast<size_t>(n.rows[static_cast<size_t>(y)]);
    n.unseen[to] = s.unseen[from];
    std::copy_n(s.cellUnseen.data() + from * static_cast<size_t>(s.width), cols,
                n.cellUnseen.data() + to * static_cast<size_t>(width));
    // A wide character the new edge cuts in two goes whole, as a terminal never shows half of one.
    if (cols < static_cast<size_t>(s.width) && s.row(y)[cols] == kContinuationCell) {
      size_t lead = cols - 1;
      while (lead > 0 && n.row(y)[lead] == kContinuationCell) --lead;
      std::fill(n.row(y) + lead, n.row(y) + cols, kBlankCell);
      std::fill(n.rowAttrs(y) + lead, n.rowAttrs(y) + cols, CellAttr{});
      std::fill(n.rowUnseen(y) + lead, n.rowUnseen(y) + cols, uint16_t{0});
    }
  }
  n.cx = std::clamp(s.cx, 0, width - 1);
  n.savedCx = std::clamp(s.savedCx, 0, width - 1);
  n.cy = std::clamp(s.cy, 0, height - 1);
  n.savedCy = std::clamp(s.savedCy, 0, height - 1);
  n.writtenWhole(s.writes);
  s = std::move(n);
}

void VirtualTerminal::Resize(int width, int height) {
  last_.valid = false;
  width = atLeastOne(width);
  height = atLeastOne(height);
  resizeTerminalScreen(scr_, width, height);
  if (altScreen_ && mainScreen_) resizeTerminalScreen(*mainScreen_, width, height);
  width_ = width;
  height_ = height;
  ClearScrollback();
}

void VirtualTerminal::Clear() {
  ScreenState& s = scr_;
  std::fill(s.grid.begin(), s.grid.end(), kBlankCell);
  for (auto& t : s.text) t.clear();
  std::fill(s.textKept.begin(), s.textKept.end(), 1);
  s.writtenWhole(s.writes);
  std::fill(s.attrs.begin(), s.attrs.end(), CellAttr{});
  std::fill(s.wrapped.begin(), s.wrapped.end(), 0);
  std::fill(s.unseen.begin(), s.unseen.end(), 0);
  std::fill(s.cellUnseen.begin(), s.cellUnseen.end(), 0);
  last_.valid = false;
  s.cx = 0;
  s.cy = 0;
  s.pendingWrap = false;
}

void VirtualTerminal::ClearLine() {
  last_.valid = false;
  clearRow(scr_.cy);
  scr_.cx = 0;
  scr_.pendingWrap = false;
}

void VirtualTerminal::clearRow(int y) {
  clearCells(y, 0, width_);
  unwrapRow(y);
}

void VirtualTerminal::unwrapRow(int y) {
  if (y < 0 || y >= height_) return;
  scr_.wrapped[static_cast<size_t>(scr_.rows[static_cast<size_t>(y)])] = 0;
}

void VirtualTerminal::splitWideAt(int y, int x) {
  if (x <= 0 || x >= width_) return;
  char32_t* row = scr_.row(y);
  if (row[x] != kContinuationCell) return;
  int from = x - 1;
  while (from > 0 && row[from] == kContinuationCell) --from;
  int to = x + 1;
  while (to < width_ && row[to] == kContinuationCell) ++to;
  scr_.touch(y);
  clearUnseen(y, from, to);
  std::fill(row + from, row + to, kBlankCell);
  std::fill(scr_.rowAttrs(y) + from, scr_.rowAttrs(y) + to, CellAttr{});
}

// Blanks columns [from, to) of row y; erasing never uses the pen's background.
void VirtualTerminal::clearCells(int y, int from, int to) {
  if (from >= to) return;
  splitWideAt(y, from);
  splitWideAt(y, to);
  // A row blanked whole reads as nothing: its text is known without reading its cells.
  const auto slot = static_cast<size_t>(scr_.rows[static_cast<size_t>(y)]);
  scr_.written[slot] = ++scr_.writes;
  const bool keep = strayRun_ && rowMarked(y, kMarkStray);
  if (scr_.unseen[slot] != 0) {
    // What a run of characters wrote stays with its cells through an erase in that run.
    uint16_t* marks = scr_.cellUnseen.data() + slot * static_cast<size_t>(width_);
    for (int x = std::max(from, 0); x < std::min(to, width_); ++x) marks[x] = static_cast<uint16_t>(marks[x] & (keep ? kMarkStray : 0));
  }
  if (from <= 0 && to >= width_ && !keep) {
    scr_.text[slot].clear();
    scr_.textKept[slot] = 1;
    scr_.unseen[slot] = 0;
  } else {
    scr_.textKept[slot] = 0;
  }
  std::fill(scr_.row(y) + from, scr_.row(y) + to, kBlankCell);
  std::fill(scr_.rowAttrs(y) + from, scr_.rowAttrs(y) + to, CellAttr{});
  if (framesSeen_ && !syncReplay_) markCells(y, from, to, kMarkOutside);
}

void VirtualTerminal::clampCursor() {
  scr_.cx = std::clamp(scr_.cx, 0, width_ - 1);
  scr_.cy = std::clamp(scr_.cy, 0, height_ - 1);
}

}  // namespace talmo::vteterm
