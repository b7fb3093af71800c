/*
 * Checks the start-up step that gets the `bd` tool and a project's store ready before a command
 * runs, and the rule that lets some commands skip it. Fake programs stand first on PATH inside a
 * temporary Git work tree, and the record of their calls shows what was run. Most tests hand over
 * the process arguments and then call the step directly, in that order, because it reads them; two
 * run a completion command through the whole root. A missing or failing tool must lead to a
 * warning in the log, never to a failed command.
 */
#include "cmd/beads_bootstrap.h"

#include <gtest/gtest.h>

#include "root_harness.h"
#include "support/fake_exec.h"

namespace talmo::cmd {
namespace {

using testing::RootHarness;

TEST(BeadsHousekeepingExemptTest, Table) {
  struct Case {
    std::vector<std::string> words;  // the command that runs
    std::vector<std::string> raw;    // the process arguments
    bool exempt;
  };
  // The same words can go either way by the raw arguments: "project list" is exempt with -h, but
  // not with "-help" or with "version" after "--". A flag's value does not count as a command
  // either, so "hook install --server-url claude-code" is not taken for the exempt hook. With no
  // words and no arguments nothing is exempt.
  const Case cases[] = {
      {{"version"}, {"--verbose", "version"}, true},
      {{"help"}, {"help", "project"}, true},
      {{"auth", "login"}, {"--log-level", "info", "auth", "login"}, true},
      {{"auth", "status"}, {"auth", "status", "--json"}, true},
      {{"project", "list"}, {"project", "list", "-h"}, true},
      {{"beads"}, {"beads", "--help", "list"}, true},  // a pass-through hands "--help" on
      {{"pty", "run"}, {"pty", "run", "--", "claude", "--help"}, true},
      {{"hook", "claude-code"}, {"--log-level", "info", "hook", "claude-code"}, true},
      {{"hook", "claude-code"}, {"hook", "--fail-open", "claude-code"}, true},
      {{"git-credential", "get"}, {"--verbose", "git-credential", "get"}, true},
      {{"git-credential", "store"}, {"git-credential", "store"}, true},
      {{"completion", "bash"}, {"--config", "x.yaml", "completion", "bash"}, true},
      {{"supervisor", "pellix"}, {"supervisor", "pellix", "-p", "hi"}, true},
      {{"supervisor"}, {"supervisor"}, true},
      {{"supervisor", "run"}, {"supervisor", "run"}, false},
      {{"hook", "install"}, {"hook", "install"}, false},
      {{"hook", "install"}, {"hook", "install", "--server-url", "claude-code"}, false},
      {{"pty", "detect"}, {"pty", "detect"}, false},
      {{"auth", "logout"}, {"auth", "logout"}, false},
      {{"project", "list"}, {"project", "list"}, false},
      {{"project", "list"}, {"project", "list", "--", "version"}, false},
      {{"project", "list"}, {"-help"}, false},
      {{}, {}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(beadsHousekeepingExempt(c.words, c.raw), c.exempt) << ::testing::PrintToString(c.raw);
}

// The initialiser decides on the command the framework parsed, wherever the flags stand.
TEST(EnsureBeadsAtStartupTest, SkipFollowsTheParsedCommand) {
  struct Case {
    std::vector<std::string> raw;
    std::vector<std::string> words;
    bool runs;
  };
  // In the first three cases a global or local flag stands before or between the command words, so
  // a reader that looked just at the first arguments would miss the exempt command. The last has
  // the same shape and must still run the tool.
  const Case cases[] = {
      {{"--log-level", "info", "hook", "claude-code"}, {"hook", "claude-code"}, false},
      {{"hook", "--fail-open", "claude-code"}, {"hook", "claude-code"}, false},
      {{"--verbose", "git-credential", "get"}, {"git-credential"}, false},
      {{"--verbose", "project", "list"}, {"project", "list"}, true},
  };
  for (const Case& c : cases) {
    // Every case gets its own fakes and home, so neither a recorded call nor a store from one case
    // can affect the next.
    testsupport::FakeExecDir fakes;
    fakes.Add("bd");
    RootHarness h;
    h.env.Set("PATH", fakes.PathValue());
    // Runs after PATH was replaced, so the new value must still lead to the real `git`. Without a
    // work tree the step would have no project store to prepare and the last case could not see a
    // call.
    ASSERT_EQ(std::system("git init -q . >/dev/null 2>&1"), 0);
    auto root = NewRootCommand();
    cli::Command* cmd = root.get();
    // Walks from the root to the command the framework would have parsed, one word at a time.
    for (const auto& w : c.words) cmd = cmd->FindChild(w);
    ASSERT_NE(cmd, nullptr);
    SetProcessArgs(c.raw);
    ensureBeadsAtStartup(cmd);
    // Asks just whether `bd` ran at all; the exact calls are checked by the fixture tests below.
    EXPECT_EQ(!fakes.Calls().empty(), c.runs) << ::testing::PrintToString(c.raw);
  }
}

// A temporary home with fake `npm` (and optionally `bd`) first on PATH, the working directory a
// fresh Git work tree so that preparing the project store runs the tool.
struct BootstrapFixture {
  RootHarness h;
  testsupport::FakeExecDir fakes;

  // `with_bd` decides whether the tool is on PATH from the start. Without it, the tool can appear
  // only when the fake `npm` copies the template to the name `bd`.
  explicit BootstrapFixture(bool with_bd) {
    testsupport::FakeProgram npm;
    // The fake install puts a fake `bd` in place, as a real one would.
    npm.script = "cp " + testsupport::ShellQuote((fakes.dir() / ".bd-template").string()) + " " +
                 testsupport::ShellQuote((fakes.dir() / "bd").string());
    fakes.Add("npm", npm);
    fakes.Add(".bd-template");
    if (with_bd) fakes.Add("bd");
    h.env.Set("PATH", fakes.PathValue());
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed `git
    // init` is noted here and the test goes on.
    EXPECT_EQ(std::system("git init -q . >/dev/null 2>&1"), 0);
  }
  // Passes no parsed command, so whether the step is skipped must follow from the process
  // arguments alone.
  void Run(std::vector<std::string> args) {
    SetProcessArgs(std::move(args));
    ensureBeadsAtStartup(nullptr);
  }
  // Flattens each call to its name followed by its arguments. A `bd` that was copied from the
  // template is recorded under the template's name, so that name is mapped back.
  std::vector<std::vector<std::string>> Calls() {
    std::vector<std::vector<std::string>> out;
    for (auto& c : fakes.Calls()) {
      std::vector<std::string> v = {c.name == ".bd-template" ? "bd" : c.name};
      v.insert(v.end(), c.args.begin(), c.args.end());
      out.push_back(v);
    }
    return out;
  }
};

using Calls = std::vector<std::vector<std::string>>;

TEST(EnsureBeadsAtStartupTest, MissingToolIsNotInstalledWithoutOptIn) {
  BootstrapFixture f(/*with_bd=*/false);
  f.Run({"project", "list"});
  // `npm` is on PATH and would work, so an empty list shows that the install was held back for
  // want of consent, not for want of the means.
  EXPECT_EQ(f.Calls(), Calls{});
  std::string log = f.h.Log();
  EXPECT_NE(log.find("beads (bd) unavailable; continuing without backlog integration: "),
            std::string::npos);
  // The warning has to tell the user how to go on: the variable that opts in, and the command to
  // install by hand.
  EXPECT_NE(log.find("TALMO_BEADS_AUTO_INSTALL=true"), std::string::npos);
  EXPECT_NE(log.find("npm install -g @beads/bd (or: brew install beads) (project page: the homepage "
                     "that `npm view @beads/bd homepage` prints)"),
            std::string::npos)
      << log;
  // The advice must not suggest piping a download into a shell.
  EXPECT_EQ(log.find("curl"), std::string::npos);
  EXPECT_EQ(log.find("| bash"), std::string::npos);
}

TEST(EnsureBeadsAtStartupTest, OptInByEnvironmentOrConfigFileInstallsThenPreparesProject) {
  // The order is part of the check: the tool is installed first, then the store is made, then the
  // setup runs on it.
  const Calls installed_and_prepared = {
      {"npm", "install", "-g", "@beads/bd"}, {"bd", "init"}, {"bd", "setup", "codex"}};
  {
    BootstrapFixture f(false);
    // The blocks each build their own fixture, so the variable, the configuration file and the
    // installed tool of one do not reach the next.
    f.h.env.Set("TALMO_BEADS_AUTO_INSTALL", "true");
    f.Run({"project", "list"});
    EXPECT_EQ(f.Calls(), installed_and_prepared);
    // A successful install and setup leave no line in the log.
    EXPECT_EQ(f.h.Log(), "");
  }
  {
    BootstrapFixture f(false);
    // No variable is set here, so the file in the home directory is what gives consent.
    f.h.Write(f.h.home() / ".talmo.yaml", "beads:\n  auto_install: true\n");
    f.Run({"project", "list"});
    EXPECT_EQ(f.Calls(), installed_and_prepared);
  }
  {
    BootstrapFixture f(false);  // the environment says no: the file is not consulted
    f.h.Write(f.h.home() / ".talmo.yaml", "beads:\n  auto_install: true\n");
    f.h.env.Set("TALMO_BEADS_AUTO_INSTALL", "false");
    f.Run({"project", "list"});
    EXPECT_EQ(f.Calls(), Calls{});
  }
  {
    BootstrapFixture f(false);  // a project's .env cannot opt in
    f.h.Write(f.h.work() / ".env", "TALMO_BEADS_AUTO_INSTALL=true\n");
    ASSERT_EQ(f.h.Run({"completion", "bash"}), 0);
    EXPECT_EQ(f.Calls(), Calls{});
    f.h.env.Unset("TALMO_BEADS_AUTO_INSTALL");
  }
}

TEST(EnsureBeadsAtStartupTest, PresentToolPreparesProjectOnceAndFailuresOnlyWarn) {
  // No opt-in is set: consent is needed for installing, not for using a tool that is already
  // there.
  BootstrapFixture f(/*with_bd=*/true);
  f.Run({"project", "list"});
  EXPECT_EQ(f.Calls(), (Calls{{"bd", "init"}, {"bd", "setup", "codex"}}));

  // The store now exists (a real bd would have made it): nothing runs.
  std::filesystem::create_directories(f.h.work() / ".talmo" / "beads");
  // Drops the calls of the first run, so that the next check sees the second run alone.
  f.fakes.ClearCalls();
  f.Run({"project", "list"});
  EXPECT_EQ(f.Calls(), Calls{});

  // Removing the store makes the step try again, this time with a `bd` that exits with 3 and
  // writes "boom" to stderr.
  std::filesystem::remove_all(f.h.work() / ".talmo");
  f.fakes.Add("bd", 3, "", "boom\n");
  f.fakes.ClearCalls();
  f.Run({"project", "list"});
  // `setup` does not follow a failed `init`. The warning carries both the exit status and what the
  // tool wrote to stderr.
  EXPECT_EQ(f.Calls(), (Calls{{"bd", "init"}}));
  EXPECT_NE(f.h.Log().find("could not initialize project beads state; continuing: bd init: exit status 3: boom"),
            std::string::npos)
      << f.h.Log();
}

// In a subdirectory of the repository the store is the repository's, at its root.
TEST(EnsureBeadsAtStartupTest, StoreAtTheRepositoryRootFromASubdirectory) {
  BootstrapFixture f(/*with_bd=*/true);
  std::filesystem::create_directories(f.h.work() / ".talmo" / "beads");  // the root's store exists
  std::filesystem::create_directories(f.h.work() / "src" / "deep");
  // Two levels below the root. A step that looked for the store in the working directory would
  // find none here and call `bd init`.
  f.h.env.Chdir(f.h.work() / "src" / "deep");
  f.Run({"project", "list"});
  EXPECT_EQ(f.Calls(), Calls{});
  EXPECT_FALSE(std::filesystem::exists(f.h.work() / "src" / "deep" / ".talmo"));

  std::filesystem::remove_all(f.h.work() / ".talmo");
  f.fakes.Add("bd", testsupport::FakeProgram{.script = "echo \"$PWD $BEADS_DIR\" >&2"});
  f.fakes.ClearCalls();
  f.Run({"project", "list"});
  // With the root's store gone the step runs again from the same subdirectory, so the silence
  // before was due to that store and not to the place.
  EXPECT_EQ(f.Calls(), (Calls{{"bd", "init"}, {"bd", "setup", "codex"}}));
}

TEST(EnsureBeadsAtStartupTest, ExemptInvocationsTouchNothing) {
  // The tool is present, installing is allowed and the project has no store, so nothing but the
  // exemption can keep the calls away. They add up over the loop, and one check at the end covers
  // every command.
  BootstrapFixture f(true);
  f.h.env.Set("TALMO_BEADS_AUTO_INSTALL", "true");
  for (auto args : std::vector<std::vector<std::string>>{
           {"version"}, {"help"}, {"auth", "login"}, {"auth", "status"}, {"project", "list", "-h"},
           {"hook", "claude-code"}, {"git-credential", "get"}, {"completion", "bash"},
           {"pty", "run", "--", "claude"}})
    f.Run(args);
  EXPECT_EQ(f.Calls(), Calls{});
}

// A completion script sourced by the shell is the whole output: the repository it runs in is left
// as it was and no warning joins the script.
TEST(EnsureBeadsAtStartupTest, CompletionRunLeavesRepositoryAlone) {
  BootstrapFixture f(/*with_bd=*/true);
  // This `bd` writes to stderr, so a run of it would show in the recorded calls and could also
  // spoil the shell's output.
  f.fakes.Add("bd", 0, "", "bd says hello\n");
  ASSERT_EQ(f.h.Run({"completion", "bash"}), 0);
  EXPECT_EQ(f.Calls(), Calls{});
  EXPECT_EQ(f.h.Log(), "");
  EXPECT_EQ(f.h.err.str(), "");
  // Guards against passing on an empty result: the script itself must have been printed.
  EXPECT_NE(f.h.out.str().find("complete"), std::string::npos);
}

}  // namespace
}  // namespace talmo::cmd
