// The two team-policy directories (global: <user config dir>/talmo/policies, seeded with the
// built-in defaults; project: <root>/.talmo/policies), adding a policy, loading both into one
// referenced list and rendering that list as a system-prompt section. Nothing is held in memory:
// every call works on the directories as they are.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agentpolicy/policy.h"
#include "base/error.h"
#include "base/resource.h"

namespace talmo::agentpolicy {

namespace stdfs = std::filesystem;

// <user config dir>/talmo. Error: "determine user config directory: %w".
base::Result<stdfs::path> GlobalDir();

// GlobalDir()/policies.
base::Result<stdfs::path> GlobalPoliciesDir();

// Creates the global policies directory (0700) and writes the built-in defaults into it (0600)
// when it does not exist; an existing directory is left as it is. Returns its path.
base::Result<stdfs::path> EnsureGlobalDefaults();

// Writes a new policy file "NN-slug.md" into the scope's directory and returns the trimmed policy.
base::Result<Policy> Add(std::string_view scope, const std::string& project_root,
                         std::string_view name, std::string_view summary,
                         std::string_view contract);

// All global policies (G1..), then the project policies of `project_root` (P1..).
base::Result<std::vector<ScopedPolicy>> Load(const std::string& project_root);

// The system-prompt section for `policies`; "" for an empty list.
std::string Render(const std::vector<ScopedPolicy>& policies);

namespace embedded {
// The default policy files carried in the program, named relative to "defaults".
std::span<const base::Resource> EmbeddedResources();
}  // namespace embedded

}  // namespace talmo::agentpolicy
