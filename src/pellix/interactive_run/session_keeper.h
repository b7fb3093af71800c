// The interactive run's session keeper over the harness's run sessions: the session the run
// starts with (new, continued, picked or named), every message the agents add written into it,
// and the session hooks of the interactive mode.
#pragma once

#include <memory>

#include "pellix/interactive_run/run_interactive.h"

namespace pellix::interactive_run {

std::unique_ptr<SessionKeeper> NewRunSessionKeeper(const RunHandles& handles);

}  // namespace pellix::interactive_run
