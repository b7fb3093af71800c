// `talmo monitor`: the local agent registry and a quick reachability probe of the four configured
// network services. The probe is the one `init` ends with as well.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "cli/command.h"
#include "core/api_client.h"

namespace talmo::cmd {

// GET "<baseURL>/health" through a JSON-over-HTTP client with a 5 s request limit and the client's
// other defaults (retries with back-off, breaker); any 2xx is success, the reply is discarded.
base::Result<void> quickHealthCheck(const base::Context& ctx, std::string_view baseURL);

// Appended to the probe client's options (tests: a back-off sleeper that does not wait).
std::vector<core::APIClientOption>& healthProbeOptions();

std::unique_ptr<cli::Command> NewMonitorCommand();

}  // namespace talmo::cmd
