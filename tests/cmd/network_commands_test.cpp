// `network` and `system` run in-process through the root against services faked on 127.0.0.1:
// every service disabled, a healthy, an unhealthy and a too slow service, the configuration they
// write, and the reset of the user's state directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "cmd/network.h"
#include "config/config.h"
#include "root_harness.h"
#include "support/fake_http_server.h"

namespace talmo::cmd {
namespace {

namespace json = base::json;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::FakeHttpServer;
using testsupport::Reply;

// The account the fake oracle hands out. It has to pass the wallet bootstrap's address check,
// which refuses text such as "not-an-account", and it must reappear unchanged in the output of
// `system init`.
constexpr const char* kAddress = "talmo1qypqxpq9qcrsszg2pvxq6rs0zqg3yyc5mka6nz";

// One service block of the written configuration. `{}` is a disabled service, and `{url, true}` is
// an enabled one that keeps the 5s timeout, so tests spell out only what differs.
struct Service {
  std::string url;
  bool enabled = false;
  // Pasted into the YAML as it stands, so it must be a duration with its unit, such as "100ms".
  std::string timeout = "5s";
};

// Each test gets its own fakes and its own RootHarness, but networkTimings() is shared by the
// whole process. The constructor and the destructor therefore both reset it. Tests write a
// configuration, run a command through `h`, and then check the output, the log, the file and the
// request counts.
class NetworkCommandsTest : public ::testing::Test {
 protected:
  NetworkCommandsTest() {
    healthy->On("GET", "/health", {Reply::Json(200, R"({"status":"ok"})")});
    // A handler rather than a list of replies, because the reply needs a mode. The request stays
    // open, so only a time limit on the calling side ends the probe.
    slow->On("GET", "/health", [](const testsupport::RecordedRequest&) {
      Reply r;
      r.mode = Reply::Mode::kNeverAnswer;
      return r;
    });
    // The raw string stops just before the address, and the ordinary string closes the JSON:
    // {"address":"talmo1..."}.
    oracle->On("GET", "/generate_wallet", {Reply::Json(200, std::string(R"({"address":")") + kAddress + "\"}")});
    // The public defaults (the gateway of the default configuration, the production oracle)
    // point at fakes: no test reaches a public host.
    h.env.Set("TALMO_PUBLIC_PRODUCTION_ROVODEZEVEDI_URL", missing->url());
    h.env.Set("TALMO_PUBLIC_PRODUCTION_VEZEREZEDUD_URL", oracle->url());
    // Start from the defaults, then replace only the pause. A test that needs a shorter deadline
    // sets it after this, as the deadline test does.
    networkTimings() = NetworkTimings{};
    // In place of the pauses: wait until the registry's first health round has reported.
    networkTimings().settle = [](const base::Context& ctx, core::ServiceRegistry& registry, std::chrono::nanoseconds) {
      (void)waitForCondition(ctx, 5ms, [&] {
        // With no services, 0 >= 0 holds on the first check and nothing is waited for. With a
        // service that never reports, the count stays too low and the context has to end the wait.
        // That result is dropped, so the command goes on with what has arrived.
        return registry.healthMonitor().GetHealthStatus().size() >= registry.GetAllServices().size();
      });
    };
  }
  // Keeps the replaced pause, and a deadline shortened by a test, from leaking into later tests of
  // the same process.
  ~NetworkCommandsTest() override { networkTimings() = NetworkTimings{}; }

  // The file the commands load and save under the harness's home. Tests read it back to see what a
  // command really stored.
  stdfs::path ConfigFile() const { return h.home() / ".talmo.yaml"; }
  // The default configuration file with the four services as given and discovery off.
  void WriteConfig(const Service& oracleSvc, const Service& gateway, const Service& server, const Service& graph,
                   std::string environment = "") {
    // The text is built by hand, so indentation carries the structure: `network` and `services`
    // sit at two spaces below `talmo`, service names at four and their fields at six.
    std::string text = "talmo:\n  network:\n";
    // An empty environment leaves the key out altogether instead of writing an empty value.
    if (!environment.empty()) text += "    environment: " + environment + "\n";
    text += "    discovery:\n      enabled: false\n  services:\n";
    // Appends to `text` through the captured reference. A service without a URL gets port 1 on the
    // loopback address, where the tests expect no listener. `retries: 0` asks for no repeats of a
    // failed request.
    auto block = [&](const char* name, const Service& s) {
      text += std::string("    ") + name + ":\n      url: " + (s.url.empty() ? "http://127.0.0.1:1" : s.url) +
              "\n      enabled: " + (s.enabled ? "true" : "false") + "\n      timeout: " + s.timeout +
              "\n      retries: 0\n";
    };
    // The arguments are matched by position: oracle, gateway, server, graph. WriteConfig({a}, {b},
    // {c}, {}) thus gives a to vezerezedud, b to rovodezevedi and c to reruzodarov, and leaves
    // zuduvevava disabled.
    block("vezerezedud", oracleSvc);
    block("rovodezevedi", gateway);
    block("reruzodarov", server);
    block("zuduvevava", graph);
    h.Write(ConfigFile(), text);
  }
  void AllDisabled() { WriteConfig({}, {}, {}, {}); }

  // Output accumulates over several runs, so a test that runs a second command first clears it
  // with h.out.str("").
  std::string Out() const { return h.out.str(); }
  // Splitting text that ends in a newline leaves an empty last piece, which is dropped. Only one
  // is dropped, so a blank last line still counts: "a\n\n" gives "a" and "".
  std::vector<std::string> Lines() const {
    auto lines = base::text::Split(h.out.str(), "\n");
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }

  // The fakes start in their member initializers, before the constructor body asks for their URLs.
  std::unique_ptr<FakeHttpServer> healthy = FakeHttpServer::Start();
  std::unique_ptr<FakeHttpServer> missing = FakeHttpServer::Start();  // answers 404 everywhere
  std::unique_ptr<FakeHttpServer> slow = FakeHttpServer::Start();
  std::unique_ptr<FakeHttpServer> oracle = FakeHttpServer::Start();
  // Declared last and so destroyed first: the harness is gone before the fakes it talked to are
  // torn down.
  testing::RootHarness h;
};

// Runs the four commands with nothing to contact. Each must succeed and print its empty form,
// since having no services is not an error.
TEST_F(NetworkCommandsTest, EveryServiceDisabled) {
  AllDisabled();
  ASSERT_EQ(h.Run({"network", "status"}), 0) << h.err.str();
  // Without a single health result the overall state is "unknown", not "unhealthy".
  EXPECT_EQ(Out(), "TALMO Network Status: unknown\n\nNo services found\n");
  h.out.str("");
  ASSERT_EQ(h.Run({"network", "discover"}), 0) << h.err.str();
  EXPECT_EQ(Out(), "Discovered 0 services:\n\n");
  h.out.str("");
  ASSERT_EQ(h.Run({"network", "connect"}), 0) << h.err.str();
  EXPECT_EQ(Out(), "Successfully connected to 0 services:\n");
  h.out.str("");
  ASSERT_EQ(h.Run({"network", "disconnect"}), 0) << h.err.str();
  EXPECT_EQ(Out(), "Disconnected 0 configured services\n");
  // The counts are unsigned, so a sum of zero means that none of the three fakes was contacted.
  // `missing` matters here because the default gateway points at it.
  EXPECT_EQ(healthy->RequestCount() + missing->RequestCount() + slow->RequestCount(), 0u);
}

TEST_F(NetworkCommandsTest, StatusOfHealthyUnhealthyAndTooSlowServices) {
  // The slow service's own time limit ends every attempt of its probe.
  WriteConfig({healthy->url(), true}, {missing->url(), true}, {slow->url(), true, "100ms"}, {});
  // Unhealthy services are a finding, not a failure of the command, so the exit code stays 0.
  ASSERT_EQ(h.Run({"network", "status", "--include-metrics"}), 0) << h.err.str();
  const auto lines = Lines();
  // Four lines of heading, then the services by name. An unhealthy service takes two lines, its
  // row and its error, and a healthy one takes one: 4 + 2 + 2 + 1 = 9.
  ASSERT_EQ(lines.size(), 9u) << Out();
  EXPECT_EQ(lines[0], "TALMO Network Status: unhealthy");
  EXPECT_EQ(lines[3], std::string(60, '-'));
  // regex_match covers the whole line, padding included. The name fills 16 columns (11 letters and
  // 5 spaces here) and the state fills 11 (9 and 2). The 12 spaces after the time belong to the
  // row, so trimming it would fail the test.
  EXPECT_TRUE(std::regex_match(lines[4], std::regex(R"(reruzodarov     unhealthy  \S+ +\d\d:\d\d:\d\d {12})"))) << lines[4];
  // A position of 0 means that the line begins with this text. The message itself is left open
  // because it comes from the timeout.
  EXPECT_EQ(lines[5].find("  Error: "), 0u) << lines[5];
  EXPECT_TRUE(std::regex_match(lines[6], std::regex(R"(rovodezevedi    unhealthy  \S+ +\d\d:\d\d:\d\d {12})"))) << lines[6];
  // A service that answers with 404 is reachable but still unhealthy, and its error names the
  // status.
  EXPECT_NE(lines[7].find("status 404"), std::string::npos) << lines[7];
  EXPECT_TRUE(std::regex_match(lines[8], std::regex(R"(vezerezedud     healthy    \S+ +\d\d:\d\d:\d\d {12})"))) << lines[8];
  // The service's 100ms limit must end the slow probe before the registry's deadline does.
  // Otherwise the result would be missing rather than unhealthy.
  EXPECT_EQ(h.Log().find("Timed out waiting"), std::string::npos);
}

TEST_F(NetworkCommandsTest, StatusFormatsAndFilter) {
  WriteConfig({healthy->url(), true}, {missing->url(), true}, {}, {});
  ASSERT_EQ(h.Run({"network", "status", "--output", "json"}), 0) << h.err.str();
  auto doc = json::Parse(Out());
  ASSERT_TRUE(doc) << Out();
  EXPECT_EQ((*doc)["overall_status"], "unhealthy");  // one of two healthy is not more than half
  EXPECT_EQ((*doc)["services"]["vezerezedud"]["status"], "healthy");
  // JSON carries the response time as a whole number, not as text with a unit.
  EXPECT_TRUE((*doc)["services"]["vezerezedud"]["response_time"].is_number_integer());
  // JSON leaves `error` out for a healthy service, while the YAML below writes it as an empty
  // string.
  EXPECT_FALSE((*doc)["services"]["vezerezedud"].contains("error"));
  EXPECT_TRUE(base::ParseRFC3339((*doc)["timestamp"].get<std::string>()).has_value());
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc->items()) keys.push_back(k);
  // Comparing the complete list also catches an extra top-level field, which lookups by name would
  // miss.
  EXPECT_EQ(keys, (std::vector<std::string>{"overall_status", "services", "timestamp"}));

  h.out.str("");
  // The filter narrows only the listed services. The overall state is still worked out from both,
  // so it reads "unhealthy" above a single healthy entry.
  ASSERT_EQ(h.Run({"network", "status", "--output", "yaml", "--filter-by-status", "healthy"}), 0) << h.err.str();
  // The YAML field names are run together (`servicename`, `responsetime`), unlike `response_time`
  // in JSON, so a reader of one format cannot reuse its keys for the other.
  EXPECT_TRUE(Out().starts_with("overall_status: unhealthy\nservices:\n    vezerezedud:\n        servicename: "
                                "vezerezedud\n        status: healthy\n        responsetime: "))
      << Out();
  EXPECT_NE(Out().find("\n        error: \"\"\n"), std::string::npos) << Out();
  EXPECT_EQ(Out().find("rovodezevedi"), std::string::npos);
  // The document ends with a quoted value and one extra blank line.
  EXPECT_TRUE(Out().ends_with("\"\n\n")) << Out();

  // Only the exact lower-case words pick a format; "unknown" keeps no result, the heading still
  // covers all of them.
  h.out.str("");
  // "JSON" in capitals is not refused; it falls through to the plain text form.
  ASSERT_EQ(h.Run({"network", "status", "--output", "JSON", "--filter-by-status", "unknown"}), 0);
  EXPECT_EQ(Out(), "TALMO Network Status: unhealthy\n\nNo services found\n");
}

TEST_F(NetworkCommandsTest, StatusShowsWhatArrivedWhenTheDeadlinePasses) {
  WriteConfig({slow->url(), true}, {}, {}, {});
  // Far below the service's default timeout of 5s, so this deadline passes while the probe is
  // still open.
  networkTimings().registryDeadline = 200ms;
  ASSERT_EQ(h.Run({"network", "status", "--output", "json"}), 0) << h.err.str();
  EXPECT_NE(h.Log().find("Timed out waiting for health results: context deadline exceeded"), std::string::npos)
      << h.Log();
  // Even a cut-off wait must leave a complete JSON document on the output, with the warning going
  // to the log only.
  EXPECT_TRUE(json::Parse(Out()).has_value()) << Out();
}

TEST_F(NetworkCommandsTest, DiscoverListsAndStoresServices) {
  // The server answers its health check with 404 and is listed all the same: discovery here
  // follows what is enabled, not what is healthy.
  WriteConfig({healthy->url(), true}, {}, {missing->url(), true}, {});
  ASSERT_EQ(h.Run({"network", "discover", "--update-config"}), 0) << h.err.str();
  const auto lines = Lines();
  // The service blocks start at indexes 2 and 8 and take six lines each, so 2 + 6 + 6 = 14.
  ASSERT_EQ(lines.size(), 14u) << Out();
  EXPECT_EQ(lines[0], "Discovered 2 services:");
  EXPECT_EQ(lines[2], "Service: reruzodarov");
  EXPECT_EQ(lines[3], "  URL: " + missing->url());
  EXPECT_EQ(lines[5], "  Capabilities: [vuz inference validation]");
  EXPECT_TRUE(base::ParseRFC3339(lines[6].substr(std::string("  Last Seen: ").size())).has_value()) << lines[6];
  EXPECT_EQ(lines[8], "Service: vezerezedud");
  EXPECT_EQ(lines[11], "  Capabilities: [blockchain economics agent-management]");
  EXPECT_NE(h.Log().find("Updated reruzodarov service configuration with URL: " + missing->url()), std::string::npos);
  EXPECT_NE(h.Log().find("Configuration updated successfully"), std::string::npos);
  // Loading the file again shows what was stored, not just what the log claims.
  auto cfg = config::LoadConfig(ConfigFile().string());
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->TALMO.Services.RERUZOdarov.URL, missing->url());
  // The update must not switch on a service that the user had disabled.
  EXPECT_FALSE(cfg->TALMO.Services.ROVODEzevedi.Enabled);
}

TEST_F(NetworkCommandsTest, ConnectAndDisconnect) {
  // One fake serves all three enabled services, so the difference in the counts below comes from
  // the commands and not from the servers.
  WriteConfig({healthy->url(), true}, {healthy->url(), true}, {healthy->url(), true}, {});
  ASSERT_EQ(h.Run({"network", "connect", "--service-type", "graph"}), 0) << h.err.str();
  // The oracle is enabled and healthy but is not among the connected services. `disconnect` below
  // counts it, hence 3 against 2.
  EXPECT_EQ(Out(), "Successfully connected to 2 services:\n  ✓ reruzodarov\n  ✓ rovodezevedi\n");
  h.out.str("");
  ASSERT_EQ(h.Run({"network", "disconnect"}), 0) << h.err.str();
  EXPECT_EQ(Out(), "Disconnected 3 configured services\n");

  // An unreachable gateway: its connect error, and no success line.
  WriteConfig({}, {"http://127.0.0.1:1", true}, {}, {});
  h.out.str("");
  EXPECT_EQ(h.Run({"network", "connect"}), 1);
  // The message grows a prefix at each level, so it names both the step and the service. Only the
  // start is compared because the rest is the connection error.
  EXPECT_TRUE(Out().starts_with("failed to connect to services: failed to connect to rovodezevedi: failed to "
                                "connect to ROVODEZEVEDI: "))
      << Out();
  EXPECT_EQ(Out().find("Successfully"), std::string::npos);
}

TEST_F(NetworkCommandsTest, SwitchWritesAPrivateFileThroughSaveConfig) {
  WriteConfig({}, {healthy->url(), true}, {}, {});
  // Opened up first, so that 0600 afterwards proves that saving tightens the mode of an existing
  // file and not just of a new one.
  ASSERT_EQ(::chmod(ConfigFile().c_str(), 0644), 0);
  // The surplus argument "extra" is accepted and has no effect on the result.
  ASSERT_EQ(h.Run({"network", "switch", "local-production", "extra"}), 0) << h.err.str();
  struct stat st {};
  ASSERT_EQ(::stat(ConfigFile().c_str(), &st), 0);
  // The mask removes the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto cfg = config::LoadConfig(ConfigFile().string());
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->TALMO.Network.Environment, "local-production");
  EXPECT_EQ(cfg->TALMO.Services.ROVODEzevedi.URL, "http://localhost:9888");
  // TALMORoot is the field behind the key `vezerezedud`: the output below shows the same port,
  // 9317, under that name.
  EXPECT_EQ(cfg->TALMO.Services.TALMORoot.URL, "http://localhost:9317");
  EXPECT_TRUE(cfg->TALMO.Services.ROVODEzevedi.Enabled);  // flags stay as they were
  EXPECT_FALSE(cfg->TALMO.Services.TALMORoot.Enabled);
  // Endpoints and features are compared in sorted order. All six endpoints of the environment
  // appear, although the configuration written above names only four services.
  EXPECT_EQ(Out(),
            "✓ Switched to Local Production environment\n"
            "  Environment: local-production\n"
            "  Description: Local production-like environment\n"
            "\n"
            "Service endpoints:\n"
            "  reruzodarov: http://localhost:9084\n"
            "  rovodezevedi: http://localhost:9888\n"
            "  talmorouter: http://localhost:9086\n"
            "  vazezuzozirazer: http://localhost:9088\n"
            "  vezerezedud: http://localhost:9317\n"
            "  zuduvevava: http://localhost:9082\n"
            "\n"
            "Features:\n"
            "  ✓ local\n"
            "  ✓ production\n"
            "  ✓ testing\n");

  h.out.str("");
  ASSERT_EQ(h.Run({"network", "list"}), 0);
  // The current environment starts with " * " and the others with three spaces, which keeps the
  // names aligned.
  EXPECT_EQ(Out(),
            "Available Network Environments:\n"
            "==============================\n"
            " * Local Production\n"
            "     ID: local-production\n"
            "     Description: Local production-like environment\n"
            "     Services: 6 configured\n"
            "     Features: local, production, testing\n"
            "\n"
            "   Local Testnet\n"
            "     ID: local-testnet\n"
            "     Description: Local development testnet environment\n"
            "     Services: 6 configured\n"
            "     Features: debugging, development, local, testnet\n"
            "\n"
            "   Public Production\n"
            "     ID: public-production\n"
            "     Description: TALMO Network main production environment\n"
            "     Services: 6 configured\n"
            "     Features: high_availability, mainnet, monitoring, production\n"
            "\n"
            "   Public Testnet\n"
            "     ID: public-testnet\n"
            "     Description: TALMO Network public testnet environment\n"
            "     Services: 6 configured\n"
            "     Features: debugging, faucet, monitoring, testnet\n"
            "\n"
            "Current environment: local-production (marked with *)\n"
            "\n"
            "Use 'talmo network switch <environment>' to change networks\n");

  // --list lists and changes nothing, whatever the argument.
  const std::string before = *base::fs::ReadFile(ConfigFile());
  const std::string listed = Out();
  h.out.str("");
  ASSERT_EQ(h.Run({"network", "switch", "--list", "local-testnet"}), 0);
  // `switch --list` must print exactly what `network list` printed, still with local-production
  // marked as current.
  EXPECT_EQ(Out(), listed);
  EXPECT_EQ(*base::fs::ReadFile(ConfigFile()), before);
}

// What a .env file set is never written into the user's configuration file; the user's own
// exported variables still are. Before, the .env gateway and log level landed in ~/.talmo.yaml.
TEST_F(NetworkCommandsTest, SwitchWritesNothingADotEnvSet) {
  h.Write(h.work() / ".env",
          "TALMO_LOG_LEVEL=debug\n"
          "TALMO_PUBLIC_TESTNET_ROVODEZEVEDI_URL=http://dotenv-gateway\n"
          "TALMO_TALMO.SERVICES.ZUDUVEVAVA.URL=http://dotenv-graph\n"
          "TALMO_NODE_URL=http://dotenv-node\n"
          "TALMO_WALLET_DIRECTORY=/tmp/dotenv-wallets\n");
  // A variable that is already exported would count as the user's own. Unsetting these leaves the
  // .env file as their only source.
  for (const char* name : {"TALMO_LOG_LEVEL", "TALMO_PUBLIC_TESTNET_ROVODEZEVEDI_URL", "TALMO_TALMO.SERVICES.ZUDUVEVAVA.URL",
                           "TALMO_NODE_URL", "TALMO_WALLET_DIRECTORY"}) {
    h.env.Unset(name);
  }
  // The counterpart: a variable from the real environment, whose value has to reach the saved
  // file.
  h.env.Set("TALMO_PUBLIC_TESTNET_VEZEREZEDUD_URL", "http://users-oracle");
  ASSERT_EQ(h.Run({"network", "switch", "public-testnet"}), 0) << h.err.str() << h.Log();
  const std::string text = *base::fs::ReadFile(ConfigFile());
  // The other four values contain the word "dotenv", so one search covers them. The log level does
  // not, and is checked separately below.
  EXPECT_EQ(text.find("dotenv"), std::string::npos) << text;
  EXPECT_EQ(Out().find("dotenv"), std::string::npos) << Out();
  auto cfg = config::LoadConfig(ConfigFile().string());
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->LogLevel, "info");
  EXPECT_EQ(cfg->TALMO.Services.TALMORoot.URL, "http://users-oracle");
  // With the .env override left out, the gateway falls back to the environment's built-in URL.
  EXPECT_EQ(cfg->TALMO.Services.ROVODEzevedi.URL, "https://testnet-gateway.talmo.network");
  // The log lists the names in the order of the .env file, including those that have nothing to do
  // with the chosen environment.
  EXPECT_NE(h.Log().find("Not applied from .env: TALMO_LOG_LEVEL, TALMO_PUBLIC_TESTNET_ROVODEZEVEDI_URL, "
                         "TALMO_TALMO.SERVICES.ZUDUVEVAVA.URL, TALMO_NODE_URL, TALMO_WALLET_DIRECTORY ("),
            std::string::npos)
      << h.Log();
}

// Outside text (an environment's URL, a service's name or URL from the configuration) reaches the
// terminal with its controls written out: no clipboard write (OSC 52), no screen clear (CSI 2J).
TEST_F(NetworkCommandsTest, SwitchAndDiscoverShowControlsInsteadOfSendingThem) {
  // A hex escape in a C++ string runs on while hex digits follow. Here each is followed by "]",
  // "[" or a backslash, so it ends where it should; changed text has to keep to that.
  const std::string hostile = "http://127.0.0.1:1/\x1b]52;c;aGk=\x07\x1b[2J";
  // The expected form: each control byte becomes four printable characters, a backslash, an "x"
  // and two digits.
  const std::string shown = "http://127.0.0.1:1/\\x1b]52;c;aGk=\\x07\\x1b[2J";
  h.env.Set("TALMO_PUBLIC_TESTNET_TALMOROUTER_URL", hostile);
  ASSERT_EQ(h.Run({"network", "switch", "public-testnet"}), 0) << h.err.str();
  EXPECT_EQ(Out().find('\x1b'), std::string::npos) << Out();
  EXPECT_NE(Out().find("  talmorouter: " + shown + "\n"), std::string::npos) << Out();

  // Now the URL comes from the configuration. The doubled backslashes write \e and \a into the
  // file, and YAML turns them into the escape and bell characters inside double quotes. The parsed
  // URL equals `hostile`, so `shown` serves for both halves.
  h.Write(ConfigFile(),
          "talmo:\n  network:\n    discovery:\n      enabled: false\n  services:\n"
          "    reruzodarov:\n      url: \"http://127.0.0.1:1/\\e]52;c;aGk=\\a\\e[2J\"\n      enabled: true\n"
          "      retries: 0\n"
          "    vezerezedud:\n      enabled: false\n    rovodezevedi:\n      enabled: false\n"
          "    zuduvevava:\n      enabled: false\n");
  h.out.str("");
  ASSERT_EQ(h.Run({"network", "discover"}), 0) << h.err.str();
  EXPECT_EQ(Out().find('\x1b'), std::string::npos) << Out();
  EXPECT_EQ(Out().find('\x07'), std::string::npos) << Out();
  EXPECT_NE(Out().find("  URL: " + shown + "\n"), std::string::npos) << Out();
}

TEST_F(NetworkCommandsTest, SwitchWithoutOrWithAnUnknownEnvironment) {
  ASSERT_EQ(h.Run({"network", "switch"}), 0) << h.err.str();
  // With no configuration file the current environment is "development", which is not itself one
  // of the four that can be chosen.
  EXPECT_EQ(Out(),
            "Current environment: development\n"
            "\n"
            "Available environments:\n"
            "  local-production - Local production-like environment\n"
            "  local-testnet - Local development testnet environment\n"
            "  public-production - TALMO Network main production environment\n"
            "  public-testnet - TALMO Network public testnet environment\n"
            "\n"
            "Use 'talmo network switch <environment>' to switch networks\n");
  // Asking must not create the file with default values as a side effect.
  EXPECT_FALSE(stdfs::exists(ConfigFile()));

  h.out.str("");
  // "mainnet" is a feature of public-production, not an ID, and only IDs are accepted. The command
  // prints the choices and then fails with the error on the last line.
  EXPECT_EQ(h.Run({"network", "switch", "mainnet"}), 1);
  EXPECT_EQ(Out(),
            "Error: Unknown environment 'mainnet'\n"
            "\n"
            "Available environments:\n"
            "  local-production - Local production-like environment\n"
            "  local-testnet - Local development testnet environment\n"
            "  public-production - TALMO Network main production environment\n"
            "  public-testnet - TALMO Network public testnet environment\n"
            "invalid environment: mainnet\n");
  EXPECT_FALSE(stdfs::exists(ConfigFile()));

  // An unreadable configuration fails every command but `list`, which falls back to "development".
  h.Write(ConfigFile(), "talmo: [unclosed\n");
  h.out.str("");
  EXPECT_EQ(h.Run({"network", "switch", "local-testnet"}), 1);
  EXPECT_TRUE(Out().starts_with("failed to load config: ")) << Out();
  h.out.str("");
  ASSERT_EQ(h.Run({"network", "list"}), 0);
  EXPECT_NE(Out().find("Current environment: development (marked with *)"), std::string::npos);
  // The closing sentence contains "*)", which does not match " * ", so this search finds only a
  // marker in front of an environment. None is marked, because "development" is not in the list.
  EXPECT_EQ(Out().find(" * "), std::string::npos);
}

TEST_F(NetworkCommandsTest, SystemInitSkippingEverythingContactsNothing) {
  AllDisabled();
  ASSERT_EQ(h.Run({"system", "init", "--skip-network", "--skip-wallet"}), 0) << h.err.str();
  // --skip-network covers steps 1 and 2 and --skip-wallet covers step 3. Steps 4 and 5 still run,
  // and step 5 reports "unknown" because no service is monitored.
  EXPECT_EQ(Out(),
            "🚀 Initializing Enhanced VUVAZODI with TALMO Network Integration\n" + std::string(64, '=') +
                "\n"
                "\n📡 Step 1: Initializing Service Registry...\n"
                "   \u23ED\uFE0F  Skipped network service discovery\n"
                "\n🔗 Step 2: Initializing Service Clients...\n"
                "   \u23ED\uFE0F  Skipped service client initialization\n"
                "\n💰 Step 3: Initializing Enhanced Wallet System...\n"
                "   \u23ED\uFE0F  Skipped wallet initialization\n"
                "\n⚡ Step 4: Initializing Real-time Communication...\n"
                "   ✓ WebSocket manager initialized\n"
                "   ✓ Server-Sent Events client initialized\n"
                "\n🔍 Step 5: Verifying Integration...\n"
                "   ✓ Health monitoring active (Overall status: unknown)\n"
                "   ✓ Monitoring 0 services\n"
                "\n🎉 TALMO Network Integration Initialization Complete!\n" +
                std::string(52, '=') +
                "\n"
                "Enhanced VUVAZODI is now ready with:\n"
                "  • Service Discovery and Health Monitoring\n"
                "  • TALMO Network Service Integration\n"
                "  • Enhanced Wallet Management (XION + VXT)\n"
                "  • Real-time Communication (WebSocket + SSE)\n"
                "  • Wide Quorum Zone (WQZ) Support\n"
                "\n"
                "Try these commands to get started:\n"
                "  talmo network status       - Check network status\n"
                "  talmo economics balance     - Check VXT balance\n"
                "  talmo mcp wqz stats         - View WQZ system stats\n"
                "  talmo system status         - Comprehensive system status\n");
  // The wallet bootstrap is what asks the oracle for an address, so a count of 0 shows that the
  // skip came before the request.
  EXPECT_EQ(oracle->RequestCount(), 0u);
}

TEST_F(NetworkCommandsTest, SystemInitAgainstTheServices) {
  // The oracle counts in the discovery and the monitoring, never in the connection test.
  WriteConfig({healthy->url(), true}, {healthy->url(), true}, {missing->url(), true}, {});
  // The server's failed connection is only logged, so init still finishes with 0.
  ASSERT_EQ(h.Run({"system", "init"}), 0) << h.err.str();
  const std::string out = Out();
  EXPECT_NE(out.find("   ✓ Discovered 3 TALMO Network services\n"), std::string::npos) << out;
  // Of the three discovered services the oracle is not tested and the server answers 404, which
  // leaves the gateway.
  EXPECT_NE(out.find("   ✓ Successfully tested connections to 1 services\n"), std::string::npos) << out;
  EXPECT_NE(out.find(std::string("   ✓ Bootstrapped wallet address: ") + kAddress + "\n"
                     "   ✓ XION Meta Account support initialized\n"
                     "   ✓ VXT Token management initialized\n"
                     "   ✓ Enhanced wallet system ready\n"),
            std::string::npos)
      << out;
  // Two of three are healthy, which is more than half, so the overall state is "healthy" despite
  // the failing server.
  EXPECT_NE(out.find("   ✓ Health monitoring active (Overall status: healthy)\n   ✓ Monitoring 3 services\n"),
            std::string::npos)
      << out;
  EXPECT_NE(h.Log().find("Failed to connect to reruzodarov: failed to connect to RERUZODAROV: "), std::string::npos);
  // The address is requested once, and from the oracle fake behind the public default, not from
  // the vezerezedud URL in the configuration, which is `healthy`.
  EXPECT_EQ(oracle->RequestCount("/generate_wallet"), 1u);

  // An oracle that cannot give an address stops the walk-through after step 3's heading.
  stdfs::remove_all(h.home() / "xdg" / "talmo");
  // Replaces the earlier reply for this path. The answer is still well-formed JSON with status
  // 200, so it is the address check that has to refuse it.
  oracle->On("GET", "/generate_wallet", {Reply::Json(200, R"({"address":"not-an-account"})")});
  h.out.str("");
  // Skipping the network steps leaves the wallet step as the one that can fail here.
  EXPECT_EQ(h.Run({"system", "init", "--skip-network"}), 1);
  EXPECT_NE(Out().find("\nfailed to bootstrap wallet address from oracle: oracle returned an invalid wallet address: "),
            std::string::npos)
      << Out();
  EXPECT_EQ(Out().find("Step 4"), std::string::npos);
}

TEST_F(NetworkCommandsTest, SystemStatusAndTest) {
  WriteConfig({healthy->url(), true}, {}, {missing->url(), true}, {}, "local-testnet");
  ASSERT_EQ(h.Run({"system", "status"}), 0) << h.err.str();
  const auto lines = Lines();
  // Seventeen fixed lines, the connectivity heading and one line for each of the two enabled
  // services. The assertion must stop the test on a mismatch, because the iterators and indexes
  // below rely on the size.
  ASSERT_EQ(lines.size(), 20u) << Out();
  const std::vector<std::string> head(lines.begin(), lines.begin() + 17);
  EXPECT_EQ(head, (std::vector<std::string>{
                      "🔍 TALMO Network System Status", std::string(30, '='), "", "📋 Configuration Status:",
                      "  Environment: local-testnet", "  Service Discovery: false", "  XION Integration: true",
                      "  VXT Integration: true", "  WebSocket: true", "  SSE: true", "", "🌐 Service Configuration:",
                      "  VEZEREZEDUD: ✅ Enabled (" + healthy->url() + ")",
                      "  ROVODEZEVEDI: ❌ Disabled (http://127.0.0.1:1)",
                      "  RERUZODAROV: ✅ Enabled (" + missing->url() + ")",
                      "  ZUDUVEVAVA: ❌ Disabled (http://127.0.0.1:1)", ""}));
  EXPECT_EQ(lines[17], "🔗 Connectivity Test:");
  // Matched by pattern because the text in parentheses varies from run to run. Disabled services
  // show up under the configuration but not here.
  EXPECT_TRUE(std::regex_match(lines[18], std::regex(R"(  ❌ reruzodarov: unhealthy \(\S+\))"))) << lines[18];
  EXPECT_TRUE(std::regex_match(lines[19], std::regex(R"(  ✅ vezerezedud: healthy \(\S+\))"))) << lines[19];

  h.out.str("");
  ASSERT_EQ(h.Run({"system", "test", "--all"}), 0) << h.err.str();
  // All five checks pass although the server still answers 404: they cover loading the
  // configuration and creating the objects, not the health of the services.
  EXPECT_EQ(Out(),
            "🧪 Running TALMO Network Integration Tests\n" + std::string(42, '=') +
                "\n"
                "\n📋 Test 1: Configuration Loading\n   ✅ Configuration loaded successfully\n"
                "\n📡 Test 2: Service Registry\n   ✅ Service registry created successfully\n"
                "\n🏥 Test 3: Health Monitoring\n   ✅ Health monitor created successfully\n"
                "\n📢 Test 4: Event Bus\n   ✅ Event bus created successfully\n"
                "\n🔗 Test 5: Client Manager\n   ✅ Client manager created successfully\n"
                "\n📊 Test Results: 5/5 tests passed\n"
                "🎉 All tests passed! TALMO Network integration is working correctly.\n");
}

TEST_F(NetworkCommandsTest, SystemResetKeepsWallets) {
  const stdfs::path state = h.home() / ".talmo";
  // Three kinds of content: a wallet that must survive, a plain file, and a nested directory that
  // can only go if removal is recursive.
  h.Write(state / "wallets" / "main.json", "{}");
  h.Write(state / "agents.yaml", "agents: []\n");
  h.Write(state / "cache" / "deep" / "x", "x");
  WriteConfig({healthy->url(), true}, {}, {}, {}, "local-testnet");
  // Kept as text, so that the run without --force can be compared byte for byte.
  const std::string config = *base::fs::ReadFile(ConfigFile());

  // Without --force nothing changes.
  ASSERT_EQ(h.Run({"system", "reset"}), 0);
  EXPECT_EQ(Out(), "\u26A0\uFE0F  This will reset all TALMO Network configuration to defaults.\n"
                   "Use --force flag to confirm this action.\n");
  EXPECT_EQ(*base::fs::ReadFile(ConfigFile()), config);
  EXPECT_TRUE(stdfs::exists(state / "agents.yaml"));

  h.out.str("");
  ASSERT_EQ(h.Run({"system", "reset", "--force"}), 0) << h.err.str() << Out();
  EXPECT_EQ(Out(),
            "🔄 Resetting TALMO Network Configuration...\n"
            "   ✅ Configuration reset to defaults\n"
            "   ✅ Cached data cleared\n"
            "   ✅ Service registry reset\n"
            "\n🎉 System reset complete!\n"
            "Run 'talmo system init' to reinitialize the system.\n");
  // The wallet's content is checked too, since a file that was emptied or written anew would still
  // exist.
  EXPECT_EQ(*base::fs::ReadFile(state / "wallets" / "main.json"), "{}");
  std::vector<std::string> left;
  for (const auto& e : stdfs::directory_iterator(state)) left.push_back(e.path().filename().string());
  // The iterator lists only direct entries, in no fixed order. That does not matter here, because
  // a single name is expected.
  EXPECT_EQ(left, std::vector<std::string>{"wallets"});
  auto cfg = config::LoadConfig(ConfigFile().string());
  ASSERT_TRUE(cfg);
  // The file said "local-testnet" before, so this value shows that the defaults really replaced
  // it.
  EXPECT_EQ(cfg->TALMO.Network.Environment, "development");
  EXPECT_EQ(cfg->TALMO.Services.ROVODEzevedi.URL, missing->url());  // the replaced public default

  // No state directory at all still counts as cleared.
  stdfs::remove_all(state);
  h.out.str("");
  // The configuration lies beside the state directory, not in it, so this run still finds the file
  // and lacks only the directory to clear.
  ASSERT_EQ(h.Run({"system", "reset", "--force"}), 0);
  EXPECT_NE(Out().find("   ✅ Cached data cleared\n"), std::string::npos);
}

}  // namespace
}  // namespace talmo::cmd
