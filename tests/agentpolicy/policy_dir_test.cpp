/*
 * Checks how a policy directory is numbered, loaded and seeded, using real files in temporary
 * directories. The numbering and loading tests write their own files and pass the directory in,
 * while the seeding tests run on ConfigHomeTest and so write below a temporary XDG_CONFIG_HOME.
 * Seeding reads from a FakeFS whose fields are set before the call and whose recorded reads show
 * what was asked for. The last test checks EmbeddedFS against a small table.
 */
#include "agentpolicy/policy_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "env_fixture.h"

namespace talmo::agentpolicy {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// The assertion returns from Touch alone, so a failed write is reported but the calling test
// carries on.
void Touch(const stdfs::path& p, std::string_view content = "x") {
  ASSERT_TRUE(base::fs::WriteFile(p, content, 0600)) << p;
}

TEST(NextFilePrefix, Numbering) {
  base::fs::TempDir dir("prefix");
  EXPECT_EQ(nextFilePrefix(dir.path() / "missing").value(), 1);
  EXPECT_EQ(nextFilePrefix(dir.path()).value(), 1);
  // Only 01-a.md and 07-b.md count towards the highest prefix: 12.md has no dash, 50-c.MD has an
  // upper-case extension and 40_x.md has an underscore. The directory 99-dir.md made below is
  // passed over too, so the answer is 7 + 1 = 8.
  for (const char* name : {"01-a.md", "07-b.md", "notes.txt", "x.md", "12.md", "50-c.MD", "40_x.md"}) {
    Touch(dir.path() / name);
  }
  ASSERT_TRUE(base::fs::MkdirAll(dir.path() / "99-dir.md"));
  EXPECT_EQ(nextFilePrefix(dir.path()).value(), 8);
  Touch(dir.path() / "99999999999999999999999-huge.md");  // does not convert: ignored
  EXPECT_EQ(nextFilePrefix(dir.path()).value(), 8);
  Touch(dir.path() / "100-a.md");
  EXPECT_EQ(nextFilePrefix(dir.path()).value(), 101);
}

TEST(NextFilePrefix, ListingErrorIsReturned) {
  base::fs::TempDir dir("prefix");
  Touch(dir.path() / "file");
  auto got = nextFilePrefix(dir.path() / "file");  // not a directory
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), StartsWith("open "));
}

TEST(LoadDiskDir, SortsBytewiseAndSkipsNonPolicies) {
  base::fs::TempDir dir("load");
  EXPECT_TRUE(loadDiskDir(dir.path() / "missing").value().empty());
  // In byte order 100-a.md comes before 11-b.md, since 0 sorts before 1 in the second place,
  // although 11 is the smaller number. 09-y.md has no front matter and takes its policy name from
  // the file name.
  Touch(dir.path() / "11-b.md", "---\nname: B\n---\nb");
  Touch(dir.path() / "100-a.md", "---\nname: A\n---\na");
  Touch(dir.path() / "09-y.md", "y body");
  Touch(dir.path() / "UPPER.MD", "ignored");
  Touch(dir.path() / "readme.txt", "ignored");
  ASSERT_TRUE(base::fs::MkdirAll(dir.path() / "sub.md"));
  auto got = loadDiskDir(dir.path());
  ASSERT_TRUE(got) << got.error().Text();
  std::vector<std::string> names;
  for (const Policy& p : *got) names.push_back(p.Name);
  EXPECT_THAT(names, ElementsAre("09-y", "A", "B"));
}

TEST(LoadDiskDir, UnreadableFileFailsTheLoad) {
  base::fs::TempDir dir("load");
  Touch(dir.path() / "01-ok.md");
  // The link is listed but its target does not exist, so reading it fails. That one file fails the
  // whole load, although 01-ok.md could be read.
  stdfs::create_symlink(dir.path() / "gone", dir.path() / "02-dangling.md");
  auto got = loadDiskDir(dir.path());
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), StartsWith("read policy 02-dangling.md: "));
}

// An embedded tree whose reads can be made to fail.
class FakeFS : public FileSystem {
 public:
  base::Result<std::vector<DirEntry>> ReadDir(std::string_view dir) const override {
    if (fail_list) return base::Fail("listing broke");
    EXPECT_EQ(dir, "defaults");
    return entries;
  }
  base::Result<std::string> ReadFile(std::string_view name) const override {
    // Recorded before the failure check, so a read that fails is in the list too.
    reads.emplace_back(name);
    if (name == fail_read) return base::Fail("read broke");
    return "content of " + std::string(name);
  }
  std::vector<DirEntry> entries;
  bool fail_list = false;
  std::string fail_read;
  mutable std::vector<std::string> reads;
};

class SeedTest : public ConfigHomeTest {};

TEST_F(SeedTest, CopiesOnlyMarkdownFiles) {
  FakeFS fs;
  fs.entries = {{"01-a.md", false}, {"02-dir.md", true}, {"notes.txt", false}, {"03-b.md", false}};
  auto dir = ensureGlobalDefaultsFrom(fs);
  ASSERT_TRUE(dir) << dir.error().Text();
  EXPECT_EQ(*dir, policies());
  EXPECT_THAT(fs.reads, ElementsAre("defaults/01-a.md", "defaults/03-b.md"));
  EXPECT_EQ(base::fs::ReadFile(policies() / "03-b.md").value(), "content of defaults/03-b.md");
  EXPECT_FALSE(stdfs::exists(policies() / "02-dir.md"));
}

TEST_F(SeedTest, EmbeddedReadErrors) {
  FakeFS fs;
  fs.fail_list = true;
  EXPECT_EQ(ensureGlobalDefaultsFrom(fs).error().Text(), "read embedded default policies: listing broke");
  // The directory was made before the listing failed, so it now counts as existing.
  ASSERT_TRUE(stdfs::is_directory(policies()));
  // Without this the next call would find the directory and not seed it. remove throws on a
  // directory that is not empty, so it also shows that nothing was written.
  stdfs::remove(policies());

  fs.fail_list = false;
  fs.entries = {{"01-a.md", false}, {"02-b.md", false}, {"03-c.md", false}};
  fs.fail_read = "defaults/02-b.md";
  EXPECT_EQ(ensureGlobalDefaultsFrom(fs).error().Text(), "read embedded policy 02-b.md: read broke");
  EXPECT_TRUE(stdfs::exists(policies() / "01-a.md"));  // files already written stay
  EXPECT_FALSE(stdfs::exists(policies() / "03-c.md"));
}

TEST_F(SeedTest, WriteErrorNamesTheFile) {
  FakeFS fs;
  // A name whose parent directory does not exist cannot be written.
  fs.entries = {{"01-a.md", false}, {"x/y.md", false}};
  auto got = ensureGlobalDefaultsFrom(fs);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), StartsWith("write global policy x/y.md: "));
  EXPECT_TRUE(stdfs::exists(policies() / "01-a.md"));
}

TEST(EmbeddedFS, ListsAndReadsUnderPrefix) {
  // The table is unsorted and has no entry for sub itself, so the listing has to sort and to
  // derive one directory from sub/c.md.
  static const base::Resource kRes[] = {{"b.md", "B"}, {"a.md", "A"}, {"sub/c.md", "C"}};
  EmbeddedFS fs(kRes, "defaults");
  auto entries = fs.ReadDir("defaults");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].name, "a.md");
  EXPECT_EQ((*entries)[2].name, "sub");
  EXPECT_TRUE((*entries)[2].is_dir);
  EXPECT_EQ(fs.ReadFile("defaults/sub/c.md").value(), "C");
  EXPECT_TRUE(fs.ReadFile("a.md").error().Is(base::ErrorKind::kNotFound));
  EXPECT_TRUE(fs.ReadDir("other").error().Is(base::ErrorKind::kNotFound));
}

}  // namespace
}  // namespace talmo::agentpolicy
