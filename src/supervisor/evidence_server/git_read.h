// What the git_read tool lets an agent run: only commands that read the repository, with none
// of the options that make git write files, run configured programs or change its own setup.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talmo::supervisor::evidence_server {

// Why `git <subcommand> <args...>` is refused, or nullopt when it may run. Allowed subcommands:
// log, show, diff, status, blame, rev-parse, ls-files, ls-tree, cat-file, and branch and tag in
// their listing forms only. Refused anywhere: "-c", "--exec-path", the options that write files
// or run external diff and conversion programs and those that look inside submodules
// (--ignore-submodules, --recurse-submodules, --submodule), also abbreviated or with "=value".
std::optional<std::string> refuseGitRead(std::string_view subcommand, const std::vector<std::string>& args);

}  // namespace talmo::supervisor::evidence_server
