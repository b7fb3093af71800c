// The harness's modes and hooks that sit above its command-line package. The command tree and
// every in-process launch of the harness (the shell's pane) install them through this one call.
#pragma once

namespace talmo::cmd {

// Fills the harness run hooks: "ext" and "update", print and JSON modes, the interactive mode
// with its seams, RPC and swarm-child modes, and the bot run setup. Safe to call more than once.
void InstallPellixHarness();

}  // namespace talmo::cmd
