// The @-file suggester over temporary trees: the query, browsing order, opening directories, the
// 12-row window, the recursive walk's limits, ignore files and the listing cache.
#include "pellix/modes/file_suggest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "harness.h"
#include "pellix/tui/styled.h"

namespace pellix::modes {
namespace {

using namespace testing;
namespace stdfs = std::filesystem;

void touchFile(const stdfs::path& p, std::string_view body = "x") {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p) << body;
}

std::vector<std::string> names(const std::vector<fileEntry>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(e.name + (e.isDir ? "/" : ""));
  return out;
}

std::vector<std::string> plainFileSuggest(const std::vector<std::string>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(tui::stripANSI(r));
  return out;
}

// Moves a directory's modification time on, as a new entry does; set by hand so that the
// file system's timestamp granularity cannot make two listings look alike.
void bumpMTime(const stdfs::path& dir) {
  stdfs::last_write_time(dir, stdfs::last_write_time(dir) + std::chrono::seconds(5));
}

TEST(FileSuggestQuery, Extract) {
  struct Case {
    std::string input;
    std::optional<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {"@", ""},
           {"look at @src", "src"},
           {"look at @src   ", "src"},     // a blank after the query keeps it
           {"look at @src x", std::nullopt},  // a word after the blank ends it
           {"mail@example", std::nullopt},  // "@" inside a word
           {"no query", std::nullopt},
           {"@a @b", "b"},
           {"@a\t", std::nullopt},
           {"line\n@x", std::nullopt},
       }) {
    EXPECT_EQ(extractAtQuery(c.input), c.want) << c.input;
  }
}

TEST(FuzzyMatch, KeepsInOrderMatchesAndRanksTightOnesFirst) {
  EXPECT_EQ(fuzzyScore("main.go", "xyz"), std::nullopt);
  EXPECT_EQ(fuzzyScore("abc", "cba"), std::nullopt);
  EXPECT_TRUE(fuzzyScore("README.md", "readme"));  // case ignored
  const std::vector<std::string_view> cands{"src/format_reader.go", "src/fr.go", "docs/FileReader.md",
                                            "xfxrx", "unrelated"};
  const auto rank = fuzzyRank(cands, "fr");
  ASSERT_EQ(rank.size(), 4u);
  // A consecutive run at a word start beats split matches inside words.
  EXPECT_EQ(cands[rank.front()], "src/fr.go");
  EXPECT_EQ(cands[rank.back()], "xfxrx");
  // Word starts ("format_reader", "FileReader") beat letters in the middle of a word.
  EXPECT_GT(*fuzzyScore("format_reader", "fr"), *fuzzyScore("xfxrx", "fr"));
  EXPECT_GT(*fuzzyScore("FileReader", "fr"), *fuzzyScore("afbr", "fr"));
}

class FileSuggest : public ::testing::Test {
 protected:
  talmo::base::fs::TempDir tmp{"filesuggest"};
  fileSuggester fs;
  void SetUp() override { fs.SetCWD(tmp.path().string()); }
};

TEST_F(FileSuggest, BrowsingOrderHiddenFilesAndGit) {
  touchFile(tmp.path() / "beta.txt");
  touchFile(tmp.path() / "Alpha.txt");
  touchFile(tmp.path() / ".env");
  touchFile(tmp.path() / "zeta/x");
  touchFile(tmp.path() / "Docs/x");
  touchFile(tmp.path() / ".git/HEAD");
  touchFile(tmp.path() / "build/out");
  touchFile(tmp.path() / ".gitignore", "build/\n*.log\n!keep.log\n");
  touchFile(tmp.path() / "a.log");
  touchFile(tmp.path() / "keep.log");
  EXPECT_EQ(names(fs.matches("@")),
            (std::vector<std::string>{"Docs/", "zeta/", ".env", ".gitignore", "Alpha.txt", "beta.txt", "keep.log"}));
  fs.SetRespectGitignore(false);
  EXPECT_EQ(names(fs.matches("see @")),
            (std::vector<std::string>{".git/", "build/", "Docs/", "zeta/", ".env", ".gitignore", "a.log", "Alpha.txt",
                                      "beta.txt", "keep.log"}));
  EXPECT_TRUE(fs.matches("mail@").empty());
  EXPECT_EQ(names(fs.matches("@alp")), std::vector<std::string>{"Alpha.txt"});
}

TEST_F(FileSuggest, OpensAndLeavesDirectories) {
  touchFile(tmp.path() / "sub/inner/deep.txt");
  touchFile(tmp.path() / "sub/file.txt");
  touchFile(tmp.path() / "top.txt");
  const tui::Theme theme = tui::DarkTheme();
  EXPECT_FALSE(fs.Left());  // at the top
  fs.Render("@", 60, theme);
  fs.Down();  // top.txt
  EXPECT_FALSE(fs.Right());
  fs.Up();
  ASSERT_TRUE(fs.Right());
  EXPECT_EQ(fs.BrowseRel(), "sub");
  auto rows = plainFileSuggest(fs.Render("@", 60, theme));
  ASSERT_GE(rows.size(), 3u);
  EXPECT_EQ(rows[0], "  sub/");
  EXPECT_EQ(rows[1].substr(0, 8), "  inner/");
  EXPECT_EQ(rows[2], "  file.txt");
  EXPECT_EQ(rows[rows.size() - 2], "  ↑/↓ navigate - → open - ← back - enter select - esc cancel");
  ASSERT_TRUE(fs.Right());
  EXPECT_EQ(fs.BrowseRel(), "sub/inner");
  EXPECT_EQ(fs.SelectedEntry("@")->rel, "sub/inner/deep.txt");
  ASSERT_TRUE(fs.Left());
  EXPECT_EQ(fs.BrowseRel(), "sub");
  ASSERT_TRUE(fs.Left());
  EXPECT_EQ(fs.BrowseRel(), "");
  EXPECT_EQ(plainFileSuggest(fs.Render("@", 60, theme)).rbegin()[1], "  ↑/↓ navigate - → open dir - enter select - esc cancel");
}

TEST_F(FileSuggest, ShowsTwelveOfThirtyAroundTheCursor) {
  for (int i = 1; i <= 30; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%02d", i);
    touchFile(tmp.path() / name);
  }
  const tui::Theme theme = tui::DarkTheme();
  auto rows = fs.Render("@", 40, theme);
  ASSERT_EQ(rows.size(), 15u);  // 12 entries, blank, hint, blank
  EXPECT_EQ(plainFileSuggest(rows)[0].substr(0, 5), "  f01");
  for (int i = 0; i < 19; ++i) fs.Down();
  rows = plainFileSuggest(fs.Render("@", 40, theme));
  EXPECT_EQ(rows[0], "  f09");
  EXPECT_EQ(rows[11].substr(0, 5), "  f20");  // the highlighted row, padded to the width
  EXPECT_EQ(rows[11].size(), 40u);
  for (int i = 0; i < 20; ++i) fs.Down();  // stops at the last match
  EXPECT_EQ(fs.Cursor(), 29);
  rows = plainFileSuggest(fs.Render("@", 40, theme));
  EXPECT_EQ(rows[0], "  f19");
  EXPECT_EQ(rows[11].substr(0, 5), "  f30");
  // A narrower match list pulls the cursor back onto its last row.
  EXPECT_EQ(fs.SelectedEntry("@f30")->name, "f30");
  EXPECT_EQ(fs.Cursor(), 0);
}

TEST_F(FileSuggest, RecursiveWalkOrderAndIgnoreFilesPerDirectory) {
  touchFile(tmp.path() / "b.log");
  touchFile(tmp.path() / "a/z.txt");
  touchFile(tmp.path() / "a/y/x.txt");
  touchFile(tmp.path() / "sub/.gitignore", "*.log\n");
  touchFile(tmp.path() / "sub/hidden.log");
  touchFile(tmp.path() / "sub/shown.txt");
  touchFile(tmp.path() / ".git/objects/o");
  touchFile(tmp.path() / ".gitignore", "ignored/\n");
  touchFile(tmp.path() / "ignored/deep/file");
  fs.SetRecursive(true);
  EXPECT_EQ(names(fs.matches("@")),
            (std::vector<std::string>{".gitignore", "a/", "a/y/", "a/y/x.txt", "a/z.txt", "b.log", "sub/",
                                      "sub/.gitignore", "sub/shown.txt"}));
  fs.SetRespectGitignore(false);
  EXPECT_EQ(names(fs.matches("@")),
            (std::vector<std::string>{".gitignore", "a/", "a/y/", "a/y/x.txt", "a/z.txt", "b.log", "ignored/",
                                      "ignored/deep/", "ignored/deep/file", "sub/", "sub/.gitignore", "sub/hidden.log",
                                      "sub/shown.txt"}));
  // Matching goes by the relative path.
  EXPECT_EQ(names(fs.matches("@ayx")).front(), "a/y/x.txt");
  const auto rows = plainFileSuggest(fs.Render("@ayx", 60, tui::DarkTheme()));
  EXPECT_EQ(rows[rows.size() - 2], "  ↑/↓ navigate - enter select - esc cancel (recursive)");
  EXPECT_FALSE(fs.Right());
}

TEST_F(FileSuggest, RecursiveWalkStopsAtTwentyFourLevels) {
  stdfs::path p = tmp.path();
  for (int i = 0; i < 30; ++i) {
    p /= "d";
    if (i == 23) touchFile(p / "leaf.txt");
  }
  touchFile(p / "bottom.txt");
  fs.SetRecursive(true);
  const auto all = fs.matches("@");
  const auto seps = [](const fileEntry& e) { return std::count(e.rel.begin(), e.rel.end(), '/'); };
  // Directories down to 23 separators are listed and entered, so the file inside the last of
  // them is listed too; the directory with 24 separators and everything below it are not.
  ASSERT_EQ(all.size(), 25u);
  for (size_t i = 0; i < 24; ++i) {
    EXPECT_TRUE(all[i].isDir);
    EXPECT_EQ(seps(all[i]), static_cast<long>(i));
  }
  EXPECT_FALSE(all[24].isDir);
  EXPECT_EQ(stdfs::path(all[24].rel).filename(), "leaf.txt");
  EXPECT_EQ(seps(all[24]), 24);
}

TEST_F(FileSuggest, RecursiveWalkStopsAtFiftyThousandEntries) {
  for (size_t i = 0; i < fileSuggester::kMaxRecursiveEntries + 10; ++i) {
    std::ofstream((tmp.path() / ("f" + std::to_string(i))).string());
  }
  fs.SetRecursive(true);
  EXPECT_EQ(fs.scan().size(), fileSuggester::kMaxRecursiveEntries);
}

TEST_F(FileSuggest, ListingCacheFollowsTheDirectorysTime) {
  touchFile(tmp.path() / "one");
  touchFile(tmp.path() / "deep/er/two");
  EXPECT_EQ(fs.matches("@").size(), 2u);
  touchFile(tmp.path() / "three");
  bumpMTime(tmp.path());
  EXPECT_EQ(fs.matches("@").size(), 3u);

  fs.SetRecursive(true);
  EXPECT_EQ(fs.matches("@").size(), 5u);
  // A change two levels down leaves the working directory's time alone: the cached listing stays.
  touchFile(tmp.path() / "deep/er/four");
  bumpMTime(tmp.path() / "deep/er");
  EXPECT_EQ(fs.matches("@").size(), 5u);
  fs.Reset();
  EXPECT_EQ(fs.matches("@").size(), 6u);
}

// The suggester inside the session: Enter makes a chip, Esc drops the query, Left and Right
// browse and cut the query.
TEST(FileSuggestKeys, ChipsAndBrowsing) {
  talmo::base::fs::TempDir tmp{"filesuggest"};
  touchFile(tmp.path() / "docs/guide.md");
  touchFile(tmp.path() / "notes.txt");
  InteractiveConfig cfg = loggedIn();
  cfg.CWD = tmp.path().string();
  Session t(std::move(cfg), 80, 30);
  t.Start();
  t.Keys("read @do");
  t.Advance(50ms);
  EXPECT_NE(t.ScreenText().find("  docs/"), std::string::npos);
  t.Keys("\r");
  EXPECT_EQ(t.s->ed.Value(), "read [dir:docs/] ");
  t.Keys("and @no\x1b[27;1;27~");  // Esc
  EXPECT_EQ(t.s->ed.Value(), "read [dir:docs/] and ");
  t.Keys("@d\x1b[C");  // Right opens docs and cuts the query
  EXPECT_EQ(t.s->ed.Value(), "read [dir:docs/] and @");
  t.Keys("\r");
  EXPECT_EQ(t.s->ed.Value(), "read [dir:docs/] and [file:docs/guide.md] ");
  t.Stop();
}

}  // namespace
}  // namespace pellix::modes
