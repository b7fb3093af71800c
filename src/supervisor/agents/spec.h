// The coding-agent CLIs the supervisor knows: one AgentSpec per agent, the built-in table of
// four, and the Registry that looks them up by name and lists them in registration order. The
// names are those the supervisor policy's agent chains use.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace talmo::supervisor::agents {

// Selects the execution strategy: "pty" or "subprocess".
using TransportKind = std::string;
inline constexpr std::string_view kTransportPTY = "pty";
inline constexpr std::string_view kTransportSubprocess = "subprocess";

struct AgentSpec {
  std::string Name;                            // "name": registry key, used in chains
  TransportKind Transport;                     // "transport"
  std::string BinaryName;                      // "binary_name": searched on PATH
  std::string YoloFlag;                        // "yolo_flag": skips the CLI's own prompts (descriptive)
  std::string SessionResumeFlag;               // "session_resume_flag" (descriptive)
  bool CanCommit = false;                      // "can_commit" (shown only)
  std::map<std::string, std::string> EnvVars;  // "env_vars": extra variables of the agent's process

  // The full path of BinaryName found on PATH, or
  // "agent %q binary %q not found on PATH: %w".
  base::Result<std::filesystem::path> ResolveBinary() const;

  bool operator==(const AgentSpec&) const = default;
};

// The JSON form of a spec (compact, or indented by `indent`).
std::string EncodeAgentSpec(const AgentSpec& s, std::string indent = "");

// Fresh copies of the built-in specs: claude, codex, opencode, hermes.
std::vector<AgentSpec> DefaultSpecs();

// Specs by exact (case-sensitive) name, listed in order of first registration.
class Registry {
 public:
  // Adds the name to the order when new; a later registration replaces the entry in place.
  void Register(AgentSpec spec);
  std::optional<AgentSpec> Get(std::string_view name) const;
  std::vector<AgentSpec> List() const;

 private:
  std::map<std::string, AgentSpec, std::less<>> specs_;
  std::vector<std::string> order_;
};

// A registry holding the built-in specs in table order.
Registry NewRegistry();

}  // namespace talmo::supervisor::agents
