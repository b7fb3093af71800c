// The `bash` tool: runs one command line through the shell in the run's working directory,
// streams the output as progress and answers with a bounded transcript. The shell runs in a
// process group of its own, so a time-out or cancellation ends everything it started: first
// SIGTERM, then SIGKILL after a grace period.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/core/tool.h"
#include "pellix/tools/sandbox.h"

namespace pellix::tools {

inline constexpr size_t kBashMaxBytes = 51200;
inline constexpr size_t kBashMaxLines = 2000;

class BashTool : public core::Tool {
 public:
  BashTool(std::string cwd, std::shared_ptr<Sandbox> sandbox) : cwd(std::move(cwd)), sandbox(std::move(sandbox)) {}
  std::string Description() const override { return "Run a shell command. stdout+stderr merged."; }
  base::Result<core::ToolResult> Execute(const base::Context& ctx, const std::string& args,
                                         const core::ProgressFunc& progress) override;
  std::string Name() const override { return "bash"; }
  std::string Schema() const override {
    return R"({"type":"object","properties":{"command":{"type":"string"},"timeout":{"type":"integer"}},"required":["command"]})";
  }

  std::string cwd;  // empty: the current directory
  std::shared_ptr<Sandbox> sandbox;
  std::chrono::milliseconds kill_grace{3000};  // between SIGTERM and SIGKILL
  std::string log_dir;  // where full-output logs go; empty: the system's temporary directory
};

// The interpreter invocation: /bin/bash -c, or /bin/sh -c where there is no bash.
std::vector<std::string> ShellArgv(std::string_view command);
// "0.0s", "1.3s", "1m30s", "2h5m".
std::string HumanDuration(std::chrono::nanoseconds elapsed);

}  // namespace pellix::tools
