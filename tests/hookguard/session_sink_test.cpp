// The hook command's sink over a real session: decisions land in the active (or named) session,
// a missing session records nothing, and recorders in parallel keep the stored chain intact.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/fs.h"
#include "base/proc.h"
#include "hookguard/session_sink.h"
#include "support/scoped_env.h"
#include "vuz_core/session_head.h"
#include "vuz_core/event_log.h"
#include "vuz_core/workspace.h"

namespace talmo::hookguard {
namespace {

namespace stdfs = std::filesystem;

class SessionSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = stdfs::canonical(tmp.path()) / "project";
    stdfs::create_directories(root);
    // The user's state (session heads, the active session) in this test's own directory.
    env.Set("XDG_STATE_HOME", (tmp.path() / "state").string());
    ASSERT_TRUE(base::fs::WriteFile(root / "a.txt", "a\n").has_value());
  }
  std::string Start() {
    auto ws = vuz_core::StartSession(root, "vuz-1", "user-1", "proj-1", nullptr);
    EXPECT_TRUE(ws.has_value()) << ws.error().Text();
    return ws ? (*ws)->SessionID() : "";
  }
  std::vector<vuz_core::PermissionDecision> Decisions(const std::string& id) {
    auto d = vuz_core::readDecisions(vuz_core::DecisionsPath(vuz_core::DefaultLayout(vuz_core::SessionsRoot(root), id)));
    EXPECT_TRUE(d.has_value());
    return d ? *d : std::vector<vuz_core::PermissionDecision>{};
  }

  base::fs::TempDir tmp{"hookguard-sink"};
  testsupport::ScopedEnv env;
  stdfs::path root;
  std::vector<std::string> failures;
  SessionSink::LoadFailureFunc onFailure = [this](const std::string& id, const base::Error& e) {
    failures.push_back(id + ": " + e.Text());
  };
};

TEST_F(SessionSinkTest, RecordsIntoTheActiveSession) {
  const std::string id = Start();
  SessionSink sink(root, "", onFailure);
  ASSERT_TRUE(sink.RecordDecision("claude-code:shell_exec:2026-01-02T03:04:05Z:ab", "2026-01-02T03:04:05Z",
                                  "shell_exec.evaluated", "denied", "rm -rf /", "destructive", "claude-code", false,
                                  R"([{"kind":"skill","id":"Bash"}])"));
  auto decisions = Decisions(id);
  ASSERT_EQ(decisions.size(), 1u);
  const auto& d = decisions[0];
  EXPECT_EQ(d.ID, "claude-code:shell_exec:2026-01-02T03:04:05Z:ab");
  EXPECT_EQ(d.EventType, "shell_exec.evaluated");
  EXPECT_EQ(d.Action, "denied");
  EXPECT_EQ(d.Input, "rm -rf /");
  EXPECT_TRUE(d.Denied);
  EXPECT_EQ(d.ApproverID, "claude-code");
  ASSERT_EQ(d.ResourcesUsed.size(), 1u);
  EXPECT_EQ(d.ResourcesUsed[0].ID, "Bash");
  EXPECT_TRUE(failures.empty());

  // Named explicitly, the same session takes the next decision.
  SessionSink named(root, id, onFailure);
  ASSERT_TRUE(named.RecordDecision("x", "", "file_read.evaluated", "approved", "read file: a", "", "claude-code", true, ""));
  EXPECT_EQ(Decisions(id).size(), 2u);
}

TEST_F(SessionSinkTest, WithoutASessionNothingIsRecorded) {
  SessionSink latest(root, "", onFailure);
  EXPECT_TRUE(latest.RecordDecision("x", "", "e", "approved", "i", "", "a", true, ""));
  EXPECT_FALSE(stdfs::exists(root / ".talmo"));
  EXPECT_TRUE(failures.empty());  // silent without --session

  // A session named but not loadable records nothing: the recording fails (the guard then denies).
  Start();
  SessionSink named(root, "../../etc", onFailure);
  auto decision = named.RecordDecision("x", "", "e", "approved", "i", "", "a", true, "");
  ASSERT_FALSE(decision.has_value());
  EXPECT_NE(decision.error().Text().find("load session ../../etc: invalid session id \"../../etc\""),
            std::string::npos)
      << decision.error().Text();
  EXPECT_FALSE(named.RecordEvent("t", "{}").has_value());
  EXPECT_EQ(failures, std::vector<std::string>{"../../etc: invalid session id \"../../etc\""});  // reported once
}

// The active session's record made unreadable by the agent: the decision cannot be recorded, so
// the recording fails (the guard denies). Nothing was appended, so nothing was lost: once the
// record is back, the session records and matches its head with no lost record.
TEST_F(SessionSinkTest, AnActiveSessionThatCannotBeLoadedFailsTheRecordingAndLosesNothing) {
  const std::string id = Start();
  const auto layout = vuz_core::DefaultLayout(vuz_core::SessionsRoot(root), id);
  const std::string record = base::fs::ReadFile(layout.Session).value();
  ASSERT_TRUE(base::fs::WriteFile(layout.Session, "{broken").has_value());
  SessionSink latest(root, "", onFailure);
  auto r = latest.RecordDecision("d1", "", "shell_exec.evaluated", "approved", "rm -rf build", "", "claude-code",
                                 true, "");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("load session " + id + ": ")) << r.error().Text();
  ASSERT_TRUE(base::fs::WriteFile(layout.Session, record).has_value());
  ASSERT_TRUE(latest.RecordDecision("d2", "", "shell_exec.evaluated", "approved", "ls", "", "claude-code", true, ""));
  auto head = vuz_core::ReadSessionHead(id);
  ASSERT_TRUE(head && *head);
  EXPECT_EQ((*head)->LostRecords, 0);
  auto ws = vuz_core::LoadSession(vuz_core::SessionsRoot(root), id);
  ASSERT_TRUE(ws.has_value());
  EXPECT_TRUE((*ws)->CheckHead().has_value());
}

// The same unreadable record after the engine answered: a denial is kept as the session's lost
// record (the call ends with it), an allowed action is not (it is denied, and nothing ran).
TEST_F(SessionSinkTest, AnEnginesDenialThatCannotBeRecordedIsKeptAsALostRecord) {
  class Engine : public PolicyClient {
   public:
    explicit Engine(bool allow) : allow_(allow) {}
    policyguard::Evaluation Evaluate(const base::Context&, std::string_view, std::string_view, std::string_view,
                                     const policyguard::ActionContext&) override {
      policyguard::Evaluation e;
      e.Decision.Allowed = allow_;
      return e;
    }

   private:
    bool allow_;
  };
  const std::string id = Start();
  const auto layout = vuz_core::DefaultLayout(vuz_core::SessionsRoot(root), id);
  ASSERT_TRUE(base::fs::WriteFile(layout.Session, "{broken").has_value());
  for (bool allow : {true, false}) {
    SCOPED_TRACE(allow);
    SessionSink sink(root, "", onFailure);
    Engine engine(allow);
    PointerCheckedPolicy policy(engine, sink);
    EXPECT_EQ(policy.Evaluate(base::Context::Background(), "default", "n", "shell_exec", {{"command", "rm -rf /"}})
                  .Decision.Allowed,
              allow);
    auto r = sink.RecordDecision("d", "", "shell_exec.evaluated", allow ? "approved" : "denied", "rm -rf /", "",
                                 "claude-code", allow, "");
    ASSERT_FALSE(r.has_value());
    const auto head = vuz_core::ReadSessionHead(id).value().value();
    EXPECT_TRUE(head.Calls.empty());
    EXPECT_EQ(head.LostRecords, allow ? 0 : 1);
    EXPECT_EQ(r.error().Text().starts_with("decision not recorded (noted in the session's head; the session cannot "
                                           "be certified): load session " + id + ": "),
              !allow)
        << r.error().Text();
  }
  const auto head = vuz_core::ReadSessionHead(id).value().value();
  ASSERT_TRUE(head.FirstLost.has_value());
  EXPECT_EQ(head.FirstLost->What, R"(decision "d" (shell_exec.evaluated, denied))");
  EXPECT_FALSE(head.FirstLost->Unanswered);
}

// The CLI's calls from a subdirectory of the repository, or from a repository the agent made
// inside it, are recorded in the repository's session, as the commit finds it.
TEST_F(SessionSinkTest, CallsFromBelowTheProjectAreRecordedInItsSession) {
  const std::string id = Start();
  for (const stdfs::path& dir : {root / "sub" / "deeper", root / "nested"}) {
    SCOPED_TRACE(dir);
    stdfs::create_directories(dir);
    if (dir.filename() == "nested") {
      base::proc::Command init;
      init.argv = {"git", "init", "-q"};
      init.dir = dir;
      ASSERT_TRUE(base::proc::Run(base::Context::Background(), init).has_value());
    }
    SessionSink sink(dir, "", onFailure);
    ASSERT_FALSE(sink.PointerProblem().has_value()) << *sink.PointerProblem();
    ASSERT_TRUE(sink.RecordDecision("d", "", "shell_exec.evaluated", "denied", "rm -rf /", "no", "claude-code", false,
                                    ""));
  }
  EXPECT_EQ(Decisions(id).size(), 2u);
  EXPECT_FALSE(stdfs::exists(root / "sub" / "deeper" / ".talmo"));
  EXPECT_FALSE(stdfs::exists(root / "nested" / ".talmo"));
  EXPECT_TRUE(failures.empty());
}

TEST_F(SessionSinkTest, ParallelRecordersKeepTheStoredChainLinked) {
  const std::string id = Start();
  constexpr int kThreads = 4, kEach = 10;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          SessionSink sink(root, "", nullptr);  // a fresh load each time, as one hook process does
          EXPECT_TRUE(sink.RecordDecision("t" + std::to_string(t) + ":" + std::to_string(i), "", "shell_exec.evaluated",
                                          "approved", "ls", "", "claude-code", true, ""));
        }
      });
    }
  }
  EXPECT_EQ(Decisions(id).size(), static_cast<size_t>(kThreads * kEach));
  // Each stored line links to the line before it: every recording saw the chain as it stood.
  auto events = vuz_core::readEventLog(vuz_core::DefaultLayout(vuz_core::SessionsRoot(root), id).EventLog);
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), static_cast<size_t>(kThreads * kEach + 1));
  EXPECT_TRUE(vuz_core::VerifyEventLog(*events, events->back().Hash).has_value());
  // The head followed every append, each under the event log's lock.
  auto head = vuz_core::ReadSessionHead(id);
  ASSERT_TRUE(head && *head);
  EXPECT_EQ((*head)->EventIndex, static_cast<int64_t>(events->size()) - 1);
  EXPECT_EQ((*head)->ChainHash, events->back().Hash);
  EXPECT_EQ((*head)->DecisionCount, kThreads * kEach);
  EXPECT_FALSE((*head)->Rewound.has_value());
  auto ws = vuz_core::LoadSession(vuz_core::SessionsRoot(root), id);
  ASSERT_TRUE(ws.has_value());
  EXPECT_TRUE((*ws)->CheckHead().has_value());
}

// A policy engine that allows everything and counts the questions.
class CountingPolicy : public PolicyClient {
 public:
  policyguard::Evaluation Evaluate(const base::Context&, std::string_view, std::string_view, std::string_view,
                                   const policyguard::ActionContext&) override {
    ++asked;
    policyguard::Evaluation e;
    e.Decision.Allowed = true;
    e.Decision.Reason = "ok";
    return e;
  }
  int asked = 0;
};

// One sink for many calls, as `pty run` keeps it: a call whose mark fails once (a transient EIO)
// is refused unasked and its refusal, whose own record fails too, loses nothing; the next call is
// asked and recorded, and the session stays certifiable.
TEST_F(SessionSinkTest, AFailedMarkFailsThatCallOnly) {
  const std::string id = Start();
  SessionSink sink(root, "", onFailure);
  CountingPolicy engine;
  PointerCheckedPolicy policy(engine, sink);
  static int marks = 0;
  marks = 0;
  // The first call's mark and its refusal's record fail; every later write goes through.
  base::fs::SetWriteFaultHook([](std::string_view step) { return step == "call marked" && ++marks <= 2 ? EIO : 0; });
  auto first = policy.Evaluate(base::Context::Background(), "default", "n", "shell_exec", {{"command", "ls"}});
  EXPECT_FALSE(first.Decision.Allowed);
  EXPECT_TRUE(first.Decision.Reason.starts_with("the action is denied without asking the policy engine")) << first.Decision.Reason;
  EXPECT_EQ(engine.asked, 0);
  ASSERT_TRUE(sink.RecordDecision("d1", "", "shell_exec.evaluated", "denied", "ls", first.Decision.Reason,
                                  "codex", false, ""));
  EXPECT_FALSE(sink.EngineDecidedLast());
  EXPECT_FALSE(sink.RecordEvent("shell_exec.refused", R"({"reason":"unmarked"})").has_value());
  EXPECT_EQ(marks, 2);

  auto second = policy.Evaluate(base::Context::Background(), "default", "n", "shell_exec", {{"command", "make"}});
  base::fs::SetWriteFaultHook(nullptr);
  EXPECT_TRUE(second.Decision.Allowed) << second.Decision.Reason;
  EXPECT_EQ(engine.asked, 1);
  ASSERT_TRUE(sink.RecordDecision("d2", "", "shell_exec.evaluated", "approved", "make", "", "codex", true, ""));
  EXPECT_TRUE(sink.EngineDecidedLast());
  const auto decisions = Decisions(id);
  ASSERT_EQ(decisions.size(), 1u);
  EXPECT_EQ(decisions[0].ID, "d2");
  EXPECT_EQ(vuz_core::UncertifiableSession(id, root), std::nullopt);
  const auto head = vuz_core::ReadSessionHead(id).value().value();
  EXPECT_EQ(head.LostRecords, 0);
  EXPECT_TRUE(head.Calls.empty());
}

// The call is marked in the session's head before the engine is asked, and its record ends it,
// whichever way the recording goes (straight into the files, or through a load of a torn end).
TEST_F(SessionSinkTest, ACallIsInTheHeadFromTheEnginesQuestionToItsRecord) {
  const std::string id = Start();
  const auto calls = [&] { return vuz_core::ReadSessionHead(id).value().value().Calls.size(); };
  class HeadWatchingPolicy : public PolicyClient {
   public:
    explicit HeadWatchingPolicy(std::function<size_t()> calls) : calls_(std::move(calls)) {}
    policyguard::Evaluation Evaluate(const base::Context&, std::string_view, std::string_view, std::string_view,
                                     const policyguard::ActionContext&) override {
      seen = calls_();
      policyguard::Evaluation e;
      e.Decision.Allowed = true;
      return e;
    }
    size_t seen = 0;

   private:
    std::function<size_t()> calls_;
  };
  const auto layout = vuz_core::DefaultLayout(vuz_core::SessionsRoot(root), id);
  for (bool torn : {false, true}) {
    SCOPED_TRACE(torn);
    if (torn) ASSERT_TRUE(base::fs::AppendFile(layout.EventLog, R"({"index":9,"times)").has_value());
    SessionSink sink(root, "", onFailure);
    HeadWatchingPolicy engine(calls);
    PointerCheckedPolicy policy(engine, sink);
    EXPECT_TRUE(policy.Evaluate(base::Context::Background(), "default", "n", "shell_exec", {{"command", "ls"}})
                    .Decision.Allowed);
    EXPECT_EQ(engine.seen, 1u);
    ASSERT_TRUE(sink.RecordDecision("d", "", "shell_exec.evaluated", "approved", "ls", "", "claude-code", true, ""));
    EXPECT_EQ(calls(), 0u);
  }
  EXPECT_EQ(Decisions(id).size(), 2u);
  auto ws = vuz_core::LoadSession(vuz_core::SessionsRoot(root), id);
  ASSERT_TRUE(ws.has_value());
  EXPECT_TRUE((*ws)->CheckHead().has_value());
}

// While the user's state records a session as active, a pointer moved off it denies every action
// without asking the engine, and the decisions still go into that session.
TEST_F(SessionSinkTest, PointerMovedOffTheActiveSessionDenies) {
  const std::string id = Start();
  const stdfs::path pointer = vuz_core::ActiveSessionPath(root);
  const std::string other = "session_20990101T000000Z_deadbeef";
  struct Case {
    std::string pointer;  // "" : no pointer file
    std::string reason;   // "" : asked the engine
  } cases[] = {
      {"", "the session pointer .talmo/active-session is missing while session " + id + " is active"},
      {other + "\n", "the session pointer .talmo/active-session names session " + other +
                         ", not the active session " + id},
      {"../x\n", "the session pointer .talmo/active-session is not valid (invalid active session pointer) while "
                 "session " + id + " is active"},
      {id + "\n", ""},
  };
  size_t recorded = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pointer);
    stdfs::remove(pointer);
    if (!c.pointer.empty()) {
      ASSERT_TRUE(base::fs::WriteFile(pointer, c.pointer, 0600).has_value());
    }
    SessionSink sink(root, "", onFailure);
    CountingPolicy engine;
    PointerCheckedPolicy policy(engine, sink);
    auto e = policy.Evaluate(base::Context::Background(), "default", "n", "shell_exec", {{"command", "ls"}});
    if (c.reason.empty()) {
      EXPECT_TRUE(e.Decision.Allowed);
      EXPECT_EQ(engine.asked, 1);
    } else {
      EXPECT_FALSE(e.Decision.Allowed);
      EXPECT_EQ(e.Decision.Reason, c.reason + "; restore the pointer, or start a new session, before any action is "
                                             "allowed");
      EXPECT_EQ(engine.asked, 0);
    }
    ASSERT_TRUE(sink.RecordDecision("d", "", "shell_exec.evaluated", e.Decision.Allowed ? "approved" : "denied", "ls",
                                    e.Decision.Reason, "claude-code", e.Decision.Allowed, ""));
    EXPECT_EQ(Decisions(id).size(), ++recorded);
  }
  EXPECT_TRUE(failures.empty());

  // With no session recorded as active (committed, or never started), a missing pointer is silent.
  ASSERT_TRUE(vuz_core::ClearRecordedActiveSession(root, id));
  stdfs::remove(pointer);
  SessionSink sink(root, "", onFailure);
  EXPECT_FALSE(sink.PointerProblem().has_value());
}

// Repository B's session named by the pointer of repository A, which has none: A's guards deny
// and say so, nothing is written into B's session or head (not even a lost record, with its
// directory copied into A), and B's session still matches its head.
TEST_F(SessionSinkTest, APointerToAnotherRepositorysSessionDeniesAndWritesNothingThere) {
  const std::string id = Start();
  auto head = [&] { return base::fs::ReadFile(vuz_core::SessionHeadPath(id).value()).value(); };
  const std::string headBefore = head();
  const stdfs::path a = root.parent_path() / "repo-a";
  stdfs::create_directories(a / ".talmo");
  ASSERT_TRUE(base::fs::WriteFile(vuz_core::ActiveSessionPath(a), id + "\n", 0600).has_value());
  for (bool copied : {false, true}) {
    SCOPED_TRACE(copied);
    if (copied) {
      stdfs::create_directories(vuz_core::SessionsRoot(a));
      stdfs::copy(vuz_core::DefaultLayout(vuz_core::SessionsRoot(root), id).Root,
                  vuz_core::DefaultLayout(vuz_core::SessionsRoot(a), id).Root, stdfs::copy_options::recursive);
    }
    SessionSink sink(a, "", onFailure);
    CountingPolicy engine;
    PointerCheckedPolicy policy(engine, sink);
    auto e = policy.Evaluate(base::Context::Background(), "default", "n", "shell_exec", {{"command", "ls"}});
    EXPECT_FALSE(e.Decision.Allowed);
    EXPECT_EQ(engine.asked, 0);
    EXPECT_TRUE(e.Decision.Reason.starts_with("the session pointer .talmo/active-session names session " + id +
                                              ", a session of another repository (its recorded head names " +
                                              root.string() + "), not one of this repository"))
        << e.Decision.Reason;
    EXPECT_TRUE(sink.RecordDecision("d", "", "shell_exec.evaluated", "denied", "ls", e.Decision.Reason, "claude-code",
                                    false, ""));
    EXPECT_TRUE(sink.RecordEvent("tool.done", "{}"));
  }
  EXPECT_EQ(head(), headBefore);
  EXPECT_TRUE(Decisions(id).empty());
  auto ws = vuz_core::LoadSession(vuz_core::SessionsRoot(root), id);
  ASSERT_TRUE(ws.has_value());
  EXPECT_TRUE((*ws)->CheckHead().has_value());
  EXPECT_TRUE(failures.empty());
}

// A session that can never be certified (a head of an earlier version without digests, a lost
// record, an intent a killed recorder left unfinished) is named at every call, with the way on,
// and no action is allowed into it.
TEST_F(SessionSinkTest, AnUncertifiableSessionIsNamedAtEveryCall) {
  const struct {
    const char* name;
    std::function<void(vuz_core::SessionHead&)> change;
    std::string said;
  } cases[] = {
      {"no digests",
       [](vuz_core::SessionHead& h) {
         h.PolicyDigest.clear();
         h.RecordDigest.clear();
       },
       " cannot be certified: it was started by an earlier version of talmo"},
      {"lost record",
       [](vuz_core::SessionHead& h) {
         h.LostRecords = 1;
         h.FirstLost = vuz_core::LostRecord{"2026-01-02T03:04:05Z", "decision \"x\" (shell_exec.evaluated, denied)",
                                            "write: no space left on device", false};
       },
       " cannot be certified: it lost 1 decision record(s), noted in its recorded head ("},
      {"intent left unfinished",
       [](vuz_core::SessionHead& h) {
         h.Pending = vuz_core::HeadIntent{h.EventIndex + 1, "sha256:never", "sha256:written",
                                          "decision \"k\" (shell_exec.evaluated, denied)"};
       },
       " cannot be certified: it lost 1 decision record(s), noted in its recorded head ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(tmp.path() / "state");
    stdfs::remove_all(root / ".talmo");
    const std::string id = Start();
    auto head = vuz_core::ReadSessionHead(id).value().value();
    c.change(head);
    ASSERT_TRUE(vuz_core::WriteSessionHead(head));
    for (int call = 0; call < 2; ++call) {
      stdfs::create_directories(root / "sub");
      SessionSink sink(root / "sub", "", onFailure);
      CountingPolicy engine;
      PointerCheckedPolicy policy(engine, sink);
      auto e = policy.Evaluate(base::Context::Background(), "default", "n", "shell_exec", {{"command", "ls"}});
      EXPECT_FALSE(e.Decision.Allowed);
      EXPECT_EQ(engine.asked, 0);
      EXPECT_TRUE(e.Decision.Reason.starts_with("session " + id + c.said)) << e.Decision.Reason;
      EXPECT_NE(e.Decision.Reason.find("to go on, abandon session " + id), std::string::npos) << e.Decision.Reason;
      ASSERT_TRUE(sink.RecordDecision("d", "", "shell_exec.evaluated", "denied", "ls", e.Decision.Reason,
                                      "claude-code", false, ""));
    }
    EXPECT_EQ(Decisions(id).size(), 2u);
  }
}

// A session whose log ends torn is loaded (the torn end cut off) and recorded through, once.
TEST_F(SessionSinkTest, ATornEndIsRecordedThroughALoad) {
  const std::string id = Start();
  const auto layout = vuz_core::DefaultLayout(vuz_core::SessionsRoot(root), id);
  ASSERT_TRUE(base::fs::AppendFile(layout.EventLog, R"({"index":1,"times)").has_value());
  SessionSink sink(root, "", onFailure);
  ASSERT_TRUE(sink.RecordDecision("d1", "", "shell_exec.evaluated", "approved", "ls", "", "claude-code", true, ""));
  ASSERT_TRUE(sink.RecordEvent("tool.done", "{}"));
  EXPECT_EQ(Decisions(id).size(), 1u);
  auto events = vuz_core::readEventLog(layout.EventLog);
  ASSERT_TRUE(events.has_value()) << events.error().Text();
  ASSERT_EQ(events->size(), 3u);
  EXPECT_TRUE(vuz_core::VerifyEventLog(*events, events->back().Hash).has_value());
  EXPECT_TRUE(failures.empty());
}

}  // namespace
}  // namespace talmo::hookguard
