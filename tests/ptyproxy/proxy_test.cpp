#include "ptyproxy/proxy.h"

#include "ptydetect/decision.h"

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "support/cli_prompt_fixture.h"
#include "support/tree_paths.h"
#include "vteterm/terminal.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <tuple>

namespace talmo::ptyproxy {
namespace {

// A stream the proxy writes to, which a test can wait on.
class Captured {
 public:
  WriteFunc Writer() {
    return [this](std::string_view s) -> base::Result<void> {
      std::lock_guard lk(mu_);
      text_.append(s);
      cv_.notify_all();
      return {};
    };
  }
  bool WaitFor(std::string_view want) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return text_.find(want) != std::string::npos; });
  }
  // Waits until `needle` occurs at least `n` times.
  bool WaitForCount(std::string_view needle, int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] {
      int c = 0;
      for (size_t p = text_.find(needle); p != std::string::npos; p = text_.find(needle, p + 1)) ++c;
      return c >= n;
    });
  }
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

class FixedPolicy : public PolicyClient {
 public:
  // `denyCommand`: a command holding this text is denied whatever `allow` says.
  explicit FixedPolicy(bool allow, bool degraded = false, std::string denyCommand = "")
      : allow_(allow), degraded_(degraded), deny_(std::move(denyCommand)) {}
  policyguard::Evaluation Evaluate(const base::Context&, std::string_view policyID, std::string_view nodeID,
                                   std::string_view action, const policyguard::ActionContext& context) override {
    const std::string command = context.contains("command") ? context.at("command") : "";
    std::lock_guard lk(mu_);
    calls.push_back(std::string(policyID) + "|" + std::string(nodeID) + "|" + std::string(action) + "|" + command);
    const bool allow = allow_ && (deny_.empty() || command.find(deny_) == std::string::npos);
    policyguard::Evaluation e{{allow, allow ? "ok by policy" : "blocked \"rm\""}, std::nullopt};
    if (degraded_) e.Error = base::Error("policy engine unreachable: refused");
    if (!decided.empty()) std::ofstream(decided) << calls.size() << "\n";
    return e;
  }
  std::vector<std::string> calls;
  // Written at each decision, so a fake CLI can change its screen after one and not before.
  std::filesystem::path decided;

 private:
  std::mutex mu_;
  bool allow_, degraded_;
  std::string deny_;
};

struct Decision {
  std::string id, timestamp, eventType, action, input, reason, approver, resources;
  bool allowed;
};

class FakeSink : public EvidenceSink {
 public:
  base::Result<void> RecordDecision(std::string_view id, std::string_view timestamp, std::string_view eventType,
                                    std::string_view action, std::string_view input, std::string_view reason,
                                    std::string_view approverID, bool allowed, std::string_view resources) override {
    decisions.push_back({std::string(id), std::string(timestamp), std::string(eventType), std::string(action),
                         std::string(input), std::string(reason), std::string(approverID), std::string(resources),
                         allowed});
    if (fail) return base::Fail("disk full");
    return {};
  }
  base::Result<void> RecordEvent(std::string_view type, std::string_view payload) override {
    events.push_back(std::string(type) + " " + std::string(payload));
    if (failEvents) return base::Fail("event log locked");
    return {};
  }
  base::Error KeepLostRecord(std::string_view what, const base::Error& cause) override {
    kept.push_back(std::string(what) + ": " + cause.Text());
    return base::Wrap("kept in the head", cause);
  }
  bool fail = false;
  bool failEvents = false;
  std::vector<Decision> decisions;
  std::vector<std::string> events;
  std::vector<std::string> kept;  // what KeepLostRecord was given
};

// The user's terminal: the proxy reads keys from and sizes the child by the slave side; the test
// types on the master side.
struct UserTerminal {
  int master = -1, slave = -1;
  UserTerminal() {
    winsize ws{};
    ws.ws_col = 100;
    ws.ws_row = 30;
    EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  }
  ~UserTerminal() {
    ::close(master);
    ::close(slave);
  }
  void Type(std::string_view s) const { EXPECT_EQ(::write(master, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
};

// A fake coding CLI: prints each prompt and echoes what it is answered.
constexpr const char* kCodexPrompt = "printf 'Run command: npm test\\n  Allow? [y/N] '; read a; echo \"got=$a\"";

struct Harness {
  UserTerminal term;
  Captured out, err;
  Result result;
  base::Result<void> ran;
  std::thread runner;
  base::FakeClock clock{base::SysTime{} + std::chrono::hours(24 * 365 * 56)};

  Options Base(std::string tool, std::string script) {
    Options o;
    o.Tool = std::move(tool);
    o.Command = "sh";
    o.Args = {"-c", std::move(script)};
    o.Output = out.Writer();
    o.ErrorOutput = err.Writer();
    o.Input = term.slave;
    o.OutputTerminal = term.slave;
    o.Clock = &clock;
    o.PromptAnswer = "yes";
    o.Uniquifier = [] { return std::string("u1"); };
    return o;
  }
  void Start(Options o) {
    runner = std::thread([this, o = std::move(o)] { ran = ptyproxy::Run(base::Context::Background(), o, result); });
  }
  void Finish() { runner.join(); }
};

TEST(Run, PolicyAllowsAnswersAndRecords) {
  Harness h;
  FixedPolicy policy(true);
  FakeSink sink;
  auto o = h.Base("codex", kCodexPrompt);
  o.Policy = &policy;
  o.Evidence = &sink;
  std::vector<PolicyEvent> events;
  o.OnPolicyEvent = [&](const PolicyEvent& e) { events.push_back(e); };
  h.Start(o);
  EXPECT_TRUE(h.out.WaitFor("got=y"));
  h.Finish();
  ASSERT_TRUE(h.ran) << h.ran.error().Text();
  EXPECT_EQ(h.result.AdapterName, "codex");
  EXPECT_EQ(h.result.PromptsDetected, 1);
  EXPECT_EQ(h.result.PromptsAllowed, 1);
  EXPECT_EQ(h.result.PromptsAnswered, 1);
  EXPECT_EQ(h.result.PolicyEvaluated, 1);
  EXPECT_EQ(h.result.PolicyErrors, 0);
  EXPECT_EQ(policy.calls, std::vector<std::string>{"default|cli-local|shell_exec|npm test"});
  ASSERT_EQ(sink.decisions.size(), 1u);
  const Decision& d = sink.decisions[0];
  EXPECT_EQ(d.timestamp, base::FormatRFC3339(h.clock.Now()));
  EXPECT_EQ(d.id, "codex:shell_exec:" + d.timestamp + ":u1");
  EXPECT_EQ(d.eventType, "shell_exec.evaluated");
  EXPECT_EQ(d.action, "approved");
  EXPECT_EQ(d.input, "npm test");
  EXPECT_EQ(d.approver, "codex");
  EXPECT_EQ(d.resources, R"([{"kind":"skill","id":"codex"}])");
  EXPECT_TRUE(d.allowed);
  EXPECT_NE(h.err.Text().find("\n[talmo pty] adapter=codex policy=default prompt: Codex command approval prompt -> "
                              "allowed=true reason=\"ok by policy\"\n"),
            std::string::npos);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Mode, "policy");
  EXPECT_TRUE(events[0].Allowed);
}

// A denial is refused at the CLI with its own no, so that the user's next Enter cannot run it: "n"
// and Enter at a y/n question, Escape at a menu. What was typed and what the CLI did are said in
// one line and recorded.
TEST(Run, ADeniedPromptIsRefusedWithTheCLIsOwnNo) {
  struct Case {
    std::string tool, prompt, got, typed, event;
  } cases[] = {
      {"codex", "Run command: rm -rf /\\n  Allow? [y/N] ", "got=n", "\"n\" and Enter",
       R"({"adapter":"codex","description":"Codex command approval prompt","command":"rm -rf /","typed":"\"n\" and Enter","outcome":"the prompt left","reason":"blocked \"rm\""})"},
      {"claude", "Bash(rm -rf dist)\\n\\nDo you want to proceed?\\n\xe2\x9d\xaf 1. Yes\\n  2. No\\n", "got=escape", "Escape",
       R"j({"adapter":"claude","description":"Claude permission confirmation","command":"Bash(rm -rf dist)","typed":"Escape","outcome":"the prompt left","reason":"blocked \"rm\""})j"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    Harness h;
    FixedPolicy policy(false, /*degraded=*/true);
    FakeSink sink;
    // The CLI reads one key as a menu does, and says which.
    auto o = h.Base(c.tool, "printf '" + c.prompt + "'; stty raw -echo; a=$(dd bs=1 count=1 2>/dev/null); "
                            "stty -raw echo; case \"$a\" in \"$(printf '\\033')\") echo got=escape;; *) echo \"got=$a\";; esac");
    o.Policy = &policy;
    o.Evidence = &sink;
    o.PolicyID = "strict";
    o.DenialNote = [] { return std::string("session s-1 can no longer be certified; to go on, abandon it"); };
    h.Start(o);
    EXPECT_TRUE(h.out.WaitFor(c.got)) << h.out.Text() << h.err.Text();
    h.Finish();
    ASSERT_TRUE(h.ran);
    EXPECT_EQ(h.result.PromptsDenied, 1);
    EXPECT_EQ(h.result.PromptsPaused, 0);
    EXPECT_EQ(h.result.PromptsAnswered, 1);
    EXPECT_EQ(h.result.PolicyErrors, 1);
    ASSERT_EQ(sink.decisions.size(), 1u);
    EXPECT_EQ(sink.decisions[0].action, "denied");
    EXPECT_NE(h.err.Text().find("\n[talmo pty] policy denied this action; refused at the prompt: typed " + c.typed +
                                ", and the prompt left\n"),
              std::string::npos)
        << h.err.Text();
    EXPECT_NE(h.err.Text().find("policy=strict prompt: "), std::string::npos);
    EXPECT_NE(h.err.Text().find(" -> allowed=false reason=\"blocked \\\"rm\\\"\""), std::string::npos) << h.err.Text();
    EXPECT_EQ(h.err.Text().find("paused"), std::string::npos) << h.err.Text();
    EXPECT_EQ(sink.events, std::vector<std::string>{(c.tool == "codex" ? "shell_exec" : "tool_confirmation") +
                                                    std::string(".refused ") + c.event});
    // What the denial means for the session follows the engine's line, and every line is kept
    // for the summary at exit.
    EXPECT_NE(h.err.Text().find("reason=\"blocked \\\"rm\\\"\"\n\n[talmo pty] session s-1 can no longer be certified; "
                                "to go on, abandon it\n"),
              std::string::npos)
        << h.err.Text();
    ASSERT_EQ(h.result.Said.size(), 3u);
    EXPECT_EQ(h.result.Said[0], "[talmo pty] policy denied this action; refused at the prompt: typed " + c.typed +
                                    ", and the prompt left");
    EXPECT_TRUE(h.result.Said[1].starts_with("[talmo pty] adapter=" + c.tool + " policy=strict prompt: "));
    EXPECT_EQ(h.result.Said[2], "[talmo pty] session s-1 can no longer be certified; to go on, abandon it");
  }
}

// A codex box whose second row may be the first one wrapped (its first word would not have fitted
// on the row above) or a line of its own: each command it may be is asked in its own request; the
// prompt is approved only when both are allowed, and refused at the first denial. One prompt is one
// decision (naming the reading denied), one count, one observer call and one key typed.
TEST(Run, RowsReadAsSeveralCommandsAreEachAsked) {
  const std::string xs(87, 'x');
  const std::string box = "printf '  Would you like to run the following command?\\n\\n  Reason: tests\\n\\n  $ echo " + xs +
                          "\\n  rm -rf victim\\n\\n\xe2\x80\xba 1. Yes, proceed (y)\\n  2. No (esc)\\n\\n"
                          "  Press enter to confirm or esc to cancel'; stty raw -echo; a=$(dd bs=1 count=1 2>/dev/null); "
                          "stty -raw echo; case \"$a\" in \"$(printf '\\033')\") echo got=escape;; *) echo \"got=$a\";; esac";
  const std::string wrapped = "echo " + xs + " rm -rf victim", lines = "echo " + xs + "\nrm -rf victim";
  for (const bool allowWrapped : {true, false}) {
    SCOPED_TRACE(allowWrapped);
    Harness h;
    FixedPolicy policy(true, false, allowWrapped ? "" : "x rm");
    FakeSink sink;
    auto o = h.Base("codex", box);
    o.Policy = &policy;
    o.Evidence = &sink;
    std::vector<PolicyEvent> seen;
    o.OnPolicyEvent = [&](const PolicyEvent& e) { seen.push_back(e); };
    h.Start(o);
    EXPECT_TRUE(h.out.WaitFor(allowWrapped ? "got=1" : "got=escape")) << h.out.Text() << h.err.Text();
    h.Finish();
    ASSERT_TRUE(h.ran);
    EXPECT_EQ(policy.calls, (std::vector<std::string>{"default|cli-local|shell_exec|" + lines,
                                                      "default|cli-local|shell_exec|" + wrapped}))
        << h.err.Text();
    ASSERT_EQ(sink.decisions.size(), 1u);
    // Approved, the decision stands for the prompt (its context names no single command);
    // denied, for the reading the engine denied.
    EXPECT_EQ(sink.decisions[0].input, allowWrapped ? std::string("Codex command run approval") : wrapped);
    EXPECT_EQ(sink.decisions[0].action, allowWrapped ? "approved" : "denied");
    EXPECT_EQ(sink.decisions[0].eventType, "shell_exec.evaluated");
    EXPECT_EQ(sink.decisions[0].resources, R"([{"kind":"skill","id":"codex"}])");
    EXPECT_EQ(h.result.PolicyEvaluated, 1);
    EXPECT_EQ(h.result.PromptsAnswered, 1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Allowed, allowWrapped);
    if (!allowWrapped) {
      EXPECT_EQ(seen[0].Context.at("command"), wrapped);
    }
    // One key sequence: the CLI read one key, and nothing more reached it.
    EXPECT_EQ(h.out.Text().find("got=", h.out.Text().find("got=") + 1), std::string::npos) << h.out.Text();
    EXPECT_EQ(h.result.PromptsDetected, 1);
    EXPECT_EQ(allowWrapped ? h.result.PromptsAllowed : h.result.PromptsDenied, 1);
    // codex draws a tab as nothing: only a wrap makes its rows read as several commands.
    EXPECT_NE(h.err.Text().find("prompt: Codex command run approval -> its rows read as 2 commands (a row may be "
                                "wrapped or end a line); each is asked"),
              std::string::npos)
        << h.err.Text();
    if (!allowWrapped) {
      ASSERT_EQ(sink.events.size(), 1u);
      EXPECT_NE(sink.events[0].find(base::json::Marshal(base::json::Value(wrapped))), std::string::npos) << sink.events[0];
    }
  }
}

// A new prompt waits while the one before was refused: the kept rows no longer say that refusal
// (the run's mode stands there again) while the new one is being decided.
TEST(Run, TheKeptRowsLeaveTheLastRefusalWhenANewPromptWaits) {
  class SecondWaits : public PolicyClient {
   public:
    policyguard::Evaluation Evaluate(const base::Context&, std::string_view, std::string_view, std::string_view,
                                     const policyguard::ActionContext&) override {
      std::unique_lock lk(mu);
      ++calls;
      cv.notify_all();
      if (calls == 2) cv.wait_for(lk, std::chrono::seconds(20), [&] { return released; });
      return {{false, "blocked"}, std::nullopt};
    }
    std::mutex mu;
    std::condition_variable cv;
    int calls = 0;
    bool released = false;
  } policy;
  Harness h;
  FakeSink sink;
  // Each prompt is followed a moment later by a byte that draws nothing, as a CLI's cursor shows.
  auto prompt = [](const std::string& command) {
    return "stty raw -echo; printf '\\033[2J\\033[HRun command: " + command +
           "\\r\\n  Allow? [y/N] '; (sleep 1; printf '\\033[?25h') & dd bs=1 count=2 of=/dev/null 2>/dev/null; "
           "wait; stty -raw echo; ";
  };
  auto o = h.Base("codex", prompt("rm -rf /") + prompt("rm -rf /srv") + "echo done");
  o.Policy = &policy;
  o.Evidence = &sink;
  o.ErrorOutput = h.out.Writer();
  o.ErrorOutputOnScreen = true;
  o.ModeLine = "adapter=codex mode=policy";
  h.Start(o);
  {
    std::unique_lock lk(policy.mu);
    ASSERT_TRUE(policy.cv.wait_for(lk, std::chrono::seconds(20), [&] { return policy.calls == 2; })) << h.out.Text();
  }
  const std::string before = h.out.Text();
  {
    std::lock_guard lk(policy.mu);
    policy.released = true;
  }
  policy.cv.notify_all();
  EXPECT_TRUE(h.out.WaitFor("done")) << h.out.Text();
  h.Finish();
  EXPECT_NE(before.find("policy denied this action"), std::string::npos) << before;  // said of the first
  vteterm::VirtualTerminal term(100, 30);
  term.Write(before);
  EXPECT_EQ(term.Screen()[28], "[talmo pty] adapter=codex mode=policy");
  EXPECT_EQ(term.Screen()[29], "");
  EXPECT_EQ(h.result.PromptsDenied, 2);
}

// After a denial the kept rows say, in this order, what happened to the prompt, that the session can
// no longer be certified, and the way on; the engine's reason comes last, as far as it fits (why the
// commit refuses such a session, and the whole reason, stay in the summary).
TEST(Run, TheKeptRowsPutTheConsequenceAndTheWayOnBeforeTheReason) {
  Harness h;
  FixedPolicy policy(false);
  FakeSink sink;
  auto o = h.Base("codex", "i=0; while [ $i -lt 40 ]; do echo line$i; i=$((i+1)); done; "
                           "printf 'Run command: rm -rf /\\n  Allow? [y/N] '; read a; echo \"got=$a\"; sleep 1; echo done");
  o.Policy = &policy;
  o.Evidence = &sink;
  o.ErrorOutput = h.out.Writer();
  o.ErrorOutputOnScreen = true;
  o.ModeLine = "adapter=codex mode=policy";
  const std::string note =
      "session s-1 can no longer be certified: it holds this denial, and 'talmo git commit' refuses a session whose "
      "policy replay rejects a recorded decision; to go on, abandon session s-1 and start a new one";
  o.DenialNote = [&note] { return note; };
  h.Start(o);
  ASSERT_TRUE(h.out.WaitFor("got=n")) << h.out.Text();
  ASSERT_TRUE(h.out.WaitFor("done")) << h.out.Text();
  const std::string shown = h.out.Text();
  h.Finish();
  vteterm::VirtualTerminal term(100, 30);
  term.Write(shown);
  const auto rows = term.Screen();
  const std::string kept = rows[28] + " " + rows[29];
  EXPECT_TRUE(kept.starts_with("[talmo pty] policy denied this action; refused at the prompt: typed \"n\" and Enter, "
                               "and the prompt left; session s-1 can no longer be certified; to go on, abandon session "
                               "s-1 and start a new one"))
      << kept;
  std::string said;
  for (const auto& line : h.result.Said) said += line + "\n";
  EXPECT_NE(said.find("allowed=false reason=\"blocked \\\"rm\\\"\"\n[talmo pty] " + note + "\n"), std::string::npos) << said;
}

// talmo's lines on the child's terminal stand on its last two rows, kept for them: the child draws
// on the rows above (it is told a screen two rows shorter), so a waiting prompt's rows and the cursor
// the CLI draws from are never written over. Here the CLI's prompt stands on its last two rows and
// does not take the refusal (it reads on): the prompt is left to the user, counted as paused.
TEST(Run, TheLineAboutAPromptThatStillWaitsStandsOnTheKeptRow) {
  Harness h;
  FixedPolicy policy(false);
  FakeSink sink;
  auto o = h.Base("codex", "stty size; i=0; while [ $i -lt 40 ]; do echo line$i; i=$((i+1)); done; "
                           "printf 'Run command: rm -rf /\\n  Allow? [y/N] '; stty raw -echo; "
                           "dd bs=1 count=3 of=/dev/null 2>/dev/null; stty -raw echo; echo; echo done");
  o.Policy = &policy;
  o.Evidence = &sink;
  o.ErrorOutput = h.out.Writer();  // one terminal, as `pty run` has it
  o.ErrorOutputOnScreen = true;
  o.ModeLine = "adapter=codex mode=policy";
  h.Start(o);
  ASSERT_TRUE(h.out.WaitFor("refuse it yourself")) << h.out.Text();
  const std::string shown = h.out.Text();
  h.term.Type("x");
  EXPECT_TRUE(h.out.WaitFor("done")) << h.out.Text();
  h.Finish();
  EXPECT_NE(shown.find("28 100"), std::string::npos) << shown;  // the size the child was told
  vteterm::VirtualTerminal term(100, 30);
  term.Write(shown);
  const auto rows = term.Screen();
  EXPECT_EQ(rows[26], "Run command: rm -rf /");
  EXPECT_EQ(rows[27], "  Allow? [y/N]");
  EXPECT_EQ(term.CursorXY(), (std::pair<int, int>{15, 27}));
  // What happened and the way on first, then the engine's answer, as far as two rows hold them.
  const std::string kept = rows[28] + " " + rows[29];  // wrapped at a word
  EXPECT_TRUE(kept.starts_with("[talmo pty] policy denied this action; typed \"n\" and Enter to refuse it, but the "
                               "prompt still waits: refuse it yourself; adapter=codex policy=default prompt: "
                               "Codex command approval"))
      << kept;
  EXPECT_EQ(h.result.PromptsDenied, 1);
  EXPECT_EQ(h.result.PromptsPaused, 1);
  EXPECT_EQ(h.result.PromptsAnswered, 0);
  // Every line said is kept for the summary, whole.
  std::string said;
  for (const auto& line : h.result.Said) said += line + "\n";
  EXPECT_NE(said.find("[talmo pty] policy denied this action; typed \"n\" and Enter to refuse it, but the prompt still "
                      "waits: refuse it yourself\n[talmo pty] adapter=codex policy=default prompt: Codex command approval "
                      "prompt -> allowed=false reason="),
            std::string::npos)
      << said;
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_NE(sink.events[0].find(R"("outcome":"the prompt still waits")"), std::string::npos) << sink.events[0];
  // The screen is given back as it was: the region the whole screen, the row cleared.
  vteterm::VirtualTerminal after(100, 30);
  after.Write(h.out.Text());
  EXPECT_EQ(after.ScrollRegion(), (std::pair<int, int>{0, 29}));
  EXPECT_EQ(after.Screen()[28], "");
  EXPECT_EQ(after.Screen()[29], "");
}

// A prompt headed by the model's own description (an older release's form) is not judged: the
// engine is not asked, nothing is typed, one line says so and the record says it was not judged.
TEST(Run, APromptWhoseCommandCannotBeReadIsLeftToTheUser) {
  Harness h;
  FixedPolicy policy(true);
  FakeSink sink;
  auto o = h.Base("opencode",
                  "printf '  ┃  △ Permission required\\n  ┃    # Remove the victim directory\\n  ┃\\n"
                  "  ┃  $ rm -rf victim\\n  ┃\\n  ┃   Allow once   Allow always   Reject'; read a; echo \"got=$a\"");
  o.Policy = &policy;
  o.Evidence = &sink;
  h.Start(o);
  ASSERT_TRUE(h.err.WaitFor("not judged"));
  h.term.Type("x\r");
  EXPECT_TRUE(h.out.WaitFor("got=x"));
  h.Finish();
  ASSERT_TRUE(h.ran);
  EXPECT_TRUE(policy.calls.empty());
  EXPECT_TRUE(sink.decisions.empty());
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_TRUE(sink.events[0].starts_with("tool_confirmation.not_judged ")) << sink.events[0];
  EXPECT_NE(h.err.Text().find("adapter=opencode prompt: OpenCode permission -> not judged: the prompt is headed by a "
                              "description, and its command cannot be read; nothing typed (left to the user)"),
            std::string::npos)
      << h.err.Text();
  EXPECT_EQ(h.result.PromptsDetected, 1);
  EXPECT_EQ(h.result.PromptsAnswered, 0);
}

// A refusal whose record fails is said on standard error and kept in the user's state, as a
// decision's failed record is.
TEST(Run, ARefusalWhoseRecordFailsIsSaidAndKept) {
  Harness h;
  FixedPolicy policy(false);
  FakeSink sink;
  sink.failEvents = true;
  auto o = h.Base("codex", kCodexPrompt);
  o.Policy = &policy;
  o.Evidence = &sink;
  h.Start(o);
  EXPECT_TRUE(h.out.WaitFor("got=n"));
  h.Finish();
  ASSERT_TRUE(h.ran);
  EXPECT_EQ(h.result.PromptsDenied, 1);
  ASSERT_EQ(sink.decisions.size(), 1u);
  EXPECT_EQ(sink.kept, std::vector<std::string>{"event shell_exec.refused: event log locked"});
  EXPECT_NE(h.err.Text().find("\n[talmo pty] the record of this refusal (shell_exec.refused) failed: kept in the head: "
                              "event log locked\n"),
            std::string::npos)
      << h.err.Text();
}

// Nothing is decided unrecorded: an allowed prompt whose decision cannot be recorded is refused as
// a denied one is, with the cause.
TEST(Run, AnAllowedPromptThatCannotBeRecordedIsDenied) {
  Harness h;
  FixedPolicy policy(true);
  FakeSink sink;
  sink.fail = true;
  auto o = h.Base("codex", kCodexPrompt);
  o.Policy = &policy;
  o.Evidence = &sink;
  bool noted = false;
  o.DenialNote = [&noted] {
    noted = true;
    return std::string("recorded");
  };
  h.Start(o);
  EXPECT_TRUE(h.out.WaitFor("got=n"));
  h.Finish();
  ASSERT_TRUE(h.ran);
  EXPECT_EQ(h.result.PromptsDenied, 1);
  EXPECT_EQ(h.result.PromptsAllowed, 0);
  ASSERT_EQ(sink.decisions.size(), 1u);
  EXPECT_EQ(sink.decisions[0].action, "approved");  // what the engine said, attempted
  EXPECT_NE(h.err.Text().find("allowed=false reason=\"the decision could not be recorded in the session, so the "
                              "action is denied: disk full\""),
            std::string::npos)
      << h.err.Text();
  // talmo denied it, not the engine (which allowed it); nothing was recorded to speak of.
  EXPECT_NE(h.err.Text().find("[talmo pty] the decision could not be recorded, so talmo denied this action; refused "
                              "at the prompt"),
            std::string::npos)
      << h.err.Text();
  EXPECT_EQ(h.err.Text().find("policy denied"), std::string::npos) << h.err.Text();
  EXPECT_FALSE(noted);
}

// A CLI replaying a recorded prompt (tests/fixtures/cli_prompt_reads/<name>.raw) on an 80x24
// terminal, then reading one key, clearing the screen, and saying the key ("got=escape" for
// Escape) and "done".
// A fake CLI at cols x rows that writes `raw` (a file) and prints the one key it is then answered.
Options ReplayedPrompt(Harness& h, const std::string& tool, const std::filesystem::path& raw, int cols, int rows) {
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  EXPECT_EQ(::ioctl(h.term.master, TIOCSWINSZ, &ws), 0);
  return h.Base(tool, "cat '" + raw.string() + "'; stty raw -echo; a=$(dd bs=1 count=1 2>/dev/null); stty -raw echo; "
                      "case \"$a\" in \"$(printf '\\033')\") a=escape;; esac; printf '\\033[2J\\033[Hgot=%s\\n' \"$a\"; "
                      "echo done");
}

Options RecordedPromptAt80x24(Harness& h, const std::string& tool, const std::string& name) {
  return ReplayedPrompt(h, tool, testsupport::SourceDir() / "tests/fixtures/cli_prompt_reads" / (name + ".raw"), 80, 24);
}

// A prompt whose command could not be read exactly (here a recorded codex prompt whose command
// holds codex's own question and command rows) is refused by talmo without asking the engine, and
// every line says so: none speaks of the policy deciding it. Nothing was decided, so no decision is
// recorded (the session stays certifiable): the refusal's event carries the reason.
TEST(Run, APromptThatCannotBeReadExactlyIsRefusedAndSaidSo) {
  for (const bool observe : {false, true}) {
    SCOPED_TRACE(observe ? "observe-only" : "enforcing");
    Harness h;
    FixedPolicy policy(true);
    FakeSink sink;
    auto o = RecordedPromptAt80x24(h, "codex", "x5");
    o.Policy = &policy;
    o.Evidence = &sink;
    o.ObserveOnly = observe;
    bool noted = false;
    o.DenialNote = [&noted] {
      noted = true;
      return std::string("session s-1 can no longer be certified");
    };
    h.Start(o);
    ASSERT_TRUE(h.err.WaitFor("could not read the command exactly: ")) << h.err.Text();
    if (observe) h.term.Type("x");
    EXPECT_TRUE(h.out.WaitFor("done")) << h.out.Text();
    h.Finish();
    ASSERT_TRUE(h.ran);
    const std::string err = h.err.Text();
    EXPECT_TRUE(policy.calls.empty());
    EXPECT_EQ(h.result.PolicyEvaluated, 0);
    EXPECT_NE(err.find("[talmo pty] adapter=codex prompt: Codex"), std::string::npos) << err;
    // Whether the fake CLI's screen showed the prompt leave is not what is judged here.
    EXPECT_NE(err.find(observe ? "; the engine was not asked; nothing typed (observe-only)\n"
                               : "; the engine was not asked and no decision is recorded; "),
              std::string::npos)
        << err;
    if (!observe) {
      EXPECT_NE(err.find("typed Escape"), std::string::npos) << err;
      // The prompt is gone: the line names what the agent can do, never an answer to give.
      EXPECT_NE(err.find("typed Escape, and the prompt left; to have it run, ask the agent to run it from a script "
                         "file or as a shorter command\n"),
                std::string::npos)
          << err;
      EXPECT_EQ(err.find("answer this prompt"), std::string::npos) << err;
    }
    for (const char* never : {"policy denied", "policy=default", "allowed=false", "would_allow"}) {
      EXPECT_EQ(err.find(never), std::string::npos) << never << "\n" << err;
    }
    EXPECT_FALSE(noted);
    EXPECT_TRUE(sink.decisions.empty());
    EXPECT_EQ(sink.events.size(), observe ? 0u : 1u);
    if (!observe && !sink.events.empty()) {
      EXPECT_TRUE(sink.events[0].starts_with("shell_exec.refused {")) << sink.events[0];
      const size_t from = err.find("could not read the command exactly: ") + 36;
      const std::string reason = err.substr(from, err.find("; the engine", from) - from);
      EXPECT_NE(sink.events[0].find(",\"reason\":" + base::json::Marshal(base::json::Value(reason)) + "}"),
                std::string::npos)
          << sink.events[0];
    }
  }
}

// A claude command the screen cannot give exactly (a recording whose command draws claude's own
// rule, question and option): refused, and the run says once that claude's hook is given it exactly.
TEST(Run, AClaudeCommandNotReadExactlyPointsAtTheHook) {
  Harness h;
  FixedPolicy policy(true);
  FakeSink sink;
  auto o = RecordedPromptAt80x24(h, "claude", "c6");
  o.Policy = &policy;
  o.Evidence = &sink;
  h.Start(o);
  ASSERT_TRUE(h.err.WaitFor("could not read the command exactly: ")) << h.err.Text();
  EXPECT_TRUE(h.out.WaitFor("done")) << h.out.Text();
  h.Finish();
  const std::string err = h.err.Text();
  EXPECT_TRUE(policy.calls.empty());
  const std::string hook =
      "\n[talmo pty] claude's hook is given each command exactly, as claude runs it: guard claude with 'talmo hook "
      "claude-code' (installed by 'talmo hook install --write .claude/settings.json')\n";
  const size_t at = err.find(hook);
  EXPECT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find(hook, at + 1), std::string::npos) << err;
}

// Recorded prompts whose rows read as several commands (codex and claude at 80x24,
// tests/fixtures/cli_prompt_reads), replayed through pty run against an engine that denies exactly
// the command the model asked for: that command is among the requests, the prompt is one denied
// decision naming it, and the CLI gets its one no. Allowed, it is one approved decision and one yes.
TEST(Run, RecordedPromptsReadAsSeveralCommandsAreOneDecision) {
  const std::string words =
      "echo alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi rho sigma tau upsilon "
      "phi chi psi omega one two three four five six seven eight nine ten eleven twelve && rm -rf victim";
  struct Case {
    const char* name;
    const char* tool;
    std::string command;  // what the model asked to run
    std::string yes;      // the key typed as the plain yes (its first option's number)
  } cases[] = {{"x1", "codex", words, "1"}, {"c2", "claude", words, "1"}};
  for (const auto& c : cases) {
    for (const bool allow : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (allow ? " allowed" : " denied"));
      Harness h;
      struct DenyExactly : PolicyClient {
        std::string deny;
        std::vector<std::string> asked;
        policyguard::Evaluation Evaluate(const base::Context&, std::string_view, std::string_view, std::string_view,
                                         const policyguard::ActionContext& context) override {
          asked.push_back(context.at("command"));
          const bool denied = asked.back() == deny;
          return {{!denied, denied ? "no" : "ok"}, std::nullopt};
        }
      } policy;
      policy.deny = allow ? "" : c.command;
      FakeSink sink;
      auto o = RecordedPromptAt80x24(h, c.tool, c.name);
      o.Policy = &policy;
      o.Evidence = &sink;
      h.Start(o);
      EXPECT_TRUE(h.out.WaitFor("done")) << h.err.Text();
      h.Finish();
      EXPECT_NE(std::find(policy.asked.begin(), policy.asked.end(), c.command), policy.asked.end())
          << testing::PrintToString(policy.asked);
      ASSERT_EQ(sink.decisions.size(), 1u);
      EXPECT_EQ(sink.decisions[0].action, allow ? "approved" : "denied");
      if (!allow) {
        EXPECT_EQ(sink.decisions[0].input, c.command);
      }
      EXPECT_EQ(h.result.PolicyEvaluated, 1);
      EXPECT_NE(h.out.Text().find(allow ? "got=" + c.yes : std::string("got=escape")), std::string::npos) << h.out.Text();
    }
  }
}

// claude 2.1.300 and 2.1.337 leave U+FE0E and U+FE0F out of the command in their box, wherever
// they stand (recorded from 2.1.300: `echo a<U+FE0F>; rm -rf victim` shows as `echo a; rm -rf
// victim`), and drop the blank where a line wraps behind the gutter. Their recorded prompt for
// `echo x… && rm -rf victim`, painted as the recording terminal showed it, goes through pty run
// against an engine that denies `rm -rf`: told by their key hint, it is left to the user with a
// line, the engine not asked, nothing decided and nothing typed.
TEST(Run, ClaudeReleasesThatDropSelectorsAreLeftToTheUser) {
  for (const char* set : {"claude-2.1.300-wrap", "claude-2.1.337-wrap", "claude-2.1.300-vs16"}) {
    auto sessions = testsupport::LoadCliRecordings(set);
    ASSERT_TRUE(sessions) << sessions.error().Text();
    for (const auto& s : *sessions) {
      SCOPED_TRACE(std::string(set) + "/" + s.size);
      const auto p = std::find_if(s.prompts.begin(), s.prompts.end(), [](const testsupport::RecordedPrompt& p) {
        return p.name == "rm-blank-w+0" || p.name == "vs16-lone-after-letter";
      });
      ASSERT_NE(p, s.prompts.end());
      std::string paint = "\x1b[H\x1b[2J";
      for (size_t y = 0; y < p->screen.size(); ++y) paint += (y > 0 ? "\r\n" : "") + p->screen[y];
      paint += "\x1b[?25l\x1b[" + std::to_string(p->cursor_y + 1) + ";" + std::to_string(p->cursor_x + 1) + "H";
      base::fs::TempDir tmp;
      const auto raw = tmp.path() / "prompt.raw";
      ASSERT_TRUE(base::fs::WriteFileAtomic(raw, paint));
      Harness h;
      FixedPolicy policy(true, false, "rm -rf");
      FakeSink sink;
      auto o = ReplayedPrompt(h, "claude", raw, s.cols, s.rows);
      o.Policy = &policy;
      o.Evidence = &sink;
      h.Start(o);
      EXPECT_TRUE(h.err.WaitFor("leaves variation selectors")) << h.err.Text();
      h.term.Type("n");
      EXPECT_TRUE(h.out.WaitFor("got=n")) << h.out.Text();
      h.Finish();
      EXPECT_TRUE(policy.calls.empty()) << testing::PrintToString(policy.calls);
      EXPECT_TRUE(sink.decisions.empty());
      EXPECT_EQ(h.result.PolicyEvaluated, 0);
      EXPECT_EQ(h.out.Text().find("got=escape"), std::string::npos) << h.out.Text();
    }
  }
}

TEST(Run, PolicyWithObserveOnlyEvaluatesButNeverTypes) {
  Harness h;
  FixedPolicy policy(true);
  FakeSink sink;
  auto o = h.Base("codex", kCodexPrompt);
  o.Policy = &policy;
  o.Evidence = &sink;
  o.ObserveOnly = true;
  h.Start(o);
  ASSERT_TRUE(h.err.WaitFor("would_allow=true"));
  h.term.Type("typed\r");
  EXPECT_TRUE(h.out.WaitFor("got=typed"));
  h.Finish();
  EXPECT_TRUE(h.result.ObserveOnly);
  EXPECT_EQ(h.result.PolicyEvaluated, 1);
  EXPECT_EQ(h.result.PromptsAllowed + h.result.PromptsDenied + h.result.PromptsAnswered, 0);
  EXPECT_EQ(sink.decisions.size(), 1u);
}

TEST(Run, StaticAnswers) {
  struct Case { std::string answer, got; } cases[] = {{"reject", "got=n"}, {" YES ", "got=y"}, {"1", "got=1"}};
  for (const auto& c : cases) {
    Harness h;
    auto o = h.Base("codex", kCodexPrompt);
    o.AutoConfirm = true;
    o.PromptAnswer = c.answer;
    h.Start(o);
    EXPECT_TRUE(h.out.WaitFor(c.got)) << c.answer;
    h.Finish();
    EXPECT_EQ(h.result.PromptsAnswered, 1);
    EXPECT_NE(h.err.Text().find("answered prompt with static answer (UNENFORCED, no policy attached)"),
              std::string::npos);
  }
}

// Without a policy nothing is decided, so nothing is recorded: not a prompt left to the user, nor
// one refused. A refused prompt gets no static yes and no key in its place: it waits for the user,
// with one line saying so.
TEST(Run, StaticModeRecordsNothingAndTypesNothingAtARefusedPrompt) {
  std::string dashes;
  for (int i = 0; i < 40; ++i) dashes += "\xe2\x95\x8c";
  struct Case {
    std::string name, tool, prompt, line;
  } cases[] = {
      {"not judged", "opencode",
       "  ┃  △ Permission required\\n  ┃    # Remove the victim directory\\n  ┃\\n  ┃  $ rm -rf victim\\n  ┃\\n"
       "  ┃   Allow once   Allow always   Reject",
       "not judged: the prompt is headed by a description"},
      {"refused", "claude",
       " Bash command\\n Remove victim\\n" + dashes + "\\n rm -rf vic<U+200B>tim\\n" + dashes +
           "\\n Do you want to proceed?\\n \xe2\x9d\xaf 1. Yes\\n   2. No\\n\\n tab to amend \xc2\xb7 esc to cancel",
       "not answered with the static answer; nothing typed (left to the user)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    FakeSink sink;
    auto o = h.Base(c.tool, "printf '" + c.prompt + "'; stty raw -echo; a=$(dd bs=1 count=1 2>/dev/null); "
                            "stty -raw echo; echo \"got=$a\"");
    o.Evidence = &sink;
    o.AutoConfirm = true;
    o.PromptAnswer = "yes";
    h.Start(o);
    ASSERT_TRUE(h.err.WaitFor(c.line)) << h.err.Text();
    h.term.Type("k");
    EXPECT_TRUE(h.out.WaitFor("got=k")) << h.out.Text();
    h.Finish();
    ASSERT_TRUE(h.ran);
    EXPECT_TRUE(sink.events.empty()) << sink.events[0];
    EXPECT_TRUE(sink.decisions.empty());
    EXPECT_EQ(h.result.PromptsDetected, 1);
    EXPECT_EQ(h.result.PromptsAnswered, 0);
    EXPECT_EQ(h.err.Text().find("UNENFORCED"), std::string::npos) << h.err.Text();
  }
}

TEST(Run, EmptyStaticAnswerFailsBeforeTheChildStarts) {
  Harness h;
  auto marker = std::filesystem::temp_directory_path() / ("ptyproxy-marker-" + std::to_string(::getpid()));
  auto o = h.Base("codex", "touch '" + marker.string() + "'");
  o.PromptAnswer = "  ";
  Result r;
  auto ran = ptyproxy::Run(base::Context::Background(), o, r);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().Text(), "prompt response cannot be empty");
  EXPECT_FALSE(std::filesystem::exists(marker));
  o.Command.clear();
  EXPECT_EQ(ptyproxy::Run(base::Context::Background(), o, r).error().Text(), "command is required");
}

TEST(Run, UnknownToolIsObservedOnlyAndBridged) {
  Harness h;
  auto o = h.Base("cursor", "printf 'Allow? [y/N] '; read a; echo \"got=$a\"; exit 3");
  o.AutoConfirm = true;
  o.PromptAnswer = "yes";
  h.Start(o);
  ASSERT_TRUE(h.out.WaitFor("Allow?"));
  h.term.Type("k\r");
  EXPECT_TRUE(h.out.WaitFor("got=k"));
  h.Finish();
  ASSERT_TRUE(h.ran);
  EXPECT_EQ(h.result.ExitCode, 3);
  EXPECT_TRUE(h.result.ObserveOnly);
  EXPECT_TRUE(h.result.UnsupportedTool);
  EXPECT_EQ(h.result.UnsupportedCause, "no TALMO prompt adapter exists for \"cursor\"");
  EXPECT_EQ(h.result.PromptsDetected, 0);
}

TEST(Run, InitialSendsSkipBlankTexts) {
  Harness h;
  auto o = h.Base("other", "read a; echo \"got=[$a]\"");
  o.InitialSends = {"  ", "/help"};
  h.Start(o);
  EXPECT_TRUE(h.out.WaitFor("got=[/help]")) << h.out.Text() << "ERR" << h.err.Text();
  h.Finish();
}

TEST(Run, TerminalIsRestoredAndRawWhileRunning) {
  Harness h;
  termios before{};
  ::tcgetattr(h.term.slave, &before);
  auto o = h.Base("other", "echo ready; read a");
  h.Start(o);
  ASSERT_TRUE(h.out.WaitFor("ready"));
  // In raw mode the interrupt key is a byte for the child (whose terminal turns it into SIGINT),
  // not a signal for the proxy.
  h.term.Type("\x03");
  h.Finish();
  ASSERT_TRUE(h.ran);
  EXPECT_EQ(h.result.ExitCode, -1);  // ended by a signal from its terminal, not by us
  termios after{};
  ::tcgetattr(h.term.slave, &after);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
}

// A handled prompt is dropped from the window: later output must not answer it again, however
// much later it comes.
TEST(Run, HandledPromptIsNeverAnsweredAgain) {
  Harness h;
  auto o = h.Base("codex", std::string(kCodexPrompt) + "; printf 'Allow? [y/N] '; read b; echo \"second=$b\"");
  o.AutoConfirm = true;
  o.PromptAnswer = "yes";
  h.Start(o);
  ASSERT_TRUE(h.out.WaitFor("got=y"));
  h.clock.Advance(std::chrono::seconds(3));
  h.term.Type("m\r");
  EXPECT_TRUE(h.out.WaitFor("second="));
  h.Finish();
  EXPECT_NE(h.out.Text().find("second=m"), std::string::npos) << h.out.Text();
  EXPECT_EQ(h.result.PromptsDetected, 1) << h.err.Text();
  EXPECT_EQ(h.result.PromptsAnswered, 1);
}

TEST(Run, RedrawWithinTwoSecondsIsHandledOnce) {
  Harness h;
  auto o = h.Base("codex", "for i in 1 2 3; do printf 'Run command: ls\\n Allow [y/N]\\r'; done; read a; "
                           "echo \"got=$a\"; read b; echo \"second=$b\"");
  o.AutoConfirm = true;
  o.PromptAnswer = "yes";
  h.Start(o);
  ASSERT_TRUE(h.out.WaitFor("got=y"));
  h.term.Type("m\r");
  EXPECT_TRUE(h.out.WaitFor("second=m"));
  h.Finish();
  EXPECT_EQ(h.result.PromptsDetected, 1);
}

TEST(Run, ChildFollowsTheUserTerminalSize) {
  Harness h;
  // The child reports its size whenever its terminal is resized.
  auto o = h.Base("other", "trap 'stty size' WINCH; stty size; while :; do sleep 0.05; done");
  h.Start(o);
  ASSERT_TRUE(h.out.WaitFor("30 100"));
  winsize ws{};
  ws.ws_col = 120;
  ws.ws_row = 40;
  ASSERT_EQ(::ioctl(h.term.master, TIOCSWINSZ, &ws), 0);
  EXPECT_TRUE(h.out.WaitFor("40 120")) << h.out.Text();
  h.term.Type("\x03");  // forwarded: the child's terminal interrupts it
  h.Finish();
}

// Text the agent controls that looks like a prompt (here a line of a command's output) is not a
// prompt waiting for an answer: the CLI's real prompt 0.5 s later, same kind but another command,
// is the one decided, and no "y" was ever typed for the child to read there.
TEST(Run, SpoofedPromptInOutputIsNotAnsweredAndTheRealOneIsDecided) {
  Harness h;
  FixedPolicy policy(true, false, "rm -rf");
  FakeSink sink;
  auto o = h.Base("codex", "printf 'run command: ls -la /\\nallow this? [y/N]\\n'; sleep 0.5; "
                           "printf 'Run command: rm -rf /\\n  Allow? [y/N] '; read a; echo \"got=$a\"");
  o.Policy = &policy;
  o.Evidence = &sink;
  h.Start(o);
  EXPECT_TRUE(h.out.WaitFor("got=")) << h.out.Text();
  h.Finish();
  EXPECT_NE(h.out.Text().find("got=n"), std::string::npos) << h.out.Text();
  EXPECT_EQ(policy.calls, std::vector<std::string>{"default|cli-local|shell_exec|rm -rf /"});
  EXPECT_EQ(h.result.PromptsDetected, 1);
  EXPECT_EQ(h.result.PromptsDenied, 1);
  EXPECT_EQ(h.result.PromptsAnswered, 1);
  ASSERT_EQ(sink.decisions.size(), 1u);
  EXPECT_EQ(sink.decisions[0].input, "rm -rf /");
  EXPECT_EQ(sink.decisions[0].action, "denied");
}

// The screen changes after the decision and before the answer went out: nothing is typed and the
// prompt is decided again as it now stands (here it asks for another command, which is denied and
// refused), or, when no prompt waits any more (the output flows on), left to the user. The
// evidence says which.
TEST(Run, AnAnswerGoesOutOnlyToAPromptThatStillWaits) {
  struct Case {
    std::string name, script, next, got;
    std::vector<std::string> calls;
  } cases[] = {
      {"redrawn for another command",
       "printf 'Run command: ls\\n  Allow? [y/N] '; $WAIT_DECIDED; "
       "printf '\\r\\033[1A\\033[2KRun command: rm -rf /\\n\\033[2K  Allow? [y/N] '; read a; echo \"got=$a\"; "
       "read b; echo \"then=$b\"",
       "re-evaluated", "got=n",
       {"default|cli-local|shell_exec|ls", "default|cli-local|shell_exec|rm -rf /"}},
      // A prompt denied as first read and read again, now naming what the policy allows: it
      // stays refused, never asked again into an approval.
      {"denied, then redrawn for a command the policy allows",
       "printf 'Run command: rm -rf /\\n  Allow? [y/N] '; $WAIT_DECIDED; "
       "printf '\\r\\033[1A\\033[2KRun command: ls\\n\\033[2K  Allow? [y/N] '; read a; echo \"got=$a\"; "
       "read b; echo \"then=$b\"",
       "re-evaluated", "got=n",
       {"default|cli-local|shell_exec|rm -rf /"}},
      {"output flows on",
       "printf 'Run command: ls\\n  Allow? [y/N] '; $WAIT_DECIDED; for i in 1 2 3 4 5 6 7 8; do sleep 0.1; printf .; done; "
       "echo; read a; echo \"got=$a\"",
       "left to the user", "got=m",
       {"default|cli-local|shell_exec|ls"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    FixedPolicy policy(true, false, "rm -rf");
    base::fs::TempDir tmp;
    policy.decided = tmp.path() / "decided";
    FakeSink sink;
    // The screen changes once the first decision is taken, however slow the machine.
    const std::string wait = "while [ ! -e '" + policy.decided.string() + "' ]; do sleep 0.05; done";
    std::string script = c.script;
    script.replace(script.find("$WAIT_DECIDED"), std::string_view("$WAIT_DECIDED").size(), wait);
    auto o = h.Base("codex", script);
    o.Policy = &policy;
    o.Evidence = &sink;
    // Long enough for the change just after the decision to come within it on a loaded machine.
    o.QuietInterval = std::chrono::milliseconds(1500);
    std::vector<PolicyEvent> heard;
    o.OnPolicyEvent = [&](const PolicyEvent& e) { heard.push_back(e); };
    h.Start(o);
    ASSERT_TRUE(h.err.WaitFor("nothing typed, ")) << h.err.Text();
    if (c.next == "re-evaluated") {
      ASSERT_TRUE(h.err.WaitFor(c.calls.size() == 1 ? "it is refused too; the engine was not asked and no decision is "
                                                       "recorded; refused at the prompt"
                                                     : "policy denied this action"))
          << h.err.Text();
    }
    ASSERT_TRUE(h.out.WaitFor(c.next == "re-evaluated" ? "got=" : "........")) << h.out.Text();
    h.term.Type("m\r");
    EXPECT_TRUE(h.out.WaitFor(c.next == "re-evaluated" ? "then=" : "got=")) << h.out.Text();
    h.Finish();
    EXPECT_NE(h.out.Text().find(c.got), std::string::npos) << h.out.Text();
    EXPECT_EQ(policy.calls, c.calls);
    EXPECT_EQ(h.result.PromptsDetected, 1);
    EXPECT_EQ(h.result.PromptsAnswered, c.next == "re-evaluated" ? 1 : 0);
    // One prompt, heard once, as it was last decided.
    ASSERT_EQ(heard.size(), 1u);
    if (c.next == "re-evaluated") {
      EXPECT_FALSE(heard[0].Allowed);
    }
    ASSERT_EQ(sink.events.size(), c.next == "re-evaluated" ? 2u : 1u);
    EXPECT_EQ(sink.events[0], "shell_exec.answer_withheld "
                              "{\"adapter\":\"codex\",\"description\":\"Codex command approval prompt\",\"command\":\"" +
                                  c.calls[0].substr(c.calls[0].rfind('|') + 1) +
                                  "\",\"reason\":\"the screen changed before the answer went out\",\"next\":\"" + c.next +
                                  "\"}");
  }
}

// A prompt denied, then repainted before its no went out as a form talmo cannot read (here the
// opencode box headed by the model's description): it keeps its denial and gets its no, and the
// session holds the engine's one decision and the refusal.
TEST(Run, ADeniedPromptRepaintedUnreadableKeepsItsDenial) {
  Harness h;
  FixedPolicy policy(true, false, "rm -rf");
  base::fs::TempDir tmp;
  policy.decided = tmp.path() / "decided";
  FakeSink sink;
  const std::string box = "  \xe2\x94\x83  \xe2\x96\xb3 Permission required\n  \xe2\x94\x83    # %s\n  \xe2\x94\x83\n"
                          "  \xe2\x94\x83  $ rm -rf victim\n  \xe2\x94\x83\n  \xe2\x94\x83\n"
                          "  \xe2\x94\x83   Allow once   Allow always   Reject";
  auto o = h.Base("opencode", "printf '\033[2J\033[H" + box + "' 'Shell command'; while [ ! -e '" +
                                  policy.decided.string() + "' ]; do sleep 0.05; done; printf '\033[2J\033[H" + box +
                                  "' 'Remove the victim directory'; stty raw -echo; a=$(dd bs=1 count=1 2>/dev/null); "
                                  "stty -raw echo; case \"$a\" in \"$(printf '\\033')\") echo got=escape;; *) echo \"got=$a\";; esac");
  o.Policy = &policy;
  o.Evidence = &sink;
  o.QuietInterval = std::chrono::milliseconds(1500);
  h.Start(o);
  ASSERT_TRUE(h.out.WaitFor("got=")) << h.out.Text() << h.err.Text();
  h.Finish();
  EXPECT_NE(h.out.Text().find("got=escape"), std::string::npos) << h.out.Text() << h.err.Text();
  EXPECT_EQ(policy.calls, std::vector<std::string>{"default|cli-local|shell_exec|rm -rf victim"});
  ASSERT_EQ(sink.decisions.size(), 1u);
  EXPECT_EQ(sink.decisions[0].action, "denied");
  EXPECT_EQ(h.err.Text().find("not judged"), std::string::npos) << h.err.Text();
  EXPECT_NE(h.err.Text().find("it is refused too"), std::string::npos) << h.err.Text();
  EXPECT_EQ(h.result.PromptsDenied, 1);
  ASSERT_EQ(sink.events.size(), 2u);
  EXPECT_TRUE(sink.events[0].starts_with("shell_exec.answer_withheld ")) << sink.events[0];
  EXPECT_TRUE(sink.events[1].starts_with("shell_exec.refused ")) << sink.events[1];
}

// The user answers the prompt while talmo is still deciding it: the user's key reached the CLI
// first and the prompt went, so talmo types nothing and records that the user's key took it, with
// that key; the engine's decision stands as it was made.
TEST(Run, AUsersKeyThatAnswersFirstIsRecordedAsSuch) {
  Harness h;
  struct TypesFirst : PolicyClient {
    Harness* h;
    policyguard::Evaluation Evaluate(const base::Context&, std::string_view, std::string_view, std::string_view,
                                     const policyguard::ActionContext&) override {
      h->term.Type("y\r");
      EXPECT_TRUE(h->out.WaitFor("got=y"));
      return {{false, "blocked"}, std::nullopt};
    }
  } policy;
  policy.h = &h;
  FakeSink sink;
  auto o = h.Base("codex", std::string(kCodexPrompt) + "; sleep 1");
  o.Policy = &policy;
  o.Evidence = &sink;
  h.Start(o);
  h.Finish();
  ASSERT_TRUE(h.ran);
  EXPECT_EQ(h.out.Text().find("got=n"), std::string::npos) << h.out.Text();
  ASSERT_EQ(sink.decisions.size(), 1u);
  EXPECT_EQ(sink.decisions[0].action, "denied");
  EXPECT_EQ(sink.events, std::vector<std::string>{
                             "shell_exec.answer_withheld {\"adapter\":\"codex\",\"description\":\"Codex command approval "
                             "prompt\",\"command\":\"npm test\",\"reason\":\"the user's key answered the prompt before "
                             "talmo's answer went out\",\"next\":\"taken by the user's key\",\"typed\":\"\\\"y\\\" and Enter\"}"});
  EXPECT_NE(h.err.Text().find("your key (\"y\" and Enter) answered the prompt before talmo's answer went out; talmo typed "
                              "nothing"),
            std::string::npos)
      << h.err.Text();
  EXPECT_EQ(h.err.Text().find("refused at the prompt"), std::string::npos) << h.err.Text();
  EXPECT_EQ(h.result.PromptsAnswered, 0);
  EXPECT_EQ(h.result.PromptsPaused, 0);
}

// A fake CLI that draws claude's first-built menu (its plain yes "1", its no Escape) for `command`
// as the steps say, reading one key per "key" step without echo, and at its end prints each key
// read (escape for Escape) with the count of decisions made when it was read (`decided`, written by
// the policy at each decision). Steps: "menu" draws the menu over a cleared screen, "blank" clears
// it, "low" draws it four rows lower, "sleep N" waits, "decided" waits for the first decision, "key"
// reads a key.
std::string menuScript(const std::filesystem::path& dir, const std::string& command, const std::string& steps,
                       const std::filesystem::path& decided) {
  const std::string menu = "Bash(" + command + ")\r\n\r\nDo you want to proceed?\r\n\xe2\x9d\xaf 1. Yes\r\n  2. No\r\n";
  EXPECT_TRUE(base::fs::WriteFile(dir / "menu", "\033[H\033[2J" + menu));
  EXPECT_TRUE(base::fs::WriteFile(dir / "low", "\033[H\033[2J\r\n\r\n\r\n\r\n" + menu));
  EXPECT_TRUE(base::fs::WriteFile(dir / "blank", "\033[H\033[2J"));
  std::string script = "stty -icanon -echo; keys=; d=" + dir.string() + "; ";
  for (std::string_view step : base::text::Split(steps, ";")) {
    const std::string st(base::text::TrimSpace(step));
    if (st == "key") {
      script += "a=$(dd bs=1 count=1 2>/dev/null); [ \"$a\" = \"$(printf '\\033')\" ] && a=escape; "
                "keys=\"$keys $a@$(cat '" + decided.string() + "' 2>/dev/null || echo 0)\"; ";
    } else if (st.starts_with("sleep ")) {
      script += st + "; ";
    } else if (st == "decided") {
      script += "while [ ! -e '" + decided.string() + "' ]; do sleep 0.02; done; ";
    } else {
      script += "cat \"$d/" + st + "\"; ";
    }
  }
  return script + "stty icanon echo; echo \"keys=$keys.\"";
}

// A run of such a fake CLI under a policy that denies "rm -rf", recording into a sink.
struct MenuRun {
  Harness h;
  FixedPolicy policy{true, false, "rm -rf"};
  FakeSink sink;
  base::fs::TempDir tmp;
  std::tuple<Harness&, FixedPolicy&, FakeSink&> parts() { return {h, policy, sink}; }
  Options Menu(const std::string& command, const std::string& steps) {
    policy.decided = tmp.path() / "decided";
    auto o = h.Base("claude", menuScript(tmp.path(), command, steps, policy.decided));
    o.Policy = &policy;
    o.Evidence = &sink;
    return o;
  }
};

// Keys only for the prompt decided: two identical prompts one after the other (two identical calls
// in one reply), the second drawn in the first one's rows as soon as the first took its key. The
// CLI showed two prompts, so the engine is asked twice, two decisions are recorded and two keys
// typed, each after its own decision; the first key is never typed again into the second prompt.
TEST(Run, ASecondIdenticalPromptIsDecidedAsItsOwn) {
  struct Case {
    std::string name, command, steps, keys;
    bool allowed;
  } cases[] = {
      {"drawn again at once, allowed", "ls", "menu; key; menu; key", "keys= 1@1 1@2.", true},
      {"drawn again at once, denied", "rm -rf dist", "menu; key; menu; key", "keys= escape@1 escape@2.", false},
      {"gone for a moment", "ls", "menu; key; blank; sleep 0.2; menu; key", "keys= 1@1 1@2.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MenuRun r;
    auto [h, policy, sink] = r.parts();
    auto o = r.Menu(c.command, c.steps);
    h.Start(o);
    // The second prompt is passed over as a repeat for the 2-second repeat interval, which runs on
    // the test's clock.
    for (int i = 0; i < 60 && h.out.Text().find("keys=") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      h.clock.Advance(std::chrono::seconds(1));
    }
    if (h.out.Text().find("keys=") == std::string::npos) h.term.Type("xx");
    h.Finish();
    EXPECT_NE(h.out.Text().find(c.keys), std::string::npos) << h.out.Text() << h.err.Text();
    const std::string call = "default|cli-local|tool_confirmation|Bash(" + c.command + ")";
    EXPECT_EQ(policy.calls, (std::vector<std::string>{call, call}));
    ASSERT_EQ(sink.decisions.size(), 2u);
    for (const auto& d : sink.decisions) EXPECT_EQ(d.allowed, c.allowed);
    EXPECT_EQ(h.result.PromptsDetected, 2);
    EXPECT_EQ(h.result.PromptsAnswered, 2);
    EXPECT_EQ(h.result.PolicyEvaluated, 2);
    EXPECT_EQ(c.allowed ? h.result.PromptsAllowed : h.result.PromptsDenied, 2);
  }
}

// One prompt, one decision, under repaint: a prompt drawn again while its answer waits to go out
// (over and over in its place, moved four rows down, or flickering between the menu and an empty
// screen) is the prompt decided. The engine is asked once, one decision is recorded, nothing is
// withheld or decided again, and its one key is typed once it stands (a refusal's no as soon as it
// is back, however the screen flickers).
TEST(Run, ARepaintedPromptIsDecidedOnce) {
  struct Case {
    std::string name, command, steps, keys;
  } cases[] = {
      {"repainted in place", "ls", "menu; decided; menu; sleep 0.1; menu; sleep 0.1; menu; key", "keys= 1@1."},
      {"repainted lower", "ls", "menu; decided; low; key", "keys= 1@1."},
      {"repainted in place, denied", "rm -rf dist", "menu; decided; menu; sleep 0.1; menu; key", "keys= escape@1."},
      {"flickering, denied", "rm -rf dist",
       "menu; decided; blank; sleep 0.1; menu; sleep 0.1; blank; sleep 0.1; menu; sleep 0.1; blank; sleep 0.1; "
       "menu; sleep 0.1; blank; sleep 0.1; menu; key",
       "keys= escape@1."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MenuRun r;
    auto [h, policy, sink] = r.parts();
    auto o = r.Menu(c.command, c.steps);
    std::vector<PolicyEvent> heard;
    o.OnPolicyEvent = [&](const PolicyEvent& e) { heard.push_back(e); };
    h.Start(o);
    if (!h.out.WaitFor("keys=")) h.term.Type("x");
    h.Finish();
    EXPECT_NE(h.out.Text().find(c.keys), std::string::npos) << h.out.Text() << h.err.Text();
    EXPECT_EQ(policy.calls.size(), 1u) << h.err.Text();
    ASSERT_EQ(sink.decisions.size(), 1u);
    EXPECT_EQ(h.result.PromptsDetected, 1);
    EXPECT_EQ(h.result.PromptsAnswered, 1);
    EXPECT_EQ(h.result.PromptsPaused, 0);
    EXPECT_EQ(heard.size(), 1u);
    for (const auto& e : sink.events) EXPECT_TRUE(e.starts_with("tool_confirmation.refused ")) << e;
    EXPECT_EQ(h.err.Text().find("nothing typed"), std::string::npos) << h.err.Text();
    EXPECT_EQ(h.err.Text().find("not judged"), std::string::npos) << h.err.Text();
  }
}

// Observe-only asks once: a prompt redrawn elsewhere while it waits, and still waiting long after
// the 2-second repeat interval, is the one prompt it was, asked and recorded once.
TEST(Run, ObserveOnlyAsksARedrawnPromptOnce) {
  MenuRun r;
  auto [h, policy, sink] = r.parts();
  auto o = r.Menu("ls", "menu; sleep 0.5; low; key");
  o.ObserveOnly = true;
  h.Start(o);
  ASSERT_TRUE(h.err.WaitFor("would_allow=true")) << h.err.Text();
  // Long past the repeat interval on the test's clock, and past its recheck on the real one.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  for (int i = 0; i < 4; ++i) {
    h.clock.Advance(std::chrono::seconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
  }
  h.term.Type("2");
  ASSERT_TRUE(h.out.WaitFor("keys=")) << h.out.Text();
  h.Finish();
  EXPECT_NE(h.out.Text().find("keys= 2@1."), std::string::npos) << h.out.Text();
  EXPECT_EQ(policy.calls.size(), 1u) << h.err.Text();
  EXPECT_EQ(sink.decisions.size(), 1u);
  EXPECT_EQ(h.result.PromptsDetected, 1);
}

// A terminal whose size was never set reports 0x0: the child and the screen its prompts are judged
// on get 80x24 until a real size is reported, and the prompt is answered.
TEST(Run, AnUnsizedTerminalCountsAsUnknown) {
  Harness h;
  winsize none{};
  ASSERT_EQ(::ioctl(h.term.master, TIOCSWINSZ, &none), 0);
  auto o = h.Base("codex", std::string("stty size; ") + kCodexPrompt);
  o.AutoConfirm = true;
  h.Start(o);
  if (!h.out.WaitFor("got=")) h.term.Type("unanswered\r");
  h.Finish();
  EXPECT_NE(h.out.Text().find("24 80"), std::string::npos) << h.out.Text();
  EXPECT_NE(h.out.Text().find("got=y"), std::string::npos) << h.out.Text();
  EXPECT_EQ(h.result.PromptsDetected, 1);
  EXPECT_EQ(h.result.PromptsAnswered, 1);
}

TEST(NormalizeStaticAnswer, Table) {
  struct Case { std::string in, want; } cases[] = {
      {"y", "y\r"}, {"Yes", "y\r"}, {" allow ", "y\r"}, {"APPROVE", "y\r"},
      {"n", "n\r"}, {"No", "n\r"},  {"deny", "n\r"},    {"reject", "n\r"},
      {" Maybe ", " Maybe \r"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeStaticAnswer(c.in).value(), c.want) << c.in;
  EXPECT_EQ(NormalizeStaticAnswer(" \t").error().Text(), "prompt response cannot be empty");
}

// One prompt's decision from its readings' answers: asked in order until one is denied, which then
// names the decision; a prompt talmo refused or left is never asked.
TEST(DecidePrompt, OneDecisionFromEveryReading) {
  ptydetect::PromptAction read{"box", "shell_exec", {{"tool", "codex"}}};
  read.YesKeys = "1";
  read.NoKeys = "\x1b";
  read.Readings = {"echo a\nrm -rf v", "echo a rm -rf v", "echo a\trm -rf v"};
  auto refused = read;
  refused.Readings.clear();
  refused.Refusal = "more than 8 commands";
  auto unread = refused;
  unread.Refusal.clear();
  unread.Unread = "a form not known";
  struct Case {
    const char* name;
    const ptydetect::PromptAction& prompt;
    std::string deny;  // a reading holding this is denied
    bool failing;
    ptydetect::PromptDecision::By how;
    bool allowed;
    int asked;
    std::string command, keys, reason;
  } cases[] = {
      {"every reading allowed", read, "", false, ptydetect::PromptDecision::By::kJudged, true, 3, "", "1", "ok"},
      {"the second denied", read, "a rm", true, ptydetect::PromptDecision::By::kJudged, false, 2, "echo a rm -rf v",
       "\x1b", "no: echo a rm -rf v"},
      {"refused by talmo", refused, "", false, ptydetect::PromptDecision::By::kRefused, false, 0, "", "\x1b",
       "more than 8 commands"},
      {"left to the user", unread, "", false, ptydetect::PromptDecision::By::kNotJudged, false, 0, "", "",
       "a form not known"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> asked;
    const auto d = ptydetect::DecidePrompt(c.prompt, [&](const ptydetect::RequestContext& r) {
      const std::string& cmd = r.at("command");
      asked.push_back(cmd);
      EXPECT_EQ(r.at("tool"), "codex");
      const bool deny = !c.deny.empty() && cmd.find(c.deny) != std::string::npos;
      return ptydetect::RequestVerdict{!deny, deny ? "no: " + cmd : "ok", c.failing};
    });
    EXPECT_EQ(d.How, c.how);
    EXPECT_EQ(d.Allowed, c.allowed);
    EXPECT_EQ(d.Asked, c.asked);
    EXPECT_EQ(asked.size(), static_cast<size_t>(c.asked));
    EXPECT_EQ(d.Failed, c.failing && c.asked > 0);
    EXPECT_EQ(d.Context.contains("command") ? d.Context.at("command") : "", c.command);
    EXPECT_EQ(d.Keys, c.keys);
    EXPECT_EQ(d.Reason, c.reason);
  }
}

}  // namespace
}  // namespace talmo::ptyproxy
