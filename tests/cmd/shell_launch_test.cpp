#include "cmd/shell_launch.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "cmd/state.h"
#include "runner/agent.h"

namespace talmo::cmd {
namespace {

int modeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return static_cast<int>(st.st_mode & 0777);
}

// While the guard lives the loggers write to the private shell log, not to the terminal; the
// container and remote runners are installed for slots of those types.
TEST(ShellLaunch, LogsGoToThePrivateShellLogUntilRestored) {
  base::fs::TempDir dir("shell-launch");
  runner::SetRunnerFactory("ssh", {});
  ASSERT_FALSE(runner::ForType("ssh"));

  ::testing::internal::CaptureStderr();
  {
    auto guard = prepareShellLaunch(dir.path());
    ASSERT_TRUE(guard) << guard.error().Text();
    CommandLogger().Info("from a hook");
    base::log::Default().Warn("from a client");
  }
  CommandLogger().Info("after the shell");
  const std::string terminal = ::testing::internal::GetCapturedStderr();

  const auto log = ShellLogPath(dir.path());
  EXPECT_EQ(log, dir.path() / ".talmo/ui/shell.log");
  auto text = base::fs::ReadFile(log);
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_NE(text->find("from a hook"), std::string::npos);
  EXPECT_NE(text->find("from a client"), std::string::npos);
  EXPECT_EQ(text->find("after the shell"), std::string::npos);
  EXPECT_EQ(terminal.find("from a"), std::string::npos);
  EXPECT_NE(terminal.find("after the shell"), std::string::npos);
  EXPECT_EQ(modeOf(log), 0600);
  EXPECT_EQ(modeOf(log.parent_path()), 0700);

  auto ssh = runner::ForType("ssh");
  EXPECT_TRUE(ssh || ssh.error().Text() != "unknown agent type: ssh");
}

// A .talmo/ui linked to a directory elsewhere is refused: that directory is neither chmod-ed nor
// given a shell.log, and the loggers stay where they were.
TEST(ShellLaunch, ALinkedUIDirectoryIsRefused) {
  base::fs::TempDir dir("shell-launch");
  const std::filesystem::path work = dir.path() / "work", outside = dir.path() / "outside";
  std::filesystem::create_directories(work / ".talmo");
  std::filesystem::create_directories(outside);
  std::filesystem::permissions(outside, std::filesystem::perms(0755));
  std::filesystem::create_symlink(outside, work / ".talmo" / "ui");
  auto guard = prepareShellLaunch(work);
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error().Text(), "refusing to write through the symbolic link " + (work / ".talmo" / "ui").string() +
                                      " (writes under " + work.string() + " follow no links)");
  EXPECT_EQ(modeOf(outside), 0755);
  EXPECT_TRUE(std::filesystem::is_empty(outside));
}

}  // namespace
}  // namespace talmo::cmd
