/*
 * Runs StageFile and DefaultDir on real files in a temporary directory and checks the path,
 * digest, size and content that come back, or the text of the error. Put lays down the sources,
 * and the clock stands still, so a test can spell out the staged name in advance: seconds,
 * underscore, last element of the source path. The replacement and symbolic-link checks depend on
 * that predictable name. The error checks tell the failing step by the prefix of its message.
 */
#include "staging/staging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "support/scoped_env.h"

namespace talmo::staging {
namespace {

namespace stdfs = std::filesystem;

// 2025-03-14T09:15:02.9Z: staged names carry the whole seconds.
base::FakeClock Clock() { return base::FakeClock(base::SysTime(std::chrono::milliseconds(1741943702900))); }

class StagingTest : public ::testing::Test {
 protected:
  void Put(const stdfs::path& p, std::string_view content) {
    stdfs::create_directories(p.parent_path());
    // ASSERT returns from Put alone: after a failed write the test is marked as failed, but its
    // body runs on.
    ASSERT_TRUE(base::fs::WriteFile(p, content).has_value());
  }
  base::fs::TempDir tmp_;
  base::FakeClock clock_ = Clock();
};

TEST_F(StagingTest, CopiesUnderTheLastElementWithPlainDigest) {
  const stdfs::path src = tmp_.path() / "a" / "b" / "report.txt";
  Put(src, "hello\n");
  const stdfs::path dir = tmp_.path() / "new" / "staging";
  auto r = StageFile(src.string(), dir, clock_);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->SourcePath, src.string());
  // The clock reads 1741943702900 ms and the name takes 1741943702: the .9 s is cut off, not
  // rounded up.
  EXPECT_EQ(r->StagedPath, (dir / "1741943702_report.txt").string());
  // sha256sum of "hello\n".
  EXPECT_EQ(r->Digest, "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03");
  EXPECT_EQ(r->Size, 6);
  EXPECT_EQ(base::fs::ReadFile(r->StagedPath).value(), "hello\n");
  struct stat st {};
  // Neither "new" nor "staging" existed before, so StageFile has to create the parents too.
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // The same name within the same second replaces the earlier copy.
  Put(src, "x");
  auto again = StageFile(src.string(), dir, clock_);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->StagedPath, r->StagedPath);
  EXPECT_EQ(base::fs::ReadFile(r->StagedPath).value(), "x");
}

TEST_F(StagingTest, EmptySource) {
  const stdfs::path src = tmp_.path() / "empty";
  Put(src, "");
  auto r = StageFile(src.string(), tmp_.path() / "s", clock_);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Size, 0);
  EXPECT_EQ(r->Digest, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// A source whose size, when queried, is smaller than what is then copied (a pipe reports 0)
// reports the smaller size.
TEST_F(StagingTest, SizeIsTheSmallerOfStatAndCopied) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_EQ(::write(p[1], "abc", 3), 3);
  ::close(p[1]);
  // The write end must be closed by now, or the copy would wait for more input instead of ending
  // after 3 bytes. p[0] stays open because the /proc path names it. The size is min(0, 3) = 0.
  auto r = StageFile("/proc/self/fd/" + std::to_string(p[0]), tmp_.path() / "s", clock_);
  ::close(p[0]);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Size, 0);
  EXPECT_EQ(base::fs::ReadFile(r->StagedPath).value(), "abc");
  // sha256sum of "abc".
  EXPECT_EQ(r->Digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(StagingTest, DefaultDirectoryIsUnderTheWorkingDirectory) {
  testsupport::ScopedEnv env;
  env.Chdir(tmp_.path());
  // Read back from the system: the working directory comes with symbolic links resolved and may be
  // spelled differently from tmp_.path().
  const stdfs::path cwd = stdfs::current_path();
  EXPECT_EQ(DefaultDir(), cwd / ".talmo" / "staging");
  Put(tmp_.path() / "f.md", "m");
  // An empty directory argument selects DefaultDir(), and the relative source is found from the
  // working directory.
  auto r = StageFile("f.md", "", clock_);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->StagedPath, (cwd / ".talmo" / "staging" / "1741943702_f.md").string());
}

TEST_F(StagingTest, Errors) {
  auto missing = StageFile((tmp_.path() / "none").string(), tmp_.path() / "s", clock_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(),
            "open source file: open " + (tmp_.path() / "none").string() + ": no such file or directory");

  const stdfs::path src = tmp_.path() / "f";
  Put(src, "x");
  Put(tmp_.path() / "blocked", "a file where the directory should be");
  // The source is readable, so the failure can come only from making "s" beneath a regular file.
  auto noDir = StageFile(src.string(), tmp_.path() / "blocked" / "s", clock_);
  ASSERT_FALSE(noDir.has_value());
  EXPECT_TRUE(noDir.error().Text().starts_with("create staging directory: ")) << noDir.error().Text();

  // A link planted where the staged file goes is not written through.
  const stdfs::path dir = tmp_.path() / "s";
  stdfs::create_directories(dir);
  Put(tmp_.path() / "victim", "keep");
  // The link must carry exactly the name StageFile will compute for source "f". A regular file of
  // that name would be replaced; a link is refused.
  stdfs::create_symlink(tmp_.path() / "victim", dir / "1741943702_f");
  auto planted = StageFile(src.string(), dir, clock_);
  ASSERT_FALSE(planted.has_value());
  EXPECT_TRUE(planted.error().Text().starts_with("create staged file: ")) << planted.error().Text();
  EXPECT_EQ(base::fs::ReadFile(tmp_.path() / "victim").value(), "keep");

  // A directory as source opens but cannot be read: the copy fails and leaves the empty file.
  stdfs::create_directories(tmp_.path() / "srcdir");
  auto dirSource = StageFile((tmp_.path() / "srcdir").string(), dir, clock_);
  ASSERT_FALSE(dirSource.has_value());
  EXPECT_TRUE(dirSource.error().Text().starts_with("copy staged file: ")) << dirSource.error().Text();
  EXPECT_TRUE(stdfs::exists(dir / "1741943702_srcdir"));
}

}  // namespace
}  // namespace talmo::staging
