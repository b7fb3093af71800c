// The interactive run of the harness: turns one parsed command line into a running full-screen
// session. It resolves the run setup, starts the login manager, the extension host and the swarm,
// builds the first agent when a credential exists, opens the session, picks the terminal and the
// theme, starts the update and release-notes checks, hands all of it to the interactive mode and
// runs its loop; afterwards it saves what is unsaved and tears everything down in a fixed order.
//
// While the loop runs, SIGTERM and SIGHUP end the process with status 0 from the signal task:
// the unsaved transcript is written, the running turn is cancelled, the terminal is given back
// (raw mode off, keyboard and paste modes reset, cursor shown) and every child process (swarm
// sub-agents, extensions, the login servers) is stopped, all within kSignalStopBound.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sync.h"
#include "pellix/cli/args.h"
#include "pellix/cli/run.h"
#include "pellix/cli/run_setup.h"
#include "pellix/core/agent.h"
#include "pellix/extensions/manager.h"
#include "pellix/modes/interactive.h"
#include "pellix/update/release.h"

namespace pellix::swarm {
class Swarm;
}
namespace pellix::provider::auth {
class Manager;
}

namespace pellix::interactive_run {

namespace base = talmo::base;

// How long the signal task waits, in all, for the loop to give the terminal back and for the
// children to stop before the process ends anyway.
inline constexpr auto kSignalStopBound = std::chrono::seconds(3);

// The interactive mode once it is built; empty before. Hooks made before it exists (extension
// requests, the swarm tool's spawn callback) read it at every call and drop what comes early.
class InteractiveCell {
 public:
  modes::Interactive* Get() {
    std::lock_guard lk(mu_);
    return it_;
  }
  // Waits for the calls of With in progress, so the mode it empties may go right after.
  void Set(modes::Interactive* it) {
    std::unique_lock use(use_mu_);
    std::lock_guard lk(mu_);
    it_ = it;
  }
  // Calls `fn` with the interactive mode while it exists; nothing before or after.
  template <class F>
  void With(F&& fn) {
    std::shared_lock use(use_mu_);
    if (modes::Interactive* it = Get()) fn(*it);
  }

 private:
  std::mutex mu_;
  std::shared_mutex use_mu_;
  modes::Interactive* it_ = nullptr;
};

// The run's session: where the conversation is written. The session opening and transcript
// persistence live in their own package; until one is installed a run keeps no session.
class SessionKeeper {
 public:
  virtual ~SessionKeeper() = default;
  // Opens or resumes the session for the start agent (which may receive a transcript).
  virtual base::Result<void> Open(core::Agent& agent, std::string_view version, const cli::Args& args,
                                  const cli::Resolved& setup) = 0;
  // Puts the persistence callbacks on an agent of the run.
  virtual void Attach(core::Agent& agent) = 0;
  // Where the one persistence warning of the run goes from now on.
  virtual void SetWarningWriter(std::function<void(std::string_view)> write) = 0;
  // The open session's id; empty when none is open.
  virtual std::string ActiveSessionID() = 0;
  // Writes what `agent` has not written yet (under the session lock).
  virtual void Flush(core::Agent& agent) = 0;
  // Flush, then close the session and empty the cell; a null agent only closes.
  virtual void FlushAndClose(core::Agent* agent) = 0;
  // The hooks the interactive mode calls: LoadSession, ChangeCWD, CurrentSessionPath,
  // FlushSession, PersistModel, and the sessions root.
  virtual void FillConfig(modes::InteractiveConfig& cfg) = 0;
};

// What a session keeper reaches of its run; every member lives as long as the run.
struct RunHandles {
  std::shared_ptr<InteractiveCell> interactive;
  // The run's copy of the command line as it stands, and a change to it under the run's lock
  // (a change of directory moves CWD and the permission set).
  std::function<cli::Args()> args;
  std::function<void(const std::function<void(cli::Args&)>&)> updateArgs;
  std::shared_ptr<tools::Sandbox> sandbox;  // may be null
  swarm::Swarm* swarm = nullptr;
  modes::BuildAgentFunc buildAgent;  // the BuildAgent hook
  std::string home;
  std::string version;
};

// The run's login manager and how to close it; both empty when the run has none. Made by a
// factory (NewLogin, login.h) rather than here, so that a program which leaves logins out does not
// link the login web server and its HTTP library.
struct Login {
  std::shared_ptr<provider::auth::Manager> manager;
  std::function<void()> close;
  void Close() const {
    if (close) close();
  }
};

// Parts that other packages supply; each may be left empty.
struct Seams {
  // The login manager (argument: whether logins open the browser); empty: the run has none and
  // the interactive mode cannot log in.
  std::function<Login(bool open_browser)> login;
  // The run's session keeper; empty: no session is kept.
  std::function<std::unique_ptr<SessionKeeper>(const RunHandles&)> sessions;
  // The extension host's requests into the interactive mode; empty: they are dropped.
  std::function<std::shared_ptr<extensions::HostHooks>(std::shared_ptr<InteractiveCell>)> extension_hooks;
  // The source through which extension tools join a setup; empty: none join.
  std::function<std::unique_ptr<cli::ExtensionToolSource>(extensions::Manager&)> extension_tools;
  // The agent's confirm-gate and extension hooks; empty: AttachAgentHooks.
  std::function<void(core::Agent&, std::shared_ptr<core::ConfirmGate>, extensions::Manager&, const base::Context&)>
      agent_hooks;
};

// What a run reaches of the world; the defaults are the real ones. Tests replace them.
struct Environment {
  update::ReleaseEndpoints releases = update::DefaultReleaseEndpoints();
  // Ends the process; the default flushes the standard streams and exits at once, without
  // running destructors under the threads still going.
  std::function<void(int status)> exit;
  // Standard error of the run's start-up notes.
  std::ostream* err = nullptr;
  // The process terminal's descriptors (when no host terminal is given).
  int in_fd = 0;
  int out_fd = 1;
  // The login manager's browser opening.
  bool open_browser = true;
  // The run is a guest on a host program's terminal, inside the host's process: it installs no
  // process signal handling, never ends the process, and writes its start-up notes into that
  // terminal (when `err` is not set).
  bool embedded = false;
};

// The run mode. `terminal` null: the process's own terminal.
base::Result<void> RunInteractive(const base::Context& ctx, std::string_view version, tui::Terminal* terminal,
                                  const cli::OnReady& on_ready, const cli::Args& args, const Seams& seams = {},
                                  const Environment& env = {});

// The default agent hooks: a confirm gate (when there is one) asked before every tool call and
// before the extensions' intercepts; the intercepts and the event fan-out of the extension host.
void AttachAgentHooks(core::Agent& agent, std::shared_ptr<core::ConfirmGate> gate, extensions::Manager& host,
                      const base::Context& ctx);

// Installs RunInteractive as the harness's interactive mode, with `seams`.
void Install(Seams seams = {});

}  // namespace pellix::interactive_run
