// Swarm child mode (--swarm-agent <inbox socket>): a sub-agent started by the swarm of a parent
// harness. The child opens the session the parent named, listens on its inbox socket, runs the
// task given as prompt words (none when it resumes) and every "user" line after it, and reports
// everything as JSON lines on standard output for the parent to read.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sync.h"
#include "pellix/cli/args.h"

namespace pellix::swarmchild {

namespace base = talmo::base;

// The event log the child mirrors its events into once standard output breaks.
inline constexpr std::string_view kEventLogEnv = "PELLIX_SWARM_EVENT_LOG";

// Where a swarm child talks to; the installed mode uses the process's streams.
struct SwarmChildIO {
  int out_fd;
  std::ostream* err;
  std::istream* in;  // the --resume picker's answers
  std::string home;  // the harness home
};

base::Result<void> runSwarmAgentMode(const base::Context& ctx, std::string_view version, const cli::Args& args);
base::Result<void> runSwarmAgentModeIO(const base::Context& ctx, std::string_view version, const cli::Args& args,
                                       const SwarmChildIO& io);

// Puts swarm child mode into the harness entry's hooks.
void InstallSwarmAgentMode();

}  // namespace pellix::swarmchild
