/*
 * Keeps a current picture of which services answer, and groups service clients by name. Start
 * launches one loop thread; on each pass it spawns a task per registered service, and the task's
 * result goes to the registry, then to the results map, then to the subscriber channels. Two
 * cancel signals split the shutdown: stop_ ends the loop, while life_ cuts short probes still in
 * flight. Loop control, results and subscribers each have their own mutex, and no two of these are
 * held at once.
 */
#include "core/health_monitor.h"

#include <fmt/format.h>

#include "base/text.h"
#include "core/api_client.h"

namespace talmo::core {

using base::Result;

namespace {

// Caps a probe even where the service is configured with a longer timeout: a Config->Timeout of 30
// s still ends after 10 s, while one of 3 s takes effect first.
constexpr std::chrono::seconds kProbeDeadline{10};
constexpr std::chrono::seconds kDefaultProbeTimeout{10};

}  // namespace

void to_json(base::json::Writer& w, const HealthCheckResult& r) {
  w.BeginObject();
  w.Member("service_name", r.ServiceName);
  w.Member("status", r.Status);
  w.Key("response_time").Int(r.ResponseTime.count());
  w.MemberIfNotEmpty("error", r.Error);
  w.Member("timestamp", base::FormatLocalRFC3339(r.Timestamp, true));
  w.EndObject();
}

// A null logger is replaced here, so the other methods use logger_ without checking it.
HealthMonitor::HealthMonitor(ServiceRegistry* registry, std::shared_ptr<base::log::Logger> logger)
    : registry_(registry), logger_(logger ? std::move(logger) : std::make_shared<base::log::Logger>()) {}

std::unique_ptr<HealthMonitor> NewHealthMonitor(ServiceRegistry* registry, std::shared_ptr<base::log::Logger> logger) {
  return std::make_unique<HealthMonitor>(registry, std::move(logger));
}

// The order matters: once the loop is joined no new probe can be spawned, so JoinAll waits for a
// fixed set. Cancelling life_ before that lets running probes end early instead of using up their
// deadline.
HealthMonitor::~HealthMonitor() {
  {
    std::lock_guard lk(loopMu_);
    stop_.Cancel();
    if (loop_.joinable()) loop_.join();
  }
  life_.Cancel();
  probes_.JoinAll();
}

void HealthMonitor::Start(const base::Context& ctx) {
  logger_->Info("Starting health monitor");
  std::lock_guard lk(loopMu_);
  // stop_ is never reset, so a monitor that was stopped cannot be started again; a second Start
  // while the thread exists does nothing.
  if (loop_.joinable() || stop_.Done()) return;
  loop_ = std::jthread([this, ctx] { monitorLoop(ctx); });
}

void HealthMonitor::Stop() {
  {
    std::lock_guard lk(loopMu_);
    if (stop_.Done()) return;
    logger_->Info("Stopping health monitor");
    stop_.Cancel();
    // Joining with loopMu_ held cannot deadlock, because the loop thread never takes that mutex.
    if (loop_.joinable()) loop_.join();
  }
  // The exclusive lock waits for notifications in progress, so no channel is closed in the middle
  // of a send. Probes that finish later find an empty list.
  std::unique_lock lk(subsMu_);
  for (auto& s : subscribers_) s->Close();
  subscribers_.clear();
}

HealthSubscriber HealthMonitor::Subscribe(size_t capacity) {
  auto ch = std::make_shared<base::Channel<HealthCheckResult>>(capacity);
  std::unique_lock lk(subsMu_);
  subscribers_.push_back(ch);
  return ch;
}

std::map<std::string, HealthCheckResult> HealthMonitor::GetHealthStatus() const {
  std::shared_lock lk(resultsMu_);
  return results_;
}

ServiceStatus HealthMonitor::GetOverallHealth() const {
  std::shared_lock lk(resultsMu_);
  // Returning here also avoids dividing zero by zero below.
  if (results_.empty()) return kStatusUnknown;
  size_t healthy = 0;
  for (const auto& [name, r] : results_) {
    if (r.Status == kStatusHealthy) ++healthy;
  }
  // Needs a strict majority: 2 healthy of 3 gives about 0.67 and counts as healthy, but 2 of 4
  // gives exactly 0.5 and counts as unhealthy.
  return static_cast<double>(healthy) / static_cast<double>(results_.size()) > 0.5 ? kStatusHealthy
                                                                                  : kStatusUnhealthy;
}

void HealthMonitor::monitorLoop(base::Context ctx) {
  // wake fires on either the caller's cancel or stop_. The probes get ctx instead, so Stop ends
  // the waiting without cancelling probes already running.
  base::Context wake = base::Context::WithCancel(ctx);
  const uint64_t id = stop_.OnDone([wake] { wake.Cancel(); });
  performHealthChecks(ctx);
  auto next = std::chrono::steady_clock::now() + period_;
  while (!wake.WaitFor(next - std::chrono::steady_clock::now())) {
    // Advances from the previous due time rather than from now, so the time spent spawning probes
    // does not add up to a drift.
    next += period_;
    performHealthChecks(ctx);
  }
  stop_.RemoveCallback(id);
}

void HealthMonitor::performHealthChecks(const base::Context& ctx) {
  for (auto& [name, entry] : registry_->GetAllServices()) {
    // Name and entry are copied into the task because it can outlive the map being iterated.
    probes_.Spawn([this, ctx, name = name, entry = entry] { checkServiceHealth(ctx, name, entry); });
  }
}

void HealthMonitor::checkServiceHealth(const base::Context& ctx, const std::string& name,
                                       const ServiceEndpoint& entry) {
  const auto start = std::chrono::steady_clock::now();
  HealthCheckResult result;
  result.ServiceName = name;
  result.Timestamp = base::Now();
  base::Context probe = base::Context::WithTimeout(ctx, kProbeDeadline);
  const uint64_t id = life_.OnDone([probe] { probe.Cancel(); });

  std::string path = "/health";
  std::chrono::nanoseconds timeout = kDefaultProbeTimeout;
  if (entry.Config) {
    if (!entry.Config->Endpoints.Health.empty()) path = entry.Config->Endpoints.Health;
    if (entry.Config->Timeout > std::chrono::nanoseconds::zero()) timeout = entry.Config->Timeout;
  }
  auto client = NewAPIClient(entry.URL, {WithTimeout(timeout)});
  // The sink accepts whatever the reply holds, so the status depends only on whether Get succeeds,
  // not on the content.
  auto r = client->Get(probe, path, [](const base::json::Value&) -> Result<void> { return {}; });
  result.ResponseTime = std::chrono::steady_clock::now() - start;
  const std::string rt = base::text::FormatDuration(result.ResponseTime);
  if (!r) {
    result.Status = kStatusUnhealthy;
    result.Error = r.error().Text();
    logger_->Debug(fmt::format("Health check failed for {}: {} (response time: {})", name, result.Error, rt));
  } else {
    result.Status = kStatusHealthy;
    logger_->Debug(fmt::format("Health check passed for {} (response time: {})", name, rt));
  }
  registry_->UpdateServiceStatus(name, result.Status);
  {
    std::unique_lock lk(resultsMu_);
    // Stored before subscribers are notified, so a subscriber that reacts by calling
    // GetHealthStatus finds this result or a later one.
    results_[name] = result;
  }
  notifySubscribers(result);
  life_.RemoveCallback(id);
  probe.Cancel();
}

void HealthMonitor::notifySubscribers(const HealthCheckResult& result) {
  std::shared_lock lk(subsMu_);
  for (const auto& s : subscribers_) {
    if (!s->TrySend(result)) logger_->Warn("Health check subscriber channel is full, skipping notification");
  }
}

// ---- Client manager ------------------------------------------------------------------------

std::unique_ptr<EventBus> NewEventBus(std::shared_ptr<base::log::Logger> logger) {
  auto b = std::make_unique<EventBus>();
  b->logger = std::move(logger);
  return b;
}

namespace {
// The process-wide logger, shared without being owned.
std::shared_ptr<base::log::Logger> ProcessLogger() {
  return std::shared_ptr<base::log::Logger>(&base::log::Default(), [](base::log::Logger*) {});
}
}  // namespace

// The monitor is only created here; probing begins when the owner calls Start through
// healthMonitor().
VUVAZOdientManager::VUVAZOdientManager(ServiceRegistry* registry)
    : registry_(registry), eventBus_(NewEventBus(ProcessLogger())),
      healthMonitor_(NewHealthMonitor(registry, ProcessLogger())) {}

std::unique_ptr<VUVAZOdientManager> NewVUVAZOdientManager(ServiceRegistry* registry) {
  return std::make_unique<VUVAZOdientManager>(registry);
}

void VUVAZOdientManager::RegisterClient(const std::string& name, std::shared_ptr<TALMOServiceClient> client) {
  clients_[name] = std::move(client);
}

Result<void> VUVAZOdientManager::ConnectAll(const base::Context& ctx) {
  for (auto& [name, client] : clients_) {
    // Clients connected before the failure stay connected: if the second of three fails, the first
    // is left open and the third is not tried.
    if (auto r = client->Connect(ctx); !r) {
      return base::Fail(base::Wrap(fmt::format("failed to connect to {}", name), r.error()));
    }
  }
  return {};
}

Result<void> VUVAZOdientManager::DisconnectAll() {
  std::optional<base::Error> last;
  for (auto& [name, client] : clients_) {
    if (auto r = client->Disconnect(); !r) {
      last = base::Wrap(fmt::format("failed to disconnect from {}", name), r.error());
    }
  }
  if (last) return base::Fail(std::move(*last));
  return {};
}

std::map<std::string, std::shared_ptr<TALMOServiceClient>> VUVAZOdientManager::GetConnectedClients() const {
  std::map<std::string, std::shared_ptr<TALMOServiceClient>> out;
  for (const auto& [name, client] : clients_) {
    if (client->IsConnected()) out[name] = client;
  }
  return out;
}

}  // namespace talmo::core
