// The in-memory list of the network services the configuration enables (oracle, gateway, server,
// graph), each with its URL, capabilities and live status; the service discovery, which probes
// each at a configured interval; and the registry's own health monitor. The registry owns both
// probers: destroying it (after Stop or not) ends their loops and waits for their probes, so an
// outside monitor over a registry must be destroyed before the registry.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/sync.h"
#include "base/task_set.h"
#include "base/time.h"
#include "config/config.h"

namespace talmo::core {

// "unknown" (registered, not yet probed), "healthy", "unhealthy".
using ServiceStatus = std::string;
inline const ServiceStatus kStatusUnknown = "unknown";
inline const ServiceStatus kStatusHealthy = "healthy";
inline const ServiceStatus kStatusUnhealthy = "unhealthy";

struct ServiceEndpoint {
  std::string Name;                             // "name"
  std::string URL;                              // "url"
  ServiceStatus Status;                         // "status"
  std::vector<std::string> Capabilities;        // "capabilities"
  std::map<std::string, std::string> Metadata;  // "metadata"
  base::SysTime LastSeen{};                     // "last_seen"
  // The service's settings as they were at Start (shared, never changed); not serialised.
  std::shared_ptr<const config::ServiceConfig> Config;
};
void to_json(base::json::Writer& w, const ServiceEndpoint& e);

class ServiceRegistry;
class HealthMonitor;

class ServiceDiscovery {
 public:
  ServiceDiscovery(ServiceRegistry* registry, const config::Config& config, std::shared_ptr<base::log::Logger> logger);
  ~ServiceDiscovery();
  ServiceDiscovery(const ServiceDiscovery&) = delete;
  ServiceDiscovery& operator=(const ServiceDiscovery&) = delete;

  // Runs the discovery loop on its own thread: a pass every discovery interval, the first one
  // interval after Start.
  void Start(const base::Context& ctx);
  // Ends the loop and waits for it (at once when it never ran). Probes still running finish on
  // their own; the destructor waits for them.
  void Stop();

 private:
  void discoveryLoop(base::Context ctx);
  void discoverServices(const base::Context& ctx);
  void checkServiceHealth(const base::Context& ctx, const ServiceEndpoint& entry);

  ServiceRegistry* registry_;
  config::DiscoveryConfig config_;
  std::shared_ptr<base::log::Logger> logger_;
  base::Context stop_ = base::Context::WithCancel(base::Context::Background());  // the stop signal
  base::Context life_ = base::Context::WithCancel(base::Context::Background());  // ends the probes
  std::mutex loopMu_;
  std::jthread loop_;
  base::TaskSet probes_;
};

class ServiceRegistry {
 public:
  ServiceRegistry(const config::Config& config, std::shared_ptr<base::log::Logger> logger);
  ~ServiceRegistry();
  ServiceRegistry(const ServiceRegistry&) = delete;
  ServiceRegistry& operator=(const ServiceRegistry&) = delete;

  // Files the enabled services, starts the discovery when the configuration enables it, then the
  // health monitor. Returns no error.
  base::Result<void> Start(const base::Context& ctx);
  // Stops the discovery, then the health monitor. Entries stay readable.
  void Stop();

  void RegisterService(ServiceEndpoint entry);
  // A copy of every entry at this moment.
  std::map<std::string, ServiceEndpoint> GetAllServices() const;
  // Sets the status and renews LastSeen (also for the same status); unknown names are ignored.
  void UpdateServiceStatus(const std::string& name, const ServiceStatus& status);

  HealthMonitor& healthMonitor() { return *healthMonitor_; }
  base::log::Logger& logger() const { return *logger_; }

 private:
  void registerConfiguredServices();

  std::map<std::string, ServiceEndpoint> services_;
  config::Config config_;
  std::shared_ptr<base::log::Logger> logger_;
  mutable std::shared_mutex mu_;
  // Declared last so they are destroyed first, while the entries they update still exist.
  std::unique_ptr<ServiceDiscovery> discovery_;
  std::unique_ptr<HealthMonitor> healthMonitor_;
};

std::unique_ptr<ServiceRegistry> NewServiceRegistry(const config::Config& config,
                                                    std::shared_ptr<base::log::Logger> logger);

}  // namespace talmo::core
