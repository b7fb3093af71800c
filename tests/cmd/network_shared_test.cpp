// What the network and system families share: the renderers (golden bytes), the polling wait,
// the environment table, the client manager and the wallet address and faucet network choices.
#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <sstream>

#include "base/fs.h"
#include "base/json.h"
#include "cmd/network.h"
#include "cmd/state.h"
#include "support/fake_http_server.h"
#include "support/scoped_env.h"

namespace talmo::cmd {
namespace {

namespace json = base::json;
using namespace std::chrono_literals;
using testsupport::FakeHttpServer;
using testsupport::Reply;

// The address the fake oracle hands out. The resolution test expects this same text back from the
// first fetch and again from the store.
constexpr const char* kSharedAddress = "talmo1qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqhh3mjr";

// Local time is UTC while it lives; the zone in force before comes back after.
class UTCZone {
 public:
  // The variable must be set before tzset runs, because tzset copies TZ into the C library's own
  // state. Conversions such as localtime_r need not look at the variable again.
  UTCZone() : env_(std::in_place, "TZ", "UTC") { ::tzset(); }
  ~UTCZone() {
    // Ending the setting by hand puts the old TZ back before tzset reads it. Left to the member's
    // own destructor, which runs after this body, tzset would still see UTC and the process would
    // keep that zone.
    env_.reset();
    ::tzset();
  }

 private:
  // Optional only so that the destructor can end the setting early, ahead of its tzset call.
  std::optional<testsupport::ScopedEnv> env_;
};

// Builds the instant from UTC calendar fields, so At(15, 4, 5) reads as 15:04:05 in the table only
// while a UTCZone is alive. The fraction is added last: 500ms gives the ".5" of the JSON golden.
base::SysTime At(int hour, int minute, int second, std::chrono::nanoseconds fraction = {}) {
  // 2026-01-02 in UTC.
  return base::SysTime(std::chrono::sys_days(std::chrono::year(2026) / 1 / 2).time_since_epoch() +
                       std::chrono::hours(hour) + std::chrono::minutes(minute) + std::chrono::seconds(second) +
                       fraction);
}

// Fills the aggregate by position, so the argument order has to follow the field order of
// HealthCheckResult. A duration of 0ns and an empty error text are the inputs for "none" in the
// tests below.
core::HealthCheckResult Result(std::string name, std::string status, std::chrono::nanoseconds rt, std::string err,
                               base::SysTime at) {
  return core::HealthCheckResult{std::move(name), std::move(status), rt, std::move(err), at};
}

// Pins column widths, duration format and error lines byte for byte, trailing blanks included. The
// rows come out in name order, which is also the order of the std::map passed in.
TEST(NetworkOutputTest, TableGolden) {
  UTCZone utc;
  std::map<std::string, core::HealthCheckResult> results;
  // 245310us is 245.31 milliseconds; the expected cell drops the final zero of 245.310.
  results["reruzodarov"] = Result("reruzodarov", "healthy", 245310us, "", At(15, 4, 5));
  // A response time of zero is shown as N/A rather than as a duration.
  results["rovodezevedi"] = Result("rovodezevedi", "unhealthy", 0ns, "", At(9, 0, 1));
  // A reply's text: it stays on its line, its controls (a line feed too) written out.
  results["zuduvevava"] =
      Result("zuduvevava", "unhealthy", 123s, "status 500: \x1b[2Jboom \x1b[31mred\nFORGED", At(23, 59, 59));

  std::ostringstream with, without;
  // The last argument decides whether error texts follow the rows. Rendering the same results with
  // both values lets the two outputs be compared.
  outputTable(with, results, "unhealthy", true);
  outputTable(without, results, "unhealthy", false);
  const std::string head =
      "TALMO Network Status: unhealthy\n"
      "\n"
      "SERVICE         STATUS     RESPONSE TIME   LAST CHECK          \n"
      "------------------------------------------------------------\n"
      "reruzodarov     healthy    245.31ms        15:04:05            \n"
      "rovodezevedi    unhealthy  N/A             09:00:01            \n"
      "zuduvevava      unhealthy  2m3s            23:59:59            \n";
  // Without the flag the output ends after the last row. The other stream must equal this text
  // plus one error line, so the flag may not alter the table itself.
  EXPECT_EQ(without.str(), head);
  // The failed service without an error text gets no error line.
  EXPECT_EQ(with.str(), head + "  Error: status 500: \\x1b[2Jboom \\x1b[31mred\\x0aFORGED\n");

  // Long names are never cut.
  std::ostringstream wide;
  // The name has 24 characters while its column holds 15. The row has to widen, with a single
  // blank before the status, and push the later cells to the right.
  outputTable(wide, {{"a-very-long-service-name", Result("a-very-long-service-name", "healthy", 1500ms, "", At(1, 2, 3))}},
              "healthy", false);
  // The leading line feed in the search text ties the match to the start of a row, so nothing can
  // stand before the name.
  EXPECT_NE(wide.str().find("\na-very-long-service-name healthy    1.5s            01:02:03            \n"),
            std::string::npos)
      << wide.str();

  std::ostringstream empty;
  // With no results the column header and the dashes go too; only the status line and the notice
  // remain, even though error texts are asked for.
  outputTable(empty, {}, "unknown", true);
  EXPECT_EQ(empty.str(), "TALMO Network Status: unknown\n\nNo services found\n");
}

TEST(NetworkOutputTest, JSONGolden) {
  UTCZone utc;
  std::ostringstream out;
  ASSERT_TRUE(outputJSON(out, Result("zuduvevava", "unhealthy", 123s, "<bad> & \x1b[2J", At(15, 4, 5, 500ms))));
  EXPECT_EQ(out.str(),
            "{\n"
            "  \"service_name\": \"zuduvevava\",\n"
            "  \"status\": \"unhealthy\",\n"
            "  \"response_time\": 123000000000,\n"
            "  \"error\": \"\\u003cbad\\u003e \\u0026 \\u001b[2J\",\n"
            "  \"timestamp\": \"2026-01-02T15:04:05.5Z\"\n"
            "}\n");

  // A parsed value: keys sorted at every level; an empty error is left out of a result.
  std::ostringstream sorted;
  // The input has "b" before "a" and "z" before "y", so the expected order can only come from
  // sorting at both levels. Empty lists and objects stay on one line.
  ASSERT_TRUE(outputJSON(sorted, *json::Parse(R"({"b":{"z":[],"y":{}},"a":1.5})")));
  EXPECT_EQ(sorted.str(), "{\n  \"a\": 1.5,\n  \"b\": {\n    \"y\": {},\n    \"z\": []\n  }\n}\n");
  std::ostringstream noError;
  ASSERT_TRUE(outputJSON(noError, Result("x", "healthy", 1ns, "", At(0, 0, 0))));
  // Neither the name "x" nor the status "healthy" contains the word, so finding it anywhere would
  // mean that the key had been written.
  EXPECT_EQ(noError.str().find("error"), std::string::npos);
}

// Unlike the JSON form, YAML keeps an empty error as "" and gives the duration as text. Nested
// blocks are indented by four blanks.
TEST(NetworkOutputTest, YAMLGolden) {
  UTCZone utc;
  json::Value services = json::Value::object();
  // The result gets its own key spelling here, "servicename" and "responsetime" without
  // underscores, so it can't be swapped for the value that the JSON renderer uses.
  services["reruzodarov"] = healthResultYAML(Result("reruzodarov", "healthy", 245310us, "", At(15, 4, 5)));
  json::Value doc = json::Value::object();
  doc["overall_status"] = "unhealthy";
  doc["services"] = services;
  doc["timestamp"] = "2026-01-02T15:04:05Z";
  std::ostringstream out;
  ASSERT_TRUE(outputYAML(out, doc));
  // The timestamp strings are quoted because a bare one would read back as a time. The expected
  // text also ends in an empty line after the document.
  EXPECT_EQ(out.str(),
            "overall_status: unhealthy\n"
            "services:\n"
            "    reruzodarov:\n"
            "        servicename: reruzodarov\n"
            "        status: healthy\n"
            "        responsetime: 245.31ms\n"
            "        error: \"\"\n"
            "        timestamp: \"2026-01-02T15:04:05Z\"\n"
            "timestamp: \"2026-01-02T15:04:05Z\"\n"
            "\n");

  // Lists, mappings inside lists, empty blocks, and texts that read back as something else or
  // would act on a terminal are quoted.
  auto shapes = json::Parse(R"({"list":["a",{"k":1,"m":[true]}],"empty":{},"none":[],"num":"123",)"
                            R"("word":"yes","esc":"a\u001b[2Jb\u0085","n":null,"f":1.5,"minutes":"2m3s"})");
  // Stops the test when the text fails to parse, since the dereference below needs a value.
  ASSERT_TRUE(shapes);
  std::ostringstream shaped;
  ASSERT_TRUE(outputYAML(shaped, *shapes));
  // Keys keep the order of the input here, where the JSON renderer sorts them. "yes" and the key
  // "n" are quoted because YAML 1.1 readers may take them for booleans, and "123" because it would
  // turn into a number; 2m3s has no such second reading and stays bare.
  EXPECT_EQ(shaped.str(),
            "list:\n"
            "    - a\n"
            "    - k: 1\n"
            "      m:\n"
            "          - true\n"
            "empty: {}\n"
            "none: []\n"
            "num: \"123\"\n"
            "word: \"yes\"\n"
            "esc: \"a\\x1B[2Jb\\x85\"\n"
            "\"n\": null\n"
            "f: 1.5\n"
            "minutes: 2m3s\n"
            "\n");

  // Nothing is written when the value cannot be encoded.
  std::ostringstream failed;
  // The good member goes in before the NaN. A renderer that wrote as it went would already have
  // put out "ok" when it failed, so the empty stream shows that encoding comes first.
  json::Value bad = json::Value::object();
  bad["ok"] = "x";
  bad["nan"] = std::nan("");
  EXPECT_FALSE(outputYAML(failed, bad).has_value());
  EXPECT_EQ(failed.str(), "");
}

// Fixes the order inside the wait: the condition is tried first, and only a false answer brings
// the interval and the context into play.
TEST(NetworkWaitTest, TrueAtOnceOrTheContextsError) {
  // Already true: no interval is waited, even on a context that has ended.
  base::Context done = base::Context::WithCancel(base::Context::Background());
  done.Cancel();
  int calls = 0;
  // The one-hour interval makes a wrong order obvious: waiting even once before the first check
  // would stall the test.
  EXPECT_TRUE(waitForCondition(done, 1h, [&] { return ++calls > 0; }).has_value());
  EXPECT_EQ(calls, 1);

  // Becomes true on a later tick.
  calls = 0;
  // Calls one and two answer false and the third true. The exact count below also shows that
  // polling stops at the first true answer.
  EXPECT_TRUE(waitForCondition(base::Context::Background(), 1ms, [&] { return ++calls == 3; }).has_value());
  EXPECT_EQ(calls, 3);

  // Never true: the context's own error.
  auto expired = waitForCondition(base::Context::WithTimeout(base::Context::Background(), 20ms), 1ms, [] { return false; });
  // An assertion rather than an expectation, because asking for error() on a result that holds a
  // value is not allowed.
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error().Text(), "context deadline exceeded");
  // The same ended context as in the first case, now with a condition that stays false, so the
  // cancellation has to surface. Its text differs from that of a deadline.
  auto cancelled = waitForCondition(done, 1ms, [] { return false; });
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().Text(), "context canceled");
}

// Checks rules that hold across the whole table first, then single addresses, then the effect of
// settings from the environment.
TEST(NetworkEnvironmentsTest, TheFourEnvironments) {
  testsupport::ScopedEnv env;
  for (const char* e : {"PUBLIC_TESTNET", "PUBLIC_PRODUCTION"}) {
    for (const char* s : {"VEZEREZEDUD", "ROVODEZEVEDI", "RERUZODAROV", "ZUDUVEVAVA", "TALMOROUTER", "VAZEZUZOZIRAZER"}) {
      // Clears twelve names, such as TALMO_PUBLIC_TESTNET_ROVODEZEVEDI_URL, so that settings on
      // the machine running the test can't replace the defaults checked below.
      env.Unset(std::string("TALMO_") + e + "_" + s + "_URL");
    }
  }
  auto envs = getNetworkEnvironments();
  ASSERT_EQ(envs.size(), 4u);
  for (const auto& [id, e] : envs) {
    // The map key and the Environment field must agree, as either may be used to name the entry.
    EXPECT_EQ(e.Environment, id);
    EXPECT_EQ(e.Services.size(), 6u) << id;
    for (const auto& [service, url] : e.Services) {
      EXPECT_FALSE(url.ends_with("/")) << url;
      // The prefix of the id picks the scheme: ids starting with "public" need https, the others
      // plain http on localhost with an explicit port.
      EXPECT_TRUE(url.starts_with(id.starts_with("public") ? "https://" : "http://localhost:")) << url;
    }
    for (const auto& [name, value] : e.Features) EXPECT_EQ(value, json::Value(true)) << name;
  }
  // In the local testnet these two services share port 8084; in local production they are apart,
  // on 9084 and 9888. A lookup with a misspelt key would insert an empty address and fail the
  // comparison.
  EXPECT_EQ(envs["local-testnet"].Services["reruzodarov"], "http://localhost:8084");
  EXPECT_EQ(envs["local-testnet"].Services["rovodezevedi"], "http://localhost:8084");
  EXPECT_EQ(envs["local-production"].Services["rovodezevedi"], "http://localhost:9888");
  EXPECT_EQ(envs["local-production"].Services["reruzodarov"], "http://localhost:9084");
  EXPECT_EQ(envs["local-production"].Services["vezerezedud"], "http://localhost:9317");
  EXPECT_EQ(envs["public-testnet"].Services["reruzodarov"], envs["public-testnet"].Services["rovodezevedi"]);
  EXPECT_TRUE(envs["public-testnet"].Services["vezerezedud"].ends_with(":1317"));
  EXPECT_TRUE(envs["public-production"].Services["vezerezedud"].ends_with(":1317"));
  EXPECT_EQ(envs["public-production"].Name, "Public Production");
  EXPECT_EQ(envs["local-production"].Features.size(), 3u);
  EXPECT_EQ(productionOracleURL(), envs["public-production"].Services["vezerezedud"]);

  // A setting replaces a public default; the testnet server follows its gateway.
  env.Set("TALMO_PUBLIC_TESTNET_ROVODEZEVEDI_URL", " http://127.0.0.1:9/ ");
  env.Set("TALMO_PUBLIC_PRODUCTION_VEZEREZEDUD_URL", "http://127.0.0.1:8");
  // The table is fetched again because the first copy doesn't follow later settings; the new call
  // reads the environment afresh.
  envs = getNetworkEnvironments();
  // The setting was given with blanks around it and a closing slash. Both are removed, which keeps
  // the no-trailing-slash rule checked above.
  EXPECT_EQ(envs["public-testnet"].Services["rovodezevedi"], "http://127.0.0.1:9");
  // This service has no setting of its own here, so it takes the gateway's replaced address and
  // not the built-in default.
  EXPECT_EQ(envs["public-testnet"].Services["reruzodarov"], "http://127.0.0.1:9");
  EXPECT_EQ(productionOracleURL(), "http://127.0.0.1:8");
}

// Names are trimmed and compared without regard to case, but as a whole: "production-like" and
// "local-production" don't count as production. Whatever isn't recognised, the empty name
// included, goes to the test network, so a typing error never selects mainnet.
TEST(NetworkWalletResolutionTest, FaucetNetworks) {
  const std::pair<const char*, const char*> cases[] = {
      {"mainnet", "mainnet"},           {" Production \t", "mainnet"},         {"PUBLIC-PRODUCTION", "mainnet"},
      {"local-devnet", "public-testnet"}, {"", "public-testnet"},              {"public-testnet", "public-testnet"},
      {"production-like", "public-testnet"}, {"local-production", "public-testnet"},
  };
  // The quotes in the message make blanks and tabs visible when a case fails.
  for (const auto& [name, want] : cases) EXPECT_EQ(resolveFaucetNetwork(name), want) << '"' << name << '"';
}

TEST(NetworkWalletResolutionTest, GivenStoredOrFetchedAddress) {
  base::fs::TempDir tmp;
  // Points the store at the temporary directory, so no real wallet file is read or replaced. The
  // directory is declared first and therefore outlives the setting.
  testsupport::ScopedEnv env("XDG_CONFIG_HOME", tmp.path().string());
  auto oracle = FakeHttpServer::Start();
  oracle->On("GET", "/generate_wallet", {Reply::Json(200, std::string(R"({"address":")") + kSharedAddress + "\"}")});
  // Directs the lookup of the production oracle to the fake server; without it the test would ask
  // the public default.
  env.Set("TALMO_PUBLIC_PRODUCTION_VEZEREZEDUD_URL", oracle->url());
  const auto ctx = base::Context::Background();

  // A given address is used as it is, without the store.
  EXPECT_EQ(*resolveWalletAddress(ctx, "  talmo1given \n"), "talmo1given");
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "talmo"));
  // Blanks count as none: the oracle is asked once, then the stored address is used.
  EXPECT_EQ(*resolveWalletAddress(ctx, " \t"), kSharedAddress);
  EXPECT_EQ(*resolveBootstrapWalletAddress(ctx), kSharedAddress);
  // One request after two lookups: the second function finds what the first one stored, so both
  // use the same store.
  EXPECT_EQ(oracle->RequestCount("/generate_wallet"), 1u);
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "talmo" / "wallet-address.json"));

  // The store's errors come back unchanged.
  std::filesystem::remove_all(tmp.path() / "talmo");
  // The stored file had to go first. With it in place the address would come from disk, and this
  // 503 would never be seen.
  oracle->On("GET", "/generate_wallet", {Reply::Json(503, "{}")});
  EXPECT_EQ(resolveWalletAddress(ctx, "").error().Text(), "oracle wallet request failed with status 503");
}

// Registers endpoints step by step and checks which of them get a client. All share one fake
// server, so its request count covers every service.
TEST(NetworkClientManagerTest, ClientsForEnabledServerGatewayAndGraph) {
  auto service = FakeHttpServer::Start();
  service->On("GET", "/health", {Reply::Json(200, R"({"status":"ok"})")});
  config::Config cfg;
  core::ServiceRegistry registry(cfg, LoggerRef(CommandLogger()));
  auto add = [&](std::string name, bool enabled) {
    auto c = std::make_shared<config::ServiceConfig>();
    c->URL = service->url();
    c->Enabled = enabled;
    core::ServiceEndpoint e;
    e.Name = std::move(name);
    e.Config = c;
    registry.RegisterService(std::move(e));
  };
  // Connecting every client shows which ones the manager holds.
  auto connected = [&] {
    // A new manager for each call, so the answer reflects the registry as it stands then,
    // including services added since the last call.
    auto manager = newClientManager(registry);
    EXPECT_TRUE(manager->ConnectAll(base::Context::Background()).has_value());
    std::vector<std::string> names;
    for (const auto& [name, client] : manager->GetConnectedClients()) names.push_back(name);
    return names;
  };
  add("vezerezedud", true);
  EXPECT_TRUE(connected().empty());
  // No request at all shows that this service was passed over, not tried and dropped after a
  // failed connection.
  EXPECT_EQ(service->RequestCount(), 0u);

  add("rovodezevedi", true);
  add("reruzodarov", false);
  add("zuduvevava", true);
  add("mystery", true);
  // Four enabled services are registered by now, but two get clients: "vezerezedud" is still left
  // out, and "mystery" is a name the factory doesn't know. "reruzodarov" is missing because it is
  // disabled.
  EXPECT_EQ(connected(), (std::vector<std::string>{"rovodezevedi", "zuduvevava"}));
  // An unknown name yields a null pointer instead of an error, so callers have to check the result
  // before using it.
  EXPECT_EQ(newServiceClient("mystery", config::ServiceConfig{}), nullptr);
  // The factory does know this name, which confirms that its absence above came from the disabled
  // flag.
  EXPECT_EQ(newServiceClient("reruzodarov", config::ServiceConfig{})->GetServiceName(), "reruzodarov");
}

}  // namespace
}  // namespace talmo::cmd
