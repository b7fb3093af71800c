#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "pellix/tui/loop_clock.h"
#include "pellix/tui/styled.h"
#include "shell_fixture.h"
#include "ui/screens/shell.h"
#include "uievents/store.h"

namespace talmo::screens {
namespace {

using testing::QueueSentinel;
using testing::ShellFixture;

uievents::Session row(std::string id, std::string user, std::string project) {
  uievents::Session s;
  s.id = std::move(id);
  s.name = s.id;
  s.user_id = std::move(user);
  s.project_id = std::move(project);
  s.status = "active";
  return s;
}

std::vector<std::string> ids(const std::vector<uievents::Session>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

// The one message of a session load.
bruxVUZSessionsLoadedMsg loadSessions(ShellFixture& f, std::shared_ptr<uievents::Store> store,
                                      std::function<base::Result<ShellSessionSync>(const base::Context&)> hook) {
  auto msgs = f.Run(loadBruxVUZSessions(std::move(store), std::move(hook)), 0);
  EXPECT_EQ(msgs.size(), 1u);
  const auto* loaded = msgs.empty() ? nullptr : msgs[0].App<bruxVUZSessionsLoadedMsg>();
  EXPECT_NE(loaded, nullptr);
  return loaded ? *loaded : bruxVUZSessionsLoadedMsg{};
}

std::shared_ptr<uievents::Store> brokenCache(ShellFixture& f) {
  return std::shared_ptr<uievents::Store>(uievents::newStore(f.dir.path().string(), "", base::Error("cache is locked")));
}

TEST(ShellInit, SixCommandsInOneBatchAndTheReceiveGetsTheQueue) {
  ShellFixture f;
  tuiapp::Msg batch = f.model->Init()(base::Context::Background());
  const auto* b = batch.Get<tuiapp::BatchMsg>();
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->Cmds.size(), 6u);

  auto msgs = f.Run(f.model->Init(), 1);
  ASSERT_EQ(msgs.size(), 6u);
  ASSERT_NE(msgs[0].Get<tuiapp::ScreenMsg>(), nullptr);
  EXPECT_EQ(msgs[0].Get<tuiapp::ScreenMsg>()->Op, tuiapp::ScreenOp::EnterAltScreen);
  const auto* agents = msgs[1].App<bruxAgentsLoadedMsg>();
  ASSERT_NE(agents, nullptr);
  EXPECT_FALSE(agents->err);
  const auto* events = msgs[2].App<bruxEventsLoadedMsg>();
  ASSERT_NE(events, nullptr);
  EXPECT_FALSE(events->err) << events->err->Text();
  EXPECT_NE(msgs[3].App<bruxVUZSessionsLoadedMsg>(), nullptr);
  EXPECT_NE(msgs[4].App<agentPoliciesLoadedMsg>(), nullptr);
  EXPECT_NE(msgs[5].App<QueueSentinel>(), nullptr);
}

// The session load under each outcome of the sync hook and of the cache listing.
TEST(ShellInit, SessionLoadKeepsOnlyThePrincipalsProjectAfterASync) {
  ShellFixture f;
  // Cached from an earlier run: another user's row, and a row of this user's other project.
  ASSERT_TRUE(f.model->eventStore->SaveSession(row("s-other-user", "bob", "p1")));
  ASSERT_TRUE(f.model->eventStore->SaveSession(row("s-other-project", "alice", "p2")));

  std::optional<std::chrono::steady_clock::time_point> deadline;
  auto hook = [&](const base::Context& ctx) -> base::Result<ShellSessionSync> {
    deadline = ctx.Deadline();
    return ShellSessionSync{"alice", "p1", {row("s-1", "alice", "p1"), row("s-2", "alice", "p1")}};
  };
  const auto before = std::chrono::steady_clock::now();
  auto loaded = loadSessions(f, f.model->eventStore, hook);
  EXPECT_FALSE(loaded.err);
  auto got = ids(loaded.sessions);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"s-1", "s-2"}));
  ASSERT_TRUE(deadline);
  EXPECT_GE(*deadline - before, std::chrono::seconds(15));
  EXPECT_LE(*deadline - before, std::chrono::seconds(16));
}

TEST(ShellInit, SessionLoadFailures) {
  const base::Error hookErr("gateway unreachable");
  auto failingHook = [&](const base::Context&) -> base::Result<ShellSessionSync> { return base::Fail(hookErr); };

  {  // The hook fails, the cache is readable: the cached rows, unfiltered, with the hook's error.
    ShellFixture f;
    ASSERT_TRUE(f.model->eventStore->SaveSession(row("s-bob", "bob", "p9")));
    auto loaded = loadSessions(f, f.model->eventStore, failingHook);
    EXPECT_EQ(ids(loaded.sessions), std::vector<std::string>{"s-bob"});
    ASSERT_TRUE(loaded.err);
    EXPECT_EQ(loaded.err->Text(), "gateway unreachable");
  }
  {  // Both fail: no rows and the combined error with the hook's error as its cause.
    ShellFixture f;
    auto loaded = loadSessions(f, brokenCache(f), failingHook);
    EXPECT_TRUE(loaded.sessions.empty());
    ASSERT_TRUE(loaded.err);
    EXPECT_EQ(loaded.err->Text(), "load session cache: cache is locked; sync RERUZODAROV: gateway unreachable");
    ASSERT_NE(loaded.err->cause(), nullptr);
    EXPECT_EQ(loaded.err->cause()->Text(), "gateway unreachable");
  }
  {  // The hook succeeds but the cache cannot take the rows: the first listing's rows and that error.
    ShellFixture f;
    auto ok = [](const base::Context&) -> base::Result<ShellSessionSync> {
      return ShellSessionSync{"alice", "p1", {row("s-1", "alice", "p1")}};
    };
    auto loaded = loadSessions(f, brokenCache(f), ok);
    EXPECT_TRUE(loaded.sessions.empty());
    ASSERT_TRUE(loaded.err);
    EXPECT_EQ(loaded.err->Text(), "cache is locked");
  }
  {  // Without the hook: the cache as it is.
    ShellFixture f;
    ASSERT_TRUE(f.model->eventStore->SaveSession(row("s-x", "x", "y")));
    auto loaded = loadSessions(f, f.model->eventStore, nullptr);
    EXPECT_EQ(ids(loaded.sessions), std::vector<std::string>{"s-x"});
    EXPECT_FALSE(loaded.err);
  }
}

TEST(ShellInit, DetectedAgentsFollowTheRegistryOnceEach) {
  registry::AgentRecord mine;
  mine.Name = "claude";
  mine.Type = "ssh";
  mine.Path = "/opt/claude";
  const std::vector<DetectedAgent> detected = {
      {"claude", "/usr/bin/claude", false},  // already registered
      {"codex", "/usr/bin/codex", false},
      {"codex", "/home/u/bin/codex", false},  // a second find of the same name
      {"gemini", "", false},                   // no path
      {"", "/usr/bin/x", false},               // no name
  };
  auto merged = mergeDetectedAgentRecords({mine}, detected);
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].Path, "/opt/claude");
  EXPECT_EQ(merged[1].Name, "codex");
  EXPECT_EQ(merged[1].Path, "/usr/bin/codex");
  EXPECT_EQ(merged[1].Type, "local");
  EXPECT_EQ(merged[1].Description, "Detected coding agent on this machine");
}

// A loop clock whose timers the test runs.
class StepClock : public pellix::tui::LoopClock {
 public:
  pellix::tui::LoopTime Now() override { return {}; }
  uint64_t AfterFunc(pellix::tui::LoopDuration, std::function<void()> fn) override {
    due.push_back(std::move(fn));
    return due.size();
  }
  bool Stop(uint64_t) override { return false; }
  std::vector<std::function<void()>> due;
};

const activeVUZSessionMsg* lookIn(const std::vector<tuiapp::Msg>& msgs) {
  for (const auto& m : msgs) {
    if (const auto* look = m.App<activeVUZSessionMsg>()) return look;
  }
  return nullptr;
}

// The top bar names the session the guards record into from the first look at start-up (beside
// the workspace, a network session's row), follows it while the shell runs, and looks again at
// once when a console command ends.
TEST(ShellInit, TheTopBarShowsTheVUZSessionTheGuardsRecordInto) {
  auto active = std::make_shared<std::string>("s-1");
  ShellHookSet hooks;
  hooks.ActiveVUZSessionHook = [active](const std::string&) { return *active; };
  ShellFixture f(std::move(hooks));
  BruxShellModel& m = *f.model;
  m.width = 400;  // the directory never cuts the row
  StepClock clock;
  m.clock = &clock;
  auto session = [&m] {
    return base::text::Split(pellix::tui::stripANSI(m.renderTopBar()), "\n")[1];
  };
  EXPECT_NE(session().find("SESSION: A"), std::string::npos);

  auto first = f.Run(m.takePendingCommands(), 0);
  const auto* look = lookIn(first);
  ASSERT_NE(look, nullptr);
  EXPECT_EQ(look->dir, m.sessionCWD());
  (void)m.Update(tuiapp::Msg(*look));
  EXPECT_NE(session().find("SESSION: s-1  ·  WORKSPACE: A"), std::string::npos) << session();

  // The next look is due a second later, through the queue.
  ASSERT_EQ(clock.due.size(), 1u);
  *active = "";
  clock.due[0]();
  auto poll = m.events->TryReceive();
  ASSERT_TRUE(poll);
  auto second = f.Run(m.Update(*poll).Cmd, 1);
  const auto* ended = lookIn(second);
  ASSERT_NE(ended, nullptr);
  (void)m.Update(tuiapp::Msg(*ended));
  EXPECT_NE(session().find("SESSION: A"), std::string::npos) << session();

  // `vuz session start` typed in the console: looked at when it ends; the older look's answer,
  // arriving late, changes nothing.
  *active = "s-2";
  const activeVUZSessionMsg late{ended->gen, ended->dir, "s-old"};
  auto third = f.Run(m.Update(tuiapp::Msg(terminalResultMsg{"session started: s-2", std::nullopt})).Cmd, 0);
  const auto* started = lookIn(third);
  ASSERT_NE(started, nullptr);
  (void)m.Update(tuiapp::Msg(late));
  EXPECT_NE(session().find("SESSION: A"), std::string::npos) << session();
  (void)m.Update(tuiapp::Msg(*started));
  EXPECT_NE(session().find("SESSION: s-2"), std::string::npos) << session();
}

}  // namespace
}  // namespace talmo::screens
