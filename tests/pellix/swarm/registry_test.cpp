/*
 * Runs the Swarm registry through spawn, stop, remove, reload and resume without real child
 * processes. Fixture supplies a temporary root, a clock moved by hand and a ScriptedRunner, which
 * announces its start and then blocks until the test releases it or its context is cancelled. Ids
 * end in the low digits of the clock's nanoseconds, so the starting time gives the suffix 75 that
 * many tests expect. The reload and resume tests write meta.json and events.jsonl by hand first,
 * then check the state that Swarm rebuilds from them.
 */
#include <sys/stat.h>

#include <climits>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "pellix/swarm/meta.h"
#include "pellix/swarm/runner.h"
#include "pellix/swarm/spawner.h"
#include "pellix/swarm/swarm.h"

namespace pellix::swarm {
namespace {

namespace stdfs = std::filesystem;
using Strings = std::vector<std::string>;

// An in-process runner: reports a line, then ends when released (with the given result) or when
// its context is cancelled.
struct Script {
  // The buffer lets a test send a result without waiting for the runner to reach its Receive.
  base::Channel<base::Result<void>> release{4};
  base::Channel<std::string> started{16};
};

class ScriptedRunner : public Runner {
 public:
  // The agent is held by reference, so it has to outlive the runner.
  ScriptedRunner(Agent& a, std::shared_ptr<Script> s) : a_(a), s_(std::move(s)) {}
  // The transcript line is handed over before the start is announced, so a test woken by
  // AwaitStart knows that it was reported.
  base::Result<void> Run(const base::Context& ctx, Sink& sink) override {
    sink.Transcript("working on " + a_.Task);
    s_->started.Send(a_.ID);
    auto r = s_->release.Receive(ctx);
    // No test closes release, so an empty result here means that the context was cancelled and
    // ctx.Err() has a value to dereference.
    if (!r) return base::Fail(*ctx.Err());
    return *r;
  }

 private:
  Agent& a_;
  std::shared_ptr<Script> s_;
};

// Must be declared before the Swarm that uses its Config, as the tests do: the Now callback keeps
// a pointer to the fixture, which therefore has to be destroyed last.
struct Fixture {
  base::fs::TempDir tmp;
  std::shared_ptr<Script> script = std::make_shared<Script>();
  base::SysTime clock = base::SysTime(std::chrono::nanoseconds(1'700'000'000'000'000'075));
  std::mutex clock_mu;
  std::string root = (tmp.path() / "swarm").string();

  Config Cfg() {
    Config c;
    c.Root = root;
    c.RepoRoot = "/repo";
    // The script is captured as a shared_ptr copy, so runners keep it alive by themselves.
    c.NewRunner = [s = script](Agent& a) -> std::unique_ptr<Runner> { return std::make_unique<ScriptedRunner>(a, s); };
    c.Now = [this] {
      // Swarm may ask for the time from another thread while the test calls Advance, hence the
      // lock on both sides.
      std::lock_guard lk(clock_mu);
      return clock;
    };
    return c;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lk(clock_mu);
    clock += d;
  }
  // Consumes one start announcement, from whichever agent sent it. A test with several agents
  // calls it once for each.
  void AwaitStart() { ASSERT_TRUE(script->started.ReceiveFor(std::chrono::seconds(20))); }
};

TEST(Ids, SlugIdAndTruncate) {
  // The full slug "refactor-the-parser-add-retries" is cut at 24 characters, which leaves a dash
  // at the end, and that is trimmed too. The next case fills all 24 and stops inside "parser".
  EXPECT_EQ(taskSlug("Refactor the parser, add retries"), "refactor-the-parser-add");
  EXPECT_EQ(taskSlug("Fix issue #12 in the parser now please"), "fix-issue-12-in-the-pars");
  EXPECT_EQ(taskSlug("!!!"), "agent");
  // The two UTF-8 bytes of the accented letter collapse into a single dash, as a run of spaces and
  // punctuation does.
  EXPECT_EQ(taskSlug("Añadir pruebas"), "a-adir-pruebas");
  EXPECT_EQ(taskSlug("  --x--  "), "x");
  EXPECT_EQ(newAgentID("Refactor the parser, add retries", base::SysTime(std::chrono::nanoseconds(5'000'075))),
            "refactor-the-parser-add-75");
  // The limit includes the dots: 6 leaves three letters plus "...". Text that already fits is
  // returned unchanged.
  EXPECT_EQ(truncate("abcdefghij", 6), "abc...");
  EXPECT_EQ(truncate("abcdef", 3), "...");
  EXPECT_EQ(truncate("abc", 3), "abc");
  EXPECT_TRUE(validAgentID("fix-1"));
  // An id becomes a directory name, so a slash or ".." could lead out of the agents directory.
  for (const char* bad : {"", "..", "a/b", "A-1", "a b", "a\n"}) EXPECT_FALSE(validAgentID(bad)) << bad;
}

TEST(Agent, TranscriptLinesAndBound) {
  Agent a;
  // Newlines at the end add no empty line, while the one in the middle is kept. A text made up
  // only of newlines therefore adds nothing.
  a.appendTranscript("a\n\nb\n");
  a.appendTranscript("\n\n");
  EXPECT_EQ(a.Transcript(), (Strings{"a", "", "b"}));
  // Three lines are already stored, so 2001 more make 2004. The limit of 2000 drops the oldest
  // four, "a", "", "b" and "0", leaving "1" in front.
  for (int i = 0; i < 2001; ++i) a.appendTranscript(std::to_string(i));
  auto t = a.Transcript();
  ASSERT_EQ(t.size(), 2000u);
  EXPECT_EQ(t.front(), "1");
  EXPECT_EQ(a.Snapshot().Tail, "1995\n1996\n1997\n1998\n1999\n2000");
  a.setActivity("  x \n");
  EXPECT_EQ(a.Activity(), "x");
}

TEST(Registry, SpawnRunAndFinish) {
  Fixture f;
  Swarm s(f.Cfg());
  s.SetActiveSession("sess-1");
  // The task is trimmed before the check, and the refusal comes before anything is created on
  // disk.
  auto empty = s.Spawn(base::Context::Background(), "  \n ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "swarm: empty task");
  EXPECT_FALSE(stdfs::exists(f.root + "/agents"));

  auto a = s.SpawnReq(base::Context::Background(), {" Refactor the parser, add retries ", " m ", " p "});
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ((*a)->ID, "refactor-the-parser-add-75");
  EXPECT_EQ((*a)->Task, "Refactor the parser, add retries");
  EXPECT_EQ((*a)->Model, "m");
  EXPECT_EQ((*a)->SessionID, "sess-1");
  EXPECT_EQ((*a)->Dir, "/repo");
  EXPECT_EQ((*a)->EventLogPath, f.root + "/agents/refactor-the-parser-add-75/events.jsonl");
  EXPECT_EQ((*a)->InboxPath, f.root + "/agents/refactor-the-parser-add-75/in.sock");
  f.AwaitStart();
  EXPECT_EQ((*a)->GetStatus(), kRunning);
  // The record is already on disk while the agent runs, so a later process could find it.
  auto meta = readAgentMeta(s.agentStateDir((*a)->ID));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->SessionID, "sess-1");
  struct stat st{};
  ASSERT_EQ(::stat(s.agentStateDir((*a)->ID).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The message is 15 + 200 = 215 characters. Activity shows it cut to 120, not counting the
  // "error: " in front, while the snapshot's Err keeps it whole.
  f.script->release.Send(base::Fail("model exploded " + std::string(200, 'x')));
  (*a)->Wait();
  EXPECT_EQ((*a)->GetStatus(), kFailed);
  EXPECT_EQ((*a)->Activity(), "error: " + truncate("model exploded " + std::string(200, 'x'), 120));
  auto snap = (*a)->Snapshot();
  EXPECT_EQ(snap.Err.size(), 215u);
  EXPECT_TRUE(snap.Finished);
  EXPECT_EQ(snap.Lines, Strings{"working on Refactor the parser, add retries"});
}

TEST(Registry, IdCollisionTakesAFreshIdAndOwnDirectory) {
  Fixture f;
  Swarm s(f.Cfg());
  // A directory left on disk by an earlier process under the id the clock gives now.
  ASSERT_TRUE(base::fs::MkdirAll(f.root + "/agents/same-task-75", 0700));
  // This log belongs to no agent in the registry, so checking ids in memory would miss the clash.
  // Its content is compared at the end to show that neither spawn reused the directory.
  ASSERT_TRUE(base::fs::WriteFile(f.root + "/agents/same-task-75/events.jsonl", "old\n", 0600));
  // The clock stands still, so both spawns begin with the same candidate id and have to move away
  // from the directory and from each other.
  auto a = s.Spawn(base::Context::Background(), "same task");
  auto b = s.Spawn(base::Context::Background(), "same task");
  ASSERT_TRUE(a && b);
  EXPECT_NE((*a)->ID, "same-task-75");
  EXPECT_NE((*a)->ID, (*b)->ID);
  EXPECT_EQ(s.List().size(), 2u);
  EXPECT_EQ(*base::fs::ReadFile(f.root + "/agents/same-task-75/events.jsonl"), "old\n");
  f.AwaitStart();
  f.AwaitStart();
  s.StopAll();
}

TEST(Registry, GetResolvesExactOrUniquePrefix) {
  Fixture f;
  Swarm s(f.Cfg());
  auto one = s.Spawn(base::Context::Background(), "ab");
  ASSERT_TRUE(one);
  // The empty string is a prefix of any id, so it resolves while there is a single agent and
  // becomes ambiguous with the second.
  EXPECT_EQ(s.Get(""), *one);  // the only agent
  f.Advance(std::chrono::nanoseconds(-63));  // ...075 - 63 = ...012
  auto two = s.Spawn(base::Context::Background(), "ab");
  ASSERT_TRUE(two);
  // ab-75 and ab-12
  EXPECT_EQ(s.Get("ab-12"), *two);
  // "ab-7" fits ab-75 alone, while "ab" below fits both ids and gives nullptr rather than a guess.
  EXPECT_EQ(s.Get("ab-7"), *one);
  EXPECT_EQ(s.Get("ab"), nullptr);
  EXPECT_EQ(s.Get(""), nullptr);
  auto err = s.SendInput("zz", "user x");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), "no such agent \"zz\"");
  EXPECT_EQ(s.Stop("zz").error().Text(), "no such agent \"zz\"");
  EXPECT_EQ(s.Remove("zz").error().Text(), "no such agent \"zz\"");
  f.AwaitStart();
  f.AwaitStart();
}

TEST(Registry, ExactIdWinsOverLongerOne) {
  Fixture f;
  // This time gives the suffix 1, so the first id, ab-1, is itself a prefix of the second, ab-12.
  // Unless an exact match is tried first, "ab-1" would be ambiguous.
  f.clock = base::SysTime(std::chrono::nanoseconds(1'000'001));
  Swarm s(f.Cfg());
  auto one = s.Spawn(base::Context::Background(), "ab");  // ab-1
  f.Advance(std::chrono::nanoseconds(11));                 // ab-12
  auto two = s.Spawn(base::Context::Background(), "ab");
  ASSERT_TRUE(one && two);
  EXPECT_EQ((*one)->ID, "ab-1");
  EXPECT_EQ(s.Get("ab-1"), *one);
  EXPECT_EQ(s.Get("ab-12"), *two);
}

TEST(Registry, StopCancelRemove) {
  Fixture f;
  Swarm s(f.Cfg());
  // Cancelling the caller's context and calling Stop both end in kKilled; only the activity text,
  // "cancelled" or "stopped", tells them apart.
  auto ctx = base::Context::WithCancel(base::Context::Background());
  auto a = s.Spawn(ctx, "cancel me");
  ASSERT_TRUE(a);
  f.AwaitStart();
  // Remove refuses a running agent, since it deletes the state directory too.
  auto live = s.Remove((*a)->ID);
  ASSERT_FALSE(live);
  EXPECT_EQ(live.error().Text(), "agent " + (*a)->ID + " still running");
  ctx.Cancel();
  (*a)->Wait();
  EXPECT_EQ((*a)->GetStatus(), kKilled);
  EXPECT_EQ((*a)->Activity(), "cancelled");

  f.Advance(std::chrono::milliseconds(1));
  auto b = s.Spawn(base::Context::Background(), "stop me");
  ASSERT_TRUE(b);
  f.AwaitStart();
  ASSERT_TRUE(s.Stop((*b)->ID));
  (*b)->Wait();
  EXPECT_EQ((*b)->GetStatus(), kKilled);
  EXPECT_EQ((*b)->Activity(), "stopped");
  ASSERT_TRUE(s.Stop((*b)->ID));  // stopping again changes nothing
  EXPECT_EQ((*b)->Activity(), "stopped");

  const std::string dir = s.agentStateDir((*b)->ID);
  ASSERT_TRUE(stdfs::exists(dir));
  ASSERT_TRUE(s.Remove((*b)->ID));
  EXPECT_FALSE(stdfs::exists(dir));
  // The cancelled first agent is still listed: ending a run does not remove its record.
  EXPECT_EQ(s.List().size(), 1u);
}

TEST(Registry, ExitCallbackFiresOnceAtTheEndOfTheRun) {
  Fixture f;
  Swarm s(f.Cfg());
  // The callbacks borrow this channel, so both runs must have ended before the test returns. Its
  // buffer keeps a callback from blocking in Send.
  base::Channel<std::string> exits{8};
  auto a = s.Spawn(base::Context::Background(), "finish me");
  ASSERT_TRUE(a);
  (*a)->SetOnExit([&] { exits.Send("first " + (*a)->GetStatus()); });
  f.AwaitStart();
  EXPECT_FALSE(exits.TryReceive());
  f.script->release.Send(base::Fail("boom"));
  auto got = exits.ReceiveFor(std::chrono::seconds(20));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "first failed");  // the final status is set before the callback runs
  // Set after the end: runs at once; a stop of an ended agent fires nothing more.
  (*a)->SetOnExit([&] { exits.Send("late"); });
  got = exits.ReceiveFor(std::chrono::seconds(20));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "late");
  // Had this stop fired a callback, its extra message would be received below in place of "stopped
  // killed".
  ASSERT_TRUE(s.Stop((*a)->ID));

  f.Advance(std::chrono::milliseconds(1));
  auto b = s.Spawn(base::Context::Background(), "stop me");
  ASSERT_TRUE(b);
  (*b)->SetOnExit([&] { exits.Send("stopped " + (*b)->GetStatus()); });
  f.AwaitStart();
  ASSERT_TRUE(s.Stop((*b)->ID));
  got = exits.ReceiveFor(std::chrono::seconds(20));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "stopped killed");
  EXPECT_FALSE(exits.TryReceive());
}

TEST(Registry, SnapshotsFilterBySessionAndSortByStart) {
  Fixture f;
  Swarm s(f.Cfg());
  // Agents are spawned in the reverse of their start times: +10 s for B, +5 s untagged and +1 s
  // for A. The sorted output therefore cannot come from spawn order.
  s.SetActiveSession("B");
  f.Advance(std::chrono::seconds(10));
  auto b = s.Spawn(base::Context::Background(), "tagged b");
  s.SetActiveSession("");
  f.Advance(std::chrono::seconds(-5));
  auto u = s.Spawn(base::Context::Background(), "untagged");
  s.SetActiveSession("A");
  f.Advance(std::chrono::seconds(-4));
  auto a = s.Spawn(base::Context::Background(), "tagged a");
  ASSERT_TRUE(a && b && u);
  // Collects the tasks, not the ids, as they are easier to read in the expected lists.
  auto ids = [](const std::vector<AgentSnapshot>& v) {
    Strings out;
    for (const auto& x : v) out.push_back(x.Task);
    return out;
  };
  // With session A active, B's agent is hidden but the untagged one stays. An empty session turns
  // the filter off.
  EXPECT_EQ(ids(s.SnapshotAll()), (Strings{"tagged a", "untagged"}));
  s.SetActiveSession("");
  EXPECT_EQ(ids(s.SnapshotAll()), (Strings{"tagged a", "untagged", "tagged b"}));
  for (int i = 0; i < 3; ++i) f.AwaitStart();
}

TEST(ToolSpawner, SpawnsThroughTheRegistry) {
  Fixture f;
  Swarm s(f.Cfg());
  ToolSpawner spawner(s);
  auto handle = spawner.SpawnReq(base::Context::Background(), tools::SpawnRequest{"via tool", "m", "p"});
  ASSERT_TRUE(handle);
  EXPECT_EQ((*handle)->ID(), "via-tool-75");
  EXPECT_NE(s.Get("via-tool-75"), nullptr);
  f.AwaitStart();
}

// ---- reload and resume ----

void WriteRecord(const std::string& root, const std::string& dirName, const std::string& metaJSON,
                 const std::string& log) {
  const std::string dir = root + "/agents/" + dirName;
  ASSERT_TRUE(base::fs::MkdirAll(dir, 0700));
  ASSERT_TRUE(base::fs::WriteFile(dir + "/meta.json", metaJSON, 0600));
  // An empty log means that no events.jsonl is written at all, which is how a record without a log
  // is set up.
  if (!log.empty()) {
    ASSERT_TRUE(base::fs::WriteFile(dir + "/events.jsonl", log, 0600));
  }
}

// The last character of the id becomes the last digit of the start day, so ids must end in 1 to 9,
// and a-1 starts a day before b-2. Text in extra has to begin with its own comma.
std::string Meta(const std::string& root, const std::string& id, const std::string& extra = "") {
  const std::string d = root + "/agents/" + id;
  return R"({"id":")" + id + R"(","task":"task )" + id + R"(","dir":"/old","started":"2026-01-0)" +
         id.substr(id.size() - 1) + R"(T00:00:00Z","inbox_path":")" + d + R"(/in.sock","event_log_path":")" + d +
         R"(/events.jsonl","session_path":")" + d + R"(/session.json")" + extra + "}";
}

TEST(Reload, RebuildsRecordsFromTheirLogs) {
  Fixture f;
  const std::string& r = f.root;
  // The image part leaves no trace in the transcript, the assistant text is split at its newline,
  // and the exit code 2 makes the agent failed.
  WriteRecord(r, "a-1", Meta(r, "a-1", R"(,"session_id":"s")"),
              R"({"type":"user_message","content":[{"type":"text","text":"hi"},{"type":"image"}]})" "\n"
              R"({"type":"assistant_message","content":[{"type":"text","text":"line1\nline2"}]})" "\n"
              R"({"type":"stderr","text":"warn"})" "\n"
              R"({"type":"agent_stopped","reason":"exit","code":2})" "\n");
  // A log may hold more than one stop event, as it does here; the record ends up as kDone.
  WriteRecord(r, "b-2", Meta(r, "b-2"),
              R"({"type":"agent_stopped","reason":"shutdown"})" "\n" R"({"type":"agent_stopped","reason":"exit","code":0})" "\n");
  // No stop event means that the end was never seen, so the agent is detached. Having a log also
  // gives it the hint to resume, which d-4, without one, does not get.
  WriteRecord(r, "c-3", Meta(r, "c-3"), R"({"type":"assistant_message","content":[{"type":"text","text":"partial"}]})" "\n");
  WriteRecord(r, "d-4", Meta(r, "d-4"), "");
  WriteRecord(r, "e-5", Meta(r, "e-5"), R"({"type":"agent_stopped","reason":"cancelled"})" "\n");
  WriteRecord(r, "f-6", Meta(r, "f-6"), R"({"type":"agent_stopped"})" "\n");
  WriteRecord(r, "g-7", "{broken", "");
  WriteRecord(r, "h-8", R"({"task":"no id"})", "");
  ASSERT_TRUE(base::fs::MkdirAll(r + "/agents/i-9", 0700));  // no record: skipped silently

  Swarm s(f.Cfg());
  // This agent has a directory on disk as well, and Reload must recognise it as known.
  auto live = s.Spawn(base::Context::Background(), "already here");
  ASSERT_TRUE(live);
  f.AwaitStart();
  auto [added, errs] = s.Reload();
  // Ten directories are present: six load, g-7 and h-8 give errors, i-9 has no record, and the
  // live agent is already registered.
  EXPECT_EQ(added, 6);
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_TRUE(errs[0].Text().starts_with("swarm meta parse " + r + "/agents/g-7: ")) << errs[0].Text();
  EXPECT_EQ(errs[1].Text(), "swarm meta " + r + "/agents/h-8: missing id");

  Strings order;
  for (const auto& a : s.List()) order.push_back(a->ID);
  // The live agent was registered first and stays first; loaded records follow in the order of
  // their names.
  EXPECT_EQ(order, (Strings{(*live)->ID, "a-1", "b-2", "c-3", "d-4", "e-5", "f-6"}));

  struct Want {
    const char* id;
    Status status;
    const char* activity;
  };
  const Want wants[] = {
      {"a-1", kFailed, "exit 2 (offline)"},   {"b-2", kDone, "done (offline)"},
      {"c-3", kDetached, "detached (resume to continue)"}, {"d-4", kDetached, "detached"},
      {"e-5", kKilled, "cancelled (offline)"}, {"f-6", kDone, "stopped (offline)"},
  };
  for (const auto& w : wants) {
    auto a = s.Get(w.id);
    ASSERT_NE(a, nullptr) << w.id;
    EXPECT_EQ(a->GetStatus(), w.status) << w.id;
    EXPECT_EQ(a->Activity(), w.activity) << w.id;
    a->Wait();  // already fired
  }
  auto a1 = s.Get("a-1");
  EXPECT_EQ(a1->Transcript(), (Strings{"user: hi", "line1", "line2", "stderr: warn"}));
  // The configured RepoRoot replaces the "/old" stored in the record.
  EXPECT_EQ(a1->Dir, "/repo");
  EXPECT_EQ(a1->SessionID, "s");
  // Stopping an agent that has already ended succeeds and keeps its status.
  EXPECT_TRUE(s.Stop("a-1"));
  EXPECT_EQ(a1->GetStatus(), kFailed);

  auto again = s.Reload();
  EXPECT_EQ(again.first, 0);
}

TEST(Reload, NoAgentsDirectoryAndEmptyRepoRoot) {
  Fixture f;
  Config c = f.Cfg();
  // Without a RepoRoot the directory stored in the record is used.
  c.RepoRoot = "";
  Swarm s(c);
  auto none = s.Reload();
  EXPECT_EQ(none.first, 0);
  EXPECT_TRUE(none.second.empty());
  WriteRecord(f.root, "a-1", Meta(f.root, "a-1"), "");
  EXPECT_EQ(s.Reload().first, 1);
  EXPECT_EQ(s.Get("a-1")->Dir, "/old");
}

TEST(Reload, RefusesRecordsThatPointOutsideTheirDirectory) {
  Fixture f;
  const std::string& r = f.root;
  const std::string outside = (f.tmp.path() / "victim").string();
  // A record claiming another agent's id, and records whose paths lead elsewhere.
  WriteRecord(r, "x-1", Meta(r, "y-2"), "");
  WriteRecord(r, "z-3", R"({"id":"z-3","event_log_path":")" + outside + R"("})", "");
  // This path begins with the agent's own directory but climbs out of it through "..", so
  // comparing prefixes without resolving the path would accept it.
  WriteRecord(r, "w-4", R"({"id":"w-4","session_path":")" + r + R"(/agents/w-4/../../../victim"})", "");
  WriteRecord(r, "v-5", R"({"id":"v-5","inbox_path":")" + outside + R"(.sock"})", "");
  WriteRecord(r, "ok-6", Meta(r, "ok-6"), "");
  Swarm s(f.Cfg());
  auto [added, errs] = s.Reload();
  EXPECT_EQ(added, 1);
  ASSERT_EQ(errs.size(), 4u);
  // In directory order: v-5, w-4, x-1, z-3.
  for (size_t i : {0u, 1u, 3u}) {
    EXPECT_NE(errs[i].Text().find("outside the agent directory"), std::string::npos) << errs[i].Text();
  }
  EXPECT_NE(errs[2].Text().find("does not match its directory"), std::string::npos) << errs[2].Text();
  // The id claimed by the record in x-1 must not become reachable.
  EXPECT_EQ(s.Get("y-2"), nullptr);
}

TEST(Resume, ReplacesAStoppedRecordInPlace) {
  Fixture f;
  WriteRecord(f.root, "a-1", Meta(f.root, "a-1", R"(,"session_id":"s","model":"m")"),
              R"({"type":"assistant_message","content":[{"type":"text","text":"before"}]})" "\n"
              R"({"type":"agent_stopped","reason":"shutdown"})" "\n");
  WriteRecord(f.root, "b-2", Meta(f.root, "b-2"), "");
  Swarm s(f.Cfg());
  ASSERT_EQ(s.Reload().first, 2);
  // Kept so that the test can show Resume builds a new Agent and leaves the old object as it was.
  auto old = s.Get("a-1");

  auto none = s.Resume(base::Context::Background(), "q");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "swarm: no such agent \"q\"");

  // Resume accepts a unique prefix, as Get does.
  auto a = s.Resume(base::Context::Background(), "a-");
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_NE(*a, old);
  EXPECT_TRUE((*a)->Resuming);
  // The session id is cleared in memory and, as checked below, in the stored record, while the
  // model carries over.
  EXPECT_EQ((*a)->SessionID, "");
  EXPECT_EQ((*a)->Model, "m");
  // Lines replayed from the log come before whatever the new run adds.
  EXPECT_EQ((*a)->Transcript().front(), "before");
  f.AwaitStart();
  EXPECT_EQ((*a)->GetStatus(), kRunning);
  EXPECT_EQ(old->GetStatus(), kDone);
  Strings order;
  for (const auto& x : s.List()) order.push_back(x->ID);
  EXPECT_EQ(order, (Strings{"a-1", "b-2"}));
  auto meta = readAgentMeta(s.agentStateDir("a-1"));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->SessionID, "");
  EXPECT_EQ(meta->Model, "m");

  auto busy = s.Resume(base::Context::Background(), "a-1");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Text(), "swarm: agent a-1 is still running; stop it first");
  f.script->release.Send(base::Result<void>{});
  (*a)->Wait();
  EXPECT_EQ((*a)->GetStatus(), kDone);
}

TEST(Resume, RefusesWhileAnEarlierChildStillAnswersItsInbox) {
  Fixture f;
  WriteRecord(f.root, "a-1", Meta(f.root, "a-1"), "");
  Swarm s(f.Cfg());
  ASSERT_EQ(s.Reload().first, 1);
  // The child a previous harness left behind is still listening.
  auto l = Listen(f.root + "/agents/a-1/in.sock");
  ASSERT_TRUE(l);
  // The record says detached, yet its socket still accepts connections. Starting a second child
  // now would give two processes the same directory and inbox.
  auto refused = s.Resume(base::Context::Background(), "a-1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "swarm: agent a-1 is still running; stop it first");
  EXPECT_EQ(s.Get("a-1")->GetStatus(), kDetached);
  ASSERT_TRUE(s.SendInput("a-1", "user still there"));
  // This is the first line the listener hands out, so the refused Resume delivered none of its
  // own.
  EXPECT_EQ((*l)->Out().ReceiveFor(std::chrono::seconds(20)).value_or(""), "user still there");
  (*l)->Close();
  // With the listener closed nothing answers the inbox any more, and the same call succeeds.
  auto a = s.Resume(base::Context::Background(), "a-1");
  ASSERT_TRUE(a) << a.error().Text();
  f.AwaitStart();
}

}  // namespace
}  // namespace pellix::swarm

namespace pellix::swarm {
namespace {

// Numbers in a child's lines can be anything JSON holds.
TEST(Replay, OutOfRangeNumbersAreClamped) {
  // Set up like a record loaded from disk, before its events are replayed.
  Agent a;
  a.setStatus(kDetached);
  a.setActivity("detached");
  // Converting 1e300 straight to int is undefined behaviour in C++, so the code is clamped to
  // INT_MAX, which is 2147483647.
  replayEventsIntoAgent(a, readEvents(R"({"type":"agent_stopped","reason":"exit","code":1e300})" "\n"));
  EXPECT_EQ(a.GetStatus(), kFailed);
  EXPECT_EQ(a.Activity(), "exit 2147483647 (offline)");

  // Four events give three callbacks: two steps are clamped to the ends of int, the string "3" is
  // not taken as a number and fires nothing, and 2 passes unchanged.
  std::vector<int> steps;
  a.SetOnTurnEnd([&](int step, const std::string&) { steps.push_back(step); });
  for (const char* line : {R"({"type":"turn_end","step":90071992547409931})", R"({"type":"turn_end","step":-1e30})",
                           R"({"type":"turn_end","step":"3"})", R"({"type":"turn_end","step":2})"}) {
    notifyPromptTurnEnd(a, *parseEventLine(line));
  }
  EXPECT_EQ(steps, (std::vector<int>{INT_MAX, INT_MIN, 2}));
}

}  // namespace
}  // namespace pellix::swarm
