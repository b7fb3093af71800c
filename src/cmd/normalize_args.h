// Rewrites the arguments of `pty run` into the form the command parser accepts: single-dash
// long options become double-dash, and a named tool with no command gains "-- <tool>".
#pragma once

#include <string>
#include <vector>

namespace talmo::cmd {

// Any other argument list comes back as an unchanged copy; the input is never modified.
std::vector<std::string> normalizeCommandArgs(const std::vector<std::string>& args);

}  // namespace talmo::cmd
