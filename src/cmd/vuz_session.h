// The `vuz session` command group: start a supervised session in a logged-in, bound repository,
// show its status, pair a controller application with the server session behind it, and the
// deprecated `commit`. Also the `vuz verify` command that judges a signed evidence bundle.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/command.h"
#include "dvesessions/records.h"

namespace talmo::cmd {

std::unique_ptr<cli::Command> NewVuzSessionCommand();
std::unique_ptr<cli::Command> NewVuzVerifyCommand();

// Installs the native commit and pre-push guards into a repository's hooks; `session start`
// calls it with the repository root before the session becomes active.
using GitGuardInstaller = std::function<base::Result<void>(const std::filesystem::path& repoRoot)>;
GitGuardInstaller& NativeGitGuardInstaller();

// The server session a pairing is for: among the live ones ("active", "idle"), the one whose id is
// the local session id; else, of those in the local VUZ environment (all live ones when the VUZ
// id is empty, "vuz_local" or matches none), the most recently active, the server's order
// breaking ties.
std::optional<dvesessions::Session> chooseServerSession(const std::vector<dvesessions::Session>& sessions,
                                                        std::string_view localSessionID,
                                                        std::string_view localVuzID);

}  // namespace talmo::cmd
