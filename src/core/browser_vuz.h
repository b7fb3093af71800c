// The browser VUZ node: an identity derived from a wallet address, and a websocket client that
// keeps this node registered with the server service's browser-VUZ endpoint. While connected it
// sends a heartbeat frame (with a websocket ping) every interval, hands each incoming message to
// the handlers registered for its type, and reconnects with exponential back-off and jitter when
// the connection drops. The client owns its background threads; destroying it disconnects and
// joins them all.
#pragma once

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/sync.h"
#include "base/task_set.h"

namespace talmo::base::ws {
class Conn;
}

namespace talmo::core {

struct BrowserVUZIdentity {
  std::string NodeID;
  std::string DVEURI;
  std::string WalletAddress;
  std::string ExtensionID;
  std::string BrowserVersion;
};

// The frame exchanged both ways: {"type":...,"payload":...}.
struct BrowserVUZMessage {
  std::string Type;
  std::string Payload;  // raw JSON (compact); empty when the frame had none
};

// Decodes one incoming frame; the failure text is what the read loop logs.
base::Result<BrowserVUZMessage> DecodeBrowserVUZMessage(std::string_view data);

// Trims both; an empty extension id becomes "vuvazodi", an empty browser version "vuvazodi/"
// and the compiler's name and version.
BrowserVUZIdentity DeriveBrowserVUZIdentity(std::string_view walletAddress, std::string_view extensionID,
                                            std::string_view browserVersion);
// "vuz-" and the first 16 hex digits of SHA-256(wallet address bytes then extension id bytes).
std::string DeriveBrowserVUZNodeID(std::string_view walletAddress, std::string_view extensionID);
// "talmo://vuz/<wallet address>/browser".
std::string FormatBrowserDVEURI(std::string_view walletAddress);

using BrowserVUZHandler = std::function<void(const BrowserVUZMessage&)>;

class BrowserVUZClient;
using BrowserVUZOption = std::function<void(BrowserVUZClient&)>;

BrowserVUZOption WithBrowserVUZLogger(std::shared_ptr<base::log::Logger> logger);
BrowserVUZOption WithBrowserVUZCapabilities(std::vector<std::string> capabilities);
BrowserVUZOption WithBrowserVUZBadgeNFTIDs(std::vector<std::string> ids);
BrowserVUZOption WithBrowserVUZHeartbeatInterval(std::chrono::nanoseconds interval);

// Test seam: the fixed time limits, the back-off and its jitter.
struct BrowserVUZTimings {
  std::chrono::nanoseconds heartbeatTimeout = std::chrono::seconds(90);
  std::chrono::nanoseconds reconnectBaseDelay = std::chrono::seconds(1);
  std::chrono::nanoseconds reconnectMaxDelay = std::chrono::seconds(30);
  int maxReconnectAttempts = 10;
  std::function<std::chrono::nanoseconds()> jitter;  // empty: uniform in [0, 1 s)
};
BrowserVUZOption WithBrowserVUZTimingsForTesting(BrowserVUZTimings timings);

std::unique_ptr<BrowserVUZClient> NewBrowserVUZClient(std::string_view serverURL, std::string authToken,
                                                      BrowserVUZIdentity identity,
                                                      std::vector<BrowserVUZOption> options = {});

// Where the client dials: the websocket URL and the handshake headers.
struct BrowserVUZDialTarget {
  std::string URL;
  std::vector<std::pair<std::string, std::string>> Headers;
};

class BrowserVUZClient {
 public:
  ~BrowserVUZClient();
  BrowserVUZClient(const BrowserVUZClient&) = delete;
  BrowserVUZClient& operator=(const BrowserVUZClient&) = delete;

  // Wants reconnection from now on, resets the attempt count and makes one attempt (a failed
  // first attempt schedules no reconnect). `ctx` governs the dial, the heartbeat, the read loop's
  // decision to reconnect and the reconnect task.
  base::Result<void> Connect(const base::Context& ctx);
  // Wants no more reconnection, stops the heartbeat and closes the network connection (no close
  // frame); returns the close error. No connection: no error.
  base::Result<void> Disconnect();
  // One frame {"type":..., "payload":...} and a line break; 10 s write deadline.
  base::Result<void> SendMessage(std::string_view messageType, const base::json::Value& payload);
  // "heartbeat" with {"timestamp": Unix seconds}.
  base::Result<void> SendHeartbeat();
  // Adds a handler for a type ("*": every message). Handlers run one at a time on the read task
  // and may call SendMessage or On.
  void On(std::string messageType, BrowserVUZHandler handler);

  bool IsConnected() const;
  const std::string& serverURL() const { return serverURL_; }
  const BrowserVUZIdentity& identity() const { return identity_; }
  const std::vector<std::string>& capabilities() const { return capabilities_; }
  const std::vector<std::string>& badgeNFTIDs() const { return badgeNFTIDs_; }
  std::chrono::nanoseconds heartbeatInterval() const { return heartbeatInterval_; }

  // The dial URL and headers ("invalid browser VUZ server URL: %w",
  // "unsupported browser VUZ server scheme: %s").
  base::Result<BrowserVUZDialTarget> buildDialTarget() const;

 private:
  friend std::unique_ptr<BrowserVUZClient> NewBrowserVUZClient(std::string_view, std::string, BrowserVUZIdentity,
                                                               std::vector<BrowserVUZOption>);
  friend BrowserVUZOption WithBrowserVUZLogger(std::shared_ptr<base::log::Logger>);
  friend BrowserVUZOption WithBrowserVUZCapabilities(std::vector<std::string>);
  friend BrowserVUZOption WithBrowserVUZBadgeNFTIDs(std::vector<std::string>);
  friend BrowserVUZOption WithBrowserVUZHeartbeatInterval(std::chrono::nanoseconds);
  friend BrowserVUZOption WithBrowserVUZTimingsForTesting(BrowserVUZTimings);

  BrowserVUZClient() = default;

  base::Result<void> connectOnce(const base::Context& ctx);
  base::Result<void> registerNode(const std::shared_ptr<base::ws::Conn>& conn);
  base::Result<void> sendRaw(const std::shared_ptr<base::ws::Conn>& conn, std::string_view messageType,
                             std::string_view payloadJSON);
  void startHeartbeatLoop(const base::Context& ctx, std::shared_ptr<base::ws::Conn> conn);
  void readLoop(const base::Context& ctx, std::shared_ptr<base::ws::Conn> conn);
  void emit(const BrowserVUZMessage& msg);
  void handleDisconnect(const base::Context& ctx, const std::shared_ptr<base::ws::Conn>& conn);
  void scheduleReconnect(const base::Context& ctx);
  void reconnectLoop(const base::Context& ctx);
  std::chrono::nanoseconds jitter();

  std::string serverURL_;
  std::string authToken_;
  BrowserVUZIdentity identity_;
  std::vector<std::string> capabilities_{"policy-check", "signature-verify"};
  std::vector<std::string> badgeNFTIDs_;
  std::chrono::nanoseconds heartbeatInterval_ = std::chrono::seconds(45);
  BrowserVUZTimings timings_;
  std::shared_ptr<base::log::Logger> logger_;

  mutable std::shared_mutex mu_;
  std::mutex writeMu_;
  std::shared_ptr<base::ws::Conn> conn_;
  bool connected_ = false;
  bool shouldReconnect_ = false;
  bool reconnecting_ = false;
  int reconnectAttempts_ = 0;
  std::optional<base::Context> heartbeatCancel_;
  std::map<std::string, std::vector<BrowserVUZHandler>> handlers_;

  // Ends every task when the client is destroyed; each Connect's context is a child of the
  // caller's that this cancels as well.
  base::Context life_ = base::Context::WithCancel(base::Context::Background());
  base::TaskSet tasks_;
};

}  // namespace talmo::core
