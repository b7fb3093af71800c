// The agent registry file: where it is, and the operations over it. Nothing is kept in memory;
// every operation reads the file again, and Upsert rewrites it whole, atomically, readable only by
// its owner (its env entries hold API keys).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "registry/records.h"

namespace talmo::registry {

// The environment variable naming the registry file.
inline constexpr const char* kRegistryEnv = "TALMO_AGENT_REGISTRY";

// TALMO_AGENT_REGISTRY when set and not empty, else ~/.talmo/agents.yaml. A file in the working
// directory is never picked on its own: a checked-out repository must not choose which programs
// `run` starts. Fails when the home directory is unknown.
base::Result<std::string> DefaultPath();

class Store {
 public:
  explicit Store(std::string path, base::Clock& clock = base::RealClock()) : path_(std::move(path)), clock_(&clock) {}
  const std::string& Path() const { return path_; }

  // A missing file is an empty registry. "read registry: %w", "parse registry: %w".
  base::Result<File> Load() const;
  base::Result<std::vector<AgentRecord>> List() const;
  // "agent %q not found in %s".
  base::Result<AgentRecord> Get(std::string_view name) const;
  // Adds the record, or replaces the one of the same name in its place keeping its created_at.
  base::Result<void> Upsert(AgentRecord record) const;

 private:
  std::string path_;
  base::Clock* clock_;
};

inline Store NewStore(std::string path) { return Store(std::move(path)); }

}  // namespace talmo::registry
