/*
 * Ties a client's connection state to its health endpoint. The constructor settles the logger
 * first, then the options, then the APIClient, because each is handed to the next. Connect
 * delegates to HealthCheck, which sends the request through api_, and sets connected_ once that
 * succeeds; Disconnect clears the flag and sends nothing.
 */
#include "core/service_client.h"

#include <fmt/format.h>

#include "base/text.h"

namespace talmo::core {

using base::Fail;
using base::Result;
using base::Wrap;

ServiceClient::ServiceClient(const config::ServiceConfig& cfg, std::shared_ptr<base::log::Logger> logger,
                             Identity identity, std::vector<APIClientOption> extra)
    : config_(cfg), logger_(std::move(logger)), identity_(std::move(identity)) {
  // Connect, Disconnect and Subscribe dereference logger_ unchecked, so a null one is replaced
  // here, before WithLogger passes it on.
  if (!logger_) logger_ = std::make_shared<base::log::Logger>();
  std::vector<APIClientOption> options = {WithTimeout(config_.Timeout), WithRetries(config_.Retries),
                                          WithLogger(logger_)};
  for (auto& o : extra) options.push_back(std::move(o));
  api_ = NewAPIClient(config_.URL, std::move(options));
  serviceName_ = identity_.serviceName;
  capabilities_ = identity_.capabilities;
}

std::string ServiceClient::EndpointOr(const std::string& configured, std::string_view fallback) {
  return configured.empty() ? std::string(fallback) : configured;
}

ResultSink ServiceClient::AnyJSON() {
  return [](const base::json::Value&) -> Result<void> { return {}; };
}

Result<void> ServiceClient::Connect(const base::Context& ctx) {
  logger_->Info(fmt::format("Connecting to {} service", identity_.displayName));
  // A failure returns before connected_ is touched.
  if (auto r = HealthCheck(ctx); !r) {
    return Fail(Wrap(fmt::format("failed to connect to {}", identity_.displayName), std::move(r).error()));
  }
  connected_ = true;
  logger_->Info(fmt::format("Successfully connected to {}", identity_.displayName));
  return {};
}

Result<void> ServiceClient::Disconnect() {
  logger_->Info(fmt::format("Disconnecting from {} service", identity_.displayName));
  connected_ = false;
  return {};
}

Result<void> ServiceClient::HealthCheck(const base::Context& ctx) {
  // With configuredHealthPath true, a configured "/status" is requested as it stands and an empty
  // setting becomes "/health".
  std::string path = identity_.configuredHealthPath ? EndpointOr(config_.Endpoints.Health, "/health") : "/health";
  return api_->request(ctx, "GET", path, nullptr, AnyJSON());
}

Result<void> ServiceClient::Subscribe(const std::vector<std::string>& eventTypes, EventHandler*) {
  logger_->Info(fmt::format("Subscribing to {} events: {}", identity_.displayName, base::text::FormatList(eventTypes)));
  return {};
}

}  // namespace talmo::core
