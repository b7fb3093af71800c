/*
 * Creates a Git commit and its native proof through a coordinator opened on the current directory.
 * A run opens the repository, puts back the Git guards if a session is active, then commits under
 * a time limit and prints the commit and proof identifiers. The current and the deprecated command
 * share one builder and one handler. In test builds, static initialisers read the environment and
 * install hooks that stop the process or fail a write at a chosen step.
 */
#include "cmd/git_commit.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include "base/fs.h"
#include "base/sync.h"
#include "cmd/client_for.h"
#include "gitcommit/hooks.h"
#include "nativeproof/coordinator.h"
#include "vuz_core/workspace.h"

namespace talmo::cmd {

namespace {

// Ten minutes for the whole Commit call. The clock starts after the guards are restored, so
// opening and restoring do not use it up.
constexpr std::chrono::seconds kCommitDeadline{600};

// The order matters: the guards need the repository root that Open finds, and they must be in
// place before Git runs its hooks during the commit. A failure in either step returns before
// anything is committed.
base::Result<void> runNativeCommit(cli::Command& cmd, const std::vector<std::string>& args) {
  auto c = nativeproof::Open(".", &cmd.Out(), &cmd.Err(), CommandCoordinatorOptions(cmd));
  if (!c) return base::Fail(std::move(c).error());
  TALMO_TRY(RestoreSessionGuards(c->Repo.Root, "git commit", cmd.Err()));
  const base::Context ctx = base::Context::WithTimeout(base::Context::Background(), kCommitDeadline);
  auto outcome = c->Commit(ctx, args);
  // Tx is read only past this check, once no error is set.
  if (outcome.Err) return base::Fail(std::move(*outcome.Err));
  cmd.Out() << "certified commit " << outcome.Tx.GitOID << " with proof " << outcome.Tx.ProofRoot << "\n";
  return {};
}

std::unique_ptr<cli::Command> MakeCommit(std::string short_desc, bool deprecated) {
  auto c = std::make_unique<cli::Command>("commit [git commit arguments]", std::move(short_desc));
  // Git's options must arrive untouched: "-m msg" reaches the handler as two plain arguments
  // instead of being refused as unknown flags.
  c->disable_flag_parsing = true;
  c->leading_help = true;  // the program's help, not Git's, and in any directory
  c->handler = [deprecated](cli::Command& cmd, const std::vector<std::string>& args) {
    // Goes to the error stream, so that the output keeps only the commit's own text.
    if (deprecated) cmd.Err() << "warning: 'talmo commit' is deprecated; use 'talmo git commit'\n";
    return runNativeCommit(cmd, args);
  };
  return c;
}

#ifdef TALMO_TEST_SEAMS
// Test builds only, the one stopping seam: "TALMO_TEST_STOP_AT=write <n>" kills the program at
// its n-th durable step (counted from 1 over the whole process), and "TALMO_TEST_STOP_AT=<step>"
// at the durable step of that name (base::fs::DurableStep, the commit road's steps included), as
// a crash there would, naming the step on standard error first.
std::atomic<long> g_write_steps{0};
// Zero means that the step is chosen by name. The hook is installed only with a positive number
// here or a name below, so StopAtStep never compares against a null name.
long g_stop_at_write = 0;
const char* g_stop_at_step = nullptr;

// With "write 3" the first two calls return and the third kills the process. Counting is atomic,
// so steps on different threads get different numbers.
void StopAtStep(std::string_view step) {
  const long n = g_write_steps.fetch_add(1) + 1;
  if (g_stop_at_write > 0 ? n != g_stop_at_write : step != g_stop_at_step) return;
  // Written directly to the descriptor, because SIGKILL leaves no chance to flush a buffered
  // stream.
  const std::string line = "[talmo test] stopped at write " + std::to_string(n) + ": " + std::string(step) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  ::kill(::getpid(), SIGKILL);
}

// Runs during static initialisation, so the hook is in place before main starts.
[[maybe_unused]] const bool kStopAtStepInstalled = [] {
  const char* stop = std::getenv("TALMO_TEST_STOP_AT");
  if (stop == nullptr || *stop == '\0') return false;
  if (std::string_view(stop).starts_with("write ")) {
    // Skips the six characters of "write ". Text without digits parses as 0, and then no hook is
    // installed.
    g_stop_at_write = std::strtol(stop + 6, nullptr, 10);
    if (g_stop_at_write <= 0) return false;
  } else {
    g_stop_at_step = stop;
  }
  base::fs::SetDurableStepHook(StopAtStep);
  return true;
}();

// "TALMO_TEST_FAIL_AT=<step>=<EIO|ENOSPC|EACCES>": the first write at that step
// (base::fs::InjectedWriteFault) fails with that errno, as a full or failing disk would.
std::string g_fail_step;
int g_fail_errno = 0;
std::atomic<bool> g_failed{false};

// Returns the errno to fail with, or 0 for no fault. The name is compared first, so other steps do
// not use up the single failure; the exchange lets just one of several threads have it.
int FailAtStep(std::string_view step) {
  if (step != g_fail_step || g_failed.exchange(true)) return 0;
  return g_fail_errno;
}

// Must stay below g_fail_step: within one source file such objects are initialised in order, and
// this one assigns to that string.
[[maybe_unused]] const bool kFailAtStepInstalled = [] {
  const char* fail = std::getenv("TALMO_TEST_FAIL_AT");
  if (fail == nullptr) return false;
  const std::string_view spec(fail);
  // Splits at the last equals sign, so a step name may contain one: "a=b=EIO" gives step "a=b" and
  // EIO.
  const size_t eq = spec.rfind('=');
  if (eq == std::string_view::npos) return false;
  const std::string_view err = spec.substr(eq + 1);
  g_fail_errno = err == "EIO" ? EIO : err == "ENOSPC" ? ENOSPC : err == "EACCES" ? EACCES : 0;
  if (g_fail_errno == 0) return false;
  g_fail_step = std::string(spec.substr(0, eq));
  base::fs::SetWriteFaultHook(FailAtStep);
  return true;
}();
#endif

}  // namespace

// Does nothing without an active session. Otherwise a guard that cannot be restored is an error,
// so the calling command stops; the command name serves only the messages.
base::Result<void> RestoreSessionGuards(const std::filesystem::path& root, std::string_view command, std::ostream& err) {
  auto session = vuz_core::ActiveSessionID(root);
  if (!session) return {};
  auto restored = gitcommit::EnsureGitGuards(root);
  // Told apart from other failures because the remedy differs: the hooks path setting has to
  // change, and a writable directory would not help.
  if (!restored && restored.error().FindCode(gitcommit::kHooksPathElsewhereCode) != nullptr) {
    return base::Fail(base::Wrap("the Git guards (prepare-commit-msg, pre-push) of active session " + *session +
                                     " cannot be put where Git runs hooks (run 'talmo " + std::string(command) +
                                     "' again once core.hooksPath is put right)",
                                 std::move(restored).error()));
  }
  if (!restored) {
    return base::Fail(base::Wrap("the Git guards (prepare-commit-msg, pre-push) of active session " + *session +
                                     " are missing and could not be put back; make the repository's hooks "
                                     "directory writable and run 'talmo " + std::string(command) + "' again",
                                 std::move(restored).error()));
  }
  // True means that something had to be put back; guards already in order produce no message.
  if (*restored) {
    err << "[talmo " << command << "] the Git guards of active session " << *session
        << " were missing or changed; put them back\n";
  }
  return {};
}

nativeproof::CoordinatorOptions CommandCoordinatorOptions(cli::Command& cmd) {
  nativeproof::CoordinatorOptions opts;
  opts.client = ProofClientOptions();
  // Both tests are needed: isatty speaks only for the process's own standard error, and the
  // command may have been given another stream.
  opts.progress = &cmd.Err() == &std::cerr && ::isatty(STDERR_FILENO) == 1;
#ifdef TALMO_TEST_SEAMS
  // Test builds only: the commit road's steps are durable steps the tests stop at.
  opts.at_step = [](std::string_view step) { base::fs::DurableStep(step); };
#endif
  return opts;
}

std::unique_ptr<cli::Command> NewGitCommitCommand() {
  return MakeCommit("Create a Git commit and certify its native proof", false);
}

// Differs from the current command only in its description and the warning printed before the
// commit.
std::unique_ptr<cli::Command> NewDeprecatedCommitCommand() {
  return MakeCommit("Deprecated alias for talmo git commit", true);
}

}  // namespace talmo::cmd
