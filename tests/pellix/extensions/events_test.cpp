/*
 * Checks the frames by which the host tells extensions about events and asks them to block or
 * rewrite something. Each test writes the fake's startup lines and replies, loads it through the
 * manager, and then checks the manager's answer, the extension's log or the lines in got.txt. The
 * fake reads its reply file anew for each frame, so a test can change the answer between calls.
 * Tests read got.txt after Stop, when the queued frames have been written.
 */
#include <gtest/gtest.h>

#include "fixture.h"

namespace pellix::extensions::testing {
namespace {

using talmo::base::Context;
using Clock = std::chrono::steady_clock;

// Subscribes to interceptions only, so plain events do not reach these guards. Each frame needs
// its own line feed, which is why the raw string ends on a new line.
const char* kGuard = R"({"type":"subscribe","intercept":["tool_call","turn_start","assistant_message","shell"]}
{"type":"ready"}
)";

TEST_F(FakeExtensions, EventsReachSubscribersInOrder) {
  auto w = Ext("w", R"({"type":"subscribe","events":["turn_start","turn_end","shell"]}
{"type":"ready"}
)");
  Manager& m = Load({w});
  std::string want;
  for (int i = 0; i < 300; ++i) {
    extproto::EventFromHost start;
    start.Event = "turn_start";
    start.Step = i;
    m.EmitEvent(start);
    // A step of 0 is left out of the frame: the first turn_start has no "step", the second has
    // "step":1.
    want += i == 0 ? R"({"type":"event","event":"turn_start"})" "\n"
                   : R"({"type":"event","event":"turn_start","step":)" + std::to_string(i) + "}\n";
    extproto::EventFromHost end;
    end.Event = "turn_end";
    end.Stop = "end_turn";
    m.EmitEvent(end);
    want += R"({"type":"event","event":"turn_end","stop":"end_turn"})" "\n";
    extproto::EventFromHost other;  // nobody subscribed
    other.Event = "assistant_message";
    other.Text = "x";
    m.EmitEvent(other);
  }
  // Stop drains what is queued before the shutdown frame.
  m.Stop(5s);
  // Comparing the whole file checks the order of 600 events, that no assistant_message got
  // through, and that shutdown comes last.
  EXPECT_EQ(Read(w / "got.txt"), want + "{\"type\":\"shutdown\"}\n");
}

TEST_F(FakeExtensions, ToolCallGuardsAreAskedInTurn) {
  auto g1 = Ext("g1", kGuard), g2 = Ext("g2", kGuard);
  Manager& m = Load({g1, g2});
  const std::string args = R"({"command":"rm -rf /"})";

  // The first rewrites the command, the second sees the rewrite and blocks.
  Reply(g1, "event_intercept", R"({"type":"event_intercept_response","id":"@ID@","modified_args":{"command":"ls"}}
)");
  // The placeholder turns the arguments g2 received into its reason, so the reason itself shows
  // that g2 saw "ls" and not the original command.
  Reply(g2, "event_intercept", R"({"type":"event_intercept_response","id":"@ID@","block":true,"reason":@ARGSQ@}
)");
  auto r = m.InterceptToolCall(Context::Background(), "c1", "bash", args);
  EXPECT_TRUE(r.Block);
  EXPECT_EQ(r.Reason, R"({"command":"ls"})");

  // Passed on with changed arguments; the same value in another spelling is no change.
  Reply(g2, "event_intercept", R"({"type":"event_intercept_response","id":"@ID@","reason":"ignored"}
)");
  r = m.InterceptToolCall(Context::Background(), "c2", "bash", args);
  EXPECT_FALSE(r.Block);
  EXPECT_EQ(r.Reason, "");
  EXPECT_EQ(r.ModifiedArgs, R"({"command":"ls"})");
  Reply(g1, "event_intercept", R"({"type":"event_intercept_response","id":"@ID@","modified_args":{ "b" : 1.0, "a":[1]}}
)");
  // The arguments are compared as JSON values: key order, spacing and 1.0 against 1 make no
  // difference, so no modification is reported.
  r = m.InterceptToolCall(Context::Background(), "c3", "bash", R"({"a":[1],"b":1})");
  EXPECT_EQ(r.ModifiedArgs, "");

  m.Stop(2s);
  std::string got = Read(g2 / "got.txt");
  EXPECT_NE(got.find(R"("event":"tool_call","tool_id":"c1","tool_name":"bash","tool_args":{"command":"ls"}})"),
            std::string::npos)
      << got;
}

TEST_F(FakeExtensions, TurnAndMessageGuards) {
  auto g1 = Ext("g1", kGuard), g2 = Ext("g2", kGuard);
  Manager& m = Load({g1, g2});
  Reply(g1, "event_intercept-assistant_message",
        R"({"type":"event_intercept_response","id":"@ID@","replace_text":"[redacted]"}
)");
  // An empty replacement counts as none, so g1's text stands.
  Reply(g2, "event_intercept-assistant_message", R"({"type":"event_intercept_response","id":"@ID@","replace_text":""}
)");
  auto r = m.InterceptAssistantMessage(Context::Background(), "secret");
  EXPECT_FALSE(r.Block);
  EXPECT_EQ(r.ReplaceText, "[redacted]");

  Reply(g1, "event_intercept-turn_start", R"({"type":"event_intercept_response","id":"@ID@","replace_text":"x"}
)");
  // g1's answer does not block, so g2 is still asked and its refusal decides.
  Reply(g2, "event_intercept-turn_start", R"({"type":"event_intercept_response","id":"@ID@","block":true,"reason":"budget"}
)");
  r = m.InterceptTurnStart(Context::Background(), 4);
  EXPECT_TRUE(r.Block);
  EXPECT_EQ(r.Reason, "budget");
  m.Stop(2s);
  EXPECT_NE(Read(g2 / "got.txt").find(R"("event":"turn_start","step":4})"), std::string::npos);
  // g2 is given the text as g1 left it, not the original message.
  EXPECT_NE(Read(g2 / "got.txt").find(R"("event":"assistant_message","text":"[redacted]"})"), std::string::npos);
}

TEST_F(FakeExtensions, SilentAndDeadGuardsAllow) {
  auto silent = Ext("silent", kGuard), dead = Ext("dead", kGuard);
  // The fake closes its input before it writes its startup lines, so the host still sees it become
  // ready but can no longer write to it.
  Write(dead / "exit-after-startup", "1");
  Reply(silent, "event_intercept", "silent\n");
  Options o;
  // The silent guard uses up the whole limit, so a short one keeps the test quick.
  o.InterceptTimeout = 300ms;
  Manager& m = Load({silent, dead}, std::move(o));
  // Once the output has ended the input is known to be closed, so the write below fails every time
  // instead of racing the exit.
  ASSERT_TRUE(m.Get("dead")->WaitOutputEnded(5s));
  auto r = m.InterceptToolCall(Context::Background(), "c1", "bash", "{}");
  EXPECT_FALSE(r.Block);
  EXPECT_EQ(r.ModifiedArgs, "");
  EXPECT_NE(Log("silent").find("[pellix] intercept tool_call timed out; allowing\n"), std::string::npos);
  EXPECT_NE(Log("dead").find("[pellix] intercept write failed: Broken pipe\n"), std::string::npos) << Log("dead");
  // An ended run context allows at once and logs nothing more.
  auto ctx = Context::WithCancel(Context::Background());
  ctx.Cancel();
  EXPECT_FALSE(m.InterceptTurnStart(ctx, 1).Block);
  m.Stop(2s);
}

TEST_F(FakeExtensions, StalledExtensionNeverHoldsTheAgent) {
  auto s = Ext("stuck", R"({"type":"subscribe","events":["turn_start"],"intercept":["tool_call"]}
{"type":"register_tool","name":"slow"}
{"type":"ready"}
)");
  // The fake stops reading at its first event, so everything sent later piles up on the host's
  // side.
  Reply(s, "event", "stall\n");
  Options o;
  o.InterceptTimeout = 300ms;
  Manager& m = Load({s}, std::move(o));
  auto start = Clock::now();
  // Far more than the pipe and the queue hold: the extension reads the first and stops.
  extproto::EventFromHost ev;
  ev.Event = "turn_start";
  ev.Step = 1;
  for (int i = 0; i < 3000; ++i) m.EmitEvent(ev);
  // This one frame carries 200 * 1024 = 204800 bytes, over three times the usual 64 KiB Linux pipe
  // buffer, so a blocking write could not finish.
  ev.Text = std::string(200 * 1024, 'x');
  m.EmitEvent(ev);
  EXPECT_FALSE(m.InterceptToolCall(Context::Background(), "c1", "bash", "{}").Block);
  auto t = m.InvokeTool(Context::Background(), "slow", "{}", 300ms);
  ASSERT_FALSE(t);
  // Refused by the full queue, or given up at its deadline.
  EXPECT_TRUE(t.error().Text().starts_with("write: ") || t.error().Text() == "timeout waiting for stuck/slow")
      << t.error().Text();
  // The interception and the tool call may each take 300 ms, about 0.6 s together. The limit
  // leaves room for a slow machine but fails if anything waits on the stalled process.
  EXPECT_LT(Clock::now() - start, 5s);
  m.Stop(0s);
  // Signal 0 sends nothing and only tests whether the process exists. A zombie would still count,
  // so -1 means it was also reaped.
  EXPECT_EQ(::kill(m.Get("stuck")->Pid(), 0), -1);
  EXPECT_NE(Log("stuck").find("[pellix] event turn_start dropped"), std::string::npos);
}

// Array order matters while object key order does not, at any depth shown. Text that does not
// parse is equal only to the same bytes, so "{" matches "{" but not "{}".
TEST(JSONEqual, IgnoresSpacingKeyOrderAndNumberForm) {
  struct Case {
    const char* a;
    const char* b;
    bool eq;
  } cases[] = {
      {R"({"a":1,"b":[true,null]})", R"({ "b" : [ true , null ], "a" : 1.0 })", true},
      {R"({"a":1})", R"({"a":2})", false},
      {R"({"a":{"x":1,"y":2}})", R"({"a":{"y":2,"x":1}})", true},
      {"[1,2]", "[2,1]", false},
      {"{", "{", true},  // byte-identical
      {"{", "{}", false},
      {"\"s\"", "\"s\" ", true},
  };
  for (const auto& c : cases) EXPECT_EQ(JSONEqual(c.a, c.b), c.eq) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace pellix::extensions::testing
