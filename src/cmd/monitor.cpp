// `talmo monitor` and the quick health probe it shares with `init`.
#include "cmd/monitor.h"

#include <fmt/format.h>

#include <ostream>

#include "cmd/node_submit.h"
#include "cmd/root.h"
#include "config/config.h"
#include "registry/store.h"

namespace talmo::cmd {

using base::Fail;
using base::Result;

// Read afresh by each probe, so options added here affect every later `quickHealthCheck` until
// they are removed again.
std::vector<core::APIClientOption>& healthProbeOptions() {
  static std::vector<core::APIClientOption> options;
  return options;
}

Result<void> quickHealthCheck(const base::Context& ctx, std::string_view baseURL) {
  // The added options stand behind the five-second limit in the list handed to the new client.
  // Each call builds its own client, so no client object is carried over from one probed service
  // to the next.
  std::vector<core::APIClientOption> options = {core::WithTimeout(std::chrono::seconds(5))};
  for (const auto& o : healthProbeOptions()) options.push_back(o);
  auto client = core::NewAPIClient(std::string(baseURL), std::move(options));
  return client->Get(ctx, "/health");
}

namespace {

Result<void> runMonitor(const std::string& registryFile, cli::Command& cmd) {
  std::ostream& out = cmd.Out();
  std::string path = registryFile;
  if (path.empty()) {
    auto found = registry::DefaultPath();
    if (!found) return Fail(std::move(found).error());
    path = *found;
  }
  auto agents = registry::NewStore(path).List();
  if (!agents) return Fail(std::move(agents).error());
  // The registry is a file anyone may have written: its text is cleaned before it is shown.
  out << "Agent Registry: " << Clean(path) << '\n';
  for (const auto& a : *agents) out << "  - " << Clean(a.Name) << " (" << Clean(a.Type) << ")\n";
  if (agents->empty()) out << "  No registered agents\n";

  // The configuration is loaded after the agents are printed, so a failure here leaves that list
  // on the output.
  auto cfg = config::LoadConfig(RootFlags().config);
  if (!cfg) return Fail(std::move(cfg).error());
  const config::ServicesConfig& s = cfg->TALMO.Services;
  const std::pair<const char*, const std::string*> services[] = {{"vezerezedud", &s.TALMORoot.URL},
                                                                 {"rovodezevedi", &s.ROVODEzevedi.URL},
                                                                 {"reruzodarov", &s.RERUZOdarov.URL},
                                                                 {"zuduvevava", &s.ZUDUVEvava.URL}};
  out << "\nConfigured Services: " << std::size(services) << '\n';
  for (const auto& [name, url] : services) {
    // Each service gets a context of its own, so one that uses up its five seconds takes nothing
    // from the next; with all four silent the probes last about 20 s. A failed probe is shown as
    // `unverified` and does not fail the command.
    const auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
    const bool reachable = quickHealthCheck(ctx, *url).has_value();
    ctx.Cancel();
    out << "  - " << name << ": " << Clean(*url) << " (" << (reachable ? "reachable" : "unverified") << ")\n";
  }
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> NewMonitorCommand() {
  auto c = std::make_unique<cli::Command>("monitor", "Show VUVAZODI registry and network health information");
  // The flag's value is read after this function has returned. The handler's copy of the shared
  // pointer keeps the string alive, while the flag itself is given just the raw address.
  auto registryFile = std::make_shared<std::string>();
  c->Flags().String(registryFile.get(), "registry-file", "", "Path to the agent registry file");
  c->handler = [registryFile](cli::Command& cmd, const std::vector<std::string>&) {
    return runMonitor(*registryFile, cmd);
  };
  return c;
}

}  // namespace talmo::cmd
