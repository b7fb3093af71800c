// The portable-agent subcommands (run, pack, verify, inspect) and running an agent: checking what
// its manifest asks of the host and the model, its data directory, its permissions, the user's
// consent, and handing the prepared arguments to the ordinary harness run.
//
// The harness command line sits above this package; what the commands need of it comes in a
// `Harness` of callbacks that the command line fills in.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pellix/pellixfile/source.h"

namespace pellix::pellixfile {

// The fields of the harness's parsed arguments that running an agent reads or sets.
// `HarnessArgs` carries the command line's own parsed arguments through untouched, so its run
// callback can lay these fields back over them.
struct RunArgs {
  std::string Provider;
  std::string Model;
  std::string SystemPrompt;
  std::vector<std::string> AppendSystemPrompt;
  std::string CWD;
  std::string Prompt;
  std::string AgentName;
  std::string AgentDataDir;
  std::shared_ptr<const tools::PermissionSet> PermissionSet;
  std::any HarnessArgs;
};

// The saved configuration's choice of model (its read error is ignored by the caller).
struct ConfiguredModel {
  std::string Provider;
  std::string Model;
};

struct Harness {
  // The harness home.
  std::function<std::string()> Home;
  // Parses harness flags (and a prompt) as the harness's own command line does.
  std::function<base::Result<RunArgs>(const std::vector<std::string>& args)> ParseArgs;
  std::function<void(std::string_view version)> PrintHelp;
  // Runs the harness in the mode the arguments choose.
  std::function<base::Result<void>(std::string_view version, const RunArgs& args)> RunWithArgs;
  // The steps of the catalogue preparation that belong to the command line.
  std::function<void()> LoadCachedModels;
  std::function<void()> LoadUserModels;
  std::function<void()> ValidateAndRepairConfig;
  std::function<void()> RefreshModelsAsync;
  std::function<ConfiguredModel()> LoadConfig;

  // Console and host; DefaultHarness() fills these with the real ones.
  std::function<void(std::string_view)> Print;               // standard output
  std::function<std::optional<std::string>()> ReadLine;      // nullopt at the end of input
  std::function<bool()> StdinIsTerminal;
  std::function<bool(std::string_view name)> FindExecutable;  // on the search path
  std::string OS = "linux";
};

// A Harness whose console and host callbacks are the process's own; the command-line callbacks
// are left for the caller.
Harness DefaultHarness();

// The harness's built-in provider ids, in order.
const std::vector<std::string>& builtinProviderIDs();

// The version text before its first blank or "(", trimmed.
std::string versionOnly(std::string_view v);
// Whether version a is lower than b, by their first three numeric parts.
bool versionLess(std::string_view a, std::string_view b);

// Handles "run", "pack", "verify" and "inspect"; `handled` is false for anything else.
struct CommandOutcome {
  bool handled = false;
  std::optional<base::Error> error;
};
CommandOutcome runPellixfileCommand(const std::vector<std::string>& args, std::string_view version,
                                    const Harness& h);

base::Result<void> runLocalPellixfile(const std::string& ref, std::string_view version, RunArgs args,
                                      const Harness& h);
base::Result<void> checkPellixfileRequirements(std::string_view version, const loadedPellixfile& pf,
                                               const Harness& h);
base::Result<void> consentPellixfile(const loadedPellixfile& pf, const tools::PermissionSet& expanded,
                                     const Harness& h);
base::Result<void> applyPellixfileModelRequirements(RunArgs& args, const PellixfileManifest& m,
                                                    const Harness& h);
// Loads the model lists and hands the user's own providers to API-key login; called before every
// harness run.
void prepareRuntimeCatalog(const Harness& h);
bool dirExists(const std::string& path);

// The consent record's bytes.
std::string ConsentRecordJSON(const std::string& digest, const std::string& name, const std::string& version);

}  // namespace pellix::pellixfile
