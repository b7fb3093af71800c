// A fake container engine on a Unix socket in a temporary directory, for tests of the container
// runner: it answers the ping, image pull, container create, start, attach (upgraded to the raw
// multiplexed stream), stop, kill and wait, and records every request. Its one container is
// simulated: attach sends the scripted frames; the container then runs until it is stopped or
// interrupted (or ends at once when scripted so), and waits see its exit status.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/fs.h"

namespace talmo::testsupport {

// One frame of the multiplexed stream: type, three zero bytes, big-endian length, payload.
std::string EngineFrame(unsigned char type, const std::string& payload);

struct EngineRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string body;
};

class FakeDockerEngine {
 public:
  struct Script {
    std::string apiVersion = "1.41";    // sent in the ping's API-Version ("" sends none)
    std::string containerId = "c0ffee0123456789";
    std::string attachOutput;           // raw bytes sent on the attach stream
    std::optional<int> exitAfterOutput;  // the container ends right after its output
    int stopCode = 143;                  // exit status after a stop
    int interruptCode = 130;             // exit status after a kill with SIGINT
    // Failing replies by operation ("pull", "create", "start", "attach", "stop", "kill", "wait"):
    // status and body.
    std::map<std::string, std::pair<int, std::string>> failures;
  };

  explicit FakeDockerEngine(Script script);
  ~FakeDockerEngine();
  FakeDockerEngine(const FakeDockerEngine&) = delete;
  FakeDockerEngine& operator=(const FakeDockerEngine&) = delete;

  // "unix://<socket path>", for DOCKER_HOST.
  std::string Host() const { return "unix://" + socketPath_; }
  std::vector<EngineRequest> Requests() const;
  // The targets (path and query) of the requests whose path contains `part`.
  std::vector<std::string> Targets(const std::string& part) const;
  // Blocks until some request's target contains `part`.
  void WaitForRequest(const std::string& part) const;
  // Ends the container with `code` as if it exited by itself.
  void EndContainer(int code);

 private:
  void acceptLoop();
  void serve(int fd);
  void endLocked(int code);

  Script script_;
  base::fs::TempDir dir_{"talmo-engine"};
  std::string socketPath_;
  base::Fd listener_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<EngineRequest> requests_;
  std::vector<int> conns_;
  bool stopping_ = false;
  bool ended_ = false;
  int exitCode_ = 0;
  std::vector<std::jthread> threads_;
  std::jthread acceptor_;
};

}  // namespace talmo::testsupport
