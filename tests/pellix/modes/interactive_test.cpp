/*
 * Drives whole interactive sessions on a fake terminal and checks the bytes written, the rows
 * drawn, the number of frames and where keys go. A typical test builds a config, sets dialogs or
 * hooks, starts the session on its own thread, then feeds keys or moves the clock and looks at the
 * result. The harness waits for the session to go idle after each such step, which makes frame
 * counts exact. Session fields that its loop also uses are touched under the session's lock, and
 * that lock is released before the screen is read.
 */
#include "pellix/modes/interactive.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "pellix/modes/text.h"
#include "pellix/tui/styled.h"
#include "harness.h"
#include "scripted_client.h"
#include "support/scoped_env.h"

namespace pellix::modes {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Checks the exact bytes at both ends of a session. The indexes count from the front for setup and
// from the back for restore, because the frames drawn in between vary.
TEST(InteractiveRun, SetupAndRestoreBytes) {
  // A terminal that draws images with the kitty protocol: its images are deleted on the way in
  // and out.
  talmo::testsupport::ScopedEnv env("PELLIX_INLINE_IMAGES", "kitty");
  InteractiveConfig cfg = loggedIn();
  cfg.CWD = "/work/a b";
  Session t(std::move(cfg));
  auto waiting = std::make_shared<confirmRequest>();
  t.Start();
  // Nobody answers this request, so the reply read at the end can only come from the session
  // closing.
  t.s->confirmDialog.Enqueue(waiting);
  const size_t drawn = t.Screen().size();
  // The row under the last one drawn has to fit on the 24-row screen for the final cursor move to
  // be checked.
  ASSERT_LT(drawn, 24u);
  t.Stop();
  const auto writes = t.term.Writes();
  // Three setup writes, at least one frame and two closing writes make six.
  ASSERT_GE(writes.size(), 6u);
  EXPECT_EQ(writes[0],
            "\x1b[?2004h\x1b[>1u\x1b[>4;2m\x1b[r\x1b_Ga=d\x1b\\\x1b[2J\x1b[3J\x1b[1;1H");
  EXPECT_EQ(writes[1], tui::ReportCWD("/work/a b"));
  EXPECT_TRUE(writes[1].starts_with("\x1b]7;file://"));
  // The blank in the path is percent-encoded.
  EXPECT_TRUE(writes[1].ends_with("/work/a%20b\x07"));
  EXPECT_EQ(writes[2], "\x1b]12;rgb:ff/ff/ff\x07\x1b[1 q");
  // The literals are split after the escape byte because a hex escape takes every hex digit that
  // follows, so a 7 or 8 written directly behind it would become part of the same escape.
  EXPECT_EQ(writes[writes.size() - 2],
            "\x1b" "7\x1b[r\x1b" "8\x1b_Ga=d\x1b\\\x1b[<u\x1b[>4m\x1b[?2004l\x1b]112\x07\x1b[0 q\x1b[?25h");
  // Then the cursor goes to the start of the line under the last row drawn, for the shell.
  EXPECT_EQ(writes.back(), tui::MoveTo(static_cast<int>(drawn), 1) + "\r\n");
  // Raw mode ends after the restore bytes; pending confirmations are withdrawn last.
  const auto ev = t.term.Events();
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev.front(), "raw");
  EXPECT_EQ(ev.back(), "restore");
  EXPECT_EQ(waiting->resp->TryReceive()->reason, "session closed");
  // Ending through the context is reported as an error, unlike ending with Ctrl+C, which gives a
  // plain success.
  ASSERT_FALSE(t.result.has_value());
  EXPECT_NE(t.result.error().message().find("cancel"), std::string::npos);
}

// Run is called on the test's own thread since it returns at once on this failure. The runner
// never starts, so the harness destructor has nothing to stop. Pending confirmations must still be
// answered, though no setup byte was written.
TEST(InteractiveRun, RawModeFailureWritesNothing) {
  Session t(loggedIn());
  t.term.failRaw = true;
  auto waiting = std::make_shared<confirmRequest>();
  t.s->confirmDialog.Enqueue(waiting);
  auto r = t.s->Run(t.ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "raw mode: not a terminal");
  EXPECT_TRUE(t.term.Writes().empty());
  EXPECT_EQ(waiting->resp->TryReceive()->reason, "session closed");
}

// Frames are at least 16 ms apart. Both requests come at 5 ms and share one pending frame: at 15
// ms it is still held, at 16 ms it is drawn, and no second frame follows.
TEST(InteractiveRun, TwoRequestsInsideTheWindowGiveOneFrameAtSixteenMs) {
  Session t(loggedIn());
  t.Start();
  ASSERT_EQ(t.Frames(), 1);  // the first frame
  t.Advance(5ms);
  t.s->invalidate();
  t.s->invalidate();
  t.s->WaitIdle();
  EXPECT_EQ(t.Frames(), 1);
  t.Advance(10ms);
  EXPECT_EQ(t.Frames(), 1);
  t.Advance(1ms);  // 16 ms after the first frame
  EXPECT_EQ(t.Frames(), 2);
  t.Advance(200ms);  // ticks pass; nothing animates
  EXPECT_EQ(t.Frames(), 2);
}

// Counts frames over 120 ms steps. An idle session draws nothing in 600 ms, a busy one draws once
// per step, and an animating dialog is enough by itself to bring the drawing back.
TEST(InteractiveRun, TickDrawsOnlyWhileSomethingAnimates) {
  InteractiveConfig cfg = loggedIn();
  cfg.Theme.SpinnerMessages = {"thinking"};
  Session t(std::move(cfg));
  bool dialogBusy = false;
  t.s->hooks.dialogAnimating = [&] { return dialogBusy; };
  t.Start();
  const int64_t idle = t.Frames();
  t.Advance(600ms);
  EXPECT_EQ(t.Frames(), idle);

  {
    // The loop thread reads these fields, so they change under its lock. Setting them asks for no
    // frame, which leaves the tick as the only cause of the next one.
    std::lock_guard lk(t.s->mu);
    t.s->busy = true;
    t.s->spin.Start();
  }
  t.Advance(120ms);
  EXPECT_EQ(t.Frames(), idle + 1);
  t.Advance(120ms);  // 240 ms into the wait: the fourth frame of the default spinner
  EXPECT_EQ(t.Frames(), idle + 2);
  EXPECT_NE(t.ScreenText().find("⠞ thinking - 0s"), std::string::npos) << t.ScreenText();

  {
    std::lock_guard lk(t.s->mu);
    t.s->busy = false;
  }
  t.Advance(240ms);
  EXPECT_EQ(t.Frames(), idle + 2);
  dialogBusy = true;
  t.Advance(120ms);
  EXPECT_EQ(t.Frames(), idle + 3);
}

TEST(InteractiveRun, ResizeDrawsAtOnce) {
  Session t(loggedIn());
  t.Start();
  const int64_t before = t.Frames();
  // The last argument makes the terminal call back. The clock does not move here, so the new frame
  // cannot have waited for the 16 ms window.
  t.term.SetSize(60, 20, true);
  t.s->WaitIdle();
  EXPECT_EQ(t.Frames(), before + 1);
  std::lock_guard lk(t.s->mu);
  EXPECT_EQ(t.s->rend.Cols(), 60);
}

// Resizes twice after the end: once with the session stopped but alive, when no frame may be
// added, and once with it destroyed, when the callback must not reach into it. The frame count is
// read through the session, so it comes before the reset.
TEST(InteractiveRun, ResizeAfterTheSessionIsHarmless) {
  Session t(loggedIn());
  t.Start();
  t.Stop();
  const int64_t frames = t.Frames();
  t.term.SetSize(70, 20, true);
  EXPECT_EQ(t.Frames(), frames);
  // The terminal keeps the callback past the session.
  t.s.reset();
  t.term.SetSize(60, 20, true);
}

// Both a dialog row of 200 columns and a note of 150 are wider than the screen, so the widest row
// drawn must be exactly the screen width.
TEST(InteractiveRun, EveryRowIsClippedToTheScreenWidth) {
  Session t(loggedIn(), 80, 24);
  FakeDialog d("wide");
  d.active = true;
  d.body = {std::string(200, 'x')};
  t.s->SetDialog(DialogSlot::Model, &d, {});
  {
    std::lock_guard lk(t.s->mu);
    t.s->extNotes = {std::string(150, 'n')};
  }
  t.Start();
  auto widest = [&] {
    int w = 0;
    for (const auto& row : t.Screen()) w = std::max(w, tui::visibleWidth(row));
    return w;
  };
  EXPECT_EQ(widest(), 80);
  // A terminal that shrinks without calling back still gets rows of its new width.
  t.term.SetSize(50, 24, false);
  // Moves past the 16 ms window, so that the redraw asked for next is drawn at once instead of
  // being held.
  t.Advance(20ms);
  t.Redraw();
  EXPECT_EQ(widest(), 50);
}

TEST(InteractiveRun, KeysAndDrawingFollowOneDialogOrder) {
  Session t(loggedIn());
  FakeDialog confirm("confirm tool");
  FakeDialog model("pick a model");
  std::vector<std::string> got;
  t.s->SetDialog(DialogSlot::Confirm, &confirm, [&](const tui::Key&) {
    got.push_back("confirm");
    // The dialog closes itself on its first key, so the next key has to go to the model picker.
    confirm.active = false;
    return false;
  });
  t.s->SetDialog(DialogSlot::Model, &model, [&](const tui::Key&) {
    got.push_back("model");
    return false;
  });
  model.active = true;
  t.Start();
  EXPECT_NE(t.ScreenText().find("── pick a model"), std::string::npos);

  // A confirmation arriving over the model picker is drawn and takes the keys.
  confirm.active = true;
  t.Advance(20ms);
  t.Redraw();
  EXPECT_NE(t.ScreenText().find("── confirm tool"), std::string::npos);
  EXPECT_EQ(t.ScreenText().find("── pick a model"), std::string::npos);
  t.Keys("y");
  EXPECT_EQ(got, std::vector<std::string>{"confirm"});
  // No redraw is asked for here: the key did that. It came at 20 ms, right after a frame, so the
  // next one is due at 36 ms and this step reaches 40 ms.
  t.Advance(20ms);
  EXPECT_NE(t.ScreenText().find("── pick a model"), std::string::npos);
  t.Keys("z");
  EXPECT_EQ(got, (std::vector<std::string>{"confirm", "model"}));
  // No key reached the editor behind the dialogs.
  EXPECT_EQ(t.s->ed.Value(), "");
}

TEST(InteractiveRun, KeysGoToTheDrawnDialogWhateverPair) {
  // Pairs where a key order of its own (dialogs with results before the plain viewers) would
  // hand the key to the dialog underneath.
  const std::pair<DialogSlot, DialogSlot> pairs[] = {
      {DialogSlot::Jump, DialogSlot::Settings},
      {DialogSlot::SideChat, DialogSlot::Logout},
      {DialogSlot::Skills, DialogSlot::ExtPanel},
      {DialogSlot::Changelog, DialogSlot::SessionTree},
  };
  for (const auto& [upper, lower] : pairs) {
    Session t(loggedIn());
    FakeDialog top("top");
    FakeDialog under("under");
    top.active = under.active = true;
    std::vector<std::string> got;
    // Here the upper dialog is registered last, while in the test above the winning one is
    // registered first. The slot decides, not the order of registration.
    t.s->SetDialog(lower, &under, [&](const tui::Key&) {
      got.push_back("under");
      return false;
    });
    t.s->SetDialog(upper, &top, [&](const tui::Key&) {
      got.push_back("top");
      return false;
    });
    t.Start();
    EXPECT_NE(t.ScreenText().find("── top"), std::string::npos);
    EXPECT_EQ(t.ScreenText().find("── under"), std::string::npos);
    t.Keys("k");
    // The slot number in the failure message tells which pair broke.
    EXPECT_EQ(got, std::vector<std::string>{"top"}) << static_cast<int>(upper);
  }
}

// The screen is cleared in full on the first frame without a dialog and not again on the one
// after.
TEST(InteractiveRun, ClosingTheLastOverlayClearsOnce) {
  Session t(loggedIn());
  FakeDialog d("d");
  d.active = true;
  t.s->SetDialog(DialogSlot::Settings, &d, {});
  t.Start();
  d.active = false;
  // Drops what was written so far, since the setup bytes contain a screen clear too.
  t.term.ClearOutput();
  t.Advance(20ms);
  t.Redraw();
  const std::string clear = "\x1b[2J\x1b[3J\x1b[1;1H";
  EXPECT_NE(t.term.Output().find(clear), std::string::npos);
  t.term.ClearOutput();
  t.Advance(20ms);
  t.Redraw();
  EXPECT_EQ(t.term.Output().find(clear), std::string::npos);
}

TEST(InteractiveRun, DialogIsPaddedUnderAnEmptyRow) {
  Session t(loggedIn());
  FakeDialog d("login");
  d.active = true;
  t.s->SetDialog(DialogSlot::Login, &d, {});
  t.Start();
  const auto screen = t.Screen();
  // Bottom block: one empty row, then the padded dialog.
  auto it = std::find_if(screen.begin(), screen.end(), [](const std::string& r) { return r.starts_with("── login"); });
  ASSERT_NE(it, screen.end());
  // Guarantees that the rows read below exist, with one more after them for the closing rule. The
  // fake dialog returns only header, body and rule, so the empty rows are added by the session.
  ASSERT_LT(it + 4, screen.end());
  EXPECT_EQ(*(it - 1), "");
  EXPECT_EQ(*(it + 1), "");
  EXPECT_EQ(*(it + 2), "body");
  EXPECT_EQ(*(it + 3), "");
}

// The limit is inclusive: a second press after 2000 ms still ends the session, one after 2001 ms
// does not.
TEST(InteractiveRun, CtrlCTwiceWithinTwoSecondsEnds) {
  for (auto gap : {2000ms, 2001ms}) {
    Session t(loggedIn());
    t.Start();
    t.Keys("\x03");
    t.Advance(gap);
    if (gap == 2000ms) {
      // This key ends the session, so the test waits for the runner to finish rather than for an
      // idle loop. The harness destructor then finds nothing left to join.
      t.term.Push("\x03");
      t.runner.join();
      EXPECT_TRUE(t.result.has_value());
    } else {
      t.Keys("\x03");
      EXPECT_FALSE(t.finished.load());
    }
  }
}

// Without an agent the initial input cannot be sent, so it stays in the editor while the login
// dialog is opened with the configured home.
TEST(InteractiveRun, StartsLoggedOutWithTheLoginDialogAndKeepsTheInput) {
  InteractiveConfig cfg;
  cfg.Theme = tui::DarkTheme();
  cfg.PellixHome = "/home/u/.pellix";
  cfg.InitialInput = "hello";
  Session t(std::move(cfg));
  std::string loginHome;
  t.s->hooks.openLogin = [&](const std::string& home) { loginHome = home; };
  t.Start();
  EXPECT_EQ(loginHome, "/home/u/.pellix");
  EXPECT_EQ(t.s->ed.Value(), "hello");
  EXPECT_NE(t.ScreenText().find("not logged in. pick a login method below or press esc to dismiss."), std::string::npos);
}

TEST(InteractiveRun, InitialInputIsSentWithAnAgent) {
  auto client = std::make_shared<ScriptedClient>();
  client->replies.push_back(textReply("hi"));
  InteractiveConfig cfg = loggedIn();
  cfg.Agent = scriptedAgent(client, nullptr, nullptr);
  cfg.InitialInput = "hello";
  Session t(std::move(cfg));
  t.Start();
  // The turn has to finish before the client's requests are counted.
  t.s->WaitTasks();
  ASSERT_EQ(client->Requests().size(), 1u);
  EXPECT_EQ(assistantText(client->Requests()[0].messages.back()), "hello");
  EXPECT_EQ(t.s->ed.Value(), "");
}

TEST(InteractiveRun, ReleaseNotesArriveWhileRunning) {
  InteractiveConfig cfg = loggedIn();
  cfg.ChangelogChan = std::make_shared<base::Channel<ChangelogPayload>>(1);
  // The config is moved into the session, so the test keeps its own pointer to the channel.
  auto notes = cfg.ChangelogChan;
  Session t(std::move(cfg));
  std::promise<ChangelogPayload> opened;
  t.s->hooks.openChangelog = [&](const ChangelogPayload& p) { opened.set_value(p); };
  t.Start();
  notes->Send(ChangelogPayload{"1.2.0", "\n  ## changes\n", ""});
  notes->Close();
  // Blocks until the hook has run on the session's side. The body arrives trimmed: the line breaks
  // and the two blanks before the heading are gone.
  EXPECT_EQ(opened.get_future().get().Body, "## changes");
}

TEST(InteractiveRun, UpdateResultsAreReadOnce) {
  struct Case {
    std::optional<UpdateInfo> sent;
    bool banner;
  };
  const Case cases[] = {
      {UpdateInfo{"1.0.0", "1.2.0", true, ""}, true},
      {UpdateInfo{"1.0.0", "1.0.0", false, ""}, false},
      {std::nullopt, false},  // closed without a value
  };
  for (const auto& c : cases) {
    InteractiveConfig cfg = loggedIn();
    cfg.UpdateInfoChan = std::make_shared<base::Channel<UpdateInfo>>(1);
    // The channel has room for one value, so sending before anything reads it does not block.
    if (c.sent) cfg.UpdateInfoChan->Send(*c.sent);
    cfg.UpdateInfoChan->Close();
    Session t(std::move(cfg));
    t.Start();
    EXPECT_EQ(t.ScreenText().find("pellix 1.2.0 is available (you're on 1.0.0).") != std::string::npos, c.banner);
    // Locked only now because ScreenText takes the same lock.
    std::lock_guard lk(t.s->mu);
    EXPECT_EQ(t.s->updateInfo.Available, c.banner);
  }
}

// The comparison is case-sensitive. The variable is set before the session is built, and the
// renderer already has its answer without a start.
TEST(Interactive, ScrollbackKeptOnlyForExactlyVscode) {
  {
    talmo::testsupport::ScopedEnv env("TERM_PROGRAM", "vscode");
    Session t(loggedIn());
    EXPECT_TRUE(t.s->rend.KeepsScrollback());
  }
  {
    talmo::testsupport::ScopedEnv env("TERM_PROGRAM", "VSCode");
    Session t(loggedIn());
    EXPECT_FALSE(t.s->rend.KeepsScrollback());
  }
}

// The limit is settled at construction: 81 messages give a tail of 80, while exactly 80 leave it
// at 0.
TEST(Interactive, TailLimitFromEightyOneMessages) {
  Session many(loggedIn(81));
  EXPECT_EQ(many.s->view.TailLimit, 80);
  Session exact(loggedIn(80));
  EXPECT_EQ(exact.s->view.TailLimit, 0);
}

}  // namespace
}  // namespace pellix::modes
