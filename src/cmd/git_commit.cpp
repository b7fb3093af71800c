#include "cmd/git_commit.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>

#include "base/sync.h"
#include "cmd/client_for.h"
#include "nativeproof/coordinator.h"

namespace talmo::cmd {

namespace {

constexpr std::chrono::seconds kCommitDeadline{600};

base::Result<void> runNativeCommit(cli::Command& cmd, const std::vector<std::string>& args) {
  auto c = nativeproof::Open(".", &cmd.Out(), &cmd.Err(), CommandCoordinatorOptions(cmd));
  if (!c) return base::Fail(std::move(c).error());
  const base::Context ctx = base::Context::WithTimeout(base::Context::Background(), kCommitDeadline);
  auto outcome = c->Commit(ctx, args);
  if (outcome.Err) return base::Fail(std::move(*outcome.Err));
  cmd.Out() << "certified commit " << outcome.Tx.GitOID << " with proof " << outcome.Tx.ProofRoot << "\n";
  return {};
}

std::unique_ptr<cli::Command> MakeCommit(std::string short_desc, bool deprecated) {
  auto c = std::make_unique<cli::Command>("commit [git commit arguments]", std::move(short_desc));
  c->disable_flag_parsing = true;
  c->leading_help = true;  // the program's help, not Git's, and in any directory
  c->handler = [deprecated](cli::Command& cmd, const std::vector<std::string>& args) {
    if (deprecated) cmd.Err() << "warning: 'talmo commit' is deprecated; use 'talmo git commit'\n";
    return runNativeCommit(cmd, args);
  };
  return c;
}

}  // namespace

nativeproof::CoordinatorOptions CommandCoordinatorOptions(cli::Command& cmd) {
  nativeproof::CoordinatorOptions opts;
  opts.client = ProofClientOptions();
  opts.progress = &cmd.Err() == &std::cerr && ::isatty(STDERR_FILENO) == 1;
#ifdef TALMO_TEST_SEAMS
  // Test builds only: the end-to-end tests stop the program at a named durable step, as a kill
  // at that instant would, and then follow what the program says.
  if (const char* stop = std::getenv("TALMO_TEST_STOP_AT"); stop != nullptr && *stop != '\0') {
    opts.at_step = [at = std::string(stop)](std::string_view step) {
      if (step == at) ::kill(::getpid(), SIGKILL);
    };
  }
#endif
  return opts;
}

std::unique_ptr<cli::Command> NewGitCommitCommand() {
  return MakeCommit("Create a Git commit and certify its native proof", false);
}

std::unique_ptr<cli::Command> NewDeprecatedCommitCommand() {
  return MakeCommit("Deprecated alias for talmo git commit", true);
}

}  // namespace talmo::cmd
