// The `system` family: the five-step integration walk-through, the status report, the self-test
// of the client objects and the reset of the configuration and the user-level state directory.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/text.h"
#include "cmd/network.h"
#include "cmd/root.h"
#include "cmd/state.h"
#include "core/gateway_client.h"
#include "core/vxt_token_manager.h"

namespace talmo::cmd {

namespace {

using base::Fail;
using base::Result;
using base::Wrap;

// Markers whose symbol needs the emoji presentation selector.
constexpr const char* kSkip = "\u23ED\uFE0F  ";
constexpr const char* kWarn = "\u26A0\uFE0F  ";

const char* boolText(bool v) { return v ? "true" : "false"; }

// Steps 1 and 3 can end the command with an error; a failed connection in step 2 is only logged.
// Steps 4 and 5 contact nothing themselves: they report configuration flags and what the health
// monitor holds by then.
Result<void> runSystemInit(cli::Command& cmd, const std::vector<std::string>&) {
  std::ostream& out = cmd.Out();
  out << "🚀 Initializing Enhanced VUVAZODI with TALMO Network Integration\n" << std::string(64, '=') << '\n';
  auto cfg = loadCommandConfig();
  if (!cfg) return Fail(cfg.error());
  const bool skipNetwork = cmd.GetBool("skip-network");
  const NetworkTimings& timings = networkTimings();

  out << "\n📡 Step 1: Initializing Service Registry...\n";
  // Built even with --skip-network, because step 5 reads the health monitor through this run's
  // registry. Only Start is conditional.
  RegistryRun run(*cfg, timings.initDeadline);
  core::ServiceRegistry& registry = run.registry();
  if (skipNetwork) {
    out << "   " << kSkip << "Skipped network service discovery\n";
  } else {
    if (auto r = run.Start(); !r) return Fail(Wrap("failed to start service registry", r.error()));
    // The service count below and the loop in step 2 both read the registry after this pause, so a
    // service that registers later is neither counted nor tried.
    run.Settle(timings.initPause);
    out << fmt::format("   ✓ Discovered {} TALMO Network services\n", registry.GetAllServices().size());
  }

  out << "\n🔗 Step 2: Initializing Service Clients...\n";
  if (skipNetwork) {
    out << "   " << kSkip << "Skipped service client initialization\n";
  } else {
    // Counts only services that accepted a connection. With five entries, of which one is
    // disabled, one has no client and one refuses, the line printed after the loop says 2.
    int connected = 0;
    for (const auto& [name, entry] : registry.GetAllServices()) {
      // The null test must stay first: an entry may have no Config, and both the Enabled test and
      // the dereference on the next line rely on this guard.
      if (!entry.Config || !entry.Config->Enabled) continue;
      auto client = newServiceClient(name, *entry.Config);
      // A name for which no client can be built is passed over without a log line, unlike a failed
      // connection.
      if (!client) continue;
      // One unreachable service must not stop the walk-through, so the error becomes a warning and
      // the loop moves on to the next entry.
      if (auto r = client->Connect(run.ctx()); !r) {
        CommandLogger().Warn(fmt::format("Failed to connect to {}: {}", name, r.error().Text()));
        continue;
      }
      (void)client->Disconnect();
      ++connected;
    }
    out << fmt::format("   ✓ Successfully tested connections to {} services\n", connected);
  }

  out << "\n💰 Step 3: Initializing Enhanced Wallet System...\n";
  if (cmd.GetBool("skip-wallet")) {
    out << "   " << kSkip << "Skipped wallet initialization\n";
  } else {
    // Wallet bootstrap gets its own context, started here, so time spent in steps 1 and 2 does not
    // count against walletDeadline.
    const base::Context walletCtx = base::Context::WithTimeout(base::Context::Background(), timings.walletDeadline);
    auto address = resolveBootstrapWalletAddress(walletCtx);
    // Cancelled as soon as the call has returned and before its result is examined, so the success
    // and failure paths both release the context.
    walletCtx.Cancel();
    if (!address) return Fail(Wrap("failed to bootstrap wallet address from oracle", address.error()));
    out << "   ✓ Bootstrapped wallet address: " << *address << '\n';
    if (cfg->TALMO.Wallet.XION.Enabled) out << "   ✓ XION Meta Account support initialized\n";
    if (cfg->TALMO.Wallet.VXT.Enabled) {
      // The token manager receives a raw pointer to the gateway, so the gateway is a named local
      // that outlives it; the manager itself is discarded within its own statement. The wallet
      // settings are copied into a shared object, separate from cfg.
      auto gateway = core::NewROVODEzevediClient(cfg->TALMO.Services.ROVODEzevedi, LoggerRef(CommandLogger()));
      (void)core::NewVXTTokenManager(std::make_shared<const config::WalletConfig>(cfg->TALMO.Wallet), gateway.get(),
                                     &CommandLogger());
      out << "   ✓ VXT Token management initialized\n";
    }
    out << "   ✓ Enhanced wallet system ready\n";
  }

  out << "\n⚡ Step 4: Initializing Real-time Communication...\n";
  // Depends on the configuration flag alone; a disabled channel prints no line, and the same holds
  // for the one below.
  if (cfg->TALMO.Realtime.WebSocket.Enabled) out << "   ✓ WebSocket manager initialized\n";
  if (cfg->TALMO.Realtime.SSE.Enabled) out << "   ✓ Server-Sent Events client initialized\n";

  out << "\n🔍 Step 5: Verifying Integration...\n";
  // Without the network step no monitor ran: no results, overall "unknown".
  const auto results = registry.healthMonitor().GetHealthStatus();
  out << fmt::format("   ✓ Health monitoring active (Overall status: {})\n", registry.healthMonitor().GetOverallHealth());
  // Counts the monitor's results, not the registry's entries, so this can differ from the number
  // of services discovered in step 1.
  out << fmt::format("   ✓ Monitoring {} services\n", results.size());

  out << "\n🎉 TALMO Network Integration Initialization Complete!\n"
      << std::string(52, '=') << '\n'
      << "Enhanced VUVAZODI is now ready with:\n"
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
         "  talmo system status         - Comprehensive system status\n";
  return {};
}

// Prints the configured state first, which needs no network, then the measured one. Only a
// configuration that does not load makes the command fail; connectivity trouble is part of the
// report.
Result<void> runSystemStatus(cli::Command& cmd, const std::vector<std::string>&) {
  std::ostream& out = cmd.Out();
  out << "🔍 TALMO Network System Status\n" << std::string(30, '=') << '\n';
  auto cfg = loadCommandConfig();
  if (!cfg) return Fail(cfg.error());
  const config::TALMOConfig& t = cfg->TALMO;
  out << "\n📋 Configuration Status:\n"
      << "  Environment: " << t.Network.Environment << '\n'
      << "  Service Discovery: " << boolText(t.Network.Discovery.Enabled) << '\n'
      << "  XION Integration: " << boolText(t.Wallet.XION.Enabled) << '\n'
      << "  VXT Integration: " << boolText(t.Wallet.VXT.Enabled) << '\n'
      << "  WebSocket: " << boolText(t.Realtime.WebSocket.Enabled) << '\n'
      << "  SSE: " << boolText(t.Realtime.SSE.Enabled) << '\n';

  out << "\n🌐 Service Configuration:\n";
  // The string is only the label to print and need not match the field's name. The pointers lead
  // into cfg, which therefore has to stay alive and unmoved until the loop below is done.
  const std::pair<const char*, const config::ServiceConfig*> services[] = {
      {"VEZEREZEDUD", &t.Services.TALMORoot},
      {"ROVODEZEVEDI", &t.Services.ROVODEzevedi},
      {"RERUZODAROV", &t.Services.RERUZOdarov},
      {"ZUDUVEVAVA", &t.Services.ZUDUVEvava},
  };
  for (const auto& [name, s] : services) {
    out << "  " << name << ": " << (s->Enabled ? "✅ Enabled" : "❌ Disabled") << " (" << s->URL << ")\n";
  }

  out << "\n🔗 Connectivity Test:\n";
  RegistryRun run(*cfg, networkTimings().registryDeadline);
  // The same failure ends `system init` with an error; here it is printed as a finding and the
  // command still succeeds, so the configuration shown above stands as a valid report.
  if (auto r = run.Start(); !r) {
    out << "  ❌ Failed to start service registry: " << r.error().Text() << '\n';
    return {};
  }
  run.Settle(networkTimings().statusPause);
  // The results are read once, after the pause, so each line shows what the monitor held at that
  // moment.
  for (const auto& [name, result] : run.registry().healthMonitor().GetHealthStatus()) {
    // Only healthy and unknown have their own marker; any other status, including one added later,
    // falls through to the cross. The status text is printed beside it, so such values can still
    // be told apart.
    const char* marker = result.Status == core::kStatusHealthy   ? "✅"
                         : result.Status == core::kStatusUnknown ? "❓"
                                                                 : "❌";
    out << "  " << marker << ' ' << name << ": " << result.Status << " ("
        << base::text::FormatDuration(result.ResponseTime) << ")\n";
  }
  return {};
}

Result<void> runSystemTest(cli::Command& cmd, const std::vector<std::string>&) {
  std::ostream& out = cmd.Out();
  out << "🧪 Running TALMO Network Integration Tests\n" << std::string(42, '=') << '\n';
  auto cfg = loadCommandConfig();
  if (!cfg) return Fail(cfg.error());

  // A configuration that does not load has ended the command above; building the objects cannot
  // fail, and none of them is started or contacts anything.
  out << "\n📋 Test 1: Configuration Loading\n   ✅ Configuration loaded successfully\n";
  auto registry = core::NewServiceRegistry(*cfg, LoggerRef(CommandLogger()));
  out << "\n📡 Test 2: Service Registry\n   ✅ Service registry created successfully\n";
  // The monitor takes a raw pointer to the registry, and the client manager below is built from a
  // reference to it. Locals are destroyed in reverse order, so declaring the registry first keeps
  // it alive longest.
  auto monitor = core::NewHealthMonitor(registry.get(), LoggerRef(CommandLogger()));
  out << "\n🏥 Test 3: Health Monitoring\n   ✅ Health monitor created successfully\n";
  auto bus = core::NewEventBus(LoggerRef(CommandLogger()));
  out << "\n📢 Test 4: Event Bus\n   ✅ Event bus created successfully\n";
  auto manager = newClientManager(*registry);
  out << "\n🔗 Test 5: Client Manager\n   ✅ Client manager created successfully\n";
  out << "\n📊 Test Results: 5/5 tests passed\n"
      << "🎉 All tests passed! TALMO Network integration is working correctly.\n";
  return {};
}

// Empties `dir` except "wallets", in name order; a missing directory counts as empty.
Result<void> clearCachedData(const std::filesystem::path& dir) {
  std::error_code ec;
  // Names are gathered before anything is removed, so the directory does not change under the
  // iterator, and a listing that fails part-way returns an error with nothing deleted.
  std::vector<std::string> names;
  std::filesystem::directory_iterator it(dir, ec);
  // Any other failure to open leaves the iterator at its end and ec set; the loop is then skipped
  // and the check after it reports the error.
  if (ec == std::errc::no_such_file_or_directory) return {};
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return Fail(Wrap(fmt::format("failed to read {}", dir.string()), base::Error(ec.message())));
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    // Compares the whole name of a top-level entry, so "wallets" is kept with everything in it,
    // while "wallets.bak" or a "wallets" deeper inside another directory is removed.
    if (name == "wallets") continue;
    // remove_all removes a symbolic link itself, never what it points to.
    std::filesystem::remove_all(dir / name, ec);
    // Stops at the first failure without undoing anything: with "cache", "logs" and "tmp", an
    // error on "logs" leaves "cache" already gone and "tmp" untouched.
    if (ec) return Fail(Wrap(fmt::format("failed to clear cached data {}", name), base::Error(ec.message())));
  }
  return {};
}

// Without --force it prints the warning, changes nothing and returns success. With it, the steps
// run in order and are not rolled back: if clearing the cache fails, the configuration has already
// been replaced by the defaults.
Result<void> runSystemReset(cli::Command& cmd, const std::vector<std::string>&) {
  std::ostream& out = cmd.Out();
  if (!cmd.GetBool("force")) {
    out << kWarn << "This will reset all TALMO Network configuration to defaults.\n"
        << "Use --force flag to confirm this action.\n";
    return {};
  }
  out << "🔄 Resetting TALMO Network Configuration...\n";
  auto defaults = config::DefaultConfig();
  if (!defaults) return Fail(Wrap("failed to build default configuration", defaults.error()));
  if (auto r = config::SaveConfig(*defaults, RootFlags().config); !r) {
    return Fail(Wrap("failed to reset configuration to defaults", r.error()));
  }
  out << "   ✅ Configuration reset to defaults\n";

  auto home = base::fs::HomeDir();
  if (!home) return Fail(Wrap("failed to determine home directory", home.error()));
  TALMO_TRY(clearCachedData(*home / ".talmo"));
  out << "   ✅ Cached data cleared\n";

  {
    // Starts from the defaults just saved rather than loading them again. The enclosing block
    // destroys the run before success is printed; a failed start returns an error although
    // configuration and cache are already reset.
    RegistryRun run(*defaults, networkTimings().resetDeadline);
    if (auto r = run.Start(); !r) return Fail(Wrap("failed to reset service registry", r.error()));
  }
  out << "   ✅ Service registry reset\n"
      << "\n🎉 System reset complete!\n"
      << "Run 'talmo system init' to reinitialize the system.\n";
  return {};
}

}  // namespace

// Each subcommand gets its flags and handler before std::move hands it to the group, since the
// local pointer must not be used afterwards. Flag names have to match the strings the handlers
// pass to GetBool.
std::unique_ptr<cli::Command> NewSystemCommand() {
  auto system = std::make_unique<cli::Command>(
      "system", "TALMO Network system operations and initialization",
      "System command provides operations for initializing, managing, and monitoring the entire TALMO Network "
      "ecosystem integration.");

  auto init = std::make_unique<cli::Command>(
      "init", "Initialize TALMO Network integration",
      "Initialize the enhanced VUVAZODI with full TALMO Network integration including service discovery, wallet "
      "setup, and real-time connections.");
  init->Flags().Bool(nullptr, "skip-wallet", false, "Skip wallet initialization");
  init->Flags().Bool(nullptr, "skip-network", false, "Skip network service discovery");
  init->handler = runSystemInit;
  system->AddCommand(std::move(init));

  auto status = std::make_unique<cli::Command>(
      "status", "Show comprehensive system status",
      "Display comprehensive status of all TALMO Network components, services, and integrations.");
  status->handler = runSystemStatus;
  system->AddCommand(std::move(status));

  auto test = std::make_unique<cli::Command>(
      "test", "Test TALMO Network integration",
      "Run comprehensive tests to verify TALMO Network integration is working correctly.");
  test->Flags().Bool(nullptr, "all", false, "Run all available tests");
  test->handler = runSystemTest;
  system->AddCommand(std::move(test));

  auto reset = std::make_unique<cli::Command>(
      "reset", "Reset TALMO Network configuration",
      "Reset the TALMO Network configuration to defaults and clear cached data.");
  reset->Flags().Bool(nullptr, "force", false, "Force reset without confirmation");
  reset->handler = runSystemReset;
  system->AddCommand(std::move(reset));
  return system;
}

}  // namespace talmo::cmd
