/*
 * Runs the bead operations against fake executables and checks three things: the command line that
 * was started, the value or error text that came back, and the raw output handed to the caller.
 * The fixture points PATH at a directory of fakes and supplies a temporary project root; a test
 * installs a fake, calls an operation, then reads the recorded calls. Recorded calls add up within
 * a test, so one that checks several operations separately clears them in between. Ready, Show,
 * Claim, Close, Create and EnsureProject share one error form, the sub-command, then the exit
 * status, then the tool's trimmed stderr.
 */
#include "beads/beads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>

#include "base/fs.h"
#include "base/git.h"
#include "support/fake_exec.h"
#include "support/scoped_env.h"

namespace talmo::beads {
namespace {

using testsupport::FakeCall;
using testsupport::FakeExecDir;
using testsupport::FakeProgram;
using testsupport::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using Args = std::vector<std::string>;

// Drops the value but keeps the error, so that Show and Create fit the same std::function type as
// Claim, Unclaim and Close in one case table.
template <typename T>
base::Result<void> Void(const base::Result<T>& r) {
  if (!r) return base::Fail(r.error());
  return {};
}

// A project root and a PATH holding only the fakes (so the machine's own npm, git or bd are never
// found); an inherited BEADS_DIR points elsewhere to show it is replaced.
class BeadsTest : public ::testing::Test {
 protected:
  // path_ is built from fakes_, so fakes_ has to be declared above it: members are initialised in
  // declaration order, whatever the order written here. They are destroyed in reverse, so both
  // environment guards go before the directories do.
  BeadsTest()
      : path_("PATH", fakes_.PathValue("")), beads_dir_("BEADS_DIR", "/elsewhere/beads") {}

  const stdfs::path& root() const { return root_.path(); }
  std::vector<FakeCall> BdCalls() const { return fakes_.Calls("bd"); }
  // Gives just the argument lists, in the order the calls were recorded, without the program name.
  std::vector<Args> BdArgs() const {
    std::vector<Args> out;
    for (const FakeCall& c : BdCalls()) out.push_back(c.args);
    return out;
  }
  // A bd that answers per sub-command: `answers` is a /bin/sh case body.
  void BdScript(const std::string& case_body) {
    // A sub-command with no branch in the body falls through the case and succeeds. Some tests
    // rely on that: the EnsureProject ones script just one of init and setup.
    fakes_.Add("bd", FakeProgram{.script = "case \"$1\" in\n" + case_body + "\nesac"});
  }

  base::Context ctx_ = base::Context::Background();
  FakeExecDir fakes_;
  base::fs::TempDir root_{"beads-root"};
  ScopedEnv path_;
  ScopedEnv beads_dir_;
};

TEST_F(BeadsTest, RunPassesArgsDirAndStoreEnv) {
  // The script's output comes before stdout_text, which is why the store line is expected ahead of
  // "out".
  fakes_.Add("bd", FakeProgram{.exit_status = 0,
                               .stdout_text = "out\n",
                               .stderr_text = "err\n",
                               .script = "printf 'store=%s\\n' \"$BEADS_DIR\""});
  RunOutput out;
  // "a b" must arrive as one argument, which shows that no shell splits the command line on the
  // way.
  auto res = beads::Run(ctx_, root(), {"list", "--json", "a b"}, &out);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->exit_code, 0);
  EXPECT_EQ(res->stdout_text, "store=" + (root() / ".talmo" / "beads").string() + "\nout\n");
  EXPECT_EQ(res->stderr_text, "err\n");
  EXPECT_EQ(out.stdout_text, res->stdout_text);
  ASSERT_EQ(BdCalls().size(), 1u);
  EXPECT_EQ(BdCalls()[0].args, (Args{"list", "--json", "a b"}));
  // Both sides are resolved first, because a temporary directory can be reached through a symbolic
  // link and the two spellings would then differ.
  EXPECT_EQ(stdfs::canonical(BdCalls()[0].cwd), stdfs::canonical(root()));

  auto cmd = Command(ctx_, root(), {"x"});
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->argv, (Args{(fakes_.dir() / "bd").string(), "x"}));
  EXPECT_EQ(cmd->dir, root());
  ASSERT_TRUE(cmd->env);
  // The inherited value has to be replaced, not joined by a second entry. With two BEADS_DIR
  // entries, which one the child sees would depend on how it reads its environment.
  EXPECT_EQ(std::count_if(cmd->env->begin(), cmd->env->end(),
                          [](const std::string& kv) { return kv.starts_with("BEADS_DIR="); }),
            1);
}

TEST_F(BeadsTest, RelativeRootStillGivesTheChildItsStore) {
  fakes_.Add("bd", FakeProgram{.script = "printf '%s' \"$BEADS_DIR\""});
  // With a null buffer getcwd allocates the string itself, hence the free below.
  char* old_cwd = ::getcwd(nullptr, 0);
  ASSERT_EQ(::chdir(root().parent_path().c_str()), 0);
  // The child starts inside the root, so a relative store path would be resolved from there and
  // name the root twice, as in proj/proj/.talmo/beads. Run therefore has to pass an absolute path.
  auto res = beads::Run(ctx_, root().filename(), {"ready"});
  // The working directory belongs to the whole process. It is put back before the result is
  // checked, since a failed ASSERT returns at once and would leave later tests in the wrong place.
  ASSERT_EQ(::chdir(old_cwd), 0);
  std::free(old_cwd);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->stdout_text, (root() / ".talmo" / "beads").string());
  // Dir itself keeps a relative root relative; making it absolute is left to the code that starts
  // the child.
  EXPECT_EQ(Dir("proj"), stdfs::path("proj/.talmo/beads"));
}

TEST_F(BeadsTest, RunReportsExitStatusAndMissingTool) {
  // A failing run still fills the caller's RunOutput. That is the way to get at the partial
  // output, because the returned result then carries just the error.
  fakes_.Add("bd", 3, "partial", "bad thing\n");
  RunOutput out;
  auto res = beads::Run(ctx_, root(), {"ready"}, &out);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "exit status 3");
  EXPECT_EQ(out.exit_code, 3);
  EXPECT_EQ(out.stdout_text, "partial");
  EXPECT_EQ(out.stderr_text, "bad thing\n");

  fakes_.Remove("bd");
  EXPECT_FALSE(Resolve());
  EXPECT_FALSE(Command(ctx_, root(), {"ready"}));
  // A stale value is planted here to show that Run overwrites it with -1 when no process could be
  // started.
  out.exit_code = 7;
  res = beads::Run(ctx_, root(), {"ready"}, &out);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(base::ErrorKind::kNotFound)) << res.error().Text();
  EXPECT_EQ(out.exit_code, -1);
  auto ready = Ready(ctx_, root(), {});
  ASSERT_FALSE(ready);
  EXPECT_THAT(ready.error().Text(), StartsWith("bd ready: "));
}

// Only a `bd` that cannot be found or started counts as unavailable; a run that failed, or a
// project root that is gone, does not.
TEST_F(BeadsTest, UnavailableToolIsToldFromAFailedRun) {
  // Two setups write straight to this path, to produce a bd that is found on PATH but cannot be
  // started.
  const stdfs::path bd = fakes_.dir() / "bd";
  // The rows share one fake directory and run in order, each setup replacing the bd left by the
  // row before. For the missing interpreter the system reports "no such file" although bd exists.
  // A missing working directory can give that same error, so the last row checks that it is not
  // blamed on the tool.
  struct Case {
    const char* name;
    std::function<void()> setup;
    stdfs::path root;
    bool unavailable;
  } cases[] = {
      {"missing", [&] { fakes_.Remove("bd"); }, root(), true},
      {"interpreter missing", [&] { base::fs::WriteFile(bd, "#!/nonexistent/interpreter\n", 0755, true).value(); },
       root(), true},
      {"not a program", [&] { base::fs::WriteFile(bd, std::string(64, '\0'), 0755, true).value(); },
       root(), true},
      {"exits non-zero", [&] { fakes_.Add("bd", 1, "", "database locked\n"); }, root(), false},
      {"root gone", [&] { fakes_.Add("bd", 0); }, root() / "gone", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    auto ready = Ready(ctx_, c.root, {});
    ASSERT_FALSE(ready);
    EXPECT_EQ(Unavailable(ready.error()), c.unavailable) << ready.error().Text();
    // The text has the same opening in both groups, so callers have to ask Unavailable and not
    // compare messages.
    EXPECT_THAT(ready.error().Text(), StartsWith("bd ready: "));
  }
}

// A tool ended by a signal from elsewhere (a crash, an outside kill) has no exit status: -1 with
// the signal error, not 128+n, which would pass for a real exit code.
TEST_F(BeadsTest, ToolEndedBySignalReportsMinusOne) {
  for (const char* sig : {"KILL", "SEGV"}) {
    // The shell signals itself through $$ after writing "half", which shows that output from
    // before the signal is kept. "ulimit -c 0" stops the SEGV case from leaving a core file.
    fakes_.Add("bd", FakeProgram{.script = std::string("printf 'half' >&2; ulimit -c 0; kill -") + sig + " $$"});
    RunOutput out;
    auto res = beads::Run(ctx_, root(), {"ready"}, &out);
    ASSERT_FALSE(res) << sig;
    EXPECT_EQ(out.exit_code, -1) << sig;
    EXPECT_EQ(out.stderr_text, "half");
    EXPECT_TRUE(res.error().Is(base::ErrorKind::kExitStatus)) << res.error().Text();
    EXPECT_EQ(res.error().exit_status(), -1);
  }
  // The bd that ends with SEGV is still installed from the last turn of the loop, so Claim meets
  // the same ending and adds its own prefix and the stderr text.
  auto claim = Claim(ctx_, root(), "b-1");
  ASSERT_FALSE(claim);
  EXPECT_EQ(claim.error().Text(), "bd update: signal: segmentation fault: half");
  // The signal error sits inside the error Claim returns; Find reaches the inner one, which still
  // holds -1.
  EXPECT_EQ(claim.error().Find(base::ErrorKind::kExitStatus)->exit_status(), -1);
}

TEST_F(BeadsTest, CancelledContextKillsNothingAndReportsMinusOne) {
  fakes_.Add("bd", 0);
  base::Context ctx = base::Context::WithCancel(ctx_);
  // Cancelled before Run is called. The installed bd would exit with 0, so the failure can come
  // from the context alone.
  ctx.Cancel();
  RunOutput out;
  auto res = beads::Run(ctx, root(), {"ready"}, &out);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(base::ErrorKind::kCanceled));
  EXPECT_EQ(out.exit_code, -1);
}

TEST_F(BeadsTest, ReadyFiltersByTypeInToolOrder) {
  // Four beads for the type filter: t1 matches by type and e1 is dropped. u1 has no type at all
  // and is kept, and f1 has an empty type, so its issue_type decides.
  fakes_.Add("bd", 0,
             R"([{"id":"t1","type":"task"},{"id":"e1","type":"epic"},{"id":"u1"},)"
             R"({"id":"f1","type":"","issue_type":"feature"}])");
  std::string raw;
  auto got = Ready(ctx_, root(), {"task", "feature"}, &raw);
  ASSERT_TRUE(got) << got.error().Text();
  std::vector<std::string> ids;
  for (const Bead& b : *got) ids.push_back(b.ID);
  EXPECT_THAT(ids, ElementsAre("t1", "u1", "f1"));
  // The raw text is the tool's output as it came, before filtering.
  EXPECT_THAT(raw, StartsWith("[{\"id\":\"t1\""));
  // The wanted types do not appear among the arguments: bd lists what is ready and Ready filters
  // the decoded beads afterwards.
  EXPECT_THAT(BdArgs(), ElementsAre(Args{"ready", "--json"}));

  // An empty type list turns the filter off, so the epic comes back too.
  auto all = Ready(ctx_, root(), {});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 4u);
}

TEST_F(BeadsTest, ReadyAnswersAndFailures) {
  fakes_.Add("bd", 0, "[]");
  auto empty = Ready(ctx_, root(), {"task"});
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_TRUE(empty->empty());

  // Empty output is an error even with exit status 0, unlike the empty array above, which is a
  // real answer of "nothing ready".
  fakes_.Add("bd", 0, "");
  auto nothing = Ready(ctx_, root(), {});
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().Text(),
            "parse bd ready: bd returned neither a bead array nor bead object");

  // The exit status outweighs a stdout that would parse. The message carries stderr trimmed, while
  // the raw text keeps its spaces and line end and leaves out the "[]".
  fakes_.Add("bd", 1, "[]", "  database locked \n");
  std::string raw;
  auto failed = Ready(ctx_, root(), {}, &raw);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "bd ready: exit status 1: database locked");
  EXPECT_TRUE(failed.error().Is(base::ErrorKind::kExitStatus));
  EXPECT_EQ(raw, "  database locked \n");
}

TEST_F(BeadsTest, Show) {
  fakes_.Add("bd", 0, R"({"issue":{"id":"b-1","title":"T","status":"open"}})");
  std::string raw;
  auto got = Show(ctx_, root(), "b-1", &raw);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Title, "T");
  EXPECT_THAT(raw, HasSubstr("\"issue\""));
  EXPECT_THAT(BdArgs(), ElementsAre(Args{"show", "b-1", "--json"}));

  // An empty array parses without error, so Show needs its own check that there is a bead to
  // return.
  fakes_.Add("bd", 0, "[]");
  auto none = Show(ctx_, root(), "b-1");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "parse bd show: no bead returned");

  fakes_.Add("bd", 0, "oops");
  EXPECT_EQ(Show(ctx_, root(), "b-1").error().Text(),
            "parse bd show: bd returned neither a bead array nor bead object");

  fakes_.Add("bd", 2, "", "no such issue\n");
  // raw still holds the JSON of the first call; the failed call replaces it with stderr.
  EXPECT_EQ(Show(ctx_, root(), "b-1", &raw).error().Text(), "bd show: exit status 2: no such issue");
  EXPECT_EQ(raw, "no such issue\n");
}

TEST_F(BeadsTest, MutationsRunTheirCommands) {
  fakes_.Add("bd", 0);
  ASSERT_TRUE(Claim(ctx_, root(), "b-1"));
  ASSERT_TRUE(Close(ctx_, root(), "b-2"));
  // Neither command asks for JSON: the exit status is the whole answer, and the empty output of
  // this fake counts as success.
  EXPECT_THAT(BdArgs(), ElementsAre(Args{"update", "b-1", "--claim"}, Args{"close", "b-2"}));

  fakes_.Add("bd", 1, "", "\n claimed by someone else \n");
  auto claim = Claim(ctx_, root(), "b-1");
  ASSERT_FALSE(claim);
  EXPECT_EQ(claim.error().Text(), "bd update: exit status 1: claimed by someone else");
  EXPECT_TRUE(claim.error().Is(base::ErrorKind::kExitStatus));
  // Checked before the next line follows the pointer, since Find returns null when no error of
  // that kind is in the chain.
  ASSERT_NE(claim.error().Find(base::ErrorKind::kExitStatus), nullptr);
  EXPECT_EQ(claim.error().Find(base::ErrorKind::kExitStatus)->exit_status(), 1);
  EXPECT_EQ(Close(ctx_, root(), "b-2").error().Text(),
            "bd close: exit status 1: claimed by someone else");
}

TEST_F(BeadsTest, UnclaimLeavesClosedItemsAlone) {
  BdScript(R"(show) printf '[{"id":"b-1","status":"closed"}]'; exit 0;;)");
  // Unclaim looks the bead up first. For a closed one it stops there and reports success, because
  // the update would set the status back to open.
  ASSERT_TRUE(Unclaim(ctx_, root(), "b-1"));
  EXPECT_THAT(BdArgs(), ElementsAre(Args{"show", "b-1", "--json"}));

  // Two lookups that must not stop the update: a bead that is in progress, and a show that fails
  // and so cannot say whether the bead is closed.
  for (const char* show : {R"(show) printf '[{"id":"b-1","status":"in_progress"}]'; exit 0;;)",
                           R"(show) echo 'no such issue' >&2; exit 1;;)"}) {
    // Without this the show recorded for the closed bead would still be in the list and the exact
    // match below would fail.
    fakes_.ClearCalls();
    BdScript(show);
    ASSERT_TRUE(Unclaim(ctx_, root(), "b-1")) << show;
    EXPECT_THAT(BdArgs(), ElementsAre(Args{"show", "b-1", "--json"},
                                      Args{"update", "b-1", "--status=open", "--assignee="}))
        << show;
  }

  // With both commands failing, the error has to come from update; the failed lookup is not
  // reported.
  BdScript(R"(show) exit 1;;
update) echo 'store is read-only' >&2; exit 4;;)");
  EXPECT_EQ(Unclaim(ctx_, root(), "b-1").error().Text(),
            "bd update: exit status 4: store is read-only");
}

TEST_F(BeadsTest, CreateBuildsItsArguments) {
  fakes_.Add("bd", 0, R"({"id":"new-1","title":"Write docs"})");
  // An empty description or type leaves its option out altogether, so bd is not handed an empty
  // value.
  auto id = Create(ctx_, root(), "Write docs", "", "");
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, "new-1");
  id = Create(ctx_, root(), "Write docs", "all of them", "task");
  ASSERT_TRUE(id);
  EXPECT_THAT(BdArgs(),
              ElementsAre(Args{"create", "Write docs", "--json"},
                          Args{"create", "Write docs", "--description", "all of them", "--type",
                               "task", "--json"}));
}

TEST_F(BeadsTest, CreateFailures) {
  // Exit status 0 is not enough for success. In the last row the array parses although the id is
  // empty, so Create has to check the id itself before returning it.
  struct Case {
    int status;
    const char* out;
    const char* err;
    const char* want;
  } cases[] = {
      {1, "", "title taken\n", "bd create: exit status 1: title taken"},
      {0, "garbage", "", "parse bd create response: bd returned neither a bead array nor bead object"},
      {0, "[]", "", "parse bd create response: missing bead id"},
      {0, R"([{"id":"","title":"x"}])", "", "parse bd create response: missing bead id"},
  };
  for (const Case& c : cases) {
    fakes_.Add("bd", c.status, c.out, c.err);
    auto id = Create(ctx_, root(), "t", "", "");
    ASSERT_FALSE(id) << c.want;
    EXPECT_EQ(id.error().Text(), c.want);
  }
}

TEST_F(BeadsTest, ValuesThatLookLikeOptionsNeverReachTheTool) {
  // This bd would succeed for each operation, so a failure below must come from the check on the
  // value and not from the tool.
  fakes_.Add("bd", 0, R"([{"id":"x"}])");
  struct Case {
    std::function<base::Result<void>()> op;
    const char* want;
  } cases[] = {
      {[&] { return Void(Show(ctx_, root(), "--help")); },
       R"(invalid bead id "--help": must not begin with "-")"},
      {[&] { return Claim(ctx_, root(), "-x"); }, R"(invalid bead id "-x": must not begin with "-")"},
      {[&] { return Unclaim(ctx_, root(), "-x"); }, R"(invalid bead id "-x": must not begin with "-")"},
      {[&] { return Close(ctx_, root(), "--all"); },
       R"(invalid bead id "--all": must not begin with "-")"},
      {[&] { return Void(Create(ctx_, root(), "-rf", "", "")); },
       R"(invalid bead title "-rf": must not begin with "-")"},
  };
  for (const Case& c : cases) {
    auto res = c.op();
    ASSERT_FALSE(res) << c.want;
    EXPECT_EQ(res.error().Text(), c.want);
    EXPECT_TRUE(res.error().Is(base::ErrorKind::kInvalid));
  }
  // Covers Unclaim as well, whose first step is a show: the id is checked before that lookup.
  EXPECT_TRUE(BdCalls().empty());
  // A dash later in the value is an ordinary value.
  ASSERT_TRUE(Claim(ctx_, root(), "b-1"));
  // The description may begin with a dash because it follows --description and is read as that
  // option's value. The title is a bare argument, so it may not.
  ASSERT_TRUE(Create(ctx_, root(), "fix a-b", "-- not an option", ""));
  EXPECT_EQ(BdCalls().size(), 2u);
}

TEST_F(BeadsTest, EnsureProjectSkipsExistingStore) {
  fakes_.Add("bd", 0);
  fakes_.Add("git", 0, "/repo\n");
  // The directory alone counts as an existing store, even when empty. Neither git nor bd is then
  // asked, although both fakes would answer.
  ASSERT_TRUE(base::fs::MkdirAll(Dir(root())));
  ASSERT_TRUE(EnsureProject(ctx_, root()));
  EXPECT_TRUE(fakes_.Calls().empty());
}

TEST_F(BeadsTest, EnsureProjectOutsideGitRunsNoTool) {
  fakes_.Add("bd", 0);
  // A failing git is taken to mean that the root is not in a repository. EnsureProject then
  // returns success without creating a store.
  fakes_.Add("git", 128, "", "fatal: not a git repository\n");
  ASSERT_TRUE(EnsureProject(ctx_, root()));
  ASSERT_EQ(fakes_.Calls().size(), 1u);
  EXPECT_EQ(fakes_.Calls()[0].name, "git");
  // The expected call starts with the shared read settings, taken from the function itself so that
  // a change to them does not break this test.
  Args read = base::git::ReadSettings();
  read.insert(read.end(), {"rev-parse", "--show-toplevel"});
  EXPECT_EQ(fakes_.Calls()[0].args, read);
  EXPECT_EQ(stdfs::canonical(fakes_.Calls()[0].cwd), stdfs::canonical(root()));

  fakes_.Remove("git");  // no git at all
  fakes_.ClearCalls();
  // A git that cannot be found is treated like a root outside a repository, so it is no error
  // either.
  ASSERT_TRUE(EnsureProject(ctx_, root()));
  EXPECT_TRUE(fakes_.Calls().empty());
}

TEST_F(BeadsTest, EnsureProjectInitialisesStore) {
  fakes_.Add("git", 0, "/repo\n");
  // The fake init writes the store path it was given into its working directory. Finding the file
  // under the root proves the directory, and its content proves the environment.
  BdScript(R"(init) printf '%s' "$BEADS_DIR" > "$PWD/store-seen"; exit 0;;)");
  ASSERT_TRUE(EnsureProject(ctx_, root()));
  // Order matters here: init comes first, then setup.
  EXPECT_THAT(BdArgs(), ElementsAre(Args{"init"}, Args{"setup", "codex"}));
  auto seen = base::fs::ReadFile(root() / "store-seen");
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, Dir(root()).string());
}

TEST_F(BeadsTest, EnsureProjectFailures) {
  fakes_.Add("git", 0, "/repo\n");
  BdScript(R"(init) echo ' cannot init ' >&2; exit 2;;)");
  EXPECT_EQ(EnsureProject(ctx_, root()).error().Text(), "bd init: exit status 2: cannot init");
  // A failed init ends the work, so setup is not tried on a store that was not created.
  EXPECT_THAT(BdArgs(), ElementsAre(Args{"init"}));

  fakes_.ClearCalls();
  // With no branch for init it now succeeds, but this fake creates no store directory. The second
  // EnsureProject therefore starts again from init and fails at setup.
  BdScript(R"(setup) echo 'unknown agent' >&2; exit 5;;)");
  EXPECT_EQ(EnsureProject(ctx_, root()).error().Text(), "bd setup: exit status 5: unknown agent");
  EXPECT_THAT(BdArgs(), ElementsAre(Args{"init"}, Args{"setup", "codex"}));
}

TEST_F(BeadsTest, InstallUsesNpmThenBrew) {
  // What the registry sends is shown only through the sanitiser.
  fakes_.Add("npm", 0, "added 1 package\x1b]8;;http://x\x07\n", "npm \x1b[33mnotice\x1b[39m\n");
  // brew is present too, so the single recorded call shows that npm is preferred.
  fakes_.Add("brew", 0);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto res = Install(ctx_);
  // Both streams are collected before the first assertion; an early return would leave them
  // captured. The expected text has lost the hyperlink sequence from stdout but kept the colour
  // codes on stderr.
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(out, "added 1 package\n");
  EXPECT_EQ(err, "npm \x1b[33mnotice\x1b[39m\n");
  ASSERT_EQ(fakes_.Calls().size(), 1u);
  EXPECT_EQ(fakes_.Calls()[0].name, "npm");
  EXPECT_EQ(fakes_.Calls()[0].args, (Args{"install", "-g", "@beads/bd"}));

  // With npm gone the brew fake is used, and the package has a different name there.
  fakes_.Remove("npm");
  fakes_.ClearCalls();
  ASSERT_TRUE(Install(ctx_));
  ASSERT_EQ(fakes_.Calls().size(), 1u);
  EXPECT_EQ(fakes_.Calls()[0].name, "brew");
  EXPECT_EQ(fakes_.Calls()[0].args, (Args{"install", "beads"}));
}

TEST_F(BeadsTest, InstallFailures) {
  fakes_.Add("npm", 1, "", "EACCES\n");
  ::testing::internal::CaptureStderr();
  auto res = Install(ctx_);
  // npm's stderr has already been shown to the user, so the returned error holds just the exit
  // status and does not repeat it.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "EACCES\n");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "exit status 1");

  // Neither installer is left on PATH, so the error carries the hint for installing by hand.
  fakes_.Remove("npm");
  res = Install(ctx_);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "no npm or brew found on linux; install bd with: " + InstallHint());
  // The hint names package-manager commands only (nothing is fetched and piped into a shell) and
  // points to the tool's project page, not to a package registry's page.
  EXPECT_EQ(InstallHint(),
            "npm install -g @beads/bd (or: brew install beads) "
            "(project page: the homepage that `npm view @beads/bd homepage` prints)");
}

}  // namespace
}  // namespace talmo::beads
