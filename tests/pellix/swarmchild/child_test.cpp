// The swarm child's emitter and loop: output lines and their golden bytes, the switch to the
// event log when standard output breaks, and the inbox lines (busy, cancel, unknown, shutdown,
// cancellation of the mode) against an agent on a scripted model client.
#include "pellix/swarmchild/child.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "../rpc/gate_client.h"
#include "../rpc/rpc_pipe.h"
#include "base/fs.h"
#include "pellix/session/session.h"
#include "pellix/swarmchild/emitter.h"

namespace pellix::swarmchild {
namespace {

namespace json = talmo::base::json;
using pellix::rpc::testing::LineTap;
using pellix::rpc::testing::Pipe;
using pellix::testing::GateClient;

// 2026-01-01T00:00:00.5 UTC, shown in a zone two hours east.
base::ZonedTime FixedNow() {
  return base::ZonedTime{base::SysTime{} + std::chrono::seconds(1767225600) + std::chrono::milliseconds(500), 7200};
}

TEST(TruncateForLog, Cuts) {
  struct Case {
    std::string text;
    size_t limit;
    std::string want;
  } cases[] = {
      {"hello", 5, "hello"}, {"hello!", 5, "he..."}, {"hello", 3, "..."},  {"hello", 2, ".."},
      {"hello", 0, ""},      {"", 0, ""},            {"\xc3\xa9t\xc3\xa9", 4, "\xc3..."},
  };
  for (const Case& c : cases) EXPECT_EQ(truncateForLog(c.text, c.limit), c.want) << c.text << " " << c.limit;
}

TEST(SwarmEmitter, LinesAndTheMirrorAfterStandardOutputBreaks) {
  talmo::base::fs::TempDir tmp("swarm-emitter");
  auto log = swarm::OpenEventLog(tmp.path() / "events.jsonl");
  ASSERT_TRUE(log.has_value());
  Pipe out;
  swarmEmitter em(out.w.get(), log->get(), FixedNow);
  LineTap tap(out.r.get());
  em.emit("agent_ready", swarm::Fields{{"version", "1.0"}, {"cwd", "/p<q>"}, {"model", "m"}, {"type", "ignored"}});
  EXPECT_EQ(tap.Line(),
            R"({"cwd":"/p\u003cq\u003e","model":"m","time":"2026-01-01T02:00:00.5+02:00","type":"agent_ready","version":"1.0"})");
  em.emit("cancelled");
  EXPECT_EQ(tap.Line(), R"({"time":"2026-01-01T02:00:00.5+02:00","type":"cancelled"})");
  EXPECT_FALSE(em.orphaned());

  // The parent goes away: this event and every later one land in the event log only.
  out.r.Reset();
  em.emit("turn_end", swarm::Fields{{"step", 3}, {"error", ""}});
  EXPECT_TRUE(em.orphaned());
  em.emit("agent_stopped", swarm::Fields{{"reason", "shutdown"}});
  ASSERT_TRUE((*log)->Close().has_value());
  auto events = swarm::ReadEventLog(tmp.path() / "events.jsonl");
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].Type, "turn_end");
  EXPECT_EQ(json::MarshalSorted(json::Value((*events)[0].Data)), R"({"error":"","step":3})");
  EXPECT_EQ((*events)[1].Type, "agent_stopped");
  EXPECT_EQ(base::FormatRFC3339Nano((*events)[1].Time->time, (*events)[1].Time->offset_seconds),
            "2026-01-01T02:00:00.5+02:00");

  // Without a mirror the events are dropped and the child goes on.
  Pipe gone;
  gone.r.Reset();
  swarmEmitter quiet(gone.w.get(), nullptr, FixedNow);
  quiet.emit("turn_start", swarm::Fields{{"step", 1}});
  EXPECT_TRUE(quiet.orphaned());
}

// A child on an agent with a scripted client, its loop on a thread of its own.
struct RunningChild {
  explicit RunningChild(std::deque<std::string> steps, session::Session* sess = nullptr)
      : client(std::make_shared<GateClient>(std::move(steps))),
        agent(client, "m", "sys", core::Registry{}),
        em(out.w.get(), nullptr, FixedNow),
        tap(out.r.get()),
        child(ctx, agent, sess, em) {}
  void Serve(const std::string& initial) {
    loop = std::jthread([this, initial] {
      result = child.serve(inbox, initial);
      out.w.Reset();
    });
  }
  base::Result<void> Wait() {
    if (loop.joinable()) loop.join();
    return result;
  }
  // The "type" of each line up to and including the first of `type`, with its "step" when it has one.
  std::vector<std::string> Until(std::string_view type) {
    std::vector<std::string> out;
    for (const std::string& l : tap.Until(type)) {
      auto v = json::Parse(l);
      if (!v || !v->is_object()) {
        out.push_back(l);
        continue;
      }
      std::string t = v->value("type", "?");
      if (v->contains("step")) t += " " + json::Marshal((*v)["step"]);
      out.push_back(t);
    }
    return out;
  }

  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  std::shared_ptr<GateClient> client;
  core::Agent agent;
  Pipe out;
  swarmEmitter em;
  LineTap tap;
  base::Channel<std::string> inbox{16};
  swarmChild child;
  base::Result<void> result;
  std::jthread loop;
};

TEST(SwarmChild, InboxLines) {
  RunningChild c({GateClient::kHold, "second", "third"});
  c.Serve("the task");
  EXPECT_EQ(c.Until("turn_start"), (std::vector<std::string>{"turn_start 1"}));
  c.client->WaitHeld();
  // A second prompt while one runs is refused; the running one goes on.
  c.inbox.Send("user also this");
  std::vector<std::string> lines = c.tap.Until("error");
  EXPECT_EQ(lines.back(), R"({"message":"agent busy; send 'cancel' first","time":"2026-01-01T02:00:00.5+02:00","type":"error"})");
  c.inbox.Send("cancel");
  // The agent's own turn_end, then the child's with the prompt's error.
  lines = c.tap.Until("turn_end");
  EXPECT_EQ(json::Parse(lines.back())->at("error"), "context canceled");
  lines = c.tap.Until("turn_end");
  EXPECT_EQ(lines.back(), R"({"error":"context canceled","step":1,"time":"2026-01-01T02:00:00.5+02:00","type":"turn_end"})");

  // "cancel" while idle writes nothing: the next line is the unknown line's error.
  c.inbox.Send("cancel");
  c.inbox.Send(std::string(300, 'x'));
  EXPECT_EQ(c.tap.Line(), R"({"message":"unknown supervisor message: )" + std::string(197, 'x') +
                              R"(...","time":"2026-01-01T02:00:00.5+02:00","type":"error"})");
  c.inbox.Send("user");
  EXPECT_NE(c.tap.Line().find("unknown supervisor message: user\""), std::string::npos);

  // "user " with nothing after it is a prompt with empty text.
  c.inbox.Send("user ");
  lines = c.tap.Until("turn_end");
  lines = c.tap.Until("turn_end");
  EXPECT_EQ(lines.back(), R"({"error":"","step":2,"time":"2026-01-01T02:00:00.5+02:00","type":"turn_end"})");
  EXPECT_EQ(c.client->Requests().size(), 2u);

  c.inbox.Send("shutdown");
  c.inbox.Send("shutdown");
  EXPECT_EQ(c.tap.Line(), R"({"reason":"shutdown","time":"2026-01-01T02:00:00.5+02:00","type":"agent_stopped"})");
  EXPECT_TRUE(c.Wait().has_value());
  EXPECT_EQ(c.tap.Line(), "<eof>");
}

// A parent may answer "turn_end" with the next prompt at once: the child is idle by then.
TEST(SwarmChild, PromptSentRightAfterTurnEndIsTaken) {
  constexpr int kPrompts = 30;
  RunningChild c(std::deque<std::string>(kPrompts, "ok"));
  c.Serve("");
  for (int i = 1; i <= kPrompts; ++i) {
    c.inbox.Send("user go");
    std::vector<std::string> types = c.Until("turn_end");  // the agent's own
    std::vector<std::string> rest = c.Until("turn_end");   // the child's
    types.insert(types.end(), rest.begin(), rest.end());
    EXPECT_EQ(std::count(types.begin(), types.end(), "error"), 0) << "prompt " << i;
    EXPECT_EQ(types.back(), "turn_end " + std::to_string(i));
  }
  c.inbox.Send("shutdown");
  EXPECT_TRUE(c.Wait().has_value());
}

// The loop ends while a prompt runs: the prompt is cancelled and joined before the loop returns,
// so its messages are in the session and its last line comes before "agent_stopped", instead of
// the task writing into a session and an output that are already closed.
TEST(SwarmChild, ShutdownCancelsAndJoinsTheRunningPromptFirst) {
  talmo::base::fs::TempDir tmp("swarm-child-session");
  const std::string path = (tmp.path() / "session.jsonl").string();
  auto sess = session::NewSessionAtPath(path, "/p", "anthropic", "m", "1.0");
  ASSERT_TRUE(sess.has_value());
  RunningChild c({GateClient::kHold}, &*sess);
  c.Serve("long task");
  c.client->WaitHeld();
  c.inbox.Send("shutdown");
  ASSERT_TRUE(c.Wait().has_value());
  ASSERT_TRUE(sess->Close().has_value());
  std::vector<std::string> types = c.Until("agent_stopped");
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(types[types.size() - 2], "turn_end 1");
  EXPECT_EQ(c.tap.Line(), "<eof>");
  auto opened = session::OpenSession(path);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  ASSERT_FALSE(opened->transcript.empty());
  EXPECT_EQ(core::ExtractText(opened->transcript[0]), "long task");
}

TEST(SwarmChild, CancelledContextAndClosedInbox) {
  {
    RunningChild c({GateClient::kHold});
    c.Serve("task");
    c.client->WaitHeld();
    c.ctx.Cancel();
    auto r = c.Wait();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(base::ErrorKind::kCanceled));
    std::vector<std::string> types = c.Until("agent_stopped");
    EXPECT_EQ(types[types.size() - 2], "turn_end 1");
  }
  {
    RunningChild c({});
    c.Serve("");
    c.inbox.Close();
    ASSERT_TRUE(c.Wait().has_value());
    EXPECT_EQ(c.tap.Line(), R"({"reason":"inbox-closed","time":"2026-01-01T02:00:00.5+02:00","type":"agent_stopped"})");
  }
}

}  // namespace
}  // namespace pellix::swarmchild
