// The agent record "meta.json": what a later harness needs to list, reload and resume an agent.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/time.h"

namespace pellix::swarm {

namespace base = talmo::base;

class Agent;

struct agentMeta {
  std::string ID, Task, Dir;
  std::optional<base::ZonedTime> Started;
  std::string Model, Provider, InboxPath, EventLogPath, SessionPath, SessionID;
};

// Indented JSON plus a line feed, as the file holds it.
base::Result<std::string> encodeAgentMeta(const agentMeta& m);
base::Result<agentMeta> decodeAgentMeta(std::string_view text);

agentMeta metaOf(const Agent& a);
// Writes {dir}/meta.json whole (0600) through a temporary file and a rename.
base::Result<void> writeAgentMeta(const std::string& dir, const Agent& a);
// A missing file keeps its not-found kind; "swarm meta parse %s: %w", "swarm meta %s: missing id".
base::Result<agentMeta> readAgentMeta(const std::string& dir);

}  // namespace pellix::swarm
