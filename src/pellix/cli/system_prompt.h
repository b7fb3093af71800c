// What the model sees besides the conversation: the registry of tools a run offers, the short
// list of core tools, the project's AGENTS.md context and the system prompt assembled from a
// base text, appended sections, the date and the working directory.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "pellix/cli/args.h"
#include "pellix/core/tool.h"
#include "pellix/tools/sandbox.h"

namespace pellix::cli {

namespace core = pellix::core;

// Name and description of one core tool present in a run.
struct ToolSummary {
  std::string Name;
  std::string Description;
  bool operator==(const ToolSummary&) const = default;
};

// One tool an extension offers.
struct ExtensionToolInfo {
  std::string Extension;
  std::string Name;
  std::string Description;
  std::string Schema;  // raw JSON
};

// How extension tools join a run setup; the run modes implement it over the extension host.
class ExtensionToolSource {
 public:
  virtual ~ExtensionToolSource() = default;
  virtual std::vector<ExtensionToolInfo> Tools() = 0;
  virtual std::shared_ptr<core::Tool> NewExtensionTool(const ExtensionToolInfo& info) = 0;
};

// The built-in texts of the prompt.
std::string_view DefaultSystemPrompt();
std::string_view SupervisorPreamble();
std::string_view AutoSwarmGuidance();
inline constexpr std::string_view kProjectContextHeader =
    "Project context instructions loaded from AGENTS.md files. Follow them when working in this "
    "repository. Later files are more specific and may override earlier ones.\n";

// The core tools bound to `cwd` and `sandbox`: none with --no-tools, all four without --tools,
// else the named ones that exist (other names are dropped silently).
core::Registry buildToolRegistry(const std::string& cwd, const std::shared_ptr<pellix::tools::Sandbox>& sandbox,
                                 const Args& args);

// "read", "write", "edit", "bash" in that order, each when the registry holds it. Other tools
// (skills, sub-agents, extensions) are never listed.
std::vector<ToolSummary> toolSummaries(const core::Registry& registry, const Args& args);

// The trimmed SYSTEM.md of the harness home; "" when the home is empty or the file unreadable.
std::string readUserSystemPrompt(std::string_view pellix_home);

// The AGENTS.md files of the harness home and of every folder from the root down to `cwd`, each
// once, under kProjectContextHeader; "" when none has content.
std::string readAgentsContext(std::string_view cwd, std::string_view pellix_home);

// The base text (the built-in one when `custom` is empty), the pointer to the installed
// documentation (when `docs_dir` is not blank), every non-blank section, then the date of `now`
// (the current time when nullopt) and the working directory ("." when empty).
std::string BuildSystemPrompt(std::string_view cwd, std::string_view custom, const std::vector<std::string>& sections,
                              std::optional<talmo::base::SysTime> now, std::string_view docs_dir);

}  // namespace pellix::cli
