// How the supervisor runs one coding agent: start its program with the given arguments and
// extra environment, its standard streams on /dev/null, and wait for its end or the context's.
// Both strategies run the agent the same way; the "pty" one opens no pseudo terminal.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "supervisor/agents/spec.h"

namespace talmo::supervisor::agents {

class ExecutionStrategy {
 public:
  virtual ~ExecutionStrategy() = default;
  // The agent's exit code (0 and above). An error stands for exit code -1: the program was not
  // found ("agent %q binary %q not found on PATH: %w") or could not start ("start %s: %w"),
  // waiting failed (a death by signal included), or `ctx` ended first (its error; the agent's
  // process group has been sent SIGTERM and, kStopGrace later, SIGKILL).
  virtual base::Result<int> Run(const base::Context& ctx, const AgentSpec& spec, const std::vector<std::string>& args,
                                const std::map<std::string, std::string>& env) const = 0;
};

class SubprocessStrategy : public ExecutionStrategy {
 public:
  base::Result<int> Run(const base::Context& ctx, const AgentSpec& spec, const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env) const override;
};

class PTYStrategy : public SubprocessStrategy {};

// How long a stopped agent's process group has between SIGTERM and SIGKILL.
inline constexpr std::chrono::seconds kStopGrace{2};

// PTYStrategy for exactly "pty", SubprocessStrategy for anything else.
const ExecutionStrategy& StrategyFor(std::string_view transport);

// The program's environment with `extra` laid over it: an inherited variable of the same name
// (compared exactly, as the system does) is replaced.
std::vector<std::string> AgentEnvironment(const std::map<std::string, std::string>& extra);

}  // namespace talmo::supervisor::agents
