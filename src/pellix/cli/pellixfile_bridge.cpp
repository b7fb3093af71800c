/*
 * Fills a pellixfile Harness with callbacks into this command line and runs that package's
 * subcommands with it. A parsed command line crosses in two forms: as plain fields, and whole
 * inside HarnessArgs. The run callback starts from the whole one and lays the fields over it, so a
 * value must pass through ParseArgs before it reaches RunWithArgs.
 */
#include "pellix/cli/pellixfile_bridge.h"

#include <any>
#include <memory>

#include "pellix/cli/args.h"
#include "pellix/cli/config.h"
#include "pellix/cli/help.h"
#include "pellix/cli/home.h"
#include "pellix/cli/model_files.h"

namespace pellix::cli {

pellixfile::Harness CommandLineHarness() {
  pellixfile::Harness h = pellixfile::DefaultHarness();
  h.Home = [] { return PellixHome(); };
  h.PrintHelp = [](std::string_view version) { PrintHelp(version); };
  h.LoadCachedModels = [] { LoadCachedModels(); };
  h.LoadUserModels = [] { LoadUserModels(); };
  h.ValidateAndRepairConfig = [] { ValidateAndRepairConfig(); };
  h.RefreshModelsAsync = [] { RefreshModelsAsync(); };
  h.LoadConfig = [] {
    Config partial;
    auto cfg = LoadConfig(&partial);  // a read error still leaves what was decoded
    const Config& c = cfg ? *cfg : partial;
    return pellixfile::ConfiguredModel{c.Provider, c.Model};
  };
  h.ParseArgs = [](const std::vector<std::string>& words) -> base::Result<pellixfile::RunArgs> {
    auto parsed = ParseArgs(words);
    if (!parsed) return base::Fail(parsed.error());
    FollowRunEndpoint(*parsed);  // the package's catalogue is prepared next
    pellixfile::RunArgs r;
    r.Provider = parsed->Provider;
    r.Model = parsed->Model;
    r.SystemPrompt = parsed->SystemPrompt;
    r.AppendSystemPrompt = parsed->AppendSystemPrompt;
    r.CWD = parsed->CWD;
    r.Prompt = parsed->Prompt;
    // Moved last, because the assignments above still read from parsed.
    r.HarnessArgs = std::move(*parsed);
    return r;
  };
  h.RunWithArgs = [](std::string_view version, const pellixfile::RunArgs& r) -> base::Result<void> {
    // The cast throws std::bad_any_cast unless HarnessArgs holds exactly an Args, as ParseArgs
    // above stores it.
    Args args = std::any_cast<Args>(r.HarnessArgs);
    args.Provider = r.Provider;
    args.Model = r.Model;
    args.SystemPrompt = r.SystemPrompt;
    args.AppendSystemPrompt = r.AppendSystemPrompt;
    args.Prompt = r.Prompt;
    args.AgentName = r.AgentName;
    args.AgentDataDir = r.AgentDataDir;
    // When unset, the permission set from the parsed flags stays in force.
    if (r.PermissionSet) args.PermissionSet = *r.PermissionSet;
    return runWithArgs(version, std::move(args));
  };
  return h;
}

SubcommandResult PellixfileCommand(const std::vector<std::string>& words, std::string_view version) {
  RefreshScope refresh;  // "run" starts the background listing
  const pellixfile::CommandOutcome o = pellixfile::runPellixfileCommand(words, version, CommandLineHarness());
  // Run takes nullopt as "not my words" and goes on; an engaged result, failed or not, ends its
  // dispatch.
  if (!o.handled) return std::nullopt;
  if (o.error) return base::Result<void>(base::Fail(*o.error));
  return base::Result<void>();
}

}  // namespace pellix::cli
