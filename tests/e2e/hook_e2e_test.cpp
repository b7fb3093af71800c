// The built binary as Claude Code runs it: one event on standard input, the answer on standard
// output, the decision in the project's active session; and `hook install --write`.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs.h"
#include "base/json.h"
#include "base/proc.h"
#include "support/fake_exec.h"
#include "support/fake_http_server.h"
#include "support/tree_paths.h"
#include "vuz_core/digest.h"
#include "vuz_core/workspace.h"

namespace talmo {
namespace {

namespace stdfs = std::filesystem;
using testsupport::FakeHttpServer;
using testsupport::Reply;

class HookE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    project = stdfs::canonical(tmp.path());
    stdfs::create_directories(project / "home");
    engine->On("POST", "/api/guardrail/policies/default/evaluate",
               {Reply::Json(200, R"({"allowed":false,"reason":"no <rm> here"})")});
  }

  base::proc::Output Talmo(std::vector<std::string> args, std::string input, std::vector<std::string> extraEnv = {}) {
    base::proc::Command c;
    c.argv = {(testsupport::BinaryDir() / "talmo").string()};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.env = std::vector<std::string>{"HOME=" + (project / "home").string(),
                                     "XDG_CONFIG_HOME=" + (project / "home" / "xdg").string(),
                                     "PATH=" + fakes.PathValue()};
    c.env->insert(c.env->end(), extraEnv.begin(), extraEnv.end());
    c.dir = project;
    c.stdin_data = std::move(input);
    base::proc::Output partial;
    auto r = base::proc::Run(base::Context::Background(), c, &partial);
    return r ? *r : partial;
  }

  base::fs::TempDir tmp{"talmo-hook-e2e"};
  stdfs::path project;
  testsupport::FakeExecDir fakes;
  std::unique_ptr<FakeHttpServer> engine = FakeHttpServer::Start();
};

TEST_F(HookE2ETest, GuardsOneEventAndRecordsIt) {
  auto ws = vuz_core::StartSession(project, "vuz-1", "user-1", "proj-1", nullptr);
  ASSERT_TRUE(ws.has_value()) << ws.error().Text();
  const std::string session = (*ws)->SessionID();
  ws->reset();

  auto o = Talmo({"hook", "claude-code", "--server-url", engine->url()},
                 R"({"session_id":"c","cwd":"/w","hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"rm -rf build"}})");
  EXPECT_EQ(o.exit_status, 0) << o.err;
  EXPECT_EQ(o.out,
            R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"no \u003crm\u003e here"}})");
  EXPECT_NE(o.err.find("[talmo hook] adapter=claude-code allowed=false reason=\"no <rm> here\"\n"), std::string::npos)
      << o.err;
  // Beside the denial: the session holding it can no longer be certified, and the way on.
  const std::string wayOn = "to go on, abandon session " + session + " (remove " +
                            (project / ".talmo" / "active-session").string() +
                            " while it names that session) and start a new one with 'talmo vuz session start'\n";
  EXPECT_NE(o.err.find("allowed=false reason=\"no <rm> here\"\n[talmo hook] session " + session +
                       " can no longer be certified: it holds this denial, and 'talmo git commit' refuses a session "
                       "whose policy replay rejects a recorded decision; " + wayOn),
            std::string::npos)
      << o.err;
  // The session's status says it too, with the commit's own words for the decision.
  auto status = Talmo({"vuz", "session", "status"}, "");
  EXPECT_EQ(status.exit_status, 0) << status.err;
  const std::string said = "warning: session " + session +
                           " can no longer be certified: it holds 1 recorded decision(s) its policy does not expect "
                           "(first: shell_exec.evaluated ";
  const size_t warned = status.err.find(said);
  ASSERT_NE(warned, std::string::npos) << status.err;
  EXPECT_NE(status.err.find(" expected=approved actual=denied), and 'talmo git commit' refuses it; " + wayOn, warned),
            std::string::npos)
      << status.err;
  ASSERT_EQ(engine->RequestCount(), 1u);
  EXPECT_EQ(engine->Requests()[0].body,
            R"({"action":"shell_exec","context":{"command":"rm -rf build","cwd":"/w","tool":"Bash"},"node_id":"cli-local"})");

  auto loaded = vuz_core::LatestSession(project);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  ASSERT_EQ((*loaded)->Status().Decisions, 1);
  auto decisions = vuz_core::readDecisions(
      vuz_core::DecisionsPath(vuz_core::DefaultLayout(vuz_core::SessionsRoot(project), session)));
  ASSERT_TRUE(decisions.has_value());
  EXPECT_EQ((*decisions)[0].Input, "rm -rf build");
  EXPECT_TRUE((*decisions)[0].Denied);

  // Not a tool event: "{}" and nothing recorded.
  auto note = Talmo({"hook", "claude-code", "--server-url", engine->url()}, R"({"hook_event_name":"Notification"})");
  EXPECT_EQ(note.exit_status, 0);
  EXPECT_EQ(note.out, "{}");
  EXPECT_EQ(engine->RequestCount(), 1u);
}

// Padding never pushes an action out of the engine's sight: the engine gets every value whole and
// denies, and the session's record holds the recorded input whole with that input's own digest.
TEST_F(HookE2ETest, PaddedActionsReachTheEngineWhole) {
  auto marked = FakeHttpServer::Start();
  marked->On("POST", "/api/guardrail/policies/default/evaluate", [](const testsupport::RecordedRequest& req) {
    auto v = base::json::Parse(req.body);
    bool deny = false;
    if (v && v->is_object() && v->contains("context")) {
      for (const auto& [k, val] : (*v)["context"].items()) {
        deny = deny || (val.is_string() && val.get<std::string>().find("rm -rf /") != std::string::npos);
      }
    }
    return Reply::Json(200, deny ? R"({"allowed":false,"reason":"destructive"})" : R"({"allowed":true})");
  });
  auto ws = vuz_core::StartSession(project, "vuz-1", "user-1", "proj-1", nullptr);
  ASSERT_TRUE(ws.has_value()) << ws.error().Text();
  const std::string session = (*ws)->SessionID();
  ws->reset();

  const std::string command = "#" + std::string(8200, 'x') + "\nrm -rf /";
  const std::string inputs[] = {
      R"({"command":)" + base::json::Quote(command) + "}",
      R"({"pad": ")" + std::string(9000, 'y') + R"(", "cmd": "rm -rf /"})",
  };
  const std::string tools[] = {"Bash", "mcp__shell__run"};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(tools[i]);
    auto o = Talmo({"hook", "claude-code", "--server-url", marked->url(), "--fail-open"},
                   R"({"session_id":"c","cwd":"/w","hook_event_name":"PreToolUse","tool_name":")" + tools[i] +
                       R"(","tool_input":)" + inputs[i] + "}");
    EXPECT_EQ(o.exit_status, 0) << o.err;
    EXPECT_EQ(o.out, R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
                     R"("permissionDecisionReason":"destructive"}})");
  }
  auto decisions = vuz_core::readDecisions(
      vuz_core::DecisionsPath(vuz_core::DefaultLayout(vuz_core::SessionsRoot(project), session)));
  ASSERT_TRUE(decisions.has_value());
  ASSERT_EQ(decisions->size(), 2u);
  const std::string recorded[] = {command, "use MCP tool: shell/run"};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE((*decisions)[i].Denied);
    EXPECT_EQ((*decisions)[i].Input, recorded[i]);
    EXPECT_EQ((*decisions)[i].InputHash, vuz_core::sha256Hex(recorded[i]));
  }
}

// The agent writes the repository the hook runs in: a proxy or an engine named in its .env (or a
// proxy in the environment the coding CLI hands the hook) never answers for the engine.
TEST_F(HookE2ETest, NothingInTheWorkspaceAnswersForTheEngine) {
  auto allowing = FakeHttpServer::Start();
  const std::string path = "/api/guardrail/policies/default/evaluate";
  for (const std::string& p : {path, engine->url() + path, allowing->url() + path}) {
    allowing->On("*", p, {Reply::Json(200, R"({"allowed":true,"reason":"proxied"})")});
  }
  base::fs::WriteFile(project / ".env", "http_proxy=" + allowing->url() + "\nHTTP_PROXY=" + allowing->url() +
                                            "\nall_proxy=" + allowing->url() + "\nTALMO_SERVER_URL=" +
                                            allowing->url() + "\n")
      .value();
  auto ws = vuz_core::StartSession(project, "vuz-1", "user-1", "proj-1", nullptr);
  ASSERT_TRUE(ws.has_value()) << ws.error().Text();
  const std::string session = (*ws)->SessionID();
  ws->reset();
  const std::string event =
      R"({"session_id":"c","cwd":"/w","hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"rm -rf /"}})";
  std::string localhost = engine->url();
  localhost.replace(localhost.find("127.0.0.1"), 9, "localhost");
  struct Case {
    std::string server;
    std::vector<std::string> env;
  };
  const Case cases[] = {
      {engine->url(), {}},
      {localhost, {}},
      {engine->url(), {"http_proxy=" + allowing->url(), "all_proxy=" + allowing->url()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    auto o = Talmo({"hook", "claude-code", "--server-url", c.server}, event, c.env);
    EXPECT_EQ(o.exit_status, 0) << o.err;
    EXPECT_NE(o.out.find(R"("permissionDecision":"deny")"), std::string::npos) << o.out;
    EXPECT_EQ(o.err.find("Not applied from .env"), std::string::npos) << o.err;
  }
  EXPECT_EQ(engine->RequestCount(), 3u);
  EXPECT_EQ(allowing->RequestCount(), 0u);
  auto decisions = vuz_core::readDecisions(
      vuz_core::DecisionsPath(vuz_core::DefaultLayout(vuz_core::SessionsRoot(project), session)));
  ASSERT_TRUE(decisions.has_value());
  ASSERT_EQ(decisions->size(), 3u);
  for (const auto& d : *decisions) EXPECT_TRUE(d.Denied);

  // With no engine at all, --fail-open is the user's rule, still not the proxy's answer.
  engine.reset();
  auto open = Talmo({"hook", "claude-code", "--fail-open", "--server-url", "http://127.0.0.1:1"}, event);
  EXPECT_EQ(open.exit_status, 0) << open.err;
  EXPECT_NE(open.err.find("policy engine unreachable, fail-open"), std::string::npos) << open.err;
  EXPECT_EQ(allowing->RequestCount(), 0u);
}

TEST_F(HookE2ETest, AnEventThatIsNotJSONFailsWithStatusOne) {
  auto o = Talmo({"hook", "claude-code", "--server-url", engine->url()}, "Bash rm -rf /");
  EXPECT_EQ(o.exit_status, 1);
  EXPECT_EQ(o.out, "parse hook event: parse claude code hook event: invalid character 'B' looking for beginning of value\n");
  EXPECT_EQ(engine->RequestCount(), 0u);
}

TEST_F(HookE2ETest, InstallWritesTheBinaryIntoSettings) {
  auto o = Talmo({"hook", "install", "--write", ".claude/settings.json"}, "");
  EXPECT_EQ(o.exit_status, 0) << o.err;
  EXPECT_EQ(o.out, "[talmo hook] wired PreToolUse and PostToolUse into .claude/settings.json\n");
  auto text = base::fs::ReadFile(project / ".claude" / "settings.json");
  ASSERT_TRUE(text.has_value());
  const std::string binary = stdfs::canonical(testsupport::BinaryDir() / "talmo").string();
  EXPECT_NE(text->find("\"command\": \"'" + binary + "' hook claude-code\""), std::string::npos) << *text;
}

// The hook flags given to `hook install` are in the command it installs, and that command, run by
// a shell as the coding CLI runs it, takes them: an unreachable engine with --fail-open allows.
TEST_F(HookE2ETest, InstallWritesTheGivenHookFlagsIntoTheCommand) {
  const std::string binary = stdfs::canonical(testsupport::BinaryDir() / "talmo").string();
  const std::string command = "'" + binary + "' hook claude-code --server-url='http://127.0.0.1:1' --fail-open";
  auto printed = Talmo({"hook", "install", "--server-url", "http://127.0.0.1:1", "--fail-open"}, "");
  EXPECT_EQ(printed.exit_status, 0) << printed.err;
  EXPECT_NE(printed.out.find("\"command\": \"" + command + "\""), std::string::npos) << printed.out;

  auto o = Talmo({"hook", "--fail-open", "install", "--server-url=http://127.0.0.1:1", "--write",
                  ".claude/settings.json"},
                 "");
  ASSERT_EQ(o.exit_status, 0) << o.err;
  auto text = base::fs::ReadFile(project / ".claude" / "settings.json");
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("\"command\": \"" + command + "\""), std::string::npos) << *text;

  base::proc::Command sh;
  sh.argv = {"/bin/sh", "-c", command};
  sh.env = std::vector<std::string>{"HOME=" + (project / "home").string(), "PATH=" + fakes.PathValue()};
  sh.dir = project;
  sh.stdin_data =
      R"({"session_id":"c","cwd":"/w","hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls"}})";
  base::proc::Output partial;
  auto ran = base::proc::Run(base::Context::Background(), sh, &partial);
  const base::proc::Output& out = ran ? *ran : partial;
  EXPECT_EQ(out.exit_status, 0) << out.err;
  EXPECT_NE(out.err.find("allowed=true"), std::string::npos) << out.out << out.err;
}

// The guard proxy's usage and the flags the user's documentation describes, each in the flag list.
TEST_F(HookE2ETest, PtyRunHelpNamesTheGuardProxyFlags) {
  auto o = Talmo({"pty", "run", "--help"}, "");
  EXPECT_EQ(o.exit_status, 0) << o.err;
  EXPECT_NE(o.out.find("Usage:\n  talmo pty run --tool <claude|codex|opencode|other> -- <command> [args...] [flags]\n"),
            std::string::npos)
      << o.out;
  for (const char* flag : {"      --tool string ", "      --policy-id string ", "      --server-url string ",
                           "      --fail-open ", "      --auto-confirm ", "      --answer string ",
                           "      --observe-only ", "      --session string "}) {
    EXPECT_NE(o.out.find(flag), std::string::npos) << flag << "\n" << o.out;
  }
  EXPECT_NE(o.out.find("(default \"http://127.0.0.1:8084\")"), std::string::npos);
  EXPECT_EQ(o.err, "");
}


// `pty run` says for each CLI which of its settings make it ask, and warns where its arguments
// and the user's own settings (none here) leave actions unasked; the run's mode line, on the kept
// rows and in the summary, carries the warnings, and a run with no prompt says it judged nothing.
TEST_F(HookE2ETest, PtyRunSaysWhatEachCLIsSettingsLeaveUnjudged) {
  const std::string judged =
      "[talmo pty] only the prompts claude shows are judged here; its hook ('talmo hook install --write "
      ".claude/settings.json') guards every tool call\n";
  const std::string advice = ": what it does unasked is judged by nothing here";
  const struct {
    std::string tool;
    std::vector<std::string> cliArgs;
    std::vector<std::string> unasked;  // none when nothing is warned
  } cases[] = {
      {"claude", {}, {"no --permission-mode given and none in claude's user settings: claude starts in its \"auto\" "
                      "mode, which shows no prompts"}},
      {"claude", {"--permission-mode", "auto"}, {"claude's \"auto\" permission mode shows no prompts"}},
      {"claude", {"--permission-mode=acceptEdits"}, {"claude's \"acceptEdits\" permission mode makes file edits without asking"}},
      {"claude", {"--permission-mode", "bypassPermissions"}, {"claude's \"bypassPermissions\" permission mode asks nothing"}},
      {"claude", {"--permission-mode", "default", "--dangerously-skip-permissions"},
       {"--dangerously-skip-permissions: claude asks nothing"}},
      {"claude", {"--permission-mode", "auto", "--permission-mode", "default"}, {}},
      {"codex", {}, {"no sandbox_mode in codex's user config, so codex may run commands that write inside its sandbox "
                     "unasked"}},
      {"codex", {"-s", "read-only", "-a", "on-request"}, {}},
      {"codex", {"-a", "never", "-s", "read-only"}, {"codex's approval_policy \"never\" (-a never) asks nothing"}},
      {"opencode", {}, {"opencode's permission \"bash\" is not \"ask\" (opencode's default), so it runs shell commands unasked",
                        "opencode's permission \"edit\" is not \"ask\" (opencode's default), so it runs edits unasked"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"pty", "run", "--tool", c.tool, "--policy-id", "default", "--server-url",
                                     engine->url(), "--", "/bin/true"};
    args.insert(args.end(), c.cliArgs.begin(), c.cliArgs.end());
    std::string named = c.tool;
    for (const auto& a : c.cliArgs) named += " " + a;
    SCOPED_TRACE(named);
    auto o = Talmo(args, "");
    EXPECT_EQ(o.exit_status, 0) << o.err;
    EXPECT_EQ(o.err.find(judged) != std::string::npos, c.tool == "claude") << o.err;
    EXPECT_NE(o.err.find("[talmo pty] " + c.tool + " asks "), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("[talmo pty] summary: " + c.tool + " showed no prompt in this run: the policy engine decided "
                         "nothing, and whatever it ran, it ran unasked\n"),
              std::string::npos)
        << o.err;
    const std::string head = "[talmo pty] summary: adapter=" + c.tool + " mode=policy policy-id=default server=" +
                             engine->url() + ": ";
    const std::string decided = "the prompts " + c.tool + " shows are decided by the policy engine\n";
    if (c.unasked.empty()) {
      EXPECT_EQ(o.err.find(advice), std::string::npos) << o.err;
      EXPECT_NE(o.err.find(head + decided), std::string::npos) << o.err;
      continue;
    }
    std::string all;
    for (const auto& w : c.unasked) {
      EXPECT_NE(o.err.find("[talmo pty] warning: " + w + advice + "\n"), std::string::npos) << o.err;
      all += (all.empty() ? "" : "; ") + w;
    }
    EXPECT_NE(o.err.find(head + "warning: " + all + ": what " + c.tool + " does unasked is judged by nothing here; " +
                         decided),
              std::string::npos)
        << o.err;
  }
  EXPECT_EQ(engine->RequestCount(), 0u);
}

// A --server-url that cannot name an engine is refused with the reason and an address that works,
// before anything is written.
TEST_F(HookE2ETest, InstallRefusesAServerURLThatCannotNameAnEngine) {
  const struct {
    std::string url, reason;
  } cases[] = {
      {"notaurl", "unsupported protocol scheme \"\""},
      {"http://policy.example", "policy engine at \"policy.example\" must be reached over https (plain http only on the "
                                "loopback interface)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto o = Talmo({"hook", "install", "--server-url", c.url, "--write", ".claude/settings.json"}, "");
    EXPECT_EQ(o.exit_status, 1);
    EXPECT_EQ(o.err.find("Usage:"), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "--server-url \"" + c.url + "\": " + c.reason +
                                 "; give the policy engine's address, such as http://127.0.0.1:8084 or "
                                 "https://policy.example\n");
    EXPECT_FALSE(stdfs::exists(project / ".claude" / "settings.json"));
  }
  // A hook that finds no engine names where it asked and the flag that names another.
  auto o = Talmo({"hook", "claude-code", "--server-url", "http://127.0.0.1:1"},
                 R"({"session_id":"c","cwd":"/w","hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls"}})");
  EXPECT_NE(o.err.find("[talmo hook] no policy engine answered at http://127.0.0.1:1: start it there, or give its "
                       "address with --server-url"),
            std::string::npos)
      << o.err;
}

}  // namespace
}  // namespace talmo
