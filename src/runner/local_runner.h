// The local runner: the agent as a child of this process, either with its standard output and
// error on pipes (Start) or on a pseudo terminal (StartPTY). Either way the agent's process group
// is led by a keeper, so its stop, kill and the end of the start's context reach everything it
// started, and the agent ends with this process, also when this process is killed outright.
#pragma once

#include <memory>
#include <utility>

#include "runner/agent.h"

namespace talmo::runner {

class LocalRunner : public Runner {
 public:
  // The pipe start. Standard input is /dev/null. When `ctx` ends the child's group is killed.
  base::Result<std::shared_ptr<AgentProcess>> Start(const base::Context& ctx, const AgentConfig& cfg) override;
  // The pseudo-terminal start; cols and rows of 0 or less give 80 by 24. Stdout and Stderr are
  // both the session's one output stream. The caller closes the session. `holdFD` (a lock the
  // caller took for the agent's place) is kept open until the agent has ended, also when this
  // process ends first.
  base::Result<std::pair<std::shared_ptr<AgentProcess>, std::shared_ptr<pty::TerminalSession>>> StartPTY(
      const base::Context& ctx, const AgentConfig& cfg, int cols, int rows, int holdFD = -1);
};

}  // namespace talmo::runner
