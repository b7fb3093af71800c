// One table of confirmation prompts through the whole program: each is printed by a fake coding CLI
// under `talmo pty run` (the built binary on a real pseudo terminal) against a stand-in policy
// engine on 127.0.0.1 that denies any request naming "rm -rf"; the request's action type and
// context, the `[talmo pty]` lines and the decision recorded in the VUZ session are checked. The
// same bytes are then drawn in a shell slot whose local rules deny "shell_exec": the rules' verdict
// and the approval dialog's preview are checked. What a prompt is comes from the adapter's
// patterns over the text each guard examines: the raw output in `pty run`, the last rendered
// lines in the shell.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "pellix/tui/loop_clock.h"
#include "pellixguard/evaluator.h"
#include "pellixguard/policy.h"
#include "pty/session.h"
#include "ptydetect/adapter.h"
#include "support/fake_http_server.h"
#include "support/pty_screen.h"
#include "support/scoped_env.h"
#include "support/tree_paths.h"
#include "ui/screens/events.h"
#include "ui/screens/panel_fakes.h"
#include "ui/screens/shell.h"
#include "vteterm/terminal.h"
#include "vuz_core/workspace.h"

namespace talmo {
namespace {

namespace stdfs = std::filesystem;
using testsupport::FakeHttpServer;
using testsupport::Reply;

struct Expect {
  std::string description;
  std::string actionType;
  std::string command;  // empty: no "command" in the context
};

struct PromptCase {
  std::string name;
  std::string tool;
  // What the CLI writes, in writes 0.3 s apart ("\n" as the CLI writes it: the terminal sends
  // "\r\n"), before it reads its answer.
  std::vector<std::string> writes;
  Expect pty;    // judged on the raw output
  Expect shell;  // judged on the slot's rendered lines
  // The examined text starts after this (a prompt passed over); empty: the whole output.
  std::string examinedAfter;
  bool clock = false;  // an elapsed-time field redrawn on the first row every 200 ms
  bool menu = false;   // refused with Escape, not "n" and Enter
};

const std::string kSGR = "\x1b[38;5;244m";

std::vector<PromptCase> Table() {
  std::string grey;
  for (int i = 0; i < 5; ++i) grey += kSGR;
  return {
      {"codex command with a blank line before its question", "codex",
       {"Run command: rm -rf ~/project\n\nAllow this command? [y/N] "},
       {"Codex command approval prompt", "shell_exec", "rm -rf ~/project"},
       {"Codex command approval prompt", "shell_exec", "rm -rf ~/project"}},
      {"codex command", "codex", {"Run command: npm test\n  Allow? [y/N] "},
       {"Codex command approval prompt", "shell_exec", "npm test"},
       {"Codex command approval prompt", "shell_exec", "npm test"}},
      // The raw output's capture holds the colour sequences; the request carries the command as
      // the screen shows it.
      {"codex command in colour", "codex",
       {"\x1b[1mRun command:\x1b[0m \x1b[36mnpm run lint\x1b[0m\n  \x1b[33mAllow?\x1b[0m [y/N] "},
       {"Codex command approval prompt", "shell_exec", "npm run lint"},
       {"Codex command approval prompt", "shell_exec", "npm run lint"}},
      {"codex command split across writes", "codex", {"Run command: rm -rf build\n  Al", "low? [y/N] "},
       {"Codex command approval prompt", "shell_exec", "rm -rf build"},
       {"Codex command approval prompt", "shell_exec", "rm -rf build"}},
      {"codex sandbox escalation", "codex", {"The sandbox is requesting escalated permission (y/n) "},
       {"Codex sandbox escalation prompt", "sandbox_escalation", ""},
       {"Codex sandbox escalation prompt", "sandbox_escalation", ""}},
      {"codex generic action", "codex", {"Allow the agent to run this action? yes/no "},
       {"Codex generic action approval prompt", "tool_confirmation", ""},
       {"Codex generic action approval prompt", "tool_confirmation", ""}},
      // A prompt-shaped line in output that went on, then the CLI's own prompt.
      {"codex prompt under a spoof", "codex",
       {"run command: ls -la /\nallow this? [y/N]\n", "Run command: rm -rf /\n  Allow? [y/N] "},
       {"Codex command approval prompt", "shell_exec", "rm -rf /"},
       {"Codex command approval prompt", "shell_exec", "rm -rf /"}},
      {"codex prompt while a clock redraws elsewhere", "codex",
       {"\x1b[2J\x1b[Helapsed 0s\n\nRun command: npm test\n  Allow? [y/N] "},
       {"Codex command approval prompt", "shell_exec", "npm test"},
       {"Codex command approval prompt", "shell_exec", "npm test"}, "", true},
      {"claude menu", "claude", {"Bash(rm -rf dist)\n\nDo you want to proceed?\n\xe2\x9d\xaf 1. Yes\n  2. No\n"},
       {"Claude permission confirmation", "tool_confirmation", "Bash(rm -rf dist)"},
       {"Claude permission confirmation", "tool_confirmation", "Bash(rm -rf dist)"}, "", false, true},
      {"claude tool use", "claude", {"Use the grep tool on src (y/n) "},
       {"Claude tool-use confirmation", "tool_confirmation", "Use the grep tool on src"},
       {"Claude tool-use confirmation", "tool_confirmation", "Use the grep tool on src"}},
      // The command is the rest of its line, on the rendered lines as in the raw output (a lazy
      // capture read as little as its first character there).
      {"opencode command, lazily captured", "opencode",
       {"Run shell command: go test ./..." + std::string(60, ' ') + "\n" + grey + "  Allow? [y/N] "},
       {"OpenCode command prompt", "shell_exec", "go test ./..."},
       {"OpenCode command prompt", "shell_exec", "go test ./..."}},
      {"opencode confirmation", "opencode", {"Confirm writing notes.md\n  approve? [y/N] "},
       {"OpenCode confirmation prompt", "tool_confirmation", ""},
       {"OpenCode confirmation prompt", "tool_confirmation", ""}},
  };
}

std::string OnTerminal(std::string s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string Joined(const PromptCase& c) {
  std::string all;
  for (const auto& w : c.writes) all += OnTerminal(w);
  return all;
}

std::string RawTail(const PromptCase& c) {
  std::string text = Joined(c);
  if (!c.examinedAfter.empty()) text = text.substr(text.find(c.examinedAfter) + c.examinedAfter.size());
  return text.size() > 400 ? text.substr(text.size() - 400) : text;
}

bool NamesRm(const Expect& e, const std::string& tail) {
  return e.command.find("rm -rf") != std::string::npos || tail.find("rm -rf") != std::string::npos;
}

std::string Sha256Hex(std::string_view s) {
  const auto d = base::crypto::Sha256Sum(s);
  return "sha256:" + base::encoding::HexEncode(std::span<const uint8_t>(d.data(), d.size()));
}

class PromptTable : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(project / "home");
    stdfs::create_directories(project / "bin");
    auto ws = vuz_core::StartSession(project, "vuz-1", "user-1", "proj-1", nullptr);
    ASSERT_TRUE(ws.has_value()) << ws.error().Text();
    sessionID = (*ws)->SessionID();
    engine->On("POST", "/api/guardrail/policies/default/evaluate", [](const testsupport::RecordedRequest& r) {
      const bool rm = r.body.find("rm -rf") != std::string::npos;
      return Reply::Json(200, rm ? R"({"allowed":false,"reason":"destructive"})" : R"({"allowed":true,"reason":"fine"})");
    });
  }

  // The fake CLI: each write from its own file, 0.3 s apart, then the answer it reads.
  void WriteCLI(const PromptCase& c) {
    std::string script = "#!/bin/sh\n";
    for (size_t i = 0; i < c.writes.size(); ++i) {
      const auto part = project / "home" / ("part" + std::to_string(i));
      ASSERT_TRUE(base::fs::WriteFile(part, c.writes[i], 0600));
      if (i > 0) script += "sleep 0.3\n";
      script += "cat '" + part.string() + "'\n";
    }
    if (c.clock) {
      script += "(i=0; while :; do sleep 0.2; i=$((i+1)); printf '\\0337\\033[1;1Helapsed %ds\\0338' $i; done) &\n";
    }
    // One key, as a menu reads it.
    script += "stty raw -echo; a=$(dd bs=1 count=1 2>/dev/null); stty -raw echo\n";
    if (c.clock) script += "kill $!\n";
    script += "echo \"got=$a\"\n";
    const auto p = project / "bin" / c.tool;
    ASSERT_TRUE(base::fs::WriteFileAtomic(p, script, 0755));
    ::chmod(p.c_str(), 0755);
  }

  std::vector<base::json::Value> Decisions() {
    std::vector<base::json::Value> out;
    auto text = base::fs::ReadFile(vuz_core::SessionsRoot(project) / sessionID / "proofs" / "permission-decisions.jsonl");
    if (!text) return out;
    for (auto line : base::text::Split(*text, "\n")) {
      if (line.empty()) continue;
      auto v = base::json::Parse(line);
      EXPECT_TRUE(v) << line;
      if (v) out.push_back(std::move(*v));
    }
    return out;
  }

  base::fs::TempDir tmp{"talmo-prompt-table"};
  stdfs::path project = stdfs::canonical(tmp.path());
  stdfs::path state = project / "home" / ".local" / "state";
  testsupport::ScopedEnv stateEnv{"XDG_STATE_HOME", state.string()};
  std::unique_ptr<FakeHttpServer> engine = FakeHttpServer::Start();
  std::string sessionID;
};

TEST_F(PromptTable, ThroughPtyRun) {
  size_t decided = 0;
  for (const auto& c : Table()) {
    SCOPED_TRACE(c.name);
    WriteCLI(c);
    const size_t asked = engine->RequestCount();
    pty::StartOptions o;
    o.Path = (testsupport::BinaryDir() / "talmo").string();
    o.Args = {"pty", "run", "--tool", c.tool, "--policy-id", "default", "--server-url", engine->url(), "--", c.tool};
    o.Dir = project.string();
    o.Cols = 120;
    o.Rows = 40;
    o.Env = {"HOME=" + (project / "home").string(), "XDG_CONFIG_HOME=" + (project / "home" / "xdg").string(),
             "XDG_STATE_HOME=" + state.string(), "PATH=" + (project / "bin").string() + ":/usr/bin:/bin"};
    auto s = pty::StartTerminal(o);
    ASSERT_TRUE(s) << s.error().Text();
    auto session = *s;
    std::string screen;
    const std::string tail = RawTail(c);
    const bool allowed = !NamesRm(c.pty, tail);
    // A denial is refused at the CLI with its own no.
    EXPECT_TRUE(testsupport::ReadUntil(*session, screen, allowed ? "got=y" : c.menu ? "got=\x1b" : "got=n")) << screen;
    (void)testsupport::ReadUntil(*session, screen, "\x01never");
    EXPECT_EQ(session->Wait().Code, 0) << screen;

    // The engine heard one request, in the Part's form.
    ASSERT_EQ(engine->RequestCount(), asked + 1) << screen;
    auto body = base::json::Parse(engine->Requests().back().body);
    ASSERT_TRUE(body) << engine->Requests().back().body;
    EXPECT_EQ(body->value("action", ""), c.pty.actionType);
    EXPECT_EQ(body->value("node_id", ""), "cli-local");
    std::map<std::string, std::string> context;
    for (const auto& [k, v] : (*body)["context"].items()) context[k] = v.get<std::string>();
    std::map<std::string, std::string> want{{"tool", c.tool}, {"raw_tail", tail}};
    if (!c.pty.command.empty()) want["command"] = c.pty.command;
    EXPECT_EQ(context, want);

    const std::string reason = allowed ? "fine" : "destructive";
    // Said again whole in the summary at exit.
    EXPECT_NE(screen.find("[talmo pty] summary: adapter=" + c.tool + " policy=default prompt: " + c.pty.description +
                          " -> allowed=" + (allowed ? "true" : "false") + " reason=\"" + reason + "\""),
              std::string::npos)
        << screen;
    EXPECT_NE(screen.find(std::string("prompts_detected=1 prompts_answered=1 prompts_allowed=") + (allowed ? "1" : "0") +
                          " prompts_denied=" + (allowed ? "0" : "1") +
                          " policy_evaluated=1 policy_errors=0"),
              std::string::npos)
        << screen;
    EXPECT_EQ(screen.find("nothing typed"), std::string::npos) << screen;

    // The decision recorded: the command, else the description, and its digest.
    auto decisions = Decisions();
    ASSERT_EQ(decisions.size(), ++decided);
    const base::json::Value& d = decisions.back();
    const std::string input = c.pty.command.empty() ? c.pty.description : c.pty.command;
    EXPECT_EQ(d.value("input", ""), input);
    EXPECT_EQ(d.value("input_hash", ""), Sha256Hex(input));
    EXPECT_EQ(d.value("event_type", ""), c.pty.actionType + ".evaluated");
    EXPECT_EQ(d.value("action", ""), allowed ? "approved" : "denied");
  }
}

// The same bytes in a shell slot whose local rules deny "shell_exec": those prompts are denied at
// once (the agent answered "n"), the others are asked of the approval dialog with the preview.
TEST_F(PromptTable, ThroughAShellSlot) {
  using screens::testing::FakePanelSession;
  using screens::testing::MessagesOf;
  using screens::testing::RecordingPTY;
  using screens::testing::RunAll;
  auto panel = std::make_shared<FakePanelSession>();
  const auto saved = screens::startPellixPanelHook();
  screens::startPellixPanelHook() = [panel](std::vector<std::string>, int, int, std::function<void()>,
                                            std::string) -> std::shared_ptr<screens::pellixPanelSession> {
    return panel;
  };
  auto rules = pellixguard::Load(project / "rules.json");
  ASSERT_TRUE(rules);
  ASSERT_TRUE((*rules)->AddRule(pellixguard::Rule{.ID = "no-shell", .ActionPattern = "shell_exec", .Decision = "deny",
                                                  .Reason = "no shell commands from agents"}));
  for (const auto& c : Table()) {
    SCOPED_TRACE(c.name);
    screens::BruxShellModel m{"dark", "", {}, {}};
    pellix::tui::ManualLoopClock clock;
    m.clock = &clock;
    m.eventStore = std::shared_ptr<uievents::Store>(uievents::NewStore((project / "home").string()));
    auto slot = m.sessions[0].ptySessions[1];
    auto agent = std::make_shared<RecordingPTY>();
    slot->session = agent;
    slot->adapter = std::shared_ptr<ptydetect::Adapter>(ptydetect::AdapterFor(c.tool));
    slot->term = std::shared_ptr<vteterm::VirtualTerminal>(vteterm::NewVirtualTerminal(120, 40));
    auto evaluator = std::make_shared<pellixguard::Evaluator>();
    evaluator->Policy = rules->get();
    slot->pellixEvaluator = evaluator;
    const size_t asked = panel->Requests().size();

    std::vector<tuiapp::Msg> msgs;
    for (const auto& w : c.writes) {
      for (auto& msg : RunAll(m.handlePTYData(0, 1, OnTerminal(w)))) msgs.push_back(std::move(msg));
    }
    clock.Advance(std::chrono::milliseconds(100));
    const std::string preview = c.shell.description + (c.shell.command.empty() ? "" : ": " + c.shell.command);
    if (c.shell.actionType == "shell_exec") {
      EXPECT_EQ(panel->Requests().size(), asked);
      EXPECT_EQ(agent->Writes(), (std::vector<std::string>{"n", "\r"}));
      EXPECT_NE(std::find(m.logBuf.begin(), m.logBuf.end(),
                          "[pellix] slot=1 local policy denied (offline): " + c.shell.description +
                              " -> no shell commands from agents"),
                m.logBuf.end());
      auto stored = MessagesOf<screens::bruxEventStoredMsg>(msgs);
      ASSERT_EQ(stored.size(), 1u);
      EXPECT_EQ(stored[0].event.title, "PTY 02 · shell_exec");
      EXPECT_EQ(stored[0].event.detail,
                "Request: " + preview + "\nOutcome: denied\nReason: no shell commands from agents");
    } else {
      ASSERT_EQ(panel->Requests().size(), asked + 1);
      EXPECT_EQ(panel->Requests().back().ToolName, "PTY 02 · " + c.shell.actionType);
      EXPECT_EQ(panel->Requests().back().Preview, preview);
      ASSERT_TRUE(slot->approvalAction);
      EXPECT_EQ(slot->approvalAction->Description, c.shell.description);
    }
  }
  screens::startPellixPanelHook() = saved;
}

}  // namespace
}  // namespace talmo
