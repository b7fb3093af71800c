// The git_read allow-list against argument lists that would write, run programs or reconfigure git.
#include "supervisor/evidence_server/git_read.h"

#include <gtest/gtest.h>


namespace talmo::supervisor::evidence_server {
namespace {

// Runs two tables of git subcommands and argument lists through refuseGitRead, which gives back a
// message when it refuses a call and an empty optional when it lets the call pass. The tables hold
// the rule from both sides: many refused rows have a close neighbour that must pass, so matching
// that becomes too loose or too strict fails one of the tests. For example, "--text" is refused
// for cat-file but passes for log and blame. Each row is checked by itself, so the order of rows
// does not matter.
struct Case {
  std::string subcommand;
  std::vector<std::string> args;
};

TEST(GitReadTest, RefusesDangerousArgumentLists) {
  // Git accepts shortened long options, so "--out=" and "--ext" must be refused like "--output="
  // and "--ext-diff". Options placed in the subcommand slot, an empty subcommand and the
  // upper-case "LOG" are refused too.
  const std::vector<Case> refused = {
      {"push", {}},
      {"commit", {"-m", "x"}},
      {"config", {"core.pager", "sh"}},
      {"checkout", {"."}},
      {"gc", {}},
      {"submodule", {"update"}},
      {"-c", {"core.pager=sh -c id", "log"}},
      {"--exec-path=/tmp", {"log"}},
      {"--git-dir=/tmp/x", {"log"}},
      {"-C", {"/", "log"}},
      {"", {}},
      {"LOG", {}},
      {"log", {"-c"}},
      {"log", {"--exec-path=/tmp"}},
      {"log", {"--exec-path"}},
      {"diff", {"--output=/tmp/pwned"}},
      {"log", {"-p", "--output", "/tmp/pwned"}},
      {"show", {"--out=/tmp/pwned"}},
      {"diff", {"--ext-diff"}},
      {"log", {"--ext"}},
      {"cat-file", {"--textconv", "HEAD:a"}},
      {"cat-file", {"--filters", "HEAD:a"}},
      // cat-file has no --text or --filter of its own: Git reads them as --textconv and --filters.
      {"cat-file", {"--text", "HEAD:a"}},
      {"cat-file", {"--filter", "HEAD:a"}},
      {"status", {"--ignore-submodules=none"}},
      {"diff", {"--ignore-submodules", "HEAD"}},
      {"status", {"--ignore-sub=untracked"}},
      {"ls-files", {"--recurse-submodules"}},
      {"ls-files", {"--recurse"}},
      {"log", {"-p", "--submodule=diff"}},
      {"show", {"--submod=log", "HEAD"}},
      {"branch", {"new-branch"}},
      {"branch", {"-d", "main"}},
      {"branch", {"-D", "main"}},
      {"branch", {"-m", "a", "b"}},
      {"branch", {"--set-upstream-to=origin/x"}},
      {"branch", {"-f", "main", "HEAD~1"}},
      {"branch", {"--edit-description"}},
      {"branch", {"-c", "a", "b"}},
      {"tag", {"v1"}},
      {"tag", {"-d", "v1"}},
      {"tag", {"-a", "v1", "-m", "x"}},
      {"tag", {"-f", "v1"}},
      {"tag", {"-v", "v1"}},
  };
  for (const Case& c : refused) {
    std::string shown = c.subcommand;
    for (const auto& a : c.args) shown += " " + a;
    // EXPECT lets the loop go on after a failure, so one run reports every wrong row, labelled
    // like "tag -d v1".
    EXPECT_TRUE(refuseGitRead(c.subcommand, c.args).has_value()) << shown;
  }
  // The exact texts differ by cause: the first names the subcommand, the second the offending
  // argument.
  EXPECT_EQ(*refuseGitRead("push", {}), "git_read excludes write commands: push");
  EXPECT_EQ(*refuseGitRead("log", {"-c"}), "git_read refuses argument: -c");
}

TEST(GitReadTest, AllowsReadsAndListings) {
  const std::vector<Case> allowed = {
      {"log", {"-n", "1", "--oneline"}},
      {"log", {"-p", "--text", "--filter=blob:none", "--output-indicator-new=+"}},
      // Only begins like a refused option, and is no abbreviation of one: Git rejects it itself.
      {"log", {"--exec-path]"}},
      {"show", {"HEAD"}},
      {"diff", {"--stat", "HEAD~1"}},
      {"status", {"--porcelain"}},
      {"status", {"--ignored"}},
      {"diff", {"--ignore-space-change", "--summary"}},
      {"blame", {"a.txt"}},
      {"blame", {"--text", "a.txt"}},
      {"rev-parse", {"HEAD"}},
      {"ls-files", {}},
      {"ls-tree", {"-r", "HEAD"}},
      {"cat-file", {"-p", "HEAD"}},
      {"branch", {}},
      {"branch", {"-a", "-vv"}},
      {"branch", {"--list", "feat/*"}},
      {"branch", {"--contains", "HEAD", "-r"}},
      {"branch", {"--show-current"}},
      {"tag", {}},
      {"tag", {"-l", "v1.*"}},
      {"tag", {"-n5", "--sort=-v:refname"}},
      {"tag", {"--points-at", "HEAD"}},
  };
  for (const Case& c : allowed) {
    std::string shown = c.subcommand;
    for (const auto& a : c.args) shown += " " + a;
    // Kept in a variable so that a failing row can also print the refusal message.
    auto r = refuseGitRead(c.subcommand, c.args);
    EXPECT_FALSE(r.has_value()) << shown << ": " << r.value_or("");
  }
}

}  // namespace
}  // namespace talmo::supervisor::evidence_server
