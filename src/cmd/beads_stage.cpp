/*
 * Builds two commands: one passes its words straight to bd, the other copies a file into staging
 * and may publish it as an incident. Both handlers return errors to the caller instead of printing
 * them. Staging runs on local files first and prints its result, so a later publish failure still
 * leaves the copy and its digest on screen. The publish half loads the configuration, connects a
 * client, builds an incident from the flags and sends it with the staged path and digest.
 */
#include "cmd/beads_stage.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/proc.h"
#include "base/time.h"
#include "beads/beads.h"
#include "cmd/root.h"
#include "cmd/state.h"
#include "config/config.h"
#include "core/graph_client.h"
#include "incident/incident.h"
#include "staging/staging.h"

namespace talmo::cmd {

namespace {

constexpr std::chrono::seconds kPublishTimeout{30};

// bd runs in the current directory, so the caller's location decides what it works on. The
// background context sets no deadline, which lets an interactive bd session last as long as the
// user needs.
base::Result<void> runBeads(const std::vector<std::string>& args) {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return base::Fail(base::ErrnoError("getwd", ec.value()));
  const base::Context ctx = base::Context::Background();
  auto cmd = beads::Command(ctx, cwd, args);
  if (!cmd) return base::Fail(base::Wrap("bd is not available", cmd.error()));
  // The user's terminal is bd's for the whole run; its messages are already on standard error.
  cmd->inherit_stdio = true;
  // The result of the run is only checked for failure. There is no output to pass on, because bd
  // wrote directly to the inherited streams.
  if (auto r = base::proc::Run(ctx, *cmd); !r) return base::Fail(base::Wrap("bd", r.error()));
  return {};
}

struct StageFlags {
  std::string stagingDir;
  bool publish = false;
  std::string agent;
  std::string signature;
  std::string trigger;
  int exitCode = 0;
};

// args must hold at least one word, or args.at(0) throws; MinOneArg() on the command sees to that.
base::Result<void> runStage(cli::Command& cmd, const StageFlags& f, const std::vector<std::string>& args) {
  auto staged = staging::StageFile(args.at(0), f.stagingDir);
  if (!staged) return base::Fail(staged.error());
  cmd.Out() << "Staged " << staged->SourcePath << "\n"
            << "  copy: " << staged->StagedPath << "\n"
            << "  sha256: " << staged->Digest << "\n"
            << "  size: " << staged->Size << " bytes\n";
  // Without --publish the work ends here, before the configuration is read, so plain staging needs
  // neither a valid configuration nor a network.
  if (!f.publish) return {};

  auto cfg = config::LoadConfig(RootFlags().config);
  if (!cfg) return base::Fail(cfg.error());
  // The command logger lives for the whole process; the client only borrows it.
  std::shared_ptr<base::log::Logger> logger(std::shared_ptr<void>(), &CommandLogger());
  auto client = core::NewZUDUVEvavaClient(cfg->TALMO.Services.ZUDUVEvava, logger);
  // One 30-second budget covers both the connect and the node creation.
  const base::Context ctx = base::Context::WithTimeout(base::Context::Background(), kPublishTimeout);
  if (auto r = client->Connect(ctx); !r) return r;
  // The guard is declared after Connect has succeeded, so a failed connect is not followed by a
  // disconnect. Locals are destroyed in reverse order, so it runs while the client still exists,
  // on success and on error alike.
  struct Disconnect {
    core::ZUDUVEvavaClient& c;
    ~Disconnect() { (void)c.Disconnect(); }
  } disconnect{*client};

  incident::Incident inc;
  // The cast drops fractions: a clock reading of 1700000000.9 seconds gives INC-STAGE-1700000000.
  inc.ID = "INC-STAGE-" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(base::Now().time_since_epoch()).count());
  inc.AgentName = f.agent;
  inc.AgentType = "staged";
  inc.Status = "STAGED";
  inc.ExitCode = f.exitCode;
  inc.Timestamp = base::Now();
  inc.Environment = "stage";
  inc.ErrorSignature = f.signature;
  inc.TriggerLine = f.trigger;
  // The snapshot carries the file name alone: /a/b/log.txt becomes artifact=log.txt. The full
  // staged path travels separately in the call below.
  inc.LogSnapshot = {"artifact=" + std::filesystem::path(staged->StagedPath).filename().string()};
  auto node = client->CreateIncidentNode(ctx, inc, staged->StagedPath, staged->Digest);
  if (!node) return base::Fail(node.error());
  cmd.Out() << "Published incident node " << *node << "\n";
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> NewBeadsCommand() {
  auto c = std::make_unique<cli::Command>("beads [args...]", "Run the project-local beads work graph command");
  // Every word, --help included, is bd's.
  c->disable_flag_parsing = true;
  // bd has said what went wrong; our usage would only bury it.
  c->silence_usage = true;
  c->handler = [](cli::Command&, const std::vector<std::string>& args) { return runBeads(args); };
  return c;
}

std::unique_ptr<cli::Command> NewStageCommand() {
  // The flag definitions keep raw pointers into this struct, and the handler's captured copy of
  // the shared pointer keeps it alive after this function returns.
  auto flags = std::make_shared<StageFlags>();
  auto c = std::make_unique<cli::Command>("stage [file]",
                                          "Stage an incident artifact and optionally publish it to ZUDUVEVAVA");
  // The file to stage is needed; words after it are ignored.
  c->args = MinOneArg();
  c->Flags().String(&flags->stagingDir, "staging-dir", "", "Directory to copy staged artifacts into");
  c->Flags().Bool(&flags->publish, "publish", false, "Publish the staged artifact as an incident node to ZUDUVEVAVA");
  c->Flags().String(&flags->agent, "agent", "manual-stage", "Agent name associated with the staged artifact");
  c->Flags().String(&flags->signature, "signature", "STAGED_ARTIFACT", "Incident signature to publish");
  c->Flags().String(&flags->trigger, "trigger", "manual stage operation", "Trigger line for the incident");
  c->Flags().Int(&flags->exitCode, "exit-code", 0, "Exit code associated with the incident");
  c->handler = [flags](cli::Command& cmd, const std::vector<std::string>& args) {
    return runStage(cmd, *flags, args);
  };
  return c;
}

}  // namespace talmo::cmd
