#include "cmd/client_for.h"

#include "base/proc.h"
#include "config/config.h"
#include "globalconfig/dotenv.h"
#include "proofstate/destinations.h"

namespace talmo::cmd {

proofclient::Options& ProofClientOptions() {
  static proofclient::Options options;
  return options;
}

base::Result<void> checkAddressNotFromDotEnv(std::string_view setting, std::string_view credential) {
  const std::string from = globalconfig::DotEnvSource(setting);
  if (from.empty()) return {};
  return base::Fail("refusing to send your " + std::string(credential) + " to " +
                        base::proc::Getenv(std::string(setting)).value_or("") + ": " + std::string(setting) +
                        " was set by " + from + " in the working directory, not by you; the same address "
                        "exported in your own environment is used",
                    base::ErrorKind::kPermission);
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
  auto client = proofclient::New(
      *base_url, [token = auth->Token](const base::Context&) -> base::Result<std::string> { return token; },
      ProofClientOptions());
  if (!client) return base::Fail(std::move(client).error());
  return ProofClient{std::move(*client), std::move(*auth), std::move(*cfg)};
}

}  // namespace talmo::cmd
