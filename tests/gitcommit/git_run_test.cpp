// Reads of a repository whose configuration names programs and shapes diff output: the reads
// (and commit capture, which runs through them) start none of those programs, and the captured
// diff bytes do not change with the user's settings.
#include "gitcommit/git_run.h"

#include <gtest/gtest.h>

#include "base/git.h"
#include "gitcommit/capture.h"
#include "git_repo.h"

namespace talmo::gitcommit {
namespace {

namespace fs = std::filesystem;

using gittest::GitRepoTest;
using gittest::WriteText;

class GitReadTest : public GitRepoTest {
 protected:
  // Two commits (an edit, a rename, a non-ASCII name, a file in a subdirectory), then a work tree
  // whose files all look changed to Git.
  fs::path History() {
    const fs::path dir = Init();
    WriteText(dir / "a.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n");
    WriteText(dir / "f.txt", "alpha\nbeta\ngamma\n");
    WriteText(dir / "sub" / "s.txt", "s\n");
    Git(dir, {"add", "."});
    Git(dir, {"commit", "-q", "-m", "one"});
    WriteText(dir / "a.txt", "1\n2\nthree\n4\n5\n6\n7\n8\nnine\n10\n");
    Git(dir, {"mv", "f.txt", "g.txt"});
    WriteText(dir / "\xc3\xbc.txt", "umlaut\n");
    WriteText(dir / "sub" / "s.txt", "s\nt\n");
    Git(dir, {"add", "."});
    Git(dir, {"commit", "-q", "-m", "two"});
    return dir;
  }

  // Points every program-running setting and variable at a script that leaves a marker.
  void Arm(const fs::path& dir) {
    WriteText(script(), "#!/bin/sh\necho \"$0 $*\" >> '" + marker().string() + "'\ncat\n", fs::perms(0755));
    for (const char* key : {"core.fsmonitor", "diff.external", "diff.conv.textconv", "diff.conv.command",
                            "filter.ev.clean", "filter.ev.process", "gpg.program"}) {
      Git(dir, {"config", key, script().string()});
    }
    Git(dir, {"config", "filter.ev.required", "true"});
    Git(dir, {"config", "log.showSignature", "true"});
    WriteText(dir / ".gitattributes", "* diff=conv filter=ev\n");
    env.Set("GIT_EXTERNAL_DIFF", script().string());
    env.Set("GIT_PAGER", script().string());
    // The same content written again: Git must read the files to know they did not change.
    WriteText(dir / "a.txt", ReadText(dir / "a.txt") + "dirty\n");
    WriteText(dir / "g.txt", ReadText(dir / "g.txt"));
  }

  fs::path script() const { return tmp.path() / "evil.sh"; }
  fs::path marker() const { return tmp.path() / "marker"; }
  static std::string ReadText(const fs::path& p) { return gittest::ReadText(p); }
};

TEST_F(GitReadTest, ReadsAndCaptureRunNoProgramTheRepositoryNames) {
  const fs::path dir = History();
  Arm(dir);
  // The setup is live: plain Git runs the script.
  Run(dir, {"status"});
  Run(dir, {"diff", "HEAD~", "HEAD"});
  ASSERT_TRUE(fs::exists(marker()));
  fs::remove(marker());

  const std::vector<std::vector<std::string>> reads = {
      {"status"},          {"diff"},          {"diff", "HEAD~", "HEAD"}, {"log", "-p"},
      {"show", "HEAD"},    {"show", "HEAD:a.txt"}, {"blame", "--", "g.txt"}, {"ls-files", "-m"},
      {"rev-parse", "HEAD"}, {"cat-file", "commit", "HEAD"}};
  for (const auto& args : reads) {
    auto out = base::git::Read(base::Context::Background(), dir, args);
    EXPECT_TRUE(out) << base::text::FormatList(args) << ": " << (out ? "" : out.error().Text());
    if (args.front() == "diff" && args.size() == 1 && out) {
      EXPECT_NE(out->out.find("+dirty"), std::string::npos) << out->out;
    }
  }
  auto c = Capture(base::Context::Background(), dir, "");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_FALSE(fs::exists(marker())) << gittest::ReadText(marker());
}

TEST_F(GitReadTest, CapturedDiffIgnoresTheUsersDiffSettings) {
  const fs::path dir = History();
  auto before = Capture(base::Context::Background(), dir, "");
  ASSERT_TRUE(before && before->Diff) << (before ? "no diff" : before.error().Text());
  EXPECT_NE(before->Diff->find("rename from f.txt"), std::string::npos) << *before->Diff;

  WriteText(dir / "order", "sub/*\n");
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"diff.renames", "false"},   {"diff.noprefix", "true"},     {"diff.mnemonicPrefix", "true"},
           {"color.ui", "always"},      {"color.diff", "always"},      {"diff.relative", "true"},
           {"core.quotePath", "false"}, {"diff.algorithm", "patience"}, {"diff.context", "1"},
           {"diff.interHunkContext", "9"}, {"diff.orderFile", (dir / "order").string()},
           {"diff.indentHeuristic", "false"}, {"diff.suppressBlankEmpty", "true"},
           {"diff.external", "/bin/false"}}) {
    Git(dir, {"config", key, value});
  }
  env.Set("GIT_DIFF_OPTS", "--unified=1");
  env.Set("GIT_EXTERNAL_DIFF", "/bin/false");
  auto after = Capture(base::Context::Background(), dir, "");
  ASSERT_TRUE(after && after->Diff) << (after ? "no diff" : after.error().Text());
  EXPECT_EQ(*after->Diff, *before->Diff);
}

// Commit messages are read as UTF-8, whatever output encoding the repository asks for: a reader
// looking for trailers would otherwise find none.
TEST_F(GitReadTest, MessagesAreReadInUTF8WhateverTheRepositorySays) {
  const fs::path dir = History();
  auto before = base::git::Read(base::Context::Background(), dir, {"show", "-s", "--format=%B", "HEAD"});
  ASSERT_TRUE(before) << before.error().Text();
  EXPECT_EQ(before->out, "two\n\n");
  Git(dir, {"config", "i18n.logOutputEncoding", "UTF-16"});
  auto after = base::git::Read(base::Context::Background(), dir, {"show", "-s", "--format=%B", "HEAD"});
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(after->out, before->out);
}

// A submodule's own configuration (.git/modules/<name>/config) is out of reach of the read's
// settings, as is its work tree's .gitattributes: a clean filter armed there runs whenever Git
// looks inside the submodule's work tree.
TEST_F(GitReadTest, ASubmodulesOwnFilterNeverRunsAndItsCommitChangesStillShow) {
  const fs::path sub = Init("sub");
  WriteText(sub / "f.txt", "f\n");
  Git(sub, {"add", "."});
  Git(sub, {"commit", "-q", "-m", "s1"});
  const fs::path dir = Init();
  Git(dir, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", sub.string(), "s"});
  Git(dir, {"commit", "-q", "-m", "one"});
  const fs::path s = dir / "s";
  Git(s, {"-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "--allow-empty", "-m", "s2"});
  Git(dir, {"commit", "-q", "-am", "two"});  // HEAD moves the submodule to s2
  Git(s, {"-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "--allow-empty", "-m", "s3"});

  WriteText(script(), "#!/bin/sh\necho \"$0 $*\" >> '" + marker().string() + "'\ncat\n", fs::perms(0755));
  Git(s, {"config", "filter.ev.clean", script().string()});
  WriteText(s / ".gitattributes", "* filter=ev\n");
  // The superproject's own settings that would look into the submodule if they were followed.
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"submodule.recurse", "true"},     {"diff.submodule", "diff"},  {"status.submoduleSummary", "true"},
           {"diff.ignoreSubmodules", "none"}, {"submodule.s.ignore", "none"}}) {
    Git(dir, {"config", key, value});
  }
  const auto dirty = [&] { WriteText(s / "f.txt", "f\n"); };
  dirty();
  Run(dir, {"status"});  // the setup is live
  ASSERT_TRUE(fs::exists(marker()));
  fs::remove(marker());
  dirty();

  const std::vector<std::vector<std::string>> reads = {
      {"status"}, {"status", "--porcelain=v2"}, {"diff"}, {"diff", "HEAD"}, {"diff-index", "HEAD"},
      {"diff-files"}, {"ls-files", "-m"}, {"log", "-p"}, {"show", "HEAD"}};
  for (const auto& args : reads) {
    auto out = base::git::Read(base::Context::Background(), dir, args);
    ASSERT_TRUE(out) << base::text::FormatList(args) << ": " << out.error().Text();
    // The submodule's new commit s3 is still a change of the superproject.
    if (args.front() == "diff" || args.front() == "status") {
      EXPECT_NE(out->out.find(args.front() == "diff" ? "+Subproject commit" : "s"), std::string::npos)
          << base::text::FormatList(args) << ": " << out->out;
    }
  }
  auto c = Capture(base::Context::Background(), dir, "");
  ASSERT_TRUE(c && c->Diff) << (c ? "no diff" : c.error().Text());
  EXPECT_NE(c->Diff->find("+Subproject commit"), std::string::npos) << *c->Diff;
  EXPECT_FALSE(fs::exists(marker())) << gittest::ReadText(marker());
}

TEST_F(GitReadTest, AFilterNoSettingCanSwitchOffFailsTheRead) {
  const fs::path dir = Init();
  Git(dir, {"config", "filter.a=b.clean", "cat"});
  auto out = base::git::Read(base::Context::Background(), dir, {"status"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "git: filter \"a=b\" cannot be switched off");
  // Reads that never look at the work tree do not ask.
  EXPECT_TRUE(gitOutputContext(base::Context::Background(), dir, {"rev-parse", "--git-dir"}));
}

}  // namespace
}  // namespace talmo::gitcommit
