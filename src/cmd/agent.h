// `talmo agent`: registers agents and their compiled WebAssembly plugins on the oracle ledger
// through controller-signed transactions ("CREATE_AGENT", "REGISTER_AGENT_PLUGIN") submitted to
// `--node`, and reads a node's agent records back (`list`, `info`). Nothing is stored locally.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "cli/command.h"
#include "cmd/node_submit.h"

namespace talmo::cmd {

// The data of a "CREATE_AGENT" transaction, written in this member order.
struct AgentRegistrationData {
  std::string Name;
  std::string Description;
  std::string AgentType;
  std::string ImageURL;         // left out when empty
  base::json::Value Metadata;   // an object, keys sorted; left out when null or empty
};

// The data of a "REGISTER_AGENT_PLUGIN" transaction.
struct AgentPluginRegistrationData {
  std::string AgentID;
  std::string PluginPath;  // the plugin file's name alone
  std::string Version;
  std::string CompiledBy;
  std::string Hash;  // SHA-256 of the file, 64 lower-case hexadecimal digits
};

// The signed payloads: compact, "<", ">" and "&" escaped.
base::Result<std::string> EncodeAgentRegistration(const AgentRegistrationData& d);
base::Result<std::string> EncodeAgentPluginRegistration(const AgentPluginRegistrationData& d);

// `--metadata` decoded: a JSON object (or null, meaning none). Integers keep their exact value;
// one that does not fit in 64 bits is refused rather than rounded in a signed payload. Failure:
// "invalid metadata JSON: %w".
base::Result<base::json::Value> ParseAgentMetadata(std::string_view text);

// What `list` and `info` print for the node's records; every value shown is cleaned of terminal
// controls, and a missing member shows as "<nil>".
std::string FormatAgentList(const std::vector<base::json::Value>& agents);
std::string FormatAgentInfo(const base::json::Value& agent, const std::vector<base::json::Value>& plugins);

std::unique_ptr<cli::Command> NewAgentCommand(NodeCommandOptions options = {});

}  // namespace talmo::cmd
