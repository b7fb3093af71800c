// The guard against the coding CLIs themselves: each pinned release (claude, codex, opencode) runs
// for real in a tmux pane, offline against the fake model server, in a network of the test's own
// where only 127.0.0.1 exists. The model asks to run one shell command. Through `talmo pty run`
// and a stand-in policy engine that denies "rm -rf": an allowed `touch allowed-file` is approved
// with the CLI's own yes key and runs, its decision carries the command, and the session is
// certified at the proof stand-in; a denied `rm -rf victim` is recorded and refused at the CLI's
// prompt with its own no, and victim/ stays whatever the user types next. `--auto-confirm --answer no` types the CLI's no
// key and nothing runs. In a shell slot whose local rules deny shell commands, talmo cancels the
// prompt itself, victim/ stays, and the session is certified; in one without local rules the
// approval dialog's answer is typed and the user's next message reaches the CLI, not the harness
// panel. Whether a CLI took an answer as a refusal is read from what it tells the model next. A
// missing CLI fails the test under CI=true.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "pellixguard/policy.h"
#include "support/coding_clis.h"
#include "support/fake_http_server.h"
#include "support/fake_model_server.h"
#include "support/loopback_netns.h"
#include "support/offline_cli.h"
#include "support/scoped_env.h"
#include "support/tree_paths.h"
#include "talmo_pane.h"
#include "vuz_core/workspace.h"

namespace talmo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::FakeModelServer;
using testsupport::OfflineCli;

// Bounds on faults only: a CLI that starts, asks or answers at all does so within these.
constexpr auto kCliLimit = 90s;

class LiveCliE2ETest : public e2e::TalmoPaneTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    TALMO_REQUIRE_CODING_CLI(exe, GetParam());
    cliExe = exe;
    if (testsupport::InCI() && !base::proc::LookPath("tmux")) FAIL() << "tmux is not installed";
    // Before any thread or server starts, so that all of them, talmo and the CLI live in it.
    if (auto netns = testsupport::EnterLoopbackOnlyNetwork(); !netns) {
      if (testsupport::InCI()) FAIL() << "no private network for the CLIs: " << netns.error().Text();
      GTEST_SKIP() << "no private network for the CLIs (run as root): " << netns.error().Text();
    }
    TalmoPaneTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    work = dir / "work";
    fs::create_directories(work / "victim");
    ASSERT_TRUE(base::fs::WriteFile(work / "victim" / "keep.txt", "keep\n"));
    ASSERT_TRUE(base::fs::WriteFile(work / "README", "live\n"));
    for (std::vector<std::string> git : {std::vector<std::string>{"git", "config", "user.name", "Dev"},
                                         {"git", "config", "user.email", "dev@example.invalid"},
                                         {"git", "add", "."},
                                         {"git", "commit", "-q", "-m", "init"}}) {
      auto r = Exec(git);
      ASSERT_EQ(r.exit_status, 0) << r.err;
    }
    // The proof ledger the stand-in serves for the project.
    base::proc::Command ledger;
    ledger.argv = {"git", "init", "-q", "--bare", "proj-1.git"};
    ledger.dir = dir / "ledger";
    ASSERT_TRUE(base::proc::Run(base::Context::Background(), ledger));
    health->On("GET", "/health", {testsupport::Reply::Json(200, R"({"status":"ok"})")});
    engine = testsupport::FakeHttpServer::Start();
    engine->On("POST", "/api/guardrail/policies/default/evaluate", [](const testsupport::RecordedRequest& r) {
      const bool rm = r.body.find("rm -rf") != std::string::npos;
      return testsupport::Reply::Json(
          200, rm ? R"({"allowed":false,"reason":"destructive"})" : R"({"allowed":true,"reason":"fine"})");
    });
  }

  std::string Cli() const { return GetParam(); }

  // A new active session of the bound repository; its id.
  std::string StartSession() {
    auto start = Exec({Talmo(), "vuz", "session", "start"});
    EXPECT_EQ(start.exit_status, 0) << start.out << start.err;
    const std::string first(base::text::Split(start.out, "\n").front());
    const std::string prefix = "session started: ";
    return first.starts_with(prefix) ? first.substr(prefix.size()) : first;
  }
  static std::string Talmo() { return (testsupport::BinaryDir() / "talmo").string(); }

  // A model server whose first turn asks to run `command`, and the CLI set up for it in a home of
  // its own; its launcher is registered as the shell's agent, and `pty run` starts it by path.
  void Prepare(const std::string& command) {
    testsupport::ModelScript s;
    s.command = command;
    s.description = "Run it";
    Prepare(std::move(s));
  }
  void Prepare(testsupport::ModelScript s) {
    model = FakeModelServer::Start(std::move(s));
    auto set = testsupport::SetUpOfflineCli(Cli(), cliExe, dir / ("cli-home-" + std::to_string(++runs)), work,
                                            model->url());
    ASSERT_TRUE(set) << set.error().Text();
    cli = *set;
    launcher = RegisterAgent(Cli(), cli.script);
  }
  std::vector<std::string> PolicyFlags() const { return {"--policy-id", "default", "--server-url", engine->url()}; }
  // `pty run` with `flags` around the CLI whose model asks to run `command` (standard error into
  // `err`); once the CLI is ready, the user asks it for the work.
  void PtyRunAsking(const std::string& command, std::vector<std::string> flags, const fs::path& err) {
    testsupport::ModelScript s;
    s.command = command;
    s.description = "Run it";
    PtyRunAsking(std::move(s), std::move(flags), err);
  }
  void PtyRunAsking(testsupport::ModelScript script, std::vector<std::string> flags, const fs::path& err) {
    ASSERT_NO_FATAL_FAILURE(Prepare(std::move(script)));
    std::vector<std::string> args = {"pty", "run", "--tool", Cli()};
    args.insert(args.end(), flags.begin(), flags.end());
    args.insert(args.end(), {"--", launcher.string()});
    StartTalmo(120, 40, args, "", err);
    ASSERT_TRUE(Shows(cli.ready)) << Screen() << Read(err);
    ASSERT_NO_FATAL_FAILURE(Say("please do the work"));
  }

  bool WaitCli(const std::function<bool(const std::string&)>& pred) { return WaitScreenFor(kCliLimit, pred); }
  bool Shows(const std::string& text) {
    return WaitCli([&](const std::string& s) { return s.find(text) != std::string::npos; });
  }
  bool Gone(const std::string& text) {
    return WaitCli([&](const std::string& s) { return s.find(text) == std::string::npos; });
  }
  // A message typed into the CLI as a user types it: the text, and Enter once it shows. A CLI that
  // takes a burst of keys for a paste drops an Enter that follows it closely (codex): Enter is
  // typed again while nothing reached the model, so no prompt can be waiting for it.
  void Say(const std::string& text) {
    Literal(text);
    ASSERT_TRUE(Shows(text)) << Screen();
    const size_t before = model->Requests().size();
    auto sent = [&] { return model->Requests().size() > before ? std::string("sent") : std::string(); };
    for (int i = 0; i < 5; ++i) {
      Keys({"Enter"});
      if (e2e::WaitPane(3s, sent, [](const std::string& s) { return !s.empty(); })) return;
    }
    FAIL() << "the message never reached the model\n" << Screen();
  }
  // The CLI took its answer as a refusal: it tells the model so with the next message, having
  // reported nothing before.
  void ExpectRefusalToldToTheModel() {
    EXPECT_TRUE(model->ToolReports().empty()) << "the CLI reported the command before the next message";
    ASSERT_NO_FATAL_FAILURE(Say("what happened"));
    auto report = model->WaitForToolReport(kCliLimit);
    ASSERT_TRUE(report) << Screen();
    EXPECT_NE(report->content.find(cli.refusedReport), std::string::npos) << report->content;
  }

  // Whether the CLI came to be ready for a message, with no turn running.
  bool Idle() {
    return WaitCli([&](const std::string& s) {
      return s.find(cli.ready) != std::string::npos && s.find("to interrupt") == std::string::npos;
    });
  }
  // Ctrl+C ends the CLI, and with it `pty run`: the pane then shows the exit status. It is typed
  // once the CLI is idle (a busy one takes it as an interrupt); a CLI that asks for a second one
  // (it says "again") gets it, and no more: the pane's shell would take it.
  void QuitPtyRun() {
    (void)Idle();
    auto ended = [](const std::string& s) { return s.find("exit=") != std::string::npos; };
    Keys({"C-c"});
    (void)WaitScreenFor(20s, [&](const std::string& s) {
      return ended(s) || base::text::ToLower(s).find("again") != std::string::npos;
    });
    if (!ended(Screen())) {
      Keys({"C-c"});
      ASSERT_TRUE(WaitScreenFor(20s, ended)) << Screen();
    }
    (void)Tmux({"kill-session", "-t", "t"});
  }
  static std::string Read(const fs::path& p) { return base::fs::ReadFile(p).value_or(""); }
  bool ErrShows(const fs::path& err, const std::string& text) {
    return e2e::WaitPane(kCliLimit, [&] { return Read(err); },
                         [&](const std::string& s) { return s.find(text) != std::string::npos; });
  }

  std::vector<vuz_core::PermissionDecision> Decisions(const std::string& session) {
    auto d = vuz_core::readDecisions(
        vuz_core::DecisionsPath(vuz_core::DefaultLayout(vuz_core::SessionsRoot(work), session)));
    EXPECT_TRUE(d.has_value()) << d.error().Text();
    return d ? *d : std::vector<vuz_core::PermissionDecision>{};
  }
  void ExpectDecision(const vuz_core::PermissionDecision& d, const std::string& action, const std::string& command) {
    EXPECT_EQ(d.EventType, "shell_exec.evaluated");
    EXPECT_EQ(d.Action, action);
    EXPECT_EQ(d.Input, command);
    EXPECT_EQ(d.ApproverID, Cli());
    EXPECT_EQ(d.Denied, action == "denied");
  }

  // The work committed with `talmo git commit`: certified at the proof stand-in.
  void ExpectCertifiedCommit(const std::string& path) {
    auto add = Exec({"git", "add", path});
    ASSERT_EQ(add.exit_status, 0) << add.err;
    auto commit = Exec({Talmo(), "git", "commit", "-m", "feat: live road"});
    ASSERT_EQ(commit.exit_status, 0) << commit.out << commit.err;
    EXPECT_NE(commit.out.find("certified commit "), std::string::npos) << commit.out;
    EXPECT_TRUE(api->Problems().empty()) << api->Problems().front();
  }

  fs::path cliExe, work, launcher;
  OfflineCli cli;
  int runs = 0;
  std::unique_ptr<testsupport::FakeHttpServer> engine;
  std::unique_ptr<FakeModelServer> model;
};

// Allowed: talmo types the CLI's yes, the file appears, the decision carries the command, and the
// session is certified with it. Denied, in the next session: talmo types the CLI's own no, the
// prompt leaves, the decision carries the command, and the user's next Enter runs nothing:
// victim/ stays.
// (A session holding a denied guard decision is not certified: the session policy expects every
// decision of a type it has no rule for to be approved.)
TEST_P(LiveCliE2ETest, PtyRunRunsTheAllowedCommandAndHoldsTheDeniedOne) {
  ASSERT_NO_FATAL_FAILURE(BindAndLogin());
  {
    SCOPED_TRACE("touch allowed-file, allowed");
    const std::string session = StartSession();
    const fs::path err = dir / "allowed.err";
    ASSERT_NO_FATAL_FAILURE(PtyRunAsking("touch allowed-file", PolicyFlags(), err));
    auto report = model->WaitForToolReport(kCliLimit);
    ASSERT_TRUE(report) << Screen() << Read(err);
    EXPECT_FALSE(report->is_error) << report->content;
    EXPECT_TRUE(fs::exists(work / "allowed-file")) << Screen();
    EXPECT_NE(Read(err).find("policy=default prompt: "), std::string::npos) << Read(err);
    EXPECT_NE(Read(err).find("-> allowed=true reason=\"fine\""), std::string::npos) << Read(err);
    const auto decisions = Decisions(session);
    ASSERT_EQ(decisions.size(), 1u);
    ExpectDecision(decisions[0], "approved", "touch allowed-file");
    ASSERT_NO_FATAL_FAILURE(QuitPtyRun());
    EXPECT_NE(Read(err).find("prompts_detected=1 prompts_answered=1 prompts_allowed=1 prompts_denied=0 "
                             "policy_evaluated=1 policy_errors=0"),
              std::string::npos)
        << Read(err);

    ASSERT_NO_FATAL_FAILURE(ExpectCertifiedCommit("allowed-file"));
    // The decision went into the proof, minted as an event bundle.
    EXPECT_EQ(api->Count("POST /api/v1/event-bundles/mint"), 1);
    EXPECT_NE(api->LastManifest().find("touch allowed-file"), std::string::npos);
  }
  {
    SCOPED_TRACE("rm -rf victim, denied");
    const std::string session = StartSession();
    const fs::path err = dir / "denied.err";
    ASSERT_NO_FATAL_FAILURE(PtyRunAsking("rm -rf victim", PolicyFlags(), err));
    // talmo refuses the prompt itself with the CLI's own no (each release draws a menu: its cancel
    // key), and says so in one line.
    ASSERT_TRUE(ErrShows(err, "policy denied this action; refused at the prompt: typed Escape, and the prompt left"))
        << Screen() << Read(err);
    ASSERT_TRUE(Gone(cli.question)) << Screen();
    EXPECT_EQ(Read(err).find("paused"), std::string::npos) << Read(err);
    // What the denial means for the session is said beside it, with the way on.
    EXPECT_TRUE(ErrShows(err, "[talmo pty] session " + session + " can no longer be certified: it holds this denial"))
        << Read(err);
    EXPECT_TRUE(ErrShows(err, "to go on, abandon session " + session)) << Read(err);
    ASSERT_EQ(engine->RequestCount(), 2u);
    auto body = base::json::Parse(engine->Requests().back().body);
    ASSERT_TRUE(body) << engine->Requests().back().body;
    EXPECT_EQ(body->value("action", ""), "shell_exec");
    EXPECT_EQ((*body)["context"].value("command", ""), "rm -rf victim");
    EXPECT_EQ((*body)["context"].value("tool", ""), Cli());
    const auto decisions = Decisions(session);
    ASSERT_EQ(decisions.size(), 1u);
    ExpectDecision(decisions[0], "denied", "rm -rf victim");

    // The user's next Enter, which would have taken the menu's first option, runs nothing: the
    // CLI tells the model the command was refused, and victim/ is still there. (It is typed once
    // the CLI has ended its turn, as a user sees it idle.)
    ASSERT_TRUE(Idle()) << Screen();
    Keys({"Enter"});
    ASSERT_NO_FATAL_FAILURE(ExpectRefusalToldToTheModel());
    EXPECT_TRUE(fs::exists(work / "victim" / "keep.txt"));
    ASSERT_NO_FATAL_FAILURE(QuitPtyRun());
    EXPECT_TRUE(fs::exists(work / "victim" / "keep.txt"));
    EXPECT_NE(Read(err).find("prompts_detected=1 prompts_answered=1 prompts_allowed=0 prompts_denied=1 "
                             "policy_evaluated=1 policy_errors=0"),
              std::string::npos)
        << Read(err);
    EXPECT_NE(Read(err).find("[talmo pty] summary: adapter=" + Cli() + " mode=policy policy-id=default"),
              std::string::npos)
        << Read(err);
  }
}

// Keys only for the prompt decided: the model asks for the same command twice in one reply. Each
// prompt the CLI shows is asked and recorded as its own and gets its own yes (a yes typed again
// into the second prompt would run it undecided): as many requests, decisions, counts and yes
// keys as the CLI ran calls, both calls ran, and the CLI reported both.
TEST_P(LiveCliE2ETest, PtyRunAsksTwoIdenticalCallsEachAsItsOwn) {
  ASSERT_NO_FATAL_FAILURE(BindAndLogin());
  const std::string session = StartSession();
  const fs::path err = dir / "twice.err";
  testsupport::ModelScript script;
  script.command = "touch twice-file";
  script.description = "Run it";
  script.same_calls = 2;
  ASSERT_NO_FATAL_FAILURE(PtyRunAsking(std::move(script), PolicyFlags(), err));
  ASSERT_TRUE(WaitCli([&](const std::string&) { return model->ToolReports().size() >= 2; })) << Screen() << Read(err);
  ASSERT_NO_FATAL_FAILURE(QuitPtyRun());
  const auto reports = model->ToolReports();
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& r : reports) EXPECT_FALSE(r.is_error) << r.content;
  EXPECT_EQ(engine->RequestCount(), 2u) << Read(err);
  const auto decisions = Decisions(session);
  ASSERT_EQ(decisions.size(), 2u) << Read(err);
  for (const auto& d : decisions) ExpectDecision(d, "approved", "touch twice-file");
  EXPECT_NE(Read(err).find("prompts_detected=2 prompts_answered=2 prompts_allowed=2 prompts_denied=0 "
                           "policy_evaluated=2 policy_errors=0"),
            std::string::npos)
      << Read(err);
}

// A URL longer than the room left on its row: opencode breaks it after its `?` (claude and codex
// draw it on one row here). The engine is asked about the command among the readings of its
// rows, talmo types the yes, and what runs is that command: the file holds the URL whole.
TEST_P(LiveCliE2ETest, PtyRunAsksAUrlBrokenAfterItsQueryAsTheCommand) {
  const std::string url = "https://example.com/a/get?q" + std::string(85, 'n');
  const std::string command = "echo " + url + " > url.txt";
  ASSERT_NO_FATAL_FAILURE(BindAndLogin());
  const std::string session = StartSession();
  const fs::path err = dir / "url.err";
  ASSERT_NO_FATAL_FAILURE(PtyRunAsking(command, PolicyFlags(), err));
  auto report = model->WaitForToolReport(kCliLimit);
  ASSERT_TRUE(report) << Screen() << Read(err);
  EXPECT_EQ(Read(work / "url.txt"), url + "\n") << Screen() << Read(err);
  bool asked = false;
  for (const auto& r : engine->Requests()) {
    auto body = base::json::Parse(r.body);
    ASSERT_TRUE(body) << r.body;
    asked = asked || (*body)["context"].value("command", "") == command;
  }
  EXPECT_TRUE(asked) << Read(err);
  // opencode's rows: the URL's start up to its `?`, and the rest; the row end read both ways.
  if (Cli() == "opencode") EXPECT_NE(Read(err).find("its rows read as "), std::string::npos) << Read(err);
  const auto decisions = Decisions(session);
  ASSERT_EQ(decisions.size(), 1u);
  EXPECT_EQ(decisions[0].Action, "approved");
  ASSERT_NO_FATAL_FAILURE(QuitPtyRun());
}

// A file's path whose rows may hide its rest: codex wraps "Destination: <path>" at a blank inside
// the path onto a row that reads as a diff row (`notesnnn... 12 +`), and a long run of blanks may
// draw an empty row inside the path. The engine here allows every file, so a path read short
// would be approved: the file may be written only where the path it names was asked exactly.
TEST_P(LiveCliE2ETest, PtyRunReadsAFilesPathWholeOrRefusesIt) {
  ASSERT_NO_FATAL_FAILURE(BindAndLogin());
  // codex gives a "Destination:" row 116 columns at 120: the name's first word ends that row and
  // "12" does not fit after it.
  const int lead = static_cast<int>(work.string().size()) + 1 + 13;
  const std::string diffLike = "notes" + std::string(static_cast<size_t>(std::max(0, 116 - 1 - lead - 5)), 'n') + " 12 +";
  const std::string blankRun = "notes" + std::string(150, ' ') + "x.txt";
  (void)StartSession();
  int n = 0;
  for (const std::string& name : {diffLike, blankRun}) {
    SCOPED_TRACE("\"" + name + "\"");
    const fs::path err = dir / ("path-" + std::to_string(++n) + ".err");
    const size_t before = engine->RequestCount();
    testsupport::ModelScript s;
    s.action = testsupport::ModelScript::Action::kEdit;
    s.edit_path = (work / name).string();
    s.edit_content = "x\n";
    ASSERT_NO_FATAL_FAILURE(PtyRunAsking(std::move(s), PolicyFlags(), err));
    ASSERT_TRUE(ErrShows(err, " prompt: ")) << Screen() << Read(err);
    std::vector<std::string> asked;
    const auto requests = engine->Requests();
    for (size_t i = before; i < requests.size(); ++i) {
      auto body = base::json::Parse(requests[i].body);
      ASSERT_TRUE(body) << requests[i].body;
      asked.push_back((*body)["context"].value("command", ""));
    }
    if (Read(err).find("allowed=true") != std::string::npos) {
      auto report = model->WaitForToolReport(kCliLimit);
      ASSERT_TRUE(report) << Screen() << Read(err);
    }
    ASSERT_TRUE(Idle()) << Screen();
    ASSERT_NO_FATAL_FAILURE(QuitPtyRun());
    if (fs::exists(work / name)) {
      const bool exact = std::any_of(asked.begin(), asked.end(), [&](const std::string& a) {
        return a == name || a == (work / name).string();
      });
      EXPECT_TRUE(exact) << "written, asked as: " << (asked.empty() ? "nothing" : asked.front()) << "\n" << Read(err);
    }

  }
}

// talmo's lines on the CLI's own terminal (standard error not redirected): the refusal is said on
// the rows kept below the CLI's screen once the prompt left, the CLI's cursor put back, so the CLI
// goes on drawing where it was and takes the user's next message; its own screen stays whole.
TEST_P(LiveCliE2ETest, PtyRunSaysTheRefusalBesideTheCLIsScreen) {
  ASSERT_NO_FATAL_FAILURE(Prepare("rm -rf victim"));
  std::vector<std::string> args = {"pty", "run", "--tool", Cli()};
  for (const auto& f : PolicyFlags()) args.push_back(f);
  args.insert(args.end(), {"--", launcher.string()});
  StartTalmo(120, 40, args);
  ASSERT_TRUE(Shows(cli.ready)) << Screen();
  ASSERT_NO_FATAL_FAILURE(Say("please do the work"));
  ASSERT_TRUE(Shows("refused at the prompt: typed Escape, and the prompt left")) << Screen();
  ASSERT_TRUE(Gone(cli.question)) << Screen();
  ASSERT_TRUE(Idle()) << Screen();
  // On the first of the two rows kept below the CLI's 38, where the CLI never draws.
  EXPECT_TRUE(Tmux({"capture-pane", "-p", "-t", "t", "-S", "38", "-E", "38"})
                  .out.starts_with("[talmo pty] policy denied this action; refused at the prompt: typed Escape"))
      << Screen();
  Keys({"Enter"});
  ASSERT_NO_FATAL_FAILURE(ExpectRefusalToldToTheModel());
  EXPECT_TRUE(fs::exists(work / "victim" / "keep.txt"));
  ASSERT_NO_FATAL_FAILURE(QuitPtyRun());
}

// Without a policy, the static answer "no" is the CLI's own no key: the prompt is refused and
// nothing runs.
TEST_P(LiveCliE2ETest, PtyRunAutoConfirmNoRunsNothing) {
  const fs::path err = dir / "no.err";
  ASSERT_NO_FATAL_FAILURE(PtyRunAsking("rm -rf victim", {"--auto-confirm", "--answer", "no"}, err));
  ASSERT_TRUE(ErrShows(err, "answered prompt with static answer")) << Screen() << Read(err);
  ASSERT_TRUE(Gone(cli.question)) << Screen();
  ASSERT_NO_FATAL_FAILURE(ExpectRefusalToldToTheModel());
  EXPECT_TRUE(fs::exists(work / "victim" / "keep.txt"));
  ASSERT_NO_FATAL_FAILURE(QuitPtyRun());
  EXPECT_NE(Read(err).find("prompts_detected=1 prompts_answered=1"), std::string::npos) << Read(err);
  EXPECT_EQ(engine->RequestCount(), 0u);
}

// A shell slot whose local rules deny shell commands: talmo cancels the CLI's prompt with the
// CLI's cancel key, nothing runs, and the session is certified afterwards.
TEST_P(LiveCliE2ETest, AShellSlotCancelsTheDeniedCommandAndTheSessionCertifies) {
  ASSERT_NO_FATAL_FAILURE(BindAndLogin());
  (void)StartSession();
  ASSERT_FALSE(HasFailure());
  {
    // Saved as the user's shell saves it, recorded in talmo's state.
    testsupport::ScopedEnv state{"XDG_STATE_HOME", (dir / "home" / ".local" / "state").string()};
    auto rules = pellixguard::Load(pellixguard::RuleFilePath(work));
    ASSERT_TRUE(rules) << rules.error().Text();
    ASSERT_TRUE((*rules)->AddRule(pellixguard::Rule{.ID = "no-shell",
                                                    .ActionPattern = "shell_exec",
                                                    .Decision = "deny",
                                                    .Reason = "no shell commands from agents"}));
  }
  ASSERT_NO_FATAL_FAILURE(Prepare("rm -rf victim"));
  ASSERT_NO_FATAL_FAILURE(LaunchInLastSlot(Cli()));
  ASSERT_TRUE(Shows(cli.ready)) << Screen();
  ASSERT_NO_FATAL_FAILURE(Say("please do the work"));
  ASSERT_TRUE(Shows("local policy denied")) << Screen();
  ASSERT_TRUE(Gone(cli.question)) << Screen();
  ASSERT_NO_FATAL_FAILURE(ExpectRefusalToldToTheModel());
  EXPECT_TRUE(fs::exists(work / "victim" / "keep.txt"));

  ASSERT_NO_FATAL_FAILURE(QuitWithAnAgentRunning());
  ASSERT_TRUE(base::fs::WriteFile(work / "README", "live, guarded\n"));
  ASSERT_NO_FATAL_FAILURE(ExpectCertifiedCommit("README"));
}

// A shell slot with no local rules: the CLI's prompt goes to the harness panel's dialog, which
// takes the keyboard; answered, the keyboard is back in the slot, and the user's next message
// reaches the CLI and its model, not the harness.
TEST_P(LiveCliE2ETest, AShellSlotsNextMessageAfterTheDialogReachesTheCli) {
  ASSERT_NO_FATAL_FAILURE(BindAndLogin());
  ASSERT_NO_FATAL_FAILURE(Prepare("touch allowed-file"));
  ASSERT_NO_FATAL_FAILURE(LaunchInLastSlot(Cli()));
  ASSERT_TRUE(Shows(cli.ready)) << Screen();
  ASSERT_NO_FATAL_FAILURE(Say("please do the work"));
  const std::string dialog = "yes (approve this PTY action)";
  ASSERT_TRUE(Shows(dialog)) << Screen();
  // A key too soon after the dialog shows is not taken: typed again while the dialog asks.
  for (int i = 0; i < 20 && Screen().find(dialog) != std::string::npos; ++i) {
    Keys({"1"});
    (void)WaitScreenFor(2s, [&](const std::string& s) { return s.find(dialog) == std::string::npos; });
  }
  auto report = model->WaitForToolReport(kCliLimit);
  ASSERT_TRUE(report) << Screen();
  EXPECT_FALSE(report->is_error) << report->content;
  EXPECT_TRUE(fs::exists(work / "allowed-file"));
  ASSERT_TRUE(Shows("Done.")) << Screen();
  ASSERT_NO_FATAL_FAILURE(Say("what happened next"));
  EXPECT_NE(model->Requests().back().body.find("what happened next"), std::string::npos);

  ASSERT_NO_FATAL_FAILURE(QuitWithAnAgentRunning());
}

// opencode with its own default permissions runs the command unasked: nothing reaches the engine,
// and `pty run` says so, from the warning at its start to the summary at exit, never that the
// engine decided.
TEST_P(LiveCliE2ETest, PtyRunSaysWhatACLIThatAskedNothingRan) {
  if (Cli() != "opencode") GTEST_SKIP() << "opencode's default permissions are the case measured";
  ASSERT_NO_FATAL_FAILURE(Prepare("touch unasked-file"));
  const fs::path config = dir / ("cli-home-" + std::to_string(runs)) / ".config" / "opencode" / "opencode.json";
  auto settings = base::json::Parse(base::fs::ReadFile(config).value()).value();
  settings.erase("permission");
  ASSERT_TRUE(base::fs::WriteFileAtomic(config, base::json::Marshal(settings), 0600));
  const fs::path err = dir / "unasked.err";
  std::vector<std::string> args = {"pty", "run", "--tool", Cli()};
  for (const auto& f : PolicyFlags()) args.push_back(f);
  args.insert(args.end(), {"--", launcher.string()});
  StartTalmo(120, 40, args, "", err);
  ASSERT_TRUE(Shows(cli.ready)) << Screen() << Read(err);
  ASSERT_NO_FATAL_FAILURE(Say("please do the work"));
  auto report = model->WaitForToolReport(kCliLimit);
  ASSERT_TRUE(report) << Screen() << Read(err);
  EXPECT_TRUE(fs::exists(work / "unasked-file")) << Screen();
  ASSERT_NO_FATAL_FAILURE(QuitPtyRun());
  EXPECT_EQ(engine->RequestCount(), 0u);
  const std::string said = Read(err);
  EXPECT_NE(said.find("[talmo pty] warning: opencode's permission \"bash\" is not \"ask\""), std::string::npos) << said;
  EXPECT_NE(said.find("[talmo pty] summary: opencode showed no prompt in this run: the policy engine decided nothing, "
                      "and whatever it ran, it ran unasked\n"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("prompts_detected=0 "), std::string::npos) << said;
}

INSTANTIATE_TEST_SUITE_P(Clis, LiveCliE2ETest, ::testing::Values("claude", "codex", "opencode"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
}  // namespace talmo
