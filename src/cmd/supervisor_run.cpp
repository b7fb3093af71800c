/*
 * Runs the supervisor loop over the active session and offers the commands around it.
 * runSupervisor settles the policy, finds the session, restores or creates the state, starts the
 * evidence server and then gives runTurns a set of callbacks for work items, agents, evidence,
 * checkpoints and reports. Those callbacks share the locals of that one call: the workspace with
 * its lock, the watchdog, the advisor and the state. Checkpoints in the session directory link
 * runs together, and both a resumed run and the status command read them.
 */
#include "cmd/supervisor_run.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <iomanip>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "base/json_mapping.h"
#include "base/proc.h"
#include "base/signal_watch.h"
#include "base/term_sanitize.h"
#include "base/text.h"
#include "base/uuid.h"
#include "beads/beads.h"
#include "cmd/root.h"
#include "cmd/state.h"
#include "cmd/supervisor_pellix.h"
#include "config/config.h"
#include "core/graph_client.h"
#include "gitcommit/hooks.h"
#include "supervisor/agents/spec.h"
#include "supervisor/agents/strategy.h"
#include "supervisor/core/gate_evidence.h"
#include "supervisor/core/watchdog.h"
#include "supervisor/errorpack/pack.h"
#include "supervisor/evidence_server/server.h"
#include "supervisor/loop/loop.h"
#include "vuz_core/advisor.h"
#include "vuz_core/bundle.h"
#include "vuz_core/key_store.h"
#include "vuz_core/recorders.h"
#include "vuz_core/signing_claim.h"
#include "vuz_core/workspace.h"

namespace talmo::cmd {

namespace {

namespace sv = supervisor;
namespace stdfs = std::filesystem;
using base::json::Quote;

constexpr const char* kCheckpointFile = "checkpoint.json";

// Filled by the flag parser and read by runSupervisor. An empty policy path selects the default
// policy, and errorReporting matters only if its flag was given.
struct RunFlags {
  std::string policy;
  bool resume = false;
  bool noResume = false;
  bool inspect = false;
  std::vector<std::string> counters;
  std::string errorReporting;
};

// "retries=5" sets the maximum of the declared counter "retries" to 5. Only the limit changes, and
// only for counters the policy already has, so a misspelt name is an error instead of a new
// counter without effect.
base::Result<void> applyCounterOverride(sv::policy::Policy& p, const std::string& kv) {
  auto eq = kv.find('=');
  if (eq == std::string::npos) return base::Fail("invalid --counter format " + Quote(kv) + ", expected NAME=VALUE");
  std::string name = kv.substr(0, eq), value = kv.substr(eq + 1);
  std::istringstream in(value);
  long long v = 0;
  // Extraction fails on text and also on a number too large for long long, so both are refused.
  if (!(in >> v)) return base::Fail("invalid counter value " + Quote(value) + ": expected integer");
  sv::policy::LoopCounter* c = p.CounterByName(name);
  if (c == nullptr) return base::Fail("counter " + Quote(name) + " is not declared in policy");
  c->Max = v;
  return {};
}

// Builds the variables laid over each agent's own. The session's values go in first and the TALMO_
// variables of this process after them, so a user can point agents at another workspace through
// the environment. BEADS_DIR lacks that prefix and therefore keeps the project's value in this
// map.
std::map<std::string, std::string> buildAgentEnv(const vuz_core::Workspace& ws) {
  std::map<std::string, std::string> env;
  env["TALMO_AGENTS_DEFAULTS_WORKSPACE"] = ws.ProjectDir().string();
  env["TALMO_AGENTS_DEFAULTS_SESSION"] = ws.SessionID();
  env["BEADS_DIR"] = (ws.ProjectDir() / ".talmo" / "beads").string();
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.size() <= 6 || !entry.starts_with("TALMO_")) continue;
    // The split is at the first "=", so "TALMO_X=a=b" gives the name "TALMO_X" and the value
    // "a=b".
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  return env;
}

// The prefix lets each caller put its own advice in front of the lookup error.
base::Result<std::unique_ptr<vuz_core::Workspace>> activeSession(std::string_view prefix) {
  // The session of the repository the run is in, from whichever of its directories; the evidence
  // server records into it.
  auto ws = vuz_core::LatestSession(vuz_core::SessionProjectFor("."));
  if (!ws) return base::Fail(std::string(prefix) + ws.error().Text());
  return std::move(*ws);
}

// Serves both --inspect-checkpoint, which wants the complete state, and the status command, which
// wants the shorter instance view. Neither starts anything, and a checkpoint that cannot be loaded
// is an error here, unlike in a resumed run.
base::Result<void> printCheckpoint(cli::Command& cmd, bool whole) {
  auto ws = activeSession("no active session: ");
  if (!ws) return base::Fail(ws.error());
  auto s = loadCheckpoint((*ws)->SessionDir());
  if (!s) return base::Fail("no checkpoint found: " + s.error().Text());
  cmd.Out() << (whole ? sv::EncodeState(*s, "  ") : sv::EncodeInstanceView(sv::NewInstanceView(*s), "  ")) << "\n";
  return {};
}

}  // namespace

// Turns a failed run into an error pack built from the state, the watchdog's verdict and the last
// output lines. Depending on the policy the pack is either written to the session directory or
// signed and submitted to the graph service. In submit mode a failure along the way is returned
// and no local file is written.
base::Result<void> reportSupervisorFailure(const base::Context& parent, const sv::State& s,
                                           const sv::policy::Policy& pol, const vuz_core::Workspace& ws,
                                           sv::Watchdog& watchdog, const std::vector<std::string>& ringLines) {
  sv::WatchdogVerdict verdict = watchdog.Classify();
  std::vector<std::string> lines = ringLines;
  // Drops the oldest lines and keeps the newest: with three lines over the limit, the first three
  // go. The size test comes first because the subtraction would otherwise step before the
  // beginning of the list.
  if (lines.size() > sv::errorpack::kMaxOutputLines) {
    lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(sv::errorpack::kMaxOutputLines));
  }
  // Build wants the action that ended the run, so an abort is made up here carrying the state's
  // last failure reason.
  sv::StepAction abort;
  abort.Kind = std::string(sv::kActionAbort);
  abort.Reason = s.LastFailureReason;
  sv::errorpack::ErrorProofPack pack = sv::errorpack::Build(s, abort, &verdict, lines);
  pack.ProjectID = ws.ProjectID();
  pack.RecoveryCycleCap = pol.RecoveryCycleCap;
  // The bundle hash is an extra: if the file is missing, does not decode or cannot be hashed, the
  // pack goes out without it being set here.
  if (auto data = base::fs::ReadFile(ws.SessionDir() / "bundle.json")) {
    if (auto bundle = vuz_core::DecodeBundle(*data)) {
      if (auto hash = vuz_core::BundleHash(*bundle)) pack.EvidenceBundleHash = *hash;
    }
  }
  // Encoding precedes the choice of destination, so a pack that cannot be encoded is not submitted
  // either.
  auto indented = base::json::Encode(pack, "  ");
  if (!indented) return base::Fail(base::Wrap("marshal error pack", indented.error()));
  if (pol.ErrorReporting != sv::policy::kReportingSubmit) {
    // Replaced whole, so a crash mid-write leaves the earlier pack rather than half of one.
    return base::fs::WriteFileAtomic(ws.SessionDir() / "error_pack.json", *indented, 0600);
  }

  // The service configuration is loaded only for submission; a broken configuration does not stop
  // the local report above.
  auto cfg = config::LoadConfig(RootFlags().config);
  if (!cfg) return base::Fail(cfg.error());
  const config::ServiceConfig& graph = cfg->TALMO.Services.ZUDUVEvava;
  // Checked before a client exists, so an incomplete identity or a disabled service costs no
  // connection attempt.
  if (pack.ProjectID.empty() || pack.SessionID.empty() || !graph.Enabled) {
    return base::Fail("graph reporting requires project/session identity and an enabled ZUDUVEVAVA service");
  }
  // The command logger lives for the whole process; the client only borrows it.
  std::shared_ptr<base::log::Logger> logger(std::shared_ptr<void>(), &CommandLogger());
  auto client = core::NewZUDUVEvavaClient(graph, logger);
  // One limit of 30 seconds covers connecting and submitting together. It derives from the
  // caller's context, so cancelling the run also cuts the report short.
  const base::Context ctx = base::Context::WithTimeout(parent, std::chrono::seconds(30));
  if (auto r = client->Connect(ctx); !r) return r;
  // Created only once the connection is up, so each return after this point disconnects. It is
  // declared after the client and is therefore destroyed before it.
  struct Disconnect {
    core::ZUDUVEvavaClient& c;
    ~Disconnect() { (void)c.Disconnect(); }
  } disconnect{*client};
  // The pack is signed with the session's own key, so without a key store nothing is submitted.
  if (ws.KeyStore() == nullptr) return base::Fail("session key store is not available");
  auto signer = ws.KeyStore()->DefaultSigner();
  if (!signer) return base::Fail(signer.error());
  sv::errorpack::GraphSubmitter submitter(*client);
  return sv::errorpack::Submit(ctx, &submitter, &*signer, pack);
}

namespace {

// The order matters: everything that can be rejected cheaply (policy, overrides, session, phase)
// is checked before the evidence server is started and agents can be spawned.
base::Result<void> runSupervisor(cli::Command& cmd, RunFlags& f) {
  sv::policy::Policy pol = sv::policy::DefaultPolicy();
  if (!f.policy.empty()) {
    auto data = base::fs::ReadFile(f.policy);
    if (!data) return base::Fail("read policy: " + data.error().Text());
    auto loaded = sv::policy::LoadPolicy(*data);
    if (!loaded) return base::Fail(loaded.error());
    pol = std::move(*loaded);
  } else if (auto v = pol.Validate(); !v) {
    return base::Fail(v.error());
  }
  // Overrides are applied before NewState, which is given the policy. They also apply on top of a
  // policy file. If one counter is named twice, the later value stays.
  for (const auto& c : f.counters) {
    if (auto r = applyCounterOverride(pol, c); !r) return r;
  }
  // Whether the flag was given decides, not its value: without it the policy's own mode stands,
  // while an explicit empty value is refused because it is none of the three modes.
  if (cmd.Flags().Lookup("error-reporting")->changed) {
    if (f.errorReporting != sv::policy::kReportingOff && f.errorReporting != sv::policy::kReportingLocalOnly &&
        f.errorReporting != sv::policy::kReportingSubmit) {
      return base::Fail("invalid --error-reporting " + Quote(f.errorReporting) +
                        " (want off, local-only, or submit)");
    }
    pol.ErrorReporting = f.errorReporting;
  }
  // Comes after the policy checks, so a bad policy or override fails even when only the checkpoint
  // is wanted, and before the server, so inspecting starts nothing.
  if (f.inspect) return printCheckpoint(cmd, true);
  auto wsr = activeSession("no active session: start one with 'talmo vuz session start': ");
  if (!wsr) return base::Fail(wsr.error());
  vuz_core::Workspace& ws = **wsr;
  auto uuid = base::NewUUIDv4();
  if (!uuid) return base::Fail(uuid.error());
  // The first eight characters of a UUID are the digits before its first hyphen:
  // "1b4e28ba-2fa1-..." gives "supervisor_1b4e28ba".
  std::string instance = "supervisor_" + uuid->substr(0, 8);
  sv::State state = sv::NewState(instance, ws.SessionID(), pol);
  // The fresh state made above is the fallback: if no checkpoint can be loaded, the run starts
  // from it and the resumed line is not printed.
  if (f.resume) {
    if (auto cp = loadCheckpoint(ws.SessionDir())) {
      state = std::move(*cp);
      // The rest of the state continues from the checkpoint, but the instance ID is the one of
      // this process, matching the line printed below.
      state.InstanceID = instance;
      // The checkpoint lies in the working tree: what it names is shown on its line, controls written out.
      cmd.Err() << "[talmo supervisor] resumed from checkpoint: phase="
                << base::term::ShowTerminalControls(state.CurrentPhase) << " recovery=" << state.RecoveryCycleCount << "\n";
    }
  }
  if (f.noResume) cmd.Err() << "[talmo supervisor] fresh start (no resume)\n";
  cmd.Out() << "supervisor instance: " << instance << "\n"
            << "session: " << base::term::ShowTerminalControls(state.SessionID) << "\n"
            << "entry phase: " << base::term::ShowTerminalControls(state.CurrentPhase) << "\n"
            << "phases: " << pol.Phases.size() << "\n"
            << "recovery cycle cap: " << pol.RecoveryCycleCap << "\n";

  // A checkpoint may name a phase that the policy chosen now does not have, for example after a
  // different --policy. Stopping here keeps the loop from starting in a phase it cannot look up.
  if (pol.PhaseByName(state.CurrentPhase) == nullptr) {
    return base::Fail("current phase " + Quote(state.CurrentPhase) + " not in policy");
  }
  // The workspace serialises its own recordings; this lock keeps the loop's gate reading and its
  // own events in one piece beside them.
  std::mutex wsMu;
  vuz_core::EvidenceServerRecorder rec = vuz_core::NewEvidenceServerRecorder(&ws);
  // Set once the advisor is connected; every event the evidence server records is passed on.
  std::atomic<vuz_core::AdvisorClient*> advisorFeed{nullptr};
  // Installed before the server starts, so no event is recorded without it. Until an advisor is
  // connected the pointer is null and events are simply not forwarded.
  rec.EventObserver = [&advisorFeed](std::string_view type, std::string_view payload) {
    vuz_core::AdvisorClient* a = advisorFeed.load();
    if (a == nullptr) return;
    base::json::Value data = base::json::Value::object();
    data["event_type"] = std::string(type);
    // A payload that is not valid JSON is still forwarded, as a plain string.
    auto raw = base::json::Parse(payload);
    data["payload"] = raw ? std::move(*raw) : base::json::Value(std::string(payload));
    (void)a->Publish("session.event", data);
  };
  sv::evidence_server::WorkspaceRecorder wrec(rec);
  // Made anew for each run and given to the server; agents receive the same value through their
  // environment in RunAgent.
  auto token = vuz_core::GenerateToken();
  if (!token) return base::Fail(token.error());
  sv::evidence_server::Server server(&wrec, *token);
  auto addr = server.Start();
  if (!addr) return base::Fail("start evidence server: " + addr.error().Text());
  cmd.Err() << "[talmo supervisor] evidence server: " << *addr << "\n";

  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  // SIGINT and SIGTERM cancel the run's context from here on.
  const auto signals = base::CancelOnInterrupt(ctx);
  std::unique_ptr<vuz_core::AdvisorClient> advisor;
  // The advisor is optional: no gateway means none is tried, and a failed connection is reported
  // while the run goes on without it.
  if (std::string gateway = base::proc::Getenv("TALMO_GATEWAY_URL").value_or(""); !gateway.empty()) {
    auto c = vuz_core::ConnectAdvisor(ctx, gateway, base::proc::Getenv("TALMO_TOKEN").value_or(""), &ws);
    if (!c) {
      cmd.Err() << "[talmo supervisor] expert advisor unavailable: "
                << base::term::ShowTerminalControls(c.error().Text()) << "\n";
    } else {
      advisor = std::move(*c);
      // The server is already running, so an event may call the observer at this moment; the
      // atomic pointer lets it see either null or the connected client.
      advisorFeed.store(advisor.get());
    }
  }
  sv::agents::Registry registry = sv::agents::NewRegistry();
  std::map<std::string, std::string> agentEnv = buildAgentEnv(ws);
  auto watchdog = sv::NewWatchdog(120, pol.SessionCeiling, 256);
  const stdfs::path project = ws.ProjectDir();

  // The callbacks capture locals of this function by reference, so the set must not be kept or
  // called after this function returns.
  sv::loop::LoopDeps d;
  d.Ready = [&](const base::Context& c, const std::vector<std::string>& types, std::string* raw) {
    return beads::Ready(c, project, types, raw);
  };
  // An agent phase takes its item from the agents' workspace (the project, unless the environment
  // names another).
  const stdfs::path agentWorkspace = agentEnv.at("TALMO_AGENTS_DEFAULTS_WORKSPACE");
  d.AgentReady = [&](const base::Context& c, const std::vector<std::string>& types, std::string* raw) {
    return beads::Ready(c, agentWorkspace, types, raw);
  };
  d.Claim = [&](const base::Context& c, std::string_view id) { return beads::Claim(c, agentWorkspace, id); };
  d.Unclaim = [&](const base::Context& c, std::string_view id) { return beads::Unclaim(c, project, id); };
  d.AgentKnown = [&](std::string_view agent) { return registry.Get(agent).has_value(); };
  // Runs one agent for the current action and returns its result to the loop. The prompt names the
  // variable that holds the evidence token, not the token itself.
  d.RunAgent = [&](const base::Context& c, const sv::StepAction& a, const std::string& task) -> base::Result<int> {
    auto spec = registry.Get(a.Agent);
    if (!spec) return base::Fail("agent " + Quote(a.Agent) + " not in registry");
    std::string prompt = "Phase: " + a.Phase + "\nTask: " + task +
                         "\nSubmit evidence via the evidence-server tools at http://" + server.Addr() +
                         " (Authorization: Bearer $" + kEvidenceTokenEnv + ").";
    std::map<std::string, std::string> env = spec->EnvVars;
    // Later writes win: the run's values replace the agent specification's, and the token is set
    // last so that neither can replace it.
    for (const auto& [k, v] : agentEnv) env[k] = v;
    env[kEvidenceTokenEnv] = server.Token();
    cmd.Out() << "  spawning agent " << Quote(spec->Name) << " (transport=" << spec->Transport << ")\n";
    return sv::agents::StrategyFor(spec->Transport).Run(c, *spec, {prompt, state.SessionID}, env);
  };
  // Takes the same lock as Record, so the gate never reads the session halfway through an event
  // the loop is writing.
  d.Evidence = [&] {
    std::lock_guard lk(wsMu);
    return sv::SessionGateEvidence(ws);
  };
  // A failed save is ignored and the run continues; a later resume then starts from the last
  // checkpoint that was written.
  d.Save = [&](const sv::State& s) { (void)saveCheckpoint(ws.SessionDir(), s); };
  // Writes the loop's own events straight to the workspace, whereas RecordClaim sends them through
  // the evidence server.
  d.Record = [&](std::string_view type, const std::string& payload) {
    std::lock_guard lk(wsMu);
    vuz_core::Event e;
    e.Type = std::string(type);
    e.Payload = payload;
    (void)ws.RecordEvent(std::move(e));
  };
  d.RecordClaim = [&](std::string_view type, const std::string& payload) { (void)server.RecordEvent(type, payload); };
  d.PhaseEntered = [&](std::string_view phase) {
    base::json::Value data = base::json::Value::object();
    data["phase"] = std::string(phase);
    (void)vuz_core::PublishAdvisor(advisor.get(), "phase.enter", data);
  };
  // Feeds the same watchdog that Report classifies, so the verdict in an error pack rests on the
  // lines seen during this run.
  d.Observe = [&](const std::string& line) { watchdog->Observe(line); };
  // Uses the run's context, so an interrupt also ends a report that is being submitted.
  d.Report = [&](const sv::State& s, const std::vector<std::string>& lines) {
    return reportSupervisorFailure(ctx, s, pol, ws, *watchdog, lines);
  };
  // The outcome comes back through the state, which the loop updates; the lifecycle status is read
  // from it below.
  sv::loop::runTurns(ctx, state, pol, d, sv::loop::LoopOptions{}, cmd.Out(), cmd.Err());
  // The order of shutdown counts: the server can still record events until it is stopped, so the
  // feed is cleared before the advisor is closed. Otherwise an event arriving in between would be
  // published through a closed client.
  advisorFeed.store(nullptr);
  (void)vuz_core::CloseAdvisor(advisor.get());
  (void)server.Stop();
  // A run paused without an interrupt stopped because `bd` cannot run: that is a failure, not a
  // finished run (the loop has said how to install it).
  if (state.LifecycleStatus == sv::kStatusPaused && !ctx.Done()) {
    return base::Fail("supervisor run stopped: the work graph tool bd is not available; install it with: " +
                      beads::InstallHint());
  }
  return {};
}

std::unique_ptr<cli::Command> newRunCommand() {
  // The flag definitions write through raw pointers into this object, and the handler's copy of
  // the shared pointer keeps it alive after this function returns.
  auto flags = std::make_shared<RunFlags>();
  auto c = std::make_unique<cli::Command>(
      "run", "Start the supervisor loop with the active VUZ session",
      "Needs an active VUZ session (start one with 'talmo vuz session start'). Advances through the\n"
      "phase graph, spawning agents from each phase's fallback chain and checking evidence gates\n"
      "before each transition. --resume continues from the last checkpoint, --no-resume forces a\n"
      "fresh start, --inspect-checkpoint prints the checkpoint and exits.");
  c->Flags().String(&flags->policy, "policy", "", "path to a supervisor policy JSON file (defaults to embedded policy)");
  c->Flags().Bool(&flags->resume, "resume", false, "resume from the last checkpoint");
  c->Flags().Bool(&flags->noResume, "no-resume", false, "force a fresh start, ignoring any checkpoint");
  c->Flags().Bool(&flags->inspect, "inspect-checkpoint", false, "print the checkpoint state and exit without running");
  c->Flags().StringList(&flags->counters, "counter", {}, "override a policy counter (NAME=VALUE, repeatable)");
  c->Flags().String(&flags->errorReporting, "error-reporting", "",
                    "terminal failure reporting: off, local-only, or submit (default: policy)");
  c->handler = [flags](cli::Command& cmd, const std::vector<std::string>&) { return runSupervisor(cmd, *flags); };
  return c;
}

}  // namespace

// The file is replaced as a whole, so an interrupted save leaves the previous checkpoint readable.
// Its mode of 0600 limits it to the owner.
base::Result<void> saveCheckpoint(const stdfs::path& sessionDir, const sv::State& s) {
  return base::fs::WriteFileAtomic(sessionDir / kCheckpointFile, sv::EncodeState(s, "  "), 0600);
}

// A missing file and content that does not decode both come back as errors, and the caller decides
// what that means: a resumed run starts fresh, while status and inspection fail.
base::Result<sv::State> loadCheckpoint(const stdfs::path& sessionDir) {
  auto data = base::fs::ReadFile(sessionDir / kCheckpointFile);
  if (!data) return base::Fail(data.error());
  return sv::DecodeState(*data);
}

// Attaches run, status, list-agents and init to the group it is given, which takes ownership of
// each command.
void AddSupervisorRunCommands(cli::Command& sup) {
  sup.AddCommand(newRunCommand());
  auto status = std::make_unique<cli::Command>(
      "status", "Show the current supervisor instance status",
      "Returns the instance view with instance_id, session_id, lifecycle_status, current_phase,\n"
      "recent_activity and budget_remaining.");
  status->handler = [](cli::Command& cmd, const std::vector<std::string>&) { return printCheckpoint(cmd, false); };
  sup.AddCommand(std::move(status));
  auto list = std::make_unique<cli::Command>(
      "list-agents", "List configured agent specs and their resolved binary paths",
      "Enumerates the registered agent adapter specs (claude, codex, opencode, hermes) and checks\n"
      "whether each agent's executable is available on PATH.");
  list->handler = [](cli::Command& cmd, const std::vector<std::string>&) -> base::Result<void> {
    cmd.Out() << "Registered agent specs:\n\n";
    for (const auto& s : sv::agents::NewRegistry().List()) {
      auto path = s.ResolveBinary();
      // The row is built in a stream of its own because std::left would otherwise stay set on the
      // command's output. A width pads but does not cut: "claude" gets six spaces to reach 12, and
      // a longer path pushes the later columns right.
      std::ostringstream line;
      line << "  " << std::left << std::setw(12) << s.Name << " transport=" << std::setw(12) << s.Transport
           << " binary=" << std::setw(16) << s.BinaryName << " path=" << std::setw(40)
           << (path ? path->string() : std::string()) << " can_commit=" << (s.CanCommit ? "true" : "false") << "\n";
      cmd.Out() << line.str();
      // An agent whose program is not found keeps its row with an empty path, followed by the
      // reason, and the listing goes on and still succeeds.
      if (!path) cmd.Out() << "    ⚠ " << path.error().Text() << "\n";
    }
    return {};
  };
  sup.AddCommand(std::move(list));
  auto init = std::make_unique<cli::Command>(
      "init", "Install native commit and finality push guards",
      "Installs the nonce-authorised prepare-commit-msg hook and the finality-enforcing pre-push\n"
      "hook, keeping and chaining existing executable hooks. Raw Git commits then fail during an\n"
      "active VUZ session with instructions to use 'talmo git commit'; the sanctioned path injects\n"
      "only the project and session trailers.");
  init->handler = [](cli::Command& cmd, const std::vector<std::string>&) -> base::Result<void> {
    // Finding the hook only prints a note. The installation below runs either way, so repeating
    // the command also goes through the installer again.
    if (gitcommit::IsHookInstalled(".")) {
      cmd.Out() << "[talmo supervisor init] prepare-commit-msg hook already installed\n";
    }
    if (auto r = gitcommit::InstallPrepareCommitMsgHook("."); !r) return base::Fail("install hook: " + r.error().Text());
    cmd.Out() << "[talmo supervisor init] native commit and pre-push guards installed\n";
    return {};
  };
  sup.AddCommand(std::move(init));
}

}  // namespace talmo::cmd
