#include "cmd/root.h"
#include "cmd/version.h"
#include "cmd/vuz.h"

namespace talmo::cmd {

// One line per command family; each family's file provides its constructor.
void AttachCommandFamilies(cli::Command& root) {
  root.AddCommand(NewVersionCommand());
  VuzCommand(root);
}

}  // namespace talmo::cmd
