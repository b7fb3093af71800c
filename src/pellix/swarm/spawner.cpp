/*
 * Hands a tool's spawn request to the swarm and wraps the new agent in a handle that shares
 * ownership; errors pass through.
 */
#include "pellix/swarm/spawner.h"

namespace pellix::swarm {

base::Result<std::shared_ptr<tools::SpawnedAgent>> ToolSpawner::SpawnReq(const base::Context& ctx,
                                                                         const tools::SpawnRequest& req) {
  auto a = swarm_.SpawnReq(ctx, SpawnRequest{req.task, req.model, req.provider});
  if (!a) return base::Fail(a.error());
  return std::make_shared<SpawnedAgentHandle>(std::move(*a));
}

}  // namespace pellix::swarm
