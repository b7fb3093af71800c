#include "cmd/pty.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>

#include "base/proc.h"
#include "base/term.h"
#include "base/term_sanitize.h"
#include "cmd/hook.h"
#include "cmd/pty_settings.h"
#include "cmd/state.h"
#include "base/text.h"
#include "hookguard/session_sink.h"
#include "policyguard/client.h"
#include "ptydetect/adapter.h"
#include "ptyproxy/proxy.h"
#include "vuz_core/workspace.h"

namespace talmo::cmd {
namespace {

constexpr const char* kDefaultServerURL = "http://127.0.0.1:8084";

const char* tf(bool b) { return b ? "true" : "false"; }

// The tools with a prompt adapter, as `pty adapters` lists them.
constexpr const char* kKnownTools[] = {"claude", "codex", "opencode"};

std::string KnownToolsText() {
  std::string out;
  for (const char* t : kKnownTools) out += (out.empty() ? "" : ", ") + std::string(t);
  return out;
}

ptyproxy::WriteFunc StreamWriter(std::ostream& os) {
  return [&os](std::string_view s) -> base::Result<void> {
    os.write(s.data(), static_cast<std::streamsize>(s.size()));
    os.flush();
    if (!os) return base::Fail("write output: stream failed", base::ErrorKind::kIO);
    return {};
  };
}

// The proxy's evidence sink over the hook guard's session sink, which finds the session and
// records under its locks for each decision, so hook processes recording beside the run keep the
// chain.
class SessionEvidence : public ptyproxy::EvidenceSink {
 public:
  SessionEvidence(std::unique_ptr<hookguard::SessionSink> sink, std::filesystem::path project)
      : sink_(std::move(sink)), project_(std::move(project)) {}
  base::Result<void> RecordDecision(std::string_view id, std::string_view timestamp, std::string_view eventType,
                                    std::string_view action, std::string_view input, std::string_view reason,
                                    std::string_view approverID, bool allowed, std::string_view resources) override {
    return sink_->RecordDecision(id, timestamp, eventType, action, input, reason, approverID, allowed, resources);
  }
  base::Result<void> RecordEvent(std::string_view eventType, std::string_view payload) override {
    return sink_->RecordEvent(eventType, payload);
  }
  // As a decision whose record failed: the session's head notes it, and the commit refuses. A
  // refusal talmo made before the engine was asked decided nothing, so nothing is lost. The
  // session is the one in force at this prompt, never one the run recorded into before.
  base::Error KeepLostRecord(std::string_view what, const base::Error& cause) override {
    const std::string session = sink_->SessionInForce();
    if (session.empty() || !sink_->EngineDecidedLast()) return cause;
    return vuz_core::NoteLostDecision(session, project_, what, cause, base::RealClock().Now());
  }

 private:
  std::unique_ptr<hookguard::SessionSink> sink_;
  std::filesystem::path project_;
};

// The --send texts as typed. The list flag splits its values at commas, but each --send is one
// text, so they are taken from the program's arguments (before the child's "--"); the flag's own
// list serves when the arguments are not known.
std::vector<std::string> SendValues(const cli::Command& cmd) {
  const std::vector<std::string>& raw = ProcessArgs();
  std::vector<std::string> out;
  if (raw.empty() || !cmd.Changed("send")) {
    if (auto* f = cmd.LookupFlag("send")) return f->list_value();
    return out;
  }
  static const char* const kValued[] = {"tool", "answer", "server-url", "policy-id", "node-id", "session",
                                        "config", "log-format", "log-level", "color-mode", "theme", "ai-model",
                                        "ai-provider", "node-url"};
  for (size_t i = 0; i < raw.size(); ++i) {
    const std::string& a = raw[i];
    if (a == "--") break;
    std::string_view name = a;
    if (name.starts_with("--")) {
      name.remove_prefix(2);
    } else if (name.starts_with("-") && name.size() > 2) {
      name.remove_prefix(1);  // the entry's single-dash forms
    } else {
      continue;
    }
    if (name.starts_with("send=")) {
      out.emplace_back(name.substr(5));
    } else if (name == "send") {
      if (i + 1 < raw.size()) out.push_back(raw[++i]);
    } else if (name.find('=') == std::string_view::npos) {
      for (const char* v : kValued) {
        if (name == v) { ++i; break; }
      }
    }
  }
  return out;
}

// Whether both descriptors write to one terminal (talmo's lines then share the child's screen).
bool SameTerminal(int a, int b) {
  struct stat sa {}, sb {};
  return base::term::IsTerminal(a) && base::term::IsTerminal(b) && ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 &&
         sa.st_rdev == sb.st_rdev;
}

// The run's summary, written once the CLI has left the screen: its mode, and the lines said about
// prompts while they shared the CLI's screen (which the CLI may have drawn over since).
void WriteSummary(std::ostream& err, const std::string& mode, const std::vector<std::string>& said) {
  err << "\n[talmo pty] summary: " << mode << "\n";
  constexpr std::string_view kTag = "[talmo pty] ";
  for (std::string_view line : said) {
    if (line.starts_with(kTag)) line.remove_prefix(kTag.size());
    err << "[talmo pty] summary: " << base::term::StripTerminalControls(line, false) << "\n";
  }
}

base::Result<void> PtyRun(cli::Command& cmd, const std::vector<std::string>& args) {
  std::ostream& err = cmd.Err();
  const std::string tool = cmd.GetString("tool");
  if (auto found = base::proc::LookPath(args[0]); !found) {
    return base::Fail(base::Wrap("child command " + base::text::Quote(args[0]) + " not found", found.error()));
  }
  bool observeOnly = cmd.GetBool("observe-only");
  const bool noAdapter = !ptydetect::AdapterFor(tool);
  const std::string policyID = cmd.GetString("policy-id");
  const std::string lowerTool = base::text::ToLower(tool);
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) cwd = ".";
  // The session of the repository it runs in, from whichever of its directories (as the hook).
  cwd = vuz_core::SessionProjectFor(cwd);
  // The run's mode in one line, said at the start and again in the summary at exit (the CLI's
  // first screen may wipe what was said at the start).
  std::string modeLine;
  std::unique_ptr<hookguard::EngineClient> engine;
  if (noAdapter) {
    // Nothing is read, so nothing is put to an engine, whatever flags were given.
    observeOnly = true;
    modeLine = "observe-only, UNENFORCED: no prompt adapter exists for " + base::text::Quote(tool) +
               " (the known tools are " + KnownToolsText() + "); no prompt is read or answered in this run" +
               (policyID.empty() ? "" : ", --policy-id is not used");
    err << "[talmo pty] " << modeLine << "\n";
  } else if (!policyID.empty()) {
    if (auto ok = CheckServerURL(cmd); !ok) return ok;
    policyguard::Client client;
    client.BaseURL = cmd.GetString("server-url");
    client.HTTPClient = policyguard::NewTransport();
    client.FailOpen = cmd.GetBool("fail-open");
    engine = std::make_unique<hookguard::EngineClient>(std::move(client));
    const std::string head = "adapter=" + lowerTool + " mode=policy policy-id=" + policyID +
                             " server=" + cmd.GetString("server-url");
    err << "[talmo pty] " << head << "\n";
    // A CLI decides itself which of its actions it asks about: what it runs unasked no screen shows.
    const std::string judged = observeOnly
                                   ? "the prompts " + lowerTool + " shows are evaluated and recorded, never answered (observe-only)"
                                   : "the prompts " + lowerTool + " shows are decided by the policy engine";
    std::string warnings;
    SettingsPlace place{[](const std::string& k) { return base::proc::Getenv(k); }, cwd};
    if (auto settings = ReadAskSettings(lowerTool, std::vector<std::string>(args.begin() + 1, args.end()), place)) {
      err << "[talmo pty] " << settings->asks << "\n";
      if (lowerTool == "claude") {
        err << "[talmo pty] only the prompts claude shows are judged here; its hook ('talmo hook install --write "
               ".claude/settings.json') guards every tool call\n";
      }
      for (const std::string& w : settings->unasked) {
        err << "[talmo pty] warning: " << w << ": what it does unasked is judged by nothing here\n";
        warnings += (warnings.empty() ? "" : "; ") + w;
      }
    }
    // On the kept rows the warnings come first: they are what the user must act on.
    modeLine = head + ": " +
               (warnings.empty() ? judged
                                 : "warning: " + warnings + ": what " + lowerTool +
                                       " does unasked is judged by nothing here; " + judged);
  } else {
    const char* mode = observeOnly ? "observe-only"
                       : cmd.GetBool("auto-confirm") ? "static-auto-confirm"
                                                     : "manual-observe";
    modeLine = std::string("adapter=") + lowerTool + " mode=" + mode +
               " (UNENFORCED \xe2\x80\x94 pass --policy-id to attach a real policy)";
    err << "[talmo pty] " << modeLine << "\n";
  }

  // The session is found for each decision by the hook's rule: while the user's state records an
  // active session for the project, a pointer moved off it records into that session and denies.
  const std::string sessionFlag = cmd.GetString("session");
  if (!sessionFlag.empty()) {
    if (auto ws = vuz_core::LoadSession(vuz_core::SessionsRoot(cwd), sessionFlag); !ws) {
      err << "[talmo pty] warning: could not load session " << sessionFlag << ": " << ws.error().Text() << "\n";
    }
  } else if (auto verdict = vuz_core::JudgeSessionPointer(cwd, vuz_core::ActiveSessionID(cwd)); verdict.Problem) {
    err << "[talmo pty] warning: " << *verdict.Problem << "; every prompt is denied"
        << (verdict.Session.empty() ? std::string() : " and recorded into session " + verdict.Session)
        << " while it stays so\n";
  } else if (auto ws = vuz_core::LatestSession(cwd)) {
    err << "[talmo pty] auto-attached to session " << (*ws)->SessionID() << " for evidence recording\n";
    if (auto note = vuz_core::UncertifiableSession((*ws)->SessionID(), cwd)) {
      err << "[talmo pty] warning: " << *note << (!policyID.empty() ? "; every prompt is denied while it stays so" : "")
          << "\n";
    }
  }
  auto sink = std::make_unique<hookguard::SessionSink>(cwd, sessionFlag, nullptr);
  const hookguard::SessionSink* recorder = sink.get();
  std::unique_ptr<hookguard::PointerCheckedPolicy> policy;
  if (engine) policy = std::make_unique<hookguard::PointerCheckedPolicy>(*engine, *sink);
  auto evidence = std::make_unique<SessionEvidence>(std::move(sink), cwd);

  ptyproxy::Options o;
  o.Tool = tool;
  o.Command = args[0];
  o.Args.assign(args.begin() + 1, args.end());
  o.InitialSends = SendValues(cmd);
  o.Output = StreamWriter(cmd.Out());
  o.ErrorOutput = StreamWriter(err);
  o.ErrorOutputOnScreen = SameTerminal(STDOUT_FILENO, STDERR_FILENO);
  o.ModeLine = modeLine;
  o.Input = STDIN_FILENO;
  o.OutputTerminal = STDOUT_FILENO;
  if (policy) {
    o.Policy = policy.get();
    o.PolicyID = policyID;
    o.NodeID = cmd.GetString("node-id");
  }
  o.Evidence = evidence.get();
  o.OnPolicyEvent = [](const ptyproxy::PolicyEvent&) {};
  o.DenialNote = [recorder, cwd]() -> std::string {
    const std::string& session = recorder->DecisionRecordedInto();
    return session.empty() ? std::string() : hookguard::DenialEndsCertification(cwd, session);
  };
  o.AutoConfirm = cmd.GetBool("auto-confirm");
  o.PromptAnswer = cmd.GetString("answer");
  o.ObserveOnly = observeOnly;

  const bool onScreen = o.ErrorOutputOnScreen;
  ptyproxy::Result r;
  if (auto ran = ptyproxy::Run(base::Context::Background(), std::move(o), r); !ran) {
    // The lines said on the CLI's screen are gone with it: say them again before the error.
    if (onScreen && !r.Said.empty()) WriteSummary(err, modeLine, r.Said);
    return ran;
  }
  WriteSummary(err, modeLine, onScreen ? r.Said : std::vector<std::string>{});
  // What is known of a run in which the CLI asked nothing: nothing it did was judged.
  if (engine && r.PromptsDetected == 0) {
    err << "[talmo pty] summary: " << lowerTool
        << " showed no prompt in this run: the policy engine decided nothing, and whatever it ran, it ran unasked\n";
  }
  err << "\n[talmo pty] exited code=" << r.ExitCode << " adapter=" << r.AdapterName
      << " observe_only=" << tf(r.ObserveOnly) << " prompts_detected=" << r.PromptsDetected
      << " prompts_answered=" << r.PromptsAnswered << " prompts_allowed=" << r.PromptsAllowed
      << " prompts_denied=" << r.PromptsDenied << " policy_evaluated=" << r.PolicyEvaluated
      << " policy_errors=" << r.PolicyErrors << "\n";
  if (r.ExitCode != 0) {
    cmd.Out().flush();
    err.flush();
    std::exit(r.ExitCode);
  }
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> NewPtyCommand() {
  auto pty = std::make_unique<cli::Command>(
      "pty", "Run external CLIs inside a TALMO-controlled PTY",
      "Layer 2 policy enforcement: the fallback for CLIs that do not expose a native hook API (`talmo hook`\n"
      "is the preferred Layer 1 path).\n\n"
      "Known adapters recognise the CLI's native confirmation-prompt patterns and extract a best-effort\n"
      "proposed action. With --policy-id every recognised prompt is evaluated against the server's guardrail\n"
      "policy engine and answered by that decision. Without it the proxy falls back to a static --answer,\n"
      "which is unenforced shadow behaviour and is logged as such. Tools without an adapter always run\n"
      "observe-only.\n\n"
      "Examples:\n"
      "  talmo pty adapters\n"
      "  talmo pty run --tool codex --policy-id default -- codex\n"
      "  talmo pty run --tool claude --policy-id default --node-id laptop-1 -- claude --permission-mode default\n"
      "  talmo pty run --tool opencode --auto-confirm --answer yes -- opencode\n"
      "  talmo pty run --tool unknown-tool -- some-cli");

  auto run = std::make_unique<cli::Command>(
      "run --tool <claude|codex|opencode|other> -- <command> [args...]", "Run a child CLI in a TALMO-controlled PTY",
      "Input and output are bridged between your terminal and the child terminal; --send injects commands at\n"
      "start-up.\n\n"
      "--policy-id enables real enforcement against the policy engine at --server-url; every evaluated prompt\n"
      "is anchored as evidence regardless of outcome. Without it, --auto-confirm and --answer control the\n"
      "legacy static-answer fallback, which is unenforced and logged as such. Tools without an adapter always\n"
      "run observe-only.\n\n"
      "Only the prompts the CLI shows are judged: at its start it names the CLI's settings that make it ask\n"
      "(claude: --permission-mode default; codex: -s read-only -a on-request; opencode: \"permission\":\n"
      "{\"bash\": \"ask\", \"edit\": \"ask\"}) and warns where the settings it can see leave actions unasked.\n\n"
      "It runs inside the agent's working directory and so does not load that directory's .env file, and\n"
      "it reaches the policy engine directly, without the proxy settings of the environment.\n\n"
      "Examples:\n"
      "  talmo pty run --tool codex --policy-id default -- codex -s read-only -a on-request\n"
      "  talmo pty run --tool claude --policy-id default -- claude --permission-mode default\n"
      "  talmo pty run --tool claude --policy-id default --fail-open -- claude --permission-mode default\n"
      "  talmo pty run --tool opencode --auto-confirm --answer yes -- opencode\n"
      "  talmo pty run --tool custom -- custom-cli");
  run->args = cli::MinimumNArgs(1);
  cli::FlagSet& f = run->Flags();
  f.String(nullptr, "tool", "", "Tool adapter name: claude, codex, opencode, or another tool name");
  f.Bool(nullptr, "auto-confirm", false,
         "Legacy fallback only: answer recognized prompts with --answer regardless of content (unenforced; ignored "
         "when --policy-id is set)");
  f.Bool(nullptr, "observe-only", false, "Observe child output without answering prompts");
  f.String(nullptr, "answer", "yes",
           "Legacy fallback answer for recognized confirmations: yes or no (ignored when --policy-id is set)");
  f.StringList(nullptr, "send", {}, "Command text to inject into the child PTY after launch; repeatable");
  f.String(nullptr, "server-url", kDefaultServerURL, "RERUZODAROV API URL for policy evaluation and evidence anchoring");
  f.String(nullptr, "policy-id", "", "Policy ID to attach and evaluate against; enables real enforcement when set");
  f.String(nullptr, "node-id", "cli-local", "Node ID to attribute evaluated actions and evidence to");
  f.Bool(nullptr, "fail-open", false,
         "Allow prompts through when RERUZODAROV's policy engine is unreachable, instead of denying (default: "
         "fail-closed)");
  f.String(nullptr, "session", "", "VUZ session ID to record evidence into (auto-discovers latest session if unset)");
  run->handler = [](cli::Command& cmd, const std::vector<std::string>& args) -> base::Result<void> {
    if (cmd.GetString("tool").empty()) return base::Fail("required flag(s) \"tool\" not set", base::ErrorKind::kInvalid);
    return PtyRun(cmd, args);
  };
  pty->AddCommand(std::move(run));

  auto adapters = std::make_unique<cli::Command>("adapters", "List known TALMO PTY prompt adapters");
  adapters->args = cli::NoArgs();
  adapters->handler = [](cli::Command& cmd, const std::vector<std::string>&) -> base::Result<void> {
    cmd.Out() << "Supported prompt adapters:\n";
    for (const char* t : kKnownTools) cmd.Out() << "  " << t << "\n";
    cmd.Out() << "\n"
                 "Unknown tools run observe-only; TALMO will not claim prompt enforcement.\n"
                 "Pass --policy-id to any of the above for real RERUZODAROV guardrail enforcement;\n"
                 "without it, --auto-confirm/--answer only provide an unenforced static fallback.\n";
    return {};
  };
  pty->AddCommand(std::move(adapters));
  return pty;
}

}  // namespace talmo::cmd
