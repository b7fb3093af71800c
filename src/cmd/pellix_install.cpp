#include "cmd/pellix_install.h"

#include "pellix/bot/run_setup.h"
#include "pellix/cli/ext_hooks.h"
#include "pellix/cli/run.h"
#include "pellix/extcmd/ext_command.h"
#include "pellix/headless/headless.h"
#include "pellix/interactive_run/login.h"
#include "pellix/interactive_run/run_interactive.h"
#include "pellix/interactive_run/session_keeper.h"
#include "pellix/rpc/mode.h"
#include "pellix/swarmchild/mode.h"
#include "pellix/update/self_update.h"

namespace talmo::cmd {

void InstallPellixHarness() {
  pellix::bot::InstallRunSetup();
  // The harness's "ext" and "update" families sit above its command-line package.
  pellix::cli::RunHooks().ext = pellix::extcmd::runExtCommand;
  pellix::cli::RunHooks().update = pellix::update::runUpdateCommand;
  // Print and JSON mode sit above the harness command line as well.
  pellix::headless::InstallHeadlessModes();
  // The harness's interactive mode sits above its command-line package too.
  pellix::interactive_run::Install(pellix::interactive_run::Seams{
      .login = pellix::interactive_run::NewLogin,
      .sessions = pellix::interactive_run::NewRunSessionKeeper,
      .extension_tools =
          [](pellix::extensions::Manager& m) -> std::unique_ptr<pellix::cli::ExtensionToolSource> {
        return std::make_unique<pellix::cli::extToolAdapter>(&m);
      },
      // The extensions' intercepts first, then the gate on the arguments they leave.
      .agent_hooks =
          [](pellix::core::Agent& a, std::shared_ptr<pellix::core::ConfirmGate> gate, pellix::extensions::Manager& m,
             const talmo::base::Context& ctx) { pellix::cli::AttachAgentExtHooks(&a, std::move(gate), &m, ctx); },
  });
  // RPC mode and swarm child mode sit above the harness command line as well.
  pellix::rpc::InstallRPCMode();
  pellix::swarmchild::InstallSwarmAgentMode();
}

}  // namespace talmo::cmd
