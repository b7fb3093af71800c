// `talmo vuz browser`: browser VUZ nodes on the server service. `register`, `list` and `status`
// are one REST request each; `connect` stands in for a browser extension, keeps the node's
// websocket open and prints every frame the server sends until SIGINT or SIGTERM.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"
#include "core/browser_vuz.h"

namespace talmo::cmd {

// Where `connect` takes its token when --auth-token is not given, so it need not sit in the
// command line that other users of the machine can read.
inline constexpr const char* kBrowserVUZTokenEnv = "TALMO_BROWSER_VUZ_TOKEN";

// "a, ,b" -> {"a", "b"}: pieces trimmed, empty ones dropped, order kept.
std::vector<std::string> splitCSVFlag(std::string_view value);

// Options `connect` appends after its own when building the client (tests shorten the back-off).
std::vector<core::BrowserVUZOption>& browserVUZExtraOptions();

// `browser` with register, list, status and connect, for the `vuz` group.
std::unique_ptr<cli::Command> NewVuzBrowserCommand();

}  // namespace talmo::cmd
