// The built-in `help [command]` command: prints the help of the command its arguments name.
#pragma once

#include <memory>
#include <string>

namespace talmo::cli {

class Command;

// `program` is the root command's name, used in the long help text.
std::unique_ptr<Command> NewHelpCommand(const std::string& program);

}  // namespace talmo::cli
