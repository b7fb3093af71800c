// The health monitor probes every service of a registry once at start and then every 30 s (one
// thread per probe, each bounded by 10 s), keeps the latest result per service, writes the status
// back into the registry, offers each result to subscriber channels without ever waiting, and
// condenses the results into one overall status. The client manager holds the network's service
// clients by name and connects, disconnects and lists them as a group.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/sync.h"
#include "base/task_set.h"
#include "base/time.h"
#include "core/service_client.h"
#include "core/service_registry.h"

namespace talmo::core {

// The outcome of one probe; never changed once stored.
struct HealthCheckResult {
  std::string ServiceName;               // "service_name"
  ServiceStatus Status;                  // "status"
  std::chrono::nanoseconds ResponseTime{};  // "response_time", integer nanoseconds
  std::string Error;                     // "error", left out when empty
  base::SysTime Timestamp{};             // "timestamp", local time with its offset
};
void to_json(base::json::Writer& w, const HealthCheckResult& r);

using HealthSubscriber = std::shared_ptr<base::Channel<HealthCheckResult>>;

class HealthMonitor {
 public:
  // `registry` must outlive the monitor.
  HealthMonitor(ServiceRegistry* registry, std::shared_ptr<base::log::Logger> logger);
  // Stops the loop and waits for the probes still running.
  ~HealthMonitor();
  HealthMonitor(const HealthMonitor&) = delete;
  HealthMonitor& operator=(const HealthMonitor&) = delete;

  // Runs the monitor loop on its own thread and returns at once.
  void Start(const base::Context& ctx);
  // Ends the loop and waits for it, then closes every subscriber channel and forgets them.
  // Probes still running may store their results after it returns.
  void Stop();
  std::map<std::string, HealthCheckResult> GetHealthStatus() const;
  ServiceStatus GetOverallHealth() const;
  // A new channel that is offered every later result (a full channel misses it); closed by Stop.
  HealthSubscriber Subscribe(size_t capacity = 16);

  // The period between passes (30 s); tests shorten it.
  void setPeriodForTesting(std::chrono::nanoseconds period) { period_ = period; }

 private:
  void monitorLoop(base::Context ctx);
  void performHealthChecks(const base::Context& ctx);
  void checkServiceHealth(const base::Context& ctx, const std::string& name, const ServiceEndpoint& entry);
  void notifySubscribers(const HealthCheckResult& result);

  ServiceRegistry* registry_;
  std::shared_ptr<base::log::Logger> logger_;
  base::Context stop_ = base::Context::WithCancel(base::Context::Background());
  base::Context life_ = base::Context::WithCancel(base::Context::Background());
  std::mutex loopMu_;
  std::jthread loop_;
  std::map<std::string, HealthCheckResult> results_;
  mutable std::shared_mutex resultsMu_;
  std::vector<HealthSubscriber> subscribers_;
  mutable std::shared_mutex subsMu_;
  std::chrono::nanoseconds period_ = std::chrono::seconds(30);
  base::TaskSet probes_;
};

std::unique_ptr<HealthMonitor> NewHealthMonitor(ServiceRegistry* registry, std::shared_ptr<base::log::Logger> logger);

// Handlers by event type; made empty, nothing publishes to it yet.
struct EventBus {
  std::map<std::string, std::vector<EventHandler*>> handlers;
  mutable std::shared_mutex mu;
  std::shared_ptr<base::log::Logger> logger;
};
std::unique_ptr<EventBus> NewEventBus(std::shared_ptr<base::log::Logger> logger);

// Used from one thread.
class VUVAZOdientManager {
 public:
  explicit VUVAZOdientManager(ServiceRegistry* registry);

  void RegisterClient(const std::string& name, std::shared_ptr<TALMOServiceClient> client);
  // Connects in the map's order; the first failure ends it: "failed to connect to %s: %w".
  base::Result<void> ConnectAll(const base::Context& ctx);
  // Disconnects every client; only the last failure is returned ("failed to disconnect from %s: %w").
  base::Result<void> DisconnectAll();
  std::map<std::string, std::shared_ptr<TALMOServiceClient>> GetConnectedClients() const;

  ServiceRegistry* registry() const { return registry_; }
  HealthMonitor& healthMonitor() { return *healthMonitor_; }
  EventBus& eventBus() { return *eventBus_; }

 private:
  ServiceRegistry* registry_;
  std::map<std::string, std::shared_ptr<TALMOServiceClient>> clients_;
  std::unique_ptr<EventBus> eventBus_;
  std::unique_ptr<HealthMonitor> healthMonitor_;
};

std::unique_ptr<VUVAZOdientManager> NewVUVAZOdientManager(ServiceRegistry* registry);

}  // namespace talmo::core
