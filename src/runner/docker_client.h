// A client of the container engine's HTTP API: the operations the container runner needs, each
// failing with the engine's error. The API version is taken from DOCKER_API_VERSION or agreed
// with the engine through its ping on the first request.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "runner/docker_http.h"

namespace talmo::runner::docker {

// The newest API version this client speaks; an older engine brings it down.
inline constexpr std::string_view kMaxAPIVersion = "1.43";
// What an engine that names no version is taken to speak.
inline constexpr std::string_view kFallbackAPIVersion = "1.24";

class EngineClient {
 public:
  // `version` empty: agree on one with the engine.
  EngineClient(EngineHost host, std::string version);

  // From DOCKER_HOST, DOCKER_API_VERSION, DOCKER_CERT_PATH and DOCKER_TLS_VERIFY.
  static base::Result<std::shared_ptr<EngineClient>> FromEnv();

  const EngineHost& Host() const { return host_; }
  // The version requests go out with ("" before it was agreed on).
  std::string APIVersion();

  // Pulls `image`, reading its progress stream to the end and dropping it.
  base::Result<void> ImagePull(const base::Context& ctx, const std::string& image);
  // Creates a container; returns its id.
  base::Result<std::string> ContainerCreate(const base::Context& ctx, const std::string& image,
                                            const std::vector<std::string>& env, const std::vector<std::string>& binds);
  base::Result<void> ContainerStart(const base::Context& ctx, const std::string& id);
  // Attaches to the container's standard output and error, the reply's connection carrying the
  // multiplexed stream (no standard input, no earlier output).
  base::Result<std::unique_ptr<Response>> ContainerAttach(const base::Context& ctx, const std::string& id);
  base::Result<void> ContainerStop(const base::Context& ctx, const std::string& id, int timeoutSeconds);
  base::Result<void> ContainerKill(const base::Context& ctx, const std::string& id, const std::string& signal);
  // Waits until the container is in `condition`; returns its exit status.
  base::Result<int64_t> ContainerWait(const base::Context& ctx, const std::string& id, const std::string& condition);

 private:
  base::Result<std::string> prefix(const base::Context& ctx);
  base::Result<std::unique_ptr<Response>> send(const base::Context& ctx, Request req);
  // A reply with a 2xx status and its body dropped; else the engine's error.
  base::Result<void> expectOK(const base::Context& ctx, Request req);

  EngineHost host_;
  std::mutex mu_;
  std::string version_;
  bool negotiated_ = false;
};

// Splits an image reference into the name and the tag or digest the pull asks for ("latest"
// when it names neither).
std::pair<std::string, std::string> SplitImageReference(const std::string& ref);

}  // namespace talmo::runner::docker
