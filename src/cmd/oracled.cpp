// `talmo oracled` and `oracled status`.
#include "cmd/oracled.h"

#include <fmt/format.h>

#include <ostream>

#include "cmd/node_submit.h"
#include "cmd/root.h"
#include "cmd/state.h"
#include "core/oracled_client.h"
#include "globalconfig/store.h"

namespace talmo::cmd {

using base::Fail;
using base::Result;

namespace {

// The configuration key read when --oracled-url is empty. The error text in runOracledStatus
// spells it out again, so the two must change together.
constexpr std::string_view kRPCURLKey = "talmo.services.talmooracled.rpc_url";

// The RPC URL the pre-run settled, read by the status handler of the same run.
std::string& oracledRPCURL() {
  // A function-local static is built on first use and lives until the process ends. It is returned
  // by reference, so the pre-run assigns through this function and the handler later reads the
  // same string.
  static std::string url;
  return url;
}

// Runs the root pre-run itself before anything else, then settles the URL for the whole group.
// Both debug lines log the address in full.
void oracledPreRun(cli::Command& cmd, const std::vector<std::string>& args) {
  rootPersistentPreRun(cmd, args);
  base::log::Logger& log = CommandLogger();
  const std::string flag = cmd.GetString("oracled-url");
  log.Debug(fmt::format("Flag 'oracled-url' value: {}, error: <nil>", flag));
  // An empty flag, which is also its declared default, counts as not given, so the configured
  // value is used. The assignment happens on each run and replaces what an earlier run in the same
  // process left.
  oracledRPCURL() = flag.empty() ? globalconfig::Global().GetString(kRPCURLKey) : flag;
  log.Debug(fmt::format("Final oracledRPCURL: {}", oracledRPCURL()));
}

// Prints only once the whole status has arrived, so a failed request leaves the normal output
// empty.
Result<void> runOracledStatus(cli::Command& cmd) {
  // The pre-run cannot fail a run, so the missing URL stops the command here, before any request.
  if (oracledRPCURL().empty()) {
    return Fail(
        "oracle daemon RPC URL not provided; use --oracled-url or configure talmo.services.talmooracled.rpc_url");
  }
  auto client = core::NewOracledClient(oracledRPCURL());
  // The context gives the request a deadline of 30 seconds.
  const auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  auto status = client->GetStatus(ctx);
  ctx.Cancel();
  if (!status) return Fail(CleanError(base::Wrap("failed to get talmo-oracled status", std::move(status).error())));
  // Refers into `status`, which must stay alive until the printing ends.
  const core::OracleStatus& s = *status;
  // Every text comes from the daemon and is cleaned before it reaches the terminal.
  std::ostream& out = cmd.Out();
  out << "TALMO Oracle Daemon Status:\n"
      << "  Chain ID: " << Clean(s.ChainID) << '\n'
      << "  Network ID: " << Clean(s.NetworkID) << '\n'
      << "  Token:\n"
      << "    Name: " << Clean(s.Token.Name) << '\n'
      << "    Symbol: " << Clean(s.Token.Symbol) << '\n'
      << "    Total Supply: " << Clean(s.Token.TotalSupply) << '\n'
      << "    Max Supply: " << Clean(s.Token.MaxSupply) << '\n'
      << "    Contract Address: " << Clean(s.Token.ContractAddress) << '\n'
      << "  Consensus:\n"
      << "    Latest Block Height: " << s.Consensus.LatestBlockHeight << '\n'
      << "    Validator Count: " << s.Consensus.ValidatorCount << '\n'
      << "  IBC Enabled: " << (s.IBC.Enabled ? "true" : "false") << '\n';
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> NewOracledCommand() {
  auto oracled = std::make_unique<cli::Command>(
      "oracled", "Interact with the TALMO Oracle Daemon (talmo-oracled)",
      "Provides commands to interact with the TALMO Oracle Daemon (talmo-oracled),\n"
      "including fetching its current status, querying blockchain data, and\n"
      "submitting governance proposals.");
  oracled->PersistentFlags().String(nullptr, "oracled-url", "", "URL of the talmo-oracled RPC endpoint");
  oracled->persistent_pre_run = oracledPreRun;
  auto status = std::make_unique<cli::Command>(
      "status", "Get the current status of the talmo-oracled node",
      "Fetches and displays the current operational status of the TALMO Oracle Daemon.");
  // The handler must be set before AddCommand, because the move leaves `status` null.
  status->handler = [](cli::Command& cmd, const std::vector<std::string>&) { return runOracledStatus(cmd); };
  oracled->AddCommand(std::move(status));
  return oracled;
}

}  // namespace talmo::cmd
