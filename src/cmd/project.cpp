/*
 * Lists the server's projects for the current user and binds the repository in the working
 * directory to one of them. Both commands open the repository first; listing then makes one
 * authenticated request, while binding makes no request of its own here and works from flags and
 * stored records. Binding settles the gateway first, because the choice of ledger depends on it,
 * and hands both to the repository only after they pass the URL check.
 */
#include "cmd/project.h"

#include "base/json.h"
#include "base/json_decode.h"
#include "base/text.h"
#include "cmd/client_for.h"
#include "config/config.h"
#include "proofclient/client.h"
#include "proofstate/repository.h"

namespace talmo::cmd {

namespace {

base::Result<void> List(cli::Command& cmd) {
  auto repo = proofstate::Open(".");
  if (!repo) return base::Fail(std::move(repo).error());
  auto pc = clientFor(*repo);
  if (!pc) return base::Fail(std::move(pc).error());
  std::string raw;
  TALMO_TRY(pc->client.JSON(base::Context::Background(), "GET", "/vuz/projects", nullptr,
                            proofclient::Raw(raw), {200}));
  auto parsed = base::json::Parse(raw);
  base::json::Value value;
  // The reply is parsed and written out again rather than echoed, so a body that is not JSON is
  // refused instead of printed.
  if (!parsed || !base::json::DecodeJSON(*parsed, value)) return base::Fail("invalid project response");
  base::json::Writer w("  ");
  w.SortedValue(value);
  cmd.Out() << w.str() << "\n";
  return {};
}

base::Result<void> Init(cli::Command& cmd) {
  auto repo = proofstate::Open(".");
  if (!repo) return base::Fail(std::move(repo).error());
  const std::string project = cmd.GetString("project");
  if (project.empty()) return base::Fail("--project is required");
  // Trimmed at once, because the gateway is compared below with the recorded ones by exact string
  // equality.
  std::string gateway = proofstate::TrimBaseURL(cmd.GetString("gateway"));
  std::string ledger = proofstate::TrimBaseURL(cmd.GetString("ledger"));
  // Without --gateway the address comes from the user's own records, never from config.json:
  // this repository's earlier binding, else its verified login, else the production gateway.
  auto bound = repo->LoadBoundGateway();
  // An unreadable binding stops the command, whereas a login that fails to load is only treated as
  // absent.
  if (!bound) return base::Fail(std::move(bound).error());
  std::optional<proofstate::LoginRecord> login;
  auto loaded = repo->LoadLogin();
  if (loaded && *loaded) login = std::move(**loaded);  // a login in an older form counts as none
  std::string source = "from --gateway";
  if (gateway.empty()) {
    if (*bound) {
      gateway = (*bound)->GatewayURL;
      source = "from your earlier binding of this repository";
    } else if (login) {
      gateway = login->GatewayURL;
      source = "from your login to this repository";
    } else if (auto cfg = repo->LoadConfig(); cfg && !cfg->GatewayURL.empty() &&
                                              cfg->GatewayURL != config::kPublicGatewayURL) {
      // Reached when the user's own records name no gateway but config.json names one other than
      // the public default. The command refuses rather than adopt or silently replace it. A
      // config.json that is absent, or that names the public gateway, falls through to the
      // default.
      return base::Fail(
          proofstate::CredentialRefusal({}, {}, {.url = cfg->GatewayURL, .binding = true, .project = project}));
    }
  }
  // Must run while `gateway` is still empty: the next step fills in the default, and then nothing
  // would show that it was one.
  if (gateway.empty()) {
    source = std::string("the default: no --gateway, earlier binding or login of yours names one") +
             (loaded || !loaded.error().Is(base::ErrorKind::kPermission)
                  ? ""
                  : " (your login was made by an earlier version; log in again)") +
             "; to bind another, run `talmo project init --project <id> --gateway <url>`";
  }
  if (gateway.empty()) gateway = std::string(config::kPublicGatewayURL);
  // Applies to the gateway from every source, recorded ones included.
  TALMO_TRY(proofstate::RequireSecureGateway(gateway));
  // A ledger URL the user gave stays with its gateway; any other ledger follows the gateway.
  if (ledger.empty() && *bound && (*bound)->GatewayURL == gateway) ledger = (*bound)->ProofLedgerURL;
  // For example, with a binding to gateway A and its ledger, `--gateway B` matches neither record
  // of A, so the ledger stays empty and InitConfig receives it that way.
  if (ledger.empty() && login && login->GatewayURL == gateway) ledger = login->ProofLedgerURL;
  if (!ledger.empty()) TALMO_TRY(proofstate::RequireSecureGateway(ledger));
  auto cfg = repo->InitConfig(gateway, project, ledger);
  if (!cfg) return base::Fail(std::move(cfg).error());
  cmd.Out() << "project " << cfg->ProjectID << " bound to " << repo->Root << "\n"
            << "repository fingerprint: " << cfg->RepositoryFingerprint << "\n"
            << "gateway: " << cfg->GatewayURL << " (" << source << ")\n";
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> NewProjectCommand() {
  auto project = std::make_unique<cli::Command>("project", "Manage native TALMO project binding");

  auto list = std::make_unique<cli::Command>("list", "List projects available to the current principal");
  list->handler = [](cli::Command& cmd, const std::vector<std::string>&) { return List(cmd); };
  project->AddCommand(std::move(list));

  auto init = std::make_unique<cli::Command>("init", "Bind this Git repository to a backend project");
  init->Flags().String(nullptr, "project", "", "durable backend project id");
  init->Flags().String(nullptr, "gateway", "", "ROVODEZEVEDI base URL");
  init->Flags().String(nullptr, "ledger", "", "proof ledger Git URL (default: <gateway>/git/<project>.git)");
  init->handler = [](cli::Command& cmd, const std::vector<std::string>&) { return Init(cmd); };
  project->AddCommand(std::move(init));
  return project;
}

}  // namespace talmo::cmd
