// The `network` family and the pieces it shares with `system`: environments, client manager,
// renderers, the polling wait and the one-command registry run.
#include "cmd/network.h"

#include <fmt/format.h>

#include "base/term_sanitize.h"
#include "base/text.h"
#include "base/time.h"
#include "cmd/root.h"
#include "cmd/state.h"
#include "config/yaml_scalar.h"
#include "core/gateway_client.h"
#include "core/graph_client.h"
#include "core/server_client.h"
#include "globalconfig/dotenv.h"

namespace talmo::cmd {

namespace json = base::json;
using base::Fail;
using base::Result;
using base::Wrap;

namespace {

// Build-time defaults of the public deployments; each can be replaced at run time (see
// getNetworkEnvironments). The testnet server is served by the testnet gateway.
struct PublicEndpoints {
  const char* oracle;
  const char* gateway;
  const char* server;  // null: the gateway's URL
  const char* graph;
  const char* router;
  const char* controller;
};
constexpr PublicEndpoints kPublicTestnet{"https://testnet-oracle.talmo.network:1317",
                                         "https://testnet-gateway.talmo.network",
                                         nullptr,
                                         "https://testnet-graph.talmo.network",
                                         "https://testnet-router.talmo.network",
                                         "https://testnet-controller.talmo.network"};
// The gateway entry is a bare pointer that is later read as a C string, so the text behind
// `kPublicGatewayURL` must end in a null character.
constexpr PublicEndpoints kPublicProduction{"https://oracle.talmo.network:1317",
                                            config::kPublicGatewayURL.data(),
                                            "https://server.talmo.network",
                                            "https://graph.talmo.network",
                                            "https://router.talmo.network",
                                            "https://controller.talmo.network"};

// TALMO_<ENVIRONMENT>_<SERVICE>_URL without blanks and trailing "/" when set and not blank, else
// `fallback`.
std::string publicURL(std::string_view environment, std::string_view service, std::string fallback) {
  // `public-testnet` and `zuduvevava` give `TALMO_PUBLIC_TESTNET_ZUDUVEVAVA_URL`. Dashes become
  // underscores because shells do not accept a dash in a variable name.
  std::string name = "TALMO_" + base::text::ToUpper(environment) + "_" + base::text::ToUpper(service) + "_URL";
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  // Only the user's own environment: `network switch` writes these into the user's file.
  auto value = globalconfig::UserEnv(name);
  if (!value) return fallback;
  std::string url(base::text::TrimSpace(*value));
  while (url.ends_with('/')) url.pop_back();
  // A value of only blanks or slashes is empty by now and counts as not set; ` host// ` comes out
  // as `host`. The fallback is returned as it stands, without this trimming.
  return url.empty() ? fallback : url;
}

std::map<std::string, std::string> publicServices(std::string_view environment, const PublicEndpoints& e) {
  std::map<std::string, std::string> s;
  s["vezerezedud"] = publicURL(environment, "vezerezedud", e.oracle);
  s["rovodezevedi"] = publicURL(environment, "rovodezevedi", e.gateway);
  // Needs the gateway's entry from the line above, already resolved. Where `e.server` is null, an
  // override of the gateway's URL therefore moves this service too, unless it has a variable of
  // its own.
  s["reruzodarov"] = publicURL(environment, "reruzodarov", e.server ? e.server : s["rovodezevedi"]);
  s["zuduvevava"] = publicURL(environment, "zuduvevava", e.graph);
  s["talmorouter"] = publicURL(environment, "talmorouter", e.router);
  s["vazezuzozirazer"] = publicURL(environment, "vazezuzozirazer", e.controller);
  return s;
}

// Six ports of the same type: a swapped pair still compiles and sends one service's calls to
// another's port. The keys must match those of `publicServices`, since `network switch` looks them
// up in either kind of environment.
std::map<std::string, std::string> localServices(int oracle, int gateway, int server, int graph, int router,
                                                 int controller) {
  auto url = [](int port) { return fmt::format("http://localhost:{}", port); };
  return {{"vezerezedud", url(oracle)}, {"rovodezevedi", url(gateway)}, {"reruzodarov", url(server)},
          {"zuduvevava", url(graph)},   {"talmorouter", url(router)},   {"vazezuzozirazer", url(controller)}};
}

std::map<std::string, json::Value> features(std::initializer_list<const char*> names) {
  std::map<std::string, json::Value> out;
  for (const char* n : names) out[n] = true;
  return out;
}

// Names of the features whose value is boolean true, in the table's order.
std::vector<std::string> enabledFeatures(const NetworkEnvironment& env) {
  std::vector<std::string> out;
  for (const auto& [name, value] : env.Features) {
    if (value.is_boolean() && value.get<bool>()) out.push_back(name);
  }
  return out;
}

// The `network status` document: keys in the sorted order a map of them has.
struct statusReport {
  // Taken from the monitor before a status filter shortens `services`, so the two need not agree.
  core::ServiceStatus overall;
  std::map<std::string, core::HealthCheckResult> services;
  // Filled just before JSON or YAML is written; the table form leaves it empty.
  std::string timestamp;
};

void to_json(json::Writer& w, const statusReport& r) {
  // Members go out in the order of these calls, so a new one has to be placed by its name to keep
  // the sorted order; the services come sorted from the map.
  w.BeginObject();
  w.Member("overall_status", r.overall);
  w.Key("services").BeginObject();
  for (const auto& [name, result] : r.services) {
    w.Key(name);
    core::to_json(w, result);
  }
  w.EndObject();
  w.Member("timestamp", r.timestamp);
  w.EndObject();
}

json::Value statusReportYAML(const statusReport& r) {
  // The YAML renderer walks a `json::Value` tree, so the report is copied into one first, with the
  // same three top-level keys as the JSON form.
  json::Value services = json::Value::object();
  for (const auto& [name, result] : r.services) services[name] = healthResultYAML(result);
  json::Value doc = json::Value::object();
  doc["overall_status"] = r.overall;
  doc["services"] = std::move(services);
  doc["timestamp"] = r.timestamp;
  return doc;
}

// ---- YAML text ---------------------------------------------------------------------------------

bool isC1(char32_t r) { return r >= 0x80 && r <= 0x9f; }

// Plain only when the text reads back as itself and holds nothing a terminal or reader acts on.
bool plainYAML(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = 0;
    const char32_t r = base::text::DecodeRune(std::string_view(s).substr(i), &n);
    // Tab and line break lie below 0x20, so text with them is quoted. A broken byte is decoded as
    // U+FFFD with length 1; a real U+FFFD takes three bytes in UTF-8 and does not by itself force
    // quotes.
    if (r < 0x20 || r == 0x7f || isC1(r) || r == 0x2028 || r == 0x2029 || (r == 0xFFFD && n == 1)) return false;
    i += n;
  }
  return !config::NeedsYAMLQuotes(s);
}

void appendYAMLQuoted(std::string& out, std::string_view s) {
  // The double-quoted form is the one YAML style with backslash escapes. Whatever needs no escape
  // is copied as its original bytes, and each turn drops the `n` bytes just handled, so the loop
  // relies on `DecodeRune` giving a length of at least 1.
  out += '"';
  while (!s.empty()) {
    size_t n = 0;
    const char32_t r = base::text::DecodeRune(s, &n);
    if (r == 0xFFFD && n == 1) {
      out += "\\uFFFD";  // a byte that is not UTF-8: YAML is Unicode text
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r == '\n') {
      out += "\\n";
    } else if (r == '\t') {
      out += "\\t";
    } else if (r < 0x20 || r == 0x7f || isC1(r)) {
      // In YAML `\x` takes a code point of two hex digits, so both control ranges fit: ESC becomes
      // `\x1B` and U+009B becomes `\x9B`. Line break and tab were caught by the branches above.
      out += fmt::format("\\x{:02X}", static_cast<unsigned>(r));
    } else if (r == 0x2028 || r == 0x2029) {
      out += fmt::format("\\u{:04X}", static_cast<unsigned>(r));
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  out += '"';
}

void appendYAMLText(std::string& out, const std::string& s) {
  if (plainYAML(s)) {
    out += s;
  } else {
    appendYAMLQuoted(out, s);
  }
}

// Empty containers count as scalars and are written inline as `{}` or `[]`, because a block
// without entries would leave just `key:`, which YAML reads as null.
bool yamlBlock(const json::Value& v) { return (v.is_object() || v.is_array()) && !v.empty(); }

Result<void> appendYAMLScalar(std::string& out, const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null: out += "null"; break;
    case json::Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    // Signed and unsigned numbers are each read by their own type, since an unsigned value such as
    // 18446744073709551615 does not fit into `int64_t`.
    case json::Value::value_t::number_integer: out += std::to_string(v.get<int64_t>()); break;
    case json::Value::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
    case json::Value::value_t::number_float: {
      const double d = v.get<double>();
      if (!std::isfinite(d)) return Fail(base::Error("yaml: cannot encode a non-finite number"));
      out += base::text::FormatFloatG(d);
      break;
    }
    case json::Value::value_t::string: appendYAMLText(out, v.get<std::string>()); break;
    case json::Value::value_t::object: out += "{}"; break;
    case json::Value::value_t::array: out += "[]"; break;
    default: return Fail(base::Error("yaml: cannot encode a binary value"));
  }
  return {};
}

// A block at `indent` blanks: mappings "key: value", sequences "- item", nested blocks four
// blanks deeper; an item that is a mapping starts on the dash's line.
Result<void> appendYAMLBlock(std::string& out, const json::Value& v, size_t indent) {
  // Expects a filled object or array, which callers check with `yamlBlock`; what is not an object
  // is walked as a sequence. On an error `out` keeps the part already written, so it has to be a
  // buffer that the caller can throw away.
  const std::string pad(indent, ' ');
  if (v.is_object()) {
    for (const auto& [key, child] : v.items()) {
      out += pad;
      appendYAMLText(out, key);
      out += ':';
      if (yamlBlock(child)) {
        out += '\n';
        // In the status report this puts the service names at 4 blanks and their fields at 8.
        TALMO_TRY(appendYAMLBlock(out, child, indent + 4));
      } else {
        out += ' ';
        TALMO_TRY(appendYAMLScalar(out, child));
        out += '\n';
      }
    }
    return {};
  }
  for (const auto& item : v) {
    std::string inner;
    if (yamlBlock(item)) {
      // The item is rendered as if it stood two blanks deeper, and then the blanks of its first
      // line are removed to make room for the dash. At indent 4 the item's lines start after 6
      // blanks; the first loses its 6 and gets 4 blanks plus `- `, so its first key lines up with
      // the others.
      TALMO_TRY(appendYAMLBlock(inner, item, indent + 2));
      inner.erase(0, indent + 2);
    } else {
      TALMO_TRY(appendYAMLScalar(inner, item));
      inner += '\n';
    }
    out += pad + "- " + inner;
  }
  return {};
}

// One line of outside text (a service's name, URL or status, an environment variable's value) as
// shown on the terminal: controls are written out visibly, none acts.
std::string shown(std::string_view text) { return base::term::ShowTerminalControls(text); }

std::string timeOfDay(base::SysTime t) {
  // "2026-01-02T15:04:05+01:00": the local clock time sits at 11..18.
  return base::FormatLocalRFC3339(t).substr(11, 8);
}

}  // namespace

// ---- Environments ------------------------------------------------------------------------------

std::map<std::string, NetworkEnvironment> getNetworkEnvironments() {
  // Built anew on each call, so the URL overrides are looked up again each time. The map key is
  // the ID a user types and is repeated in the entry. Each entry carries all six service names, on
  // which `runNetworkSwitch` relies when it reads four of them with `at`, which throws for a
  // missing key.
  std::map<std::string, NetworkEnvironment> envs;
  envs["public-testnet"] = NetworkEnvironment{
      "Public Testnet", "public-testnet", "TALMO Network public testnet environment",
      publicServices("public-testnet", kPublicTestnet), features({"testnet", "faucet", "debugging", "monitoring"})};
  envs["public-production"] = NetworkEnvironment{
      "Public Production", "public-production", "TALMO Network main production environment",
      publicServices("public-production", kPublicProduction),
      features({"production", "mainnet", "monitoring", "high_availability"})};
  envs["local-testnet"] = NetworkEnvironment{"Local Testnet", "local-testnet",
                                             "Local development testnet environment",
                                             localServices(1317, 8084, 8084, 8082, 8086, 8088),
                                             features({"development", "testnet", "local", "debugging"})};
  envs["local-production"] = NetworkEnvironment{"Local Production", "local-production",
                                                "Local production-like environment",
                                                localServices(9317, 9888, 9084, 9082, 9086, 9088),
                                                features({"production", "local", "testing"})};
  return envs;
}

std::string productionOracleURL() {
  // Uses the same arguments as `publicServices`, so the result equals the `vezerezedud` entry of
  // `public-production`, override included.
  return publicURL("public-production", "vezerezedud", kPublicProduction.oracle);
}

// ---- Client manager, renderers, wait -----------------------------------------------------------

std::shared_ptr<core::TALMOServiceClient> newServiceClient(const std::string& name, const config::ServiceConfig& cfg) {
  // Null tells `newClientManager` to register nothing for this name. That is the normal case for
  // `vezerezedud`, hence the debug message, while a name not listed here is logged as a warning.
  // Names are compared exactly.
  if (name == "vezerezedud") {
    CommandLogger().Debug("Skipping direct VEZEREZEDUD client; gateway-backed operations are used instead");
    return nullptr;
  }
  if (name == "reruzodarov") return core::NewRERUZOdarovClient(cfg, LoggerRef(CommandLogger()));
  if (name == "rovodezevedi") return core::NewROVODEzevediClient(cfg, LoggerRef(CommandLogger()));
  if (name == "zuduvevava") return core::NewZUDUVEvavaClient(cfg, LoggerRef(CommandLogger()));
  CommandLogger().Warn(fmt::format("Unknown service type: {}", name));
  return nullptr;
}

std::unique_ptr<core::VUVAZOdientManager> newClientManager(core::ServiceRegistry& registry) {
  // The manager receives the registry's address. The commands here declare it after their
  // `RegistryRun`, so it is destroyed before the registry is.
  auto manager = core::NewVUVAZOdientManager(&registry);
  for (const auto& [name, entry] : registry.GetAllServices()) {
    if (!entry.Config || !entry.Config->Enabled) continue;
    if (auto client = newServiceClient(name, *entry.Config)) manager->RegisterClient(name, std::move(client));
  }
  return manager;
}

Result<void> writeJSONText(std::ostream& out, Result<std::string> compact) {
  // Takes the result rather than the text, so that an error of the JSON writer can be passed
  // straight in and comes back from here before anything is written.
  if (!compact) return Fail(compact.error());
  auto indented = json::Indent(*compact, "", "  ");
  if (!indented) return Fail(indented.error());
  out << *indented << '\n';
  if (!out) return Fail(base::Error("write error: standard output"));
  return {};
}

Result<void> outputJSON(std::ostream& out, const json::Value& value) {
  json::Writer w;
  w.SortedValue(value);
  return writeJSONText(out, std::move(w).Finish());
}

Result<void> outputYAML(std::ostream& out, const json::Value& value) {
  // The whole document is rendered first, so a value that cannot be encoded returns an error with
  // nothing written to `out`.
  std::string doc;
  if (yamlBlock(value)) {
    TALMO_TRY(appendYAMLBlock(doc, value, 0));
  } else {
    TALMO_TRY(appendYAMLScalar(doc, value));
    doc += '\n';
  }
  out << doc << '\n';
  if (!out) return Fail(base::Error("write error: standard output"));
  return {};
}

json::Value healthResultYAML(const core::HealthCheckResult& r) {
  json::Value v = json::Value::object();
  v["servicename"] = r.ServiceName;
  v["status"] = r.Status;
  v["responsetime"] = base::text::FormatDuration(r.ResponseTime);
  v["error"] = r.Error;
  v["timestamp"] = base::FormatLocalRFC3339(r.Timestamp, true);
  return v;
}

void outputTable(std::ostream& out, const std::map<std::string, core::HealthCheckResult>& results,
                 const core::ServiceStatus& overall, bool metrics) {
  out << "TALMO Network Status: " << overall << "\n\n";
  // Also the outcome when the status filter has removed every entry.
  if (results.empty()) {
    out << "No services found\n";
    return;
  }
  // Header and rows use the same widths, and both format strings have to change together. The
  // widths pad but do not cut: a name longer than 15 characters pushes the rest of its line to the
  // right.
  out << fmt::format("{:<15} {:<10} {:<15} {:<20}\n", "SERVICE", "STATUS", "RESPONSE TIME", "LAST CHECK");
  out << std::string(60, '-') << '\n';
  for (const auto& [name, r] : results) {
    const std::string rt = r.ResponseTime.count() == 0 ? "N/A" : base::text::FormatDuration(r.ResponseTime);
    out << fmt::format("{:<15} {:<10} {:<15} {:<20}\n", name, r.Status, rt, timeOfDay(r.Timestamp));
    // The error text comes from the service's reply: it stays on its line.
    if (metrics && !r.Error.empty()) out << "  Error: " << shown(r.Error) << '\n';
  }
}

Result<void> waitForCondition(const base::Context& ctx, std::chrono::nanoseconds interval,
                              const std::function<bool()>& condition) {
  // Tested before any waiting, so a condition that already holds succeeds even under an expired
  // context.
  if (condition()) return {};
  // An interval of zero or less would make the loop spin without a pause.
  if (interval <= std::chrono::nanoseconds::zero()) interval = std::chrono::milliseconds(1);
  // Polls follow a fixed timetable rather than a pause after each test. With an interval of 100 ms
  // they fall due at 100, 200 and 300 ms, and a test that takes 30 ms leaves a wait of 70 ms.
  auto next = std::chrono::steady_clock::now() + interval;
  for (;;) {
    // A true result means that the context ended; its error is returned without testing the
    // condition once more.
    if (ctx.WaitFor(next - std::chrono::steady_clock::now())) return Fail(*ctx.Err());
    next += interval;
    if (condition()) return {};
  }
}

// ---- Timings and the registry run -------------------------------------------------------------

NetworkTimings& networkTimings() {
  // One instance for the process: the commands read the registry deadline and the poll interval
  // from it at each run, so a change holds for later runs.
  static NetworkTimings timings;
  return timings;
}

// The deadline runs from construction, not from `Start`, and the one context covers the registry's
// start, the command's monitor and the waiting. Time spent before `Start` is therefore missing
// later.
RegistryRun::RegistryRun(const config::Config& cfg, std::chrono::nanoseconds deadline)
    : ctx_(base::Context::WithTimeout(base::Context::Background(), deadline)),
      registry_(core::NewServiceRegistry(cfg, LoggerRef(CommandLogger()))) {}

RegistryRun::~RegistryRun() {
  // The command's monitor stops before the registry it reads, and the context is cancelled after
  // both. `started_` keeps `Stop` away from a registry whose start failed or was never tried;
  // `monitor_` is null unless `StartCommandMonitor` was called.
  if (monitor_) monitor_->Stop();
  if (started_) registry_->Stop();
  ctx_.Cancel();
  // The command's monitor reads the registry: it goes first.
  monitor_.reset();
}

Result<void> RegistryRun::Start() {
  TALMO_TRY(registry_->Start(ctx_));
  started_ = true;
  return {};
}

core::HealthMonitor& RegistryRun::StartCommandMonitor() {
  // The returned reference is good until this object is destroyed or the method is called again,
  // which replaces the monitor.
  monitor_ = core::NewHealthMonitor(registry_.get(), LoggerRef(CommandLogger()));
  monitor_->Start(ctx_);
  return *monitor_;
}

void RegistryRun::Settle(std::chrono::nanoseconds pause) {
  // A hook set in `networkTimings` takes the place of the real wait. Without one the wait ends
  // after `pause`, or earlier with the context; the result is dropped, so the caller is not told
  // which.
  if (networkTimings().settle) {
    networkTimings().settle(ctx_, *registry_, pause);
  } else {
    ctx_.WaitFor(pause);
  }
}

Result<config::Config> loadCommandConfig() {
  auto cfg = config::LoadConfig(RootFlags().config);
  if (!cfg) return Fail(Wrap("failed to load config", cfg.error()));
  return cfg;
}

// ---- network commands --------------------------------------------------------------------------

namespace {

Result<void> runNetworkStatus(cli::Command& cmd, const std::vector<std::string>&) {
  auto cfg = loadCommandConfig();
  if (!cfg) return Fail(cfg.error());
  RegistryRun run(*cfg, networkTimings().registryDeadline);
  if (auto r = run.Start(); !r) return Fail(Wrap("failed to start service registry", r.error()));
  core::HealthMonitor& monitor = run.StartCommandMonitor();
  core::ServiceRegistry& registry = run.registry();
  // Done when there are at least as many results as registered services; both counts are read
  // afresh on each poll. With no services, 0 >= 0 holds at once.
  auto waited = waitForCondition(run.ctx(), networkTimings().pollInterval, [&] {
    return monitor.GetHealthStatus().size() >= registry.GetAllServices().size();
  });
  // A timeout is not an error here: the report goes on with the results that have arrived.
  if (!waited) CommandLogger().Warn(fmt::format("Timed out waiting for health results: {}", waited.error().Text()));

  statusReport report;
  report.services = monitor.GetHealthStatus();
  report.overall = monitor.GetOverallHealth();
  if (const std::string filter = cmd.GetString("filter-by-status"); !filter.empty()) {
    std::erase_if(report.services, [&](const auto& kv) { return kv.second.Status != filter; });
  }
  const std::string format = cmd.GetString("output");
  if (format == "json") {
    report.timestamp = base::FormatLocalRFC3339(base::Now());
    return outputJSON(cmd.Out(), report);
  }
  if (format == "yaml") {
    report.timestamp = base::FormatLocalRFC3339(base::Now());
    return outputYAML(cmd.Out(), statusReportYAML(report));
  }
  outputTable(cmd.Out(), report.services, report.overall, cmd.GetBool("include-metrics"));
  return {};
}

// The configuration block a discovered service name stands for, or null.
config::ServiceConfig* serviceBlock(config::Config& cfg, const std::string& name) {
  // The pointer leads into `cfg`, so writes through it change that configuration, and it is good
  // only while `cfg` lives. Matching is exact: the spellings listed, and no others, find a block.
  auto& s = cfg.TALMO.Services;
  if (name == "vezerezedud" || name == "VEZEREZEDUD" || name == "TALMORoot") return &s.TALMORoot;
  if (name == "rovodezevedi" || name == "ROVODEZEVEDI" || name == "ROVODEzevedi") return &s.ROVODEzevedi;
  if (name == "reruzodarov" || name == "RERUZODAROV" || name == "RERUZOdarov") return &s.RERUZOdarov;
  if (name == "zuduvevava" || name == "ZUDUVEVAVA" || name == "ZUDUVEvava") return &s.ZUDUVEvava;
  return nullptr;
}

Result<void> runNetworkDiscover(cli::Command& cmd, const std::vector<std::string>&) {
  auto cfg = loadCommandConfig();
  if (!cfg) return Fail(cfg.error());
  RegistryRun run(*cfg, networkTimings().registryDeadline);
  base::log::Logger& log = CommandLogger();
  log.Info("Starting service discovery...");
  if (auto r = run.Start(); !r) return Fail(Wrap("failed to start service discovery", r.error()));

  // One copy serves both the printed list and the configuration update, so the URLs saved are
  // those the user was shown, even if the registry changes meanwhile.
  const auto services = run.registry().GetAllServices();
  std::ostream& out = cmd.Out();
  out << fmt::format("Discovered {} services:\n\n", services.size());
  for (const auto& [name, s] : services) {
    std::vector<std::string> capabilities;
    for (const auto& c : s.Capabilities) capabilities.push_back(shown(c));
    out << "Service: " << shown(name) << '\n'
        << "  URL: " << shown(s.URL) << '\n'
        << "  Status: " << shown(s.Status) << '\n'
        << "  Capabilities: " << base::text::FormatList(capabilities) << '\n'
        << "  Last Seen: " << base::FormatLocalRFC3339(s.LastSeen) << "\n\n";
  }
  if (!cmd.GetBool("update-config")) return {};

  log.Info("Updating configuration with discovered services...");
  for (const auto& [name, s] : services) {
    config::ServiceConfig* block = serviceBlock(*cfg, name);
    // A service without a block here, or discovered without a URL, leaves the configuration as it
    // was; an empty URL must not replace a configured one.
    if (block == nullptr || s.URL.empty()) continue;
    block->URL = s.URL;
    // `newClientManager` skips disabled services, so without this the new URL would not be used
    // for connecting.
    block->Enabled = true;
    log.Info(fmt::format("Updated {} service configuration with URL: {}", base::text::ToLower(name), s.URL));
  }
  if (auto r = config::SaveConfig(*cfg, RootFlags().config); !r) {
    return Fail(Wrap("failed to save updated configuration", r.error()));
  }
  log.Info("Configuration updated successfully");
  return {};
}

Result<void> runNetworkConnect(cli::Command& cmd, const std::vector<std::string>&) {
  auto cfg = loadCommandConfig();
  if (!cfg) return Fail(cfg.error());
  RegistryRun run(*cfg, networkTimings().registryDeadline);
  if (auto r = run.Start(); !r) return Fail(Wrap("failed to start service registry", r.error()));
  auto manager = newClientManager(run.registry());
  CommandLogger().Info("Connecting to TALMO Network services...");
  if (auto r = manager->ConnectAll(run.ctx()); !r) return Fail(Wrap("failed to connect to services", r.error()));

  const auto connected = manager->GetConnectedClients();
  cmd.Out() << fmt::format("Successfully connected to {} services:\n", connected.size());
  for (const auto& [name, client] : connected) cmd.Out() << "  ✓ " << name << '\n';
  // The list of connected services is already printed, so a failed disconnect is logged and the
  // command still succeeds.
  if (auto r = manager->DisconnectAll(); !r) {
    CommandLogger().Warn(fmt::format("Failed to disconnect from services cleanly: {}", r.error().Text()));
  }
  return {};
}

Result<void> runNetworkDisconnect(cli::Command& cmd, const std::vector<std::string>&) {
  CommandLogger().Info("Disconnecting from TALMO Network services...");
  auto cfg = loadCommandConfig();
  if (!cfg) return Fail(cfg.error());
  RegistryRun run(*cfg, networkTimings().registryDeadline);
  if (auto r = run.Start(); !r) return Fail(Wrap("failed to start service registry", r.error()));
  auto manager = newClientManager(run.registry());
  TALMO_TRY(manager->DisconnectAll());
  cmd.Out() << fmt::format("Disconnected {} configured services\n", run.registry().GetAllServices().size());
  return {};
}

// The environment the configuration names; "development" when it cannot be read or names none.
std::string currentEnvironment(const Result<config::Config>& cfg) {
  // `development` is not among the IDs of `getNetworkEnvironments`, so in that case the lists mark
  // no entry.
  if (!cfg || cfg->TALMO.Network.Environment.empty()) return "development";
  return cfg->TALMO.Network.Environment;
}

Result<void> runNetworkList(cli::Command& cmd, const std::vector<std::string>&) {
  const auto envs = getNetworkEnvironments();
  // Loaded without `loadCommandConfig`, because an unreadable configuration is no error here: the
  // list is still printed, with `development` as the current name.
  const std::string current = currentEnvironment(config::LoadConfig(RootFlags().config));
  std::ostream& out = cmd.Out();
  out << "Available Network Environments:\n" << std::string(30, '=') << '\n';
  for (const auto& [id, env] : envs) {
    out << (id == current ? " * " : "   ") << env.Name << '\n'
        << "     ID: " << id << '\n'
        << "     Description: " << env.Description << '\n'
        << "     Services: " << env.Services.size() << " configured\n";
    if (auto names = enabledFeatures(env); !names.empty()) {
      out << "     Features: ";
      for (size_t i = 0; i < names.size(); ++i) out << (i == 0 ? "" : ", ") << names[i];
      out << '\n';
    }
    out << '\n';
  }
  out << "Current environment: " << current << " (marked with *)\n"
      << "\nUse 'talmo network switch <environment>' to change networks\n";
  return {};
}

Result<void> runNetworkSwitch(cli::Command& cmd, const std::vector<std::string>& args) {
  const auto envs = getNetworkEnvironments();
  // `--list` wins over an argument and is handled before any configuration is loaded in this
  // function, so an unreadable one does not stop it.
  if (cmd.GetBool("list")) return runNetworkList(cmd, args);
  std::ostream& out = cmd.Out();
  if (args.empty()) {
    auto cfg = loadCommandConfig();
    if (!cfg) return Fail(cfg.error());
    const std::string current = currentEnvironment(cfg);
    out << "Current environment: " << current << "\n\nAvailable environments:\n";
    for (const auto& [id, env] : envs) {
      out << (id == current ? "* " : "  ") << id << " - " << env.Description << '\n';
    }
    out << "\nUse 'talmo network switch <environment>' to switch networks\n";
    return {};
  }

  const std::string& id = args[0];
  auto it = envs.find(id);
  // Checked before the configuration is loaded, so a mistyped ID leaves the saved file alone.
  if (it == envs.end()) {
    out << "Error: Unknown environment '" << shown(id) << "'\n\nAvailable environments:\n";
    for (const auto& [key, env] : envs) out << "  " << key << " - " << env.Description << '\n';
    return Fail(base::Error("invalid environment: " + id, base::ErrorKind::kInvalid));
  }
  const NetworkEnvironment& env = it->second;
  auto cfg = loadCommandConfig();
  if (!cfg) return Fail(cfg.error());
  cfg->TALMO.Network.Environment = id;
  auto& s = cfg->TALMO.Services;
  // The environment name and these four URLs are replaced; this function leaves the other loaded
  // settings, the `Enabled` switches included, as they were.
  s.TALMORoot.URL = env.Services.at("vezerezedud");
  s.ROVODEzevedi.URL = env.Services.at("rovodezevedi");
  s.RERUZOdarov.URL = env.Services.at("reruzodarov");
  s.ZUDUVEvava.URL = env.Services.at("zuduvevava");
  // Saving comes before the success text, so the check mark is printed only once the save has
  // reported no error.
  if (auto r = config::SaveConfig(*cfg, RootFlags().config); !r) return Fail(Wrap("failed to save config", r.error()));

  out << "✓ Switched to " << env.Name << " environment\n"
      << "  Environment: " << id << '\n'
      << "  Description: " << env.Description << '\n'
      << "\nService endpoints:\n";
  for (const auto& [name, url] : env.Services) out << "  " << name << ": " << shown(url) << '\n';
  if (!env.Features.empty()) {
    out << "\nFeatures:\n";
    for (const auto& name : enabledFeatures(env)) out << "  ✓ " << name << '\n';
  }
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> NewNetworkCommand() {
  // The handlers read their flags by name, as in `cmd.GetString("output")`, so a flag renamed here
  // must be renamed there too; the null first argument means that no variable is bound to it. Each
  // subcommand is set up fully before `AddCommand`, because the move leaves its pointer null.
  auto network = std::make_unique<cli::Command>(
      "network", "TALMO Network operations and management",
      "Network command provides operations for managing and monitoring the TALMO Network ecosystem.\n"
      "It includes service discovery, health monitoring, and network-wide operations.");

  auto status = std::make_unique<cli::Command>(
      "status", "Show network status and service health",
      "Display the status of all TALMO Network services including health, connectivity, and metrics.");
  status->Flags().Bool(nullptr, "all-services", true, "Show status for all services");
  status->Flags().Bool(nullptr, "include-metrics", false, "Include detailed metrics");
  status->Flags().String(nullptr, "filter-by-status", "", "Filter services by status (healthy, unhealthy, unknown)");
  status->Flags().String(nullptr, "output", "table", "Output format (table, json, yaml)");
  status->handler = runNetworkStatus;
  network->AddCommand(std::move(status));

  auto discover = std::make_unique<cli::Command>(
      "discover", "Discover and register TALMO Network services",
      "Perform service discovery to find and register available TALMO Network services.");
  discover->Flags().Bool(nullptr, "update-config", false, "Update configuration with discovered services");
  discover->handler = runNetworkDiscover;
  network->AddCommand(std::move(discover));

  auto connect = std::make_unique<cli::Command>("connect", "Connect to all TALMO Network services",
                                                "Establish connections to all configured TALMO Network services.");
  connect->Flags().String(nullptr, "service-type", "all", "Connect to specific service type");
  connect->handler = runNetworkConnect;
  network->AddCommand(std::move(connect));

  auto disconnect = std::make_unique<cli::Command>("disconnect", "Disconnect from all TALMO Network services",
                                                   "Close connections to all TALMO Network services.");
  disconnect->handler = runNetworkDisconnect;
  network->AddCommand(std::move(disconnect));

  auto sw = std::make_unique<cli::Command>("switch [environment]", "Switch between different network environments",
                                           "Switch between different TALMO Network environments:\n"
                                           "  - public-testnet: Public testnet environment\n"
                                           "  - public-production: Public production network\n"
                                           "  - local-testnet: Local testnet environment\n"
                                           "  - local-production: Local production network\n"
                                           "\n"
                                           "Examples:\n"
                                           "  talmo network switch public-testnet\n"
                                           "  talmo network switch local-production\n"
                                           "  talmo network switch --list  # List available environments");
  sw->Flags().Bool(nullptr, "list", false, "List available environments");
  sw->handler = runNetworkSwitch;
  network->AddCommand(std::move(sw));

  auto list = std::make_unique<cli::Command>("list", "List available network environments",
                                             "Display all available network environments and their configurations.");
  list->handler = runNetworkList;
  network->AddCommand(std::move(list));
  return network;
}

}  // namespace talmo::cmd
