/*
 * Checks where proof credentials are stored and who may read them. The file store keeps each entry
 * in its own file under a private directory, and file modes are read back from disk to prove it.
 * The other tests steer the choice of directory and store through environment variables, which
 * ScopedEnv holds for the length of a test. The default store is shared by the process, so the
 * last test clears it before and after use.
 */
#include "proofstate/credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "base/fs.h"
#include "support/scoped_env.h"

namespace talmo::proofstate {
namespace {

namespace fs = std::filesystem;

// Masks out the file type and keeps the permission bits with setuid, setgid and sticky, so an
// unexpected special bit fails the comparison too. A path that cannot be read gives -1, which
// equals no mode.
int Mode(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

TEST(CredentialStoreTest, FileStoreKeepsSecretsInPrivateFiles) {
  base::fs::TempDir tmp("talmo-cred");
  const fs::path dir = tmp.path() / "data" / "talmo" / "credentials";
  auto store = NewFileCredentialStore(dir);
  // An unknown entry is a success holding nullopt, not an error.
  EXPECT_EQ(store->Get("talmo native proof bearer /r/.talmo").value(), std::nullopt);
  EXPECT_FALSE(fs::exists(dir));  // a read makes nothing

  ASSERT_TRUE(store->Put("talmo native proof bearer /r/.talmo", "tok-1").has_value());
  ASSERT_TRUE(store->Put("talmo native proof bearer /other/.talmo", "tok-2").has_value());
  ASSERT_TRUE(store->Put("talmo native proof bearer /r/.talmo", "tok-3").has_value());  // replaces
  EXPECT_EQ(store->Get("talmo native proof bearer /r/.talmo").value(), std::optional<std::string>("tok-3"));
  EXPECT_EQ(store->Get("talmo native proof bearer /other/.talmo").value(), std::optional<std::string>("tok-2"));

  EXPECT_EQ(Mode(dir), 0700);
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    ++files;
    EXPECT_EQ(Mode(e.path()), 0600);
    // Names are digests: the entry's path never becomes a path here.
    EXPECT_EQ(e.path().filename().string().size(), 64u);
  }
  // Three writes leave two files, since the repeated entry name maps to the same file.
  EXPECT_EQ(files, 2u);

  // A directory someone loosened is made private again on the next write.
  fs::permissions(dir, fs::perms(0755));
  ASSERT_TRUE(store->Put("e", "s").has_value());
  EXPECT_EQ(Mode(dir), 0700);
}

TEST(CredentialStoreTest, DefaultDirectoryFollowsXDGDataHome) {
  testsupport::ScopedEnv env("XDG_DATA_HOME", "/srv/xdg-data");
  EXPECT_EQ(DefaultCredentialDir().value(), fs::path("/srv/xdg-data/talmo/credentials"));
  // With XDG_DATA_HOME gone the directory is derived from HOME, under .local/share.
  env.Unset("XDG_DATA_HOME");
  env.Set("HOME", "/home/someone");
  EXPECT_EQ(DefaultCredentialDir().value(), fs::path("/home/someone/.local/share/talmo/credentials"));
}

TEST(CredentialStoreTest, SecretServiceIsSkippedWithoutAnAnsweringSessionBus) {
  base::fs::TempDir tmp("talmo-cred");
  testsupport::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  EXPECT_EQ(NewSecretServiceCredentialStore(tmp.path()), nullptr);
  // A bus address that leads nowhere is given up on at once.
  env.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp.path() / "no-bus").string());
  EXPECT_EQ(NewSecretServiceCredentialStore(tmp.path()), nullptr);

  // Without one the process falls back to the file store under XDG_DATA_HOME.
  env.Unset("DBUS_SESSION_BUS_ADDRESS");
  env.Set("XDG_DATA_HOME", (tmp.path() / "xdg").string());
  // Clearing the default makes the next call choose again, so it has to come after the variables
  // are set.
  SetDefaultCredentialStore(nullptr);
  auto store = DefaultCredentialStore();
  EXPECT_EQ(store->Provider(), "user-file-0600");
  ASSERT_TRUE(store->Put("entry", "secret").has_value());
  EXPECT_EQ(Mode(tmp.path() / "xdg" / "talmo" / "credentials"), 0700);
  // Keeps later tests from being handed a store whose temporary directory is gone.
  SetDefaultCredentialStore(nullptr);
}

}  // namespace
}  // namespace talmo::proofstate
