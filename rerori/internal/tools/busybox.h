// The pod's file and system tools (ls, cat, mkdir, rm, cp, mv, chmod, wc, grep, find, echo, pwd,
// env, whoami, date, curl, ps, df, free, uname). They work in the directories the runtime maps;
// paths are taken relative to the shell's working directory and cleaned lexically. Output goes to
// the host's console; a failure comes back as the one line the shell prints in red.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common.h"
#include "internal/host.h"

namespace talmo::rerori::tools {

// What the tools see of the shell.
struct Session {
  Host* host = nullptr;
  const std::string* cwd = nullptr;
  const std::map<std::string, std::string>* env = nullptr;
};

class BusyBox {
 public:
  explicit BusyBox(Session s) : s_(s) {}

  bool Has(std::string_view name) const;
  Result<void> Run(std::string_view name, const std::vector<std::string>& args);

 private:
  std::string Resolve(std::string_view path) const;
  Result<void> Ls(const std::vector<std::string>& args);
  Result<void> Cat(const std::vector<std::string>& args);
  Result<void> Mkdir(const std::vector<std::string>& args);
  Result<void> Rm(const std::vector<std::string>& args);
  Result<void> Cp(const std::vector<std::string>& args);
  Result<void> Mv(const std::vector<std::string>& args);
  Result<void> Chmod(const std::vector<std::string>& args);
  Result<void> Wc(const std::vector<std::string>& args);
  Result<void> Grep(const std::vector<std::string>& args);
  Result<void> Find(const std::vector<std::string>& args);
  Result<void> Uname(const std::vector<std::string>& args);

  Session s_;
};

// Go's path.Clean: "" -> ".", "a//b/./c/.." -> "a/b", "/../x/" -> "/x".
std::string CleanPath(std::string_view path);
// Go's time.UnixDate in UTC: "Mon Jan  2 15:04:05 UTC 2006".
std::string UnixDate(int64_t unix_seconds);

}  // namespace talmo::rerori::tools
