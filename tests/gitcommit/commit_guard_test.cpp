/*
 * Runs AuthorizeCommit in plain temporary directories, without Git, to pin the guard file's path,
 * line format and modes, its replacement and removal, and the errors returned when a file or a
 * symbolic link stands where a guard directory belongs.
 */
#include "gitcommit/commit_guard.h"

#include <gtest/gtest.h>

#include "git_repo.h"

namespace talmo::gitcommit {
namespace {

namespace fs = std::filesystem;

using gittest::Mode;
using gittest::ReadText;

TEST(CommitGuardTest, WritesOneUseGuardLineAndRemovesIt) {
  base::fs::TempDir tmp("talmo-guard");
  // The guard's expiry is in whole seconds, 60 after the clock: 1700000000.999 gives 1700000060,
  // so the 999 ms are dropped, not rounded up to 1700000061.
  base::FakeClock clock(base::SysTime(std::chrono::seconds(1700000000) + std::chrono::milliseconds(999)));
  auto first = AuthorizeCommit(tmp.path(), "p1", "s1", clock);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(first->Nonce.size(), 48u);
  EXPECT_EQ(first->Nonce.find_first_not_of("0123456789abcdef"), std::string::npos) << first->Nonce;

  const fs::path guard = tmp.path() / ".talmo" / "git-hooks" / "commit-guard";
  EXPECT_EQ(CommitGuardPath(tmp.path()), guard);
  EXPECT_EQ(ReadText(guard), first->Nonce + "|1700000060|p1|s1\n");
  // Owner-only modes keep other users from reading the nonce, which the commit hook accepts as
  // authorisation.
  EXPECT_EQ(Mode(guard), 0600);
  EXPECT_EQ(Mode(guard.parent_path()), 0700);

  // A second authorisation replaces the first: only the newest nonce stands.
  auto second = AuthorizeCommit(tmp.path(), "p1", "s2", clock);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->Nonce, first->Nonce);
  EXPECT_EQ(ReadText(guard), second->Nonce + "|1700000060|p1|s2\n");

  second->RemoveGuard.Run();
  EXPECT_FALSE(fs::exists(guard));
  second->RemoveGuard.Run();  // once only; a missing file is no failure
}

TEST(CommitGuardTest, FailsWhenTheGuardDirectoryCannotBeMade) {
  base::fs::TempDir tmp("talmo-guard");
  // A regular file named .talmo makes creating .talmo/git-hooks fail even for root, which a
  // permission bit would not.
  gittest::WriteText(tmp.path() / ".talmo", "a file where the directory belongs");
  auto got = AuthorizeCommit(tmp.path(), "p1", "s1");
  EXPECT_FALSE(got.has_value());
}

// A guard directory linked out of the repository is refused, and nothing is written there.
TEST(CommitGuardTest, ALinkedGuardDirectoryIsRefused) {
  base::fs::TempDir tmp("talmo-guard");
  const std::filesystem::path outside = tmp.path() / "outside", repo = tmp.path() / "repo";
  std::filesystem::create_directories(outside);
  std::filesystem::create_directories(repo / ".talmo");
  // The link's target exists and is writable, so a write that followed the link would succeed.
  std::filesystem::create_symlink(outside, repo / ".talmo" / "git-hooks");
  auto got = AuthorizeCommit(repo, "p1", "s1");
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().Text().find("refusing to write through the symbolic link"), std::string::npos)
      << got.error().Text();
  EXPECT_TRUE(std::filesystem::is_empty(outside));
}

}  // namespace
}  // namespace talmo::gitcommit
