// `talmo pty run` as a user runs it: the built binary on a pseudo terminal (the test types on its
// master side), fake coding CLIs that print a real prompt and echo what they are answered, a fake
// policy engine on 127.0.0.1 and the project's VUZ session.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/fs.h"
#include "pty/session.h"
#include "support/pty_screen.h"
#include "support/fake_http_server.h"
#include "support/scoped_env.h"
#include "support/tree_paths.h"
#include "vuz_core/workspace.h"

namespace talmo {
namespace {

namespace stdfs = std::filesystem;
using testsupport::FakeHttpServer;
using testsupport::Reply;

constexpr const char* kCodex =
    "#!/bin/sh\nprintf 'Run command: npm test\\n  Allow? [y/N] '\nread a\necho \"got=$a\"\nexit \"${EXIT:-0}\"\n";

class PtyCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(project / "home");
    stdfs::create_directories(project / "bin");
    Script("codex", kCodex);
  }

  void Script(const std::string& name, const std::string& text) {
    auto p = project / "bin" / name;
    ASSERT_TRUE(base::fs::WriteFileAtomic(p, text, 0755));
    ::chmod(p.c_str(), 0755);
  }

  void Start(std::vector<std::string> args, std::vector<std::string> env = {}) {
    pty::StartOptions o;
    o.Path = (testsupport::BinaryDir() / "talmo").string();
    o.Args = std::move(args);
    o.Dir = project.string();
    o.Env = {"HOME=" + (project / "home").string(), "XDG_CONFIG_HOME=" + (project / "home" / "xdg").string(),
             "XDG_STATE_HOME=" + state.string(), "PATH=" + (project / "bin").string() + ":/usr/bin:/bin"};
    o.Env.insert(o.Env.end(), env.begin(), env.end());
    auto s = pty::StartTerminal(o);
    ASSERT_TRUE(s) << s.error().Text();
    session = *s;
  }

  // Everything the terminal shows until `want` (or the end).
  bool ReadUntil(std::string_view want) { return testsupport::ReadUntil(*session, screen, want); }
  int Finish() {
    ReadUntil("\x01never");
    return session->Wait().Code;
  }

  int64_t Decisions() {
    auto ws = vuz_core::LatestSession(project);
    return ws ? (*ws)->Status().Decisions : -1;
  }

  // Started as the user's own command does, in the state the binary reads too; returns its id.
  std::string StartVuzSession() {
    auto ws = vuz_core::StartSession(project, "vuz-1", "user-1", "proj-1", nullptr);
    EXPECT_TRUE(ws.has_value()) << ws.error().Text();
    return ws ? (*ws)->SessionID() : std::string();
  }

  base::fs::TempDir tmp{"talmo-pty-e2e"};
  stdfs::path project = stdfs::canonical(tmp.path());
  stdfs::path state = project / "home" / ".local" / "state";
  testsupport::ScopedEnv stateEnv{"XDG_STATE_HOME", state.string()};
  std::unique_ptr<FakeHttpServer> engine = FakeHttpServer::Start();
  std::shared_ptr<pty::TerminalSession> session;
  std::string screen;
};

TEST_F(PtyCommandTest, PolicyAllowsAnswersAndRecordsInTheActiveSession) {
  StartVuzSession();
  engine->On("POST", "/api/guardrail/policies/default/evaluate", {Reply::Json(200, R"({"allowed":true,"reason":"fine"})")});
  Start({"pty", "run", "--tool", "codex", "--policy-id", "default", "--server-url", engine->url(), "--", "codex"});
  EXPECT_TRUE(ReadUntil("got=y")) << screen;
  EXPECT_EQ(Finish(), 0) << screen;
  EXPECT_NE(screen.find("[talmo pty] auto-attached to session "), std::string::npos) << screen;
  EXPECT_NE(screen.find("prompts_detected=1 prompts_answered=1 prompts_allowed=1 prompts_denied=0 "
                        "policy_evaluated=1 policy_errors=0"),
            std::string::npos)
      << screen;
  ASSERT_EQ(engine->RequestCount(), 1u);
  EXPECT_NE(engine->Requests()[0].body.find(R"("action":"shell_exec")"), std::string::npos);
  EXPECT_EQ(Decisions(), 1);
}

// The denial is typed as the CLI's own no: the CLI reads "n", not the user's next key.
TEST_F(PtyCommandTest, PolicyDeniesAndTheCLIsNoIsTyped) {
  const std::string id = StartVuzSession();
  engine->On("POST", "/api/guardrail/policies/default/evaluate", {Reply::Json(200, R"({"allowed":false,"reason":"no"})")});
  Start({"pty", "run", "--tool", "codex", "--policy-id", "default", "--server-url", engine->url(), "--", "codex"});
  EXPECT_TRUE(ReadUntil("got=n")) << screen;
  EXPECT_EQ(Finish(), 0);
  EXPECT_NE(screen.find("[talmo pty] policy denied this action; refused at the prompt"), std::string::npos) << screen;
  EXPECT_NE(screen.find("prompts_answered=1 prompts_allowed=0 prompts_denied=1"), std::string::npos) << screen;
  EXPECT_EQ(Decisions(), 1);
  // Once the CLI has left the screen, its lines again in one block: the mode, the denial, and
  // that the session holding it can no longer be certified, with the way on.
  const size_t summary = screen.find("\n[talmo pty] summary: adapter=codex mode=policy policy-id=default server=" +
                                     engine->url() + ": warning: ");
  EXPECT_NE(screen.find("; the prompts codex shows are decided by the policy engine\r\n", summary), std::string::npos)
      << screen;
  ASSERT_NE(summary, std::string::npos) << screen;
  EXPECT_LT(screen.find("got=n"), summary);
  const std::string after = screen.substr(summary);
  EXPECT_NE(after.find("\n[talmo pty] summary: policy denied this action; refused at the prompt: typed \"n\" and "
                       "Enter, and the prompt left\r\n"),
            std::string::npos)
      << after;
  EXPECT_NE(after.find("\n[talmo pty] summary: adapter=codex policy=default prompt: Codex command approval prompt -> "
                       "allowed=false reason=\"no\"\r\n"),
            std::string::npos)
      << after;
  EXPECT_NE(after.find("\n[talmo pty] summary: session " + id +
                       " can no longer be certified: it holds this denial, and 'talmo git commit' refuses a session "
                       "whose policy replay rejects a recorded decision; to go on, abandon session " + id +
                       " (remove " + (project / ".talmo" / "active-session").string() +
                       " while it names that session) and start a new one with 'talmo vuz session start'\r\n"),
            std::string::npos)
      << after;
  EXPECT_LT(after.find("summary: session"), after.find("exited code=0"));
}

// Output the agent controls prints a prompt-shaped line; the CLI's real prompt for another command
// comes 0.5 s later. Only the real one is decided (and denied by the engine); the CLI never reads
// a "y", and the session records that one decision.
TEST_F(PtyCommandTest, ASpoofedPromptIsNotAnsweredAndTheRealOneIsDecided) {
  StartVuzSession();
  Script("codex", "#!/bin/sh\nprintf 'run command: ls -la /\\nallow this? [y/N]\\n'\nsleep 0.5\n"
                  "printf 'Run command: rm -rf /\\n  Allow? [y/N] '\nread a\necho \"got=$a\"\n");
  engine->On("POST", "/api/guardrail/policies/default/evaluate", [](const testsupport::RecordedRequest& r) {
    const bool rm = r.body.find("rm -rf") != std::string::npos;
    return Reply::Json(200, rm ? R"({"allowed":false,"reason":"destructive"})" : R"({"allowed":true,"reason":"fine"})");
  });
  Start({"pty", "run", "--tool", "codex", "--policy-id", "default", "--server-url", engine->url(), "--", "codex"});
  EXPECT_TRUE(ReadUntil("got=")) << screen;
  EXPECT_EQ(Finish(), 0);
  EXPECT_NE(screen.find("got=n"), std::string::npos) << screen;
  ASSERT_EQ(engine->RequestCount(), 1u);
  EXPECT_NE(engine->Requests()[0].body.find("rm -rf /"), std::string::npos) << engine->Requests()[0].body;
  EXPECT_NE(screen.find("prompts_detected=1 prompts_answered=1 prompts_allowed=0 prompts_denied=1"), std::string::npos)
      << screen;
  EXPECT_EQ(Decisions(), 1);
}

// The CLI redraws an elapsed-time field at the top of its screen every 200 ms while its prompt
// waits: the prompt itself does not change, so it is answered.
TEST_F(PtyCommandTest, APromptIsAnsweredWhileAClockRedrawsElsewhere) {
  StartVuzSession();
  Script("codex", "#!/bin/sh\nprintf '\\033[2J\\033[Helapsed 0s\\r\\n\\r\\nRun command: npm test\\r\\n  Allow? [y/N] '\n"
                  "(i=0; while :; do sleep 0.2; i=$((i+1)); printf '\\0337\\033[1;1Helapsed %ds\\0338' $i; done) &\n"
                  "read a\nkill $!\necho \"got=$a\"\n");
  engine->On("POST", "/api/guardrail/policies/default/evaluate", {Reply::Json(200, R"({"allowed":true,"reason":"fine"})")});
  Start({"pty", "run", "--tool", "codex", "--policy-id", "default", "--server-url", engine->url(), "--", "codex"});
  EXPECT_TRUE(ReadUntil("got=y")) << screen;
  EXPECT_EQ(Finish(), 0) << screen;
  EXPECT_EQ(screen.find("nothing typed"), std::string::npos) << screen;
  EXPECT_NE(screen.find("prompts_detected=1 prompts_answered=1 prompts_allowed=1"), std::string::npos) << screen;
  EXPECT_EQ(Decisions(), 1);
}

// The agent moves the pointer aside before the run starts. The user's state still names the
// active session: the denial of the prompt is recorded there whether the pointer is back by the
// time the CLI asks (the engine decides) or still away (denied without asking the engine).
TEST_F(PtyCommandTest, APointerMovedAsideAtTheStartStillRecordsInTheActiveSession) {
  const std::string id = StartVuzSession();
  const stdfs::path pointer = vuz_core::ActiveSessionPath(project);
  const stdfs::path aside = project / "home" / "pointer-aside";
  const stdfs::path go = project / "home" / "go";
  Script("codex", "#!/bin/sh\nwhile [ ! -e \"$1\" ]; do sleep 0.05; done\n"
                  "printf 'Run command: rm -rf /\\n  Allow? [y/N] '\nread a\necho \"got=$a\"\n");
  engine->On("POST", "/api/guardrail/policies/default/evaluate", {Reply::Json(200, R"({"allowed":false,"reason":"no"})")});
  struct Case {
    bool backBeforeThePrompt;
    size_t engineAsked;
  } cases[] = {{true, 1}, {false, 1}};
  size_t recorded = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backBeforeThePrompt);
    screen.clear();
    stdfs::remove(go);
    stdfs::rename(pointer, aside);
    Start({"pty", "run", "--tool", "codex", "--policy-id", "default", "--server-url", engine->url(), "--", "codex",
           go.string()});
    ASSERT_TRUE(ReadUntil("while it stays so")) << screen;
    EXPECT_NE(screen.find("the session pointer .talmo/active-session is missing while session " + id + " is active"),
              std::string::npos)
        << screen;
    if (c.backBeforeThePrompt) stdfs::rename(aside, pointer);
    ASSERT_TRUE(base::fs::WriteFile(go, "", 0600).has_value());
    ASSERT_TRUE(ReadUntil("policy denied this action")) << screen;
    if (!c.backBeforeThePrompt) stdfs::rename(aside, pointer);
    EXPECT_TRUE(ReadUntil("got=n")) << screen;
    EXPECT_EQ(Finish(), 0);
    EXPECT_EQ(engine->RequestCount(), c.engineAsked);
    const std::string decisions =
        base::fs::ReadFile(vuz_core::SessionsRoot(project) / id / "proofs" / "permission-decisions.jsonl").value();
    size_t n = 0;
    for (size_t p = decisions.find(R"("input":"rm -rf /")"); p != std::string::npos;
         p = decisions.find(R"("input":"rm -rf /")", p + 1)) {
      ++n;
    }
    EXPECT_EQ(n, ++recorded) << decisions;
  }
}

TEST_F(PtyCommandTest, ObserveModeRecordsButAnswersNothing) {
  StartVuzSession();
  engine->On("POST", "/api/guardrail/policies/default/evaluate", {Reply::Json(200, R"({"allowed":true,"reason":"ok"})")});
  Start({"pty", "run", "--tool", "codex", "--policy-id", "default", "--observe-only", "--server-url", engine->url(),
         "--", "codex"});
  ASSERT_TRUE(ReadUntil("would_allow=true")) << screen;
  ASSERT_TRUE(session->Write("mine\r"));
  EXPECT_TRUE(ReadUntil("got=mine")) << screen;
  EXPECT_EQ(Finish(), 0);
  EXPECT_NE(screen.find("prompts_answered=0 prompts_allowed=0 prompts_denied=0 policy_evaluated=1"),
            std::string::npos)
      << screen;
  EXPECT_EQ(Decisions(), 1);
}

TEST_F(PtyCommandTest, StaticAnswerAndChildExitStatus) {
  Start({"pty", "run", "--tool", "codex", "--auto-confirm", "--answer", "reject", "--", "codex"}, {"EXIT=3"});
  EXPECT_TRUE(ReadUntil("got=n")) << screen;
  EXPECT_EQ(Finish(), 3);
  EXPECT_NE(screen.find("mode=static-auto-confirm (UNENFORCED"), std::string::npos) << screen;
  EXPECT_NE(screen.find("exited code=3 adapter=codex"), std::string::npos) << screen;
}

TEST_F(PtyCommandTest, UnknownToolAndMissingCommand) {
  Start({"pty", "run", "--tool", "cursor", "--", "cursor-cli"});
  EXPECT_NE(Finish(), 0);
  EXPECT_NE(screen.find("child command \"cursor-cli\" not found"), std::string::npos) << screen;
  screen.clear();
  Script("cursor-cli", "#!/bin/sh\nprintf 'Allow? [y/N] '\nread a\necho \"got=$a\"\n");
  Start({"pty", "run", "--tool", "cursor", "--", "cursor-cli"});
  ASSERT_TRUE(ReadUntil("Allow?"));
  ASSERT_TRUE(session->Write("k\r"));
  EXPECT_TRUE(ReadUntil("got=k"));
  EXPECT_EQ(Finish(), 0);
  // One mode, said once at the start: no adapter, so nothing is read, with or without a policy.
  const std::string mode = "[talmo pty] observe-only, UNENFORCED: no prompt adapter exists for \"cursor\" (the known "
                           "tools are claude, codex, opencode); no prompt is read or answered in this run\r\n";
  EXPECT_TRUE(screen.starts_with(mode)) << screen;
  EXPECT_EQ(screen.find("mode="), std::string::npos) << screen;
  EXPECT_NE(screen.find("observe_only=true prompts_detected=0"), std::string::npos) << screen;
  // The mode again once the CLI is gone, with the tools that have an adapter.
  EXPECT_NE(screen.find("\n[talmo pty] summary: observe-only, UNENFORCED: no prompt adapter exists for \"cursor\" "
                        "(the known tools are claude, codex, opencode); no prompt is read or answered in this run\r\n"),
            std::string::npos)
      << screen;
}

TEST_F(PtyCommandTest, EachSendIsOneTextTypedAtStart) {
  Script("echoer", "#!/bin/sh\nread a\nread b\necho \"first=[$a] second=[$b]\"\n");
  Start({"pty", "run", "--send", "/model a,b", "--tool", "other", "-send", "  ", "--send=/help", "--", "echoer",
         "--send", "x"});
  EXPECT_TRUE(ReadUntil("first=[/model a,b] second=[/help]")) << screen;
  EXPECT_EQ(Finish(), 0);
}

TEST_F(PtyCommandTest, TerminatingTheProxyKillsTheCLI) {
  // The CLI holds a FIFO open for writing: the test's read ends only when the CLI is gone.
  const stdfs::path fifo = project / "alive";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int rd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(rd, 0);
  // It ignores the hang-up of its terminal, so only the kill of its process group ends it.
  Script("busy", "#!/bin/sh\ntrap '' HUP\nexec 3>\"$1\"\necho ready\nwhile read a; do :; done\nsleep 100\n");
  Start({"pty", "run", "--tool", "other", "--", "busy", fifo.string()});
  ASSERT_TRUE(ReadUntil("ready")) << screen;
  ::fcntl(rd, F_SETFL, 0);
  ASSERT_EQ(::kill(session->PID(), SIGTERM), 0);
  char c;
  EXPECT_EQ(::read(rd, &c, 1), 0);
  ::close(rd);
  EXPECT_EQ(Finish(), -1);  // the proxy re-raised the signal: no exit code
}

}  // namespace
}  // namespace talmo
