// A running agent and the runners that start one. Callers get an AgentProcess with the agent's
// output streams and its controls (stop, interrupt, kill, wait) whatever runner started it; the
// free functions Interrupt, Stop and Kill pick the right control and accept a missing agent.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "base/time.h"
#include "pty/session.h"

namespace talmo::runner {

// Names the runner: "local", "docker" or "ssh", compared exactly.
using AgentType = std::string;
inline constexpr std::string_view kTypeLocal = "local";
inline constexpr std::string_view kTypeDocker = "docker";
inline constexpr std::string_view kTypeSSH = "ssh";

// Launch settings of one agent.
struct AgentConfig {
  std::string Name;
  AgentType Type;
  std::string Path;                          // local: the program (bare names searched on PATH)
  std::vector<std::string> Args;             // local: its arguments
  std::vector<std::string> Env;              // "NAME=value" entries over the caller's environment
  std::string CWD;                           // local: empty means the caller's directory
  std::string Image;                         // docker
  std::map<std::string, std::string> Mounts; // docker: host path -> container path
  std::string Host;                          // ssh
  int Port = 0;                              // ssh: 0 means 22
  std::string User;                          // ssh
  std::string KeyPath;                       // ssh
  std::string RemoteCmd;                     // ssh
};

// One output stream of an agent. Read returns the number of bytes read, 0 at the end of output.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
};

// How the agent ended: Code is -1 when the wait itself failed (Err set then).
using WaitResult = pty::WaitResult;

using ControlFn = std::function<base::Result<void>(const base::Context&)>;

// One running agent, owned by whoever started it. The streams end with the agent; read both to
// their end before calling WaitFn.
struct AgentProcess {
  std::string ID;  // random UUID, 36 characters
  std::string AgentName;
  AgentType Type;
  base::SysTime StartedAt;
  std::shared_ptr<ByteStream> Stdout;
  std::shared_ptr<ByteStream> Stderr;
  std::shared_ptr<pty::TerminalSession> Session;  // pseudo-terminal starts only
  bool OwnsTree = false;  // stopping ends the agent's whole process tree
  int PID = 0;            // 0 for remote agents
  ControlFn StopFn;       // graceful stop
  ControlFn InterruptFn;
  ControlFn KillFn;       // forced end
  std::function<WaitResult()> WaitFn;
};

// Starts agents of one kind.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual base::Result<std::shared_ptr<AgentProcess>> Start(const base::Context& ctx, const AgentConfig& cfg) = 0;
};

// The runner for `type`: "local" gives the local runner; other types come from the factory
// installed for them (SetRunnerFactory). Anything else: "unknown agent type: <type>".
base::Result<std::unique_ptr<Runner>> ForType(std::string_view type);

// Installs the maker of the runner for `type` (the container and remote runners plug in here);
// an empty function removes it. The factory's error is what ForType returns.
using RunnerFactory = std::function<base::Result<std::unique_ptr<Runner>>()>;
void SetRunnerFactory(std::string_view type, RunnerFactory factory);

// Installs the container runner ("docker", made from the engine environment each time) and the
// remote runner ("ssh") into ForType. The program does this once at start-up.
void InstallRemoteRunners();

// The controls the shell uses; a null agent gives success.
// Interrupt: the session's Interrupt, else InterruptFn, else Stop.
base::Result<void> Interrupt(const AgentProcess* p, const base::Context& ctx);
// Stop: the session's Stop, else StopFn, else success.
base::Result<void> Stop(const AgentProcess* p, const base::Context& ctx);
// Kill: the session's Kill, else KillFn, else StopFn, else success.
base::Result<void> Kill(const AgentProcess* p, const base::Context& ctx);
// Whether a control failed only because the agent had already ended (as good as stopped).
bool AlreadyFinished(const base::Error& err);

// `env` with "TERM=xterm-256color" appended unless an entry already names a usable terminal
// (a TERM entry that is neither empty nor "dumb"). Only these entries count, not the caller's TERM.
std::vector<std::string> ensureTerminalEnv(std::vector<std::string> env);

}  // namespace talmo::runner
