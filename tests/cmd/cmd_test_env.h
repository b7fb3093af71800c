// Scoped process state for command-layer tests: environment variables and the working directory
// are restored when the scope ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace talmo::cmd::testing {

class EnvScope {
 public:
  ~EnvScope() {
    for (auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
    if (!cwd_.empty()) std::filesystem::current_path(cwd_);
  }
  void Set(const std::string& k, const std::string& v) { Save(k); ::setenv(k.c_str(), v.c_str(), 1); }
  void Unset(const std::string& k) { Save(k); ::unsetenv(k.c_str()); }
  void Chdir(const std::filesystem::path& dir) {
    if (cwd_.empty()) cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir);
  }

 private:
  void Save(const std::string& k) {
    if (saved_.count(k)) return;
    const char* v = std::getenv(k.c_str());
    saved_[k] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
  std::filesystem::path cwd_;
};

// Captures what a base::log::Logger writes (SetOutput(file())).
class CapturedFile {
 public:
  CapturedFile() : f_(std::tmpfile()) {}
  ~CapturedFile() { std::fclose(f_); }
  FILE* file() { return f_; }
  std::string Text() {
    std::fflush(f_);
    std::rewind(f_);
    std::string s;
    char buf[1024];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f_)) > 0) s.append(buf, n);
    return s;
  }

 private:
  FILE* f_;
};

}  // namespace talmo::cmd::testing
