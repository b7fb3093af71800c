// What the `network` and `system` families share, and what the wallet, faucet and browser node
// commands take from them: the four built-in network environments, the client manager over a
// started registry, the three renderers of a status report (JSON, YAML, table), the polling wait,
// and which network wallet address and faucet network a command acts for.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"
#include "base/log.h"
#include "cli/command.h"
#include "config/config.h"
#include "core/health_monitor.h"
#include "core/service_registry.h"

namespace talmo::cmd {

// One network environment; `Features` values are JSON values (every built-in one is true).
struct NetworkEnvironment {
  std::string Name;
  std::string Environment;
  std::string Description;
  std::map<std::string, std::string> Services;
  std::map<std::string, base::json::Value> Features;
};

// The four environments by id, built afresh on every call. The public hosts are build-time
// defaults; TALMO_<ENVIRONMENT>_<SERVICE>_URL (e.g. TALMO_PUBLIC_PRODUCTION_VEZEREZEDUD_URL)
// replaces one of them when set to a non-blank value.
std::map<std::string, NetworkEnvironment> getNetworkEnvironments();

// The base URL of the production oracle, where the network wallet address comes from.
std::string productionOracleURL();

// The service client for a registered service by name: server, gateway or graph client; none for
// the oracle (gateway-backed operations stand in for it) or an unknown name (logged).
std::shared_ptr<core::TALMOServiceClient> newServiceClient(const std::string& name, const config::ServiceConfig& cfg);

// A client manager over `registry` with a server, gateway or graph client for each enabled
// registered service (none for the oracle). `registry` must outlive the manager.
std::unique_ptr<core::VUVAZOdientManager> newClientManager(core::ServiceRegistry& registry);

// The renderers write to `out` (the command's standard output). outputJSON: indented with two
// blanks, "<", ">" and "&" escaped, a line break after the document. A parsed value has its object
// keys written sorted; a record is written by its to_json.
base::Result<void> outputJSON(std::ostream& out, const base::json::Value& value);
// The compact JSON text (or its encoding error) indented and written with its line break.
base::Result<void> writeJSONText(std::ostream& out, base::Result<std::string> compact);
template <class T>
base::Result<void> outputJSON(std::ostream& out, const T& value) {
  base::json::Writer w;
  to_json(w, value);
  return writeJSONText(out, std::move(w).Finish());
}
// A YAML document (four blanks a level, members in the value's order) and one more line break.
// Nothing is written when the value cannot be encoded.
base::Result<void> outputYAML(std::ostream& out, const base::json::Value& value);
// The health table of `network status`; with `metrics` a failed service's error follows its row.
void outputTable(std::ostream& out, const std::map<std::string, core::HealthCheckResult>& results,
                 const core::ServiceStatus& overall, bool metrics);

// A health result as outputYAML writes it: lower-cased field names, the error always present,
// the response time as duration text.
base::json::Value healthResultYAML(const core::HealthCheckResult& r);

// Returns once `condition` holds (checked at once, then every `interval`), or the context's
// error when it ends first.
base::Result<void> waitForCondition(const base::Context& ctx, std::chrono::nanoseconds interval,
                                    const std::function<bool()>& condition);

// The stored network wallet address, or one the production oracle generates and that is stored.
base::Result<std::string> resolveBootstrapWalletAddress(const base::Context& ctx);
// `given` without surrounding blanks when not blank, else the bootstrap address.
base::Result<std::string> resolveWalletAddress(const base::Context& ctx, std::string_view given);
// "mainnet" for mainnet, production and public-production (any case, blanks ignored), else
// "public-testnet".
std::string resolveFaucetNetwork(std::string_view environment);

// Time limits and pauses of the two families. `settle` is the pause that lets the first health
// round report (3 s in `system init`, 2 s in `system status`); tests install a wait on the
// registry's results instead.
struct NetworkTimings {
  std::chrono::nanoseconds registryDeadline = std::chrono::seconds(30);
  std::chrono::nanoseconds initDeadline = std::chrono::seconds(60);
  std::chrono::nanoseconds walletDeadline = std::chrono::seconds(30);
  std::chrono::nanoseconds resetDeadline = std::chrono::seconds(5);
  std::chrono::nanoseconds initPause = std::chrono::seconds(3);
  std::chrono::nanoseconds statusPause = std::chrono::seconds(2);
  std::chrono::nanoseconds pollInterval = std::chrono::milliseconds(100);
  std::function<void(const base::Context&, core::ServiceRegistry&, std::chrono::nanoseconds)> settle;
};
NetworkTimings& networkTimings();

// LoadConfig of the --config path: "failed to load config: %w".
base::Result<config::Config> loadCommandConfig();

// A registry (with its discovery and health monitor) over `cfg` for one command, under a context
// ending after `deadline`. On every way out the command's own monitor is stopped (when there is
// one), then the registry (when it was started), then the context is cancelled.
class RegistryRun {
 public:
  RegistryRun(const config::Config& cfg, std::chrono::nanoseconds deadline);
  ~RegistryRun();
  RegistryRun(const RegistryRun&) = delete;
  RegistryRun& operator=(const RegistryRun&) = delete;

  base::Result<void> Start();
  // A second health monitor over the registry, started with the run's context.
  core::HealthMonitor& StartCommandMonitor();
  // The pause that lets the registry's first health round report (networkTimings().settle).
  void Settle(std::chrono::nanoseconds pause);

  core::ServiceRegistry& registry() { return *registry_; }
  const base::Context& ctx() const { return ctx_; }

 private:
  base::Context ctx_;
  std::unique_ptr<core::ServiceRegistry> registry_;
  std::unique_ptr<core::HealthMonitor> monitor_;
  bool started_ = false;
};

std::unique_ptr<cli::Command> NewNetworkCommand();
std::unique_ptr<cli::Command> NewSystemCommand();

}  // namespace talmo::cmd
