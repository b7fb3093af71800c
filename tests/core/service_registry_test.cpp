/*
 * Runs the service registry, its health monitor, the discovery loop and the client manager against
 * a fake HTTP server. Start launches background work, so the tests follow it through result
 * subscriptions and by waiting for log lines, not by sleeping. Discovery and the monitor probe the
 * same services but judge a reply differently, and both leave their findings in the log. Log
 * counts are taken after the registry is destroyed, when the number is final. The client manager
 * is tested with recording fakes and needs no server.
 */
#include "core/service_registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/text.h"
#include "core/health_monitor.h"
#include "log_pipe.h"
#include "support/fake_http_server.h"
#include "support/scoped_env.h"

namespace talmo::core {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeHttpServer;
using testsupport::Reply;

// Switches off the four listed services and discovery, so that a test turns on just what it needs
// and nothing probes an outside address.
config::Config BaseConfig() {
  auto c = config::DefaultConfig();
  // An ASSERT cannot be used in a function that returns a value. The failure is recorded here, and
  // the next line falls back to an empty Config instead of reading a missing one.
  EXPECT_TRUE(c.has_value());
  config::Config cfg = c ? *c : config::Config{};
  for (auto* s : {&cfg.TALMO.Services.TALMORoot, &cfg.TALMO.Services.ROVODEzevedi, &cfg.TALMO.Services.RERUZOdarov,
                  &cfg.TALMO.Services.ZUDUVEvava}) {
    s->Enabled = false;
  }
  cfg.TALMO.Network.Discovery.Enabled = false;
  return cfg;
}

class RegistryTest : public ::testing::Test {
 protected:
  std::unique_ptr<FakeHttpServer> srv = FakeHttpServer::Start();
  LogFile log;
};

TEST_F(RegistryTest, FilesTheEnabledServicesWithTheirCapabilities) {
  auto cfg = BaseConfig();
  // Filled by position: the URL comes first, and the last three values are the time-out, the
  // retries and the enabled flag. Without the closing true the service would not be filed.
  cfg.TALMO.Services.ROVODEzevedi = {srv->url() + "/gw", "", {}, 0s, 0, true};
  cfg.TALMO.Services.ZUDUVEvava = {srv->url() + "/graph", "", {}, 0s, 0, true};
  cfg.TALMO.Services.ZUDUVEvava.Endpoints.Health = "/graph-health";
  auto reg = NewServiceRegistry(cfg, log.logger);
  ASSERT_TRUE(reg->Start(base::Context::Background()));
  // Changing the configuration afterwards does not reach the entries.
  cfg.TALMO.Services.ZUDUVEvava.URL = "changed";
  auto all = reg->GetAllServices();
  // The services left disabled by BaseConfig have no entry. The keys are the lower-case names used
  // below.
  ASSERT_EQ(all.size(), 2u);
  const auto& graph = all.at("zuduvevava");
  EXPECT_EQ(graph.URL, srv->url() + "/graph");
  EXPECT_EQ(graph.Capabilities, (std::vector<std::string>{"graph", "wqz", "skills", "errors"}));
  EXPECT_EQ(graph.Metadata, (std::map<std::string, std::string>{{"type", "zuduvevava"}}));
  // Config is a pointer, so it is checked before the next line reads through it.
  ASSERT_TRUE(graph.Config);
  EXPECT_EQ(graph.Config->Endpoints.Health, "/graph-health");
  EXPECT_EQ(all.at("rovodezevedi").Capabilities,
            (std::vector<std::string>{"gateway", "proxy", "health-monitoring"}));
  reg->Stop();
  reg.reset();
  EXPECT_EQ(log.Count("Registered service: zuduvevava at " + srv->url() + "/graph"), 1u);
  // Discovery disabled: Stop still stops it, then the monitor.
  const std::string t = log.Text();
  // Both searches find the first occurrence, so comparing the two positions compares the order in
  // which the parts were stopped.
  const auto d = t.find("Stopping service discovery"), m = t.find("Stopping health monitor");
  ASSERT_NE(d, std::string::npos);
  // npos is the largest size_t value, so a missing monitor line would pass the EXPECT_LT below if
  // it were not ruled out here.
  ASSERT_NE(m, std::string::npos);
  EXPECT_LT(d, m);
  EXPECT_EQ(log.Count("Starting service discovery"), 0u);
}

TEST_F(RegistryTest, StatusUpdatesRenewLastSeenAndLogOnlyChanges) {
  auto reg = NewServiceRegistry(BaseConfig(), log.logger);
  ServiceEndpoint e;
  e.Name = "x";
  // Nothing is started in this test, so the address is not contacted.
  e.URL = "http://127.0.0.1:1";
  e.Status = kStatusUnknown;
  reg->RegisterService(e);
  const auto first = reg->GetAllServices().at("x").LastSeen;
  reg->UpdateServiceStatus("x", kStatusHealthy);
  // The same status again: LastSeen may move on, but no second change is logged.
  reg->UpdateServiceStatus("x", kStatusHealthy);
  const auto again = reg->GetAllServices().at("x");
  EXPECT_EQ(again.Status, kStatusHealthy);
  // GE, because two clock readings taken this close together may be equal.
  EXPECT_GE(again.LastSeen, first);
  reg->UpdateServiceStatus("nobody", kStatusHealthy);  // ignored
  EXPECT_EQ(reg->GetAllServices().size(), 1u);
  reg.reset();
  EXPECT_EQ(log.Count("Service x status changed from unknown to healthy"), 1u);
  // The shorter pattern would also count a line logged for "nobody" or for the repeated update, so
  // 1 rules out both.
  EXPECT_EQ(log.Count("status changed"), 1u);
}

TEST(RegistryJSONTest, EndpointAndResultForms) {
  testsupport::ScopedEnv tz("TZ", "UTC");
  // Makes the C library take up the TZ value just set; the timestamps expected below are in UTC.
  tzset();
  ServiceEndpoint e;
  e.Name = "zuduvevava";
  e.URL = "http://g";
  e.Status = kStatusHealthy;
  e.Capabilities = {"graph"};
  e.Metadata = {{"type", "zuduvevava"}};
  // 1741943702 s is 2025-03-14T09:15:02Z, and the remaining 123456789 ns become the nine decimals.
  // The result below has whole seconds, so its timestamp has no fraction at all.
  e.LastSeen = base::SysTime(std::chrono::nanoseconds(1741943702123456789LL));
  base::json::Writer w;
  to_json(w, e);
  EXPECT_EQ(w.str(), R"({"name":"zuduvevava","url":"http://g","status":"healthy","capabilities":["graph"],)"
                     R"("metadata":{"type":"zuduvevava"},"last_seen":"2025-03-14T09:15:02.123456789Z"})");
  // The response time is written as a count of nanoseconds: 1500 ms gives 1500000000.
  HealthCheckResult r{"g", kStatusUnhealthy, 1500ms, "boom", base::SysTime(std::chrono::seconds(1741943702))};
  base::json::Writer w2;
  to_json(w2, r);
  EXPECT_EQ(w2.str(), R"({"service_name":"g","status":"unhealthy","response_time":1500000000,"error":"boom",)"
                      R"("timestamp":"2025-03-14T09:15:02Z"})");
  // An empty error drops the key from the JSON instead of writing "".
  r.Error.clear();
  base::json::Writer w3;
  to_json(w3, r);
  EXPECT_EQ(w3.str().find("error"), std::string::npos);
}

class MonitorTest : public RegistryTest {
 protected:
  // A registry with the given services on the fake (no loops started), and its monitor.
  std::unique_ptr<ServiceRegistry> Registry(const std::vector<std::pair<std::string, std::string>>& services,
                                            const std::string& healthPath = "") {
    // The base configuration has its services disabled, so the registry holds just the entries
    // added here. Each gets its own configuration object carrying healthPath; an empty path leaves
    // the monitor to use /health.
    auto reg = NewServiceRegistry(BaseConfig(), log.logger);
    for (const auto& [name, path] : services) {
      ServiceEndpoint e;
      e.Name = name;
      e.URL = srv->url() + path;
      e.Status = kStatusUnknown;
      auto cfg = std::make_shared<config::ServiceConfig>();
      cfg->Endpoints.Health = healthPath;
      e.Config = cfg;
      reg->RegisterService(std::move(e));
    }
    return reg;
  }
  // Collects n results from a monitor it starts itself. It subscribes before Start so that no
  // early result is missed, and files the results by service name because their order of arrival
  // is not relied on; two services of one name would share an entry. The monitor is still running
  // on return.
  std::map<std::string, HealthCheckResult> FirstPass(ServiceRegistry& reg, size_t n) {
    auto sub = reg.healthMonitor().Subscribe(16);
    reg.healthMonitor().Start(base::Context::Background());
    std::map<std::string, HealthCheckResult> out;
    for (size_t i = 0; i < n; ++i) {
      auto r = sub->ReceiveFor(20s);
      // A result that does not come within 20 s is recorded as a failure and the loop goes on, so
      // the caller may get a smaller map and should check its size where that matters.
      EXPECT_TRUE(r.has_value());
      if (r) out[r->ServiceName] = *r;
    }
    return out;
  }
};

TEST_F(MonitorTest, ProbesEveryServiceAndCondensesTheResults) {
  srv->On("GET", "/ok/health", {Reply::Json(200, R"({"status":"ok"})")});
  // To the monitor a 200 is not enough: the body has to parse as JSON. The empty and the
  // plain-text body therefore count as unhealthy, just like the 404.
  srv->On("GET", "/empty/health", {Reply::Json(200, "")});
  srv->On("GET", "/text/health", {Reply::Text(200, "fine")});
  srv->On("GET", "/gone/health", {Reply::Json(404, R"({"error":"no"})")});
  auto reg = Registry({{"ok", "/ok"}, {"empty", "/empty"}, {"text", "/text"}, {"gone", "/gone"}});
  // Before the first pass there are no results to judge, which gives unknown, not unhealthy.
  EXPECT_EQ(reg->healthMonitor().GetOverallHealth(), kStatusUnknown);
  EXPECT_TRUE(reg->healthMonitor().GetHealthStatus().empty());
  auto got = FirstPass(*reg, 4);
  // Stops here if a result is missing, since got[...] would otherwise insert an empty one and blur
  // the failure.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got["ok"].Status, kStatusHealthy);
  EXPECT_EQ(got["ok"].Error, "");
  EXPECT_EQ(got["empty"].Status, kStatusUnhealthy);
  EXPECT_EQ(got["empty"].Error, "failed to parse response: unexpected end of JSON input");
  EXPECT_EQ(got["text"].Status, kStatusUnhealthy);
  EXPECT_TRUE(base::text::HasPrefix(got["text"].Error, "failed to parse response: invalid character")) << got["text"].Error;
  EXPECT_EQ(got["gone"].Status, kStatusUnhealthy);
  EXPECT_GT(got["ok"].ResponseTime.count(), 0);
  // The registry carries the statuses; the stored results are copies.
  auto all = reg->GetAllServices();
  // Read straight after the last notification, so this relies on the monitor updating the registry
  // before it tells its subscribers.
  EXPECT_EQ(all["ok"].Status, kStatusHealthy);
  EXPECT_EQ(all["gone"].Status, kStatusUnhealthy);
  EXPECT_EQ(reg->healthMonitor().GetHealthStatus().size(), 4u);
  // One healthy service out of four is too few.
  EXPECT_EQ(reg->healthMonitor().GetOverallHealth(), kStatusUnhealthy);
  reg->healthMonitor().Stop();
  EXPECT_EQ(reg->healthMonitor().GetOverallHealth(), kStatusUnhealthy);  // still answers after Stop
}

TEST_F(MonitorTest, OverallHealthNeedsMoreThanHalf) {
  srv->On("GET", "/ok/health", {Reply::Json(200, "{}")});
  srv->On("GET", "/bad/health", {Reply::Json(404, "{}")});
  struct Case {
    std::vector<std::pair<std::string, std::string>> services;
    ServiceStatus want;
  };
  // The share of healthy services has to exceed one half: 1 of 2 is unhealthy, 2 of 3 and 1 of 1
  // are healthy. Each case gets a new registry, so no results carry over from the one before.
  for (const Case& tc : {Case{{{"a", "/ok"}, {"b", "/bad"}}, kStatusUnhealthy},
                         Case{{{"a", "/ok"}, {"b", "/ok"}, {"c", "/bad"}}, kStatusHealthy},
                         Case{{{"a", "/ok"}}, kStatusHealthy}}) {
    auto reg = Registry(tc.services);
    FirstPass(*reg, tc.services.size());
    EXPECT_EQ(reg->healthMonitor().GetOverallHealth(), tc.want) << tc.services.size();
  }
}

TEST_F(MonitorTest, ConfiguredHealthPathAndDefaultPath) {
  srv->On("GET", "/svc/custom", {Reply::Json(200, "{}")});
  srv->On("GET", "/svc/health", {Reply::Json(200, "{}")});
  {
    // The block ends this registry before the next one is made, so their requests do not overlap.
    auto reg = Registry({{"a", "/svc"}}, "/custom");
    EXPECT_EQ(FirstPass(*reg, 1)["a"].Status, kStatusHealthy);
  }
  {
    auto reg = Registry({{"a", "/svc"}}, "");
    EXPECT_EQ(FirstPass(*reg, 1)["a"].Status, kStatusHealthy);
  }
  // One request on each path shows that a configured path replaces /health and is not tried in
  // addition to it.
  EXPECT_EQ(srv->RequestCount("/svc/custom"), 1u);
  EXPECT_EQ(srv->RequestCount("/svc/health"), 1u);
}

TEST_F(MonitorTest, AFullSubscriberMissesResultsAndStopClosesAll) {
  srv->On("GET", "/ok/health", {Reply::Json(200, "{}")});
  auto reg = Registry({{"a", "/ok"}, {"b", "/ok"}});
  auto& mon = reg->healthMonitor();
  // Room for one result, while a pass over two services yields two.
  auto small = mon.Subscribe(1);
  auto roomy = mon.Subscribe(8);
  mon.Start(base::Context::Background());
  // Two results on the roomy subscription mean that both services were probed before Stop is
  // called.
  ASSERT_TRUE(roomy->ReceiveFor(20s));
  ASSERT_TRUE(roomy->ReceiveFor(20s));
  mon.Stop();
  EXPECT_TRUE(small->Closed());
  EXPECT_TRUE(roomy->Closed());
  // Closing does not discard what is already queued: the first Receive still hands it out, and the
  // second returns empty instead of waiting.
  EXPECT_TRUE(small->Receive().has_value());  // the one it had room for
  EXPECT_FALSE(small->Receive().has_value());
  reg.reset();
  // Two results less the one that fitted leaves one skipped notification.
  EXPECT_EQ(log.Count("Health check subscriber channel is full, skipping notification"), 1u);
}

TEST_F(MonitorTest, RunsAPassEveryPeriodUntilStopped) {
  srv->On("GET", "/ok/health", {Reply::Json(200, "{}")});
  auto reg = Registry({{"a", "/ok"}});
  auto& mon = reg->healthMonitor();
  // Shortened before Start, so that the passes follow each other quickly.
  mon.setPeriodForTesting(5ms);
  auto sub = mon.Subscribe(64);
  mon.Start(base::Context::Background());
  // One service gives one result per pass, so three results take three passes.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sub->ReceiveFor(20s));
  mon.Stop();
  mon.Stop();  // a second Stop does nothing
}

TEST_F(RegistryTest, DiscoverySetsStatusesAtItsInterval) {
  // An empty 200 is healthy to the discovery (it reads no body), unhealthy to the monitor.
  srv->On("GET", "/gw/health", {Reply::Json(200, "")});
  auto cfg = BaseConfig();
  cfg.TALMO.Services.ROVODEzevedi = {srv->url() + "/gw", "", {}, 0s, 0, true};
  // The values are the enabled flag, the interval between passes and the time allowed for a probe.
  cfg.TALMO.Network.Discovery = {true, 20ms, 5s};
  auto reg = NewServiceRegistry(cfg, log.logger);
  ASSERT_TRUE(reg->Start(base::Context::Background()));
  // The newline pins the end of the line, so a longer message that starts the same way does not
  // match. This line comes from discovery, the failure awaited next from the monitor.
  ASSERT_TRUE(log.WaitFor("Health check passed for rovodezevedi\n"));
  ASSERT_TRUE(log.WaitFor("Health check failed for rovodezevedi: failed to parse response"));
  reg->Stop();
  reg.reset();
  EXPECT_GE(log.Count("Performing service discovery"), 1u);
}

TEST_F(RegistryTest, ZeroDiscoveryTimeOutFailsEveryProbe) {
  srv->On("GET", "/gw/health", {Reply::Json(200, "{}")});
  auto cfg = BaseConfig();
  cfg.TALMO.Services.ROVODEzevedi = {srv->url() + "/gw", "", {}, 0s, 0, true};
  // The scripted reply is a good one, so the failure comes from the time-out alone: 0 means no
  // time at all, not no limit.
  cfg.TALMO.Network.Discovery = {true, 10ms, 0s};
  auto reg = NewServiceRegistry(cfg, log.logger);
  ASSERT_TRUE(reg->Start(base::Context::Background()));
  ASSERT_TRUE(log.WaitFor("Health check failed for rovodezevedi: "));
  // Destroyed without a call to Stop, so the registry has to cope with being dropped while its
  // loops run.
  reg.reset();
  EXPECT_EQ(log.Count("Health check passed for rovodezevedi\n"), 0u);
}

TEST(RegistryShutdownTest, EveryServiceDisabledAndNoThreadLeft) {
  // Taken before anything is created. The log, too, lives inside the block, so whatever it and the
  // registry start has to be gone by the second count.
  const int before = ThreadCount();
  {
    LogFile log;
    auto cfg = BaseConfig();
    cfg.TALMO.Network.Discovery = {true, 5ms, 1s};
    auto reg = NewServiceRegistry(cfg, log.logger);
    ASSERT_TRUE(reg->Start(base::Context::Background()));
    ASSERT_TRUE(log.WaitFor("Performing service discovery"));
    // Discovery passes run even with nothing to probe, and without services the overall health
    // stays unknown.
    EXPECT_TRUE(reg->GetAllServices().empty());
    EXPECT_EQ(reg->healthMonitor().GetOverallHealth(), kStatusUnknown);
    reg->Stop();
  }
  EXPECT_EQ(ThreadCount(), before) << ThreadNames();
}

// A service client that records what the manager asks of it.
class FakeServiceClient : public TALMOServiceClient {
 public:
  // The fakes of a test share one borrowed call list, which therefore shows the order of calls
  // across clients.
  FakeServiceClient(std::string name, std::vector<std::string>* calls, bool failConnect, bool failDisconnect)
      : name_(std::move(name)), calls_(calls), failConnect_(failConnect), failDisconnect_(failDisconnect) {}
  base::Result<void> Connect(const base::Context&) override {
    // Noted before the outcome is decided, so refused attempts appear in the list as well.
    calls_->push_back("connect " + name_);
    if (failConnect_) return base::Fail("refused " + name_);
    connected_ = true;
    return {};
  }
  base::Result<void> Disconnect() override {
    calls_->push_back("disconnect " + name_);
    // Cleared even when the call then fails, so a stuck client still counts as disconnected.
    connected_ = false;
    if (failDisconnect_) return base::Fail("stuck " + name_);
    return {};
  }
  std::vector<std::string> GetCapabilities() const override { return {}; }
  std::string GetServiceName() const override { return name_; }
  std::string GetServiceURL() const override { return ""; }
  base::Result<void> HealthCheck(const base::Context&) override { return {}; }
  bool IsConnected() const override { return connected_; }
  base::Result<void> Subscribe(const std::vector<std::string>&, EventHandler*) override { return {}; }

 private:
  std::string name_;
  std::vector<std::string>* calls_;
  bool failConnect_, failDisconnect_, connected_ = false;
};

TEST_F(RegistryTest, ClientManagerConnectsAndDisconnectsAsAGroup) {
  auto reg = NewServiceRegistry(BaseConfig(), log.logger);
  // The manager is given a plain pointer. reg is declared first and so is destroyed after the
  // manager.
  auto mgr = NewVUVAZOdientManager(reg.get());
  EXPECT_EQ(mgr->registry(), reg.get());
  std::vector<std::string> calls;
  EXPECT_TRUE(mgr->ConnectAll(base::Context::Background()));  // no clients
  // The flags make a connect but fail to disconnect, b refuse to connect, and c fail to
  // disconnect.
  mgr->RegisterClient("a", std::make_shared<FakeServiceClient>("a", &calls, false, true));
  mgr->RegisterClient("b", std::make_shared<FakeServiceClient>("b", &calls, true, false));
  mgr->RegisterClient("c", std::make_shared<FakeServiceClient>("c", &calls, false, true));
  // Stops at the first refusal. Client a stays connected; it is not rolled back.
  auto r = mgr->ConnectAll(base::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "failed to connect to b: refused b");
  EXPECT_EQ(calls, (std::vector<std::string>{"connect a", "connect b"}));  // c untried
  auto connected = mgr->GetConnectedClients();
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_TRUE(connected.count("a"));

  calls.clear();
  // Unlike ConnectAll, this goes on after a failure and also calls b and c, which were not
  // connected. The error from a is replaced by the one from c.
  auto d = mgr->DisconnectAll();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "failed to disconnect from c: stuck c");  // the last failure only
  EXPECT_EQ(calls, (std::vector<std::string>{"disconnect a", "disconnect b", "disconnect c"}));
  EXPECT_TRUE(mgr->GetConnectedClients().empty());
  // Its monitor is made, never started.
  EXPECT_EQ(mgr->healthMonitor().GetOverallHealth(), kStatusUnknown);
  EXPECT_TRUE(mgr->eventBus().handlers.empty());
}

}  // namespace
}  // namespace talmo::core
