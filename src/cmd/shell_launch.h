// What the full-screen shell needs before its first frame when the program starts it without
// arguments (the command tree, which would install these, is never built on that path).
#pragma once

#include <cstdio>
#include <filesystem>
#include <utility>

#include "base/error.h"

namespace talmo::cmd {

// While the shell's frame is up, the loggers of the commands and of the service clients write to
// a file instead of the terminal. Destroying the guard (or Restore) points them back at standard
// error and closes the file.
class ShellLogGuard {
 public:
  ShellLogGuard() = default;
  explicit ShellLogGuard(FILE* file) : file_(file) {}
  ShellLogGuard(ShellLogGuard&& o) noexcept : file_(std::exchange(o.file_, nullptr)) {}
  ShellLogGuard& operator=(ShellLogGuard&& o) noexcept {
    if (this != &o) {
      Restore();
      file_ = std::exchange(o.file_, nullptr);
    }
    return *this;
  }
  ShellLogGuard(const ShellLogGuard&) = delete;
  ShellLogGuard& operator=(const ShellLogGuard&) = delete;
  ~ShellLogGuard() { Restore(); }
  void Restore();

 private:
  FILE* file_ = nullptr;
};

// The shell log under the working directory: ".talmo/ui/shell.log".
std::filesystem::path ShellLogPath(const std::filesystem::path& workDir);

// Installs the harness run hooks and the container and remote runners, and points the loggers at
// the shell log under `workDir` (the working directory by default; file 0600 in a 0700
// directory). On an error (the log cannot be opened) the hooks and runners are installed and the
// loggers are left as they were.
base::Result<ShellLogGuard> prepareShellLaunch(const std::filesystem::path& workDir = ".");

}  // namespace talmo::cmd
