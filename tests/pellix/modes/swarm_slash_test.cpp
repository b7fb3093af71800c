/*
 * Tests for the /swarm command words, the summary text for finished sub-agents, the watching that
 * triggers it, and the auto-swarm tool and system prompt. Sub-agents run in-process: Fixture
 * builds a swarm config whose runners share one Script, so a test waits on one channel for a start
 * and ends a run through the other. Sess wraps an interactive session, feeds it command words and
 * reads back the status lines, the console dialog and the agent's queued messages. Tests that need
 * a running agent must take its start signal first, and those that count summaries mark the
 * session busy so the text lands in a readable queue.
 */
#include "pellix/modes/side_text.h"
#include "pellix/modes/swarm_slash.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/text.h"
#include "harness.h"
#include "pellix/modes/interactive.h"
#include "pellix/swarm/runner.h"
#include "pellix/tools/swarm_spawn.h"

namespace pellix::modes {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using testing::agentWith;

// An in-process sub-agent: reports that it thinks, then runs until released (with the given
// result) or stopped.
struct Script {
  // Shared by all runners of one fixture: a value sent here ends whichever run receives it, not a
  // chosen agent. The buffer lets a test send without waiting for a receiver.
  base::Channel<base::Result<void>> release{8};
  // Gets one id for each entry into Run, so a resumed agent signals here again.
  base::Channel<std::string> started{16};
};

// Blocks in Run until the script or the context ends it. Holds the agent by reference, so the
// agent must outlive the runner.
class ScriptedRunner : public swarm::Runner {
 public:
  ScriptedRunner(swarm::Agent& a, std::shared_ptr<Script> s) : a_(a), s_(std::move(s)) {}
  base::Result<void> Run(const base::Context& ctx, swarm::Sink& sink) override {
    sink.Activity("thinking");
    sink.Transcript("working on " + a_.Task);
    // Sent after the activity and transcript calls, so a test that has seen the start knows both
    // were already made.
    s_->started.Send(a_.ID);
    auto r = s_->release.Receive(ctx);
    // The tests never close the channel, so an empty result means the context ended, which is how
    // a stopped agent leaves Run.
    if (!r) return base::Fail(*ctx.Err());
    return *r;
  }

 private:
  swarm::Agent& a_;
  std::shared_ptr<Script> s_;
};

// Must outlive every swarm made from Cfg(), because the Now callback captures this. The runner
// factory holds its own reference to the script instead.
struct Fixture {
  base::fs::TempDir tmp;
  std::shared_ptr<Script> script = std::make_shared<Script>();
  // Guards clock, so that calls to Now from several threads each get a time of their own.
  std::mutex clockMu;
  base::SysTime clock = base::SysTime(std::chrono::nanoseconds(1'700'000'000'000'000'011));

  swarm::Config Cfg() {
    swarm::Config c;
    c.Root = (tmp.path() / "swarm").string();
    c.RepoRoot = tmp.path().string();
    c.NewRunner = [s = script](swarm::Agent& a) -> std::unique_ptr<swarm::Runner> {
      return std::make_unique<ScriptedRunner>(a, s);
    };
    c.Now = [this] {
      std::lock_guard lk(clockMu);
      // Steps before returning, so no two calls see the same time. The odd 7ns keep the sub-second
      // part moving too: the first call returns a time ending in 1'000'000'018 ns, the second in
      // 2'000'000'025 ns.
      clock += 1s + 7ns;
      return clock;
    };
    return c;
  }
  // Takes exactly one start signal, so call it once for each spawn or resume. A time-out here
  // marks the test as failed but returns only from this helper; the calling test runs on.
  void AwaitStart() { ASSERT_TRUE(script->started.ReceiveFor(30s)); }
};

struct Sess {
  std::unique_ptr<Interactive> s;
  explicit Sess(InteractiveConfig cfg) : s(NewInteractive(std::move(cfg))) {}
  void Run(std::vector<std::string> words) { runSwarm(*s, base::Context::Background(), words); }
  // Joins both status lines into one string, so each comparison also proves that the other line is
  // empty.
  std::string Status() {
    std::lock_guard lk(s->mu);
    return "ok=" + s->statusOK + " err=" + s->statusErr;
  }
  // Returns a reference into the session without taking its lock; it must not be used after the
  // Sess is gone.
  swarmDialog& D() { return *swarmConsoleDialog(*s); }
  std::vector<std::string> Queued() { return s->agent->PendingQueuedMessages(); }
  // While busy, a summary is queued on the agent instead of starting a turn, which lets Queued()
  // show it.
  void SetBusy() {
    std::lock_guard lk(s->mu);
    s->busy = true;
  }
};

// A null swarm is a valid argument and gives a session in which /swarm reports itself disabled.
InteractiveConfig withSwarm(std::shared_ptr<swarm::Swarm> sw) {
  InteractiveConfig cfg;
  cfg.Theme = tui::DarkTheme();
  cfg.Agent = agentWith({});
  cfg.Swarm = std::move(sw);
  cfg.CWD = "/work/dir";
  cfg.Model = "mod-a";
  cfg.Provider = "prov-a";
  return cfg;
}

TEST(SwarmCommand, ArgumentHelpers) {
  struct Flags {
    std::string in, model, provider, task;
  };
  // The cases fix the parsing rules: flags count only before the first task word, the last of two
  // equal flags wins, a trailing flag without a value is dropped, and "--model= x" means an empty
  // model with task x. Runs of blanks in the task shrink to one space, so "spaced   task" becomes
  // "spaced task".
  for (const Flags& f : std::vector<Flags>{
           {"--model m1 do it", "m1", "", "do it"},
           {"--model=m2 --provider=p2   spaced   task", "m2", "p2", "spaced task"},
           {"--provider p --model", "", "p", ""},
           {"--model a --model b t", "b", "", "t"},
           {"--model= x", "", "", "x"},
           {"fix --model x", "", "", "fix --model x"},
       }) {
    const spawnFlags got = parseSpawnFlags(f.in);
    EXPECT_EQ(got.model + "|" + got.provider + "|" + got.task, f.model + "|" + f.provider + "|" + f.task) << f.in;
  }
  // The input starts with a space and a tab, then the id ab12. Blanks around the id and at the end
  // are dropped, while those inside the rest stay as typed.
  EXPECT_EQ(splitIDAndRest(" \tab12  hello \t world "), std::make_pair(std::string("ab12"), std::string("hello \t world ")));
  EXPECT_EQ(splitIDAndRest("id"), std::make_pair(std::string("id"), std::string()));
  EXPECT_EQ(splitIDAndRest("  "), std::make_pair(std::string(), std::string()));
  EXPECT_EQ(firstWord("  foo bar"), "foo");
  // Blank input yields the placeholder, the same text that the attach message shows when no id is
  // given.
  EXPECT_EQ(firstWord(" "), "<id>");
}

TEST(SwarmCommand, WithoutSwarmAndUnknownWords) {
  Sess none(withSwarm(nullptr));
  {
    std::lock_guard lk(none.s->mu);
    // A leftover OK text is planted to prove that a new command clears it when it reports an
    // error.
    none.s->statusOK = "old";
  }
  none.Run({});
  EXPECT_EQ(none.Status(), "ok= err=swarm is disabled in this build");
  EXPECT_FALSE(none.D().Active());

  Fixture f;
  Sess s(withSwarm(std::make_shared<swarm::Swarm>(f.Cfg())));
  for (const Strings& words : std::vector<Strings>{{}, {"LIST"}, {"ls"}, {"ps", "ignored"}}) {
    // Closed before each word, so an active dialog can only come from the word under test. The
    // words cover no argument, upper case, and an extra argument that is ignored.
    s.D().Close();
    s.Run(words);
    EXPECT_TRUE(s.D().Active());
  }
  s.Run({"Bogus"});
  // The word is lower-cased before it is matched, hence "bogus" in the message.
  EXPECT_EQ(s.Status(), "ok= err=/swarm: unknown subcommand bogus (try list / new / kill / remove / logs / send / resume)");
  s.Run({"attach"});
  EXPECT_EQ(s.Status(),
            "ok= err=/swarm attach: not implemented yet (needs PTY reparenting). Use /swarm logs <id> to watch its "
            "transcript.");
  s.Run({"attach", "ab", "cd"});
  EXPECT_NE(s.Status().find("Use /swarm logs ab to watch"), std::string::npos);
  // Aliases report under the main name: rm as remove, msg as send. For new, having no words at all
  // and having only flags give different messages.
  for (const auto& [words, want] : std::vector<std::pair<Strings, std::string>>{
           {{"kill"}, "/swarm kill <id>: missing id"},
           {{"rm"}, "/swarm remove <id>: missing id"},
           {{"send"}, "/swarm send <id> <text>: missing id"},
           {{"msg", "abc"}, "/swarm send <id> <text>: missing text"},
           {{"new"}, "/swarm new <task>: missing task"},
           {{"spawn", "--provider", "p"}, "/swarm new: missing task (after any --model/--provider flags)"},
       }) {
    s.Run(words);
    EXPECT_EQ(s.Status(), "ok= err=" + want) << words[0];
  }
  // The dialog is closed first so the last check can show that logs without an id does not open
  // it.
  s.D().Close();
  s.Run({"logs"});
  EXPECT_EQ(s.Status(), "ok= err=/swarm logs <id>: missing id");
  EXPECT_FALSE(s.D().Active());
}

TEST(SwarmCommand, PreparesTheConsoleFromTheSession) {
  Fixture f;
  InteractiveConfig cfg = withSwarm(std::make_shared<swarm::Swarm>(f.Cfg()));
  cfg.CompactMode = true;
  // The blanks and the capital show that the style is trimmed and compared without regard to case.
  cfg.TUIInputStyle = " Line ";
  cfg.LoggedInProviders = [] { return Strings{"anthropic", "openai"}; };
  Sess s(std::move(cfg));
  s.Run({"new"});  // prepared whatever the subcommand
  EXPECT_TRUE(s.D().compactMode);
  EXPECT_TRUE(s.D().lineInput);
  EXPECT_EQ(s.D().pendingModel, "mod-a");
  EXPECT_EQ(s.D().pendingProvider, "prov-a");
  EXPECT_EQ(s.D().modelPickerLoggedIn, (Strings{"anthropic", "openai"}));
  // The failed "new" has filled the dialog's fields but has not opened it.
  EXPECT_FALSE(s.D().Active());
  s.Run({});
  EXPECT_EQ(s.D().cwd, "/work/dir");
}

TEST(SwarmCommand, SpawnKillRemoveSendLogsResume) {
  Fixture f;
  auto sw = std::make_shared<swarm::Swarm>(f.Cfg());
  Sess s(withSwarm(sw));

  // The first --model is a flag; the second comes after a task word and so belongs to the task.
  s.Run({"new", "--model", "m1", "fix", "the", "--model", "parser"});
  ASSERT_EQ(sw->List().size(), 1u);
  const auto a = sw->List()[0];
  EXPECT_EQ(a->Task, "fix the --model parser");
  EXPECT_EQ(a->Model, "m1");
  EXPECT_EQ(s.Status(), "ok=spawned " + a->ID + " (model m1) err=");
  // Both agents must be inside Run before the steps below, which rely on them being live.
  f.AwaitStart();
  s.Run({"spawn", "second"});
  f.AwaitStart();
  // Get finds the agent by "second", its whole task. Its status line has no model part because no
  // flag was given.
  const auto b = sw->Get("second");
  ASSERT_TRUE(b);
  EXPECT_EQ(s.Status(), "ok=spawned " + b->ID + " err=");

  // Nobody listens on the in-process agents' inboxes.
  s.Run({"send", a->ID, "look", "again"});
  EXPECT_EQ(s.Status(), "ok= err=send: agent " + a->ID + " isn't accepting input (press R to resume)");
  s.Run({"send", "nobody", "x"});
  EXPECT_EQ(s.Status(), "ok= err=send: no such agent \"nobody\"");

  s.Run({"rm", a->ID});
  EXPECT_EQ(s.Status(), "ok= err=remove: agent " + a->ID + " still running");
  s.Run({"kill", "nobody"});
  EXPECT_EQ(s.Status(), "ok= err=kill: no such agent \"nobody\"");
  s.Run({"kill", a->ID});
  EXPECT_EQ(s.Status(), "ok=stopped " + a->ID + " err=");
  // Stopping only asks for the end. The wait makes sure the agent has really ended before it is
  // stopped a second time and its status is read.
  a->Wait();
  s.Run({"stop", a->ID});  // already ended: reported as stopped, left as it is
  EXPECT_EQ(s.Status(), "ok=stopped " + a->ID + " err=");
  EXPECT_EQ(a->GetStatus(), swarm::kKilled);

  // logs opens the first agent whose id begins with the text.
  s.Run({"logs", "fix"});
  EXPECT_TRUE(s.D().viewing);
  EXPECT_EQ(s.D().rows[static_cast<size_t>(s.D().cursor)].ID, a->ID);
  s.Run({"view", "zzz"});
  // Without a match the console still opens, but on the list, and the transcript view of the
  // earlier logs command is left.
  EXPECT_EQ(s.Status(), "ok= err=/swarm logs: no agent matching zzz");
  EXPECT_TRUE(s.D().Active());
  EXPECT_FALSE(s.D().viewing);

  // One resumable agent: the console opens on it.
  s.D().Close();
  // Set to the wrong row on purpose, so that 0 below proves resume moved the cursor to the stopped
  // agent.
  s.D().cursor = 1;
  s.Run({"resume"});
  EXPECT_EQ(s.Status(), "ok=1 resumable agent, press R to resume err=");
  EXPECT_TRUE(s.D().Active());
  EXPECT_EQ(s.D().cursor, 0);
  s.Run({"resume", "fix"});
  EXPECT_EQ(s.Status(), "ok=resumed " + a->ID + " err=");
  // The resumed agent enters Run again and signals again. Once it runs, neither agent is
  // resumable, which the next command needs.
  f.AwaitStart();
  s.Run({"reopen"});
  EXPECT_EQ(s.Status(), "ok= err=/swarm resume: no resumable agents (none detached or terminated)");
  s.Run({"reattach", b->ID});
  EXPECT_EQ(s.Status(), "ok= err=resume: swarm: agent " + b->ID + " is still running; stop it first");

  s.Run({"kill", b->ID});
  // Remove refuses a running agent, as shown above, so the end must be awaited first.
  b->Wait();
  s.Run({"rm", b->ID});
  EXPECT_EQ(s.Status(), "ok=removed " + b->ID + " err=");
  // The resumed agent is still blocked waiting for a release that no step sends; stopping it ends
  // its context.
  sw->StopAll();
}

// ---- auto-swarm -----------------------------------------------------------------------------------

std::shared_ptr<swarm::Agent> loneAgent(std::string id, std::string task, std::string status) {
  // Belongs to no swarm and has no runner, so nothing changes its status or ends its turns except
  // the test itself.
  auto a = std::make_shared<swarm::Agent>();
  a->ID = std::move(id);
  a->Task = std::move(task);
  a->setStatus(status);
  return a;
}

TEST(SwarmSummary, ByteCutsKeepCharactersWhole) {
  // A text of exactly the limit is left whole. One byte more and it is cut to 237 bytes, so that
  // the three dots bring it back to 240.
  EXPECT_EQ(cutBytesSafe(std::string(240, 'a'), 240), std::string(240, 'a'));
  EXPECT_EQ(cutBytesSafe(std::string(241, 'a'), 240), std::string(237, 'a') + "...");
  std::string e150;
  for (int i = 0; i < 150; ++i) e150 += "é";  // 300 bytes; byte 237 is inside the 119th
  std::string e118;
  for (int i = 0; i < 118; ++i) e118 += "é";
  // The cut at byte 237 moves back to 236, the end of the 118th two-byte character, so the result
  // is 239 bytes.
  EXPECT_EQ(cutBytesSafe(e150, 240), e118 + "...");
  std::string euros = "a";
  for (int i = 0; i < 233; ++i) euros += "€";  // 700 bytes; byte 597 is inside a character at 595
  // One byte plus 198 three-byte characters make 595, so with the dots the result is 598 bytes,
  // under the limit of 600.
  EXPECT_EQ(cutBytesSafe(euros, 600), euros.substr(0, 595) + "...");
}

TEST(SwarmSummary, Layout) {
  // With no task of its own, this agent is listed with the trimmed task from its watch entry; the
  // other agent's own task wins over "ignored".
  auto a = loneAgent("fix-1", "", "done");
  a->appendTranscript("line one\nline two\n");
  std::string longTask = std::string(300, 't');
  auto b = loneAgent("docs-2", "  " + longTask + "  ", "failed");
  // 700 bytes exceed the 600 allowed for the tail, so 597 are kept plus dots. The cycling letters
  // would reveal a cut at a neighbouring byte.
  std::string longTail;
  for (int i = 0; i < 700; ++i) longTail += static_cast<char>('a' + i % 26);
  b->appendTranscript(longTail);
  const std::string got = swarmSummaryText({swarmWatchEntry{a, " fix it ", true, ""},
                                            swarmWatchEntry{b, "ignored", true, "  turn failed  "}});
  const std::string want =
      "[auto-swarm update] 2 sub-agent(s) finished:\n\n"
      "1. agent fix-1 — status: done\n"
      "   task: fix it\n"
      "   tail: line one\nline two\n"
      "\n"
      "2. agent docs-2 — status: failed\n"
      "   task: " + std::string(237, 't') + "...\n"
      "   turn error: turn failed\n"
      "   tail: " + longTail.substr(0, 597) + "...\n"
      "\n"
      "Briefly summarise the collective outcome for the user. Reference the agents by id. If any failed, suggest a "
      "follow-up; otherwise confirm completion. Do not spawn new sub-agents unless the user asks.";
  EXPECT_EQ(got, want);
}

TEST(SwarmSummary, KeptErrorWinsOverTheTurnError) {
  Fixture f;
  swarm::Swarm sw(f.Cfg());
  auto a = sw.Spawn(base::Context::Background(), "break things");
  ASSERT_TRUE(a);
  f.AwaitStart();
  // Makes Run return this failure, so the agent ends as failed with the text kept as its error.
  f.script->release.Send(base::Fail("exit status 2"));
  (*a)->Wait();
  const std::string got = swarmSummaryText({swarmWatchEntry{*a, "t", true, "turn failed"}});
  // The agent's own task is shown, not the "t" of the entry, and the kept error takes the place of
  // the turn error.
  EXPECT_NE(got.find("1. agent " + (*a)->ID + " — status: failed\n   task: break things\n   error: exit status 2\n"
                     "   tail: working on break things\n\n"),
            std::string::npos)
      << got;
  EXPECT_EQ(got.find("turn error"), std::string::npos);
}

TEST(SwarmTracking, OneSummaryWhenTheLastWatchedAgentFinishes) {
  Sess s(withSwarm(nullptr));
  s.SetBusy();  // the summary is then queued on the agent, where the test can read it
  auto a = loneAgent("a-1", "one", "running");
  auto b = loneAgent("b-2", "two", "running");
  // Both spellings of the function feed the same batch, as the single summary for a and b shows.
  trackSwarmAgent(*s.s, a, "one");
  TrackSwarmAgent(*s.s, b, "two");
  // The status stays "running" on purpose: a finished prompt is what counts an agent as done, not
  // its status.
  a->NotifyTurnEnd(1, "");
  a->NotifyTurnEnd(2, "later prompts change nothing");
  EXPECT_TRUE(s.Queued().empty());
  // Set before the notice, because the last notice builds the summary and reads the status at that
  // moment.
  b->setStatus("done");
  b->NotifyTurnEnd(1, "boom");
  const Strings q = s.Queued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_TRUE(q[0].starts_with("[auto-swarm update] 2 sub-agent(s) finished:\n\n1. agent a-1 — status: running\n"))
      << q[0];
  EXPECT_NE(q[0].find("2. agent b-2 — status: done\n   task: two\n   turn error: boom\n"), std::string::npos);
  EXPECT_EQ(q[0].find("later prompts"), std::string::npos);

  // The next spawn starts a new batch.
  auto c = loneAgent("c-3", "three", "done");
  trackSwarmAgent(*s.s, c, "three");
  // The first agent's batch is over, so its further prompts must neither end the new batch nor add
  // a summary.
  a->NotifyTurnEnd(3, "");
  EXPECT_EQ(s.Queued().size(), 1u);
  c->NotifyTurnEnd(1, "");
  ASSERT_EQ(s.Queued().size(), 2u);
  EXPECT_TRUE(s.Queued()[1].starts_with("[auto-swarm update] 1 sub-agent(s) finished:\n\n1. agent c-3"));
}

// A watched agent that is stopped (or whose process dies) before it reports a finished prompt
// still ends its batch; otherwise no summary would ever come for it or for later agents.
TEST(SwarmTracking, AgentThatEndsWithoutAFinishedPromptCountsAsDone) {
  Fixture f;
  // Held by a single owner so that reset() below really destroys the swarm.
  auto sw = std::make_unique<swarm::Swarm>(f.Cfg());
  Sess s(withSwarm(nullptr));
  s.SetBusy();
  auto a = sw->Spawn(base::Context::Background(), "first");
  auto b = sw->Spawn(base::Context::Background(), "second");
  ASSERT_TRUE(a && b);
  f.AwaitStart();
  f.AwaitStart();
  trackSwarmAgent(*s.s, *a, "first");
  trackSwarmAgent(*s.s, *b, "second");
  (*a)->NotifyTurnEnd(1, "");
  ASSERT_TRUE(sw->Stop((*b)->ID));
  (*b)->Wait();
  // Only the first agent can take this value, since the second has already ended. Sent earlier, it
  // might have released the wrong one.
  f.script->release.Send(base::Result<void>{});
  (*a)->Wait();
  sw.reset();  // joins the swarm's callback threads
  const Strings q = s.Queued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_NE(q[0].find("2 sub-agent(s) finished"), std::string::npos);
  EXPECT_NE(q[0].find("status: killed"), std::string::npos);
}

TEST(SwarmTracking, AgentThatEndedBeforeItWasWatched) {
  Fixture f;
  auto sw = std::make_unique<swarm::Swarm>(f.Cfg());
  Sess s(withSwarm(nullptr));
  s.SetBusy();
  auto a = sw->Spawn(base::Context::Background(), "quick");
  ASSERT_TRUE(a);
  f.AwaitStart();
  f.script->release.Send(base::Result<void>{});
  (*a)->Wait();
  // The end came before anyone watched, so tracking itself must notice it and still produce the
  // summary.
  trackSwarmAgent(*s.s, *a, "quick");
  // Destroying the swarm joins its callback threads, so the queue is complete when it is read.
  sw.reset();
  const Strings q = s.Queued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_NE(q[0].find("1. agent " + (*a)->ID + " — status: done"), std::string::npos) << q[0];
}

TEST(SwarmTracking, LateCallbacksAfterTheSessionDoNothing) {
  // Declared outside the block so the agent, and the callback registered on it, outlive the
  // session.
  auto a = loneAgent("a-1", "one", "running");
  {
    Sess s(withSwarm(nullptr));
    trackSwarmAgent(*s.s, a, "one");
  }
  a->NotifyTurnEnd(1, "");  // no session: dropped
}

TEST(AutoSwarm, ToolComesAndGoesAndTracksWhatItSpawns) {
  Fixture f;
  auto sw = std::make_shared<swarm::Swarm>(f.Cfg());
  InteractiveConfig cfg = withSwarm(sw);
  cfg.AutoSwarmEnabled = true;
  Sess s(std::move(cfg));
  s.SetBusy();  // the summary of the spawned agent, when it ends, is queued
  auto tools = s.s->agent->Tools();
  ASSERT_TRUE(tools.Has("swarm_spawn"));  // installed at construction

  // The tool is already installed; switching it on again must replace it, not add a second one.
  applyAutoSwarmTool(*s.s, true);
  tools = s.s->agent->Tools();
  EXPECT_EQ(tools.size(), 1u);
  auto tool = std::dynamic_pointer_cast<tools::SwarmSpawnTool>(*tools.Get("swarm_spawn"));
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool->default_model(), "mod-a");
  EXPECT_EQ(tool->default_provider(), "prov-a");
  // The blanks around the task are trimmed before it is watched, and with no model given the agent
  // gets the session's model.
  auto res = tool->Execute(base::Context::Background(), R"({"task":" sub task "})", {});
  ASSERT_TRUE(res) << res.error().Text();
  f.AwaitStart();
  ASSERT_EQ(sw->List().size(), 1u);
  EXPECT_EQ(sw->List()[0]->Model, "mod-a");
  {
    auto& tr = *s.s->swarmConsole_->tracker;
    // The watch list has its own lock, separate from the session's. The agent is still running, so
    // its entry is still there.
    std::lock_guard lk(tr.swarmWatchMu);
    ASSERT_EQ(tr.swarmWatch.size(), 1u);
    EXPECT_EQ(tr.swarmWatch[0].task, "sub task");
  }

  applyAutoSwarmTool(*s.s, false);
  EXPECT_FALSE(s.s->agent->Tools().Has("swarm_spawn"));
  applyAutoSwarmTool(*s.s, false);
  EXPECT_EQ(s.s->agent->Tools().size(), 0u);

  // Without a swarm the tool never appears.
  Sess none(withSwarm(nullptr));
  applyAutoSwarmTool(*none.s, true);
  EXPECT_FALSE(none.s->agent->Tools().Has("swarm_spawn"));
  sw->StopAll();
}

TEST(AutoSwarm, SystemPromptAddendum) {
  InteractiveConfig cfg = withSwarm(nullptr);
  cfg.AutoSwarmSystemAddendum = "Auto-swarm is enabled.";
  Sess s(std::move(cfg));
  auto& sys = s.s->agent->system;
  struct Case {
    std::string before;
    bool on;
    std::string after;
  };
  // Adding joins with one blank line, reuses newlines already there and never adds the text twice.
  // Removing takes out every occurrence and then shrinks trailing newlines to one: the last case
  // goes from "x  y \n\n" to "x  y \n".
  for (const Case& c : std::vector<Case>{
           {"base", true, "base\n\nAuto-swarm is enabled."},
           {"base\n\nAuto-swarm is enabled.", true, "base\n\nAuto-swarm is enabled."},
           {"base\n\nAuto-swarm is enabled.", false, "base\n"},
           {"base\n", false, "base\n"},
           {"base\n\n", true, "base\n\nAuto-swarm is enabled."},
           {"", true, "Auto-swarm is enabled."},
           {"x Auto-swarm is enabled. y Auto-swarm is enabled.\n\n", false, "x  y \n"},
       }) {
    // The prompt is held in two places, the agent's system field and what NextSystem returns. Both
    // start from the same text because both are compared afterwards.
    s.s->agent->SwitchSystem(c.before);
    sys = c.before;
    applyAutoSwarmSystemPrompt(*s.s, c.on);
    EXPECT_EQ(sys, c.after) << c.before;
    EXPECT_EQ(s.s->agent->NextSystem(), c.after) << c.before;
  }
  // With an empty addendum, switching on must not even add a blank line.
  s.s->cfg.AutoSwarmSystemAddendum.clear();
  s.s->agent->SwitchSystem("base");
  sys = "base";
  applyAutoSwarmSystemPrompt(*s.s, true);
  EXPECT_EQ(sys, "base");

  // While a turn runs the change waits for the turn's next model call.
  s.s->cfg.AutoSwarmSystemAddendum = "Auto-swarm is enabled.";
  {
    std::lock_guard lk(s.s->mu);
    s.s->busy = true;
  }
  applyAutoSwarmSystemPrompt(*s.s, true);
  // The field keeps the old text during the turn, while NextSystem already gives the new one.
  EXPECT_EQ(sys, "base");
  EXPECT_EQ(s.s->agent->NextSystem(), "base\n\nAuto-swarm is enabled.");
  std::lock_guard lk(s.s->mu);
  s.s->busy = false;
}

}  // namespace
}  // namespace pellix::modes
