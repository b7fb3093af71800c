// Process state a test changes for its own duration: environment variables (set or unset) and the
// working directory, all restored when the scope ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talmo::testsupport {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  // One variable set to `value`, or unset when it is nullopt.
  ScopedEnv(const std::string& name, std::optional<std::string> value) { Set(name, std::move(value)); }
  ~ScopedEnv() {
    // Newest first, so a variable changed twice ends with its original value.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) Apply(it->first, it->second);
    if (cwd_) {
      std::error_code ec;
      std::filesystem::current_path(*cwd_, ec);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const std::string& name, std::optional<std::string> value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    Apply(name, value);
  }
  void Unset(const std::string& name) { Set(name, std::nullopt); }
  void Chdir(const std::filesystem::path& dir) {
    if (!cwd_) cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir);
  }

 private:
  static void Apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::optional<std::filesystem::path> cwd_;
};

}  // namespace talmo::testsupport
