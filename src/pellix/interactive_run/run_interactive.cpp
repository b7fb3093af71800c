#include "pellix/interactive_run/run_interactive.h"
#include "pellix/interactive_run/settings_store.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <concepts>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <streambuf>
#include <tuple>
#include <thread>
#include <utility>

#include "base/term.h"
#include "base/text.h"
#include "pellix/cli/config.h"
#include "pellix/cli/credentials.h"
#include "pellix/cli/home.h"
#include "pellix/cli/providers.h"
#include "pellix/extensions/agent_bridge.h"
#include "pellix/interactive_run/extension_bridge.h"
#include "pellix/interactive_run/hooks.h"
#include "pellix/interactive_run/signals.h"
#include "pellix/modes/side_dialogs.h"
#include "pellix/modes/swarm_slash.h"
#include "pellix/swarm/spawner.h"
#include "pellix/swarm/swarm.h"
#include "pellix/tools/bash.h"
#include "pellix/tools/edit.h"
#include "pellix/tools/file_tools.h"
#include "pellix/tools/swarm_spawn.h"
#include "pellix/tui/sanitize.h"
#include "pellix/tui/terminal.h"
#include "pellix/tui/theme_files.h"
#include "pellix/update/changelog.h"

namespace pellix::interactive_run {

namespace {

using namespace std::chrono_literals;

constexpr auto kExtensionsReady = 3s;
constexpr auto kExtensionsStop = 2s;
constexpr auto kThemeQuery = 80ms;
// Of the signal bound, how long the loop may take to give the terminal back.
constexpr auto kLoopStopBound = 1s;

class NoSessions : public SessionKeeper {
 public:
  base::Result<void> Open(core::Agent&, std::string_view, const cli::Args&, const cli::Resolved&) override {
    return {};
  }
  void Attach(core::Agent&) override {}
  void SetWarningWriter(std::function<void(std::string_view)>) override {}
  std::string ActiveSessionID() override { return ""; }
  void Flush(core::Agent&) override {}
  void FlushAndClose(core::Agent*) override {}
  void FillConfig(modes::InteractiveConfig&) override {}
};

// Everything one run owns; the hooks hold it by shared pointer.
struct RunState {
  std::string version;
  Environment env;
  Seams seams;
  base::Context ctx = base::Context::Background();  // the run's context (not a turn's)

  std::mutex args_mu;
  cli::Args args;  // the run's copy; ChangeCWD moves its CWD
  std::string startProvider, startModel;
  std::shared_ptr<tools::Sandbox> sandbox;

  Login login;
  std::shared_ptr<InteractiveCell> cell = std::make_shared<InteractiveCell>();
  // Session warnings given before the interactive mode exists.
  struct PendingNotices {
    std::mutex mu;
    std::vector<std::string> pending;
  };
  std::shared_ptr<PendingNotices> notices = std::make_shared<PendingNotices>();
  std::unique_ptr<extensions::Manager> host;
  std::unique_ptr<cli::ExtensionToolSource> extTools;
  std::shared_ptr<swarm::Swarm> swarm;
  std::shared_ptr<core::ConfirmGate> gate;
  std::unique_ptr<SessionKeeper> sessions;

  std::ostream& err() { return env.err != nullptr ? *env.err : std::cerr; }

  cli::Args ArgsCopy() {
    std::lock_guard lk(args_mu);
    return args;
  }

  void AttachHooks(core::Agent& agent) {
    if (seams.agent_hooks) {
      seams.agent_hooks(agent, gate, *host, ctx);
    } else {
      AttachAgentHooks(agent, gate, *host, ctx);
    }
  }

  // A rebuilt agent keeps the run's working-directory jail and its locked state.
  void ShareSandbox(cli::Resolved& r) {
    if (!sandbox) return;
    if (r.Sandbox) {
      if (auto p = r.Sandbox->Permissions()) sandbox->SetPermissions(p);
    }
    r.Sandbox = sandbox;
    if (!r.ToolRegistry) return;
    for (const char* name : {"read", "write", "edit", "bash"}) {
      auto t = r.ToolRegistry->Get(name);
      if (!t) continue;
      if (auto x = std::dynamic_pointer_cast<tools::ReadTool>(*t)) x->sandbox = sandbox;
      if (auto x = std::dynamic_pointer_cast<tools::WriteTool>(*t)) x->sandbox = sandbox;
      if (auto x = std::dynamic_pointer_cast<tools::EditTool>(*t)) x->sandbox = sandbox;
      if (auto x = std::dynamic_pointer_cast<tools::BashTool>(*t)) x->sandbox = sandbox;
    }
  }

  // The session's provider and model now (a model switch changes them); before the mode is
  // up, those it started with.
  static std::pair<std::string, std::string> CurrentModel(InteractiveCell& cell, const std::string& provider,
                                                          const std::string& model) {
    std::pair<std::string, std::string> out{provider, model};
    cell.With([&](modes::Interactive& it) {
      std::lock_guard lk(it.mu);
      if (!it.cfg.Provider.empty()) out = {it.cfg.Provider, it.cfg.Model};
    });
    return out;
  }

  // A sub-agent goes where the session goes: its provider and model unless it asked for others,
  // the run's endpoint and key when it works with the provider they were given for (the key
  // through the environment, never on its command line), and the session's approval mode.
  swarm::ChildInherit ChildSettings(const swarm::Agent& a) {
    swarm::ChildInherit in;
    std::tie(in.Provider, in.Model) = CurrentModel(*cell, startProvider, startModel);
    const cli::Args args = ArgsCopy();
    const std::string child = a.Provider.empty() ? in.Provider : cli::canonicalProvider(a.Provider);
    in.EnvUnset = {std::string(cli::kAPIKeyEnv), std::string(cli::kChildBoundsEnv)};
    if (child == startProvider) {
      if (!args.BaseURL.empty()) in.Flags.insert(in.Flags.end(), {"--base-url", args.BaseURL});
      if (!args.APIKey.empty()) in.Env.push_back(std::string(cli::kAPIKeyEnv) + "=" + args.APIKey);
    }
    // Whatever bounds this run bounds the child: its flags, the packaged agent's permission set
    // (its AGENT.md rides in the system prompt flags) and the jail as it stands now.
    auto flags = cli::ChildFlags(args);
    in.Flags.insert(in.Flags.end(), flags.begin(), flags.end());
    in.Env.push_back(std::string(cli::kChildBoundsEnv) + "=" +
                     cli::ChildBoundsValue(args, sandbox && sandbox->Locked()));
    return in;
  }

  void SwarmToolStep(core::Registry* reg) {
    if (reg == nullptr || !cli::AutoSwarmEnabled() || !cli::SpawnToolAllowed(ArgsCopy())) return;
    auto tool = std::make_shared<tools::SwarmSpawnTool>();
    tool->swarm = std::make_shared<swarm::ToolSpawner>(*swarm);
    tool->enabled = [] { return cli::AutoSwarmEnabled(); };
    tool->default_model = [c = cell, p = startProvider, m = startModel] { return CurrentModel(*c, p, m).second; };
    tool->default_provider = [c = cell, p = startProvider, m = startModel] { return CurrentModel(*c, p, m).first; };
    tool->on_spawned = [cell = cell](std::shared_ptr<tools::SpawnedAgent> a, const std::string& task) {
      modes::Interactive* it = cell->Get();
      auto handle = std::dynamic_pointer_cast<swarm::SpawnedAgentHandle>(a);
      if (it == nullptr || !handle) return;
      modes::TrackSwarmAgent(*it, handle->agent, task);
    };
    reg->Set("swarm_spawn", tool);
  }

  // The agent assembly shared by the builder hooks.
  base::Result<modes::AgentBuild> Build(const std::string& provider, const std::string& model, bool rescue) {
    cli::Args a = ArgsCopy();
    if (!provider.empty()) a.Provider = provider;
    if (!model.empty()) a.Model = model;
    // Another provider without a model (a login to it) takes that provider's own default.
    if (model.empty() && !provider.empty() && provider != startProvider) a.Model = cli::defaultModelForProvider(provider);
    // A key or endpoint given for the run belongs to the provider it started on: another provider
    // gets its own stored credential and its own endpoint, never those.
    if (rescue || (!provider.empty() && provider != startProvider)) {
      a.APIKey.clear();
      a.BaseURL.clear();
    }
    auto r = cli::Resolve(a, true, err());
    if (!r) return base::Fail(std::move(r).error());
    ShareSandbox(*r);
    r->MergeExtensionTools(extTools.get());
    SwarmToolStep(r->ToolRegistry.get());
    std::shared_ptr<core::Agent> agent = r->NewAgent();
    AttachHooks(*agent);
    sessions->Attach(*agent);
    return modes::AgentBuild{.agent = std::move(agent), .provider = r->Provider, .model = r->Model};
  }

  // The extension-reload hook: the current agent gets the refitted tools, nothing else changes.
  void RefitTools(const std::shared_ptr<core::Agent>& current) {
    if (!current) return;
    auto r = cli::Resolve(ArgsCopy(), true, err());
    if (!r) return;
    ShareSandbox(*r);
    r->MergeExtensionTools(extTools.get());
    SwarmToolStep(r->ToolRegistry.get());
    current->SetTools(*r->ToolRegistry);
  }
};

// The trust question of project extensions. Until the session runs there is nobody to ask, so
// the question is put off and the directory kept; once the session is open the kept ones are
// loaded again and asked there, and later questions (a reload) are asked at once.
class TrustQuestions {
 public:
  using Ask = std::function<bool(const std::string& name, const std::filesystem::path& dir)>;

  bool Confirm(const std::string& name, const std::filesystem::path& dir) {
    Ask ask;
    {
      std::lock_guard lk(mu_);
      if (!ask_) {
        putOff_.push_back(dir);
        return false;
      }
      ask = ask_;
    }
    return ask(name, dir);
  }
  // Questions go to `ask` from now on; the directories put off so far.
  std::vector<std::filesystem::path> Open(Ask ask) {
    std::lock_guard lk(mu_);
    ask_ = std::move(ask);
    return std::exchange(putOff_, {});
  }

 private:
  std::mutex mu_;
  Ask ask_;
  std::vector<std::filesystem::path> putOff_;
};

// How the run ends: the loop returning or a signal, whichever comes first.
enum class Ending { kRunning, kReturned, kSignalled };

// The signal task: save, give the terminal back, stop the children, end the process.
void HandleSignal(RunState& st, modes::Interactive& iv, tui::Terminal& term,
                  const std::optional<talmo::base::term::Mode>& saneMode, const base::Context& loopCtx,
                  std::atomic<bool>& loopEnded, std::mutex& loopMu, std::condition_variable& loopCv) {
  const auto deadline = std::chrono::steady_clock::now() + kSignalStopBound;
  if (std::shared_ptr<core::Agent> a = iv.Agent()) {
    st.sessions->FlushAndClose(a.get());
  }
  // The running turn (and the commands its tools run) and the loop end with the loop's context;
  // the loop gives the terminal back as it returns.
  {
    std::function<void()> cancel;
    {
      std::lock_guard lk(iv.mu);
      cancel = iv.cancelTurn;
    }
    if (cancel) cancel();
  }
  loopCtx.Cancel();
  bool returned = false;
  {
    std::unique_lock lk(loopMu);
    returned = loopCv.wait_until(lk, std::min(deadline, std::chrono::steady_clock::now() + kLoopStopBound),
                                 [&] { return loopEnded.load(); });
  }
  if (!returned) (void)term.Write(tui::terminalRestoreSequence());
  if (saneMode) (void)talmo::base::term::SetMode(st.env.in_fd, *saneMode);

  // Children: sub-agents, extensions, the login servers; each bounded, all within the deadline.
  struct Stopping {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto stopping = std::make_shared<Stopping>();
  std::jthread stopper([&st, stopping, deadline] {
    // Sub-agents are told first (their runs end their children); extensions get what is left of
    // the bound, at most their usual grace; then the sub-agents are waited for.
    st.swarm->StopAll();
    const extensions::Duration left = deadline - std::chrono::steady_clock::now();
    st.host->Stop(std::clamp<extensions::Duration>(left, extensions::Duration::zero(), kExtensionsStop));
    st.login.Close();
    for (const auto& a : st.swarm->List()) a->Wait();
    std::lock_guard lk(stopping->mu);
    stopping->done = true;
    stopping->cv.notify_all();
  });
  {
    std::unique_lock lk(stopping->mu);
    stopping->cv.wait_until(lk, deadline, [&] { return stopping->done; });
  }
  st.env.exit(0);
  // Only a test's exit returns: then the stopper is waited for.
}

}  // namespace

void AttachAgentHooks(core::Agent& agent, std::shared_ptr<core::ConfirmGate> gate, extensions::Manager& host,
                      const base::Context& ctx) {
  extensions::WireAgent(host, agent, ctx);
  if (!gate) return;
  // The user is asked first: a call the user refuses never reaches the extensions' intercepts.
  auto intercept = std::move(agent.before_tool_execute);
  agent.before_tool_execute = [gate, intercept](const provider::ToolCallBlock& call) -> core::ToolHookAnswer {
    core::GateAnswer g = gate->Check(call.name, core::BuildPreview(call.arguments, core::kPreviewLimit));
    if (!g.allow) return core::ToolHookAnswer{.allow = false, .reason = g.reason, .replacement_args = ""};
    return intercept ? intercept(call) : core::ToolHookAnswer{};
  };
}

namespace {

// An output stream over a terminal: each write goes to it at once, through the sanitiser (the
// notes carry file and extension texts), lines ended by CR LF since the terminal is raw.
class TerminalNotes {
 public:
  explicit TerminalNotes(tui::Terminal& t) : buf_(t), stream(&buf_) {}

 private:
  class Buf : public std::streambuf {
   public:
    explicit Buf(tui::Terminal& t) : t_(t) {}

   protected:
    int_type overflow(int_type c) override {
      if (c == traits_type::eof()) return traits_type::not_eof(c);
      const char ch = traits_type::to_char_type(c);
      xsputn(&ch, 1);
      return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      std::string out;
      for (const char c : tui::stripTerminalControls(std::string_view(s, static_cast<size_t>(n)), true)) {
        if (c == '\n') out += '\r';
        out += c;
      }
      (void)t_.Write(out);
      return n;
    }

   private:
    tui::Terminal& t_;
  };
  Buf buf_;

 public:
  std::ostream stream;
};

}  // namespace

base::Result<void> RunInteractive(const base::Context& ctx, std::string_view version, tui::Terminal* hostTerminal,
                                  const cli::OnReady& on_ready, const cli::Args& args, const Seams& seams,
                                  const Environment& environment) {
  auto st = std::make_shared<RunState>();
  st->version = std::string(version);
  st->env = environment;
  // A guest's start-up notes go into the host's terminal: its standard error lies under the
  // host's frame.
  const bool embedded = hostTerminal != nullptr && st->env.embedded;
  std::unique_ptr<TerminalNotes> hostNotes;
  if (embedded && st->env.err == nullptr) {
    hostNotes = std::make_unique<TerminalNotes>(*hostTerminal);
    st->env.err = &hostNotes->stream;
  }
  if (!st->env.exit) st->env.exit = cli::ExitNow;
  st->seams = seams;
  st->ctx = ctx;
  st->args = args;

  // 1. The setup, with the credential optional.
  auto resolved = cli::Resolve(st->args, false, st->err());
  if (!resolved) return base::Fail(std::move(resolved).error());
  cli::Resolved& setup = *resolved;
  st->startProvider = setup.Provider;
  st->startModel = setup.Model;
  st->sandbox = setup.Sandbox;
  const std::string home = cli::PellixHome();

  // 2. The login manager.
  if (seams.login) st->login = seams.login(st->env.open_browser);

  // 3-4. The extension host and its extensions.
  std::shared_ptr<extensions::HostHooks> extHooks =
      seams.extension_hooks ? seams.extension_hooks(st->cell) : NewSessionHostHooks(st->cell);
  auto trust = std::make_shared<TrustQuestions>();
  st->host = extensions::Manager::New(
      home, setup.CWD, st->version, setup.Provider, setup.Model, extHooks,
      extensions::Options{.ConfirmTrust = [trust](const std::string& name,
                                                  const std::filesystem::path& dir) { return trust->Confirm(name, dir); },
                          .NoDiscover = args.NoExt});
  // An untrusted project extension is no error yet: the session asks about it.
  const auto reportLoad = [&st](const std::vector<base::Error>& errs) {
    for (const auto& e : errs) {
      if (e.FindCode(extensions::kNotTrustedCode) != nullptr) continue;
      st->err() << "extension load: " << tui::stripTerminalControls(e.Text(), false) << "\n";
    }
  };
  reportLoad(st->host->LoadExplicit(ctx, args.Exts));
  if (!args.NoExt) reportLoad(st->host->Discover(ctx));
  st->host->WaitForReady(kExtensionsReady);

  // 5. Extension tools join the setup.
  if (seams.extension_tools) st->extTools = seams.extension_tools(*st->host);
  setup.MergeExtensionTools(st->extTools.get());

  // 6-8. The swarm, its tool, the confirm gate.
  std::weak_ptr<RunState> weak_st = st;
  st->swarm = std::make_shared<swarm::Swarm>(swarm::Config{
      .Root = (std::filesystem::path(home) / "swarm").string(),
      .RepoRoot = setup.CWD,
      .NewRunner = {},
      .Now = {},
      .Inherit = [weak_st](const swarm::Agent& a) {
        auto s = weak_st.lock();
        return s ? s->ChildSettings(a) : swarm::ChildInherit{};
      }});
  (void)st->swarm->Reload();
  st->SwarmToolStep(setup.ToolRegistry.get());
  if (args.NoYolo) st->gate = core::NewConfirmGate();

  if (seams.sessions) {
    std::weak_ptr<RunState> w = st;
    RunHandles handles{
        .interactive = st->cell,
        .args = [w] { auto s = w.lock(); return s ? s->ArgsCopy() : cli::Args{}; },
        .updateArgs =
            [w](const std::function<void(cli::Args&)>& change) {
              auto s = w.lock();
              if (!s) return;
              std::lock_guard lk(s->args_mu);
              change(s->args);
            },
        .sandbox = st->sandbox,
        .swarm = st->swarm.get(),
        .buildAgent = [w]() -> base::Result<modes::AgentBuild> {
          auto s = w.lock();
          if (!s) return base::Fail("interactive run has ended");
          return s->Build("", "", false);
        },
        .home = home,
        .version = st->version,
    };
    st->sessions = seams.sessions(handles);
  } else {
    st->sessions = std::make_unique<NoSessions>();
  }

  // 9. The start agent, when a credential exists.
  std::shared_ptr<core::Agent> startAgent;
  if (setup.HasCredential()) {
    startAgent = setup.NewAgent();
    st->AttachHooks(*startAgent);
  }

  // 10-11.
  st->host->SetOnReload([weak = std::weak_ptr<RunState>(st)] {
    auto s = weak.lock();
    if (!s) return;
    modes::Interactive* it = s->cell->Get();
    s->RefitTools(it != nullptr ? it->Agent() : nullptr);
  });
  st->host->EmitEvent(extproto::EventFromHost{.Event = "session_start"});

  // The teardown of what exists so far, for the early returns.
  const auto stopEarly = [&st] {
    st->host->Stop(kExtensionsStop);
    st->login.Close();
  };

  // 12. The session.
  if (!args.NoSess && startAgent) {
    if (auto opened = st->sessions->Open(*startAgent, st->version, st->args, setup); !opened) {
      stopEarly();
      return base::Fail(base::Wrap("open chat history", opened.error()));
    }
    st->sessions->Attach(*startAgent);
  }

  // 13. The terminal.
  std::unique_ptr<tui::ProcTerm> ownTerm;
  tui::Terminal* term = hostTerminal;
  if (term == nullptr) {
    ownTerm = std::make_unique<tui::ProcTerm>(st->env.in_fd, st->env.out_fd);
    term = ownTerm.get();
  }
  // Session warnings are the session's status lines once the mode is up; those given before it
  // wait for it, so nothing is written raw under (and erased by) the full-screen frame.
  st->sessions->SetWarningWriter([cell = st->cell, notices = st->notices](std::string_view text) {
    const std::string line(base::text::TrimSpace(text));
    if (line.empty()) return;
    std::lock_guard lk(notices->mu);
    bool shown = false;
    cell->With([&](modes::Interactive& it) {
      modes::ShowSessionWarning(it, line);
      shown = true;
    });
    if (!shown) notices->pending.push_back(line);
  });

  // 14. The update and release-notes checks.
  auto checks = std::make_unique<StartupChecks>(home, st->version, st->env.releases);

  // 15-16. config.json and the theme.
  cli::Config config;
  if (auto c = cli::LoadConfig()) config = *c;
  tui::LoadedTheme theme = hostTerminal != nullptr
                               ? tui::DetectThemeWithCustomTerminal(home, config.Theme, hostTerminal, kThemeQuery)
                               : tui::DetectThemeWithCustom(home, config.Theme, kThemeQuery);
  if (theme.err) {
    st->err() << "theme load: " << theme.err->Text() << "\n";
    if (!config.Theme.empty()) {
      auto path = tui::resolveThemePath(home, config.Theme);
      if (!path || path->empty()) {
        // Only the theme changes, load-modify-save under the configuration lock: the release-notes
        // task may be recording its version in the same file right now.
        const std::string unusable = config.Theme;
        config.Theme.clear();
        (void)cli::UpdateConfig([&unusable](cli::Config& c) {
          if (c.Theme != unusable) return false;
          c.Theme.clear();
          return true;
        });
      }
    }
  }

  // 17.
  if (const std::string id = st->sessions->ActiveSessionID(); !id.empty()) st->swarm->SetActiveSession(id);

  // 18. The interactive mode.
  modes::InteractiveConfig cfg;
  cfg.Terminal = term;
  cfg.Theme = theme.theme;
  cfg.Model = setup.Model;
  cfg.Provider = setup.Provider;
  cfg.AuthMethod = setup.AuthMethod;
  cfg.BaseURL = setup.BaseURL;
  cfg.Reasoning = setup.Reasoning;
  cfg.SystemPrompt = setup.SystemPrompt;
  if (setup.ToolRegistry) cfg.Tools = *setup.ToolRegistry;
  cfg.MaxSteps = setup.MaxSteps;
  cfg.CWD = setup.CWD;
  cfg.InlineImagesEnabled = config.InlineImagesEnabled;
  cfg.AutoSwarmEnabled = config.AutoSwarmEnabled;
  cfg.JailByDefault = config.JailByDefault;
  cfg.RecursiveFileSuggest = config.RecursiveFileSuggest;
  cfg.RespectGitignore = config.RespectGitignore;
  cfg.ThemeName = config.Theme;
  cfg.FlatTools = config.FlatToolRender();
  cfg.CompactUser = config.CompactUserInput();
  cfg.CompactMode = config.CompactMode;
  cfg.TUIInputStyle = config.TUIInputStyle;
  cfg.TUIStatusPosition = config.TUIStatusPosition;
  cfg.TUIWorkingPosition = config.TUIWorkingPosition;
  // Always given, so that switching auto-swarm on during the session adds the guidance too.
  cfg.AutoSwarmSystemAddendum = std::string(cli::AutoSwarmGuidance());
  cfg.SwarmToolAllowed = cli::SpawnToolAllowed(args);
  cfg.Agent = startAgent;
  cfg.InitialInput = args.Prompt;
  cfg.AuthManager = st->login.manager.get();
  std::weak_ptr<RunState> weak = st;
  cfg.BuildAgent = [weak]() -> base::Result<modes::AgentBuild> {
    auto s = weak.lock();
    if (!s) return base::Fail("interactive run has ended");
    return s->Build("", "", false);
  };
  cfg.SetKimiCLIFallbackDisabled = [](bool disabled) { return cli::SetKimiCLIFallbackDisabled(disabled); };
  cfg.BuildAgentFor = [weak](const std::string& p, const std::string& m) -> base::Result<modes::AgentBuild> {
    auto s = weak.lock();
    if (!s) return base::Fail("interactive run has ended");
    return s->Build(p, m, false);
  };
  cfg.BuildAgentForRescue = [weak](const std::string& p, const std::string& m) -> base::Result<modes::AgentBuild> {
    auto s = weak.lock();
    if (!s) return base::Fail("interactive run has ended");
    return s->Build(p, m, true);
  };
  cfg.LoggedInProviders = [] { return LoggedInProviders(); };
  cfg.PellixHome = home;
  cfg.Version = st->version;
  cfg.UpdateInfoChan = checks->updates();
  cfg.Sandbox = st->sandbox;
  cfg.Swarm = st->swarm;
  cfg.ChangelogChan = checks->releaseNotes();
  cfg.OnChangelogDismiss = [version = st->version] { (void)update::MarkChangelogShown(DismissedVersion(version, "")); };
  cfg.NoYolo = args.NoYolo;
  cfg.ConfirmGate = st->gate;
  for (const auto& q : config.QuickModelShortcuts) cfg.QuickModelShortcuts.push_back({q.Provider, q.Model});
  cfg.SettingsStore = NewConfigSettingsStore();
  if (st->host) cfg.ExtensionThemes = [host = st->host.get()] { return host->ThemeOptions(); };
  st->sessions->FillConfig(cfg);

  std::unique_ptr<modes::Interactive> iv = modes::NewInteractive(std::move(cfg));
  // The extension manager and the skill folders as the interactive mode's dialogs reach them.
  modes::setExtensionHost(*iv, NewSessionExtensionHost(*st->host));
  modes::setSkillSnapshot(*iv, [weak, home] {
    auto s = weak.lock();
    return s ? SkillSnapshot(home, s->ArgsCopy()) : std::vector<modes::skillInfo>{};
  });
  st->cell->Set(iv.get());
  {
    std::lock_guard lk(st->notices->mu);
    for (const std::string& line : st->notices->pending) modes::ShowSessionWarning(*iv, line);
    st->notices->pending.clear();
  }
  // The session asks from a loader's task and blocks it until answered; the loop stays free to
  // take the answer, and a closing session answers no.
  std::vector<std::filesystem::path> untrusted =
      trust->Open([cell = st->cell](const std::string& name, const std::filesystem::path& dir) {
        bool yes = false;
        cell->With([&](modes::Interactive& it) { yes = it.ConfirmExtensionTrust(name, dir.string()); });
        return yes;
      });
  iv->hooks.swarmPresent = [present = st->swarm != nullptr] { return present; };
  if (st->gate) st->gate->SetConfirmer(iv->AsConfirmer());
  if (on_ready) on_ready(*iv);

  // 19. Termination and hang-up end the run from the signal task. The terminal's settings are
  // taken now, before the loop makes it raw, to be put back if the loop cannot do it in time.
  std::optional<talmo::base::term::Mode> saneMode;
  if (hostTerminal == nullptr) {
    if (auto m = talmo::base::term::GetMode(st->env.in_fd)) saneMode = *m;
  }
  const base::Context loopCtx = base::Context::WithCancel(ctx);
  std::atomic<int> ending{static_cast<int>(Ending::kRunning)};
  std::atomic<bool> loopEnded{false};
  std::mutex loopMu;
  std::condition_variable loopCv;
  // A guest in a host program's process leaves its signals and its exit to the host.
  base::Result<std::unique_ptr<TerminationSignals>> notifier = std::unique_ptr<TerminationSignals>();
  if (!embedded) {
    notifier = TerminationSignals::Notify();
    if (!notifier) st->err() << "signals: " << notifier.error().Text() << "\n";
  }
  std::jthread signalTask;
  if (notifier && *notifier) {
    signalTask = std::jthread([&, sigs = (*notifier)->Signals()] {
      if (!sigs->Receive()) return;  // the notification ended
      int running = static_cast<int>(Ending::kRunning);
      if (!ending.compare_exchange_strong(running, static_cast<int>(Ending::kSignalled))) return;
      HandleSignal(*st, *iv, *term, saneMode, loopCtx, loopEnded, loopMu, loopCv);
    });
  }

  // The put-off project extensions: asked about once the loop runs, loaded on this task, and
  // their tools given to the agent.
  std::jthread trustLoad;
  if (!untrusted.empty()) {
    trustLoad = std::jthread([st, dirs = std::move(untrusted)] {
      const std::vector<base::Error> errs = st->host->LoadProject(st->ctx, dirs);
      st->host->WaitForReady(kExtensionsReady);
      st->cell->With([&](modes::Interactive& it) {
        st->RefitTools(it.Agent());
        for (const auto& e : errs) {
          if (e.FindCode(extensions::kNotTrustedCode) == nullptr) modes::Notify(it, "pellix", "error", "extension load: " + e.Text());
        }
        it.invalidate();
      });
    });
  }

  // 20. The loop.
  base::Result<void> result = iv->Run(loopCtx);
  {
    std::lock_guard lk(loopMu);
    loopEnded = true;
  }
  loopCv.notify_all();
  // Answered by now (the closed session says no): no extension starts after the teardown.
  if (trustLoad.joinable()) trustLoad.join();
  int running = static_cast<int>(Ending::kRunning);
  if (!ending.compare_exchange_strong(running, static_cast<int>(Ending::kReturned))) {
    // A signal is ending the process; its task does the rest.
    if (signalTask.joinable()) signalTask.join();
    st->cell->Set(nullptr);
    if (st->gate) st->gate->SetConfirmer(nullptr);
    return {};
  }

  // 21. What the agent has not written yet.
  if (std::shared_ptr<core::Agent> a = iv->Agent()) st->sessions->Flush(*a);

  // 22. Teardown.
  if (notifier && *notifier) (*notifier)->Stop();
  if (signalTask.joinable()) signalTask.join();
  st->cell->Set(nullptr);
  if (st->gate) st->gate->SetConfirmer(nullptr);
  checks.reset();
  st->swarm->StopAll();
  st->sessions->FlushAndClose(nullptr);
  st->host->Stop(kExtensionsStop);
  st->login.Close();
  return result;
}

void Install(Seams seams) {
  cli::RunHooks().interactive = [seams = std::move(seams)](const base::Context& ctx, std::string_view version,
                                                           tui::Terminal* terminal, const cli::OnReady& on_ready,
                                                           const cli::Args& args) {
    // A terminal given here is a host program's own (the embedded entry).
    return RunInteractive(ctx, version, terminal, on_ready, args, seams, Environment{.embedded = terminal != nullptr});
  };
}

}  // namespace pellix::interactive_run
