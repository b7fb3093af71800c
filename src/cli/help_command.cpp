/*
 * Builds the help command, whose handler looks its arguments up from the root of the command tree
 * and prints either the help text of the command it finds or a notice followed by the root's
 * usage.
 */
#include "cli/help_command.h"

#include "cli/command.h"

namespace talmo::cli {

std::unique_ptr<Command> NewHelpCommand(const std::string& program) {
  auto cmd = std::make_unique<Command>("help [command]", "Help about any command");
  cmd->handler = [](Command& self, const std::vector<std::string>& args) -> base::Result<void> {
    Command& root = self.Root();
    auto found = root.Find(args);
    if (!found) {
      // Go's %#q of a list: each topic in back quotes.
      std::string topics = "[";
      for (size_t i = 0; i < args.size(); ++i) topics += (i ? " `" : "`") + args[i] + "`";
      self.Out() << "Unknown help topic " << topics << "]\n" << root.UsageText();
      // An unknown topic is answered with text and still counts as success.
      return {};
    }
    self.Out() << found->cmd->HelpText();
    return {};
  };
  cmd->long_desc = "Help provides help for any command in the application.\n"
                   "Simply type " + program + " help [path to command] for full details.";
  return cmd;
}

}  // namespace talmo::cli
