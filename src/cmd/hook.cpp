#include "cmd/hook.h"

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <vector>

#include "base/file_lock.h"
#include "base/proc.h"
#include "base/signal_watch.h"
#include "base/term_sanitize.h"
#include "base/text.h"
#include "hookguard/claude_code.h"
#include "hookguard/guard.h"
#include "hookguard/install.h"
#include "hookguard/session_sink.h"
#include "policyguard/client.h"
#include "vuz_core/workspace.h"

namespace talmo::cmd {

namespace {

constexpr const char* kDefaultServerURL = "http://127.0.0.1:8084";

// The longest the hook waits for one lock: a few waits and the engine's answer stay well inside
// the coding CLI's own hook timeout (60 s by default).
constexpr std::chrono::seconds kHookLockWait{3};

// The exit status claude reads as "refuse this call" (its standard error then tells the model why).
constexpr int kBlockingStatus = 2;

// The signals whose default ends the process (the real-time ones glibc keeps for itself lie below
// SIGRTMIN): each ends the hook with claude's blocking status, never with a status claude takes
// as no opinion.
std::vector<int> EndingSignals() {
  std::vector<int> out = {SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM, SIGUSR1, SIGUSR2,   SIGALRM, SIGVTALRM,
                          SIGPROF, SIGIO,   SIGPWR,    SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGABRT};
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) out.push_back(sig);
  return out;
}

// Ignored: a fault signal another process sends does nothing (one the kernel raises for a real
// fault still ends the process), a closed answer pipe fails the write instead of ending the
// hook, and the stop signals a program may catch do not hold it while claude waits.
constexpr int kIgnoredSignals[] = {SIGPIPE, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS, SIGTSTP, SIGTTIN, SIGTTOU};

// Asks the engine only while no ending signal has been caught: once one was, the call ends here
// as the watch ends it, so none starts after it.
class UnlessInterrupted : public hookguard::PolicyClient {
 public:
  UnlessInterrupted(hookguard::PolicyClient& inner, std::function<void()> checkInterrupted)
      : inner_(inner), check_(std::move(checkInterrupted)) {}
  policyguard::Evaluation Evaluate(const base::Context& ctx, std::string_view policyID, std::string_view nodeID,
                                   std::string_view action, const policyguard::ActionContext& context) override {
    check_();
    return inner_.Evaluate(ctx, policyID, nodeID, action, context);
  }

 private:
  hookguard::PolicyClient& inner_;
  std::function<void()> check_;
};

base::Result<void> ClaudeCode(cli::Command& cmd, std::istream& in) {
  // claude takes any status but 0 and 2 as no opinion and runs the call, so no signal may end the
  // hook with its default status: the ending ones wait (blocked) until the watch below takes them,
  // and are blocked again once the answer is given. Children get them back by default.
  const std::vector<int> ending = EndingSignals();
  sigset_t endingSet, before;
  sigemptyset(&endingSet);
  for (int sig : ending) sigaddset(&endingSet, sig);
  ::pthread_sigmask(SIG_BLOCK, &endingSet, &before);
  for (int sig : kIgnoredSignals) ::signal(sig, SIG_IGN);
  base::fs::SetLockWait(kHookLockWait);
  policyguard::Client client;
  client.BaseURL = cmd.GetString("server-url");
  client.HTTPClient = policyguard::NewTransport();
  client.FailOpen = cmd.GetBool("fail-open");
  hookguard::EngineClient engine(std::move(client));

  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) cwd = ".";
  std::ostream& err = cmd.Err();
  // The sink finds the session of the repository the CLI works in, from whichever of its
  // directories the CLI calls.
  // Causes carry text from outside (paths, a lock holder's name): each warning stays one line.
  auto shown = [](std::string_view text) { return base::term::ShowTerminalControls(text); };
  hookguard::SessionSink sink(cwd, cmd.GetString("session"),
                              [&err, &shown](const std::string& id, const base::Error& cause) {
                                err << "[talmo hook] warning: could not load session " << shown(id) << ": "
                                    << shown(cause.Text()) << " (what it cannot record is denied)\n";
                              });

  // The coding CLI's Escape or Ctrl+C, a closed terminal, or any other ending signal while the
  // engine is asked: nothing was decided, so the call's mark is taken out of the session before
  // the process ends. Once the engine answered, the recording and the answer finish first.
  auto interrupted = [&sink](int sig) {
    if (!sink.InterruptCall()) return;
    const std::string said = "[talmo hook] interrupted (signal " + std::to_string(sig) +
                             ") before anything was decided; the call is refused and nothing was recorded\n";
    (void)!::write(STDERR_FILENO, said.data(), said.size());
    ::_exit(kBlockingStatus);
  };
  auto watch = base::SignalWatch::Start(ending, interrupted);
  if (!watch) {
    err << "[talmo hook] warning: " << shown(watch.error().Text()) << "\n";
    for (int sig : ending) ::signal(sig, SIG_IGN);
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  UnlessInterrupted guarded(engine, [&watch, &interrupted] {
    if (!watch) return;
    if (const int sig = (*watch)->Caught(); sig != 0) interrupted(sig);
  });
  struct BlockAgain {
    const sigset_t* set;
    ~BlockAgain() { ::pthread_sigmask(SIG_BLOCK, set, nullptr); }
  } blockAgain{&endingSet};

  // A session pointer moved off the active session denies every action (SessionSink).
  hookguard::PointerCheckedPolicy policy(guarded, sink);
  auto verdict = hookguard::Run(base::Context::Background(), in, cmd.Out(), hookguard::ClaudeCodeAdapter{}, policy,
                                cmd.GetString("policy-id"), cmd.GetString("node-id"), &sink,
                                [&err, &shown](const base::Error& e) {
                                  err << "[talmo hook] warning: " << shown(e.Text()) << "\n";
                                });
  if (!verdict) return base::Fail(std::move(verdict).error());
  if (verdict->Evaluated) {
    err << "[talmo hook] adapter=claude-code allowed=" << (verdict->Allowed ? "true" : "false")
        << " reason=" << base::text::Quote(verdict->Reason) << "\n";
    // No engine answered: the address it was asked at, and how to name another.
    if (verdict->Reason.starts_with("policy engine unreachable")) {
      err << "[talmo hook] no policy engine answered at " << shown(cmd.GetString("server-url"))
          << ": start it there, or give its address with --server-url (for claude's hook: 'talmo hook install "
             "--server-url <url> --write .claude/settings.json')\n";
    }
    // The next commit refuses a session holding a denial: said now, with the way on.
    if (!verdict->Allowed && !sink.DecisionRecordedInto().empty()) {
      err << "[talmo hook] "
          << hookguard::DenialEndsCertification(vuz_core::SessionProjectFor(cwd), sink.DecisionRecordedInto())
          << "\n";
    }
  }
  return {};
}

// The hook flags given on this command line, for the installed command.
hookguard::HookFlags givenHookFlags(const cli::Command& cmd) {
  hookguard::HookFlags flags;
  auto given = [&cmd](std::string_view name) {
    const cli::Flag* f = cmd.LookupFlag(name);
    return f != nullptr && f->changed;
  };
  if (given("server-url")) flags.server_url = cmd.GetString("server-url");
  if (given("policy-id")) flags.policy_id = cmd.GetString("policy-id");
  if (given("node-id")) flags.node_id = cmd.GetString("node-id");
  if (given("fail-open")) flags.fail_open = cmd.GetBool("fail-open");
  return flags;
}

base::Result<void> Install(cli::Command& cmd) {
  if (auto ok = CheckServerURL(cmd); !ok) return ok;
  auto exe = base::proc::Executable();
  const std::string executable = exe ? exe->string() : "talmo";
  const std::string target = cmd.GetString("write");
  const hookguard::HookFlags flags = givenHookFlags(cmd);
  if (!target.empty()) {
    auto changed = hookguard::MergeIntoSettings(target, executable, flags);
    if (!changed) return base::Fail(std::move(changed).error());
    if (*changed) {
      cmd.Out() << "[talmo hook] wired PreToolUse and PostToolUse into " << target << "\n";
    } else {
      cmd.Out() << "[talmo hook] " << target << " already has TALMO hooks registered, nothing to do\n";
    }
    return {};
  }
  auto snippet = hookguard::InstallSnippet(executable, flags);
  if (!snippet) return base::Fail(std::move(snippet).error());
  cmd.Out() << *snippet << "\n";
  cmd.Err() << "\n[talmo hook] merge the above into your .claude/settings.json, or re-run with --write <path> to "
               "do it automatically\n";
  return {};
}

}  // namespace

base::Result<void> CheckServerURL(const cli::Command& cmd) {
  const std::string url = cmd.GetString("server-url");
  if (auto ok = policyguard::CheckEngineURL(url); !ok) {
    return base::Fail(base::Error("--server-url " + base::text::Quote(url) + ": " + ok.error().Text() +
                                      "; give the policy engine's address, such as http://127.0.0.1:8084 or "
                                      "https://policy.example",
                                  base::ErrorKind::kInvalid));
  }
  return {};
}

std::unique_ptr<cli::Command> NewHookCommand(std::istream* in) {
  auto hook = std::make_unique<cli::Command>(
      "hook", "Structured hook interception: attach RERUZODAROV guardrail policy to a CLI agent's native hook API",
      "Layer 1 policy enforcement. A CLI agent's hook API makes TALMO its automated approver: each hook event\n"
      "is mapped to a canonical action, evaluated against RERUZODAROV's guardrail policy engine and answered\n"
      "synchronously and deterministically, with no terminal-output parsing and no static answer flag.\n\n"
      "This is the preferred layer. Use `talmo pty` as the fallback for CLIs without a hook API.");
  cli::FlagSet& pf = hook->PersistentFlags();
  pf.String(nullptr, "server-url", kDefaultServerURL, "RERUZODAROV API URL");
  pf.String(nullptr, "policy-id", "default",
            "Policy ID to evaluate against (audit label; the engine evaluates all enabled policies)");
  pf.String(nullptr, "node-id", "cli-local", "Node ID to attribute evaluated actions and evidence to");
  pf.Bool(nullptr, "fail-open", false,
          "Allow actions through when RERUZODAROV's policy engine is unreachable, instead of denying (default: "
          "fail-closed)");

  auto claude = std::make_unique<cli::Command>(
      "claude-code", "Run as a Claude Code PreToolUse/PostToolUse hook",
      "Reads one Claude Code hook event as JSON from standard input and writes Claude Code's native hook\n"
      "response to standard output.\n\n"
      "Register it under both PreToolUse and PostToolUse in .claude/settings.json (see `talmo hook install`).\n"
      "PreToolUse events are evaluated and can be denied before they execute; PostToolUse events cannot deny\n"
      "anything but are still anchored as evidence.\n\n"
      "It runs inside the agent's working directory and so does not load that directory's .env file, and\n"
      "it reaches the policy engine directly, without the proxy settings of the environment.");
  claude->Flags().String(nullptr, "session", "",
                         "VUZ session ID to record evidence into (auto-discovers latest session if unset)");
  claude->handler = [in](cli::Command& cmd, const std::vector<std::string>&) { return ClaudeCode(cmd, *in); };
  hook->AddCommand(std::move(claude));

  auto install = std::make_unique<cli::Command>(
      "install", "Wire TALMO as the Claude Code PreToolUse/PostToolUse hook",
      "Prints the settings.json hook stanza that registers `talmo hook claude-code` for Claude Code's\n"
      "PreToolUse and PostToolUse events. With --write the stanza is merged directly into a settings.json\n"
      "file instead. Existing hook entries for other commands are preserved, and running it twice is a\n"
      "no-op the second time.\n\n"
      "The hook flags given here (--server-url, --policy-id, --node-id, --fail-open) are written into the\n"
      "installed command, each value shell-quoted, so the hook runs with them; flags not given keep the\n"
      "hook's defaults. With --write, an entry of this program's hook with other flags is changed to the\n"
      "new command in place.\n\n"
      "Examples:\n"
      "  talmo hook install\n"
      "  talmo hook install --write .claude/settings.json\n"
      "  talmo hook install --write ~/.claude/settings.json\n"
      "  talmo hook install --server-url https://policy.example --fail-open --write .claude/settings.json");
  install->Flags().String(nullptr, "write", "",
                          "Merge the hook stanza into this settings.json file instead of printing it");
  install->handler = [](cli::Command& cmd, const std::vector<std::string>&) { return Install(cmd); };
  install->silence_usage = true;  // its errors name the flag and a value that works
  hook->AddCommand(std::move(install));
  return hook;
}

}  // namespace talmo::cmd
