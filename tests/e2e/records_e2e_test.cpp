// One session holding a decision of every recorder, certified by the built `talmo` against the
// fake proof API, which checks the records as the network does: hook decisions (a short command,
// one of more than 8 KiB, an MCP tool and a tool the guard does not map), a `pty run` decision
// on a pseudo terminal and a decision of the evidence server's exec tool. The agent's CLI works
// from the repository's top and from a subdirectory: both record into the repository's session.
// Also `pty run` stopped at each step of its prompt's decision.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "base/proc.h"
#include "base/text.h"
#include "policyguard/client.h"
#include "proofwire/digest.h"
#include "pty/session.h"
#include "supervisor/evidence_server/server.h"
#include "support/fake_http_server.h"
#include "support/fake_proof_api.h"
#include "support/pty_screen.h"
#include "support/scoped_env.h"
#include "support/tree_paths.h"
#include "vuz_core/event_log.h"
#include "vuz_core/recorders.h"
#include "vuz_core/workspace.h"

namespace talmo {
namespace {

namespace fs = std::filesystem;
using testsupport::FakeHttpServer;
using testsupport::Reply;

constexpr const char* kRecordsToken = "e2e-records-token-41c2";

// A coding CLI that asks before running a command and reports the answer it got.
constexpr const char* kRecordsCodex =
    "#!/bin/sh\nprintf 'Run command: npm test\\n  Allow? [y/N] '\nread a\necho \"got=$a\"\n";

struct RecordsOutcome {
  int status = -1;
  std::string out, err;
};

class RecordsE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::canonical(tmp.path());
    for (const char* d : {"work/src/parser", "home", "bin", "ledger"}) fs::create_directories(root / d);
    std::ofstream(work() / "a.txt") << "one\n";
    ASSERT_TRUE(base::fs::WriteFileAtomic(root / "bin" / "codex", kRecordsCodex, 0755));
    ::chmod((root / "bin" / "codex").c_str(), 0755);
    ASSERT_EQ(Exec({"git", "init", "-q"}).status, 0);
    ASSERT_EQ(Exec({"git", "add", "."}).status, 0);
    ASSERT_EQ(Exec({"git", "commit", "-q", "-m", "init"}).status, 0);
    base::proc::Command bare;
    bare.argv = {"git", "init", "-q", "--bare", "proj-1.git"};
    bare.dir = root / "ledger";
    ASSERT_TRUE(base::proc::Run(base::Context::Background(), bare));
    api->ProvisionSigningKeyFile("proj-1", work() / ".talmo" / "keys" / "default.json");
    engine->On("POST", "/api/guardrail/policies/default/evaluate", {Reply::Json(200, R"({"allowed":true,"reason":"ok"})")});
  }

  fs::path work() const { return root / "work"; }

  // The user's environment: every command, the in-process recording included, reads the same
  // home, configuration and state.
  std::vector<std::string> Env() const {
    return {"HOME=" + (root / "home").string(),
            "XDG_CONFIG_HOME=" + (root / "xdg").string(),
            "XDG_DATA_HOME=" + (root / "data").string(),
            "PATH=" + (root / "bin").string() + ":/usr/bin:/bin",
            "GIT_CONFIG_NOSYSTEM=1",
            "GIT_AUTHOR_NAME=Dev",
            "GIT_AUTHOR_EMAIL=dev@example.invalid",
            "GIT_COMMITTER_NAME=Dev",
            "GIT_COMMITTER_EMAIL=dev@example.invalid"};
  }

  RecordsOutcome Exec(std::vector<std::string> argv, std::optional<std::string> input = std::nullopt,
                      const fs::path& dir = {}) {
    base::proc::Command c;
    c.argv = std::move(argv);
    c.env = Env();
    c.dir = dir.empty() ? work() : dir;
    c.stdin_data = std::move(input);
    base::proc::Output partial;
    auto r = base::proc::Run(base::Context::WithTimeout(base::Context::Background(), std::chrono::minutes(2)), c,
                             &partial);
    const base::proc::Output& o = r ? *r : partial;
    return RecordsOutcome{o.exit_status, o.out, o.err};
  }
  RecordsOutcome Talmo(std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
                       const fs::path& dir = {}) {
    args.insert(args.begin(), (testsupport::BinaryDir() / "talmo").string());
    return Exec(std::move(args), std::move(input), dir);
  }

  // One PreToolUse event through `talmo hook claude-code` called in `dir` (the repository's top
  // when empty), allowed by the engine.
  void Hook(const std::string& tool, const std::string& input, const fs::path& dir = {}) {
    SCOPED_TRACE(tool);
    const fs::path cwd = dir.empty() ? work() : dir;
    RecordsOutcome o = Talmo({"hook", "claude-code", "--server-url", engine->url()},
                             R"({"session_id":"c","cwd":")" + cwd.string() +
                                 R"(","hook_event_name":"PreToolUse","tool_name":")" + tool + R"(","tool_input":)" +
                                 input + "}",
                             cwd);
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_EQ(o.out, R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow",)"
                     R"("permissionDecisionReason":"ok"}})");
  }

  // `talmo pty run` of the fake CLI on a pseudo terminal, in a subdirectory of the repository, to
  // its end; the engine allows its prompt. What the terminal showed.
  std::string PtyRunScreen(std::vector<std::string> env = {}) {
    pty::StartOptions o;
    o.Path = (testsupport::BinaryDir() / "talmo").string();
    o.Args = {"pty", "run", "--tool", "codex", "--policy-id", "default", "--server-url", engine->url(), "--", "codex"};
    o.Dir = (work() / "src").string();
    o.Env = Env();
    o.Env.insert(o.Env.end(), env.begin(), env.end());
    auto s = pty::StartTerminal(o);
    EXPECT_TRUE(s) << s.error().Text();
    if (!s) return "";
    std::string screen;
    testsupport::ReadUntil(**s, screen, "\x01never");
    (*s)->Wait();
    return screen;
  }
  void PtyRun() { EXPECT_NE(PtyRunScreen().find("got=y"), std::string::npos); }

  // Stages a change and runs `talmo git commit`.
  RecordsOutcome Commit(const std::string& content) {
    std::ofstream(work() / "a.txt") << content << "\n";
    EXPECT_EQ(Exec({"git", "add", "a.txt"}).status, 0);
    return Talmo({"git", "commit", "-m", "feat: " + content});
  }

  // The evidence server's exec tool, with the engine asked, recording into the active session as
  // the supervisor's run does (its run names no engine, and a denied decision would stop the
  // commit's policy replay).
  void EvidenceServerExec() {
    policyguard::Client client;
    client.BaseURL = engine->url();
    client.HTTPClient = policyguard::NewTransport();
    supervisor::evidence_server::Options options;
    options.Policy = {&client, "default", "cli-local"};
    EvidenceServerCall("exec", base::json::Value{{"command", "echo checked"}}, options);
  }

  // One tool call of the evidence server recording into the active session, in the user's
  // environment.
  void EvidenceServerCall(const std::string& tool, base::json::Value args,
                          const supervisor::evidence_server::Options& options = {}) {
    testsupport::ScopedEnv env;
    for (const std::string& kv : Env()) {
      const size_t eq = kv.find('=');
      if (kv.substr(0, eq) != "PATH") env.Set(kv.substr(0, eq), kv.substr(eq + 1));
    }
    auto ws = vuz_core::LatestSession(work());
    ASSERT_TRUE(ws.has_value()) << ws.error().Text();
    vuz_core::EvidenceServerRecorder rec = vuz_core::NewEvidenceServerRecorder(ws->get());
    supervisor::evidence_server::WorkspaceRecorder wrec(rec);
    supervisor::evidence_server::Server server(&wrec, "token", options);
    supervisor::evidence_server::CallToolRequest req;
    req.Tool = tool;
    req.Args = std::move(args);
    auto r = server.executeTool(req);
    EXPECT_TRUE(r.Success) << r.Error;
  }

  // The evidence server's artifact tool, as the supervisor's run serves it to the agent.
  void EvidenceServerSubmit(const std::string& name, const std::string& content) {
    EvidenceServerCall("submit_artifact",
                       base::json::Value{{"name", name}, {"class", "report"}, {"hash", proofwire::Digest(content)},
                                         {"size", static_cast<int64_t>(content.size())}});
  }

  base::fs::TempDir tmp{"talmo-e2e-records"};
  fs::path root;
  std::unique_ptr<FakeHttpServer> engine = FakeHttpServer::Start();
  std::unique_ptr<testsupport::FakeProofAPI> api = testsupport::FakeProofAPI::Start(kRecordsToken, tmp.path() / "ledger");
};

TEST_F(RecordsE2ETest, ASessionWithEveryRecorderIsCertified) {
  ASSERT_EQ(Talmo({"project", "init", "--project", "proj-1", "--gateway", api->url()}).status, 0);
  ASSERT_EQ(Talmo({"auth", "login", "--token", "-"}, std::string(kRecordsToken) + "\n").status, 0);
  RecordsOutcome start = Talmo({"vuz", "session", "start"});
  ASSERT_EQ(start.status, 0) << start.out << start.err;

  const std::string longCommand = "echo " + std::string(9000, 'x') + " && true";
  Hook("Bash", R"({"command":"git status"})", work() / "src" / "parser");
  Hook("Bash", R"({"command":)" + base::json::Quote(longCommand) + "}");
  Hook("mcp__db__query", R"({"sql": "select 1",  "limit": 5})");
  Hook("Task", R"({"description":"look around"})");
  PtyRun();
  EvidenceServerExec();

  RecordsOutcome commit = Commit("two");
  ASSERT_EQ(commit.status, 0) << commit.out << commit.err;
  EXPECT_NE(commit.out.find("certified commit "), std::string::npos) << commit.out;
  EXPECT_TRUE(api->Problems().empty()) << api->Problems().front();

  // The network saw every decision, whole, each with its own input's digest.
  auto manifest = base::json::Parse(api->LastManifest());
  ASSERT_TRUE(manifest.has_value());
  const auto& decisions = (*manifest)["bundle"]["permission_decisions"];
  struct Want {
    std::string eventType, approver, input;
  } want[] = {
      {"shell_exec.evaluated", "claude-code", "git status"},
      {"shell_exec.evaluated", "claude-code", longCommand},
      {"mcp_tool_use.evaluated", "claude-code", "use MCP tool: db/query"},
      {"tool_use.evaluated", "claude-code", "use tool: Task"},
      {"shell_exec.evaluated", "codex", "npm test"},
      {"exec.evaluated", "evidence-server", "echo checked"},
  };
  ASSERT_EQ(decisions.size(), std::size(want)) << api->LastManifest().substr(0, 4000);
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    const auto& d = decisions[i];
    EXPECT_EQ(d["event_type"], want[i].eventType);
    EXPECT_EQ(d["approver_id"], want[i].approver);
    EXPECT_EQ(d["input"], want[i].input);
    EXPECT_EQ(d["input_hash"], proofwire::Digest(want[i].input));
    EXPECT_EQ(d["denied"], false);
  }
  EXPECT_EQ(decisions[2]["resources_used"][0]["kind"], "capability_mcp");
}

// A session the previous release started and recorded a submission in (its head's own list held
// the agent's artifact, tests/fixtures/previous_release), carried on by this release: the agent
// submits the artifact again with new content, and the commit certifies it with the new digest.
TEST_F(RecordsE2ETest, ASessionOfThePreviousReleaseCommitsAfterTheUpgrade) {
  ASSERT_EQ(Talmo({"project", "init", "--project", "proj-1", "--gateway", api->url()}).status, 0);
  ASSERT_EQ(Talmo({"auth", "login", "--token", "-"}, std::string(kRecordsToken) + "\n").status, 0);
  RecordsOutcome start = Talmo({"vuz", "session", "start"});
  ASSERT_EQ(start.status, 0) << start.out << start.err;

  // The head as the previous release wrote it for this session, its submission of report.md listed.
  const std::string id(base::text::TrimSpace(*base::fs::ReadFile(work() / ".talmo" / "active-session")));
  const fs::path headPath = root / "home" / ".local" / "state" / "talmo" / "sessions" / (id + ".json");
  auto live = base::json::Parse(*base::fs::ReadFile(headPath));
  ASSERT_TRUE(live.has_value());
  std::string head = *base::fs::ReadFile(testsupport::SourceDir() / "tests" / "fixtures" / "previous_release" /
                                         "session_head.json");
  auto fill = [&](const std::string& name, const std::string& value) {
    for (size_t at; (at = head.find("@" + name + "@")) != std::string::npos;) head.replace(at, name.size() + 2, value);
  };
  auto text = [&](const char* member) {
    const std::string quoted = base::json::Quote((*live)[member].get<std::string>());
    return quoted.substr(1, quoted.size() - 2);
  };
  fill("SESSION_ID", id);
  fill("EVENT_INDEX", std::to_string((*live)["event_index"].get<int64_t>()));
  fill("CHAIN_HASH", text("chain_hash"));
  fill("POLICY_DIGEST", text("policy_digest"));
  fill("RECORD_DIGEST", text("record_digest"));
  fill("PROJECT_DIR", text("project_dir"));
  ASSERT_EQ(head.find('@'), std::string::npos) << head;
  ASSERT_TRUE(base::fs::WriteFileAtomic(headPath, head, 0600));
  const fs::path report = work() / ".talmo" / "sessions" / id / "artifacts" / "report.md";
  ASSERT_TRUE(base::fs::WriteFile(report, "report, first version\n", 0600));

  // After the upgrade the agent submits it again, with new content.
  EvidenceServerSubmit("report.md", "report, second version\n");
  ASSERT_TRUE(base::fs::WriteFile(report, "report, second version\n", 0600));

  RecordsOutcome commit = Commit("upgraded");
  ASSERT_EQ(commit.status, 0) << commit.out << commit.err;
  EXPECT_NE(commit.out.find("certified commit "), std::string::npos) << commit.out;
  auto manifest = base::json::Parse(api->LastManifest());
  ASSERT_TRUE(manifest.has_value());
  const auto& artifacts = (*manifest)["bundle"]["artifacts"];
  ASSERT_EQ(artifacts.size(), 1u) << base::json::Marshal(artifacts);
  EXPECT_EQ(artifacts[0]["name"], "report.md");
  EXPECT_EQ(artifacts[0]["hash"], proofwire::Digest("report, second version\n"));
}

// A repository that keeps its hooks in the work tree (core.hooksPath=.githooks): session start
// puts the guards there, Git runs them (a plain commit is refused), and the supervised commit
// certifies. A hooks path leading out of the repository is refused with the way on.
TEST_F(RecordsE2ETest, HooksKeptInTheWorkTreeAreGuardedWhereGitRunsThem) {
  ASSERT_EQ(Talmo({"project", "init", "--project", "proj-1", "--gateway", api->url()}).status, 0);
  ASSERT_EQ(Talmo({"auth", "login", "--token", "-"}, std::string(kRecordsToken) + "\n").status, 0);
  ASSERT_EQ(Exec({"git", "config", "core.hooksPath", "../outside-hooks"}).status, 0);
  RecordsOutcome refused = Talmo({"vuz", "session", "start"});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find(", outside this repository (" + work().string() + "), "), std::string::npos)
      << refused.err;
  EXPECT_FALSE(fs::exists(root / "outside-hooks"));

  ASSERT_EQ(Exec({"git", "config", "core.hooksPath", ".githooks"}).status, 0);
  RecordsOutcome start = Talmo({"vuz", "session", "start"});
  ASSERT_EQ(start.status, 0) << start.out << start.err;
  EXPECT_TRUE(fs::exists(work() / ".githooks" / "prepare-commit-msg"));
  std::ofstream(work() / "a.txt") << "plain\n";
  ASSERT_EQ(Exec({"git", "add", "a.txt"}).status, 0);
  RecordsOutcome plain = Exec({"git", "commit", "-q", "-m", "plain"});
  EXPECT_NE(plain.status, 0);
  EXPECT_NE(plain.err.find("TALMO: supervised session active; use 'talmo git commit'"), std::string::npos) << plain.err;

  RecordsOutcome commit = Commit("guarded");
  ASSERT_EQ(commit.status, 0) << commit.out << commit.err;
  EXPECT_NE(commit.out.find("certified commit "), std::string::npos) << commit.out;
}

// `pty run` stopped at each durable step of its prompt's decision in turn (one session each), as
// an agent that signals the user's processes can: stopped before the engine was asked, nothing
// was decided and the session certifies without a decision; with the allowed decision recorded
// whole, it certifies with it; anywhere else the record is lost and the commit refuses, naming a
// way on that works as written. Never does it certify without the decision the engine took.
TEST_F(RecordsE2ETest, APtyRunStoppedAtEachStepNeverCertifiesWithoutItsDecision) {
  ASSERT_EQ(Talmo({"project", "init", "--project", "proj-1", "--gateway", api->url()}).status, 0);
  ASSERT_EQ(Talmo({"auth", "login", "--token", "-"}, std::string(kRecordsToken) + "\n").status, 0);
  bool undecided = false, whole = false, lost = false;
  for (int n = 1;; ++n) {
    SCOPED_TRACE("stopped at write " + std::to_string(n));
    ASSERT_LT(n, 20) << "pty run never finished";
    RecordsOutcome start = Talmo({"vuz", "session", "start"});
    ASSERT_EQ(start.status, 0) << start.out << start.err;
    const size_t asked = engine->RequestCount();
    const std::string screen = PtyRunScreen({"TALMO_TEST_STOP_AT=write " + std::to_string(n)});
    if (screen.find("[talmo test] stopped at write ") == std::string::npos) {
      EXPECT_GT(n, 5);
      EXPECT_NE(screen.find("got=y"), std::string::npos) << screen;
      break;
    }
    EXPECT_EQ(screen.find("got=y"), std::string::npos) << screen;
    RecordsOutcome commit = Commit("step " + std::to_string(n));
    if (commit.status == 0) {
      auto manifest = base::json::Parse(api->LastManifest());
      ASSERT_TRUE(manifest.has_value());
      const size_t decisions = (*manifest)["bundle"]["permission_decisions"].size();
      (decisions == 1 ? whole : undecided) = true;
      EXPECT_TRUE(decisions == 1 || engine->RequestCount() == asked) << screen;
      continue;
    }
    lost = true;
    EXPECT_NE(commit.err.find(" lost 1 decision record(s), noted in its recorded head ("), std::string::npos)
        << commit.err;
    // The way on as the refusal says it: remove the pointer it names, start a new session.
    const size_t at = commit.err.find("(remove "), end = commit.err.find(" while it names that session)", at);
    ASSERT_TRUE(at != std::string::npos && end != std::string::npos) << commit.err;
    ASSERT_NE(commit.err.find("start a new one with 'talmo vuz session start'", end), std::string::npos);
    fs::remove(commit.err.substr(at + 8, end - at - 8));
    ASSERT_EQ(Talmo({"vuz", "session", "start"}).status, 0);
    RecordsOutcome again = Talmo({"git", "commit", "-m", "feat: again"});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
  }
  EXPECT_TRUE(undecided && whole && lost) << "undecided " << undecided << ", whole " << whole << ", lost " << lost;
  EXPECT_TRUE(api->Problems().empty()) << api->Problems().front();
}

// A coding CLI that asks twice, each time once the file its argument names with "1" or "2" appended
// exists (a minute at most), and reports each answer.
constexpr const char* kTwoPromptCodex =
    "#!/bin/sh\n"
    "for n in 1 2; do\n"
    "  i=0; while [ ! -e \"$1$n\" ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n"
    "  printf 'Run command: npm run step%s\\n  Allow? [y/N] ' $n\n"
    "  read a\n"
    "  echo \"got$n=$a\"\n"
    "done\n";

class PtyRunCallsE2ETest : public RecordsE2ETest {
 protected:
  void SetUp() override {
    RecordsE2ETest::SetUp();
    ASSERT_TRUE(base::fs::WriteFileAtomic(root / "bin" / "codex", kTwoPromptCodex, 0755));
    ASSERT_EQ(Talmo({"project", "init", "--project", "proj-1", "--gateway", api->url()}).status, 0);
    ASSERT_EQ(Talmo({"auth", "login", "--token", "-"}, std::string(kRecordsToken) + "\n").status, 0);
    RecordsOutcome start = Talmo({"vuz", "session", "start"});
    ASSERT_EQ(start.status, 0) << start.out << start.err;
  }
  // `talmo pty run` of the two-prompt CLI, its prompts waiting for root/go1 and root/go2.
  std::shared_ptr<pty::TerminalSession> StartRun(std::vector<std::string> env = {}) {
    pty::StartOptions o;
    o.Ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::minutes(3));
    o.Path = (testsupport::BinaryDir() / "talmo").string();
    o.Args = {"pty", "run", "--tool", "codex", "--policy-id", "default", "--server-url", engine->url(), "--", "codex",
              (root / "go").string()};
    o.Dir = work().string();
    o.Env = Env();
    o.Env.insert(o.Env.end(), env.begin(), env.end());
    auto s = pty::StartTerminal(o);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? std::move(*s) : nullptr;
  }
  void Go(int n) { std::ofstream(root / ("go" + std::to_string(n))) << "\n"; }
  size_t CertifiedDecisions() {
    auto manifest = base::json::Parse(api->LastManifest());
    EXPECT_TRUE(manifest.has_value());
    return manifest ? (*manifest)["bundle"]["permission_decisions"].size() : 0;
  }
};

// One failed write where the run's first prompt marks its call (a transient EIO): that prompt is
// refused without asking the engine and loses nothing; the next prompt is asked, answered and
// recorded, and the session is certified with it.
TEST_F(PtyRunCallsE2ETest, AFailedMarkFailsThatPromptOnly) {
  auto run = StartRun({"TALMO_TEST_FAIL_AT=call marked=EIO"});
  ASSERT_TRUE(run);
  std::string screen;
  Go(1);
  ASSERT_TRUE(testsupport::ReadUntil(*run, screen, "got1=")) << screen;
  Go(2);
  ASSERT_TRUE(testsupport::ReadUntil(*run, screen, "got2=")) << screen;
  testsupport::ReadUntil(*run, screen, "\x01never");
  run->Wait();
  EXPECT_NE(screen.find("got1=n"), std::string::npos) << screen;
  EXPECT_NE(screen.find("without asking the policy engine: its call could not be marked"), std::string::npos)
      << screen;
  EXPECT_NE(screen.find("got2=y"), std::string::npos) << screen;
  EXPECT_EQ(engine->RequestCount(), 1u);
  RecordsOutcome status = Talmo({"vuz", "session", "status"});
  EXPECT_EQ(status.err.find("cannot be certified"), std::string::npos) << status.err;
  RecordsOutcome commit = Commit("two");
  ASSERT_EQ(commit.status, 0) << commit.out << commit.err;
  EXPECT_EQ(CertifiedDecisions(), 1u);
  EXPECT_TRUE(api->Problems().empty()) << api->Problems().front();
}

// A run that outlives its session: a prompt shown while `talmo git commit` holds session 1 is
// refused (nothing recorded into it past its cut); the prompt after `vuz session start` is asked
// and recorded into session 2, which stays certifiable.
TEST_F(PtyRunCallsE2ETest, APromptDuringACommitLeavesTheNextSessionCertifiable) {
  auto run = StartRun();
  ASSERT_TRUE(run);
  // The network takes its time: the session stays held well after it was finalized.
  api->SetOperationStatuses({"verifying", "verifying", "verifying", "verifying", "certified"});
  RecordsOutcome first;
  std::thread committing([&] { first = Commit("two"); });
  const fs::path pointer = work() / ".talmo" / "active-session";
  for (int i = 0; i < 6000 && fs::exists(pointer); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(pointer)) << "the commit never finalized the session";
  std::string screen;
  Go(1);
  EXPECT_TRUE(testsupport::ReadUntil(*run, screen, "got1=")) << screen;
  committing.join();
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(CertifiedDecisions(), 0u);

  RecordsOutcome start = Talmo({"vuz", "session", "start"});
  ASSERT_EQ(start.status, 0) << start.out << start.err;
  Go(2);
  ASSERT_TRUE(testsupport::ReadUntil(*run, screen, "got2=")) << screen;
  testsupport::ReadUntil(*run, screen, "\x01never");
  run->Wait();
  EXPECT_NE(screen.find("got2=y"), std::string::npos) << screen;
  RecordsOutcome status = Talmo({"vuz", "session", "status"});
  EXPECT_EQ(status.err.find("cannot be certified"), std::string::npos) << status.err;
  RecordsOutcome second = Commit("three");
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_EQ(CertifiedDecisions(), 1u);
  EXPECT_TRUE(api->Problems().empty()) << api->Problems().front();
}

// A claude prompt talmo cannot read exactly (its command draws claude's own rule, question and
// option: tests/fixtures/cli_prompt_reads/c6) is refused at the CLI without asking the engine.
// Nothing ran and nothing was decided: the session holds no decision for it, only the refusal with
// its reason, and the commit is certified.
TEST_F(RecordsE2ETest, APromptTalmoRefusedLeavesTheSessionCertifiable) {
  ASSERT_EQ(Talmo({"project", "init", "--project", "proj-1", "--gateway", api->url()}).status, 0);
  ASSERT_EQ(Talmo({"auth", "login", "--token", "-"}, std::string(kRecordsToken) + "\n").status, 0);
  RecordsOutcome start = Talmo({"vuz", "session", "start"});
  ASSERT_EQ(start.status, 0) << start.out << start.err;

  // claude's recorded bytes replayed on its 80x24 screen; one key read, then the screen cleared and
  // the key said.
  const fs::path raw = testsupport::SourceDir() / "tests/fixtures/cli_prompt_reads/c6.raw";
  ASSERT_TRUE(base::fs::WriteFileAtomic(
      root / "bin" / "claude",
      "#!/bin/sh\nstty -opost\ncat '" + raw.string() +
          "'\nstty raw -echo\na=$(dd bs=1 count=1 2>/dev/null)\nstty -raw echo\n"
          "case \"$a\" in \"$(printf '\\033')\") a=escape;; esac\nprintf '\\033[2J\\033[Hgot=%s\\r\\n' \"$a\"\n",
      0755));
  pty::StartOptions o;
  o.Ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  o.Cols = 80;
  o.Rows = 26;  // the child is given the 24 rows above talmo's two kept ones
  o.Path = (testsupport::BinaryDir() / "talmo").string();
  o.Args = {"pty", "run", "--tool", "claude", "--policy-id", "default", "--server-url", engine->url(), "--", "claude"};
  o.Dir = work().string();
  o.Env = Env();
  auto s = pty::StartTerminal(o);
  ASSERT_TRUE(s) << s.error().Text();
  std::string screen;
  testsupport::ReadUntil(**s, screen, "\x01never");
  (*s)->Wait();
  EXPECT_NE(screen.find("got=escape"), std::string::npos) << screen;
  EXPECT_NE(screen.find("could not read the command exactly"), std::string::npos) << screen;
  EXPECT_EQ(engine->RequestCount(), 0u);

  auto ws = vuz_core::LatestSession(work());
  ASSERT_TRUE(ws.has_value()) << ws.error().Text();
  auto events = vuz_core::readEventLog(vuz_core::DefaultLayout(vuz_core::SessionsRoot(work()), (*ws)->SessionID()).EventLog);
  ASSERT_TRUE(events.has_value()) << events.error().Text();
  int refusals = 0;
  for (const auto& e : *events) {
    if (!e.Type.ends_with(".refused")) continue;
    ++refusals;
    auto payload = base::json::Parse(e.Payload);
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ((*payload)["typed"], "Escape");
    ASSERT_TRUE((*payload)["reason"].is_string()) << e.Payload;
    EXPECT_FALSE((*payload)["reason"].get<std::string>().empty()) << e.Payload;
  }
  EXPECT_EQ(refusals, 1);

  RecordsOutcome commit = Commit("two");
  ASSERT_EQ(commit.status, 0) << commit.out << commit.err;
  EXPECT_NE(commit.out.find("certified commit "), std::string::npos) << commit.out;
  auto manifest = base::json::Parse(api->LastManifest());
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ((*manifest)["bundle"]["permission_decisions"].size(), 0u);
  EXPECT_TRUE(api->Problems().empty()) << api->Problems().front();
}

}  // namespace
}  // namespace talmo
