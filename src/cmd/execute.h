// Running the command tree and the program itself: Execute/ExecuteWithArgs for main,
// ExecuteWithOutputAt for the shell's command runner, RunInteractiveShell for the no-argument path.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "cli/command.h"

namespace talmo::cmd {

// Runs `root` with the arguments it holds. On failure the framework has written the error line and
// the usage to standard error; the message is written again, with a line break, to standard
// output and the result is exit status 1; a handler's quiet exit (cli::QuietExit) adds nothing
// and gives its own status. Success is 0.
int ExecuteCommand(cli::Command& root);

// Execute on the process's root command; returns the exit status for main.
int Execute();
// Sets `args` as the root's arguments and executes.
int ExecuteWithArgs(std::vector<std::string> args);

// Runs the program's own executable with exactly `args` in `dir` (environment inherited, no
// standard input) and collects standard output and error interleaved into `*output`, with every
// trailing "\r" and "\n" removed. The error is the exit error (carrying the status) when it ran
// and failed, the start error, or the context's error when `ctx` ended first: the child's process
// group is then interrupted (SIGINT) and killed kChildStopGrace later. `*output` is filled in
// every case.
base::Result<void> ExecuteWithOutputAt(const base::Context& ctx, const std::vector<std::string>& args,
                                       const std::string& dir, std::string* output);
// The same with an explicit executable.
base::Result<void> RunExecutableWithOutputAt(const base::Context& ctx, const std::filesystem::path& exe,
                                             const std::vector<std::string>& args,
                                             const std::string& dir, std::string* output);
// Room for an interrupted child to stop what it runs: longer than the supervisor's own grace for
// its agents, so that none outlives it.
inline constexpr std::chrono::seconds kChildStopGrace{3};

// The full-screen shell on the process's terminal: the network selection screen, then the shell
// model. Fails at once without a terminal on standard input and output; returns the run's error.
base::Result<void> RunInteractiveShell();

}  // namespace talmo::cmd
