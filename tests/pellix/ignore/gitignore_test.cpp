/*
 * Checks how ignore rules are read and applied, first for one rule text and then for nested
 * directories. Parse turns the text into an ordered list of rules, and Match tests a path against
 * them without looking at the disk. The stack keeps one frame per directory entered: NewStack
 * reads the root's file, Push adds a directory's own and Pop drops it again, so pushes and pops
 * must follow the walk through the tree. Several expectations differ from git's own behaviour and
 * are fixed here as they are.
 */
#include "pellix/ignore/gitignore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace pellix::ignore {
namespace {

// rules is the text of a whole ignore file and path is relative to the directory holding it.
// is_dir has to be given because the paths need not exist.
struct Case {
  const char* rules;
  const char* path;
  bool is_dir;
  bool ignored;
};

TEST(Gitignore, Table) {
  const Case cases[] = {
      // negation: the last matching rule decides
      {"*.log\n!keep.log\n", "a/keep.log", false, false},
      {"*.log\n!keep.log\n", "a/b.log", false, true},
      {"!keep.log\n*.log\n", "a/keep.log", false, true},
      {"!keep.log\n", "keep.log", false, false},
      // directory-only rules
      {"build/\n", "build", true, true},
      {"build/\n", "src/build", true, true},
      {"build/\n", "build/x.txt", false, false},
      {"build/\n", "build", false, false},
      // anchors
      {"/dist\n", "dist", true, true},
      {"/dist\n", "dist/a/b.js", false, true},
      {"/dist\n", "src/dist", true, false},
      {"docs/*.md\n", "docs/a.md", false, true},
      {"docs/*.md\n", "x/docs/a.md", false, false},
      {"docs/*.md\n", "docs/sub/a.md", false, false},  // "*" never crosses "/"
      // segments
      {"node_modules\n", "node_modules", true, true},
      {"node_modules\n", "a/node_modules", true, true},
      {"node_modules\n", "node_modules/x/y", false, true},
      // "**" is no special form: it is two stars inside one segment
      {"**/foo\n", "a/foo", false, true},
      {"**/foo\n", "a/b/foo", false, false},
      {"**/foo\n", "foo", false, false},
      {"a/**\n", "a/x", false, true},
      {"a/**\n", "a/x/y", false, false},  // the prefix rule compares the pattern literally
      {"**.txt\n", "d/e.txt", false, true},
      // wildcards and classes
      {"?.c\n", "src/a.c", false, true},
      {"?.c\n", "src/ab.c", false, false},
      {"[ab].c\n", "b.c", false, true},
      {"[!ab].c\n", "b.c", false, false},
      {"[ab.c\n", "[ab.c", false, false},  // malformed: matches nothing
      // comments, CRLF, white space and markers alone
      {"# x\n\\#x\n", "#x", false, true},
      {"#x\n", "#x", false, false},
      {"/\n!\n", "a", false, false},
      {"  *.tmp  \r\n", "a.tmp", false, true},
      {"", "anything", true, false},
  };
  for (const Case& c : cases) {
    Gitignore ig = Parse(c.rules);
    EXPECT_EQ(ig.Match(c.path, c.is_dir), c.ignored)
        << "rules " << testing::PrintToString(std::string(c.rules)) << " path " << c.path
        << (c.is_dir ? " (dir)" : "");
  }
}

TEST(Gitignore, ParseMarkers) {
  Gitignore ig = Parse("!/a/\n//b//\n\\c\n# d\n\n!\n/\n");
  // Seven lines go in and three rules come out; the comment, the empty line, and the "!" and "/"
  // that have nothing behind them are dropped.
  ASSERT_EQ(ig.rules().size(), 3u);
  const Rule& a = ig.rules()[0];
  EXPECT_EQ(a.pattern, "a");
  // "!/a/" loses its "!", then a slash at each end, and each of the three markers sets its own
  // flag.
  EXPECT_TRUE(a.negate && a.dir_only && a.anchored);
  // one slash only is taken from each end
  EXPECT_EQ(ig.rules()[1].pattern, "/b/");
  EXPECT_TRUE(ig.rules()[1].anchored && ig.rules()[1].dir_only);
  // Parse leaves it in the pattern. Match then reads it as an escape, as the table's "\#x" row
  // shows by matching "#x".
  EXPECT_EQ(ig.rules()[2].pattern, "\\c");  // a backslash is an ordinary character
}

class StackTest : public testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time out of each other's
    // directories.
    root_ = std::filesystem::temp_directory_path() /
            ("ignore-stack-" + std::to_string(::getpid()) + "-" +
             testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "sub");
    std::filesystem::create_directories(root_ / "other");
    // The root ignores every .txt file and sub takes one name back; the stack tests all rest on
    // this pair.
    Write(root_ / ".gitignore", "*.txt\n");
    Write(root_ / "sub" / ".gitignore", "!important.txt\n");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  // The temporary stream is closed at the end of the statement, so the file is complete before a
  // stack reads it.
  static void Write(const std::filesystem::path& p, const std::string& s) { std::ofstream(p) << s; }
  std::filesystem::path root_;
};

TEST_F(StackTest, InnerFileDecides) {
  auto st = NewStack(root_.string());
  EXPECT_TRUE(st->Match("sub/important.txt", false));  // sub's file not pushed yet
  // Push takes the directory's real path, to find its file, and its path from the root. Match is
  // given paths from the root whatever the depth.
  st->Push((root_ / "sub").string(), "sub");
  EXPECT_FALSE(st->Match("sub/important.txt", false));
  EXPECT_TRUE(st->Match("sub/other.txt", false));
  // A frame's rules hold only below its own directory, so sub's exception does not reach the same
  // name in "other".
  EXPECT_TRUE(st->Match("other/important.txt", false));
  st->Pop();
  // The first Pop removed sub's frame; this one finds only the root's and leaves it, so "*.txt"
  // still applies below.
  st->Pop();  // the root frame stays
  EXPECT_EQ(st->depth(), 1u);
  EXPECT_TRUE(st->Match("a.txt", false));
  EXPECT_FALSE(st->Match("a.md", false));
}

TEST_F(StackTest, DirectoriesWithoutFileAndBackslashes) {
  std::filesystem::create_directories(root_ / "sub" / "deep");
  auto st = NewStack(root_.string());
  st->Push((root_ / "sub").string(), "sub");
  st->Push((root_ / "sub" / "deep").string(), "sub\\deep");  // no file: an empty frame
  // The empty frame decides nothing, so the answer comes from sub's exception one level up. This
  // also shows that the backslash in the pushed path did no harm.
  EXPECT_FALSE(st->Match("sub/deep/important.txt", false));
  // Root, sub and deep: a directory without a file still counts, which lets a walk pair each Push
  // with one Pop.
  EXPECT_EQ(st->depth(), 3u);
  // A root that does not exist gives a usable stack without rules, so nothing is ignored.
  EXPECT_FALSE(NewStack((root_ / "missing").string())->Match("x.txt", false));
}

}  // namespace
}  // namespace pellix::ignore
