/*
 * Resolves the command's arguments into an agent with its provider, model and credentials, and
 * registers that as the bot's run setup.
 */
#include "pellix/bot/run_setup.h"

#include <iostream>
#include <memory>

#include "pellix/bot/agent_setup.h"
#include "pellix/bot/runner.h"
#include "pellix/cli/home.h"
#include "pellix/cli/run_setup.h"

namespace pellix::bot {

base::Result<TurnSetup> AgentRunSetup(const cli::Args& args, std::string_view version) {
  auto r = cli::Resolve(args, true);
  if (!r) return base::Fail(std::move(r).error());
  std::shared_ptr<core::Agent> agent = r->NewAgent();
  AgentRun run{agent, r->Provider, r->Model, r->AuthMethod, nullptr};
  // args is captured by value because the hook runs after this function has returned. Resolve
  // comes first, so when it fails the agent keeps its old client and model.
  run.refresh = [args](core::Agent& a, Runner& runner) -> base::Result<void> {
    auto again = cli::Resolve(args, true);
    if (!again) return base::Fail(std::move(again).error());
    a.client = again->NewClient();
    a.model = again->Model;
    runner.UpdateRuntimeConfig(again->Provider, again->Model, again->AuthMethod, again->CWD);
    return {};
  };
  return AgentTurnSetup(std::move(run), cli::PellixHome(), args, version, std::cerr);
}

void InstallRunSetup() { RunSetupHook() = AgentRunSetup; }

}  // namespace pellix::bot
