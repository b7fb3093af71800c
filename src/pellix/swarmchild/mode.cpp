/*
 * Sets up a swarm child from its arguments and hands control to its inbox loop. Extensions, agent,
 * session, inbox socket and mirror log are built in that order, each later one relying on those
 * before it, and the local guard structs undo them on every return path. The process-wide entry
 * only supplies the real streams and home, so the same set-up can run on others.
 */
#include "pellix/swarmchild/mode.h"

#include <unistd.h>

#include <iostream>
#include <memory>
#include <optional>

#include "base/proc.h"
#include "pellix/cli/home.h"
#include "pellix/cli/run.h"
#include "pellix/cli/run_setup.h"
#include "pellix/cli/sessions.h"
#include "pellix/headless/headless.h"
#include "pellix/swarm/event_log.h"
#include "pellix/swarm/inbox.h"
#include "pellix/swarmchild/child.h"
#include "pellix/swarmchild/emitter.h"

namespace pellix::swarmchild {

base::Result<void> runSwarmAgentMode(const base::Context& ctx, std::string_view version, const cli::Args& args) {
  return runSwarmAgentModeIO(ctx, version, args, SwarmChildIO{STDOUT_FILENO, &std::cerr, &std::cin, cli::PellixHome()});
}

base::Result<void> runSwarmAgentModeIO(const base::Context& ctx, std::string_view version, const cli::Args& args,
                                       const SwarmChildIO& io) {
  if (args.SwarmAgent.empty()) return base::Fail("--swarm-agent requires a socket path");
  // The same gate is later wired into the agent's extension hooks.
  std::shared_ptr<core::ConfirmGate> gate = headless::noPromptGate(args, "swarm-agent", *io.err);
  auto resolved = cli::Resolve(args, true, *io.err);
  if (!resolved) return base::Fail(std::move(resolved).error());

  // Clean-up runs in reverse order of these guards: the prompt task is joined first, then the
  // mirror, the inbox and the session are closed, and the extensions stopped last.
  auto [mgr, stop_extensions] =
      headless::setupNonInteractiveExtensions(ctx, *resolved, version, args, io.home, *io.err);
  // The agent lives until the extensions have stopped: their hooks are set on it.
  std::unique_ptr<core::Agent> agent;
  // Declared after the agent and therefore destroyed before it, which lets the extensions stop
  // while the agent still exists. It also covers the early error returns below.
  struct Stop {
    std::function<void()> fn;
    ~Stop() { fn(); }
  } stop{stop_extensions};
  agent = resolved->NewAgent();
  headless::wireNonInteractiveAgentExtHooks(ctx, agent.get(), mgr.get(), gate);

  auto opened = cli::openOrCreateSession(*agent, version, args, *resolved, io.home, *io.in, *io.err);
  if (!opened) return base::Fail(base::Wrap("open chat history", std::move(opened).error()));
  std::optional<session::Session> sess = std::move(*opened);
  struct CloseSession {
    std::optional<session::Session>& s;
    ~CloseSession() {
      if (s) (void)s->Close();
    }
  } close_session{sess};

  // Listening starts before "agent_ready" is emitted, so a parent that waits for that line can
  // connect to the inbox at once.
  auto listener = swarm::Listen(args.SwarmAgent);
  if (!listener) return base::Fail(base::Wrap("swarm-agent listen", std::move(listener).error()));
  struct CloseListener {
    swarm::Listener* l;
    ~CloseListener() { (void)l->Close(); }
  } close_listener{listener->get()};

  std::unique_ptr<swarm::EventLog> mirror;
  // The mirror is optional: with the variable unset or empty, or a log that can't be opened, it
  // stays null and the child runs without one.
  if (auto path = base::proc::Getenv(std::string(kEventLogEnv)); path && !path->empty()) {
    if (auto log = swarm::OpenEventLog(*path)) mirror = std::move(*log);
  }
  struct CloseMirror {
    swarm::EventLog* m;
    ~CloseMirror() {
      if (m != nullptr) (void)m->Close();
    }
  } close_mirror{mirror.get()};

  swarmEmitter emitter(io.out_fd, mirror.get());
  emitter.emit("agent_ready",
               swarm::Fields{{"version", std::string(version)}, {"cwd", resolved->CWD}, {"model", resolved->Model}});
  // Declared last, so its destructor joins the prompt thread while the emitter, session and agent
  // it uses are still alive.
  swarmChild child(ctx, *agent, sess ? &*sess : nullptr, emitter);
  // An empty prompt starts no turn; the loop then just waits for inbox lines.
  return child.serve((*listener)->Out(), args.Prompt);
}

void InstallSwarmAgentMode() { cli::RunHooks().swarm_agent = runSwarmAgentMode; }

}  // namespace pellix::swarmchild
