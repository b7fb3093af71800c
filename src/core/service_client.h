// What the gateway, graph and server clients share: the TALMOServiceClient interface the client
// manager and health monitor hold them by, and ServiceClient, which owns the APIClient made from
// the service's configuration, connects through a health check and offers the node operations of
// the APIClient as its own.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/sync.h"
#include "config/config.h"
#include "core/api_client.h"

namespace talmo::core {

// An event a service may publish.
struct Event {
  std::string Type;
  std::string Source;
  base::json::Value Data;  // object or null
  std::string Timestamp;
};

class EventHandler {
 public:
  virtual ~EventHandler() = default;
  virtual base::Result<void> HandleEvent(const Event& event) = 0;
};

class TALMOServiceClient {
 public:
  virtual ~TALMOServiceClient() = default;
  // Health check; on success the client counts as connected.
  virtual base::Result<void> Connect(const base::Context& ctx) = 0;
  virtual base::Result<void> Disconnect() = 0;
  virtual std::vector<std::string> GetCapabilities() const = 0;
  virtual std::string GetServiceName() const = 0;
  virtual std::string GetServiceURL() const = 0;
  // GET of the service's health endpoint; a 2xx reply must hold JSON.
  virtual base::Result<void> HealthCheck(const base::Context& ctx) = 0;
  virtual bool IsConnected() const = 0;
  // Logs the request only: services publish no events to this program yet.
  virtual base::Result<void> Subscribe(const std::vector<std::string>& eventTypes, EventHandler* handler) = 0;
};

// The common part of the three service clients. Used by one task at a time (`connected` is not
// guarded); the APIClient it owns is safe for concurrent use.
class ServiceClient : public TALMOServiceClient {
 public:
  base::Result<void> Connect(const base::Context& ctx) override;
  base::Result<void> Disconnect() override;
  std::vector<std::string> GetCapabilities() const override { return capabilities_; }
  std::string GetServiceName() const override { return serviceName_; }
  std::string GetServiceURL() const override { return config_.URL; }
  base::Result<void> HealthCheck(const base::Context& ctx) override;
  bool IsConnected() const override { return connected_; }
  base::Result<void> Subscribe(const std::vector<std::string>& eventTypes, EventHandler* handler) override;

  // The node operations of the owned APIClient (all but its HealthCheck).
  base::Result<NodeInfo> GetNodeInfo(const base::Context& ctx) { return api_->GetNodeInfo(ctx); }
  base::Result<void> CheckVersionCompatibility(const base::Context& ctx, std::string_view clientVersion) {
    return api_->CheckVersionCompatibility(ctx, clientVersion);
  }
  base::Result<ChainInfo> GetChainInfo(const base::Context& ctx) { return api_->GetChainInfo(ctx); }
  base::Result<BlockInfo> GetBlockInfo(const base::Context& ctx, uint64_t height) {
    return api_->GetBlockInfo(ctx, height);
  }
  base::Result<BlockInfo> GetBlockByHash(const base::Context& ctx, std::string_view hash) {
    return api_->GetBlockByHash(ctx, hash);
  }
  base::Result<TransactionInfo> GetTransactionInfo(const base::Context& ctx, std::string_view hash) {
    return api_->GetTransactionInfo(ctx, hash);
  }
  base::Result<TransactionPoolInfo> GetTransactionPoolInfo(const base::Context& ctx) {
    return api_->GetTransactionPoolInfo(ctx);
  }
  base::Result<MCPPrepareCapabilityRegistrationResponse> PrepareCapabilityRegistration(
      const base::Context& ctx, std::string_view pluginPath, std::string_view manifestPath, std::string_view name,
      std::string_view version, std::string_view description, std::string_view author, std::string_view license,
      base::json::Value descriptor) {
    return api_->PrepareCapabilityRegistration(ctx, pluginPath, manifestPath, name, version, description, author,
                                               license, std::move(descriptor));
  }
  base::Result<SubmitTransactionResponse> SubmitTransaction(const base::Context& ctx, const Transaction& tx) {
    return api_->SubmitTransaction(ctx, tx);
  }

  APIClient& api() const { return *api_; }
  const config::ServiceConfig& config() const { return config_; }
  base::log::Logger& logger() const { return *logger_; }

 protected:
  // What tells the three clients apart.
  struct Identity {
    std::string serviceName;               // "rovodezevedi", ...
    std::string displayName;               // in log and failure texts: "ROVODEZEVEDI", ...
    std::vector<std::string> capabilities;
    bool configuredHealthPath = true;      // false: always "/health"
  };
  // The APIClient gets the service's URL, time limit (zero: none), retry count and `logger`, then
  // `extra` (tests: transport seams).
  ServiceClient(const config::ServiceConfig& cfg, std::shared_ptr<base::log::Logger> logger, Identity identity,
                std::vector<APIClientOption> extra);

  // The configured endpoint, or `fallback` when it is empty.
  static std::string EndpointOr(const std::string& configured, std::string_view fallback);

  // A result sink that takes any JSON and keeps nothing.
  static ResultSink AnyJSON();

  config::ServiceConfig config_;  // a copy: the client never sees later edits of the configuration
  std::shared_ptr<base::log::Logger> logger_;
  std::unique_ptr<APIClient> api_;

 private:
  Identity identity_;
  std::string serviceName_;
  std::vector<std::string> capabilities_;
  bool connected_ = false;
};

}  // namespace talmo::core
