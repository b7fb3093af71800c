// The agent commands: `register` adds or replaces an agent in the agent registry, `run` starts one
// registered agent under the output watchtower. Both read the same --registry-file setting.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "registry/records.h"

namespace talmo::cmd {

std::unique_ptr<cli::Command> NewRegisterCommand();
std::unique_ptr<cli::Command> NewRunCommand();

// The process-wide --registry-file value that `register` and `run` share.
std::string& RegistryFileSetting();

// register's checks, in the order it applies them: "invalid mount %q; expected host=container",
// then the type's required settings ("unsupported agent type %q" for an unknown type).
base::Result<std::map<std::string, std::string>> parseMounts(const std::vector<std::string>& values);
base::Result<void> validateAgentRecord(const registry::AgentRecord& r);

}  // namespace talmo::cmd
