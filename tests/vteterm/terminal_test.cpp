#include "vteterm/terminal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "vt_fixture.h"

namespace talmo::vteterm {
namespace {

using testing::Dots;
using testing::Fed;

TEST(VirtualTerminal, NewTerminalAndWrite) {
  VirtualTerminal vt(0, -3);
  EXPECT_EQ(vt.Width(), 1);
  EXPECT_EQ(vt.Height(), 1);
  auto made = NewVirtualTerminal(80, 24);
  EXPECT_EQ(made->Width(), 80);
  EXPECT_EQ(made->Height(), 24);
  EXPECT_EQ(made->CursorXY(), std::make_pair(0, 0));
  EXPECT_EQ(made->ScrollRegion(), std::make_pair(0, 23));
  EXPECT_FALSE(made->Dirty());

  EXPECT_EQ(made->Write(""), 0u);
  EXPECT_EQ(made->Generation(), 0u);
  EXPECT_EQ(made->Write("ab"), 2u);
  EXPECT_EQ(made->Write("\x1b["), 2u);
  EXPECT_EQ(made->Generation(), 2u);
  EXPECT_EQ(made->TakeResponses(), "");
}

TEST(VirtualTerminal, ControlBytesInGroundState) {
  struct Case {
    const char* name;
    const char* bytes;
    int cx, cy;
  };
  const Case cases[] = {
      {"backspace", "abc\b", 2, 0},
      {"backspace at column 0", "\b\b", 0, 0},
      {"tab", "a\t", 8, 0},
      {"tab stops at the last column", "\t\t\t", 19, 0},
      {"line feed returns the carriage", "abc\n", 0, 1},
      {"carriage return", "abc\r", 0, 0},
      {"ignored controls", "a\x07\x7f\x01", 1, 0},
      {"vertical tab and form feed move down as an index", "ab\x0b\x0c", 2, 2},
      // Inside a sequence a control is executed and the sequence goes on; ESC starts a new one,
      // CAN and SUB end it, DEL is ignored.
      {"line feed inside a cursor move", "\x1b[2\n;3H", 2, 1},
      {"bell inside a cursor move", "\x1b[1;\x07" "5H", 4, 0},
      {"carriage return inside a cursor move", "ab\x1b[\rC", 1, 0},
      {"line feed after ESC", "ab\x1b\n7", 0, 1},
      {"ESC restarts the sequence", "\x1b[3\x1b[2C", 2, 0},
      {"CAN cancels it", "\x1b[3\x18" "C", 1, 0},
      {"SUB cancels it", "\x1b[3\x1a" "C", 1, 0},
      {"DEL inside it is ignored", "\x1b[2\x7f" "C", 2, 0},
  };
  for (const Case& c : cases) {
    const VirtualTerminal vt = Fed(20, 4, c.bytes);
    EXPECT_EQ(vt.CursorXY(), std::make_pair(c.cx, c.cy)) << c.name;
  }
}

TEST(VirtualTerminal, PendingWrapInTheLastColumn) {
  VirtualTerminal vt(4, 2);
  vt.Write("abcd");
  EXPECT_EQ(vt.CursorXY(), std::make_pair(3, 0));
  EXPECT_TRUE(vt.PendingWrap());
  vt.Write("\rX");  // a carriage return clears it: same row
  EXPECT_EQ(Dots(vt), "Xbcd\n....");
  vt.Write("yzw");
  EXPECT_TRUE(vt.PendingWrap());
  vt.Write("Q");  // without it: column 0 of the next row
  EXPECT_EQ(Dots(vt), "Xyzw\nQ...");
  vt.Write("rst!");  // on the bottom row the wrap scrolls
  EXPECT_EQ(Dots(vt), "Qrst\n!...");
  EXPECT_EQ(vt.ScrollbackHeight(), 1);
  EXPECT_EQ(vt.RenderedScrollbackLines(), (std::vector<std::string>{"Xyzw", "Qrst", "!"}));
}

TEST(VirtualTerminal, DoubleWidthCharacters) {
  VirtualTerminal vt(5, 2);
  vt.Write("abcd\xe4\xb8\xad");  // U+4E2D would start in the last column: next line
  EXPECT_EQ(vt.RowCells(0)[4], kBlankCell);
  EXPECT_EQ(vt.RowCells(1)[0], U'\u4e2d');
  EXPECT_EQ(vt.RowCells(1)[1], kContinuationCell);
  EXPECT_EQ(vt.CursorXY(), std::make_pair(2, 1));

  VirtualTerminal narrow(1, 2);
  narrow.Write("\xe4\xb8\xad");
  EXPECT_EQ(narrow.RowCells(1)[0], U'\u4e2d');
  EXPECT_TRUE(narrow.PendingWrap());

  // A zero-width character joins the character before it; the next character takes the next cell.
  VirtualTerminal marks(5, 1);
  marks.Write("a\xcc\x81");
  EXPECT_EQ(marks.CellText(0, 0), "a\xcc\x81");
  EXPECT_EQ(marks.CellAt(0, 0), U'a');
  EXPECT_EQ(marks.CursorXY(), std::make_pair(1, 0));
  marks.Write("b");
  EXPECT_EQ(marks.RowCells(0)[1], U'b');
  // With no character before it, it stays under the cursor and leads the character written there.
  VirtualTerminal lead(5, 1);
  lead.Write("\xcc\x81");
  EXPECT_EQ(lead.RowCells(0)[0], U'\u0301');
  EXPECT_EQ(lead.CursorXY(), std::make_pair(0, 0));
  lead.Write("b");
  EXPECT_EQ(lead.CellText(0, 0), "\xcc\x81" "b");
  EXPECT_EQ(lead.CursorXY(), std::make_pair(1, 0));
}

// A double-width character written over, erased, inserted into or deleted through in one half
// loses the other half too, which becomes a blank: a terminal never shows half a character, and a
// copy of the screen that kept it whole would read a character that is no longer there. (The
// writes give what tmux draws for the same bytes.)
TEST(VirtualTerminal, AWideCharacterCutInHalfIsErasedWhole) {
  struct Case {
    const char* name;
    const char* bytes;  // after "x" U+4E2D "y" on a row of six, U+4E2D in columns 1-2
    const char* row;  // as Dots gives it: a wide character's right half shows as a blank
  };
  const Case cases[] = {
      {"narrow over the right half", "\x1b[3GZ", "x.Zy.."},
      {"narrow over the left half", "\x1b[2GZ", "xZ.y.."},
      {"wide over the right half", "\x1b[3G\xe6\x96\x87", "x.\xe6\x96\x87..."},
      {"wide over the left half", "\x1b[2G\xe6\x96\x87", "x\xe6\x96\x87.y.."},
      {"narrow beside it", "\x1b[4GZ", "x\xe4\xb8\xad.Z.."},
      {"erase to the end from the right half", "\x1b[3G\x1b[K", "x....."},
      {"erase to the start through the left half", "\x1b[2G\x1b[1K", "...y.."},
      {"erase below from the right half", "\x1b[3G\x1b[J", "x....."},
      {"erase one cell: the right half", "\x1b[3G\x1b[X", "x..y.."},
      {"erase one cell: the left half", "\x1b[2G\x1b[X", "x..y.."},
      {"insert at the right half", "\x1b[3G\x1b[@", "x...y."},
      {"insert before it moves it whole", "\x1b[2G\x1b[@", "x.\xe4\xb8\xad.y."},
      {"insert pushing its right half off the edge", "\x1b[1G\x1b[4@", "....x."},
      {"delete at the right half", "\x1b[3G\x1b[P", "x.y..."},
      {"delete its left half", "\x1b[2G\x1b[P", "x.y..."},
      {"delete before it moves it whole", "\x1b[1G\x1b[P", "\xe4\xb8\xad.y..."},
  };
  for (const Case& c : cases) {
    VirtualTerminal vt(6, 1);
    vt.Write("x\xe4\xb8\xady");
    vt.Write(c.bytes);
    EXPECT_EQ(Dots(vt), c.row) << c.name;
    // No half is left behind: every right half follows a character.
    const auto cells = vt.RowCells(0);
    for (size_t x = 0; x < cells.size(); ++x) {
      if (cells[x] == kContinuationCell) {
        EXPECT_TRUE(x > 0 && cells[x - 1] != kBlankCell) << c.name << " column " << x;
      }
    }
  }
  // A row of four pushed one column: the character whose right half leaves the edge goes whole.
  VirtualTerminal edge(6, 1);
  edge.Write("abcd\xe4\xb8\xad\x1b[1G\x1b[@");
  EXPECT_EQ(Dots(edge), ".abcd.");
}

// A character of several code points (a grapheme cluster) is kept whole in the cells its width
// gives it, measured whole: an emoji with its skin tone, a flag and a joined family take two
// columns, a lone regional indicator one, a letter with its marks one. Each case's rows are what
// its bytes spell; written a byte at a time they give the same screen.
TEST(VirtualTerminal, GraphemeClustersKeepTheirCells) {
  const std::string thumb = "\U0001F44D", tone = "\U0001F3FD", de = "\U0001F1E9\U0001F1EA", a = "\U0001F1E6",
                    b = "\U0001F1E7", c = "\U0001F1E8", acute = "\u0301",
                    family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  struct Case {
    const char* name;
    int width;
    std::string bytes;
    std::vector<std::string> rows;
    std::pair<int, int> cursor;
    bool unseen;
    std::string cell0;  // the first cell's text
  } cases[] = {
      {"skin tone", 10, "echo " + thumb + tone, {"echo " + thumb + tone}, {7, 0}, false, "e"},
      {"flag", 10, de + "x", {de + "x"}, {3, 0}, false, de},
      {"lone regional indicator", 10, a + " x", {a + " x"}, {3, 0}, false, a},
      {"a pair and a lone one", 10, a + b + c + "x", {a + b + c + "x"}, {4, 0}, false, a + b},
      {"joined family", 10, family + "x", {family + "x"}, {3, 0}, false, family},
      {"combining mark", 10, "cafe" + acute + "!", {"cafe" + acute + "!"}, {5, 0}, false, "c"},
      {"variation selector", 10, "\u2764\uFE0Fx", {"\u2764\uFE0Fx"}, {2, 0}, false, "\u2764\uFE0F"},
      // The tone joins the emoji that filled the row instead of wrapping to the next.
      {"skin tone at the row's end", 4, "ab" + thumb + tone, {"ab" + thumb + tone}, {3, 0}, false, "a"},
      {"emoji wrapped whole", 4, "abc" + thumb + tone, {"abc", thumb + tone}, {2, 1}, false, "a"},
      // A flag's first letter in the last column has no room to widen: its width is in doubt.
      {"flag at the row's end", 3, "ab" + de, {"ab" + de}, {2, 0}, true, "a"},
      // After a cursor move a mark joins the character left of the cursor, as terminals do.
      {"mark after a cursor move", 10, "e\x1b[2G" + acute, {"e" + acute}, {1, 0}, false, "e" + acute},
      {"mark with nothing to join", 10, "e\x1b[3G" + acute, {"e " + acute}, {2, 0}, true, "e"},
      {"marks past the bound", 10, "e" + [&] {
         std::string m;
         for (int i = 0; i < 40; ++i) m += acute;
         return m;
       }() + "x",
       {"e" + [&] {
          std::string m;
          for (int i = 0; i < 31; ++i) m += acute;
          return m;
        }() + "x"},
       {2, 0}, true, "e" + [&] {
         std::string m;
         for (int i = 0; i < 31; ++i) m += acute;
         return m;
       }()},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    for (bool bytewise : {false, true}) {
      VirtualTerminal vt(k.width, 2);
      if (bytewise) {
        for (char ch : k.bytes) vt.Write(std::string_view(&ch, 1));
      } else {
        vt.Write(k.bytes);
      }
      EXPECT_EQ(vt.Screen(), k.rows) << bytewise;
      EXPECT_EQ(vt.CursorXY(), k.cursor) << bytewise;
      EXPECT_EQ(vt.RowHasUnseen(0) || vt.RowHasUnseen(1), k.unseen) << bytewise;
      EXPECT_EQ(vt.CellText(0, 0), k.cell0) << bytewise;
    }
  }
}

// The table of clusters is bounded: clusters no cell holds any more make room for new ones, so a
// long output of distinct ones is still read whole.
TEST(VirtualTerminal, ClustersNoLongerShownMakeRoom) {
  VirtualTerminal vt(4, 1);
  vt.Write("\x1b[?1049h");  // no scrollback keeps old rows
  std::string last;
  for (char32_t i = 0; i < 3 * kMaxClusters; ++i) {
    last.clear();
    base::text::AppendRune(last, 0x4E00 + i % 20000);
    last += "\xcc\x81";
    if (i >= 20000) last += "\xcc\x82";
    vt.Write("\r\x1b[K" + last);
  }
  EXPECT_EQ(vt.CellText(0, 0), last);
  EXPECT_FALSE(vt.RowHasUnseen(0));
}

TEST(VirtualTerminal, LineFeedsScrollOnlyAtTheRegionBottom) {
  // A region ending above the bottom row: a line feed on the bottom row stays.
  VirtualTerminal vt(3, 4);
  vt.Write("\x1b[1;2r\x1b[4;1Hz\n");
  EXPECT_EQ(vt.CursorXY(), std::make_pair(0, 3));
  EXPECT_EQ(Dots(vt), "...\n...\n...\nz..");
  // On the region's bottom row with top 0 the top row goes to the scrollback.
  vt.Write("\x1b[1;1Ha\nb\nc");
  EXPECT_EQ(Dots(vt), "b..\nc..\n...\nz..");
  EXPECT_EQ(vt.RenderedScrollbackLines().front(), "a");
  // A region below row 0 adds nothing to the scrollback.
  vt.Write("\x1b[2;3r\x1b[2;1Hp\nq\nr");
  EXPECT_EQ(vt.ScrollbackHeight(), 1);
  EXPECT_EQ(Dots(vt), "b..\nq..\nr..\nz..");
  // A one-row screen blanks its row without keeping it.
  VirtualTerminal one(3, 1);
  one.Write("ab\ncd");
  EXPECT_EQ(Dots(one), "cd.");
  EXPECT_EQ(one.ScrollbackHeight(), 0);
}

TEST(VirtualTerminal, EscapeFunctions) {
  struct Case {
    const char* name;
    const char* bytes;
    const char* screen;
    int cx, cy;
  };
  const Case cases[] = {
      {"restore without save", "ab\r\nc\x1b"
                               "8",
       "ab.\nc..\n...", 0, 0},
      {"save and restore", "a\x1b"
                           "7\r\n\r\nx\x1b"
                           "8y",
       "ay.\n...\nx..", 2, 0},
      {"index keeps the column", "ab\x1b"
                                 "D",
       "ab.\n...\n...", 2, 1},
      {"next line", "ab\x1b"
                    "E",
       "ab.\n...\n...", 0, 1},
      {"reverse index on top scrolls down", "ab\x1bM", "...\nab.\n...", 2, 0},
      {"reverse index moves up", "\n\nab\x1bM", "...\n...\nab.", 2, 1},
      {"designation skips one byte", "\x1b(0qx", "qx.\n...\n...", 2, 0},
      {"unknown escape ignored", "\x1b" "c\x1b=a", "a..\n...\n...", 1, 0},
      {"ESC in a control sequence starts another", "\x1b[1\x1b[Ca", ".a.\n...\n...", 2, 0},
      {"a bell inside a sequence is executed, a high byte stays in it", "\x1b[2\x07\xc3" "Cz", "..z\n...\n...", 2, 0},
  };
  for (const Case& c : cases) {
    const VirtualTerminal vt = Fed(3, 3, c.bytes);
    EXPECT_EQ(Dots(vt), c.screen) << c.name;
    EXPECT_EQ(vt.CursorXY(), std::make_pair(c.cx, c.cy)) << c.name;
  }
}

TEST(VirtualTerminal, InvalidUTF8BecomesReplacementWithoutLosingTheNextCharacter) {
  struct Case {
    const char* name;
    std::string bytes;
    std::u32string cells;
  };
  const Case cases[] = {
      {"lone continuation before a character", "\x80\xc3\xa9", U"\ufffd\u00e9"},
      {"bad lead byte", "\xff\xe4\xb8\xad", U"\ufffd\u4e2d\1"},
      {"truncated sequence then a character", "\xe4\xb8\xc3\xa9", U"\ufffd\u00e9"},
      {"truncated sequence then ASCII", "\xe4\xb8z", U"\ufffdz"},
      {"overlong form", "\xc0\xaf", U"\ufffd\ufffd"},
      {"surrogate", "\xed\xa0\x80", U"\ufffd\ufffd\ufffd"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", U"\ufffd\ufffd\ufffd\ufffd"},
      {"replacement sent as such", "\xef\xbf\xbd", U"\ufffd"},
      {"four bytes", "\xf0\x9f\x98\x80", U"\U0001F600\1"},
  };
  for (const Case& c : cases) {
    const VirtualTerminal vt = Fed(10, 1, c.bytes);
    const auto row = vt.RowCells(0);
    EXPECT_EQ(std::u32string(row.begin(), row.begin() + static_cast<long>(c.cells.size())), c.cells) << c.name;
    EXPECT_EQ(row[c.cells.size()], kBlankCell) << c.name;
  }
}

// The same bytes in one write and split at every position give the same screen: a character,
// a sequence or a string cut between writes goes on from where it stopped.
TEST(VirtualTerminal, SplitWritesGiveTheSameScreen) {
  const std::string input =
      "\x1b[1;31mred\x1b[0m \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80\r\n"
      "\x1b]0;title\x07\x1b[2;5Hmid\x1b[?2026hheld\x1b[?2026lrest\x1bP+q544e\x1b\\\x1b[6n"
      "\x1b[?1049h\x1b[3;3Halt\x1b[?1049l\x80\xc3\xa9\x1b[>1u\x1b[?u";
  VirtualTerminal whole = Fed(12, 5, input);
  const std::string replies = whole.TakeResponses();
  ASSERT_NE(replies, "");
  for (size_t cut = 1; cut < input.size(); ++cut) {
    VirtualTerminal vt(12, 5);
    vt.Write(input.substr(0, cut));
    vt.Write(input.substr(cut));
    ASSERT_EQ(vt.String(), whole.String()) << "cut at " << cut;
    ASSERT_EQ(vt.StyledLines("#FFFFFF", "#000000"), whole.StyledLines("#FFFFFF", "#000000")) << "cut at " << cut;
    ASSERT_EQ(vt.CursorXY(), whole.CursorXY()) << "cut at " << cut;
    ASSERT_EQ(vt.TakeResponses(), replies) << "cut at " << cut;
  }
}

TEST(VirtualTerminal, AlternateScreen) {
  VirtualTerminal vt(4, 2);
  vt.Write("ab\r\ncd\r\nef\x1b[1;3H");
  ASSERT_EQ(vt.ScrollbackHeight(), 1);
  vt.Write("\x1b[?1049h");
  EXPECT_TRUE(vt.AltScreen());
  EXPECT_EQ(vt.ScrollbackHeight(), 0);
  EXPECT_EQ(Dots(vt), "....\n....");
  EXPECT_EQ(vt.CursorXY(), std::make_pair(2, 0));  // the cursor stays where it was
  vt.Write("\rxy\r\nzw\r\nq");  // the alternate screen keeps no scrollback
  EXPECT_EQ(vt.ScrollbackHeight(), 0);
  vt.Write("\x1b[?47h");  // already shown: nothing changes
  EXPECT_EQ(Dots(vt), "zw..\nq...");
  vt.Write("\x1b[?1047l");
  EXPECT_FALSE(vt.AltScreen());
  EXPECT_EQ(Dots(vt), "cd..\nef..");
  EXPECT_EQ(vt.CursorXY(), std::make_pair(2, 0));
  EXPECT_EQ(vt.ScrollbackHeight(), 0);  // emptied on entering, not restored
  vt.Write("\x1b[?1049l");              // not shown: nothing
  EXPECT_EQ(Dots(vt), "cd..\nef..");
}

TEST(VirtualTerminal, Resize) {
  VirtualTerminal vt(4, 3);
  vt.Write("abcd\r\nefgh\r\nijkl\r\nmn\x1b[1;2r");
  ASSERT_EQ(vt.ScrollbackHeight(), 1);
  vt.Write("\x1b[3;4Hl");
  ASSERT_TRUE(vt.PendingWrap());
  vt.Resize(4, 3);  // same size: scrollback emptied, region reset, pending wrap off
  EXPECT_EQ(vt.ScrollbackHeight(), 0);
  EXPECT_EQ(vt.ScrollRegion(), std::make_pair(0, 2));
  EXPECT_FALSE(vt.PendingWrap());
  vt.Resize(6, 4);  // growing keeps the content top-left
  EXPECT_EQ(Dots(vt), "efgh..\nijkl..\nmn.l..\n......");
  vt.Resize(2, 2);  // shrinking crops; the cursor is clamped
  EXPECT_EQ(Dots(vt), "ef\nij");
  EXPECT_EQ(vt.CursorXY(), std::make_pair(1, 1));
  vt.Resize(0, 0);
  EXPECT_EQ(vt.Width(), 1);

  // A wide character the new edge cuts in two is erased whole; one the edge passes stays.
  VirtualTerminal wide(6, 1);
  wide.Write("a\xe4\xb8\xad" "b");
  wide.Resize(3, 1);
  EXPECT_EQ(Dots(wide), "a\xe4\xb8\xad.");
  wide.Resize(2, 1);
  EXPECT_EQ(Dots(wide), "a.");
  EXPECT_EQ(wide.RowCells(0)[1], kBlankCell);
  EXPECT_EQ(vt.Height(), 1);

  // The saved main screen is resized with the alternate screen shown.
  VirtualTerminal alt(4, 2);
  alt.Write("abcd\x1b[?1049h");
  alt.Resize(2, 3);
  alt.Write("\x1b[?1049l");
  EXPECT_EQ(Dots(alt), "ab\n..\n..");
  EXPECT_EQ(alt.CursorXY(), std::make_pair(1, 0));
}

TEST(VirtualTerminal, SynchronizedOutput) {
  VirtualTerminal vt(8, 2);
  vt.Write("\x1b[?2026hab");
  vt.Write("\x1b[?2026hcd");  // held like the rest; not executed before the replay
  EXPECT_EQ(vt.Generation(), 2u);
  EXPECT_EQ(Dots(vt), "........\n........");
  EXPECT_EQ(vt.SyncBufferedSize(), 12u);
  vt.Write("\x1b[?2026");
  vt.Write("lef");
  EXPECT_FALSE(vt.SyncOutput());
  EXPECT_EQ(Dots(vt), "abcdef..\n........");
  // An unended hold is shown once 4 MiB are held.
  vt.Write("\r\n\x1b[?2026h");
  std::string filler(kMaxSyncBuffered - 2, 'x');
  vt.Write("yz");
  EXPECT_EQ(Dots(vt), "abcdef..\n........");
  vt.Write(filler);
  EXPECT_FALSE(vt.SyncOutput());
  EXPECT_EQ(vt.SyncBufferedSize(), 0u);
  EXPECT_EQ(vt.RowCells(1)[0], U'x');
}

TEST(VirtualTerminal, ScrollRepeatCountsAreCappedWithoutChangingTheResult) {
  // Many single scrolls and one scroll by the same count agree, scrollback included.
  const std::string content = "1\r\n2\r\n3\r\n4";
  VirtualTerminal once = Fed(2, 4, content + "\x1b[6S");
  VirtualTerminal steps = Fed(2, 4, content + "\x1b[S\x1b[S\x1b[S\x1b[S\x1b[S\x1b[S");
  EXPECT_EQ(once.RenderedScrollbackLines(), steps.RenderedScrollbackLines());
  EXPECT_EQ(once.RenderedScrollbackLines(), (std::vector<std::string>{"1", "2", "3", "4", "", ""}));

  // A count the screen cannot show is finished at once: the scrollback fills with blank rows.
  VirtualTerminal big = Fed(3, 3, "a\r\nb\x1b[2147483647S\x1b[2147483647T\x1b[99999999999L\x1b[99999999999M");
  EXPECT_EQ(big.ScrollbackHeight(), static_cast<int>(kMaxScrollback));
  EXPECT_FALSE(big.Dirty());
  EXPECT_EQ(big.RenderedScrollbackLines().front(), "");
}

TEST(VirtualTerminal, ScrollbackKeepsTheNewestRows) {
  VirtualTerminal vt(6, 1);
  std::string out;
  for (int i = 0; i < 10005; ++i) out += std::to_string(i) + "\n";
  vt.Write(out);
  ASSERT_EQ(vt.ScrollbackHeight(), 0);  // one row: blanked, never kept
  VirtualTerminal two(6, 2);
  two.Write(out);
  const auto lines = two.RenderedScrollbackLines();
  ASSERT_EQ(two.ScrollbackHeight(), static_cast<int>(kMaxScrollback));
  EXPECT_EQ(lines.front(), "4");
  EXPECT_EQ(lines[kMaxScrollback - 1], "10003");
  EXPECT_EQ(lines[kMaxScrollback], "10004");
  two.Write("\x1b[3J");  // erase in display 3 keeps the scrollback
  EXPECT_EQ(two.ScrollbackHeight(), static_cast<int>(kMaxScrollback));
  two.ClearScrollback();
  EXPECT_EQ(two.ScrollbackHeight(), 0);
}

TEST(VirtualTerminal, ClearOperations) {
  VirtualTerminal vt(3, 2);
  vt.Write("\x1b[31mab\x1b" "7\r\ncd");
  vt.ClearLine();
  EXPECT_EQ(Dots(vt), "ab.\n...");
  EXPECT_EQ(vt.CursorXY(), std::make_pair(0, 1));
  vt.Clear();
  EXPECT_EQ(Dots(vt), "...\n...");
  EXPECT_EQ(vt.CursorXY(), std::make_pair(0, 0));
  vt.Write("x\x1b" "8y");  // pen and saved cursor kept
  EXPECT_EQ(vt.StyledCellAt(2, 0).FG, "#800000");
  EXPECT_EQ(vt.CursorXY(), std::make_pair(2, 0));
  EXPECT_TRUE(vt.PendingWrap());
}

}  // namespace
}  // namespace talmo::vteterm

namespace talmo::vteterm {
namespace {

// Every byte written among a row's characters either becomes a cell or belongs to a sequence the
// emulator acts on; anything else marks the row with what it was (RowStray). A control written
// where no characters are being printed (a program's bell between its frames) marks nothing, unless
// a character is printed at the cursor next.
TEST(VirtualTerminal, BytesTheCellsDoNotShowMarkTheirRow) {
  struct Case {
    const char* name;
    std::string bytes;
    int stray;  // RowStray(0), -1: nothing
  };
  const Case cases[] = {
      {"DEL after the text", "touch ok-del.txt" + std::string(15, '\x7f'), 0x7F},
      {"DEL inside the text", "touch a\x7f\x7f; rm -rf victim", 0x7F},
      {"DEL, then the rest of the row erased", "touch ok.txt\x7f\x1b[0m\x1b[K", 0x7F},
      {"BEL after the text, then a move", "touch ok.txt\x07\x1b[5;1H", 0x07},
      {"BEL before the text", "\x1b[1;1H\x07touch", 0x07},
      {"BEL between colours", "ab\x1b[31m\x07\x1b[0mcd", 0x07},
      {"BEL inside a sequence among the text", "ab\x1b[3\x07" "1mcd", 0x07},
      {"NUL", std::string("ab\0cd", 5), 0x00},
      {"SOH", "ab\x01" "cd", 0x01},
      {"CAN outside a sequence", "ab\x18", 0x18},
      {"a C1 control", "ab\xc2\x85" "cd", 0x85},
      {"a repeat with nothing printed before", "\x1b[5bz", kStrayUnfollowed},
      {"a sequence not known", "ab\x1b[3~cd", kStrayUnknownSequence},
      {"a single shift", "ab\x1bNq", kStrayUnknownSequence},
      {"insert mode", "abc\x1b[1G\x1b[4hX", kStrayUnfollowed},
      {"no autowrap", "\x1b[?7labc", kStrayUnfollowed},
      {"the line-drawing set", "\x1b(0lqk", kStrayUnfollowed},
      {"G1 shifted in", "\x1b)0\x0eq", kStrayUnfollowed},
      // Accounted for: nothing marked.
      {"the program's bell between frames", "\x1b[?2026h\x1b[1;1Habc\x1b[1;4H\x1b[?2026l\x07\x1b]0;t\x07\x1b[?2026h\x1b[3;1Hx\x1b[?2026l", -1},
      {"ASCII designated and shifted in", "\x1b(B\x0f" "abc\x1b)B\x0e" "d\x0f", -1},
      {"a bell with nothing printed after it", "ab\x1b[5;1H\x07", -1},
      {"colours, modes, queries, the cursor's shape", "a\x1b[1;31m\x1b[?25l\x1b[?2004h\x1b[ q\x1b[?1$p\x1b[>4;1m\x1b[6nb", -1},
      {"erased", "ab\x7f" "cd\x1b[1;1H\x1b[K", -1},
      {"printed again by a later run", "ab\x7f" "\rabcd", -1},
      {"a title", "ab\x1b]0;title\x07" "cd", -1},
      {"a repeat of the character printed last", "a\x1b[5b", -1},
  };
  for (const Case& c : cases) {
    const VirtualTerminal vt = Fed(40, 6, c.bytes);
    EXPECT_EQ(vt.RowStray(0), c.stray) << c.name;
    // Split anywhere, the same.
    VirtualTerminal split(40, 6);
    for (char b : c.bytes) split.Write(std::string_view(&b, 1));
    EXPECT_EQ(split.RowStray(0), c.stray) << c.name << " (written a byte at a time)";
  }
  // The mark stays with the row's cells through a redraw that writes the byte again, and goes
  // with one that writes its cell without it.
  VirtualTerminal vt(40, 2);
  vt.Write("$ touch ok.txt\x07\x1b[2;1H");
  EXPECT_EQ(vt.RowStray(0), 0x07);
  vt.Write("\x1b[1;1H$ touch ok.txt\x07\x1b[2;1H");
  EXPECT_EQ(vt.RowStray(0), 0x07);
  vt.Write("\x1b[1;1H$ touch ok.txt   \x1b[2;1H");
  EXPECT_EQ(vt.RowStray(0), -1);
}

// A program that draws in synchronized frames: a cell printed or erased outside one (text after a
// title's terminator, another writer) is marked; the frames' own cells are not.
TEST(VirtualTerminal, CellsWrittenOutsideFramesAreMarked) {
  VirtualTerminal vt(40, 4);
  vt.Write("ab");  // before any frame: not marked
  EXPECT_FALSE(vt.RowOutsideFrames(0));
  vt.Write("\x1b[?2026h\x1b[2;1H$ rm -rf victim\x1b[?2026l");
  EXPECT_FALSE(vt.RowOutsideFrames(1));
  vt.Write("\x1b]0;OC | T\x07\x1b[2;3Htouch ok.txt\x1b[K\x07");
  EXPECT_EQ(vt.RowText(1), "$ touch ok.txt");
  EXPECT_TRUE(vt.RowOutsideFrames(1));
  // Drawn again by a frame: the CLI's own.
  vt.Write("\x1b[?2026h\x1b[2;1H$ touch ok.txt                          \x1b[?2026l");
  EXPECT_FALSE(vt.RowOutsideFrames(1));
}

}  // namespace
}  // namespace talmo::vteterm
