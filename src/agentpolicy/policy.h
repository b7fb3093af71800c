// Team policies: short Markdown documents telling a coding agent how its users want it to behave.
// A Policy is one file's content; a ScopedPolicy is a loaded policy with its scope and short
// reference (G1.. for global, P1.. for project) as agents cite it.
#pragma once

#include <string>
#include <string_view>

namespace talmo::agentpolicy {

// "global" (the user's configuration directory) or "project" (<root>/.talmo/policies). Kept a
// string because callers pass user input through and unknown values are reported.
using Scope = std::string;
inline constexpr std::string_view ScopeGlobal = "global";
inline constexpr std::string_view ScopeProject = "project";

struct Policy {
  std::string Name;      // front-matter "name", else the file name without ".md"
  std::string Summary;   // front-matter "summary"; may be empty
  std::string Contract;  // the Markdown body, trimmed

  bool operator==(const Policy&) const = default;
};

struct ScopedPolicy {
  std::string Name;
  std::string Summary;
  std::string Contract;
  agentpolicy::Scope Scope;
  std::string Ref;  // "G%d" / "P%d": 1-based position in its directory's sorted list

  bool operator==(const ScopedPolicy&) const = default;
};

}  // namespace talmo::agentpolicy
