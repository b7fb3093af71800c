/*
 * Feeds raw terminal bytes to a Reader and checks the keys that come out, their names, and what
 * happens when input pauses, fails or ends. FakeInput supplies two callbacks over one shared
 * position: a blocking read that fails at the end, and a timed read that can report a time-out,
 * which is how a lone Escape is told from a longer sequence. Small builders make the expected Key
 * values, and Show makes raw bytes readable in failure messages. The table tests use a new input
 * for each case; later tests read several keys from one input, where pauses and leftover bytes
 * matter.
 */
#include "pellix/tui/keys.h"

#include <gtest/gtest.h>

#include <set>

#include "pellix/tui/editor.h"

namespace pellix::tui {
namespace {

// Bytes the reader consumes; the timed read reports a time-out at a pause mark and at the end.
struct FakeInput {
  std::string bytes;
  // Offsets into bytes at which the timed read times out once, just before the byte at that
  // offset.
  std::set<size_t> pauses;
  size_t pos = 0;
  // Counts calls of the timed read, including those that time out.
  int peeks = 0;

  // Both callbacks capture this, so the FakeInput must stay alive and in place for as long as its
  // Reader is used.
  Reader reader() {
    return NewReaderWithPeek(
        [this]() -> base::Result<unsigned char> {
          // The blocking read ignores pause marks, as a real one would simply wait through them;
          // running out of bytes is an error here.
          if (pos >= bytes.size()) return base::Fail("EOF");
          return static_cast<unsigned char>(bytes[pos++]);
        },
        [this](Duration) -> base::Result<std::optional<unsigned char>> {
          ++peeks;
          // An empty optional means time-out, not failure. Erasing the mark makes it work once, so
          // a later timed read at the same offset gets the byte.
          if (pos >= bytes.size() || pauses.erase(pos) > 0) return std::optional<unsigned char>();
          return std::optional<unsigned char>(static_cast<unsigned char>(bytes[pos++]));
        });
  }
};

Key K(KeyKind k) { return Key{.Kind = k}; }
Key R(char32_t r) { return Key{.Kind = KeyRune, .Rune = r}; }
// The modifier helpers take the key by value and return the changed copy, so they nest:
// Ctrl(Shift(K(KeyUp))) sets both flags.
Key Alt(Key k) { k.Alt = true; return k; }
Key Shift(Key k) { k.Shift = true; return k; }
Key Ctrl(Key k) { k.Ctrl = true; return k; }
Key Super(Key k) { k.Super = true; return k; }
Key PasteKey(std::string s) { return Key{.Kind = KeyPaste, .Paste = std::move(s)}; }
// Sets the Ctrl flag as well as the kind, unlike K(KeyCtrlA), whose flag stays false. The
// comparison covers this difference, so expected values must pick the right builder.
Key CtrlR(char32_t r) { return Key{.Kind = KeyCtrlRune, .Rune = r, .Ctrl = true}; }
// x and y are 0-based cells, one less than the numbers in the mouse sequence.
Key MouseKey(KeyKind kind, int x, int y, MouseAction a, MouseButton b) {
  Key k{.Kind = kind};
  k.Mouse = MouseEvent{.X = x, .Y = y, .Action = a, .Button = b};
  return k;
}

std::string Show(std::string_view s) {
  std::string out;
  // Going through unsigned char keeps bytes from 0x80 up positive, so they print as two hex
  // digits. A space is also shown in hex: ESC [ A becomes <1B>[A.
  for (unsigned char c : s) {
    if (c >= 0x21 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "<%02X>", c);
      out += buf;
    }
  }
  return out;
}

TEST(KeyReader, ByteSequencesToKeys) {
  struct Case {
    std::string bytes;
    // For xterm and kitty sequences the modifier number is 1 plus a sum of bits: shift 1, alt 2,
    // ctrl 4, super 8. So 6 is 1 + 1 + 4, shift and ctrl, and 33 (bit 32) is expected as Super
    // too. In mouse codes 4, 8 and 16 are shift, alt and ctrl, 32 marks motion and 64 the wheel:
    // 28 is the left button with all three modifiers, 68 a shifted wheel-up.
    Key want;
  } cases[] = {
      // plain control bytes
      {"\x01", K(KeyCtrlA)},
      {"\x03", K(KeyCtrlC)},
      {"\x04", K(KeyCtrlD)},
      {"\x05", K(KeyCtrlE)},
      {"\x08", K(KeyBackspace)},
      {"\x7f", K(KeyBackspace)},
      {"\x09", K(KeyTab)},
      {"\x0a", Ctrl(K(KeyEnter))},
      {"\x0d", K(KeyEnter)},
      {"\x0b", K(KeyCtrlK)},
      {"\x0c", K(KeyCtrlL)},
      {"\x0f", K(KeyCtrlO)},
      {"\x15", K(KeyCtrlU)},
      {"\x16", Ctrl(K(KeyCtrlV))},
      {"\x17", K(KeyCtrlW)},
      // the other C0 bytes as the Control chord that types them
      {std::string(1, '\0'), CtrlR('@')},
      {"\x02", CtrlR('b')},
      {"\x07", CtrlR('g')},
      {"\x13", CtrlR('s')},
      {"\x18", CtrlR('x')},
      {"\x19", CtrlR('y')},
      {"\x1a", CtrlR('z')},
      {"\x1c", CtrlR('\\')},
      {"\x1d", CtrlR(']')},
      {"\x1f", CtrlR('_')},
      {" ", R(' ')},
      {"a", R('a')},
      {"~", R('~')},
      // UTF-8, continuation bytes taken on trust
      {"\xc3\xa9", R(U'\u00e9')},
      {"\xe2\x82\xac", R(U'\u20ac')},
      {"\xf0\x9f\x91\x8d", R(U'\U0001F44D')},
      {"\x80", R(0x80)},
      {"\xff", R(0xff)},
      // after ESC
      {"\x1b", K(KeyEscape)},
      {"\x1b\x7f", Alt(K(KeyBackspace))},
      {"\x1b\x08", Alt(K(KeyBackspace))},
      {"\x1bOH", K(KeyHome)},
      {"\x1bOF", K(KeyEnd)},
      {"\x1bOA", K(KeyUnknown)},
      {"\x1b" "b", Alt(K(KeyLeft))},
      {"\x1b" "f", Alt(K(KeyRight))},
      {"\x1bx", Alt(R('x'))},
      {"\x1b\r", Alt(R('\r'))},
      {"\x1b\x1b", Alt(R(0x1b))},
      {"\x1b\x18", Alt(CtrlR('x'))},
      {std::string("\x1b\0", 2), Alt(CtrlR('@'))},
      {"\x1b\xc3", K(KeyUnknown)},
      // CSI with xterm modifiers
      {"\x1b[A", K(KeyUp)},
      {"\x1b[B", K(KeyDown)},
      {"\x1b[C", K(KeyRight)},
      {"\x1b[D", K(KeyLeft)},
      {"\x1b[1;3C", Alt(K(KeyRight))},
      {"\x1b[1;2A", Shift(K(KeyUp))},
      {"\x1b[1;5C", Ctrl(K(KeyRight))},
      {"\x1b[1;5D", Ctrl(K(KeyLeft))},
      {"\x1b[1;6A", Ctrl(Shift(K(KeyUp)))},
      {"\x1b[1;9D", Super(K(KeyLeft))},
      {"\x1b[1;33B", Super(K(KeyDown))},
      {"\x1b[1;3:1C", Alt(K(KeyRight))},
      {"\x1b[1;x", K(KeyUnknown)},  // "x" ends the parameters as an unknown final byte
      {"\x1b[H", K(KeyHome)},
      {"\x1b[F", K(KeyEnd)},
      {"\x1b[Z", K(KeyShiftTab)},
      {"\x1b[3~", K(KeyDelete)},
      {"\x1b[5~", K(KeyPageUp)},
      {"\x1b[6~", K(KeyPageDown)},
      {"\x1b[3;5~", K(KeyUnknown)},
      {"\x1b[2~", K(KeyUnknown)},
      {"\x1b[12345678901234567890;2A", Shift(K(KeyUp))},
      {"\x1b[1;99999999999999999999A", K(KeyUp)},  // a modifier out of range reads as none
      {"\x1b[P", K(KeyUnknown)},
      // kitty CSI-u
      {"\x1b[13;2u", Shift(K(KeyEnter))},
      {"\x1b[13u", K(KeyEnter)},
      {"\x1b[97;5u", Ctrl(K(KeyCtrlA))},
      {"\x1b[65;5u", Ctrl(K(KeyCtrlA))},
      {"\x1b[119;7u", Alt(Ctrl(K(KeyCtrlW)))},
      {"\x1b[118;6u", Shift(Ctrl(K(KeyCtrlV)))},
      {"\x1b[99;13u", Ctrl(K(KeyCtrlC))},  // Super is dropped on the Ctrl letters
      {"\x1b[27u", K(KeyEscape)},
      {"\x1b[27;5u", Ctrl(K(KeyEscape))},
      {"\x1b[27;2u", Shift(K(KeyEscape))},
      {"\x1b[120;5u", CtrlR('x')},
      {"\x1b[88;7u", Alt(CtrlR('x'))},
      {"\x1b[32;5u", CtrlR('@')},
      {"\x1b[92;5u", CtrlR('\\')},
      {"\x1b[127;3u", Alt(K(KeyBackspace))},
      {"\x1b[9;2u", K(KeyShiftTab)},
      {"\x1b[49;5u", Ctrl(R('1'))},
      {"\x1b[57;5:1u", Ctrl(R('9'))},
      {"\x1b[120;3u", K(KeyUnknown)},
      {"\x1b[97u", K(KeyUnknown)},       // a letter without Control is no key here
      {"\x1b[97:65;5u", K(KeyUnknown)},  // alternate codes are not read
      {"\x1b[13;2;99u", Shift(K(KeyEnter))},
      // modifyOtherKeys
      {"\x1b[27;2;13~", Shift(K(KeyEnter))},
      {"\x1b[27;5;9~", Ctrl(K(KeyTab))},
      {"\x1b[27;6;9~", Ctrl(K(KeyShiftTab))},
      {"\x1b[27;5;107~", Ctrl(K(KeyCtrlK))},
      {"\x1b[27;5;50~", Ctrl(R('2'))},
      {"\x1b[27;5;121~", CtrlR('y')},
      {"\x1b[27;2;27~", Shift(K(KeyEscape))},
      {"\x1b[27;5~", K(KeyUnknown)},
      {"\x1b[28;5;13~", K(KeyUnknown)},
      // SGR mouse: 1-based column and row become 0-based cells; the vertical wheel keeps its kinds
      {"\x1b[<64;10;5M", MouseKey(KeyWheelUp, 9, 4, MouseAction::Press, MouseButton::WheelUp)},
      {"\x1b[<65;1;1M", MouseKey(KeyWheelDown, 0, 0, MouseAction::Press, MouseButton::WheelDown)},
      {"\x1b[<68;3;4M", Shift(MouseKey(KeyWheelUp, 2, 3, MouseAction::Press, MouseButton::WheelUp))},
      {"\x1b[<66;3;4M", MouseKey(KeyMouse, 2, 3, MouseAction::Press, MouseButton::WheelLeft)},
      {"\x1b[<0;10;5M", MouseKey(KeyMouse, 9, 4, MouseAction::Press, MouseButton::Left)},
      {"\x1b[<0;10;5m", MouseKey(KeyMouse, 9, 4, MouseAction::Release, MouseButton::Left)},
      {"\x1b[<2;200;100M", MouseKey(KeyMouse, 199, 99, MouseAction::Press, MouseButton::Right)},
      {"\x1b[<32;7;8M", MouseKey(KeyMouse, 6, 7, MouseAction::Motion, MouseButton::Left)},
      {"\x1b[<35;7;8M", MouseKey(KeyMouse, 6, 7, MouseAction::Motion, MouseButton::None)},
      {"\x1b[<28;1;2M", Ctrl(Alt(Shift(MouseKey(KeyMouse, 0, 1, MouseAction::Press, MouseButton::Left))))},
      {"\x1b[<128;1;1M", MouseKey(KeyMouse, 0, 0, MouseAction::Press, MouseButton::Backward)},
      {"\x1b[<64;10;5u", K(KeyUnknown)},
      {"\x1b[<0;0;5M", K(KeyUnknown)},   // cells count from 1
      {"\x1b[<0;5M", K(KeyUnknown)},
      {"\x1b[<0;;5M", K(KeyUnknown)},
      {"\x1b[<256;1;1M", K(KeyUnknown)},
      // bracketed paste, bytes kept raw
      {"\x1b[200~abc\x1b[201~", PasteKey("abc")},
      {"\x1b[200~\x1b[201~", PasteKey("")},
      {"\x1b[200~a\r\nb\x1b[201\x1b[201~", PasteKey("a\r\nb\x1b[201")},
      {"\x1b[200~\xff\xfe\x1b[A\x1b[201~", PasteKey("\xff\xfe\x1b[A")},
      // a terminal's reply that came after its query gave up is one unknown key
      {"\x1b]11;rgb:ffff/ffff/ffff\x07", K(KeyUnknown)},
      {"\x1b]11;rgb:0000/0000/0000\x1b\\", K(KeyUnknown)},
  };
  for (const auto& c : cases) {
    // No pauses are set, so a time-out comes only at the end of the bytes. That is what makes the
    // single-byte ESC case an Escape key.
    FakeInput in{c.bytes};
    Reader r = in.reader();
    auto k = r.Read();
    // ASSERT rather than EXPECT, because the lines below dereference k.
    ASSERT_TRUE(k.has_value()) << Show(c.bytes);
    EXPECT_EQ(*k, c.want) << Show(c.bytes) << " gave kind " << k->Kind << " rune " << uint32_t(k->Rune)
                          << " ctrl " << k->Ctrl << " alt " << k->Alt << " shift " << k->Shift
                          << " super " << k->Super;
    // An unread tail would reach the program as extra typed keys, so even sequences that give
    // KeyUnknown must be consumed whole.
    EXPECT_EQ(in.pos, c.bytes.size()) << "not every byte of " << Show(c.bytes) << " was consumed";
  }
}

// The names key bindings compare against, from the bytes a terminal sends.
TEST(KeyName, NamesOfTypedKeys) {
  struct Case {
    std::string bytes;
    // Different byte forms of one chord share a name: a zero byte and ESC [ 32;5u are both ctrl+@.
    // Line feed is read as Enter with Ctrl, yet its name is ctrl+j, and a paste is named without
    // its text.
    std::string want;
  } cases[] = {
      {"a", "a"},
      {" ", " "},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\x1bx", "alt+x"},
      {"\x1b" "b", "alt+left"},
      {"\r", "enter"},
      {"\n", "ctrl+j"},
      {"\x1b[13;2u", "shift+enter"},
      {"\x1b", "esc"},
      {"\x1b[27;2u", "shift+esc"},
      {"\x1b[27;5u", "ctrl+esc"},
      {"\t", "tab"},
      {"\x1b[Z", "shift+tab"},
      {"\x7f", "backspace"},
      {"\x1b[A", "up"},
      {"\x1b[B", "down"},
      {"\x1b[1;5C", "ctrl+right"},
      {"\x1b[1;5D", "ctrl+left"},
      {"\x1b[1;2A", "shift+up"},
      {"\x1b[5~", "pgup"},
      {"\x1b[6~", "pgdown"},
      {"\x1b[H", "home"},
      {"\x1b[F", "end"},
      {"\x1b[3~", "delete"},
      {"\x03", "ctrl+c"},
      {"\x16", "ctrl+v"},
      {std::string(1, '\0'), "ctrl+@"},
      {"\x1b[32;5u", "ctrl+@"},
      {"\x18", "ctrl+x"},
      {"\x19", "ctrl+y"},
      {"\x13", "ctrl+s"},
      {"\x1b[49;5u", "ctrl+1"},
      {"\x1b\x18", "alt+ctrl+x"},
      {"\x1b[200~q\x1b[201~", "paste"},
      {"\x1b[<0;1;1M", "mouse"},
      {"\x1b[P", "unknown"},
  };
  for (const auto& c : cases) {
    FakeInput in{c.bytes};
    Reader r = in.reader();
    auto k = r.Read();
    ASSERT_TRUE(k.has_value()) << Show(c.bytes);
    EXPECT_EQ(KeyName(*k), c.want) << Show(c.bytes);
  }
}

TEST(KeyReader, ConsumesOneKeyAtATime) {
  // The literal is split after \x1b because a hex escape takes as many hex digits as follow, so
  // the b would become part of the number. The final lower-case m marks a release.
  FakeInput in{"a\x1b[1;2A\x1b" "bz\x1b[200~p\x1b[201~\x1b[<65;1;1m"};
  Reader r = in.reader();
  const Key want[] = {R('a'),         Shift(K(KeyUp)), Alt(K(KeyLeft)),
                      R('z'),         PasteKey("p"),
                      MouseKey(KeyWheelDown, 0, 0, MouseAction::Release, MouseButton::WheelDown)};
  for (const Key& w : want) {
    auto k = r.Read();
    ASSERT_TRUE(k.has_value());
    // One Reader serves the whole sequence, so a key that took a byte too many or too few would
    // spoil the next comparison.
    EXPECT_EQ(*k, w);
  }
  // With the bytes used up, the error of the blocking read must come through with its text
  // unchanged.
  auto end = r.Read();
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().Text(), "EOF");
}

TEST(KeyReader, LoneEscapeWaitsForTheTimedRead) {
  // ESC, a pause, then x: two keys.
  FakeInput in{"\x1bx", {1}};
  Reader r = in.reader();
  EXPECT_EQ(*r.Read(), K(KeyEscape));
  EXPECT_EQ(*r.Read(), R('x'));
  // One timed read for two keys: a plain character such as x must not cause another.
  EXPECT_EQ(in.peeks, 1);
}

TEST(KeyReader, ErrorsEndTheKeyExceptAfterEscapeAndInsidePaste) {
  {
    // Once ESC [ has been seen, the sequence needs a final byte; the end of input before it is an
    // error, not a shortened key.
    FakeInput in{"\x1b[1;"};  // input ends inside a CSI sequence
    Reader r = in.reader();
    EXPECT_FALSE(r.Read().has_value());
  }
  {
    FakeInput in{"\xe2\x82"};  // inside a UTF-8 sequence
    Reader r = in.reader();
    EXPECT_FALSE(r.Read().has_value());
  }
  {
    // ESC O needs a third byte, so the end here is an error, whereas ESC with nothing after it is
    // a key.
    FakeInput in{"\x1bO"};
    Reader r = in.reader();
    EXPECT_FALSE(r.Read().has_value());
  }
  {
    // The timed read fails: a lone Escape, no error.
    Reader r = NewReaderWithPeek([]() -> base::Result<unsigned char> { return 0x1b; },
                                 [](Duration) -> base::Result<std::optional<unsigned char>> {
                                   // This is a real error, not the empty optional of a time-out,
                                   // and Read must treat both alike after ESC.
                                   return base::Fail("closed");
                                 });
    auto k = r.Read();
    ASSERT_TRUE(k.has_value());
    EXPECT_EQ(*k, K(KeyEscape));
  }
  {
    // Input ends inside a paste: what had left the six-byte window is the paste.
    FakeInput in{"\x1b[200~abcdefghij"};
    Reader r = in.reader();
    auto k = r.Read();
    ASSERT_TRUE(k.has_value());
    // The end marker ESC [ 201 ~ is six bytes long, so the last six bytes are held back as its
    // possible start. Of ten letters, efghij are still held when input ends, which leaves abcd.
    EXPECT_EQ(*k, PasteKey("abcd"));
  }
}

TEST(KeyReader, WithoutTimedReadEscapeBlocksForTheNextByte) {
  // With no timed read there are no time-outs, so ESC always joins the byte after it. The second
  // pair ends the input right after the bracket.
  std::string bytes = "\x1bx\x1b]";
  size_t pos = 0;
  Reader r = NewReaderWithPeek(
      [&]() -> base::Result<unsigned char> {
        if (pos >= bytes.size()) return base::Fail("EOF");
        return static_cast<unsigned char>(bytes[pos++]);
      },
      nullptr);
  EXPECT_EQ(*r.Read(), Alt(R('x')));
  // Whether a terminal reply follows the bracket cannot be checked without a timed read, so the
  // key is given at once instead of failing at the end of input.
  EXPECT_EQ(*r.Read(), Alt(R(']')));
  EXPECT_FALSE(r.Read().has_value());
}

TEST(KeyReader, LateReplyIsNeverTypedIntoThePrompt) {
  // The background answer arrives after the query gave up, then the user types "hi".
  FakeInput in{"\x1b]11;rgb:1e1e/1e1e/2e2e\x07hi"};
  Reader r = in.reader();
  Editor e = NewEditor("");
  for (;;) {
    auto k = r.Read();
    // The loop ends on the error at the end of input, after the reply and both letters have been
    // read.
    if (!k) break;
    // The unknown key made from the reply is passed to the editor too, so the test covers both
    // halves: the reader swallows the reply, and the editor inserts nothing for that key.
    e.HandleKey(*k);
  }
  EXPECT_EQ(e.Value(), "hi");
}

TEST(KeyReader, AltBracketAloneIsStillAKey) {
  // ESC ] with nothing close behind it is Alt+], and a reply cut by a pause ends there.
  FakeInput in{"\x1b]\x1b]11;rgb:1e1e/1e1e/2e2eq", {2, 25}};
  Reader r = in.reader();
  EXPECT_EQ(*r.Read(), Alt(R(']')));
  EXPECT_EQ(*r.Read(), K(KeyUnknown));
  EXPECT_EQ(*r.Read(), R('q'));
}

}  // namespace
}  // namespace pellix::tui
