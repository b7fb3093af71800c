// The `shell` command and the hooks through which the full-screen shell reaches the command
// layer: running the program's own commands, logging in, and opening and listing VUZ sessions as
// rows of the shell's session cache. The shell knows nothing of the command layer; it calls only
// what ShellHooks() holds.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "cli/command.h"
#include "dvesessions/records.h"
#include "uievents/session.h"
#include "ui/screens/hooks.h"

namespace talmo::cmd {

std::unique_ptr<cli::Command> NewShellCommand();

// The `shell` command's --registry-file value, read by the shell launch.
std::string& ShellRegistryFile();

// The hook values live with the shell, which must not include the command layer; this layer
// fills them.
using ShellSessionSync = screens::ShellSessionSync;
using ShellHookSet = screens::ShellHookSet;
using ShellLoginOutput = screens::ShellLoginOutput;

// The process's hooks, installed on first use, so both ways into the program (with and without
// arguments) find them in place.
ShellHookSet& ShellHooks();

// Opens a server VUZ session for the repository that contains `workingDir` and returns its row.
base::Result<uievents::Session> initializeShellVUZSession(const base::Context& ctx, const std::string& workingDir);

// The bound project's server sessions, then the VUZ nodes, as rows, for the repository of the
// current directory.
base::Result<ShellSessionSync> syncShellVUZSessions(const base::Context& ctx);

uievents::Session cachedVUZSession(std::string_view environmentID, std::string_view userID,
                                   std::string_view projectID, std::string_view workingDir,
                                   const dvesessions::Session& session);
// `workingDir` is not used: a node row has no working directory.
uievents::Session cachedVUZNodeSession(std::string_view userID, std::string_view projectID,
                                       std::string_view workingDir, const dvesessions::Node& node);

// "" for an unset time; otherwise UTC in RFC 3339 with the fraction's trailing zeros dropped.
std::string formatShellSessionTime(const dvesessions::ServiceTime& t);

}  // namespace talmo::cmd
