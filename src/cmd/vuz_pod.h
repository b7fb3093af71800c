// The `vuz pod` command group: create, run, list, dock, export and verify portable pods through
// the pod manager.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/http.h"
#include "cli/command.h"

namespace talmo::cmd {

struct VuzPodOptions {
  // Where a runtime the user asks for is downloaded from, and over what (tests: a host on
  // 127.0.0.1); empty: the manager's defaults.
  std::string release_source;
  std::shared_ptr<base::http::Transport> transport;
  // Asks before a download not requested with --install-runtime; empty: a yes typed on the
  // terminal (nobody is asked without one).
  std::function<bool(cli::Command& cmd, std::string_view question)> confirm;
};

std::unique_ptr<cli::Command> NewVuzPodCommand(VuzPodOptions options = {});

}  // namespace talmo::cmd
