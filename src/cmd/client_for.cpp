#include "cmd/client_for.h"

#include "base/fs.h"
#include "base/git.h"
#include "base/proc.h"
#include "base/json_mapping.h"
#include "base/url.h"
#include "globalconfig/dotenv.h"

namespace talmo::cmd {

proofclient::Options& ProofClientOptions() {
  static proofclient::Options options;
  return options;
}

bool trackedByGit(const proofstate::Repository& repo, const std::string& relative) {
  // --error-unmatch: a path Git does not know fails the read.
  return base::git::Read(base::Context::Background(), repo.Root, {"ls-files", "--error-unmatch", "--", relative})
      .has_value();
}

base::Result<void> checkBindingGateway(const proofstate::Repository& repo, std::string_view url) {
  if (url.empty() || !trackedByGit(repo, ".talmo/config.json")) return {};
  auto asked = base::url::Parse(url);
  if (!asked) return base::Fail(asked.error());
  // The gateway the user logged in to, read from the login's own record (TALMO_TOKEN makes
  // LoadAuth report the binding's gateway instead).
  if (!trackedByGit(repo, ".talmo/auth.json")) {
    if (auto data = base::fs::ReadFile(repo.TALMODir() / "auth.json")) {
      proofstate::AuthRecord login;
      if (base::json::Decode(*data, login)) {
        auto bound = base::url::Parse(login.GatewayURL);
        if (bound && !login.GatewayURL.empty() && base::url::Origin(*bound) == base::url::Origin(*asked)) return {};
      }
    }
  }
  return base::Fail(
      "refusing to send your TALMO credential to " + std::string(url) +
          ": that gateway comes only from .talmo/config.json, which Git tracks (it was committed to the "
          "repository, not set by you); choose it yourself with `talmo auth login --gateway " +
          std::string(url) + "` and the same address is used",
      base::ErrorKind::kPermission);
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

base::Result<ProofClient> clientFor(const proofstate::Repository& repo) {
  auto auth = repo.LoadAuth();
  if (!auth) return base::Fail(std::move(auth).error());
  auto cfg = repo.LoadConfig();
  if (!cfg) return base::Fail(std::move(cfg).error());
  const std::string& base_url = cfg->GatewayURL.empty() ? auth->GatewayURL : cfg->GatewayURL;
  if (!cfg->GatewayURL.empty()) TALMO_TRY(checkBindingGateway(repo, cfg->GatewayURL));
  auto client = proofclient::New(
      base_url, [token = auth->Token](const base::Context&) -> base::Result<std::string> { return token; },
      ProofClientOptions());
  if (!client) return base::Fail(std::move(client).error());
  return ProofClient{std::move(*client), std::move(*auth), std::move(*cfg)};
}

}  // namespace talmo::cmd
