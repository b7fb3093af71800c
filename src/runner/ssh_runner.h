// The remote runner: the agent as a command on another host over SSH, authenticated with one
// private key, the host's key checked against the user's known-hosts file. The remote command's
// standard output and error become Stdout and Stderr; stop and interrupt are SSH signal requests.
#pragma once

#include <string>

#include "runner/agent.h"

namespace talmo::runner {

class SSHRunner : public Runner {
 public:
  // Reads and parses KeyPath (unencrypted), connects to Host:Port (22 for 0; 10 s to connect),
  // checks the host key against $HOME/.ssh/known_hosts (no entry or another key fails),
  // authenticates User with that key only and runs RemoteCmd without a terminal or environment.
  base::Result<std::shared_ptr<AgentProcess>> Start(const base::Context& ctx, const AgentConfig& cfg) override;
};

// Where Start connects: the host, a colon and the port (22 for 0), the host in brackets when it
// holds a colon.
std::string SSHAddress(const std::string& host, int port);

}  // namespace talmo::runner
