// The built-in `completion` command and the shell completion scripts it prints. The scripts carry
// the command tree as static tables (command words and flags per command path), so completing a
// word never runs the program.
#pragma once

#include <memory>
#include <string>

namespace talmo::cli {

class Command;

// `program` is the root command's name, used in the help texts.
std::unique_ptr<Command> NewCompletionCommand(const std::string& program);

std::string BashCompletion(Command& root);
std::string ZshCompletion(Command& root);
std::string FishCompletion(Command& root);

}  // namespace talmo::cli
