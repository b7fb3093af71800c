/*
 * Exercises a Terminal from both sides, with no real terminal or child process behind it. What the
 * user does goes in through FeedKey, Feed and Resize, and what the harness prints goes in through
 * Write. The tests read the input queue back byte by byte and look at the drawn rows as plain
 * text. The two directions meet in Write, since a query in the output puts its reply on the same
 * input queue that keys use. For that reason the tests empty the queue between steps.
 */
#include "pellixembed/terminal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pellix/tui/styled.h"

namespace talmo::pellixembed {
namespace {

using pellix::tui::Key;
namespace tui = pellix::tui;

// Every byte the harness side can read now, without waiting.
std::string Drain(Terminal& t) {
  // The loop relies on PeekByteTimeout taking the byte it returns off the queue; otherwise it
  // would never end. An error and an empty result both stop it, so "" does not tell a closed
  // terminal from an idle one.
  std::string out;
  for (;;) {
    auto b = t.PeekByteTimeout(tui::Duration::zero());
    if (!b || !*b) return out;
    out += static_cast<char>(**b);
  }
}

// Screen row y as plain text.
std::string Row(Terminal& t, size_t y) {
  const auto lines = t.Lines("#ffffff", "#000000");
  // A row that is not there gives "", so a caller's substr(0, n) fails its comparison instead of
  // throwing.
  return y < lines.size() ? tui::stripANSI(lines[y]) : "";
}

Key Rune(char32_t r, bool alt = false) { return Key{.Kind = tui::KeyRune, .Rune = r, .Alt = alt}; }
Key Kind(tui::KeyKind k, bool alt = false) { return Key{.Kind = k, .Alt = alt}; }

TEST(PaneTerminal, FeedKeyEncodesTheFrameworkKeys) {
  struct Case {
    const char* name;
    Key key;
    std::string bytes;
  };
  // Alt puts an ESC before the key's bytes, but arrows and Esc ignore it. Ctrl keeps the low five
  // bits of the character: 'x' is 0x78 and gives 0x18, '_' is 0x5f and gives 0x1f. Ctrl+@ gives a
  // zero byte, which is why the expected value is built with a length; a literal would end at the
  // zero and compare as empty.
  const Case cases[] = {
      {"typed", Rune(U'x'), "x"},
      {"typed wide", Rune(U'é'), "\xc3\xa9"},
      {"space", Rune(U' '), " "},
      {"paste", Key{.Kind = tui::KeyPaste, .Paste = "a b"}, "a b"},
      {"alt typed", Rune(U'x', true), "\x1b" "x"},
      {"alt nothing typed", Key{.Kind = tui::KeyPaste, .Alt = true}, "\x1b"},
      {"up", Kind(tui::KeyUp), "\x1b[A"},
      {"down", Kind(tui::KeyDown), "\x1b[B"},
      {"right", Kind(tui::KeyRight), "\x1b[C"},
      {"left", Kind(tui::KeyLeft), "\x1b[D"},
      {"alt up", Kind(tui::KeyUp, true), "\x1b[A"},
      {"shift+tab", Kind(tui::KeyShiftTab), "\x1b[Z"},
      {"home", Kind(tui::KeyHome), "\x1b[H"},
      {"end", Kind(tui::KeyEnd), "\x1b[F"},
      {"pgup", Kind(tui::KeyPageUp), "\x1b[5~"},
      {"pgdown", Kind(tui::KeyPageDown), "\x1b[6~"},
      {"delete", Kind(tui::KeyDelete), "\x1b[3~"},
      {"tab", Kind(tui::KeyTab), "\t"},
      {"enter", Kind(tui::KeyEnter), "\r"},
      {"alt enter", Kind(tui::KeyEnter, true), "\x1b\r"},
      {"esc", Kind(tui::KeyEscape), "\x1b"},
      {"alt esc", Kind(tui::KeyEscape, true), "\x1b"},
      {"backspace", Kind(tui::KeyBackspace), "\x7f"},
      {"alt backspace", Kind(tui::KeyBackspace, true), "\x1b\x7f"},
      {"ctrl+c", Kind(tui::KeyCtrlC), "\x03"},
      {"ctrl+v", Kind(tui::KeyCtrlV), "\x16"},
      {"ctrl+@", Key{.Kind = tui::KeyCtrlRune, .Rune = U'@'}, std::string(1, '\0')},
      {"ctrl+x", Key{.Kind = tui::KeyCtrlRune, .Rune = U'x'}, "\x18"},
      {"ctrl+_", Key{.Kind = tui::KeyCtrlRune, .Rune = U'_'}, "\x1f"},
      {"alt ctrl+x", Key{.Kind = tui::KeyCtrlRune, .Rune = U'x', .Alt = true}, "\x1b\x18"},
      {"ctrl+up", Key{.Kind = tui::KeyUp, .Ctrl = true}, ""},
      {"ctrl+pgup", Key{.Kind = tui::KeyPageUp, .Ctrl = true}, ""},
      {"insert or f1", Kind(tui::KeyUnknown), ""},
      {"alt insert", Kind(tui::KeyUnknown, true), ""},
      {"mouse", Kind(tui::KeyMouse), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new terminal for each case keeps leftover bytes and keyboard modes out of the next one.
    Terminal t(80, 24, nullptr);
    t.FeedKey(c.key);
    EXPECT_EQ(Drain(t), c.bytes);
  }
}

// Once the harness asks for the keyboard protocol, typed text, Enter and Esc follow it; arrows
// keep their plain form.
TEST(PaneTerminal, FeedKeyFollowsTheKeyboardProtocol) {
  Terminal t(80, 24, nullptr);
  // The flags value 9 is 1 + 8, and the 8 asks for every key as an escape sequence. So even a
  // plain 'a' arrives as its code point, 97, and Enter and Esc as 13 and 27.
  ASSERT_TRUE(t.Write("\x1b[>9u").has_value());
  (void)Drain(t);
  t.FeedKey(Rune(U'a'));
  EXPECT_EQ(Drain(t), "\x1b[97u");
  t.FeedKey(Kind(tui::KeyEnter));
  EXPECT_EQ(Drain(t), "\x1b[13u");
  t.FeedKey(Kind(tui::KeyEscape));
  EXPECT_EQ(Drain(t), "\x1b[27u");
  t.FeedKey(Kind(tui::KeyUp));
  EXPECT_EQ(Drain(t), "\x1b[A");
}

TEST(PaneTerminal, WritesDrawAndRepliesComeBackAsInput) {
  int notified = 0;
  Terminal t(20, 3, [&] { ++notified; });
  // Six bytes are two letters and a four-byte cursor query. After "hi" the cursor stands in row 1,
  // column 3, hence the reply 1;3.
  auto n = t.Write("hi\x1b[6n");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 6u);
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(Drain(t), "\x1b[1;3R");
  EXPECT_EQ(Row(t, 0).substr(0, 2), "hi");
  // An empty write parses nothing but still notifies.
  ASSERT_TRUE(t.Write("").has_value());
  EXPECT_EQ(notified, 2);
  EXPECT_EQ(Drain(t), "");
}

TEST(PaneTerminal, ResizeRunsCallbacksOnlyOnAChange) {
  int notified = 0;
  // Sizes below one are raised to one, so 0 by -3 becomes 1 by 1 and the Resize(1, 1) further down
  // is no change.
  Terminal t(0, -3, [&] { ++notified; });
  EXPECT_EQ(t.Size(), (tui::TermSize{1, 1}));
  std::vector<tui::TermSize> seen;
  // The callback reads Size itself, so the new size must be in place before callbacks run.
  t.OnResize([&] { seen.push_back(t.Size()); });
  t.OnResize(nullptr);
  t.Resize(1, 1);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(notified, 0);
  t.Resize(30, 0);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (tui::TermSize{30, 1}));
  EXPECT_EQ(notified, 1);
}

TEST(PaneTerminal, FeedDropsWhatDoesNotFit) {
  Terminal t(10, 2, nullptr);
  // The first call alone overfills the queue. What is already queued stays and the newcomer is
  // lost, so 'b' must not show up.
  t.Feed(std::string(70000, 'a'));
  t.Feed("b");
  const std::string got = Drain(t);
  EXPECT_EQ(got.size(), kInputCapacity);
  EXPECT_EQ(got.find('b'), std::string::npos);
}

TEST(PaneTerminal, CloseEndsInputAndWritesButKeepsTheScreen) {
  std::atomic<int> notified = 0;
  Terminal t(10, 2, [&] { ++notified; });
  ASSERT_TRUE(t.Write("kept").has_value());
  t.Feed("queued");
  // Close may come before or after this thread has taken the queued bytes, so only the final EOF
  // is checked. ReadByte has to wake on Close, or the join would hang.
  std::thread reader([&] {
    std::string got;
    for (;;) {
      auto b = t.ReadByte();
      if (!b) {
        EXPECT_EQ(b.error().Text(), "EOF");
        break;
      }
    }
  });
  t.Close();
  t.Close();
  reader.join();
  auto w = t.Write("x");
  ASSERT_FALSE(w.has_value());
  // The count is still that of the first Write: neither Close nor the refused Write notifies.
  EXPECT_EQ(notified, 1);
  auto peek = t.PeekByteTimeout(tui::Duration::zero());
  ASSERT_FALSE(peek.has_value());
  EXPECT_EQ(peek.error().Text(), "EOF");
  t.Feed("more");
  EXPECT_EQ(Row(t, 0).substr(0, 4), "kept");
  t.Resize(12, 3);
  EXPECT_EQ(t.Size(), (tui::TermSize{12, 3}));
}

TEST(PaneTerminal, ScrollbackKeepsRowsThatLeftTheScreen) {
  Terminal t(10, 2, nullptr);
  // Three lines on two rows push out only "one". ScrollbackLines returns that row followed by the
  // screen, oldest first, so 1 + 2 = 3 rows.
  ASSERT_TRUE(t.Write("one\r\ntwo\r\nthree").has_value());
  EXPECT_EQ(t.ScrollbackHeight(), 1);
  const auto all = t.ScrollbackLines("#ffffff", "#000000");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(tui::stripANSI(all[0]).substr(0, 3), "one");
  EXPECT_EQ(tui::stripANSI(all[2]).substr(0, 5), "three");
}

}  // namespace
}  // namespace talmo::pellixembed
