// The root command `talmo`: its twelve persistent flags (kept in RootFlags() and bound to keys of
// the global configuration store), the start-up initialiser run before every runnable command,
// and the log set-up run as the root's persistent pre-run.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "globalconfig/store.h"

namespace talmo::cmd {

// Values of the root's persistent flags, read by the log set-up, the shell launch and the
// command families.
struct RootFlagValues {
  std::string config;
  std::string node_url;
  bool verbose = false;
  std::string log_level = "info";
  std::string log_format = "text";
  std::string ai_provider = "openai";
  std::string ai_model;
  bool tui = false;
  std::string theme = "default";
  std::string color_mode = "256";
  bool no_animations = false;
  bool no_graphics = false;
};
RootFlagValues& RootFlags();

// Builds a fresh root with its flags (resetting RootFlags() to the defaults), the initialiser,
// the log set-up and every command family attached. Flags are not bound to a store yet.
std::unique_ptr<cli::Command> NewRootCommand();

// Binds the root's flags to their keys in `store` (node_url, log_level, log_format, ai.provider,
// ai.default_model, ui.enable_tui, ui.theme, ui.color_mode, ui.animation_speed). The bindings
// refer to the flags, so `root` must outlive their use.
void BindRootFlags(cli::Command& root, globalconfig::Store& store);

// The process's root command, built and bound to the global store on first use.
cli::Command& Root();

// The start-up initialiser (.env, team-policy defaults, work-graph bootstrap, config file), for
// the command about to run (null: unknown).
void initConfig(const cli::Command* running = nullptr);

// The commands that run on an agent's behalf inside the agent's working directory (`hook
// claude-code`, `pty run`, `git-credential`): they take nothing from that directory's .env and
// change nothing in it. NamesAGuardCommand: whether `words` (the command's path, arguments may
// follow) begin with one of them.
bool NamesAGuardCommand(const std::vector<std::string>& words);
bool RunsInsideTheAgentsWorkspace(const cli::Command* cmd);

// The words of `cmd`'s path below the root ("hook", "claude-code"); empty for the root or null.
std::vector<std::string> CommandWords(const cli::Command* cmd);

// The one warning line naming the .env entries that were not applied, and why.
std::string DotEnvLeftOutMessage(const std::vector<std::string>& names);

// The root's persistent pre-run: level and format of the shared command logger from
// --verbose, --log-level and --log-format.
void rootPersistentPreRun(cli::Command& cmd, const std::vector<std::string>& args);

// Every command family the program has, attached to `root` (families.cpp).
void AttachCommandFamilies(cli::Command& root);

}  // namespace talmo::cmd
