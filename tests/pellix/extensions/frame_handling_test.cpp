/*
 * Checks how the manager handles what extensions send: registrations, notices, panel frames,
 * answers to commands and tool calls, and a reload. Each test scripts the fake through its startup
 * and reply files, and Load waits for readiness before the checks begin. Results are then read
 * from the manager's registries and diagnostics, the recorded hook calls, the log, or got.txt once
 * Stop has ended the process.
 */
#include <gtest/gtest.h>

#include "fixture.h"

namespace pellix::extensions::testing {
namespace {

using talmo::base::Context;

TEST_F(FakeExtensions, RegistriesRouteEachNameToItsFirstRegistrant) {
  // "hellopy" is registered twice by the same extension, so the conflict below arises even before
  // "b" is loaded.
  auto a = Ext("a", R"({"type":"register_tool","name":"weather","description":"sky","schema":{"type":"object"}}
{"type":"register_command","name":"hellopy","description":"hi"}
{"type":"register_command","name":"hellopy"}
{"type":"register_tool","name":"bare"}
{"type":"ready"}
)");
  auto b = Ext("b", R"({"type":"register_tool","name":"weather"}
{"type":"ready"}
)");
  // The first command sent to "a" makes it exit without an answer. The end of the test uses this
  // to withdraw its names.
  Reply(a, "command_invoked", "exit\n");
  // Loaded one after the other, so "a" registers first.
  Manager& m = Load({a});
  // The fixture's Load would build a new manager and drop "a", so "b" is added to the existing
  // one.
  ASSERT_TRUE(m.LoadExplicit(Context::Background(), {b.string()}).empty());
  m.WaitForReady(20s);

  auto tools = m.Tools();
  // The list keeps registrations that lost their name: weather and bare from "a", then weather
  // from "b". Both hellopy entries are likewise counted below.
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0].Extension, "a");
  EXPECT_EQ(tools[0].Schema, R"({"type":"object"})");
  EXPECT_EQ(tools[1].Name, "bare");
  // A tool registered without a schema has an empty string here, not an empty object.
  EXPECT_EQ(tools[1].Schema, "");
  EXPECT_EQ(tools[2].Extension, "b");
  EXPECT_EQ(m.Commands().size(), 2u);
  EXPECT_EQ(m.CommandOwner("hellopy"), "a");
  EXPECT_EQ(m.CommandOwner("nope"), "");

  auto diags = m.Diagnostics();
  ASSERT_EQ(diags.size(), 2u);
  EXPECT_EQ(diags[0].Name, "a");
  EXPECT_TRUE(diags[0].Tools[0].Active);
  EXPECT_TRUE(diags[0].Commands[0].Active);
  EXPECT_TRUE(diags[0].Commands[1].Active);  // the index routes the name to "a" either way
  EXPECT_EQ(diags[0].Messages,
            std::vector<std::string>{"command /hellopy conflicts with another extension registering the same name"});
  // The name is routed to "a", so this registration is listed but inactive.
  EXPECT_FALSE(diags[1].Tools[0].Active);
  EXPECT_EQ(diags[1].Messages,
            std::vector<std::string>{"tool weather conflicts with another extension registering the same name"});

  // Once the owner's output ends its names are withdrawn, and not handed to "b".
  EXPECT_FALSE(m.Invoke(Context::Background(), "hellopy", "", 200ms));
  // The names are withdrawn when the output ends, so checking before this wait would be a race.
  ASSERT_TRUE(m.Get("a")->WaitOutputEnded(5s));
  EXPECT_FALSE(m.HasTool("weather"));
  EXPECT_FALSE(m.HasCommand("hellopy"));
  // Only the routing is gone; the registrations themselves are still listed.
  EXPECT_EQ(m.Tools().size(), 3u);
  EXPECT_NE(Log("a").find("[pellix] extension a read loop exited at "), std::string::npos);
}

TEST_F(FakeExtensions, FramesReachTheHostHooks) {
  // Mixes valid frames with ones that must be refused or ignored, among them a blank line, a bare
  // null and a level of the wrong type. Ready comes last, so the lines before it have been read
  // when Load returns.
  auto a = Ext("a", R"({"type":"notify","level":"warn","message":"two\nlines"}
{"type":"submit","text":"  hi there \t"}
{"type":"submit","text":"   "}
{"type":"submit_slash","text":"  /help  "}
{"type":"submit_slash","text":"help"}
{"type":"open_panel","panel":{"id":"p1","title":"T"}}
{"type":"panel_render","panel_id":"p1","lines":["x","y"],"footer":"f"}
{"type":"panel_close","panel_id":"p1"}
{"type":"clear_notes"}
{"type":"shutdown_ack"}
{"type":"bogus"}
{"type":"hello","name":"again"}
null

{"type":"notify","level":3}
{"Type":"ready"}
)");
  Manager& m = Load({a});
  // Submitted text is trimmed, and text that is blank or lacks the slash makes no call. The
  // update_panel entry has two spaces after "p1" because the frame carries no title.
  EXPECT_EQ(hooks_->Calls(), (std::vector<std::string>{
                                 "notify a warn two\nlines",
                                 "submit hi there",
                                 "submit_slash /help",
                                 "open_panel a p1 T",
                                 "update_panel a p1  |x|y f",
                                 "close_panel a p1",
                                 "clear_notes a",
                             }));
  auto e = m.Get("a");
  EXPECT_FALSE(e->AutoReady());  // the capitalised type key was read as "ready"
  auto d = e->Diagnostics();
  // The four are bogus, the second hello, null (read as an empty type) and the numeric level. The
  // blank line, shutdown_ack and the refused slash command add none.
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d[0], "unknown frame type \"bogus\"");
  EXPECT_EQ(d[1], "unknown frame type \"hello\"");
  EXPECT_EQ(d[2], "unknown frame type \"\"");
  // Only the start is compared, since the rest is the parser's own wording.
  EXPECT_EQ(d[3].rfind("malformed json frame: ", 0), 0u) << d[3];
  std::string log = Log("a");
  EXPECT_NE(log.find("[pellix] submit_slash refused (not a slash command): \"help\"\n"), std::string::npos);
  EXPECT_NE(log.find("[pellix] unknown frame type \"bogus\"\n"), std::string::npos);
  EXPECT_NE(log.find("[pellix] malformed json from extension: "), std::string::npos);
}

TEST_F(FakeExtensions, CommandsAndToolCallsAreAnsweredByID) {
  auto a = Ext("a", R"({"type":"register_command","name":"greet"}
{"type":"register_tool","name":"echo"}
{"type":"register_tool","name":"mute"}
{"type":"ready"}
)");
  // The first answer carries a foreign id and must be passed over. If it were accepted, the action
  // would be "noop".
  Reply(a, "command_invoked",
        R"({"type":"command_response","id":"not-this-one","action":"noop"}
{"type":"command_response","id":"@ID@","action":"display","display":"hello","open_panel":{"id":"p"}}
)");
  Manager& m = Load({a});
  auto r = m.Invoke(Context::Background(), "greet", "a b", 5s);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Action, "display");
  EXPECT_EQ(r->Display, "hello");
  ASSERT_TRUE(r->OpenPanel);
  EXPECT_EQ(r->OpenPanel->ID, "p");

  // "@ARGS@" is pasted into a JSON string without escaping, which works here because "{}" holds no
  // quotes or backslashes.
  Reply(a, "tool_call", R"({"type":"tool_result","id":"@ID@","content":[{"type":"text","text":"@ARGS@"}]}
)");
  auto t = m.InvokeTool(Context::Background(), "echo", "", 5s);
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->Content[0].Text, "{}");  // no arguments are sent as an empty object

  struct Case {
    std::string tool, args;
    Duration timeout;
    bool cancelled;
    std::string want;
  } cases[] = {
      {"nope", "{}", 1s, false, "no extension registered for tool \"nope\""},
      {"echo", "{not json", 1s, false, "invalid character 'n' looking for beginning of object key string"},
      {"mute", "{}", 200ms, false, "timeout waiting for a/mute"},
      {"mute", "{}", 30s, true, "context canceled"},
  };
  // From here the fake answers no tool call, so the "mute" cases can end only by timeout or
  // cancellation.
  Reply(a, "tool_call", "silent\n");
  for (const auto& c : cases) {
    auto ctx = Context::WithCancel(Context::Background());
    // The context is cancelled before the call, so the 30 s timeout must not be waited out.
    if (c.cancelled) ctx.Cancel();
    auto res = m.InvokeTool(ctx, c.tool, c.args, c.timeout);
    ASSERT_FALSE(res) << c.tool;
    // A substring is enough, so an error may carry more text around the expected words.
    EXPECT_NE(res.error().Text().find(c.want), std::string::npos) << res.error().Text();
  }
  EXPECT_EQ(m.Invoke(Context::Background(), "nope", "", 1s).error().Text(), "no extension registered for /nope");

  m.Stop(2s);
  std::string got = Read(a / "got.txt");
  // The match starts at the end of the id field because the id is generated by the host.
  EXPECT_NE(got.find(R"(","name":"greet","args":"a b"})"), std::string::npos) << got;
  EXPECT_NE(got.find(R"(","name":"echo","args":{}})"), std::string::npos) << got;
  EXPECT_EQ(got.find("{not json"), std::string::npos);  // an unencodable call is never written
}

TEST_F(FakeExtensions, PanelFramesGoToTheNamedExtension) {
  auto a = Ext("a", "{\"type\":\"ready\"}\n");
  auto theme = root_ / "th";
  stdfs::create_directories(theme);
  // With no "exec" in its manifest, this extension has no process behind it.
  Write(theme / "extension.json", R"({"name":"th"})");
  Write(theme / "theme.json", "{}");
  Manager& m = Load({a, theme});
  EXPECT_TRUE(m.SendPanelKey("a", "p1", "rune", "q"));
  EXPECT_TRUE(m.SendPanelClose("a", "p1"));
  EXPECT_EQ(m.SendPanelKey("zzz", "p1", "up", "").error().Text(), "no extension \"zzz\"");
  EXPECT_FALSE(m.SendPanelClose("th", "p1"));  // a theme has no input to write to
  m.Stop(2s);
  // The whole file is compared, so frames must arrive in the order sent, and the failed sends to
  // "zzz" and "th" must leave nothing here.
  EXPECT_EQ(Read(a / "got.txt"), R"({"type":"panel_key","panel_id":"p1","key":"rune","text":"q"}
{"type":"panel_close","panel_id":"p1"}
{"type":"shutdown"}
)");
}

TEST_F(FakeExtensions, ReloadRoutesNamesToTheNewProcesses) {
  auto a = Ext("a", R"({"type":"register_tool","name":"weather"}
{"type":"ready"}
)");
  Reply(a, "tool_call", R"({"type":"tool_result","id":"@ID@","content":[{"type":"text","text":"ok"}]}
)");
  Manager& m = Load({a});
  // Holding the old extension keeps its address in use, so the comparison after the reload cannot
  // match by chance.
  auto old = m.Get("a");
  auto stats = m.Reload(Context::Background(), 2s);
  EXPECT_EQ(stats.Loaded, 1);
  EXPECT_NE(m.Get("a"), old);
  // There is no further wait for readiness, so Reload must return only after the new process has
  // registered its tool.
  ASSERT_TRUE(m.HasTool("weather"));
  auto r = m.InvokeTool(Context::Background(), "weather", "{}", 5s);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Content[0].Text, "ok");
  // One entry and not two: the old process's registration is not carried over.
  EXPECT_EQ(m.Diagnostics()[0].Tools.size(), 1u);
  // An extension still held elsewhere stops with the manager; its reader never outlives it.
  auto held = m.Get("a");
  manager_.reset();
  // The process must be gone and reaped although "held" still refers to its extension.
  EXPECT_EQ(::kill(held->Pid(), 0), -1);
}

}  // namespace
}  // namespace pellix::extensions::testing
