/*
 * Runs the extension update pass over real Git checkouts in a temporary home and compares its
 * report and the files it leaves. The fixture builds the repositories in steps: MakeOrigin first,
 * then Checkout for each extension, then PushNewCommit to put those checkouts one commit behind.
 * Pass writes to the captured streams, which keep growing until they are cleared. The last tests
 * call the Git helpers directly, without a repository.
 */
#include "pellix/extcmd/update_pass.h"

#include <gtest/gtest.h>

#include "ext_test_env.h"
#include "pellix/extcmd/git.h"

namespace pellix::extcmd {
namespace {

using testing::ExtTestEnv;
namespace stdfs = std::filesystem;

class UpdatePassTest : public ::testing::Test {
 protected:
  void Pass() { updateAllExtensions((t.root() / "home").string(), t.out, t.err); }

  // A bare origin with one commit holding a manifest, and a working clone to push from.
  void MakeOrigin() {
    upstream_ = t.root() / "upstream";
    t.Write(upstream_ / "extension.json", R"({"name":"e","exec":"run"})");
    t.Write(upstream_ / "run", "v1\n");
    // The files are written first because that creates the directory git runs in. The branch is
    // named so that the later push to main does not depend on Git's default.
    t.Git(upstream_, {"init", "-q", "-b", "main"});
    t.Git(upstream_, {"add", "."});
    t.Git(upstream_, {"commit", "-q", "-m", "v1"});
    origin_ = t.root() / "origin.git";
    // Git refuses a push to the branch checked out in a normal repository, so the origin is bare.
    t.Git(t.root(), {"clone", "-q", "--bare", upstream_.string(), origin_.string()});
    t.Git(upstream_, {"remote", "add", "origin", origin_.string()});
  }
  void Checkout(const std::string& name) {
    // Git runs inside the extensions directory, so it must exist before the clone.
    stdfs::create_directories(t.Global());
    t.Git(t.Global(), {"clone", "-q", origin_.string(), name});
  }
  void PushNewCommit() {
    t.Write(upstream_ / "run", "v2\n");
    t.Git(upstream_, {"commit", "-q", "-am", "v2"});
    t.Git(upstream_, {"push", "-q", "origin", "main"});
  }

  ExtTestEnv t;
  stdfs::path upstream_, origin_;
};

TEST_F(UpdatePassTest, NothingToDoPrintsNothing) {
  Pass();
  // This also creates the extensions directory, which was absent in the first pass. Neither state
  // may print even the heading.
  stdfs::create_directories(t.Global(".hidden"));
  Pass();
  EXPECT_EQ(t.out.str(), "");
  EXPECT_EQ(t.err.str(), "");
}

TEST_F(UpdatePassTest, SkipsWhatIsNoEnabledCheckout) {
  // This directory is no checkout either, so the report shows that "disabled" is the reason given
  // first.
  t.Write(t.Global("off") / "extension.json", R"({"name":"off","enabled":false})");
  Pass();
  EXPECT_EQ(t.out.str(),
            "\npellix update: updating extensions...\n"
            "  off                             skipped: disabled\n"
            "pellix update: extensions: 0 updated, 0 up-to-date, 1 skipped, 0 failed\n");
  t.Clear();
  // An "enabled" value that is not a boolean does not disable the extension; it gets as far as the
  // checkout test.
  t.Write(t.Global("copied") / "extension.json", R"({"name":"copied","enabled":"sometimes"})");
  stdfs::create_directories(t.Global("bare"));
  Pass();
  EXPECT_EQ(t.out.str(),
            "\npellix update: updating extensions...\n"
            "  bare                            skipped: no extension.json\n"
            "  copied                          skipped: not a git checkout\n"
            "  off                             skipped: disabled\n"
            "pellix update: extensions: 0 updated, 0 up-to-date, 3 skipped, 0 failed\n");
}

TEST_F(UpdatePassTest, PullsCheckoutsAndKeepsLocalChanges) {
  MakeOrigin();
  Checkout("moving");
  Checkout("steady");
  Checkout("broken");
  PushNewCommit();
  // All three were cloned at v1, so this pull leaves steady at v2 while moving and broken stay
  // behind.
  t.Git(t.Global("steady"), {"pull", "-q"});
  // Local work in the moving checkout: a changed tracked file and a new one.
  t.Write(t.Global("moving") / "extension.json", R"({"name":"e","exec":"run","local":true})");
  // The pushed commit changes only run, so neither local change overlaps with what is pulled.
  t.Write(t.Global("moving") / "notes.txt", "mine");
  t.Git(t.Global("broken"), {"remote", "set-url", "origin", (t.root() / "gone.git").string()});

  Pass();
  const std::string out = t.out.str();
  // The names are those of the directories, since each manifest says "e". Broken comes first by
  // name, so its failure must not stop the others. Git's own message is left unchecked.
  EXPECT_NE(out.find("  broken                          failed: "), std::string::npos) << out;
  EXPECT_NE(out.find("  moving                          updated\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  steady                          up-to-date\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("pellix update: extensions: 1 updated, 1 up-to-date, 0 skipped, 1 failed\n")) << out;
  EXPECT_EQ(t.Read(t.Global("moving") / "run"), "v2\n");
  EXPECT_EQ(t.Read(t.Global("moving") / "extension.json"), R"({"name":"e","exec":"run","local":true})");
  EXPECT_EQ(t.Read(t.Global("moving") / "notes.txt"), "mine");
  // Local changes must be back in the working tree, with no stash entry left behind.
  EXPECT_EQ(t.Git(t.Global("moving"), {"stash", "list"}), "");
  EXPECT_EQ(t.Read(t.Global("broken") / "run"), "v1\n");
}

TEST(GitHelpers, SummaryOfAFailure) {
  const talmo::base::Error err("exit status 1");
  EXPECT_EQ(summariseGitError("  \n", err), "exit status 1");
  // Blank lines and hints in either letter case are passed over. Blank output falls back to the
  // error's text, and output with hints alone gives its first non-blank line.
  EXPECT_EQ(summariseGitError("hint: a\nHint: b\n\nfatal: Not possible to fast-forward\n", err),
            "fatal: Not possible to fast-forward");
  EXPECT_EQ(summariseGitError("\nhint: only\nhint: hints\n", err), "hint: only");
}

TEST(GitHelpers, GitNeverPrompts) {
  talmo::testsupport::ScopedEnv env("GIT_ASKPASS", "/usr/bin/ask");
  auto vars = GitEnviron();
  // The inherited value must be replaced, not joined by a second entry, hence one count of 1 and
  // one of 0.
  EXPECT_EQ(std::count(vars.begin(), vars.end(), "GIT_ASKPASS="), 1);
  EXPECT_EQ(std::count(vars.begin(), vars.end(), "GIT_ASKPASS=/usr/bin/ask"), 0);
  EXPECT_EQ(std::count(vars.begin(), vars.end(), "GIT_TERMINAL_PROMPT=0"), 1);
  EXPECT_EQ(std::count(vars.begin(), vars.end(), "SSH_ASKPASS="), 1);
}

}  // namespace
}  // namespace pellix::extcmd
