#include "cmd/project.h"

#include "base/json.h"
#include "base/json_decode.h"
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
  std::string gateway = cmd.GetString("gateway");
  if (gateway.empty()) {
    if (auto cfg = repo->LoadConfig()) gateway = cfg->GatewayURL;
  }
  if (gateway.empty()) gateway = std::string(config::kPublicGatewayURL);
  auto cfg = repo->InitConfig(gateway, project);
  if (!cfg) return base::Fail(std::move(cfg).error());
  cmd.Out() << "project " << cfg->ProjectID << " bound to " << repo->Root << "\n"
            << "repository fingerprint: " << cfg->RepositoryFingerprint << "\n";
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
  init->handler = [](cli::Command& cmd, const std::vector<std::string>&) { return Init(cmd); };
  project->AddCommand(std::move(init));
  return project;
}

}  // namespace talmo::cmd
