// `talmo mcp`: capabilities, operational procedures and MCP servers on the ledger. The three
// `register` leaves each end in one controller-signed transaction submitted to `--node`; the
// listing, information, generation and invocation leaves only accept their flags and log that
// the feature comes later. Every leaf logs through the family's own logger (McpLogger: text on
// standard error at info level, whatever the root's log flags say).
#pragma once

#include <memory>

#include "cli/command.h"
#include "cmd/node_submit.h"

namespace talmo::cmd::mcp {

std::unique_ptr<cli::Command> NewMcpCommand(NodeCommandOptions options = {});

}  // namespace talmo::cmd::mcp
