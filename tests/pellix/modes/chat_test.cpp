/*
 * Checks how a session's state becomes chat rows, a bottom block and a scroll offset. Some tests
 * set fields under the session's mutex and call the Locked builders directly; others start the
 * session, move its time with Advance and read the drawn screen. Those that go on to draw or
 * advance set their fields in an inner block, so that the lock is released first.
 */
#include <gtest/gtest.h>

#include "harness.h"
#include "pellix/modes/interactive.h"
#include "pellix/modes/text.h"
#include "support/scoped_env.h"

namespace pellix::modes {
namespace {

using namespace testing;

// Strips the colour and style sequences, so the tests compare text alone.
std::vector<std::string> plain(const std::vector<std::string>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(stripANSIBytes(r));
  return out;
}

// Chat lines for a width, built as a frame would.
std::vector<std::string> chatOf(Interactive& s, int width) {
  // Takes the lock itself, so callers set their fields in a block that ends before this call.
  std::lock_guard lk(s.mu);
  return plain(s.cachedChatLocked(width));
}

TEST(ChatBuild, StatusLineIsCutAtAWholeCharacter) {
  Session t(loggedIn());
  {
    std::lock_guard lk(t.s->mu);
    // "✓ " is 4 bytes; 73 more ASCII bytes end at byte 77, then a 3-byte character straddles it.
    t.s->statusOK = std::string(72, 'a') + "é" + std::string(30, 'b');
  }
  auto chat = chatOf(*t.s, 80);
  ASSERT_FALSE(chat.empty());
  // The limit counts bytes: 80 less 3 for the dots leaves 77. The mark with its space and the 72
  // letters take 76, and the two-byte é would end at 78, so it is left out whole and the line has
  // 79 bytes.
  EXPECT_EQ(chat.back(), "✓ " + std::string(72, 'a') + "...");
  {
    std::lock_guard lk(t.s->mu);
    t.s->statusOK = std::string(100, 'a');
  }
  chat = chatOf(*t.s, 80);
  // With one-byte letters the cut uses all the room: 4 + 73 + 3 = 80.
  EXPECT_EQ(chat.back().size(), 80u);
  EXPECT_EQ(chat.back(), "✓ " + std::string(73, 'a') + "...");
}

TEST(ChatBuild, HiddenImageNoteAloneShowsTheWelcomeBanner) {
  InteractiveConfig cfg;
  cfg.Theme = tui::DarkTheme();
  // The transcript is not empty, but its only message is a note that is not shown, so the chat
  // must look like that of a new session.
  cfg.Agent = agentWith({textMessage(provider::kRoleUser, "Tool output included the following image content:")});
  Session t(std::move(cfg));
  const auto chat = chatOf(*t.s, 80);
  ASSERT_GE(chat.size(), 2u);
  EXPECT_EQ(chat[0], "▌ pellix. yet another coding agent harness.");
}

TEST(ChatBuild, WelcomeDropsTheVersionAfterOnePointFiveSeconds) {
  InteractiveConfig cfg;
  cfg.Theme = tui::DarkTheme();
  cfg.Version = "9.9.9";
  Session t(std::move(cfg));
  t.s->hooks.openLogin = [](const std::string&) {};
  t.Start();
  EXPECT_NE(t.ScreenText().find("pellix (9.9.9). yet another"), std::string::npos);
  t.Advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(t.ScreenText().find("(9.9.9)"), std::string::npos);
  EXPECT_NE(t.ScreenText().find("pellix. yet another"), std::string::npos);
}

// A gate is the length the streamed text must reach before its tool call is shown. With 100
// characters streamed, a gate of 120 or 101 holds the call back, while 100 and 0 let it through.
TEST(ChatBuild, ToolCallsWaitForTheirGate) {
  Session t(loggedIn());
  std::lock_guard lk(t.s->mu);
  t.s->busy = true;
  t.s->streaming = std::string(100, 'x');
  for (const char* id : {"a", "b"}) {
    t.s->toolOrder.push_back(id);
    t.s->toolCalls[id] = tui::ToolCallView{.ID = id, .Name = "bash", .Args = std::string("cmd-") + id};
  }
  t.s->toolGate["a"] = 120;
  t.s->buildChatLocked(80);
  // No gate is set for b yet, but it is not shown either while a, which comes before it in
  // toolOrder, waits.
  EXPECT_TRUE(t.s->view.ToolCalls.empty());
  t.s->toolGate["a"] = 100;
  t.s->toolGate["b"] = 101;
  t.s->buildChatLocked(80);
  ASSERT_EQ(t.s->view.ToolCalls.size(), 1u);
  EXPECT_EQ(t.s->view.ToolCalls[0].ID, "a");
  t.s->toolGate["b"] = 0;
  t.s->buildChatLocked(80);
  EXPECT_EQ(t.s->view.ToolCalls.size(), 2u);
}

TEST(ChatBuild, StreamedTextIsDrawnOnceWhenTheReplyArrived) {
  auto agent = agentWith({textMessage(provider::kRoleUser, "q"), textMessage(provider::kRoleAssistant, "the answer")});
  InteractiveConfig cfg = loggedIn();
  cfg.Agent = agent;
  Session t(std::move(cfg));
  std::lock_guard lk(t.s->mu);
  t.s->streamOn = true;
  t.s->streaming = "the answer";
  t.s->buildChatLocked(80);
  // The streamed text equals the reply already in the transcript, so drawing both would show the
  // answer twice.
  EXPECT_FALSE(t.s->view.StreamingActive);
  // While the pacer still reveals it, the reply is drawn from the streamed text alone.
  t.s->streaming = "the ans";
  t.s->streamFlushPending = true;
  t.s->buildChatLocked(80);
  // Only the question is left in Messages; the finished reply is held back until the streamed text
  // has caught up.
  EXPECT_EQ(t.s->view.Messages.size(), 1u);
  EXPECT_TRUE(t.s->view.StreamingActive);
}

TEST(ChatCache, ReusedOnlyWhileNothingChanges) {
  Session t(loggedIn(4));
  std::lock_guard lk(t.s->mu);
  const auto first = t.s->cachedChatLocked(80);
  EXPECT_TRUE(t.s->chatCacheValid);
  t.s->view.Messages.clear();  // a rebuild would put them back; a cache hit leaves them alone
  EXPECT_EQ(t.s->cachedChatLocked(80), first);
  EXPECT_TRUE(t.s->view.Messages.empty());
  t.s->statusErr = "boom";
  // Nothing tells the cache about the new status, so the lookup itself has to notice the change.
  EXPECT_NE(t.s->cachedChatLocked(80), first);
  t.s->busy = true;
  t.s->cachedChatLocked(80);
  // While the session is busy the rows are built but not kept for reuse.
  EXPECT_FALSE(t.s->chatCacheValid);
}

TEST(BottomBlock, QueuedPromptsAndHint) {
  // Unset so that the key named in the hint does not depend on the terminal the tests run in.
  talmo::testsupport::ScopedEnv env("TERM_PROGRAM", std::nullopt);
  Session t(loggedIn());
  {
    std::lock_guard lk(t.s->mu);
    // The line break in the second prompt is drawn as ↩, which keeps a queued prompt on one row.
    t.s->queued = {"first prompt", "second\nprompt"};
  }
  t.Start();
  const std::string screen = t.ScreenText();
  EXPECT_NE(screen.find("\n\n  sliding in: first prompt\n  sliding in: second ↩ prompt\n  Press Option+↑ to slide back into input\n"),
            std::string::npos)
      << screen;
}

TEST(BottomBlock, WorkingLinePlacement) {
  struct Case {
    std::string status, working, style;
    bool separateLine;
  };
  // Either position set to "below_input" gives the working text a row of its own; with both empty
  // it is drawn within another row.
  const Case cases[] = {
      {"", "", "", false},
      {"below_input", "", "lines", true},
      {"", "below_input", "", true},
  };
  for (const auto& c : cases) {
    InteractiveConfig cfg = loggedIn();
    // A single message leaves no choice of wording, so the expected row is fixed.
    cfg.Theme.SpinnerMessages = {"thinking"};
    cfg.TUIStatusPosition = c.status;
    cfg.TUIWorkingPosition = c.working;
    cfg.TUIInputStyle = c.style;
    Session t(std::move(cfg));
    {
      std::lock_guard lk(t.s->mu);
      t.s->busy = true;
    }
    t.Start();
    const auto screen = t.Screen();
    // Compares the whole row, which is what tells a line of its own from the same text inside a
    // longer row. The search in ScreenText below accepts both.
    const auto line = std::find_if(screen.begin(), screen.end(), [](const std::string& r) { return r == "  ⠋ thinking - 0s"; });
    EXPECT_EQ(line != screen.end(), c.separateLine) << c.status << "/" << c.working;
    EXPECT_NE(t.ScreenText().find("⠋ thinking - 0s"), std::string::npos);
    if (c.style == "lines" && line != screen.end()) {
      // The working line above the framed editor keeps one empty row between them.
      EXPECT_EQ(*(line + 1), "");
      EXPECT_TRUE((line + 2)->starts_with("─"));
    }
  }
}

TEST(BottomBlock, SwarmConsoleHidesEditorAndStatus) {
  Session t(loggedIn());
  FakeDialog swarm("swarm");
  swarm.active = true;
  t.s->SetDialog(DialogSlot::Swarm, &swarm, {});
  t.Start();
  const auto screen = t.Screen();
  auto it = std::find_if(screen.begin(), screen.end(), [](const std::string& r) { return r.starts_with("── swarm"); });
  ASSERT_NE(it, screen.end());
  // Header, padding, body, padding, rule, then only the renderer's closing row.
  EXPECT_EQ(screen.end() - it, 6);
}

TEST(StreamPacer, RevealsSixCodePointsPerTickThenEnds) {
  Session t(loggedIn());
  t.Start();
  {
    std::lock_guard lk(t.s->mu);
    t.s->streamOn = true;
    // Thirteen code points, revealed as 6, 6 and 1. The pending text is held as code points, so é
    // and ö count once each although they take two bytes in the streamed string.
    t.s->streamPending = U"héllo wörld!!";
    t.s->toolGate["x"] = 40;
  }
  const auto streamed = [&] {
    std::lock_guard lk(t.s->mu);
    return t.s->streaming;
  };
  t.Advance(std::chrono::milliseconds(16));
  EXPECT_EQ(streamed(), "héllo ");
  t.Advance(std::chrono::milliseconds(16));
  EXPECT_EQ(streamed(), "héllo wörld!");
  {
    std::lock_guard lk(t.s->mu);
    // The end of the stream is announced while one character is still pending. The next tick must
    // reveal it, and only the tick after that ends the stream.
    t.s->streamFlushPending = true;
  }
  t.Advance(std::chrono::milliseconds(16));
  EXPECT_EQ(streamed(), "héllo wörld!!");
  t.Advance(std::chrono::milliseconds(16));
  std::lock_guard lk(t.s->mu);
  EXPECT_EQ(t.s->streaming, "");
  EXPECT_FALSE(t.s->streamOn);
  EXPECT_FALSE(t.s->streamFlushPending);
  // The gate of 40 was never reached by 13 characters. Ending the stream sets it to 0, or the tool
  // call would stay hidden.
  EXPECT_EQ(t.s->toolGate["x"], 0);
}

// The chat length and chat rows the last frame saw, and the offset.
struct ScrollState {
  int len, rows, offset;
};
// Reads the three values under one lock, so they belong together.
ScrollState scrollState(Interactive& s) {
  std::lock_guard lk(s.mu);
  return {s.prevChatLen, s.prevChatRows, s.scrollOffset};
}

TEST(Scroll, AnchorsTheLinesInView) {
  auto agent = agentWith(conversation(40));
  InteractiveConfig cfg = loggedIn();
  cfg.Agent = agent;
  Session t(std::move(cfg), 60, 20);
  t.Start();
  t.s->scrollBy(5);
  // Waits until the scroll has been handled; the offset read next could otherwise be the old one.
  t.s->WaitIdle();
  const ScrollState before = scrollState(*t.s);
  ASSERT_EQ(before.offset, 5);

  // Text added below keeps the same lines in view.
  auto more = agent->Messages();
  more.push_back(textMessage(provider::kRoleUser, "one more"));
  agent->SetMessages(more);
  t.Advance(std::chrono::milliseconds(20));
  t.Redraw();
  const ScrollState added = scrollState(*t.s);
  ASSERT_GT(added.len, before.len);
  // The offset counts lines up from the bottom, so the top line in view is length - offset - rows.
  // If 3 lines are added, the offset must go from 5 to 8 to keep that line in place.
  EXPECT_EQ(added.offset, 5 + (added.len - before.len));

  // A taller bottom block (a queued prompt) takes rows from the chat area: still anchored.
  {
    std::lock_guard lk(t.s->mu);
    t.s->queued = {"later"};
  }
  t.Advance(std::chrono::milliseconds(20));
  t.Redraw();
  const ScrollState taller = scrollState(*t.s);
  ASSERT_LT(taller.rows, added.rows);
  // The same sum with fewer rows: each row the chat area loses is added to the offset, so the top
  // line in view does not move.
  EXPECT_EQ(taller.offset, added.offset + (added.rows - taller.rows));

  // Back to the bottom: no anchoring on the next frame.
  t.s->scrollToBottom();
  t.s->WaitIdle();
  t.Advance(std::chrono::milliseconds(20));
  EXPECT_EQ(scrollState(*t.s).offset, 0);
}

TEST(Scroll, TopOfATailLimitedTranscriptLoadsEightyMore) {
  auto agent = agentWith(conversation(200));
  InteractiveConfig cfg = loggedIn();
  cfg.Agent = agent;
  Session t(std::move(cfg), 60, 20);
  ASSERT_EQ(t.s->view.TailLimit, 80);
  t.Start();
  const int len = scrollState(*t.s).len;
  // Far more than the transcript has, so the offset is held at its top, which is what asks for
  // older messages.
  t.s->scrollBy(100000);
  t.s->WaitIdle();
  t.Advance(std::chrono::milliseconds(20));
  std::lock_guard lk(t.s->mu);
  EXPECT_EQ(t.s->view.TailLimit, 160);
  // The offset grew with the lines loaded above, so the view stays where it was.
  EXPECT_GT(t.s->prevChatLen, len);
  // Length less rows is the largest offset, the one with the first loaded line at the top.
  EXPECT_EQ(t.s->scrollOffset, t.s->prevChatLen - t.s->prevChatRows);
}

TEST(Scroll, ChatPageAndCtrlCArming) {
  Session t(loggedIn(), 80, 8);
  // On 30 rows the page is 24, six less than the height. The same sum would give 2 on 8 rows, but
  // the page is still 4 there.
  EXPECT_EQ(t.s->chatPage(), 4);
  t.term.SetSize(80, 30, false);
  EXPECT_EQ(t.s->chatPage(), 24);
  EXPECT_FALSE(t.s->ctrlCExitArmed());
  t.s->armCtrlCExit();
  EXPECT_TRUE(t.s->ctrlCExitArmed());
  t.clock.Advance(std::chrono::seconds(2));
  // The two seconds include their last instant; one nanosecond more ends the arming.
  EXPECT_TRUE(t.s->ctrlCExitArmed());
  t.clock.Advance(std::chrono::nanoseconds(1));
  EXPECT_FALSE(t.s->ctrlCExitArmed());
}

// The @ itself stays and the text after it goes, up to the end of the input. Only the last @
// counts, so "@a and @b/c" keeps its first mention, and a text without one is left as it is.
TEST(FileSuggestQuery, DropsWhatFollowsTheLastAt) {
  Session t(loggedIn());
  struct Case {
    std::string in, want;
  };
  for (const Case& c : {Case{"look at @src/ma", "look at @"}, Case{"@a and @b/c", "@a and @"}, Case{"no at", "no at"},
                        Case{"line\n@x", "line\n@"}}) {
    t.s->ed.SetValue(c.in);
    t.s->clearFileSuggestQuery();
    EXPECT_EQ(t.s->ed.Value(), c.want);
  }
}

}  // namespace
}  // namespace pellix::modes
