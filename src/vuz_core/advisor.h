// The expert-advisor stream of one VUZ session: a websocket to the gateway's advisor endpoint
// for the session. Every advisory that arrives is recorded as an "expert_advisor.advisory"
// event of the session's hash chain; the supervisor publishes its own events to the advisor.
// The client's receive thread records into the workspace, which must outlive the client;
// destroying the client closes the connection and joins that thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"

namespace talmo::base::ws {
class Conn;
}

namespace talmo::vuz_core {

class Workspace;

class AdvisorClient {
 public:
  ~AdvisorClient();
  AdvisorClient(const AdvisorClient&) = delete;
  AdvisorClient& operator=(const AdvisorClient&) = delete;

  // One text frame {"data":...,"timestamp":...,"type":...}; an encoding failure is returned
  // before anything is written. No write deadline.
  base::Result<void> Publish(std::string_view frameType, const base::json::Value& data);
  // Closes the network connection (no close frame), which ends the receive thread.
  base::Result<void> Close();

 private:
  friend base::Result<std::unique_ptr<AdvisorClient>> ConnectAdvisor(const base::Context&, std::string_view,
                                                                     std::string_view, Workspace*);
  AdvisorClient() = default;
  void receive(Workspace* ws);

  std::shared_ptr<base::ws::Conn> conn_;
  std::mutex mu_;  // serialises writes and the close
  std::jthread receiver_;
};

// Opens the stream "<base>/ws/vuz/<vuz id>/advisor/stream/<session id>" (http and https become
// ws and wss; proxy from the environment; 45 s handshake time-out; bearer token), starts the
// receive thread and publishes "session.started". An empty base URL or token (after trimming) or
// no workspace gives no client and no error. Dial failure: "connect expert advisor: %w".
base::Result<std::unique_ptr<AdvisorClient>> ConnectAdvisor(const base::Context& ctx, std::string_view baseURL,
                                                            std::string_view token, Workspace* ws);

// Publish and Close for a client that may be missing (no connection: nothing, no error).
base::Result<void> PublishAdvisor(AdvisorClient* client, std::string_view frameType, const base::json::Value& data);
base::Result<void> CloseAdvisor(AdvisorClient* client);

// The advisory as it is recorded: the object re-encoded compactly with member names sorted and
// numbers as double-precision values; fails for text that is not one JSON object.
base::Result<std::string> AdvisoryPayload(std::string_view frame);

}  // namespace talmo::vuz_core
