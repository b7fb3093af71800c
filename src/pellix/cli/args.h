// The harness's command line: the run-options record every run mode reads and the parser that
// fills it. Parsing is exact: no "--flag=value" form, no bundled one-letter flags, no "--".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pellix/tools/sandbox.h"

namespace pellix::cli {

namespace base = talmo::base;

// The run modes.
inline constexpr std::string_view kModeInteractive = "interactive";
inline constexpr std::string_view kModePrint = "print";
inline constexpr std::string_view kModeJSON = "json";
inline constexpr std::string_view kModeRPC = "rpc";
inline constexpr std::string_view kModeSwarmAgent = "swarm-agent";

struct Args {
  std::string Mode = std::string(kModeInteractive);  // one of the kMode* values
  std::string Provider;  // as typed; aliases are resolved by the run setup
  std::string Model;
  std::string APIKey;  // this run only; never put on a child's command line (see ChildLaunch)
  std::string BaseURL;
  std::string SystemPrompt;
  std::vector<std::string> AppendSystemPrompt;
  std::string Reasoning;             // lower-cased, not mapped
  std::optional<float> Temperature;  // 0..2
  bool Continue = false;
  bool Resume = false;
  std::string Session;
  std::string SessionRoot;
  std::string ChatDB;
  bool NoSess = false;
  std::string CWD;
  bool NoTools = false;
  std::vector<std::string> Tools;
  int MaxSteps = 0;  // 0: unlimited
  std::vector<std::string> Exts;
  bool NoExt = false;
  bool NoSkill = false;
  bool WithSkills = true;
  bool InsecureTLS = false;
  bool NoYolo = false;
  bool ListModels = false;
  bool Help = false;
  bool Version = false;
  std::string Prompt;
  std::string SwarmAgent;  // inbox socket of a swarm child
  // Set by the portable-agent commands, never by flags.
  std::string AgentName;
  std::string AgentDataDir;
  std::optional<pellix::tools::PermissionSet> PermissionSet;
  // Set for a sub-agent whose parent's sandbox was jailed, never by flags.
  bool Jail = false;
};

// Parses the harness's words. The only outside read is the current directory, the default of
// CWD. Errors: "<flag> requires a value", "unknown flag \"<word>\"", and the range messages of
// --reasoning, --temperature and --max-steps.
base::Result<Args> ParseArgs(const std::vector<std::string>& words);

// The environment variable through which a parent hands its --api-key to the harness processes
// it starts, so the key never shows on a command line (process lists, logs). A run without
// --api-key takes it from there.
inline constexpr std::string_view kAPIKeyEnv = "PELLIX_API_KEY";
// A run without --api-key takes the key from kAPIKeyEnv; every run path calls this.
void TakeInheritedAPIKey(Args& args);

// The bounds a parent hands a sub-agent beyond its flags (the packaged agent's permission set,
// the jail), as JSON in this variable; like the key it is taken out of the environment at start.
inline constexpr std::string_view kChildBoundsEnv = "PELLIX_CHILD_BOUNDS";
// Reads kAPIKeyEnv and kChildBoundsEnv once per process and removes them from the environment
// (their bytes overwritten too), so no tool, extension or command this process starts sees
// them. Each run entry calls it before anything else starts.
void TakeInheritedEnvironment();
// The value kChildBoundsEnv held for a sub-agent: its permission set and jail for `args`.
// Without one nothing changes; one that cannot be read is an error (the child must not run
// unbound).
base::Result<void> ApplyChildBounds(Args& args);
// The kChildBoundsEnv value carrying `args`' permission set and the jail state.
std::string ChildBoundsValue(const Args& args, bool jailed);
// The flags that bound or configure a run, for a sub-agent to run under the same: TLS,
// extensions, skills, tools, reasoning, temperature, the system prompt and its additions, the
// step limit and the approval mode. Relative extension paths are made absolute.
std::vector<std::string> ChildFlags(const Args& args);
// Whether a run may be offered the tool that spawns sub-agents: not when its tools are limited
// (--no-tools, or a --tools list without "swarm_spawn"), and not in a sub-agent itself.
bool SpawnToolAllowed(const Args& args);

// What a child harness process is started with when it re-runs (some of) the parent's words.
struct ChildLaunch {
  std::vector<std::string> args;  // the words without any --api-key and its value
  std::vector<std::string> env;   // "PELLIX_API_KEY=<key>" when a key was taken out
};
ChildLaunch ChildLaunchFor(const std::vector<std::string>& words);

}  // namespace pellix::cli
