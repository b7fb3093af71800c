/*
 * Checks the edit tool by the diff it returns and by the bytes it leaves in the file, and checks
 * the line diff beneath it on its own. The fixture's Edit writes a file, runs one call and gives
 * back the diff or the error as one string, and After then reads the file, so refused edits are
 * also shown to change nothing. The DiffLines tests skip the tool: they compare the diff with a
 * plain full-table version on small random inputs, then run it on a large file.
 */
#include "pellix/tools/edit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "base/fs.h"
#include "base/json.h"

namespace pellix::tools {
namespace {

namespace stdfs = std::filesystem;
namespace fs = talmo::base::fs;
namespace json = talmo::base::json;

// A shorter result is a prefix of a longer one, so Numbered(20).substr(Numbered(10).size()) is
// lines l11 to l20. The line feed belongs in an oldText such as "l1\n", because "l1" alone also
// begins l10 to l19.
std::string Numbered(int n, const std::string& prefix = "l") {
  std::string s;
  for (int i = 1; i <= n; ++i) s += prefix + std::to_string(i) + "\n";
  return s;
}

class EditTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = stdfs::canonical(tmp.path()); }
  // Runs one edit call on a file holding `before`; returns the diff or the error text.
  std::string Edit(const std::string& before, const std::vector<std::pair<std::string, std::string>>& edits) {
    EXPECT_TRUE(fs::WriteFile(dir / "f.txt", before));
    json::Value args = json::Value::object();
    args["path"] = "f.txt";
    // Set as an array up front, so that a case without edits sends an empty list and not a missing
    // member.
    args["edits"] = json::Value::array();
    for (const auto& [o, n] : edits) {
      json::Value e = json::Value::object();
      e["oldText"] = o;
      e["newText"] = n;
      args["edits"].push_back(e);
    }
    EditTool t(dir.string(), nullptr);
    auto r = t.Execute(base::Context::Background(), json::Marshal(args), nullptr);
    // The prefix lets one column of the case table hold either a diff or an error.
    if (!r) return "error: " + r.error().Text();
    auto d = std::any_cast<json::Value>(r->details);
    // The call names the file relative to the tool's directory, while the details give its full
    // path.
    EXPECT_EQ(d["path"], (dir / "f.txt").string());
    EXPECT_EQ(d["edits"], static_cast<int64_t>(edits.size()));
    EXPECT_EQ(d["diff"], r->content.at(0).get<provider::TextBlock>()->text);
    return d["diff"].get<std::string>();
  }
  std::string After() { return fs::ReadFile(dir / "f.txt").value_or("<missing>"); }
  fs::TempDir tmp;
  stdfs::path dir;
};

TEST_F(EditTest, Substitutions) {
  const std::string not_found = "; inspect that file again and use a verbatim excerpt with matching spaces and line breaks";
  // Matching is done on text with plain line feeds, and a file with any CRLF is written back with
  // CRLF throughout. All edits are matched against the original text, so their order does not
  // matter. The diff shows three lines of context. Its closing " " line is the empty piece after
  // the final line feed. Lines skipped before the first hunk get no mark, those after the last get
  // one "...", and the gap between two hunks gets two.
  struct Case {
    std::string name, before;
    std::vector<std::pair<std::string, std::string>> edits;
    std::string result;  // the diff, or "error: ..."
    std::string after;   // the file afterwards
  } cases[] = {
      {"crlf kept", "a\r\nb\r\nc\r\n", {{"b\nc", "B\nC"}}, " a\n-b\n-c\n+B\n+C\n \n", "a\r\nB\r\nC\r\n"},
      {"mixed endings become crlf", "a\nb\r\n", {{"a", "A"}}, "-a\n+A\n b\n \n", "A\r\nb\r\n"},
      {"bom kept", "\xEF\xBB\xBFhello\nworld\n", {{"world", "there"}}, " hello\n-world\n+there\n \n",
       "\xEF\xBB\xBFhello\nthere\n"},
      {"crlf in oldText never matches", "a\r\nb\r\n", {{"a\r\nb", "x"}}, "error: edit 1: oldText not found in f.txt" + not_found,
       "a\r\nb\r\n"},
      {"overlap", "abcdef", {{"abcd", "X"}, {"cdef", "Y"}}, "error: edits overlap; merge them into one edit", "abcdef"},
      {"adjacent", "abcdef", {{"abc", "1"}, {"def", "2"}}, "-abcdef\n+12\n", "12"},
      {"reverse order", "abcdef", {{"def", "2"}, {"abc", "1"}}, "-abcdef\n+12\n", "12"},
      {"non-overlapping count", "aaa", {{"aa", "X"}}, "-aaa\n+Xa\n", "Xa"},
      {"second not found", "one two three", {{"one", "1"}, {"four", "4"}, {"three", "3"}},
       "error: edit 2: oldText not found in f.txt" + not_found, "one two three"},
      {"ambiguous", "x y x", {{"x", "z"}}, "error: edit 1: oldText matches 2 times (must be unique) in f.txt", "x y x"},
      {"empty oldText", "abc", {{"b", "B"}, {"", "x"}}, "error: edit 2: oldText must not be empty", "abc"},
      {"no change", "abc", {{"b", "b"}}, "error: edit 1: oldText equals newText", "abc"},
      {"no edits", "abc", {}, "error: at least one edit is required", "abc"},
      {"middle of a long file", Numbered(20), {{"l10\n", "L10\n"}}, " l7\n l8\n l9\n-l10\n+L10\n l11\n l12\n l13\n...\n",
       Numbered(9) + "L10\n" + Numbered(20).substr(Numbered(10).size())},
      {"first line", Numbered(20), {{"l1\n", "L1\n"}}, "-l1\n+L1\n l2\n l3\n l4\n...\n", "L1\n" + Numbered(20).substr(3)},
      {"last line", "a\nb\n", {{"b", "c"}}, " a\n-b\n+c\n \n", "a\nc\n"},
      {"two hunks", Numbered(20), {{"l2\n", "L2\n"}, {"l18\n", "L18\n"}},
       " l1\n-l2\n+L2\n l3\n l4\n l5\n...\n...\n l15\n l16\n l17\n-l18\n+L18\n l19\n l20\n \n",
       "l1\nL2\n" + Numbered(17).substr(6) + "L18\nl19\nl20\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Edit(c.before, c.edits), c.result) << c.name;
    // Must come after the Edit call, which rewrites the file. In the error cases it shows that no
    // edit was applied, not even those that would have matched, such as the first and third of
    // "second not found".
    EXPECT_EQ(After(), c.after) << c.name;
  }
}

TEST_F(EditTest, Refusals) {
  EditTool t(dir.string(), nullptr);
  auto ctx = base::Context::Background();
  EXPECT_EQ(t.Execute(ctx, R"({"edits":[{"oldText":"a","newText":"b"}]})", nullptr).error().Text(), "path is required");
  EXPECT_EQ(t.Execute(ctx, R"({"path":"x","edits":"no"})", nullptr).error().Text().rfind("invalid args: ", 0), 0u);
  // edit never creates a file
  EXPECT_FALSE(t.Execute(ctx, R"({"path":"missing","edits":[{"oldText":"a","newText":"b"}]})", nullptr));
  EXPECT_FALSE(stdfs::exists(dir / "missing"));

  stdfs::create_directories(dir / "in");
  // The file exists and its text would match the edit exactly once, so the jail is the only reason
  // left for the call to fail.
  ASSERT_TRUE(fs::WriteFile(dir / "out.txt", "a"));
  auto sb = NewSandbox((dir / "in").string());
  sb->Lock();
  EditTool jailed((dir / "in").string(), sb);
  EXPECT_EQ(jailed.Execute(ctx, R"({"path":"../out.txt","edits":[{"oldText":"a","newText":"b"}]})", nullptr)
                .error().Text().rfind("jailed: ", 0), 0u);
  EXPECT_EQ(fs::ReadFile(dir / "out.txt").value_or(""), "a");
}

// The straightforward form of the diff: the whole table, walked back from the ends.
std::vector<DiffOp> ReferenceDiff(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  const size_t n = a.size(), m = b.size();
  // t[i][j] is the length of the longest common subsequence of the first i lines of a and the
  // first j lines of b. Row 0 and column 0 stay 0, for an empty side.
  std::vector<std::vector<int>> t(n + 1, std::vector<int>(m + 1));
  for (size_t i = 1; i <= n; ++i)
    for (size_t j = 1; j <= m; ++j) t[i][j] = a[i - 1] == b[j - 1] ? t[i - 1][j - 1] + 1 : std::max(t[i - 1][j], t[i][j - 1]);
  // The walk starts at the ends, so the ops are collected last first and turned round on return.
  std::vector<DiffOp> rev;
  size_t i = n, j = m;
  while (i > 0 && j > 0) {
    if (a[i - 1] == b[j - 1]) {
      rev.push_back({' ', std::string(a[--i])});
      --j;
    } else if (t[i][j - 1] < t[i - 1][j]) {
      // A removal is taken only when it is strictly better, so a tie goes to the insertion. As the
      // walk runs backwards, removals then come first in the result: for "x" against "y" both
      // cells are 0, '+' is pushed before '-', and the outcome is -x, +y.
      rev.push_back({'-', std::string(a[--i])});
    } else {
      rev.push_back({'+', std::string(b[--j])});
    }
  }
  while (i > 0) rev.push_back({'-', std::string(a[--i])});
  while (j > 0) rev.push_back({'+', std::string(b[--j])});
  return {rev.rbegin(), rev.rend()};
}

// Only the block between the common head and tail is tabulated; the ops must be the ones the
// whole table gives, ties and repeated lines included.
TEST(DiffLines, SameOpsAsTheWholeTable) {
  // The fixed seed makes every run try the same inputs, so a reported round can be repeated.
  std::mt19937 rng(7);
  // Four different lines, one of them empty, spread over at most 8 places make repeats and ties
  // frequent. Lengths start at 0, so empty inputs turn up too.
  const std::vector<std::string_view> alphabet = {"x", "y", "z", ""};
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::string_view> a, b;
    size_t na = rng() % 9, nb = rng() % 9;
    for (size_t k = 0; k < na; ++k) a.push_back(alphabet[rng() % alphabet.size()]);
    for (size_t k = 0; k < nb; ++k) b.push_back(alphabet[rng() % alphabet.size()]);
    ASSERT_EQ(DiffLines(a, b), ReferenceDiff(a, b)) << "round " << round;
  }
}

// A full table for 200,000 lines on each side would need about 40 billion cells. With the common
// head and tail set aside, a single line on each side is left to compare.
TEST(DiffLines, LargeFileWithSmallChange) {
  std::string before = Numbered(200000), after = before;
  after.replace(after.find("l100000\n"), 8, "changed\n");
  EXPECT_EQ(UnifiedDiff(before, after),
            " l99997\n l99998\n l99999\n-l100000\n+changed\n l100001\n l100002\n l100003\n...\n");
  // Equal texts give an empty diff, without any context lines.
  EXPECT_EQ(UnifiedDiff("same", "same"), "");
}

}  // namespace
}  // namespace pellix::tools
