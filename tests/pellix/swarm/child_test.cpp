// The registry with the default runner, driving a stand-in child through the command override:
// spawn, events, inbox messages, cancel, shutdown, failure, detach, reload and resume.
#include <gtest/gtest.h>

#include "base/fs.h"
#include "support/scoped_env.h"
#include "pellix/swarm/runner.h"
#include "pellix/swarm/swarm.h"

namespace pellix::swarm {
namespace {

using Strings = std::vector<std::string>;

// Forwards to the agent's sink and lets the test wait for what the runner reported.
class WatchSink : public Sink {
 public:
  WatchSink(Sink& inner, base::Channel<std::string>& seen) : inner_(inner), seen_(seen) {}
  void Activity(const std::string& text) override {
    inner_.Activity(text);
    seen_.TrySend("activity:" + text);
  }
  void Transcript(const std::string& text) override {
    inner_.Transcript(text);
    seen_.TrySend("transcript:" + text);
  }

 private:
  Sink& inner_;
  base::Channel<std::string>& seen_;
};

class WatchedRunner : public Runner {
 public:
  WatchedRunner(Agent& a, base::Channel<std::string>& seen) : inner_(a), seen_(seen) {
    inner_.Command = {SWARM_FAKE_CHILD, "--swarm-agent", a.InboxPath, "--session", a.SessionPath, "--cwd", a.Dir};
    if (!a.Model.empty()) inner_.Command.insert(inner_.Command.end(), {"--model", a.Model});
    if (!a.Resuming) inner_.Command.push_back(a.Task);
  }
  base::Result<void> Run(const base::Context& ctx, Sink& sink) override {
    WatchSink w(sink, seen_);
    return inner_.Run(ctx, w);
  }

 private:
  execRunner inner_;
  base::Channel<std::string>& seen_;
};

struct Child {
  base::fs::TempDir tmp;
  std::string root = (tmp.path() / "s").string();
  base::Channel<std::string> seen{4096};

  Config Cfg() {
    Config c;
    c.Root = root;
    c.RepoRoot = tmp.path().string();
    c.NewRunner = [this](Agent& a) -> std::unique_ptr<Runner> { return std::make_unique<WatchedRunner>(a, seen); };
    return c;
  }
  // Waits for the runner to report `what`; false when the run never does.
  bool See(const std::string& what) {
    for (;;) {
      auto got = seen.ReceiveFor(std::chrono::seconds(30));
      if (!got) return false;
      if (*got == what) return true;
    }
  }
  std::vector<Event> Log(const Agent& a) { return *ReadEventLog(a.EventLogPath); }
  Strings Types(const Agent& a) {
    Strings out;
    for (const auto& e : Log(a)) out.push_back(e.Type);
    return out;
  }
};

TEST(Child, SpawnTalkAndShutdown) {
  // The child gets its own identity, never one this process inherited, and not the embedding
  // program's RPC secret.
  talmo::testsupport::ScopedEnv env;
  env.Set("PELLIX_SWARM_AGENT_ID", "inherited");
  env.Set("PELLIXCORE_RPC_TOKEN", "tok-secret");
  Child c;
  Swarm s(c.Cfg());
  auto a = s.SpawnReq(base::Context::Background(), {"say hello", "m1", ""});
  ASSERT_TRUE(a) << a.error().Text();
  base::Channel<std::pair<int, std::string>> turns(8);
  (*a)->SetOnTurnEnd([&](int step, const std::string& err) { turns.Send({step, err}); });

  auto first = turns.ReceiveFor(std::chrono::seconds(30));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (std::pair<int, std::string>{1, ""}));
  ASSERT_TRUE(c.See("transcript:echo: say hello #1"));
  ASSERT_TRUE(s.SendUserTurn((*a)->ID, "more"));
  auto second = turns.ReceiveFor(std::chrono::seconds(30));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first, 2);
  ASSERT_TRUE(s.SendInput((*a)->ID, "print"));
  ASSERT_TRUE(c.See("transcript:{\"no\":\"type\"}"));
  ASSERT_TRUE(s.SendInput((*a)->ID, "bogus"));
  ASSERT_TRUE(c.See("transcript:error: unknown supervisor message: bogus"));
  EXPECT_FALSE(s.SendInput((*a)->ID, "user x\nshutdown"));
  ASSERT_TRUE(s.SendInput((*a)->ID, "shutdown"));
  (*a)->Wait();
  EXPECT_FALSE(turns.TryReceive());  // the model turns' ends carry no step and call nothing more

  EXPECT_EQ((*a)->GetStatus(), kDone);
  EXPECT_EQ((*a)->Activity(), "done");
  EXPECT_EQ((*a)->Transcript(), (Strings{"user: say hello", "echo: say hello #1", "user: more", "echo: more #2",
                                         "plain output line", "{\"no\":\"type\"}",
                                         "error: unknown supervisor message: bogus"}));
  auto log = c.Log(**a);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front().Type, "agent_ready");
  EXPECT_EQ(*textField(log.front().Data, "agent_id"), (*a)->ID);
  EXPECT_EQ(*textField(log.front().Data, "rpc_token"), "");
  EXPECT_EQ(*textField(log.front().Data, "model"), "m1");
  EXPECT_EQ(*textField(log.front().Data, "cwd"), c.tmp.path().string());
  const Event& stdoutEvent = log[log.size() - 5];
  EXPECT_EQ(stdoutEvent.Type, "stdout");
  EXPECT_EQ(*textField(stdoutEvent.Data, "text"), "plain output line");
  EXPECT_EQ(log[log.size() - 2].Type, "agent_stopped");
  EXPECT_EQ(*textField(log[log.size() - 2].Data, "reason"), "shutdown");
  EXPECT_EQ(log.back().Type, "agent_stopped");
  EXPECT_EQ(*textField(log.back().Data, "reason"), "exit");
  EXPECT_EQ(log.back().Data.at("code"), 0.0);

  // A send after the child has gone finds nobody.
  (void)s.Stop((*a)->ID);
  auto late = s.SendUserTurn((*a)->ID, "anyone?");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "swarm: agent inbox not ready");
}

TEST(Child, FailureStopAndCancel) {
  Child c;
  Swarm s(c.Cfg());
  auto a = s.Spawn(base::Context::Background(), "fail soon");
  ASSERT_TRUE(a);
  ASSERT_TRUE(c.See("activity:idle"));
  ASSERT_TRUE(s.SendInput((*a)->ID, "fail 3"));
  (*a)->Wait();
  EXPECT_EQ((*a)->GetStatus(), kFailed);
  EXPECT_EQ((*a)->Activity(), "error: exit status 3");
  EXPECT_EQ((*a)->Transcript().back(), "stderr: failing on request");
  auto log = c.Log(**a);
  EXPECT_EQ(log.back().Type, "agent_stopped");
  EXPECT_EQ(log.back().Data.at("code"), 3.0);
  EXPECT_EQ(*textField(log.back().Data, "error"), "exit status 3");

  auto b = s.Spawn(base::Context::Background(), "stop me");
  ASSERT_TRUE(b);
  ASSERT_TRUE(c.See("transcript:echo: stop me #1"));
  ASSERT_TRUE(s.Stop((*b)->ID));
  (*b)->Wait();
  EXPECT_EQ((*b)->GetStatus(), kKilled);
  EXPECT_EQ((*b)->Activity(), "stopped");
  EXPECT_EQ(*textField(c.Log(**b).back().Data, "reason"), "cancelled");

  auto ctx = base::Context::WithCancel(base::Context::Background());
  auto d = s.Spawn(ctx, "cancel me");
  ASSERT_TRUE(d);
  ASSERT_TRUE(c.See("transcript:echo: cancel me #1"));
  ctx.Cancel();
  (*d)->Wait();
  EXPECT_EQ((*d)->GetStatus(), kKilled);
  EXPECT_EQ((*d)->Activity(), "cancelled");
  EXPECT_EQ(*textField(c.Log(**d).back().Data, "reason"), "cancelled");
}

TEST(Child, DetachedRecordReloadAndResume) {
  Child c;
  Swarm first(c.Cfg());
  auto a = first.Spawn(base::Context::Background(), "long job");
  ASSERT_TRUE(a);
  ASSERT_TRUE(c.See("transcript:echo: long job #1"));
  const std::string id = (*a)->ID;

  // A second harness on the same state root finds the agent while its child still runs.
  Swarm second(c.Cfg());
  auto [added, errs] = second.Reload();
  EXPECT_EQ(added, 1);
  EXPECT_TRUE(errs.empty());
  auto detached = second.Get(id);
  ASSERT_NE(detached, nullptr);
  EXPECT_EQ(detached->GetStatus(), kDetached);
  EXPECT_EQ(detached->Activity(), "detached (resume to continue)");
  EXPECT_EQ(detached->Transcript(), (Strings{"user: long job", "echo: long job #1"}));
  // Input reaches the child through the record's inbox; resuming it meanwhile is refused.
  ASSERT_TRUE(second.SendUserTurn(id, "from the second"));
  ASSERT_TRUE(c.See("transcript:echo: from the second #2"));
  auto refused = second.Resume(base::Context::Background(), id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "swarm: agent " + id + " is still running; stop it first");

  ASSERT_TRUE(first.Stop(id));
  (*a)->Wait();

  // Once the child has gone, the second harness resumes it: same session, no task argument.
  auto resumed = second.Resume(base::Context::Background(), id);
  ASSERT_TRUE(resumed) << resumed.error().Text();
  // The first child's last "idle" may still be queued: wait for the resumed run's own start,
  // then for its child's ready report (it listens on its inbox before it reports).
  ASSERT_TRUE(c.See("activity:starting"));
  ASSERT_TRUE(c.See("activity:idle"));
  auto again = second.SendUserTurn(id, "again");
  ASSERT_TRUE(again) << again.error().Text();
  ASSERT_TRUE(c.See("transcript:echo: again #3"));
  ASSERT_TRUE(second.SendInput(id, "shutdown"));
  (*resumed)->Wait();
  EXPECT_EQ((*resumed)->GetStatus(), kDone);

  auto log = c.Log(**resumed);
  size_t readies = 0;
  for (const auto& e : log) {
    if (e.Type != "agent_ready") continue;
    ++readies;
    EXPECT_EQ(e.Data.at("args"), readies == 1 ? 1.0 : 0.0);
  }
  EXPECT_EQ(readies, 2u);

  Swarm third(c.Cfg());
  EXPECT_EQ(third.Reload().first, 1);
  EXPECT_EQ(third.Get(id)->GetStatus(), kDone);
  EXPECT_EQ(third.Get(id)->Activity(), "done (offline)");
}

}  // namespace
}  // namespace pellix::swarm
