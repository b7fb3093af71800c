// `talmo governance`: a thin client of the network's governance services (DIDs kept by the
// oracle service; identity envelopes, revocation, compliance, MCP tool hardening, policy inputs
// and reliability controls kept by the server service). Every leaf sends one request (`verify`
// up to two) and prints the reply; nothing is stored and no configuration is read.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "base/http.h"
#include "cli/command.h"

namespace talmo::cmd::governance {

struct Options {
  // Defaults of the two base URLs: `did --oracle-url` and `identity --server-url` start from
  // these, and the other groups always use `server_url`.
  std::string oracle_url = "http://localhost:1317";
  std::string server_url = "http://localhost:8084";
  // Time limits and the cap on a reply body read whole.
  base::http::Limits limits = DefaultLimits();
  // Whether the command's output stream is a terminal (server text is then sanitised); the
  // default says so for standard output on a terminal.
  std::function<bool(std::ostream&)> is_terminal;

  static base::http::Limits DefaultLimits();
};

std::unique_ptr<cli::Command> NewGovernanceCommand(Options options = {});

}  // namespace talmo::cmd::governance
