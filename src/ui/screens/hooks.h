// What the shell needs from the command layer, handed to it as values: running the program's own
// commands, opening and listing VUZ sessions, and logging in. The command layer fills them; the
// shell package never includes it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "uievents/session.h"

namespace talmo::screens {

// What the session-sync hook hands the shell: the principal, the project and the rows.
struct ShellSessionSync {
  std::string UserID;
  std::string ProjectID;
  std::vector<uievents::Session> Rows;
};

// Where the login hook writes its prompt lines, without their line ends.
using ShellLoginOutput = std::function<void(std::string_view line)>;

// Any hook may be unset: the shell then runs without that feature (no console commands, local
// workspaces only, no new sessions, no login step).
struct ShellHookSet {
  // Runs the program's own command line `args` in `dir` until it ends or `ctx` does (the child is
  // then stopped); the combined output, trailing line ends removed, goes to `output`.
  std::function<base::Result<void>(const base::Context& ctx, const std::vector<std::string>& args,
                                   const std::string& dir, std::string* output)>
      ExecuteCLIHook;
  std::function<base::Result<uievents::Session>(const base::Context& ctx, const std::string& workingDir)>
      InitializeVUZSessionHook;
  std::function<base::Result<ShellSessionSync>(const base::Context& ctx)> SyncVUZSessionsHook;
  // Logs the current repository in for the gateway; the device-login prompt goes to `output` one
  // line at a time (the caller draws it: a full-screen frame would paint over standard output).
  std::function<base::Result<void>(const base::Context& ctx, const std::string& gatewayEndpoint,
                                   const ShellLoginOutput& output)>
      EnsureAuthenticationHook;
  // The VUZ session the guards record into for work in `dir` (its repository's active session),
  // "" when none: the top bar shows it from the moment it is active.
  std::function<std::string(const std::string& dir)> ActiveVUZSessionHook;
};

}  // namespace talmo::screens
