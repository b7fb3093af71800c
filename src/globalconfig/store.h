// The process-wide layered key-value store read at start-up. A read takes the first value found:
// a value set at run time, a bound flag the user gave, a set and non-empty environment variable
// (key upper-cased, dots kept, no prefix), the configuration file, the default of a bound flag.
// Keys are case-insensitive and dotted for nesting ("ai.provider"). All members are thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace talmo::globalconfig {

namespace json = base::json;

// A flag bound to a key: `changed` tells whether the user gave it, `value` its current text
// (for bools "true"/"false"), `default_value` its default text. The functions are called without
// the store's lock held.
struct FlagBinding {
  std::function<bool()> changed;
  std::function<std::string()> value;
  std::string default_value;
};

class Store {
 public:
  void Set(std::string_view key, json::Value value);        // run-time layer
  void BindFlag(std::string_view key, FlagBinding binding);
  void AutomaticEnv(bool on = true);                        // turns on the environment layer
  void SetConfigFile(std::filesystem::path path);
  // Reads the chosen file with the format its extension names; on failure the store keeps no
  // file values and the error is returned ("no file", "unsupported extension", parse error).
  base::Result<void> ReadInConfig();
  // Searches `dir` for "<name>.<ext>" over SupportedExtensions(); the first existing one wins.
  std::optional<std::filesystem::path> FindConfigFile(const std::filesystem::path& dir,
                                                      std::string_view name = ".talmo") const;
  std::filesystem::path ConfigFileUsed() const;

  // Value lookup through the layers; nullopt when no layer has the key. A key naming a table
  // returns it as an object (run-time members over file members).
  std::optional<json::Value> Get(std::string_view key) const;
  std::string GetString(std::string_view key) const;  // "" when absent; numbers/bools as text
  bool GetBool(std::string_view key) const;
  int64_t GetInt(std::string_view key) const;
  // True when a layer other than the flag defaults has the key.
  bool IsSet(std::string_view key) const;

  void Reset();  // tests

 private:
  std::optional<json::Value> Find(std::string_view key, bool with_defaults) const;

  mutable std::mutex mu_;
  json::Value runtime_ = json::Value::object();
  json::Value file_ = json::Value::object();
  std::vector<std::pair<std::string, FlagBinding>> flags_;
  bool env_ = false;
  std::filesystem::path config_file_;
};

// The one process-wide store.
Store& Global();

// Text form of a stored value as GetString gives it: strings as they are, numbers and bools in
// their usual text, null and tables/lists as "".
std::string ValueText(const json::Value& value);

}  // namespace talmo::globalconfig
