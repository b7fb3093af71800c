// The swarm_spawn tool: hands a sub-task to a background sub-agent and returns at once with its
// id, so the conversation goes on while the sub-agent works in the same directory.
//
// The swarm lives in a package above the tools, so the tool reaches it through the small
// interface below, which the swarm implements.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/sync.h"
#include "pellix/core/tool.h"

namespace pellix::tools {

namespace base = talmo::base;

// One request for a sub-agent; model and provider are both set or both empty.
struct SpawnRequest {
  std::string task;
  std::string model;
  std::string provider;
};

// A sub-agent the swarm registered.
class SpawnedAgent {
 public:
  virtual ~SpawnedAgent() = default;
  virtual std::string ID() const = 0;
};

// What the tool needs of the swarm: register a sub-agent, start it on its own task and return
// without waiting for it. The sub-agent's context derives from `ctx`.
class SwarmSpawner {
 public:
  virtual ~SwarmSpawner() = default;
  virtual base::Result<std::shared_ptr<SpawnedAgent>> SpawnReq(const base::Context& ctx,
                                                              const SpawnRequest& req) = 0;
};

class SwarmSpawnTool : public core::Tool {
 public:
  std::string Name() const override { return "swarm_spawn"; }
  std::string Description() const override;
  std::string Schema() const override;
  // Refusals the model can act on come back as error results; bad arguments and failures of the
  // swarm as errors. Nothing is spawned before every check passed.
  base::Result<core::ToolResult> Execute(const base::Context& ctx, const std::string& args,
                                         const core::ProgressFunc& progress) override;

  std::shared_ptr<SwarmSpawner> swarm;  // absent: not available in this mode
  std::function<bool()> enabled;        // asked on every call; absent counts as disabled
  std::function<std::string()> default_model;
  std::function<std::string()> default_provider;
  std::function<void(std::shared_ptr<SpawnedAgent> agent, const std::string& task)> on_spawned;
};

// The task as the result text shows it: at most 200 bytes, longer ones cut to 197 and "...".
std::string TruncateTask(const std::string& task);

}  // namespace pellix::tools
