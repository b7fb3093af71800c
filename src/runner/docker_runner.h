// The container runner: the agent as a container of the local container engine, started from its
// image with the config's environment and bind mounts, its output demultiplexed from the attach
// stream into Stdout and Stderr.
#pragma once

#include <memory>

#include "runner/agent.h"

namespace talmo::runner {

namespace docker {
class EngineClient;
}

class DockerRunner : public Runner {
 public:
  explicit DockerRunner(std::shared_ptr<docker::EngineClient> cli) : cli_(std::move(cli)) {}

  // Pulls the image, creates, starts and attaches to the container. Each failure is the engine
  // client's error; what was made before stays on the engine. WaitFn waits while the start's
  // context lasts; when that context ends it stops the container and reports how it ended.
  base::Result<std::shared_ptr<AgentProcess>> Start(const base::Context& ctx, const AgentConfig& cfg) override;

 private:
  std::shared_ptr<docker::EngineClient> cli_;
};

// A runner over the engine named by DOCKER_HOST (the default Unix socket when unset) and
// DOCKER_API_VERSION; fails when no engine client can be made from them.
base::Result<std::unique_ptr<DockerRunner>> NewDockerRunner();

}  // namespace talmo::runner
