/*
 * Checks how commit arguments are turned into a private message file plus the options left for
 * Git, and where such scratch entries are placed and when they go. PrepareCommitArgs collects the
 * message parts, adds the project and session trailers and returns arguments that name the file,
 * which lives as long as the result does. MakeScratch is also called directly, to test the choice
 * of directory and the sweeping of leftovers. The tests share two temporary directories and the
 * environment variables that point to them, so these must be set before a scratch path is asked
 * for.
 */
#include "gitcommit/commit_args.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>

#include "git_repo.h"
#include "gitcommit/scratch.h"

namespace talmo::gitcommit {
namespace {

namespace fs = std::filesystem;

using gittest::Mode;
using gittest::ReadText;
using gittest::WriteText;

// Here tmp.path() serves as the repository unless a test makes one below it, and the runtime
// directory lies in a second temporary directory outside it.
class CommitArgsTest : public gittest::GitRepoTest {
 protected:
  void SetUp() override {
    GitRepoTest::SetUp();
    // Set after the base class's SetUp, so this value is the one in force when a test starts.
    // Without a cache variable, the fallback is the .cache directory under the home directory.
    env.Set("XDG_RUNTIME_DIR", run.path().string());
    env.Unset(std::string("XDG_CACHE_HOME"));
  }
  // The message file goes to the user's scratch directory; the shared one and the repository
  // (tmp.path() here) get nothing.
  fs::path tmpDir() const { return ScratchDir(tmp.path()).value(); }
  // Checks three places: the shared temporary directory, which must exist, the user's scratch
  // directory, and the repository. The scratch directory may not have been made yet, and is_empty
  // throws on a missing path, so its existence is tested first.
  bool tmpDirEmpty() const {
    return fs::is_empty(tmp.path() / "tmp") && (!fs::exists(tmpDir()) || fs::is_empty(tmpDir())) &&
           !fs::exists(tmp.path() / ".talmo");
  }

  base::fs::TempDir run{"talmo-run"};  // the user's runtime directory, outside the repository
};

TEST_F(CommitArgsTest, GathersParagraphsIntoAPrivateMessageFile) {
  const fs::path f1 = tmp.path() / "m1.txt", f2 = tmp.path() / "m2.txt";
  // One file ends in a newline and the other does not, which shows that file contents are taken as
  // they are. In the second case "from file" brings its own newline and the two of the separator
  // follow, hence three in a row.
  WriteText(f1, "from file\n");
  WriteText(f2, "second file");
  // The message parts are joined by a blank line in command-line order, whether they come from -m
  // or from -F. What remains for Git is in `passed`.
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::vector<std::string> passed;
  } cases[] = {
      {{"-a", "-m", "fix", "-m", "more"}, "fix\n\nmore", {"-a"}},
      {{"--message=one", "-F", f1.string(), "--file=" + f2.string(), "--message", "two"},
       "one\n\nfrom file\n\n\nsecond file\n\ntwo",
       {}},
      // Attached values and other options go to Git untouched, in order.
      {{"--fixup=abc", "-m", "x", "-Cabc", "-mattached", "--", "path"}, "x", {"--fixup=abc", "-Cabc", "-mattached", "--", "path"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto got = PrepareCommitArgs(tmp.path(), "p1", "s1", c.args);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    // The command, the --file option and the path always come first, so the indexing below needs
    // at least three entries.
    ASSERT_GE(got->Args.size(), 3u);
    EXPECT_EQ(got->Args[0], "commit");
    EXPECT_EQ(got->Args[1], "--file");
    const fs::path file = got->Args[2];
    EXPECT_EQ(file.parent_path(), run.path() / "talmo" / "scratch");
    EXPECT_FALSE(fs::exists(tmp.path() / ".talmo")) << "nothing under the repository";
    EXPECT_TRUE(file.filename().string().starts_with("talmo-commit-message-")) << file;
    // Readable and writable by the owner alone, since a commit message may be private until it is
    // committed.
    EXPECT_EQ(Mode(file), 0600);
    // A blank line sets the trailers off from the message, which Git needs to recognise them as
    // trailers.
    EXPECT_EQ(ReadText(file), c.message + "\n\nTALMO-Project: p1\nTALMO-Session: s1\n");
    EXPECT_EQ(std::vector<std::string>(got->Args.begin() + 3, got->Args.end()), c.passed);
    // Running the clean-up by hand removes the file at once, while the result is still alive.
    got->RemoveFile.Run();
    EXPECT_FALSE(fs::exists(file));
  }

  // Dropping the result without calling it removes the file too.
  { auto kept = PrepareCommitArgs(tmp.path(), "p1", "s1", {"-m", "x"}); ASSERT_TRUE(kept.has_value()); }
  // Covers the dropped result above as well as the files of the loop.
  EXPECT_TRUE(tmpDirEmpty());
}

// Each refusal must leave all three places empty, also where an earlier option was already
// accepted, as in "-m x" followed by an -m without a value.
TEST_F(CommitArgsTest, RefusalsLeaveNoFile) {
  // A mode such as -C or --fixup is refused when its value is a separate argument, and this comes
  // before the complaint about a missing message: "-c HEAD" alone reports the mode. A project
  // trailer in the message that names another project is a conflict.
  struct Case {
    std::string project;
    std::vector<std::string> args;
    std::string error;  // empty: any failure (a read error as the file system words it)
  } cases[] = {
      {"", {"-m", "x"}, "project and session trailers are required"},
      {"p1", {"-a"}, "native commit requires -m/--message or -F/--file; interactive editors are not supported"},
      {"p1", {"-m", "x", "-m"}, "-m requires a value"},
      {"p1", {"--file"}, "--file requires a value"},
      {"p1", {"-m", "x", "-C", "HEAD"}, "git commit mode -C is unsupported by native proof v1"},
      {"p1", {"-c", "HEAD"}, "git commit mode -c is unsupported by native proof v1"},
      {"p1", {"--reuse-message", "HEAD"}, "git commit mode --reuse-message is unsupported by native proof v1"},
      {"p1", {"--reedit-message", "HEAD"}, "git commit mode --reedit-message is unsupported by native proof v1"},
      {"p1", {"--fixup", "HEAD"}, "git commit mode --fixup is unsupported by native proof v1"},
      {"p1", {"--squash", "HEAD"}, "git commit mode --squash is unsupported by native proof v1"},
      {"p1", {"-m", "x\n\nTALMO-Project: other"}, "conflicting TALMO-Project trailer"},
      {"p1", {"-F", (tmp.path() / "missing").string()}, ""},
  };
  for (const auto& c : cases) {
    auto got = PrepareCommitArgs(tmp.path(), c.project, "s1", c.args);
    ASSERT_FALSE(got.has_value()) << base::text::FormatList(c.args);
    // A missing message file fails with the system's own wording, which differs between platforms,
    // so there the text is not compared.
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().Text(), c.error);
    }
    EXPECT_TRUE(tmpDirEmpty());
  }
}

TEST_F(CommitArgsTest, ResultCommitsWithGit) {
  const auto dir = Init();
  WriteText(dir / "a.txt", "a\n");
  Git(dir, {"add", "a.txt"});
  auto got = PrepareCommitArgs(dir, "p1", "s1", {"-m", "subject", "-m", "body", "--quiet"});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // The result must still be alive here, because dropping it would delete the message file before
  // Git reads it.
  Git(dir, got->Args);
  // The text read back has the blank lines between paragraphs and both trailers, so Git's own
  // message clean-up leaves them in place.
  EXPECT_EQ(Git(dir, {"log", "-1", "--format=%B"}), "subject\n\nbody\n\nTALMO-Project: p1\nTALMO-Session: s1");
}

// The scratch directory is the runtime directory's when it is outside the repository, else the
// cache's; a link planted on the way to it is not followed, and a place only inside the repository
// gets nothing.
TEST_F(CommitArgsTest, ScratchGoesOutsideTheRepositoryAndFollowsNoLink) {
  // The repository is one level below tmp.path(), so the home directory's .cache lies outside it
  // and is a valid fallback.
  const fs::path root = tmp.path() / "repo";
  const fs::path outside = tmp.path() / "outside";
  fs::create_directories(root);
  fs::create_directories(outside);
  // A runtime directory that is relative or inside the repository falls back to the cache. A link
  // on the way is different: it ends in a refusal, with no fallback.
  struct Case {
    std::string name;
    fs::path runtime;      // XDG_RUNTIME_DIR
    fs::path cache;        // XDG_CACHE_HOME; empty: unset (then HOME/.cache, the repository's parent)
    fs::path link;         // made a link to `outside` first, when not empty
    fs::path expected;     // where the entry goes; empty: refused
  } cases[] = {
      {"runtime", run.path(), "", "", run.path() / "talmo" / "scratch"},
      {"runtime inside the repository", root / "run", "", "", tmp.path() / ".cache" / "talmo" / "scratch"},
      {"relative runtime", "relative/run", "", "", tmp.path() / ".cache" / "talmo" / "scratch"},
      {"both inside the repository", root / "run", root / ".cache", "", ""},
      {"linked talmo", run.path(), "", run.path() / "talmo", ""},
      {"linked scratch", run.path(), "", run.path() / "talmo" / "scratch", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case made, so the directories and their modes come from this case's
    // call.
    fs::remove_all(run.path() / "talmo");
    fs::remove_all(tmp.path() / ".cache");
    // A relative runtime path is not created, since it would land in the working directory of the
    // test.
    fs::create_directories(c.runtime.is_absolute() ? c.runtime : run.path());
    env.Set("XDG_RUNTIME_DIR", c.runtime.string());
    if (c.cache.empty()) env.Unset(std::string("XDG_CACHE_HOME"));
    else env.Set("XDG_CACHE_HOME", c.cache.string());
    if (!c.link.empty()) {
      // For a linked "scratch" the real "talmo" directory has to exist first; for a linked "talmo"
      // the parent is already there.
      fs::create_directories(c.link.parent_path());
      fs::create_directory_symlink(outside, c.link);
    }
    auto entry = MakeScratch(root, kLedgerDirPrefix, /*directory=*/true);
    if (c.expected.empty()) {
      EXPECT_FALSE(entry);
    } else {
      ASSERT_TRUE(entry) << entry.error().Text();
      // The entry sits directly in the expected directory, under a name of its own.
      EXPECT_EQ(entry->path().parent_path(), c.expected);
      EXPECT_EQ(Mode(c.expected), 0700);
    }
    // Checked for every case, so a refusal that came after something had been written through the
    // link would still fail.
    EXPECT_TRUE(fs::is_empty(outside)) << "nothing through the link";
    EXPECT_FALSE(fs::exists(root / ".talmo")) << "nothing under the repository";
    EXPECT_FALSE(fs::exists(root / "run" / "talmo")) << "nothing under the repository";
    EXPECT_FALSE(fs::exists(root / ".cache" / "talmo")) << "nothing under the repository";
    // remove() deletes the link itself and leaves the directory it points to.
    if (!c.link.empty()) fs::remove(c.link);
  }
}

// A maker killed before its clean-up leaves its entry unlocked: the next entry made sweeps it,
// while an entry still held, other names, and what earlier versions left in the shared
// temporary directory less than an hour ago stay. What the previous version left unlocked in the
// repository's ".talmo/tmp" is swept too.
TEST_F(CommitArgsTest, ScratchEntriesOfGoneMakersAreSweptByTheNextOne) {
  const fs::path root = tmp.path();
  // Stays in scope and so keeps its entry held while the second MakeScratch call below sweeps.
  auto live = MakeScratch(root, kLedgerDirPrefix, /*directory=*/true);
  ASSERT_TRUE(live) << live.error().Text();
  EXPECT_EQ(Mode(tmpDir()), 0700);
  EXPECT_EQ(Mode(live->path()), 0700);
  WriteText(live->path() / "bundle.json", "{}");
  // Written by hand without a ScratchEntry, so nothing holds these and they look like the
  // leftovers of a killed process. The notes file has neither prefix.
  WriteText(tmpDir() / (std::string(kCommitMessagePrefix) + "gone"), "message");
  fs::create_directories(tmpDir() / (std::string(kLedgerDirPrefix) + "gone") / ".git");
  WriteText(tmpDir() / (std::string(kLedgerDirPrefix) + "gone") / "events.jsonl", "{}");
  WriteText(tmpDir() / "notes.txt", "not ours");
  const fs::path legacy = root / ".talmo" / "tmp";
  WriteText(legacy / (std::string(kCommitMessagePrefix) + "left"), "message");
  fs::create_directories(legacy / (std::string(kLedgerDirPrefix) + "left") / ".git");

  const fs::path shared = tmp.path() / "tmp";
  // Moves the modification time into the past, so that the age limit can be tested without
  // waiting.
  auto age = [](const fs::path& p, std::chrono::minutes by) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - by);
  };
  const fs::path old_message = shared / (std::string(kCommitMessagePrefix) + "old");
  const fs::path old_ledger = shared / (std::string(kLedgerDirPrefix) + "old");
  const fs::path new_message = shared / (std::string(kCommitMessagePrefix) + "new");
  WriteText(old_message, "m");
  fs::create_directories(old_ledger);
  WriteText(old_ledger / "bundle.json", "{}");
  WriteText(new_message, "m");
  // 61 minutes is just past the one-hour limit. The ages are set after all writing, because
  // creating bundle.json inside the old directory would renew that directory's time.
  age(old_message, std::chrono::minutes(61));
  age(old_ledger, std::chrono::minutes(61));

  // This call does the sweeping. It makes a message file, yet leftover ledger directories must go
  // too, so the sweep is not limited to the prefix being made.
  auto next = MakeScratch(root, kCommitMessagePrefix, /*directory=*/false, "subject\n");
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(Mode(next->path()), 0600);
  EXPECT_EQ(ReadText(next->path()), "subject\n");
  EXPECT_TRUE(fs::exists(live->path() / "bundle.json")) << "an entry still held is never swept";
  EXPECT_FALSE(fs::exists(tmpDir() / (std::string(kCommitMessagePrefix) + "gone")));
  EXPECT_FALSE(fs::exists(tmpDir() / (std::string(kLedgerDirPrefix) + "gone")));
  EXPECT_TRUE(fs::exists(tmpDir() / "notes.txt"));
  EXPECT_FALSE(fs::exists(old_message));
  EXPECT_FALSE(fs::exists(old_ledger));
  // Without a lock to go by, age decides in the shared directory, and a fresh file may belong to a
  // process that is still running.
  EXPECT_TRUE(fs::exists(new_message));
  EXPECT_FALSE(fs::exists(legacy)) << "swept and, left empty, removed";

  // The path is copied first, as it is needed after the entry has been removed.
  const fs::path held = live->path();
  live->Remove();
  EXPECT_FALSE(fs::exists(held));
  {
    // Moving hands over the duty to remove the file: it still exists inside the block and goes
    // when `moved` is destroyed, though `next` is still in scope.
    ScratchEntry moved = std::move(*next);
    EXPECT_TRUE(fs::exists(moved.path()));
  }
  // Counts what is left: both entries made here are gone, one through Remove() and one at the end
  // of the block, and so are the swept ones.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmpDir()), fs::directory_iterator()), 1) << "only notes.txt";
}

}  // namespace
}  // namespace talmo::gitcommit
