// APIClient speaks JSON over HTTP to one base URL. Every service client is built on it; it adds
// to plain HTTP a bounded number of attempts with exponential back-off (200, 400, 800 ms ...), a
// circuit breaker per request path (open after the fifth failed attempt since the last 2xx reply,
// passing again 30 s after the last failure) and uniform failure texts and log lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "base/log.h"
#include "base/sync.h"
#include "base/time.h"
#include "base/json_decode.h"
#include "core/file_reference.h"
#include "core/node_models.h"
#include "core/sleeper.h"

namespace talmo::core {

using Duration = std::chrono::nanoseconds;

// Produces the JSON text of a request body; called afresh for every attempt.
using RequestBody = std::function<base::Result<std::string>()>;
// Takes the parsed JSON of a 2xx reply into the caller's result.
using ResultSink = std::function<base::Result<void>(const base::json::Value&)>;

// A body from a record with `void to_json(base::json::Writer&, const T&)`. `v` must outlive the
// call it is passed to.
template <typename T>
RequestBody JSONBody(const T& v) {
  return [&v]() -> base::Result<std::string> {
    base::json::Writer w;
    to_json(w, v);
    return std::move(w).Finish();
  };
}
// A body from a parsed value: objects are written with their keys in ascending order.
RequestBody JSONBody(base::json::Value v);

// A result sink that decodes into `out` with DecodeJSON (records, lists, maps, scalars).
template <typename T>
ResultSink Into(T& out) {
  return [&out](const base::json::Value& v) -> base::Result<void> {
    using base::json::DecodeJSON;  // scalars and containers; records are found by their own namespace
    return DecodeJSON(v, out);
  };
}

// Per-call settings.
struct CallOptions {
  // The request carries credentials or a bearer token: neither its body nor its reply's body
  // goes to the log.
  bool redact_bodies = false;
  // When set, receives the text of a 2xx reply's body beside the parsed value given to the result
  // (for replies whose numbers must keep their literal digits).
  std::string* raw_body = nullptr;
};

// One path's breaker.
struct circuitBreakerState {
  int failures = 0;
  std::chrono::steady_clock::time_point lastFailure{};
  bool isOpen = false;
  Duration cooldownPeriod = std::chrono::seconds(30);
};

class APIClient;
using APIClientOption = std::function<void(APIClient&)>;

APIClientOption WithTimeout(Duration timeout);  // whole exchange; zero: no limit
APIClientOption WithRetries(int retries);       // attempts after the first; below zero: one attempt
APIClientOption WithLogger(std::shared_ptr<base::log::Logger> logger);
// Cap on a reply body that is read (default 64 MiB); a longer body is a read failure.
APIClientOption WithMaxResponseBytes(int64_t bytes);
// Seams for wrappers and tests: the HTTP transport (default: a pooled, proxy-free libcurl
// transport), the clock of the breaker and of response times, and the back-off sleeper.
APIClientOption WithTransport(std::shared_ptr<base::http::Transport> transport);
APIClientOption WithClock(std::shared_ptr<base::Clock> clock);
APIClientOption WithSleeper(std::shared_ptr<Sleeper> sleeper);

std::unique_ptr<APIClient> NewAPIClient(std::string baseURL, std::vector<APIClientOption> options = {});

class APIClient {
 public:
  // GET without body; `result` may be empty (then a 2xx reply's body is not read).
  base::Result<void> Get(const base::Context& ctx, std::string_view path, const ResultSink& result = nullptr);
  // POST with `body` (may be empty) and optional `result`.
  base::Result<void> Post(const base::Context& ctx, std::string_view path, const RequestBody& body,
                          const ResultSink& result = nullptr);
  // One call: breaker check, attempts with back-off, decoding of a 2xx reply into `result`.
  base::Result<void> request(const base::Context& ctx, std::string_view method, std::string_view path,
                             const RequestBody& body, const ResultSink& result, CallOptions options = {});

  // ---- Node operations -------------------------------------------------------------------

  // GET "/health": healthy when "status" is "ok", "healthy" or "active" in any case.
  base::Result<void> HealthCheck(const base::Context& ctx);
  base::Result<NodeInfo> GetNodeInfo(const base::Context& ctx);
  // Logs both versions; no comparison is made.
  base::Result<void> CheckVersionCompatibility(const base::Context& ctx, std::string_view clientVersion);
  base::Result<ChainInfo> GetChainInfo(const base::Context& ctx);
  base::Result<BlockInfo> GetBlockInfo(const base::Context& ctx, uint64_t height);
  base::Result<BlockInfo> GetBlockByHash(const base::Context& ctx, std::string_view hash);
  base::Result<TransactionInfo> GetTransactionInfo(const base::Context& ctx, std::string_view hash);
  base::Result<TransactionPoolInfo> GetTransactionPoolInfo(const base::Context& ctx);
  // Validates both files, references them and asks the node to prepare the registration;
  // `descriptor` is an object (or null for a new empty one) that gets the "schema" member.
  base::Result<MCPPrepareCapabilityRegistrationResponse> PrepareCapabilityRegistration(
      const base::Context& ctx, std::string_view pluginPath, std::string_view manifestPath, std::string_view name,
      std::string_view version, std::string_view description, std::string_view author, std::string_view license,
      base::json::Value descriptor);
  base::Result<SubmitTransactionResponse> SubmitTransaction(const base::Context& ctx, const Transaction& tx);

  const std::string& baseURL() const { return baseURL_; }
  Duration timeout() const { return timeout_; }
  int retries() const { return retries_; }
  base::log::Logger& logger() const { return *logger_; }
  // A copy of the breaker state of `path`, if it has one (inspection and tests).
  std::optional<circuitBreakerState> BreakerState(const std::string& path) const;

 private:
  friend std::unique_ptr<APIClient> NewAPIClient(std::string, std::vector<APIClientOption>);
  friend APIClientOption WithTimeout(Duration);
  friend APIClientOption WithRetries(int);
  friend APIClientOption WithLogger(std::shared_ptr<base::log::Logger>);
  friend APIClientOption WithMaxResponseBytes(int64_t);
  friend APIClientOption WithTransport(std::shared_ptr<base::http::Transport>);
  friend APIClientOption WithClock(std::shared_ptr<base::Clock>);
  friend APIClientOption WithSleeper(std::shared_ptr<Sleeper>);

  APIClient() = default;

  bool isCircuitClosed(const std::string& path);
  void recordFailure(const std::string& path);
  void resetCircuitBreaker(const std::string& path);

  std::string baseURL_;
  Duration timeout_ = std::chrono::seconds(30);
  int retries_ = 3;
  int64_t maxResponseBytes_ = 64 << 20;
  std::shared_ptr<base::log::Logger> logger_;
  std::shared_ptr<base::http::Transport> httpClient_;
  std::shared_ptr<base::Clock> clock_;
  std::shared_ptr<Sleeper> sleeper_;

  std::map<std::string, circuitBreakerState> circuitBreaker_;
  mutable std::shared_mutex circuitBreakerLock_;
};

// True when `err` is a network timeout or the context's deadline.
bool isTimeoutError(const base::Error& err);

// ---- A node's agent registry, each through a fresh client with the defaults (plus `options`) --

// GET "/agents", with "?key=value&..." (escaped, keys ascending) when filters are given; the list
// under "agents".
base::Result<std::vector<base::json::Value>> QueryAgents(std::string_view nodeURL,
                                                         const std::map<std::string, std::string>& filters,
                                                         std::vector<APIClientOption> options = {});
base::Result<base::json::Value> QueryAgentByID(std::string_view nodeURL, std::string_view agentID,
                                               std::vector<APIClientOption> options = {});
base::Result<std::vector<base::json::Value>> QueryAgentPlugins(std::string_view nodeURL, std::string_view agentID,
                                                               std::vector<APIClientOption> options = {});

// A reference to a local file: its path as given, its last element, content hash, "file://" hint,
// size and modification time.
base::Result<FileReference> generateFileReference(std::string_view path);

// The 32-byte SHA-256 digest of `data`.
std::string CalculateHash(std::string_view data);

// Go's %v of a decoded JSON value: "map[k:v ...]" with keys ascending, "[a b]", "<nil>".
std::string FormatValue(const base::json::Value& v);

// A result sink for a JSON object (or null) decoded untyped: numbers become doubles.
ResultSink IntoObject(base::json::Value& out);

}  // namespace talmo::core
