// A program run in an end-to-end test's sandbox: its own home and user directories under one
// root, the given PATH, and a fixed Git identity with no system configuration, so nothing of the
// machine's user reaches it; what it printed comes back also when it failed or was killed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/proc.h"

namespace talmo::testsupport {

inline std::vector<std::string> SandboxEnv(const std::filesystem::path& root, const std::string& path,
                                           const std::vector<std::string>& extra = {}) {
  std::vector<std::string> env{"HOME=" + (root / "home").string(),
                               "XDG_CONFIG_HOME=" + (root / "xdg").string(),
                               "XDG_DATA_HOME=" + (root / "data").string(),
                               "PATH=" + path,
                               "GIT_CONFIG_NOSYSTEM=1",
                               "GIT_AUTHOR_NAME=Dev",
                               "GIT_AUTHOR_EMAIL=dev@example.invalid",
                               "GIT_COMMITTER_NAME=Dev",
                               "GIT_COMMITTER_EMAIL=dev@example.invalid"};
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Runs `argv` in `dir` with `env`; the output and exit status, a killed run's included.
inline base::proc::Output RunInSandbox(std::vector<std::string> argv, const std::filesystem::path& dir,
                                       std::vector<std::string> env, std::optional<std::string> input = std::nullopt) {
  base::proc::Command c;
  c.argv = std::move(argv);
  c.env = std::move(env);
  c.dir = dir;
  c.stdin_data = std::move(input);
  base::proc::Output partial;
  auto r = base::proc::Run(base::Context::Background(), c, &partial);
  return r ? std::move(*r) : std::move(partial);
}

}  // namespace talmo::testsupport
