// The swarm console driven through the running session with stand-in child processes: spawn,
// select, send, stop, and the children's shutdown.
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/text.h"
#include "harness.h"
#include "pellix/modes/swarm_slash.h"
#include "pellix/swarm/runner.h"

namespace pellix::modes {
namespace {

using namespace std::chrono_literals;
namespace text = talmo::base::text;

constexpr const char* kEsc = "\x1b[27;1;27~";
constexpr const char* kDown = "\x1b[B";

// Passes what the child reports on to the agent and lets the test wait for it.
class WatchSink : public swarm::Sink {
 public:
  WatchSink(swarm::Sink& inner, base::Channel<std::string>& seen) : inner_(inner), seen_(seen) {}
  void Activity(const std::string& t) override { inner_.Activity(t); }
  void Transcript(const std::string& t) override {
    inner_.Transcript(t);
    seen_.TrySend(t);
  }

 private:
  swarm::Sink& inner_;
  base::Channel<std::string>& seen_;
};

class ChildRunner : public swarm::Runner {
 public:
  ChildRunner(swarm::Agent& a, base::Channel<std::string>& seen) : inner_(a), seen_(seen) {
    inner_.Command = {SWARM_FAKE_CHILD, "--swarm-agent", a.InboxPath, "--session", a.SessionPath, "--cwd", a.Dir};
    if (!a.Resuming) inner_.Command.push_back(a.Task);
  }
  base::Result<void> Run(const base::Context& ctx, swarm::Sink& sink) override {
    WatchSink w(sink, seen_);
    return inner_.Run(ctx, w);
  }

 private:
  swarm::execRunner inner_;
  base::Channel<std::string>& seen_;
};

struct World {
  base::fs::TempDir tmp;
  base::Channel<std::string> seen{4096};
  std::shared_ptr<swarm::Swarm> sw;

  World() {
    swarm::Config c;
    c.Root = (tmp.path() / "s").string();
    c.RepoRoot = tmp.path().string();
    c.NewRunner = [this](swarm::Agent& a) -> std::unique_ptr<swarm::Runner> {
      return std::make_unique<ChildRunner>(a, seen);
    };
    sw = std::make_shared<swarm::Swarm>(c);
  }
  bool See(const std::string& what) {
    for (;;) {
      auto got = seen.ReceiveFor(30s);
      if (!got) return false;
      if (*got == what) return true;
    }
  }
};

std::string statusOf(Interactive& s) {
  std::lock_guard lk(s.mu);
  return "ok=" + s.statusOK + " err=" + s.statusErr;
}

TEST(SwarmConsoleLive, SpawnSelectSendStopAndShutdown) {
  World w;
  InteractiveConfig cfg = testing::loggedIn();
  cfg.Swarm = w.sw;
  cfg.CWD = w.tmp.path().string();
  testing::Session sess(std::move(cfg), 100, 60);
  Interactive& s = *sess.s;
  // The slash dispatcher stands in for the prompt-input piece: /swarm goes to the swarm hook.
  s.hooks.runSlash = [&s](const base::Context& ctx, const std::string& line) {
    const auto f = text::Fields(line);
    if (!f.empty() && f[0] == "/swarm") s.hooks.runSwarm(ctx, std::vector<std::string>(f.begin() + 1, f.end()));
    return false;
  };
  sess.Start();

  sess.Keys("/swarm new say hello\r");
  ASSERT_TRUE(w.See("echo: say hello #1"));
  ASSERT_EQ(w.sw->List().size(), 1u);
  const auto first = w.sw->List()[0];
  EXPECT_EQ(statusOf(s), "ok=spawned " + first->ID + " err=");

  // Idle and closed: the tick draws nothing; with the list open it redraws the console.
  sess.Advance(120ms);  // draws the frame still waiting for its slot
  const int64_t idleFrames = sess.Frames();
  sess.Advance(120ms);
  EXPECT_EQ(sess.Frames(), idleFrames);
  sess.Keys("/swarm\r");
  ASSERT_TRUE(swarmConsoleDialog(s)->Active());
  const int64_t openFrames = sess.Frames();
  sess.Advance(120ms);
  EXPECT_GT(sess.Frames(), openFrames);
  // Frames are drawn at most once per 16 ms of the session's clock.
  const auto screenNow = [&sess] {
    sess.Advance(20ms);
    return sess.ScreenText();
  };
  std::string screen = screenNow();
  EXPECT_NE(screen.find("● run      " + first->ID), std::string::npos) << screen;
  EXPECT_EQ(screen.find("▌ /swarm"), std::string::npos);  // no prompt editor under the console

  // Spawn a second agent from the console.
  sess.Keys("n");
  sess.Keys("count to three\r");
  ASSERT_TRUE(w.See("echo: count to three #1"));
  EXPECT_EQ(statusOf(s), "ok=spawned err=");
  ASSERT_EQ(w.sw->List().size(), 2u);
  const auto second = w.sw->Get("count-to-three");
  ASSERT_TRUE(second);

  // Select the first, view its transcript and send it a prompt.
  sess.Keys("\r");
  screen = screenNow();
  EXPECT_NE(screen.find("swarm: " + first->ID), std::string::npos) << screen;
  EXPECT_NE(screen.find("echo: say hello #1"), std::string::npos) << screen;
  sess.Keys("again please\r");
  ASSERT_TRUE(w.See("echo: again please #2"));
  EXPECT_EQ(statusOf(s), "ok=sent to " + first->ID + " err=");
  EXPECT_NE(screenNow().find("echo: again please #2"), std::string::npos);

  // Back to the list; stop the second agent (the cancel of its context ends its child).
  sess.Keys(kEsc);
  sess.Keys(kDown);
  sess.Keys("k");
  EXPECT_EQ(statusOf(s), "ok=stopped " + second->ID + " err=");
  second->Wait();
  EXPECT_EQ(second->GetStatus(), swarm::kKilled);
  sess.Keys("k");
  EXPECT_EQ(statusOf(s), "ok= err=kill: agent is killed; nothing to stop (press r to remove)");

  // The first child shuts down cleanly when told so on its inbox.
  ASSERT_TRUE(w.sw->SendInput(first->ID, "shutdown"));
  first->Wait();
  EXPECT_EQ(first->GetStatus(), swarm::kDone);
  screen = screenNow();
  EXPECT_NE(screen.find("✓ done     " + first->ID), std::string::npos) << screen;
  EXPECT_NE(screen.find("■ kill     " + second->ID), std::string::npos) << screen;

  // Ctrl+C closes the console; the session goes on.
  sess.Keys("\x03");
  EXPECT_FALSE(swarmConsoleDialog(s)->Active());
  sess.Stop();
  EXPECT_FALSE(sess.result);
}

}  // namespace
}  // namespace pellix::modes
