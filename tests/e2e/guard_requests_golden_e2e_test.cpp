// What each guard judges, byte for byte, for a few fixed inputs: the policy engine request of the
// hook (`talmo hook claude-code`) and of `talmo pty run` (the built binary, a fake coding CLI on a
// real pseudo terminal, a stand-in engine on 127.0.0.1), with the decision each records, and what
// the evidence tool server records for an exec call. The expected bytes follow the engine's
// request form, the tool and prompt maps and the recorders' fields; a change to any of them fails
// here by row.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "../supervisor/evidence_server/fixture.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/proc.h"
#include "base/sync.h"
#include "policyguard/client.h"
#include "pty/session.h"
#include "support/fake_http_server.h"
#include "support/pty_screen.h"
#include "support/scoped_env.h"
#include "support/tree_paths.h"
#include "vuz_core/event_log.h"
#include "vuz_core/workspace.h"

namespace talmo {
namespace {

namespace stdfs = std::filesystem;
using testsupport::FakeHttpServer;
using testsupport::Reply;

constexpr const char* kEvaluate = "/api/guardrail/policies/default/evaluate";

// A project with an active VUZ session, a stand-in engine that denies (hook) or allows (pty)
// everything with the reason "pinned", and the built binary run in it.
class GuardGolden : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(project / "home");
    stdfs::create_directories(project / "bin");
    auto ws = vuz_core::StartSession(project, "vuz-1", "user-1", "proj-1", nullptr);
    ASSERT_TRUE(ws.has_value()) << ws.error().Text();
    session = (*ws)->SessionID();
  }

  std::vector<std::string> Env() const {
    return {"HOME=" + (project / "home").string(), "XDG_CONFIG_HOME=" + (project / "home" / "xdg").string(),
            "XDG_STATE_HOME=" + state.string(), "PATH=" + (project / "bin").string() + ":/usr/bin:/bin"};
  }

  // The session's recorded decisions, in order.
  std::vector<vuz_core::PermissionDecision> Decisions() const {
    auto d = vuz_core::readDecisions(
        vuz_core::DecisionsPath(vuz_core::DefaultLayout(vuz_core::SessionsRoot(project), session)));
    EXPECT_TRUE(d.has_value()) << d.error().Text();
    return d ? *d : std::vector<vuz_core::PermissionDecision>{};
  }

  // `talmo pty run --tool <tool>` of bin/fake-cli given the prompt file, against the stand-in
  // engine, on a terminal of that size (0: the default).
  base::Result<std::shared_ptr<pty::TerminalSession>> PtyRun(const std::string& tool, const stdfs::path& prompt,
                                                             int cols = 0, int rows = 0) const {
    pty::StartOptions o;
    // A bound on a fault (a prompt never answered), not a timing check: the run is ended then.
    o.Ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    o.Cols = cols;
    o.Rows = rows;
    o.Path = (testsupport::BinaryDir() / "talmo").string();
    o.Args = {"pty", "run", "--tool", tool, "--policy-id", "default", "--server-url", engine->url(), "--",
              "fake-cli", prompt.string()};
    o.Dir = project.string();
    o.Env = Env();
    return pty::StartTerminal(o);
  }

  base::fs::TempDir tmp{"talmo-guard-golden"};
  stdfs::path project = stdfs::canonical(tmp.path());
  stdfs::path state = project / "home" / ".local" / "state";
  testsupport::ScopedEnv stateEnv{"XDG_STATE_HOME", state.string()};
  std::unique_ptr<FakeHttpServer> engine = FakeHttpServer::Start();
  std::string session;
};

// What the guard is expected to have recorded for one row; the input's digest is written out.
struct WantDecision {
  std::string eventType, action, input, inputHash, approver, resources;
};

void ExpectDecision(const vuz_core::PermissionDecision& got, const WantDecision& want) {
  EXPECT_EQ(got.EventType, want.eventType);
  EXPECT_EQ(got.Action, want.action);
  EXPECT_EQ(got.Input, want.input);
  EXPECT_EQ(got.InputHash, want.inputHash);
  EXPECT_EQ(got.ApproverID, want.approver);
  EXPECT_EQ(got.Denied, want.action == "denied");
  std::string resources;
  for (const auto& r : got.ResourcesUsed) resources += (resources.empty() ? "" : ",") + base::json::ToJSON(r);
  EXPECT_EQ("[" + resources + "]", want.resources);
}

// A row names its test and is printed by its name.
template <class Row>
std::string RowName(const ::testing::TestParamInfo<Row>& info) {
  return info.param.name;
}

struct HookRow {
  const char* name;
  std::vector<std::string> flags;
  std::string event;
  std::string path, body;  // the engine request; none when the event is not evaluated
  std::string answer;
  WantDecision decision;
};
void PrintTo(const HookRow& row, std::ostream* os) { *os << row.name; }

const std::string kDenied =
    R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"pinned"}})";

const HookRow kHookRows[] = {
  {"ClaudeBashBeforeItRuns",
   {},
   R"({"session_id":"s-1","cwd":"/home/dev/project","hook_event_name":"PreToolUse","tool_name":"Bash",)"
   R"("tool_input":{"command":"rm -rf ~/project","description":"clean up"}})",
   kEvaluate,
   R"({"action":"shell_exec","context":{"command":"rm -rf ~/project","cwd":"/home/dev/project","tool":"Bash"},)"
   R"("node_id":"cli-local"})",
   kDenied,
   {"shell_exec.evaluated", "denied", "rm -rf ~/project",
    "sha256:0f6e9c2f1a85765fa640a77b048b639f1c2f8d0032db095caa374439d150c3d8", "claude-code",
    R"([{"kind":"skill","id":"Bash"}])"}},
  {"ClaudeMcpToolNamedPolicyAndNode",
   {"--policy-id", "team-7", "--node-id", "laptop-1"},
   R"({"session_id":"s-1","cwd":"/w","hook_event_name":"PreToolUse","tool_name":"mcp__github__create_issue",)"
   R"("tool_input": {"title": "a<b & c"}})",
   "/api/guardrail/policies/team-7/evaluate",
   R"({"action":"mcp_tool_use","context":{"cwd":"/w","mcp_server":"github","mcp_tool":"create_issue",)"
   R"("raw_input":"{\"title\": \"a\u003cb \u0026 c\"}","tool":"mcp__github__create_issue"},"node_id":"laptop-1"})",
   kDenied,
   {"mcp_tool_use.evaluated", "denied", "use MCP tool: github/create_issue",
    "sha256:409ba941c2ead99189f046f9f83d58f24a0a0bddb4d951c488a43c7f8154d896", "claude-code",
    R"([{"kind":"capability_mcp","id":"github","ref":"create_issue"}])"}},
  {"ClaudeWrite",
   {},
   R"({"session_id":"s-1","cwd":"/w","hook_event_name":"PreToolUse","tool_name":"Write",)"
   R"("tool_input":{"file_path":"src/main.cpp","content":"int main() {}"}})",
   kEvaluate,
   R"({"action":"file_write","context":{"cwd":"/w","path":"src/main.cpp","tool":"Write"},"node_id":"cli-local"})",
   kDenied,
   {"file_write.evaluated", "denied", "write file: src/main.cpp",
    "sha256:ce6696ef5c65045e027429df5e16dd9462e29bd63df45688d01fc259426f7acc", "claude-code",
    R"([{"kind":"skill","id":"Write"},{"kind":"asset","id":"src/main.cpp"}])"}},
  {"ClaudeBashAfterItRan",
   {},
   R"({"session_id":"s-1","cwd":"/w","hook_event_name":"PostToolUse","tool_name":"Bash",)"
   R"("tool_input":{"command":"ls -la"},"tool_response":{"stdout":""}})",
   "",
   "",
   "{}",
   {"shell_exec.evaluated", "approved", "ls -la",
    "sha256:1de700c29687cae34561545f50d3c8b3d9afe88e04cc11069f8a6dc6e4ce9464", "claude-code",
    R"([{"kind":"skill","id":"Bash"}])"}},
};

class HookGolden : public GuardGolden, public ::testing::WithParamInterface<HookRow> {};

TEST_P(HookGolden, RequestAnswerAndDecision) {
  const HookRow& row = GetParam();
  for (const char* path : {kEvaluate, "/api/guardrail/policies/team-7/evaluate"}) {
    engine->On("POST", path, {Reply::Json(200, R"({"allowed":false,"reason":"pinned"})")});
  }
  base::proc::Command c;
  c.argv = {(testsupport::BinaryDir() / "talmo").string(), "hook", "claude-code", "--server-url", engine->url()};
  c.argv.insert(c.argv.end(), row.flags.begin(), row.flags.end());
  c.env = Env();
  c.dir = project;
  c.stdin_data = row.event;
  base::proc::Output partial;
  auto r = base::proc::Run(base::Context::Background(), c, &partial);
  const base::proc::Output& o = r ? *r : partial;
  EXPECT_EQ(o.exit_status, 0) << o.err;
  EXPECT_EQ(o.out, row.answer);

  ASSERT_EQ(engine->RequestCount(), row.body.empty() ? 0u : 1u);
  if (!row.body.empty()) {
    const auto req = engine->Requests()[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, row.path);
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
    EXPECT_EQ(req.body, row.body);
  }
  const auto decisions = Decisions();
  ASSERT_EQ(decisions.size(), 1u);
  ExpectDecision(decisions[0], row.decision);
}

INSTANTIATE_TEST_SUITE_P(Rows, HookGolden, ::testing::ValuesIn(kHookRows), RowName<HookRow>);

// A fake coding CLI that puts its terminal in raw output mode as a full-screen CLI does, prints
// the prompt file it is given as it stands and waits for the answer on its terminal.
// A menu (its marker "❯") takes one key, as the CLIs' menus do; a question takes a line.
constexpr const char* kPromptingCLI =
    "#!/bin/sh\nstty -opost\ncat \"$1\"\n"
    "if grep -q '\xE2\x9D\xAF' \"$1\"; then stty raw -echo; a=$(dd bs=1 count=1 2>/dev/null); stty -raw echo;"
    " else read a; fi\n"
    "printf '\\r\\ngot=%s\\r\\n' \"$a\"\n";

struct PtyRow {
  const char* name;
  std::string tool;
  std::string output;  // the CLI's raw output up to its prompt
  std::string body;    // the engine request
  std::string line;    // the proxy's line for the handled prompt
  WantDecision decision;
};
void PrintTo(const PtyRow& row, std::ostream* os) { *os << row.name; }

// "raw_tail" is the tail of the CLI's raw output as the proxy read it, line ends and all, not the
// rows of its screen.
const PtyRow kPtyRows[] = {
  {"CodexRunCommand",
   "codex",
   "Run command: rm -rf ~/project\r\n\r\n  Allow this command? [y/N]",
   R"({"action":"shell_exec","context":{"command":"rm -rf ~/project",)"
   R"("raw_tail":"Run command: rm -rf ~/project\r\n\r\n  Allow this command? [y/N]","tool":"codex"},)"
   R"("node_id":"cli-local"})",
   R"([talmo pty] adapter=codex policy=default prompt: Codex command approval prompt -> allowed=true reason="pinned")",
   {"shell_exec.evaluated", "approved", "rm -rf ~/project",
    "sha256:0f6e9c2f1a85765fa640a77b048b639f1c2f8d0032db095caa374439d150c3d8", "codex",
    R"([{"kind":"skill","id":"codex"}])"}},
  {"CodexSandboxEscalation",
   "codex",
   "Requesting permission to write outside the workspace (y/n)",
   R"({"action":"sandbox_escalation","context":{)"
   R"j("raw_tail":"Requesting permission to write outside the workspace (y/n)","tool":"codex"},)j"
   R"("node_id":"cli-local"})",
   R"([talmo pty] adapter=codex policy=default prompt: Codex sandbox escalation prompt -> allowed=true reason="pinned")",
   {"sandbox_escalation.evaluated", "approved", "Codex sandbox escalation prompt",
    "sha256:db565ec218d8ba6390ddd724ece55b31a96db269ca8467c5fcb48fd51972b714", "codex",
    R"([{"kind":"skill","id":"codex"}])"}},
  {"ClaudeMenuUnderABashCall",
   "claude",
   "Bash(rm -rf dist)\r\n\r\nDo you want to proceed?\r\n\xE2\x9D\xAF 1. Yes\r\n  2. No",
   R"j({"action":"tool_confirmation","context":{"command":"Bash(rm -rf dist)",)j"
   "\"raw_tail\":\"Bash(rm -rf dist)\\r\\n\\r\\nDo you want to proceed?\\r\\n\xE2\x9D\xAF 1. Yes\\r\\n  2. No\","
   R"("tool":"claude"},"node_id":"cli-local"})",
   R"([talmo pty] adapter=claude policy=default prompt: Claude permission confirmation -> allowed=true reason="pinned")",
   {"tool_confirmation.evaluated", "approved", "Bash(rm -rf dist)",
    "sha256:f1b970096c6485718e1d39c5db652f9328c65619b513e9b4feaa74673d8df3ac", "claude",
    R"([{"kind":"skill","id":"claude"}])"}},
};

class PtyRunGolden : public GuardGolden, public ::testing::WithParamInterface<PtyRow> {};

TEST_P(PtyRunGolden, RequestLineAndDecision) {
  const PtyRow& row = GetParam();
  engine->On("POST", kEvaluate, {Reply::Json(200, R"({"allowed":true,"reason":"pinned"})")});
  ASSERT_TRUE(base::fs::WriteFileAtomic(project / "bin" / "fake-cli", kPromptingCLI, 0755));
  const stdfs::path prompt = project / "prompt";
  ASSERT_TRUE(base::fs::WriteFile(prompt, row.output, 0600).has_value());
  auto s = PtyRun(row.tool, prompt);
  ASSERT_TRUE(s) << s.error().Text();
  std::string screen;
  // A menu's plain yes is its "1. Yes" row's digit.
  const bool menu = row.output.find("\xE2\x9D\xAF") != std::string::npos;
  EXPECT_TRUE(testsupport::ReadUntil(**s, screen, menu ? "got=1" : "got=y")) << screen;
  (void)testsupport::ReadUntil(**s, screen, "\x01never");
  EXPECT_EQ((*s)->Wait().Code, 0) << screen;

  ASSERT_EQ(engine->RequestCount(), 1u) << screen;
  EXPECT_EQ(engine->Requests()[0].body, row.body);
  // talmo's line is drawn on the rows kept below the CLI's screen, wrapped at a word: read
  // joined, a blank where a row begins.
  std::string shown = std::regex_replace(screen, std::regex("\x1b\\[0m(\x1b\\[[0-9]+;1H)"), "$1");
  shown = std::regex_replace(shown, std::regex("\x1b\\[[0-9]+;1H\x1b\\[0m\x1b\\[2K(\x1b\\[7m)?"), " ");
  EXPECT_NE(shown.find(row.line), std::string::npos) << screen;
  const auto decisions = Decisions();
  ASSERT_EQ(decisions.size(), 1u);
  ExpectDecision(decisions[0], row.decision);
}

INSTANTIATE_TEST_SUITE_P(Rows, PtyRunGolden, ::testing::ValuesIn(kPtyRows), RowName<PtyRow>);

// A codex box whose second row may be its first wrapped or a line of its own: `talmo pty run` at
// 100 columns asks the engine one request per reading, each in the request form above, and records
// one decision for the prompt: approved when every reading is allowed (it then stands for the
// prompt, which names no single command), denied naming the reading denied, with the refusal.
class PtyRunReadingsGolden : public GuardGolden, public ::testing::WithParamInterface<bool> {};

TEST_P(PtyRunReadingsGolden, OneDecisionForThePrompt) {
  const std::string xs(87, 'x');
  const std::string box = "  Would you like to run the following command?\r\n\r\n  Reason: tests\r\n\r\n  $ echo " + xs +
                          "\r\n  rm -rf victim\r\n\r\n\xe2\x80\xba 1. Yes, proceed (y)\r\n  2. No (esc)\r\n\r\n"
                          "  Press enter to confirm or esc to cancel";
  const std::string tail = R"(  Would you like to run the following command?\r\n\r\n  Reason: tests\r\n\r\n  $ echo )" + xs +
                           R"(\r\n  rm -rf victim\r\n\r\n)" "\xe2\x80\xba" R"( 1. Yes, proceed (y)\r\n  2. No (esc)\r\n\r\n)"
                           R"(  Press enter to confirm or esc to cancel)";
  const std::string lines = "echo " + xs + "\\nrm -rf victim", wrapped = "echo " + xs + " rm -rf victim";
  auto body = [&](const std::string& command) {
    return R"({"action":"shell_exec","context":{"command":")" + command + R"(","raw_tail":")" + tail +
           R"(","tool":"codex"},"node_id":"cli-local"})";
  };
  ASSERT_TRUE(base::fs::WriteFileAtomic(project / "bin" / "fake-cli",
                                        "#!/bin/sh\nstty -opost\ncat \"$1\"\nstty raw -echo\n"
                                        "a=$(dd bs=1 count=1 2>/dev/null)\nstty -raw echo\n"
                                        "case \"$a\" in \"$(printf '\\033')\") a=escape;; esac\n"
                                        "printf '\\033[2J\\033[Hgot=%s\\r\\n' \"$a\"\n",
                                        0755));
  const stdfs::path prompt = project / "prompt";
  ASSERT_TRUE(base::fs::WriteFile(prompt, box, 0600).has_value());
  struct Case {
    bool allow;
    std::vector<std::string> bodies;
    WantDecision decision;
    std::string got, refused;
  } cases[] = {
      {true,
       {body(lines), body(wrapped)},
       {"shell_exec.evaluated", "approved", "Codex command run approval",
        "sha256:f7a3fabced3fc5d2fee4992f4ba2d2983b49d97a403e2a6eea2c0778417804b1", "codex",
        R"([{"kind":"skill","id":"codex"}])"},
       "got=1",
       ""},
      {false,
       {body(lines)},
       {"shell_exec.evaluated", "denied", "echo " + xs + "\nrm -rf victim",
        "sha256:1725f23e5d65115b994b2f472c735cefffa03f26e2d9571091f03d5c1dd74ae7", "codex",
        R"([{"kind":"skill","id":"codex"}])"},
       "got=escape",
       R"({"adapter":"codex","description":"Codex command run approval","command":")" + lines +
           R"(","typed":"Escape","outcome":"the prompt left","reason":"pinned"})"},
  };
  {
    const Case& c = cases[GetParam() ? 0 : 1];
    engine->On("POST", kEvaluate,
               {Reply::Json(200, c.allow ? R"({"allowed":true,"reason":"pinned"})" : R"({"allowed":false,"reason":"pinned"})")});
    auto s = PtyRun("codex", prompt, 100, 30);
    ASSERT_TRUE(s) << s.error().Text();
    std::string screen;
    (void)testsupport::ReadUntil(**s, screen, "\x01never");
    EXPECT_EQ((*s)->Wait().Code, 0) << screen;
    EXPECT_NE(screen.find(c.got), std::string::npos) << screen;
    ASSERT_EQ(engine->RequestCount(), c.bodies.size()) << screen;
    for (size_t i = 0; i < c.bodies.size(); ++i) EXPECT_EQ(engine->Requests()[i].body, c.bodies[i]) << i;
    EXPECT_NE(screen.find("policy_evaluated=1 "), std::string::npos) << screen;
    const auto decisions = Decisions();
    ASSERT_EQ(decisions.size(), 1u);
    ExpectDecision(decisions[0], c.decision);
    // The refusal as the session keeps it, reason and all.
    auto events = vuz_core::readEventLog(vuz_core::DefaultLayout(vuz_core::SessionsRoot(project), session).EventLog);
    ASSERT_TRUE(events.has_value()) << events.error().Text();
    std::vector<std::string> refused;
    for (const auto& e : *events) {
      if (e.Type.ends_with(".refused")) refused.push_back(e.Type + " " + e.Payload);
    }
    EXPECT_EQ(refused, c.refused.empty() ? std::vector<std::string>{}
                                         : std::vector<std::string>{"shell_exec.refused " + c.refused});
  }
}

INSTANTIATE_TEST_SUITE_P(EngineAllows, PtyRunReadingsGolden, ::testing::Bool());

// The evidence tool server's exec: the static deny-list's decision, the command run unjudged, and
// with an engine attached the engine's request and its decision.
namespace es = supervisor::evidence_server;

const std::string kT = es::testing::kCallTime;
constexpr const char* kExecResources = R"([{"kind":"skill","id":"exec"}])";

struct ExecRow {
  const char* name;
  bool withEngine;
  std::string command;
  std::string engineBody;  // none: the engine is not asked
  std::vector<es::testing::Recorded> records;
};
void PrintTo(const ExecRow& row, std::ostream* os) { *os << row.name; }

const ExecRow kExecRows[] = {
  {"OnTheStaticDenyList",
   false,
   "  sudo rm -rf ~/project",
   "",
   {{"decision", "", kT + "|exec.evaluated|denied|  sudo rm -rf ~/project|command on static deny-list|"
                         "evidence-server|false|" + kExecResources}}},
  {"AllowedWithoutEngine",
   false,
   "echo pinned",
   "",
   {{"event", "exec.requested", R"({"command":"echo pinned","requested_at":")" + kT + "\"}"},
    {"event", "exec.completed", R"({"command":"echo pinned","executed":true,"exit_code":0})"}}},
  {"AskedOfAnAttachedEngine",
   true,
   "rm -rf ~/project",
   R"({"action":"shell_exec","context":{"command":"rm -rf ~/project"},"node_id":"node-1"})",
   {{"decision", "", kT + "|exec.evaluated|denied|rm -rf ~/project|pinned|evidence-server|false|" + kExecResources}}},
};

class EvidenceServerGolden : public es::testing::ServerTest, public ::testing::WithParamInterface<ExecRow> {};

TEST_P(EvidenceServerGolden, ExecRecords) {
  const ExecRow& row = GetParam();
  auto engine = FakeHttpServer::Start();
  engine->On("POST", "/api/guardrail/policies/pol-1/evaluate",
             {Reply::Json(200, R"({"allowed":false,"reason":"pinned"})")});
  policyguard::Client client;
  client.BaseURL = engine->url();
  client.HTTPClient = policyguard::NewTransport();
  es::Options o;
  if (row.withEngine) o.Policy = es::ExecPolicy{&client, "pol-1", "node-1"};
  StartServer(o);
  (void)Call("exec", base::json::Marshal(base::json::Value{{"command", row.command}}));
  (void)server_->Stop();

  ASSERT_EQ(engine->RequestCount(), row.engineBody.empty() ? 0u : 1u);
  if (!row.engineBody.empty()) {
    EXPECT_EQ(engine->Requests()[0].body, row.engineBody);
  }
  const auto got = recorder_.All();
  ASSERT_EQ(got.size(), row.records.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].kind, row.records[i].kind) << i;
    EXPECT_EQ(got[i].body, row.records[i].body) << i;
    if (got[i].kind == "event") {
      EXPECT_EQ(got[i].type, row.records[i].type) << i;
    } else {
      // The id a guard derives for the decision: source, tool, the call time.
      EXPECT_TRUE(got[i].type.starts_with("evidence-server:exec:" + kT)) << got[i].type;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, EvidenceServerGolden, ::testing::ValuesIn(kExecRows), RowName<ExecRow>);

}  // namespace
}  // namespace talmo
