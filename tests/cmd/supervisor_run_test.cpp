/*
 * Checks the supervisor commands at two depths. The checkpoint and pellix-argument cases call
 * saveCheckpoint, loadCheckpoint and workspacePellixArgs directly, while the `supervisor run`
 * cases go through RootHarness and judge the command by its exit code and by the text on out and
 * err. Each run gets a harness of its own, so no output carries over from one to the next.
 */
#include "cmd/supervisor_run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "cmd/supervisor_pellix.h"
#include "root_harness.h"
#include "supervisor/policy/policy.h"
#include "vuz_core/workspace.h"

namespace talmo::cmd {
namespace {

using testing::RootHarness;

TEST(SupervisorCheckpoint, SavedWholeWithOwnerOnlyModeAndReadBack) {
  base::fs::TempDir dir{"talmo-checkpoint"};
  supervisor::State s = supervisor::NewState("i", "sess", supervisor::policy::DefaultPolicy());
  s.LifecycleStatus = "aborted";
  ASSERT_TRUE(saveCheckpoint(dir.path(), s));
  s.LastFailureReason = "session ceiling exceeded";
  ASSERT_TRUE(saveCheckpoint(dir.path(), s));  // replaces the earlier one
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "checkpoint.json").c_str(), &st), 0);
  // st_mode also carries the file type; the mask leaves the permission bits, which must be read
  // and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = loadCheckpoint(dir.path());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->LastFailureReason, "session ceiling exceeded");
  // Nothing but the checkpoint is left in the directory.
  int entries = 0;
  // A temporary file left behind by either of the two saves would push the count above one.
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
  auto text = base::fs::ReadFile(dir.path() / "checkpoint.json");
  ASSERT_TRUE(text);
  EXPECT_NE(text->back(), '\n');
}

TEST(SupervisorRunCommand, OptionErrorsComeBeforeTheSession) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {{"--counter", "iteration"}, "invalid --counter format \"iteration\", expected NAME=VALUE"},
           {{"--counter", "iteration=x"}, "invalid counter value \"x\""},
           {{"--counter", "nosuch=1"}, "counter \"nosuch\" is not declared in policy"},
           {{"--error-reporting="}, "invalid --error-reporting \"\" (want off, local-only, or submit)"},
           {{"--inspect-checkpoint"}, "no active session: "},
       }) {
    RootHarness h;
    std::vector<std::string> args{"supervisor", "run"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_NE(h.Run(args), 0);
    EXPECT_NE(h.err.str().find(c.message), std::string::npos) << h.err.str();
    // Holds for --inspect-checkpoint too: that case does report the missing session, but without
    // the hint on how to start one.
    EXPECT_EQ(h.err.str().find("start one with"), std::string::npos);
  }
}

// Without `bd` the run cannot make progress: it stops with an error (not a clean exit), paused.
TEST(SupervisorRunCommand, MissingWorkGraphToolFailsTheRun) {
  RootHarness h;
  ASSERT_TRUE(vuz_core::StartSession(h.work(), "vuz", "user", "proj", nullptr));
  base::fs::TempDir emptyPath{"talmo-nopath"};
  // PATH is nothing but an empty directory, so a bd installed on the machine cannot be found.
  h.env.Set("PATH", emptyPath.path().string());
  EXPECT_NE(h.Run({"supervisor", "run", "--no-resume"}), 0);
  EXPECT_NE(h.err.str().find("supervisor run stopped: the work graph tool bd is not available; install it with: "),
            std::string::npos)
      << h.err.str();
  // The closing status line still goes to out, although the run failed and its error went to err.
  EXPECT_NE(h.out.str().find("supervisor finished: status=paused"), std::string::npos) << h.out.str();
}

TEST(SupervisorPellixArgs, HarnessSubcommandsPassUnchanged) {
  for (std::string w : {"pack", "verify", "inspect", "run"}) {
    EXPECT_EQ(workspacePellixArgs({w, "x"}), (std::vector<std::string>{w, "x"}));
  }
}

}  // namespace
}  // namespace talmo::cmd
