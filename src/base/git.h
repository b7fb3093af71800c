// Git run to read a repository. Every read of a repository (evidence, commit capture, status,
// attribution) goes through here, so the repository's own configuration can start no program
// (fsmonitor, external diff, textconv, clean filters, pager, signature programs) and the bytes a
// reader parses or binds do not depend on the user's diff, colour or prefix settings.
// The user's own `git` passed through, and commit and push (whose hooks are wanted), do not.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/proc.h"
#include "base/sync.h"

namespace talmo::base::git {

// The global options every read starts with, before the subcommand: "--no-replace-objects" and
// the "-c" settings that switch off program-running settings and pin output settings to Git's
// defaults. A command-line setting outranks every configuration file.
const std::vector<std::string>& ReadSettings();

// The environment of a read: ours without the variables that start programs or shape the output
// (GIT_EXTERNAL_DIFF, GIT_PAGER, GIT_DIFF_OPTS), plus GIT_OPTIONAL_LOCKS=0 (no index refresh
// written by a read) and GIT_TERMINAL_PROMPT=0 (a read never waits on a prompt).
std::vector<std::string> ReadEnv();

// The command `git <args>` (args[0] is the subcommand) as a read in `dir`: ReadSettings() first,
// then the subcommand, then "--no-ext-diff --no-textconv --no-color" for the commands that diff
// (only "--no-textconv" for blame), then "--ignore-submodules=dirty" for them and status (no Git
// runs inside a submodule, whose own configuration none of these settings reach), then the rest
// of `args`. For the commands that look at the
// work tree, every clean, smudge and process filter the configuration names is blanked; finding
// them runs "git config" once, and a failure of that run (or a filter name a "-c" setting cannot
// carry) fails the read. The caller may change how output is captured before running it.
Result<proc::Command> ReadCommand(const Context& ctx, const std::filesystem::path& dir,
                                  const std::vector<std::string>& args);

// ReadCommand run to completion, reported as proc::Run reports (with `partial` likewise).
Result<proc::Output> Read(const Context& ctx, const std::filesystem::path& dir, const std::vector<std::string>& args,
                          proc::Output* partial = nullptr);

// The error of a failed Git run with Git's own complaint (its standard error, trimmed) after it,
// when it gave one: "exit status 128: fatal: not a git repository ...".
Error WithComplaint(Error err, std::string_view stderrText);

// A read's standard output. A failure carries Git's own complaint (its standard error, trimmed)
// after the run error when it gave one: "exit status 128: fatal: not a git repository ...".
Result<std::string> ReadOutput(const Context& ctx, const std::filesystem::path& dir,
                               const std::vector<std::string>& args);

// The work tree's top level of the repository holding `dir` (`git rev-parse --show-toplevel`),
// exactly as Git prints it with only its final line feed removed: a directory whose name ends in a
// blank or a line feed is that directory, not another. Fails as ReadOutput does, and for an empty
// answer.
Result<std::string> TopLevel(const Context& ctx, const std::filesystem::path& dir);

// Adds ".talmo/" to info/exclude of the common Git directory of the repository at `root` unless a
// line already says so, writing through no link. Every failure is ignored (no Git, no repository,
// an unwritable file): the exclusion only spares a habitual `git add -A` the program's local files.
void EnsureTalmoExcluded(const std::filesystem::path& root);

}  // namespace talmo::base::git
