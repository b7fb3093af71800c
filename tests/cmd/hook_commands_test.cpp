// `hook claude-code` and `hook install` in-process: fixture events against a fake policy engine,
// the exact answer bytes and standard-error lines, and the decision recorded in the session.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/fs.h"
#include "cmd/hook.h"
#include "cmd_test_env.h"
#include "support/fake_http_server.h"
#include "vuz_core/workspace.h"

namespace talmo::cmd {
namespace {

namespace stdfs = std::filesystem;
using testsupport::FakeHttpServer;
using testsupport::Reply;

// kBash holds "rm -rf", the text the fake engine denies. kLs is the same event with another
// command, so the two differ only in the verdict they draw.
const std::string kBash = R"({"session_id":"c1","cwd":"/w","hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"rm -rf build"}})";
const std::string kLs = R"({"session_id":"c1","cwd":"/w","hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls"}})";
// This event carries neither session_id nor cwd, yet its decision is still recorded. The tool name
// mcp__db__query is expected to come back in the record as "db/query".
const std::string kMCP = R"({"hook_event_name":"PreToolUse","tool_name":"mcp__db__query","tool_input":{"sql":"select 1"}})";
const std::string kPost = R"({"hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":{"command":"make"}})";
const std::string kNote = R"({"hook_event_name":"Notification","message":"waiting"})";

class HookCommandTest : public ::testing::Test {
 protected:
  // The path is resolved first so that project matches the working directory the command reads
  // back, even when the temporary directory is reached through a symlink.
  HookCommandTest() {
    project = stdfs::canonical(tmp.path());
    env.Chdir(project);
    // The engine denies "rm" commands and allows everything else.
    engine->On("POST", "/api/guardrail/policies/default/evaluate", [](const testsupport::RecordedRequest& r) {
      // The search runs over the raw request body, so it does not depend on where the request puts
      // the command: "rm -rf build" gets allowed=false, "ls" falls through to allowed=true.
      if (r.body.find("rm -rf") != std::string::npos) return Reply::Json(200, R"({"allowed":false,"reason":"destructive"})");
      return Reply::Json(200, R"({"allowed":true,"reason":"ok"})");
    });
  }

  struct Outcome {
    int status;
    std::string out, err;
  };
  // Runs one hook invocation on a fresh command tree, so no flag value carries over from an
  // earlier call. The event stands in for standard input. The status is 0 when Execute returns a
  // value and 1 when it returns an error; the two output streams are captured apart because the
  // tests pin them separately.
  Outcome Hook(const std::string& event, std::vector<std::string> args) {
    std::istringstream in(event);
    cli::Command root("talmo", "");
    root.AddCommand(NewHookCommand(&in));
    std::ostringstream out, err;
    root.SetOut(&out);
    root.SetErr(&err);
    root.SetArgs(std::move(args));
    auto r = root.Execute();
    return {r ? 0 : 1, out.str(), err.str()};
  }
  // Adds the flags that lead to the fixture's engine; extra goes last, after the server URL.
  Outcome ClaudeCode(const std::string& event, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"hook", "claude-code", "--server-url", engine->url()};
    args.insert(args.end(), extra.begin(), extra.end());
    return Hook(event, std::move(args));
  }
  // Uses EXPECT because ASSERT cannot return from a function that yields a value. The error text
  // is only evaluated when the check fails, so error() is not called on a good result. On failure
  // the id is empty. The local handle is dropped on return, and the hook has to find the session
  // itself.
  std::string StartSession() {
    auto ws = vuz_core::StartSession(project, "vuz-1", "user-1", "proj-1", nullptr);
    EXPECT_TRUE(ws.has_value()) << ws.error().Text();
    return ws ? (*ws)->SessionID() : "";
  }
  // Reads the log from disk on each call, so it shows what the hook wrote rather than a cached
  // copy. A log that cannot be read counts as no decisions and surfaces as a wrong size in the
  // caller.
  std::vector<vuz_core::PermissionDecision> Decisions(const std::string& id) {
    auto d = vuz_core::readDecisions(vuz_core::DecisionsPath(vuz_core::DefaultLayout(vuz_core::SessionsRoot(project), id)));
    return d ? *d : std::vector<vuz_core::PermissionDecision>{};
  }

  // Members are destroyed in reverse order: the engine and the EnvScope go before the directory
  // that the tests work in is removed.
  base::fs::TempDir tmp{"talmo-hook-cmd"};
  stdfs::path project;
  testing::EnvScope env;
  // Initialized here, before the constructor body runs, because that body already registers a
  // route on it.
  std::unique_ptr<FakeHttpServer> engine = FakeHttpServer::Start();
};

// All cases share one session, so the log grows from case to case and the checks after the loop
// depend on the order of the table.
TEST_F(HookCommandTest, FixtureEventsAnswersAndRecords) {
  const std::string session = StartSession();
  struct Case {
    std::string name, event;
    std::string out, err;
    std::string eventType, action, input;  // the recorded decision; eventType "" = none recorded
  } cases[] = {
      {"deny", kBash,
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"destructive"}})",
       "[talmo hook] adapter=claude-code allowed=false reason=\"destructive\"\n", "shell_exec.evaluated", "denied",
       "rm -rf build"},
      {"allow", kLs,
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow","permissionDecisionReason":"ok"}})",
       "[talmo hook] adapter=claude-code allowed=true reason=\"ok\"\n", "shell_exec.evaluated", "approved", "ls"},
      {"mcp", kMCP,
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow","permissionDecisionReason":"ok"}})",
       "[talmo hook] adapter=claude-code allowed=true reason=\"ok\"\n", "mcp_tool_use.evaluated", "approved",
       "use MCP tool: db/query"},
      {"post", kPost, "{}", "", "shell_exec.evaluated", "approved", "make"},
      {"notification", kNote, "{}", "", "", "", ""},
  };
  // Decisions expected in the log so far: 1 after "deny", 2 after "allow", 3 after "mcp", 4 after
  // "post", and still 4 after "notification".
  size_t recorded = 0;
  for (const Case& c : cases) {
    Outcome o = ClaudeCode(c.event);
    EXPECT_EQ(o.status, 0) << c.name;
    EXPECT_EQ(o.out, c.out) << c.name;
    // A recorded denial is followed by the line saying the session can no longer certify.
    const std::string note = "[talmo hook] session " + session + " can no longer be certified: ";
    // For a denial only the start of the output is compared, cut to the length of the decision
    // line plus the note, since the cause that follows the note is left open.
    EXPECT_EQ(o.err.substr(0, c.err.size() + note.size()), c.action == "denied" ? c.err + note : c.err) << c.name;
    // The cut above would let through text beyond its length, so outside the denial case the whole
    // output is compared too.
    if (c.action != "denied") EXPECT_EQ(o.err, c.err) << c.name;
    auto decisions = Decisions(session);
    // With no decision expected, the log must keep its size, and there is no new entry to inspect.
    if (c.eventType.empty()) {
      EXPECT_EQ(decisions.size(), recorded) << c.name;
      continue;
    }
    // Counts this case's record while comparing. It has to be an ASSERT: back() on an empty vector
    // is undefined.
    ASSERT_EQ(decisions.size(), ++recorded) << c.name;
    const auto& d = decisions.back();
    EXPECT_EQ(d.EventType, c.eventType) << c.name;
    EXPECT_EQ(d.Action, c.action) << c.name;
    EXPECT_EQ(d.Input, c.input) << c.name;
    EXPECT_EQ(d.ApproverID, "claude-code");
    // The expected start of the ID is built from the event type up to its dot:
    // "shell_exec.evaluated" gives "claude-code:shell_exec:". What follows is not pinned.
    EXPECT_EQ(d.ID.rfind("claude-code:" + c.eventType.substr(0, c.eventType.find('.')) + ":", 0), 0u) << d.ID;
  }
  // The last entry belongs to "post", as the notification added none.
  EXPECT_EQ(Decisions(session).back().ResourcesUsed.size(), 1u);
  // Index 2 is the "mcp" case, the third one recorded.
  EXPECT_EQ(Decisions(session)[2].ResourcesUsed[0].Kind, "capability_mcp");
  EXPECT_EQ(engine->RequestCount(), 3u);  // the observed and the unguarded events were not sent
}

TEST_F(HookCommandTest, NoSessionStillAnswers) {
  Outcome o = ClaudeCode(kBash);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out,
            R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"destructive"}})");
  // Answering without a session must not create the state directory as a side effect.
  EXPECT_FALSE(stdfs::exists(project / ".talmo"));

  // A named session that cannot be loaded is reported, and the action is denied: its decision
  // cannot be recorded.
  Outcome named = ClaudeCode(kBash, {"--session", "session_20250101T000000Z_00000000"});
  // The engine would deny this command as "destructive" anyway, so the reason is what shows that
  // the failed recording decided the answer. The text after the session id is the loader's own and
  // stays open.
  EXPECT_NE(named.out.find(R"("permissionDecision":"deny","permissionDecisionReason":"the decision could not be )"
                           R"(recorded in the session, so the action is denied: load session )"
                           R"(session_20250101T000000Z_00000000: )"),
            std::string::npos)
      << named.out;
  EXPECT_EQ(named.err.rfind("[talmo hook] warning: could not load session session_20250101T000000Z_00000000: ", 0), 0u)
      << named.err;
  EXPECT_NE(named.err.find("[talmo hook] adapter=claude-code allowed=false"), std::string::npos) << named.err;
}

TEST_F(HookCommandTest, EngineDownInEachMode) {
  const std::string session = StartSession();
  std::string down;
  {
    // Starting a server and destroying it at the end of the block leaves a URL whose port no
    // longer answers.
    auto gone = FakeHttpServer::Start();
    down = gone->url();
  }
  for (bool failOpen : {false, true}) {
    std::vector<std::string> args{"hook", "claude-code", "--server-url", down};
    if (failOpen) args.push_back("--fail-open");
    // kLs is a command the fixture's engine would allow, so a denial here can only come from the
    // fail-closed mode.
    Outcome o = Hook(kLs, args);
    EXPECT_EQ(o.status, 0);
    const std::string mode = failOpen ? "fail-open" : "fail-closed";
    const std::string decision = failOpen ? "allow" : "deny";
    // On the first pass this expects "deny" with "policy engine unreachable, fail-closed: policy
    // engine unreachable: ". The connection error that follows differs between systems and is not
    // compared.
    const std::string prefix = R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":")" + decision +
                               R"(","permissionDecisionReason":"policy engine unreachable, )" + mode +
                               ": policy engine unreachable: ";
    EXPECT_EQ(o.out.rfind(prefix, 0), 0u) << o.out;
    EXPECT_EQ(o.err.rfind("[talmo hook] warning: policy evaluation degraded: policy engine unreachable: ", 0), 0u)
        << o.err;
    // The leading newline proves that the decision starts a line of its own after the warning.
    EXPECT_NE(o.err.find(std::string("\n[talmo hook] adapter=claude-code allowed=") + (failOpen ? "true" : "false") +
                         " reason=\"policy engine unreachable, " + mode),
              std::string::npos)
        << o.err;
  }
  auto decisions = Decisions(session);
  // Entry 0 is the fail-closed run and entry 1 the fail-open run, following the loop's order. The
  // size is asserted first because both are indexed below.
  ASSERT_EQ(decisions.size(), 2u);  // no decision lost
  EXPECT_TRUE(decisions[0].Denied);
  EXPECT_FALSE(decisions[1].Denied);
}

TEST_F(HookCommandTest, UnreadableEventFails) {
  // One input is cut off in mid-object; the other is valid JSON that holds no event. Both must
  // fail without writing an answer to standard output.
  struct Case {
    std::string event, cause;
  } cases[] = {
      {"{\"hook_event_name\":", "unexpected end of JSON input"},
      {"null\n", "json: cannot unmarshal null into value of type ClaudeCodeEvent"},
  };
  for (const Case& c : cases) {
    Outcome o = ClaudeCode(c.event);
    EXPECT_EQ(o.status, 1) << c.event;
    EXPECT_EQ(o.out, "") << c.event;
    // The newline after the cause is part of the match, so nothing may be appended to the error
    // line, while further lines may follow.
    EXPECT_EQ(o.err.rfind("Error: parse hook event: parse claude code hook event: " + c.cause + "\n", 0), 0u) << o.err;
  }
}

// An event past the limit is denied unread and recorded with its first bytes only; the session's
// next event is evaluated and recorded as ever.
// A large event is evaluated as any other; the engine and the session get its command whole.
TEST_F(HookCommandTest, LargeEventIsEvaluatedAndRecordedWhole) {
  const std::string session = StartSession();
  // 2 << 20 is 2,097,152 characters. The letter x needs no JSON escaping, so the event can be
  // joined by hand, and the text lacks "rm -rf", so the engine allows it.
  const std::string command = std::string(2 << 20, 'x');
  Outcome o = ClaudeCode(R"({"session_id":"c1","hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":")" +
                         command + "\"}}");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "[talmo hook] adapter=claude-code allowed=true reason=\"ok\"\n");
  EXPECT_EQ(engine->RequestCount(), 1u);

  auto decisions = Decisions(session);
  ASSERT_EQ(decisions.size(), 1u);
  EXPECT_EQ(decisions[0].EventType, "shell_exec.evaluated");
  EXPECT_FALSE(decisions[0].Denied);
  // Compared inside EXPECT_TRUE so that a failure prints the recorded size instead of two texts of
  // 2 MiB.
  EXPECT_TRUE(decisions[0].Input == command) << decisions[0].Input.size();
}

TEST_F(HookCommandTest, InstallPrintsOrMerges) {
  // A hook flag given here goes into the installed command.
  Outcome printed = Hook("", {"hook", "install", "--policy-id", "team a"});
  EXPECT_EQ(printed.status, 0);
  EXPECT_EQ(printed.out.rfind("{\n  \"hooks\": {\n    \"PostToolUse\": [", 0), 0u) << printed.out;
  EXPECT_NE(printed.out.find(" hook claude-code --policy-id='team a'\""), std::string::npos) << printed.out;
  EXPECT_EQ(printed.out.back(), '\n');
  // The hint goes to standard error, which leaves standard output as plain JSON that can be
  // redirected to a file.
  EXPECT_EQ(printed.err,
            "\n[talmo hook] merge the above into your .claude/settings.json, or re-run with --write <path> to do it "
            "automatically\n");

  // Into a file with another command's hook: ours is added beside it, once.
  const stdfs::path settings = project / ".claude" / "settings.json";
  stdfs::create_directories(settings.parent_path());
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // hook reads it.
  std::ofstream(settings) << R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"lint"}]}]}})";
  // The relative path resolves against project, the working directory set by the fixture, and the
  // messages repeat it as given.
  Outcome wired = Hook("", {"hook", "install", "--write", ".claude/settings.json"});
  EXPECT_EQ(wired.status, 0);
  EXPECT_EQ(wired.out, "[talmo hook] wired PreToolUse and PostToolUse into .claude/settings.json\n");
  const std::string text = *base::fs::ReadFile(settings);
  EXPECT_NE(text.find("\"lint\""), std::string::npos);
  Outcome again = Hook("", {"hook", "install", "--write", ".claude/settings.json"});
  EXPECT_EQ(again.out, "[talmo hook] .claude/settings.json already has TALMO hooks registered, nothing to do\n");
  // The repeated install must leave the same bytes, which also rules out a second copy of the
  // hooks.
  EXPECT_EQ(*base::fs::ReadFile(settings), text);

  // Into a new file under directories that do not exist yet.
  Outcome fresh = Hook("", {"hook", "install", "--write", "a/b/settings.json"});
  EXPECT_EQ(fresh.out, "[talmo hook] wired PreToolUse and PostToolUse into a/b/settings.json\n");
  EXPECT_TRUE(stdfs::exists(project / "a" / "b" / "settings.json"));

  std::ofstream(project / "broken.json") << "not json";
  // Existing content that does not parse stops the merge with an error naming the file; the
  // parser's own wording is left open.
  Outcome broken = Hook("", {"hook", "install", "--write", "broken.json"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.err.rfind("Error: parse existing broken.json: ", 0), 0u) << broken.err;
}

}  // namespace
}  // namespace talmo::cmd
