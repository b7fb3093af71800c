// A portable agent package: a directory holding "manifest.json" and "AGENT.md" (and optionally
// skills and other files). The manifest names the agent and declares what it needs of the host
// and the model and what it may do; this file reads and checks it and the directory around it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pellix/tools/sandbox.h"

namespace pellix::pellixfile {

namespace base = talmo::base;

struct PellixfileManifest {
  int64_t Pellixfile = 0;  // format version; must be 1
  std::string Name;
  std::string Version;
  std::string Description;
  std::string License;
  struct RuntimeReq {
    std::string MinPellix;
  } Runtime;
  struct ModelReq {
    std::vector<std::string> Requires;  // "tools", "vision", "reasoning"
    int64_t MinContext = 0;
    std::vector<std::string> Preferred;
    std::string MinTier;
  } Model;
  tools::PermissionSet Permissions;
  struct HostReq {
    std::vector<std::string> Bin;
    std::vector<std::string> OS;
  } Requirements;
  struct EntryPoint {
    std::string Greeting;
    std::optional<std::string> DefaultPrompt;  // nullopt: none given
  } Entry;
  bool ReplaceSystemPrompt = false;
};

// Decodes a manifest's JSON (no validation).
base::Result<PellixfileManifest> DecodeManifest(std::string_view json);

// Reads and validates "manifest.json" of a package directory.
base::Result<PellixfileManifest> readPellixManifest(const std::string& dir);

// Checks "AGENT.md" and that no executable extension is bundled.
base::Result<void> validatePellixfileDir(const std::string& dir);

// The direct subdirectories of `dir` holding an entry "extension.json"; empty when unreadable.
std::vector<std::string> bundledExtensionDirs(const std::string& dir);

// The directory-safe form of an agent name (may be empty).
std::string safeAgentName(std::string_view name);

}  // namespace pellix::pellixfile
