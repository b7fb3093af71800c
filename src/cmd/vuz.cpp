/*
 * Supplies the parent command that the VUZ families hang their subcommands on; looking it up
 * before adding keeps one shared group, whichever family asks first.
 */
#include "cmd/vuz.h"

namespace talmo::cmd {

std::unique_ptr<cli::Command> NewVuzCommand() {
  return std::make_unique<cli::Command>(
      "vuz", "Manage VUZ nodes and operations",
      "Manage VUZ (Deterministic Validation Environment) nodes including browser VUZ "
      "registration, listing, and status checks.");
}

cli::Command& VuzCommand(cli::Command& root) {
  if (cli::Command* existing = root.FindChild("vuz")) return *existing;
  return root.AddCommand(NewVuzCommand());
}

}  // namespace talmo::cmd
