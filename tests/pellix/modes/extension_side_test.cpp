// The session's side of the extension host and its side dialogs, driven through the fake
// terminal: notes, panels and their keys, extension commands, prompts and slash commands from
// other tasks, the directory switch, /jump, /btw beside a running turn, /skills and the release
// notes.
#include <gtest/gtest.h>

#include <thread>

#include "harness.h"
#include "pellix/modes/side_dialogs.h"
#include "pellix/modes/side_text.h"
#include "pellix/tui/styled.h"
#include "scripted_client.h"

namespace pellix::modes {
namespace {

using namespace std::chrono_literals;
using namespace testing;

constexpr const char* kEsc = "\x1b[27;1;27~";
constexpr const char* kDown = "\x1b[B";
constexpr const char* kCtrlC = "\x03";

template <class P>
bool eventually(P pred) {
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

// An extension manager that records what the session sends and answers commands as told.
class FakeHost : public ExtensionHost {
 public:
  bool HasCommand(const std::string& name) override { return name == "track" || name == "ask"; }
  std::string CommandOwner(const std::string& name) override { return name == "track" ? "tracker" : ""; }
  base::Result<extCommandResponse> Invoke(const base::Context& ctx, const std::string& name, const std::string& args,
                                          std::chrono::nanoseconds limit) override {
    std::lock_guard lk(mu);
    invoked.push_back(name + " " + args);
    EXPECT_EQ(limit, std::chrono::seconds(30));
    if (fail) return base::Fail(*fail);
    if (!reply) {
      // An extension that never answers: the command waits until its context ends.
      mu.unlock();
      while (!ctx.Done()) std::this_thread::yield();
      mu.lock();
      return base::Fail("context canceled");
    }
    return *reply;
  }
  void SendPanelKey(const std::string& ext, const std::string& id, const std::string& key,
                    const std::string& text) override {
    std::lock_guard lk(mu);
    sent.push_back("key " + ext + " " + id + " " + key + " " + text);
  }
  void SendPanelClose(const std::string& ext, const std::string& id) override {
    std::lock_guard lk(mu);
    sent.push_back("close " + ext + " " + id);
  }
  ExtReloadStats Reload(const base::Context&, std::chrono::nanoseconds grace) override {
    EXPECT_EQ(grace, std::chrono::seconds(2));
    return ExtReloadStats{.Stopped = 1, .Loaded = 2, .Ready = 2, .Errors = 0};
  }
  std::vector<InteractiveHooks::ExtCommand> Commands() override { return {{"tracker", "track", "tracks things"}}; }
  std::vector<std::string> Sent() {
    std::lock_guard lk(mu);
    return sent;
  }

  std::mutex mu;
  std::optional<extCommandResponse> reply;
  std::optional<std::string> fail;
  std::vector<std::string> invoked;
  std::vector<std::string> sent;
};

// The screen once a frame has been drawn after everything so far (past the 16 ms throttle).
std::string frame(Session& t) {
  t.Redraw();
  t.Advance(20ms);
  return t.ScreenText();
}

std::vector<std::string> plainNotes(Interactive& it) {
  std::lock_guard lk(it.mu);
  std::vector<std::string> out;
  for (const auto& n : it.extNotes) out.push_back(tui::stripANSI(n));
  return out;
}

TEST(ExtensionSide, NotesAreColouredScrubbedAndClearedPerExtension) {
  Session t(loggedIn());
  Interactive& it = *t.s;
  const tui::Theme th = it.cfg.Theme;
  it.statusOK = "ok";
  it.statusErr = "bad";
  Notify(it, "lint", "warn", "two\nlines");
  Notify(it, "fmt", "success", "done");
  Display(it, "lint", "shown");
  Notify(it, "evil", "info", "\x1b]0;pwned\x07safe \x1b[2Jtext\x1b[H");
  Notify(it, "lint", "error", "");  // nothing
  {
    std::lock_guard lk(it.mu);
    ASSERT_EQ(it.extNotes.size(), 5u);
    const std::string tag = th.FG256(th.Accent, "[lint] ");
    EXPECT_EQ(it.extNotes[0], tag + th.FG256(th.Warning, "two"));
    EXPECT_EQ(it.extNotes[1], tag + th.FG256(th.Warning, "lines"));
    EXPECT_EQ(it.extNotes[2], th.FG256(th.Accent, "[fmt] ") + th.FG256(th.Tool, "done"));
    EXPECT_EQ(it.extNotes[3], tag + th.FG256(th.Muted, "shown"));
    EXPECT_EQ(it.extNotes[4], th.FG256(th.Accent, "[evil] ") + th.FG256(th.Muted, "safe text"));
    EXPECT_EQ(it.statusOK, "");
    EXPECT_EQ(it.statusErr, "");
  }
  ClearNotes(it, "lint");
  EXPECT_EQ(plainNotes(it), (std::vector<std::string>{"[fmt] done", "[evil] safe text"}));
  ClearNotes(it, "nobody");
  EXPECT_EQ(plainNotes(it).size(), 2u);
}

// A provider's error is drawn without the control sequences it carried.
TEST(ExtensionSide, ProviderErrorIsScrubbed) {
  auto client = std::make_shared<ScriptedClient>();
  client->replies.push_back(errorReply("upstream \x1b]0;owned\x07" "failed\x1b[2J badly\x07"));
  InteractiveConfig cfg;
  cfg.Theme = tui::DarkTheme();
  cfg.Agent = scriptedAgent(client, nullptr, nullptr);
  Session t(std::move(cfg));
  t.Start();
  t.s->startTurnWithImages(t.s->runCtx, "go", {});
  t.s->WaitTasks();
  std::lock_guard lk(t.s->mu);
  EXPECT_NE(t.s->statusErr.find("upstream failed badly"), std::string::npos) << t.s->statusErr;
  EXPECT_EQ(t.s->statusErr.find('\x1b'), std::string::npos);
}

// An insertion or slash command from another task is run by the loop's task, never on the
// caller's: before the loop runs, the editor and the commands stay untouched.
TEST(ExtensionSide, InsertionAndSlashCommandsRunOnTheLoop) {
  Session t(loggedIn());
  Interactive& it = *t.s;
  std::vector<std::string> ran;
  std::thread::id ranOn;
  it.hooks.runSlash = [&](const base::Context&, const std::string& line) {
    ran.push_back(line);
    ranOn = std::this_thread::get_id();
    return line == "/exit";
  };
  std::thread ext([&] {
    Insert(it, "hello\nworld");
    SubmitSlash(it, "   /help me  ");
    SubmitSlash(it, "not a command");
    SubmitSlash(it, "/exit");
  });
  ext.join();
  EXPECT_EQ(it.ed.Value(), "");
  EXPECT_TRUE(ran.empty());
  t.Start();
  EXPECT_EQ(it.ed.Value(), "hello\nworld");
  EXPECT_EQ(ran, (std::vector<std::string>{"/help me", "/exit"}));
  EXPECT_EQ(ranOn, t.runner.get_id());
  EXPECT_FALSE(t.finished.load());  // "/exit" from an extension does not end the session
}

// The seven commands that must not overlap a turn cancel the running one first.
TEST(ExtensionSide, SlashCommandCancelsTheRunningTurnFirst) {
  auto client = std::make_shared<ScriptedClient>();
  client->replies.push_back(Reply{std::nullopt, textReply("late").events, true});
  InteractiveConfig cfg;
  cfg.Theme = tui::DarkTheme();
  cfg.Agent = scriptedAgent(client, nullptr, nullptr);
  Session t(std::move(cfg));
  Interactive& it = *t.s;
  bool busyWhenRun = true;
  it.hooks.runSlash = [&](const base::Context&, const std::string&) {
    std::lock_guard lk(it.mu);
    busyWhenRun = it.busy;
    return false;
  };
  t.Start();
  it.startTurnWithImages(it.runCtx, "work", {});
  client->WaitHeld();
  SubmitSlash(it, "  /model other  ");
  t.s->WaitIdle();
  ASSERT_TRUE(eventually([&] { return !busyWhenRun; }));
  it.WaitTasks();
}

TEST(ExtensionSide, SubmitOrQueue) {
  {
    Session t(loggedIn());
    t.s->agent.reset();
    SubmitOrQueue(*t.s, "hi", {});
    EXPECT_EQ(t.s->statusErr, "not logged in. type /login first.");
  }
  auto client = std::make_shared<ScriptedClient>();
  client->replies.push_back(Reply{std::nullopt, textReply("first").events, true});
  client->replies.push_back(textReply("second"));
  InteractiveConfig cfg;
  cfg.Theme = tui::DarkTheme();
  cfg.Agent = scriptedAgent(client, nullptr, nullptr);
  Session t(std::move(cfg));
  Interactive& it = *t.s;
  t.Start();
  SubmitOrQueue(it, "one", {});
  client->WaitHeld();
  // While the turn runs the text is queued on the agent and its images are dropped.
  SubmitOrQueue(it, "two", {provider::ImageBlock{"image/png", "x"}});
  EXPECT_EQ(it.Agent()->PendingQueuedMessages(), std::vector<std::string>{"two"});
  client->Release();
  ASSERT_TRUE(eventually([&] { return client->Requests().size() == 2; }));
  it.WaitTasks();
  const auto req = client->Requests()[1];
  const auto& last = req.messages.back();
  EXPECT_EQ(last.role, provider::kRoleUser);
  ASSERT_EQ(last.content.size(), 1u);
  EXPECT_EQ(last.content[0].get<provider::TextBlock>()->text, "two");
}

TEST(ExtensionSide, PanelOperationsAndKeys) {
  Session t(loggedIn(), 60, 30);
  Interactive& it = *t.s;
  auto host = std::make_shared<FakeHost>();
  setExtensionHost(it, host);
  t.Start();
  OpenPanel(it, "tracker", "p1", "Tasks", {"▸ one", "two\x1b]0;x\x07"}, "q quits");
  EXPECT_NE(frame(t).find("── Tasks"), std::string::npos);
  {
    std::lock_guard lk(it.mu);
    EXPECT_EQ(it.sideDialogs_->panel.lines[1], "two");
  }
  UpdatePanel(it, "tracker", "other", "X", {"x"}, "");  // another panel id: ignored
  UpdatePanel(it, "tracker", "p1", "", {"three"}, "");
  const std::string screen = frame(t);
  EXPECT_NE(screen.find("── Tasks"), std::string::npos);
  EXPECT_NE(screen.find("three"), std::string::npos);
  EXPECT_EQ(screen.find("q quits"), std::string::npos);

  t.Keys(kDown);
  t.Keys("x");
  t.Keys("\r");
  EXPECT_EQ(host->Sent(), (std::vector<std::string>{"key tracker p1 down ", "key tracker p1 rune x",
                                                     "key tracker p1 enter "}));
  EXPECT_EQ(it.ed.Value(), "");  // the editor behind the panel saw nothing
  t.Keys(kEsc);
  EXPECT_EQ(host->Sent().back(), "close tracker p1");
  {
    std::lock_guard lk(it.mu);
    EXPECT_FALSE(it.sideDialogs_->panel.active);
  }
  // A close from the extension for another panel is ignored; its own closes it without a frame
  // back to the extension.
  OpenPanel(it, "tracker", "p2", "", {"a"}, "");
  ClosePanel(it, "tracker", "p1");
  ClosePanel(it, "other", "p2");
  {
    std::lock_guard lk(it.mu);
    EXPECT_TRUE(it.sideDialogs_->panel.active);
  }
  ClosePanel(it, "tracker", "p2");
  {
    std::lock_guard lk(it.mu);
    EXPECT_FALSE(it.sideDialogs_->panel.active);
  }
  EXPECT_EQ(host->Sent().size(), 4u);
  // Ctrl+C also tells the extension.
  OpenPanel(it, "tracker", "p3", "", {"a"}, "");
  t.Keys(kCtrlC);
  EXPECT_EQ(host->Sent().back(), "close tracker p3");

  // /reload-ext reaches the manager through the hook the host filled.
  ASSERT_TRUE(it.hooks.reloadExtensions);
  EXPECT_EQ(it.hooks.reloadExtensions(it.runCtx).Loaded, 2);
}

TEST(ExtensionSide, PanelWithoutManagerStillCloses) {
  Session t(loggedIn());
  Interactive& it = *t.s;
  t.Start();
  OpenPanel(it, "tracker", "p1", "", {"a"}, "");
  t.Keys(kDown);
  t.Keys(kEsc);
  std::lock_guard lk(it.mu);
  EXPECT_FALSE(it.sideDialogs_->panel.active);
}

TEST(ExtensionSide, ExtensionCommandActions) {
  Session t(loggedIn());
  Interactive& it = *t.s;
  auto host = std::make_shared<FakeHost>();
  setExtensionHost(it, host);
  t.Start();
  EXPECT_TRUE(it.hooks.extensionHasCommand("track"));
  {
    // The slash suggester reads the commands while the redraw holds the state lock.
    std::lock_guard lk(it.mu);
    ASSERT_EQ(it.hooks.extensionCommands().size(), 1u);
    EXPECT_EQ(it.hooks.extensionCommands()[0].Name, "track");
  }
  EXPECT_FALSE(it.hooks.extensionHasCommand("nope"));
  const auto run = [&](std::optional<extCommandResponse> reply, std::optional<std::string> fail = std::nullopt) {
    host->reply = std::move(reply);
    host->fail = std::move(fail);
    std::thread task([&] { invokeExtensionCommand(it, it.runCtx, "track", "a b"); });
    task.join();
    t.s->WaitIdle();
  };
  run(extCommandResponse{.Action = "insert", .Insert = "inserted"});
  EXPECT_EQ(it.ed.Value(), "inserted");
  run(extCommandResponse{.Action = "display", .Display = "shown"});
  EXPECT_EQ(plainNotes(it).back(), "[track] shown");
  run(extCommandResponse{.Action = "open_panel", .OpenPanel = extPanelSpec{"p9", "T", {"l"}, ""}});
  {
    std::lock_guard lk(it.mu);
    EXPECT_EQ(it.sideDialogs_->panel.ext, "tracker");
    EXPECT_EQ(it.sideDialogs_->panel.id, "p9");
    it.sideDialogs_->panel.Close();
  }
  run(extCommandResponse{.Action = "dance"});
  EXPECT_EQ(it.statusErr, "extension /track: unknown action dance");
  it.statusOK = "kept";
  run(extCommandResponse{.Action = "noop"});
  EXPECT_EQ(it.statusOK, "kept");
  run(extCommandResponse{.Action = "insert", .Error = "it broke \x1b[2J"});
  EXPECT_EQ(it.statusErr, "extension /track: it broke ");
  EXPECT_EQ(it.statusOK, "");
  run(std::nullopt, "timeout waiting for tracker/track");
  EXPECT_EQ(it.statusErr, "extension /track: timeout waiting for tracker/track");
  EXPECT_EQ(host->invoked.front(), "track a b");
}

// A command whose extension never answers ends when the session goes.
TEST(ExtensionSide, WaitingCommandEndsWithTheSession) {
  auto host = std::make_shared<FakeHost>();
  std::thread task;
  {
    Session t(loggedIn());
    setExtensionHost(*t.s, host);
    Interactive* it = t.s.get();
    task = std::thread([it] { invokeExtensionCommand(*it, base::Context::Background(), "ask", ""); });
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lk(host->mu);
      return !host->invoked.empty();
    }));
    t.s->hooks.closing();
    task.join();
  }
}

TEST(ExtensionSide, ApplyChangedCWD) {
  Session t(loggedIn(3));
  Interactive& it = *t.s;
  std::string suggesterDir;
  it.hooks.fileSuggesterCWD = [&](const std::string& d) { suggesterDir = d; };
  {
    std::lock_guard lk(it.mu);
    it.toolOrder = {"a"};
    it.helpBlock = {"help"};
    it.parkedTurn = 2;
    it.statusErr = "old";
  }
  auto next = agentWith({});
  ApplyChangedCWD(it, next, "openai", "gpt", "/tmp/new dir");
  std::lock_guard lk(it.mu);
  EXPECT_EQ(it.agent, next);
  EXPECT_EQ(it.cfg.CWD, "/tmp/new dir");
  EXPECT_EQ(it.cfg.Provider, "openai");
  EXPECT_EQ(it.cfg.Model, "gpt");
  EXPECT_TRUE(it.toolOrder.empty() && it.helpBlock.empty());
  EXPECT_EQ(it.parkedTurn, 0);
  EXPECT_EQ(it.statusErr, "");
  EXPECT_EQ(suggesterDir, "/tmp/new dir");
  EXPECT_NE(t.term.Output().find(tui::ReportCWD("/tmp/new dir")), std::string::npos);
}

std::vector<provider::Message> numberedTurns(int n) {
  std::vector<provider::Message> out;
  for (int i = 1; i <= n; ++i) {
    out.push_back(textMessage(provider::kRoleUser, "topic " + std::to_string(i)));
    out.push_back(textMessage(provider::kRoleAssistant, "reply\nwith\nseveral\nlines"));
  }
  return out;
}

TEST(ExtensionSide, JumpOpenerAndSelection) {
  {
    Session t(loggedIn());
    openJumpDialog(*t.s, {"x"});
    EXPECT_EQ(t.s->statusErr, "nothing to jump to — the session is empty");
  }
  InteractiveConfig cfg = loggedIn();
  cfg.Agent->SetMessages(numberedTurns(12));
  Session t(std::move(cfg), 80, 24);
  Interactive& it = *t.s;
  t.Start();
  // A filter that leaves one turn jumps at once, without the dialog.
  it.hooks.openJump({"topic", "3"});
  {
    std::lock_guard lk(it.mu);
    EXPECT_FALSE(it.sideDialogs_->jump.Active());
    EXPECT_EQ(it.statusOK, "jumped to turn 3");
    EXPECT_GT(it.scrollOffset, 0);
    EXPECT_EQ(it.parkedTurn, 3);
    EXPECT_EQ(it.parkedTotal, 12);
  }
  // The last turn is on the last page: no scrolling, still parked.
  it.hooks.openJump({"topic", "12"});
  {
    std::lock_guard lk(it.mu);
    EXPECT_EQ(it.scrollOffset, 0);
    EXPECT_EQ(it.parkedTurn, 12);
  }
  // Through the dialog: Down, Enter.
  it.hooks.openJump({"TOPIC", "1"});
  EXPECT_NE(frame(t).find("jump to turn"), std::string::npos);
  t.Keys(kDown);
  t.Keys("\r");
  EXPECT_EQ(it.statusOK, "jumped to turn 10");

  // Picking a fork point: the choice goes to the fork operation; Ctrl+C ends the picking.
  std::vector<int> forked;
  it.hooks.applyForkSelection = [&](int idx) { forked.push_back(idx); };
  it.hooks.openJumpForFork(it.Agent()->Messages());
  t.Keys(kDown);
  t.Keys("\r");
  EXPECT_EQ(forked, std::vector<int>{2});
  it.hooks.openJumpForFork(it.Agent()->Messages());
  t.Keys(kCtrlC);
  {
    std::lock_guard lk(it.mu);
    EXPECT_FALSE(it.sideDialogs_->pendingFork);
    EXPECT_FALSE(it.sideDialogs_->jump.Active());
  }
  it.hooks.openJump({});
  t.Keys("\r");
  EXPECT_EQ(forked.size(), 1u);  // a plain jump again
  EXPECT_EQ(it.statusOK, "jumped to turn 1");
}

// The side chat asks the main agent's model beside a running turn, with the transcript as it was
// when it opened; nothing of it reaches the main transcript.
TEST(ExtensionSide, SideChatStreamsBesideARunningTurn) {
  auto client = std::make_shared<ScriptedClient>();
  client->replies.push_back(Reply{std::nullopt, textReply("main answer").events, true});
  client->replies.push_back(textReply("side **answer**"));
  client->replies.push_back(Reply{std::nullopt, textReply("never shown").events, true});
  client->replies.push_back(errorReply("overloaded \x1b]0;x\x07now"));
  InteractiveConfig cfg;
  cfg.Theme = tui::DarkTheme();
  cfg.Agent = scriptedAgent(client, nullptr, nullptr);
  cfg.Agent->system = "sys";
  cfg.Agent->SetMessages(conversation(2));
  cfg.Model = "m1";
  Session t(std::move(cfg), 80, 40);
  Interactive& it = *t.s;
  t.Start();
  it.startTurnWithImages(it.runCtx, "main question", {});
  client->WaitHeld();
  const size_t frozen = it.Agent()->Messages().size();  // the main question is in
  btwDialog& btw = it.sideDialogs_->btw;
  it.hooks.openBtw({"what", "is", "this?"});
  ASSERT_TRUE(eventually([&] { return !btw.Loading(); }));
  btw.WaitAnswers();
  std::string screen = frame(t);
  EXPECT_NE(screen.find("btw - side chat"), std::string::npos);
  EXPECT_NE(screen.find("what is this?"), std::string::npos);
  EXPECT_NE(screen.find("side answer"), std::string::npos);
  {
    std::lock_guard lk(it.mu);
    EXPECT_TRUE(it.busy);  // the main turn still runs
  }
  auto reqs = client->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].system, "sys");
  EXPECT_EQ(reqs[1].model, "m1");
  EXPECT_TRUE(reqs[1].tools.empty());
  ASSERT_EQ(reqs[1].messages.size(), frozen + 1);
  EXPECT_EQ(reqs[1].messages.back().content[0].get<provider::TextBlock>()->text, "what is this?");

  // A second question carries the first and its answer; Esc while it waits cancels but keeps the
  // dialog; a third gets the provider's error, scrubbed; a second Esc closes.
  t.Keys("more?");
  t.Keys("\r");
  client->WaitHeld();
  EXPECT_TRUE(btw.Loading());
  t.Keys(kEsc);
  ASSERT_TRUE(eventually([&] { return !btw.Loading(); }));
  EXPECT_TRUE(btw.Active());
  reqs = client->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  ASSERT_EQ(reqs[2].messages.size(), frozen + 3);
  EXPECT_EQ(reqs[2].messages[frozen + 1].role, provider::kRoleAssistant);
  EXPECT_EQ(reqs[2].messages[frozen + 1].content[0].get<provider::TextBlock>()->text, "side **answer**");
  t.Keys("   ");
  t.Keys("\r");  // blank: nothing sent
  EXPECT_EQ(client->Requests().size(), 3u);
  t.Keys("\x15");  // Ctrl+U clears the blanks
  t.Keys("again");
  t.Keys("\r");
  ASSERT_TRUE(eventually([&] { return client->Requests().size() == 4 && !btw.Loading(); }));
  btw.WaitAnswers();
  screen = frame(t);
  EXPECT_NE(screen.find("✖ overloaded now"), std::string::npos);
  // The cursor stands on the input row, after the prompt marker.
  const auto [row, col] = btw.CursorPos(80);
  const auto drawn = padDialogFrame(btw.Render(80, it.cfg.Theme));
  ASSERT_LT(static_cast<size_t>(row), drawn.size());
  EXPECT_EQ(tui::stripANSI(drawn[static_cast<size_t>(row)]), "  ▌ ");
  EXPECT_EQ(col, 4);
  t.Keys(kEsc);
  EXPECT_FALSE(btw.Active());

  client->Release();
  it.WaitTasks();
  for (const auto& m : it.Agent()->Messages()) {
    for (const auto& c : m.content) {
      if (const auto* tb = c.get<provider::TextBlock>()) {
        EXPECT_EQ(tb->text.find("what is this"), std::string::npos);
      }
    }
  }
}

TEST(ExtensionSide, SideChatNeedsAnAgentAndCtrlCCancels) {
  {
    Session t(loggedIn());
    t.s->agent.reset();
    openBtwDialog(*t.s, {});
    EXPECT_EQ(t.s->statusErr, "not logged in. type /login first.");
    EXPECT_FALSE(t.s->sideDialogs_->btw.Active());
  }
  auto client = std::make_shared<ScriptedClient>();
  client->replies.push_back(Reply{std::nullopt, textReply("late").events, true});
  InteractiveConfig cfg;
  cfg.Theme = tui::DarkTheme();
  cfg.Agent = scriptedAgent(client, nullptr, nullptr);
  Session t(std::move(cfg));
  Interactive& it = *t.s;
  t.Start();
  std::string completedIn;
  it.hooks.pathTabCompleteEditor = [&](tui::Editor& ed, const std::string& cwd) {
    completedIn = cwd;
    ed.SetValue("src/");
    return true;
  };
  it.cfg.CWD = "/work/dir";
  it.hooks.openBtw({});
  t.Keys("\t");  // path completion in the side chat's own input
  EXPECT_EQ(completedIn, "/work/dir");
  EXPECT_NE(frame(t).find("src/"), std::string::npos);
  t.Keys("\x15");
  EXPECT_NE(frame(t).find("ask anything; replies stay private to this side chat."), std::string::npos);
  t.Keys("q");
  t.Keys("\r");
  client->WaitHeld();
  EXPECT_TRUE(it.hooks.dialogAnimating());
  t.Keys(kCtrlC);
  btwDialog& btw = it.sideDialogs_->btw;
  EXPECT_FALSE(btw.Active());
  btw.WaitAnswers();
  it.hooks.openBtw({});
  EXPECT_EQ(frame(t).find("late"), std::string::npos);
}

TEST(ExtensionSide, SkillsAndReleaseNotesThroughTheSession) {
  InteractiveConfig cfg = loggedIn();
  int dismissed = 0;
  cfg.OnChangelogDismiss = [&] { ++dismissed; };
  cfg.ChangelogChan = std::make_shared<base::Channel<ChangelogPayload>>(1);
  cfg.ChangelogChan->Send(ChangelogPayload{"9.9", "  notes body  ", ""});
  Session t(std::move(cfg));
  Interactive& it = *t.s;
  setSkillSnapshot(it, [] { return std::vector<skillInfo>{{"review", "reviews code", "project", "/s", "# Review"}}; });
  t.Start();
  EXPECT_NE(t.ScreenText().find("pellix 9.9 — release notes"), std::string::npos);
  t.Keys(kDown);  // scroll keys do not dismiss
  EXPECT_EQ(dismissed, 0);
  t.Keys("x");
  EXPECT_EQ(dismissed, 1);
  EXPECT_EQ(it.ed.Value(), "");

  it.hooks.openSkills();
  EXPECT_NE(frame(t).find("review"), std::string::npos);
  t.Keys("\r");
  EXPECT_NE(frame(t).find("skill: review"), std::string::npos);
  t.Keys(kCtrlC);  // closes from either state
  EXPECT_FALSE(it.sideDialogs_->skills.Active());
}

}  // namespace
}  // namespace pellix::modes
