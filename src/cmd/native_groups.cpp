/*
 * Builds three command groups that have no handler of their own and fetches them from a root, so
 * the first caller creates a group and later callers extend the same one.
 */
#include "cmd/native_groups.h"

namespace talmo::cmd {

namespace {

// The lookup name must equal the name `make` gives its command, or each call would attach another
// group.
cli::Command& Attach(cli::Command& root, const char* name, std::unique_ptr<cli::Command> (*make)()) {
  if (cli::Command* existing = root.FindChild(name)) return *existing;
  return root.AddCommand(make());
}

}  // namespace

std::unique_ptr<cli::Command> NewGitCommand() {
  return std::make_unique<cli::Command>("git", "Finality-gated native Git workflow");
}

std::unique_ptr<cli::Command> NewProofCommand() {
  return std::make_unique<cli::Command>("proof", "Inspect and share native proofs");
}

std::unique_ptr<cli::Command> NewKeysCommand() {
  return std::make_unique<cli::Command>("keys", "Manage native proof public keys");
}

cli::Command& GitCommand(cli::Command& root) { return Attach(root, "git", NewGitCommand); }
cli::Command& ProofCommand(cli::Command& root) { return Attach(root, "proof", NewProofCommand); }
cli::Command& KeysCommand(cli::Command& root) { return Attach(root, "keys", NewKeysCommand); }

}  // namespace talmo::cmd
