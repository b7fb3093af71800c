// Program entry: with arguments, run the command tree; without, open the interactive shell.
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/client_for.h"
#include "cmd/execute.h"
#include "cmd/normalize_args.h"
#include "cmd/state.h"
#include "nativeproof/seed_store.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  talmo::cmd::SetProcessArgs(args);
  talmo::nativeproof::InstallCredentialSeedStore();
  talmo::cmd::InstallUserConfiguredGateways();
  if (args.empty()) {
    // The shell path reads no configuration and sets up no logging.
    if (auto r = talmo::cmd::RunInteractiveShell(); !r) {
      std::fprintf(stderr, "Error launching TALMO shell: %s\n", r.error().Text().c_str());
      return 1;
    }
    return 0;
  }
  return talmo::cmd::ExecuteWithArgs(talmo::cmd::normalizeCommandArgs(args));
}
