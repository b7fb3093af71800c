/*
 * Keeps a map of service entries whose status background probes update. Start files the enabled
 * services and then starts the probers; a discovery pass copies the map and spawns one task per
 * entry, which requests /health and reports back through UpdateServiceStatus. Two signals divide
 * the shutdown: stop_ ends the discovery loop, while life_ cancels probes already running. The
 * registry's mu_ guards the map and the discovery's loopMu_ guards its thread.
 */
#include "core/service_registry.h"

#include <fmt/format.h>

#include "base/text.h"
#include "core/api_client.h"
#include "core/health_monitor.h"

namespace talmo::core {

using base::Result;

namespace {

// Used by discoveryLoop when the configured interval is zero or negative.
constexpr std::chrono::seconds kDefaultDiscoveryInterval{30};

}  // namespace

void to_json(base::json::Writer& w, const ServiceEndpoint& e) {
  w.BeginObject();
  w.Member("name", e.Name);
  w.Member("url", e.URL);
  w.Member("status", e.Status);
  w.Key("capabilities");
  // Empty capabilities and empty metadata are written as null, not as [] or {}, so readers of this
  // JSON must accept both forms.
  if (e.Capabilities.empty()) {
    w.Null();
  } else {
    w.Strings(e.Capabilities);
  }
  w.Key("metadata");
  if (e.Metadata.empty()) {
    w.Null();
  } else {
    w.BeginObject();
    for (const auto& [k, v] : e.Metadata) w.Member(k, v);
    w.EndObject();
  }
  w.Member("last_seen", base::FormatLocalRFC3339(e.LastSeen, true));
  w.EndObject();
}

// ---- ServiceDiscovery ----------------------------------------------------------------------

ServiceDiscovery::ServiceDiscovery(ServiceRegistry* registry, const config::Config& config,
                                   std::shared_ptr<base::log::Logger> logger)
    : registry_(registry), config_(config.TALMO.Network.Discovery), logger_(std::move(logger)) {}

// The order matters. The loop is joined first because it is what spawns probes, so none can be
// added afterwards; life_ then cuts short those still running, and JoinAll waits until no task
// uses this object. Joining under loopMu_ cannot deadlock, since the loop never takes that mutex.
ServiceDiscovery::~ServiceDiscovery() {
  {
    std::lock_guard lk(loopMu_);
    stop_.Cancel();
    if (loop_.joinable()) loop_.join();
  }
  life_.Cancel();
  probes_.JoinAll();
}

void ServiceDiscovery::Start(const base::Context& ctx) {
  logger_->Info("Starting service discovery");
  std::lock_guard lk(loopMu_);
  // A second Start is ignored while the thread is unjoined, even if its context has already ended
  // the loop. After Stop it is ignored for good, because stop_ is never renewed.
  if (loop_.joinable() || stop_.Done()) return;
  loop_ = std::jthread([this, ctx] { discoveryLoop(ctx); });
}

void ServiceDiscovery::Stop() {
  std::lock_guard lk(loopMu_);
  if (stop_.Done()) return;
  logger_->Info("Stopping service discovery");
  stop_.Cancel();
  if (loop_.joinable()) loop_.join();
}

void ServiceDiscovery::discoveryLoop(base::Context ctx) {
  auto interval = config_.Interval;
  if (interval <= std::chrono::nanoseconds::zero()) {
    // A period must be positive; the configuration's default stands in for a bad value.
    logger_->Warn(fmt::format("Service discovery interval {} is not positive, using {}",
                              base::text::FormatDuration(interval),
                              base::text::FormatDuration(kDefaultDiscoveryInterval)));
    interval = kDefaultDiscoveryInterval;
  }
  // Woken by the stop signal or the caller's context, whichever ends first.
  base::Context wake = base::Context::WithCancel(ctx);
  const uint64_t id = stop_.OnDone([wake] { wake.Cancel(); });
  // Deadlines advance by whole intervals from the start, not from the end of a pass, so they do
  // not drift: with 30 seconds, passes are due at 30, 60 and 90.
  auto next = std::chrono::steady_clock::now() + interval;
  while (!wake.WaitFor(next - std::chrono::steady_clock::now())) {
    next += interval;
    discoverServices(ctx);
  }
  // The callback was tied to this run's wake context, so it is dropped when the loop ends through
  // the caller's context too.
  stop_.RemoveCallback(id);
}

void ServiceDiscovery::discoverServices(const base::Context& ctx) {
  logger_->Debug("Performing service discovery");
  // Iterates over a copy, so the registry's lock is not held while tasks are spawned, and the
  // probes can take it to write their results.
  for (auto& [name, entry] : registry_->GetAllServices()) {
    // The task needs its own copy of the entry, as the copied map is gone when this loop ends.
    probes_.Spawn([this, ctx, entry = entry] { checkServiceHealth(ctx, entry); });
  }
}

void ServiceDiscovery::checkServiceHealth(const base::Context& ctx, const ServiceEndpoint& entry) {
  // A probe ends by its time limit, by the caller's context or by life_. It does not watch stop_,
  // which is why Stop leaves running probes alone.
  base::Context probe = base::Context::WithTimeout(ctx, config_.Timeout);
  const uint64_t id = life_.OnDone([probe] { probe.Cancel(); });
  auto client = NewAPIClient(entry.URL, {WithTimeout(config_.Timeout)});
  auto r = client->Get(probe, "/health");
  // life_ outlasts the probes, so without this removal its callbacks would pile up with each pass.
  life_.RemoveCallback(id);
  probe.Cancel();
  if (!r) {
    logger_->Debug(fmt::format("Health check failed for {}: {}", entry.Name, r.error().Text()));
    // Any failed request leads here, a timeout included; one failure is enough to change the
    // status.
    registry_->UpdateServiceStatus(entry.Name, kStatusUnhealthy);
    return;
  }
  logger_->Debug(fmt::format("Health check passed for {}", entry.Name));
  registry_->UpdateServiceStatus(entry.Name, kStatusHealthy);
}

// ---- ServiceRegistry -----------------------------------------------------------------------

ServiceRegistry::ServiceRegistry(const config::Config& config, std::shared_ptr<base::log::Logger> logger)
    : config_(config), logger_(logger ? std::move(logger) : std::make_shared<base::log::Logger>()) {
  // Both probers receive this registry as a plain pointer, which holds because the registry owns
  // them and destroys them first.
  discovery_ = std::make_unique<ServiceDiscovery>(this, config_, logger_);
  healthMonitor_ = NewHealthMonitor(this, logger_);
}

ServiceRegistry::~ServiceRegistry() {
  // The probers go first (they update entries); their destructors end their loops and probes.
  discovery_.reset();
  healthMonitor_.reset();
}

std::unique_ptr<ServiceRegistry> NewServiceRegistry(const config::Config& config,
                                                    std::shared_ptr<base::log::Logger> logger) {
  return std::make_unique<ServiceRegistry>(config, std::move(logger));
}

Result<void> ServiceRegistry::Start(const base::Context& ctx) {
  logger_->Info("Starting service registry");
  // Filed before either prober starts, so their first look at the registry already finds the
  // entries.
  registerConfiguredServices();
  if (config_.TALMO.Network.Discovery.Enabled) discovery_->Start(ctx);
  healthMonitor_->Start(ctx);
  return {};
}

void ServiceRegistry::Stop() {
  logger_->Info("Stopping service registry");
  if (discovery_) discovery_->Stop();
  if (healthMonitor_) healthMonitor_->Stop();
}

void ServiceRegistry::registerConfiguredServices() {
  // One copy of the whole block: entries keep the settings as they were now.
  auto services = std::make_shared<const config::ServicesConfig>(config_.TALMO.Services);
  struct Known {
    const char* name;
    const config::ServiceConfig* cfg;
    std::vector<std::string> caps;
  };
  const Known known[] = {
      {"vezerezedud", &services->TALMORoot, {"blockchain", "economics", "agent-management"}},
      {"rovodezevedi", &services->ROVODEzevedi, {"gateway", "proxy", "health-monitoring"}},
      {"reruzodarov", &services->RERUZOdarov, {"vuz", "inference", "validation"}},
      {"zuduvevava", &services->ZUDUVEvava, {"graph", "wqz", "skills", "errors"}},
  };
  for (const Known& k : known) {
    if (!k.cfg->Enabled) continue;
    ServiceEndpoint e;
    e.Name = k.name;
    e.URL = k.cfg->URL;
    e.Status = kStatusUnknown;
    e.Capabilities = k.caps;
    e.Metadata = {{"type", k.name}};
    // An aliasing pointer: it points at one service's settings but shares ownership of the whole
    // copied block, which therefore lives as long as any entry refers to it.
    e.Config = std::shared_ptr<const config::ServiceConfig>(services, k.cfg);
    RegisterService(std::move(e));
  }
}

void ServiceRegistry::RegisterService(ServiceEndpoint entry) {
  // Copied out because entry is moved into the map before the log line, which is written after the
  // lock is released.
  const std::string name = entry.Name, url = entry.URL;
  {
    std::unique_lock lk(mu_);
    entry.LastSeen = base::Now();
    // An existing entry of the same name is replaced whole, so calling Start again sets a
    // configured service back to "unknown" until the next probe.
    services_[name] = std::move(entry);
  }
  logger_->Info(fmt::format("Registered service: {} at {}", name, url));
}

std::map<std::string, ServiceEndpoint> ServiceRegistry::GetAllServices() const {
  std::shared_lock lk(mu_);
  return services_;
}

void ServiceRegistry::UpdateServiceStatus(const std::string& name, const ServiceStatus& status) {
  ServiceStatus old;
  {
    std::unique_lock lk(mu_);
    auto it = services_.find(name);
    if (it == services_.end()) return;
    // Remembered for the comparison after the lock: "unknown" to "healthy" logs one line,
    // "healthy" to "healthy" logs none.
    old = it->second.Status;
    it->second.Status = status;
    it->second.LastSeen = base::Now();
  }
  // Logged after the lock is released: no other lock is taken while it is held.
  if (old != status) logger_->Info(fmt::format("Service {} status changed from {} to {}", name, old, status));
}

}  // namespace talmo::core
