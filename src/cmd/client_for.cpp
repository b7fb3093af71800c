/*
 * Turns a repository's saved login and project binding into a ready proof client, and returns all
 * three together. The gateway is chosen from both records before a client is made, and the first
 * error ends the work. Client options and the gateway callback are process-wide settings.
 */
#include "cmd/client_for.h"

#include "base/proc.h"
#include "config/config.h"
#include "proofstate/destinations.h"

namespace talmo::cmd {

proofclient::Options& ProofClientOptions() {
  static proofclient::Options options;
  return options;
}

void InstallUserConfiguredGateways() {
  proofstate::SetUserConfiguredGateways([]() -> std::vector<std::string> {
    auto cfg = config::LoadConfig("");
    if (!cfg) return {};
    return {cfg->TALMO.Services.ROVODEzevedi.URL};
  });
}

base::Result<ProofClient> clientFor(const proofstate::Repository& repo) {
  auto auth = repo.LoadAuth();
  if (!auth) return base::Fail(std::move(auth).error());
  auto cfg = repo.LoadConfig();
  if (!cfg) {
    if (cfg.error().Is(base::ErrorKind::kNotFound)) {
      return base::Fail(base::Wrap("repository is not bound to a project; run 'talmo project init --project <id>' first",
                                   std::move(cfg).error()));
    }
    return base::Fail(std::move(cfg).error());
  }
  auto base_url = proofstate::CredentialGateway(*auth, *cfg);
  if (!base_url) return base::Fail(std::move(base_url).error());
  // The token is copied into the callback, so moving the login record into the result afterwards
  // does not empty it.
  auto client = proofclient::New(
      *base_url, [token = auth->Token](const base::Context&) -> base::Result<std::string> { return token; },
      ProofClientOptions());
  if (!client) return base::Fail(std::move(client).error());
  return ProofClient{std::move(*client), std::move(*auth), std::move(*cfg)};
}

}  // namespace talmo::cmd
