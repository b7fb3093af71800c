/*
 * Checks that the documents embedded in the program are written to the docs folder under a home
 * directory and kept up to date there. Each test that installs works in its own temporary
 * directory, calls EnsureInstalled, and compares the files with the embedded bytes. Inode numbers
 * tell a file that was replaced from one that was left alone.
 */
#include "pellix/docs/docs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "base/fs.h"

namespace pellix::docs {
namespace {

namespace fsx = talmo::base::fs;
namespace stdfs = std::filesystem;

// An unknown name gives an empty view, so callers test for emptiness to see whether a document is
// carried.
std::string_view EmbeddedBytes(std::string_view name) {
  for (const auto& r : embedded::EmbeddedResources()) {
    if (r.name == name) return r.bytes;
  }
  return {};
}

struct stat Stat(const stdfs::path& p) {
  struct stat st {};
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value. On failure the caller gets a zeroed struct.
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

TEST(Docs, InstalledSetIsSortedAndCarried) {
  auto docs = InstalledDocuments();
  ASSERT_EQ(docs.size(), 5u);
  std::vector<std::string_view> targets;
  for (const Document& d : docs) {
    targets.push_back(d.target);
    EXPECT_FALSE(EmbeddedBytes(d.embedded).empty()) << d.embedded;
  }
  EXPECT_TRUE(std::is_sorted(targets.begin(), targets.end()));
  // Carried but not installed.
  EXPECT_EQ(embedded::EmbeddedResources().size(), 7u);
  EXPECT_FALSE(EmbeddedBytes("docs/providers.md").empty());
  EXPECT_FALSE(EmbeddedBytes("docs/pellixfile.md").empty());
  // The help screen points at these names.
  for (std::string_view name : {"extensions.md", "rpc.md", "skills.md"}) {
    EXPECT_NE(std::find(targets.begin(), targets.end(), name), targets.end()) << name;
  }
}

TEST(Docs, FreshHomeIsCreatedWithEveryDocument) {
  fsx::TempDir tmp("pellix-docs");
  // Two missing levels, so the parents have to be created as well.
  const stdfs::path home = tmp.path() / "missing" / "home";
  Installation got = EnsureInstalled(home.string());
  ASSERT_FALSE(got.error) << got.error->Text();
  EXPECT_EQ(got.dir, (home / "docs").string());
  EXPECT_EQ(got.dir, DocsDir(home.string()));
  size_t files = 0;
  for (const auto& e : stdfs::directory_iterator(home / "docs")) files += e.is_regular_file() ? 1 : 0;
  // An extra file left in the folder would break this count.
  EXPECT_EQ(files, InstalledDocuments().size());
  for (const Document& d : InstalledDocuments()) {
    const stdfs::path target = home / "docs" / d.target;
    auto bytes = fsx::ReadFile(target);
    ASSERT_TRUE(bytes.has_value()) << target;
    EXPECT_EQ(*bytes, EmbeddedBytes(d.embedded)) << target;
    EXPECT_EQ(Stat(target).st_mode & 0777, 0644u) << target;
  }
}

TEST(Docs, MatchingCopiesAreLeftAndAChangedOneRewritten) {
  fsx::TempDir tmp("pellix-docs");
  const stdfs::path home = tmp.path();
  ASSERT_FALSE(EnsureInstalled(home.string()).error);
  std::map<std::string, ino_t> inodes;
  for (const Document& d : InstalledDocuments()) inodes[std::string(d.target)] = Stat(home / "docs" / d.target).st_ino;

  // Same size, different bytes: only a byte comparison catches it.
  std::string changed(EmbeddedBytes("docs/rpc.md"));
  // Picks a letter that differs from the current first byte, so the copy is changed whatever the
  // document starts with.
  changed[0] = changed[0] == 'x' ? 'y' : 'x';
  ASSERT_TRUE(fsx::WriteFile(home / "docs" / "rpc.md", changed).has_value());
  // Taken after the test's own write, which may itself have given the file a new inode.
  const ino_t changed_inode = Stat(home / "docs" / "rpc.md").st_ino;

  ASSERT_FALSE(EnsureInstalled(home.string()).error);
  for (const Document& d : InstalledDocuments()) {
    const stdfs::path target = home / "docs" / d.target;
    EXPECT_EQ(*fsx::ReadFile(target), EmbeddedBytes(d.embedded)) << target;
    if (d.target == "rpc.md") {
      // A new inode means the file was replaced, not written in place.
      EXPECT_NE(Stat(target).st_ino, changed_inode) << "rpc.md was not rewritten";
    } else {
      EXPECT_EQ(Stat(target).st_ino, inodes[std::string(d.target)]) << d.target << " was rewritten";
    }
  }
}

TEST(Docs, LongerCopyIsRewritten) {
  fsx::TempDir tmp("pellix-docs");
  ASSERT_FALSE(EnsureInstalled(tmp.path().string()).error);
  const stdfs::path target = tmp.path() / "docs" / "skills.md";
  // The copy begins with the right bytes, so comparing just the embedded length would miss the
  // extra tail.
  ASSERT_TRUE(fsx::WriteFile(target, std::string(EmbeddedBytes("docs/skills.md")) + "extra").has_value());
  ASSERT_FALSE(EnsureInstalled(tmp.path().string()).error);
  EXPECT_EQ(*fsx::ReadFile(target), EmbeddedBytes("docs/skills.md"));
}

TEST(Docs, FailureStillNamesTheFolder) {
  fsx::TempDir tmp("pellix-docs");
  const stdfs::path home = tmp.path() / "home";
  // A regular file sits where the home directory should be, so the docs folder cannot be created
  // under it.
  ASSERT_TRUE(fsx::WriteFile(home, "not a directory").has_value());
  Installation got = EnsureInstalled(home.string());
  ASSERT_TRUE(got.error.has_value());
  EXPECT_EQ(got.dir, (home / "docs").string());
}

TEST(Docs, TargetThatIsADirectoryFailsAfterEarlierDocuments) {
  fsx::TempDir tmp("pellix-docs");
  const stdfs::path docs = tmp.path() / "docs";
  // A non-empty directory cannot be replaced by a file, so installing stops at rpc.md. Targets go
  // in byte order, where the capital R puts README.md ahead of extensions.md.
  stdfs::create_directories(docs / "rpc.md" / "inner");
  Installation got = EnsureInstalled(tmp.path().string());
  ASSERT_TRUE(got.error.has_value());
  // Documents before the failing one stay written; later ones are not reached.
  EXPECT_TRUE(stdfs::exists(docs / "README.md"));
  EXPECT_TRUE(stdfs::exists(docs / "extensions.md"));
  EXPECT_FALSE(stdfs::exists(docs / "skills.md"));
}

}  // namespace
}  // namespace pellix::docs
