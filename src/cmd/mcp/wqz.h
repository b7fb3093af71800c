// `talmo mcp wqz`: the graph service's WQZ store of error and skill nodes. Submit an error node
// (optionally looking up skills that could resolve it), submit a skill node (deprecated), list
// both kinds, show the graph's statistics. Each leaf is one short exchange with the graph client
// configured from the configuration file; progress goes to the family's logger.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/time.h"
#include "cli/command.h"
#include "cmd/node_submit.h"

namespace talmo::cmd::mcp {

// "<prefix>_<Unix nanoseconds of clock's now>".
std::string generateNodeID(std::string_view prefix, base::Clock& clock);

// The graph client takes `options.client` after its own options; ids and timestamps read
// `options.clock` (the real clock when null).
std::unique_ptr<cli::Command> NewWqzCommand(const NodeCommandOptions& options);

}  // namespace talmo::cmd::mcp
