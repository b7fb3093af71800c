// The registry file's records: one AgentRecord per agent, all under the key "agents". Written as
// YAML with four-space indentation and sorted keys; every member but name and type is left out
// when empty; times in RFC 3339 UTC with as many fraction digits as needed.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "runner/agent.h"

namespace talmo::registry {

struct AgentRecord {
  std::string Name;  // unique key, compared exactly
  std::string Description;
  runner::AgentType Type;
  std::string Path;
  std::vector<std::string> Args;
  std::vector<std::string> Env;  // "NAME=value"
  std::string Image;
  std::map<std::string, std::string> Mounts;  // host path -> container path
  std::string Host;
  int Port = 0;
  std::string User;
  std::string KeyPath;
  std::string RemoteCmd;
  std::vector<std::string> Tags;
  std::optional<base::SysTime> CreatedAt;  // none: the zero time
  std::optional<base::SysTime> UpdatedAt;

  bool operator==(const AgentRecord&) const = default;
};

struct File {
  std::vector<AgentRecord> Agents;
  bool operator==(const File&) const = default;
};

// The launch settings of a record: no working directory, description, tags or times.
runner::AgentConfig RunnerConfig(const AgentRecord& r);

// Parses the file's text; keys outside the format are ignored, an empty text is an empty registry.
base::Result<File> DecodeFile(std::string_view text);
// The file's text.
base::Result<std::string> EncodeFile(const File& f);

}  // namespace talmo::registry
