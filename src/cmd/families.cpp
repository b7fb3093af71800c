/*
 * Builds the command tree under the root it is given: plain families hang directly on the root,
 * while leaves of a group are added to the command that the group's accessor returns for that
 * root. Commands that read standard input receive a pointer to the stream when they are built.
 * Between the additions, a few install calls set up parts that take no root and hand back no
 * command. Nothing is run here.
 */
#include <iostream>

#include "cmd/attribution_cmds.h"
#include "cmd/agent.h"
#include "cmd/agents.h"
#include "cmd/auth.h"
#include "cmd/beads_stage.h"
#include "cmd/browser_vuz.h"
#include "cmd/economics.h"
#include "cmd/forge.h"
#include "cmd/git_commit.h"
#include "cmd/git_credential.h"
#include "cmd/git_native.h"
#include "cmd/governance/governance.h"
#include "cmd/hook.h"
#include "cmd/init.h"
#include "cmd/mcp/mcp.h"
#include "cmd/meshledger.h"
#include "cmd/monitor.h"
#include "cmd/native_groups.h"
#include "cmd/network.h"
#include "cmd/oracled.h"
#include "cmd/pellix_install.h"
#include "cmd/project.h"
#include "cmd/proof_keys.h"
#include "cmd/pty.h"
#include "cmd/root.h"
#include "cmd/shell.h"
#include "cmd/supervisor_pellix.h"
#include "cmd/supervisor_run.h"
#include "cmd/version.h"
#include "cmd/wallet.h"
#include "cmd/vuz.h"
#include "cmd/vuz_pod.h"
#include "cmd/vuz_session.h"
#include "cmd/wasm.h"
#include "runner/agent.h"
#include "pellix/bot/command.h"

namespace talmo::cmd {

// One line per command family; each family's file provides its constructor.
void AttachCommandFamilies(cli::Command& root) {
  root.AddCommand(NewVersionCommand());
  // The reference is kept because four leaves go under this group. Adding one of them to the root
  // instead would make it a top-level command.
  cli::Command& vuz = VuzCommand(root);
  vuz.AddCommand(NewVuzSessionCommand());
  vuz.AddCommand(NewVuzVerifyCommand());
  vuz.AddCommand(NewVuzPodCommand());
  vuz.AddCommand(NewVuzBrowserCommand());
  // The command is handed the stream's address, not its content. std::cin lives as long as the
  // process, so the pointer cannot outlast it.
  root.AddCommand(NewAuthCommand(&std::cin));
  root.AddCommand(NewProjectCommand());
  // The group is looked up again for each leaf, which relies on the accessor giving the same group
  // for the same root each time.
  GitCommand(root).AddCommand(NewGitCommitCommand());
  GitCommand(root).AddCommand(NewGitStatusCommand());
  GitCommand(root).AddCommand(NewGitResumeCommand());
  GitCommand(root).AddCommand(NewGitPushCommand());
  GitCommand(root).AddCommand(NewGitPrePushGuardCommand(&std::cin));
  // Sits on the root, so "talmo commit" keeps working beside "talmo git commit"; both end in the
  // same handler.
  root.AddCommand(NewDeprecatedCommitCommand());
  ProofCommand(root).AddCommand(NewProofShowCommand());
  ProofCommand(root).AddCommand(NewProofVerifyCommand());
  ProofCommand(root).AddCommand(NewProofGrantCommand());
  KeysCommand(root).AddCommand(NewKeysShowCommand());
  KeysCommand(root).AddCommand(NewKeysExportServerCommand());
  root.AddCommand(NewGitCredentialCommand(&std::cin));
  root.AddCommand(NewBlameCommand());
  root.AddCommand(NewWhyCommand());
  root.AddCommand(NewHookCommand(&std::cin));
  root.AddCommand(NewPtyCommand());
  root.AddCommand(NewShellCommand());
  root.AddCommand(NewRegisterCommand());
  root.AddCommand(NewRunCommand());
  // Takes no root and its result is not used, so a new command cannot be attached through it.
  runner::InstallRemoteRunners();
  SupervisorCommand(root).AddCommand(NewSupervisorPellixCommand());
  pellix::bot::InstallTelegramBot();
  InstallPellixHarness();
  // Unlike the constructors, this receives the group itself and adds its commands to it.
  AddSupervisorRunCommands(SupervisorCommand(root));
  root.AddCommand(NewBeadsCommand());
  root.AddCommand(NewStageCommand());
  root.AddCommand(governance::NewGovernanceCommand());
  root.AddCommand(NewNetworkCommand());
  root.AddCommand(NewSystemCommand());
  root.AddCommand(NewAgentCommand());
  root.AddCommand(mcp::NewMcpCommand());
  root.AddCommand(NewWalletCommand());
  root.AddCommand(NewEconomicsCommand());
  root.AddCommand(NewWasmCommand());
  root.AddCommand(NewForgeCommand());
  root.AddCommand(NewMeshledgerCommand());
  root.AddCommand(NewInitCommand());
  root.AddCommand(NewMonitorCommand());
  root.AddCommand(NewOracledCommand());
}

}  // namespace talmo::cmd
