// A layered store of configuration keys (dotted, lower case) used by one load or save: defaults,
// the values of one configuration file and environment overrides, looked up in the order
// environment > file > default. Each operation makes its own store, so loads never affect one
// another.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace talmo::config {

class KeyStore {
 public:
  void SetDefault(std::string key, base::json::Value value);
  // Reads the file in the format its extension names (json, toml, yaml, yml, properties, props,
  // prop, hcl, tfvars, dotenv, env, ini), parsed as the global store parses it; nested mappings
  // become dotted keys.
  base::Result<void> ReadFile(const std::filesystem::path& path);
  // Environment variables "<prefix>_<KEY IN UPPER CASE>" (dots kept) override known keys.
  void SetEnvPrefix(std::string prefix) { env_prefix_ = std::move(prefix); }

  // The value of `key` (any case): a set, non-empty environment variable when the key has a
  // default or a file value, else the file value, else the default.
  std::optional<base::json::Value> Get(std::string_view key) const;

 private:
  std::map<std::string, base::json::Value> defaults_;
  std::map<std::string, base::json::Value> file_;
  std::string env_prefix_;
};

// Enters the defaults table.
void setDefaults(KeyStore& store);

}  // namespace talmo::config
