// The swarm as the "swarm_spawn" tool sees it.
#pragma once

#include <memory>

#include "pellix/swarm/swarm.h"
#include "pellix/tools/swarm_spawn.h"

namespace pellix::swarm {

class ToolSpawner : public tools::SwarmSpawner {
 public:
  explicit ToolSpawner(Swarm& swarm) : swarm_(swarm) {}
  base::Result<std::shared_ptr<tools::SpawnedAgent>> SpawnReq(const base::Context& ctx,
                                                             const tools::SpawnRequest& req) override;

 private:
  Swarm& swarm_;
};

// The tool's handle on one spawned agent.
class SpawnedAgentHandle : public tools::SpawnedAgent {
 public:
  explicit SpawnedAgentHandle(std::shared_ptr<Agent> a) : agent(std::move(a)) {}
  std::string ID() const override { return agent->ID; }
  std::shared_ptr<Agent> agent;
};

}  // namespace pellix::swarm
