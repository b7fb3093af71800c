#include "cmd/client_for.h"

namespace talmo::cmd {

proofclient::Options& ProofClientOptions() {
  static proofclient::Options options;
  return options;
}

base::Result<ProofClient> clientFor(const proofstate::Repository& repo) {
  auto auth = repo.LoadAuth();
  if (!auth) return base::Fail(std::move(auth).error());
  auto cfg = repo.LoadConfig();
  if (!cfg) return base::Fail(std::move(cfg).error());
  const std::string& base_url = cfg->GatewayURL.empty() ? auth->GatewayURL : cfg->GatewayURL;
  auto client = proofclient::New(
      base_url, [token = auth->Token](const base::Context&) -> base::Result<std::string> { return token; },
      ProofClientOptions());
  if (!client) return base::Fail(std::move(client).error());
  return ProofClient{std::move(*client), std::move(*auth), std::move(*cfg)};
}

}  // namespace talmo::cmd
