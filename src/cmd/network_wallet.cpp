// Which network wallet address a command acts for when it is given none, and which faucet network
// a configured environment belongs to.
#include "base/text.h"
#include "cmd/network.h"
#include "cmd/state.h"
#include "core/network_wallet.h"

namespace talmo::cmd {

base::Result<std::string> resolveBootstrapWalletAddress(const base::Context& ctx) {
  const std::string oracle = productionOracleURL();
  auto store = core::NewNetworkWalletStore(&CommandLogger(), oracle);
  if (!store) return base::Fail(store.error());
  return store->Ensure(ctx, oracle);
}

base::Result<std::string> resolveWalletAddress(const base::Context& ctx, std::string_view given) {
  std::string_view address = base::text::TrimSpace(given);
  if (!address.empty()) return std::string(address);
  return resolveBootstrapWalletAddress(ctx);
}

std::string resolveFaucetNetwork(std::string_view environment) {
  const std::string name = base::text::ToLower(base::text::TrimSpace(environment));
  if (name == "mainnet" || name == "production" || name == "public-production") return "mainnet";
  return "public-testnet";
}

}  // namespace talmo::cmd
