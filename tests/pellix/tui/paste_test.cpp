#include "pellix/tui/paste.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/fs.h"
#include "pellix/tui/editor.h"
#include "support/scoped_env.h"

namespace pellix::tui {
namespace {

namespace fs = std::filesystem;

Key PasteEvent(std::string s) { return Key{.Kind = KeyPaste, .Paste = std::move(s)}; }

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A scratch tree with a file and a directory whose paths are long enough to become chips.
class PastedPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp.path() / "projects";
    fs::create_directories(root / "src");
    Touch(root / "report.txt");
    Touch(root / "it's");
    Touch(root / "My File.txt");
    Touch(root / "a]b.txt");
    Touch(root / "semi;colon.txt");
  }
  static void Touch(const fs::path& p) { std::ofstream(p) << "x"; }
  std::string P(std::string_view rel) const { return (root / std::string(rel)).string(); }

  talmo::base::fs::TempDir tmp{"talmo-paste"};
  fs::path root;
};

TEST(Paste, LargePastesBecomeNumberedPlaceholders) {
  Editor e;
  const std::string eleven = Repeat("line\r\n", 10) + "last";
  e.HandleKey(PasteEvent(eleven));
  EXPECT_EQ(e.Value(), "[pasted text #1 +11 lines]");
  e.HandleKey(PasteEvent(std::string(1500, 'x')));
  EXPECT_EQ(e.Value(), "[pasted text #1 +11 lines][pasted text #2 1500 chars]");
  // Submitting puts the texts back, line breaks already LF; the editor is left as it was.
  EXPECT_EQ(e.SubmitValue(), Repeat("line\n", 10) + "last" + std::string(1500, 'x'));
  EXPECT_EQ(e.Value(), "[pasted text #1 +11 lines][pasted text #2 1500 chars]");

  // Escape forgets the pastes: numbering starts again and old placeholders stay text.
  e.HandleKey(Key{.Kind = KeyEscape});
  e.Insert("[pasted text #2 1500 chars] ");
  e.HandleKey(PasteEvent(eleven));
  EXPECT_EQ(e.SubmitValue(), "[pasted text #2 1500 chars] " + Repeat("line\n", 10) + "last");
}

TEST(Paste, CollapseThresholds) {
  struct Case {
    std::string paste;
    std::string inserted;
  } cases[] = {
      {Repeat("0123456789", 100), Repeat("0123456789", 100)},               // 1000 bytes: in full
      {Repeat("0123456789", 100) + "x", "[pasted text #1 1001 chars]"},      // 1001 bytes
      {Repeat("a\n", 10), Repeat("a\n", 10)},                                // the last LF ends line 10
      {Repeat("a\n", 10) + "b", "[pasted text #1 +11 lines]"},
      {Repeat("a\r", 11), "[pasted text #1 +11 lines]"},                     // lone CRs are breaks too
      {Repeat("a\n", 9) + Repeat("y", 980), Repeat("a\n", 9) + Repeat("y", 980)},  // 10 lines, 998 bytes
  };
  for (const auto& c : cases) {
    Editor e;
    e.HandleKey(PasteEvent(c.paste));
    EXPECT_EQ(e.Value(), c.inserted) << c.paste.size();
  }
  EXPECT_EQ(countLines(""), 0);
  EXPECT_EQ(countLines("a"), 1);
  EXPECT_EQ(countLines("\n"), 1);
  EXPECT_EQ(countLines("a\n\nb"), 3);
  EXPECT_EQ(formatPastePlaceholder(7, "ab\ncd"), "[pasted text #7 5 chars]");
}

TEST(Paste, SubmitPatternsAcceptSingularAndIgnoreStrays) {
  const std::map<int, std::string> pastes{{1, "ONE"}, {2, "TWO"}};
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"[pasted text #1 +3 lines]", "ONE"},
      {"[pasted text #1 +1 line]", "ONE"},
      {"[pasted text #2 1 char]", "TWO"},
      {"a[pasted text #2 9 chars]b[pasted text #1 9 chars]c", "aTWObONEc"},
      {"[pasted text #3 9 chars]", "[pasted text #3 9 chars]"},    // no such paste
      {"[pasted text #1 9 charsx]", "[pasted text #1 9 charsx]"},
      {"[pasted text #1 +9 chars]", "[pasted text #1 +9 chars]"},
      {"[pasted text #1 9 lines]", "[pasted text #1 9 lines]"},
      {"[pasted text # 9 chars]", "[pasted text # 9 chars]"},
      {"[[pasted text #1 2 chars]]", "[ONE]"},
      {"[pasted text #99999999999999999999 2 chars]", "[pasted text #99999999999999999999 2 chars]"},
      {"[pasted text #1 2 chars", "[pasted text #1 2 chars"},
  };
  for (const auto& c : cases) EXPECT_EQ(expandPastePlaceholders(c.in, pastes), c.out) << c.in;

  const std::map<int, std::string> files{{1, "'/f'"}}, dirs{{1, "'/d'"}};
  struct Case2 {
    const char* in;
    const char* out;
  } chips[] = {
      {"see [file:1:f.txt] and [dir:1:d/]", "see '/f' and '/d'"},
      {"[file:2:x]", "[file:2:x]"},
      {"[file:1:]", "[file:1:]"},
      {"[file:1:x", "[file:1:x"},
      {"[file:1:x [dir:1:y]", "'/f'"},  // the name runs to the first "]"
      {"[file:x:y] [file:1:z]", "[file:x:y] '/f'"},
      {"[link:1:x]", "[link:1:x]"},
  };
  for (const auto& c : chips) EXPECT_EQ(expandFilePlaceholders(c.in, files, dirs), c.out) << c.in;
}

TEST_F(PastedPaths, ExistingPathsBecomeChipsOrQuotedPaths) {
  Editor e;
  e.HandleKey(PasteEvent(P("report.txt")));
  EXPECT_EQ(e.Value(), "[file:1:report.txt]");
  e.Insert(" ");
  e.HandleKey(PasteEvent(P("src")));
  EXPECT_EQ(e.Value(), "[file:1:report.txt] [dir:1:src/]");
  e.Insert(" ");
  e.HandleKey(PasteEvent(P("it's")));
  EXPECT_EQ(e.Value(), "[file:1:report.txt] [dir:1:src/] [file:2:it's]");
  EXPECT_EQ(e.SubmitValue(),
            "'" + P("report.txt") + "' '" + P("src") + "' '" + root.string() + "/it'\\''s'");
  // A paste of several lines is inserted as it came, paths and all.
  Editor m;
  m.HandleKey(PasteEvent(P("report.txt") + "\n"));
  EXPECT_EQ(m.Value(), P("report.txt") + "\n");
  // The path's base name is within five bytes of the whole path: shown as the quoted path.
  const fs::path shortDir = "/tmp";
  ASSERT_TRUE(fs::exists(shortDir));
  Editor s;
  s.HandleKey(PasteEvent("/tmp"));  // no "/" or "." after the first byte: not a path
  EXPECT_EQ(s.Value(), "/tmp");
  s.Clear();
  s.HandleKey(PasteEvent("/tmp/"));
  EXPECT_EQ(s.Value(), "'/tmp/'");
}

TEST_F(PastedPaths, URLsEscapesAndSeveralPaths) {
  Editor e;
  std::string url = "file://" + root.string() + "/My%20File.txt";
  e.HandleKey(PasteEvent(url));
  EXPECT_EQ(e.Value(), "[file:1:My File.txt]");
  EXPECT_EQ(e.SubmitValue(), "'" + P("My File.txt") + "'");

  // A path written with backslash-escaped blanks: alone a chip, beside other text quoted.
  const std::string escaped = root.string() + "/My\\ File.txt";
  Editor a;
  a.HandleKey(PasteEvent(escaped));
  EXPECT_EQ(a.Value(), "[file:1:My File.txt]");
  Editor b;
  b.HandleKey(PasteEvent("open " + escaped + " now"));
  EXPECT_EQ(b.Value(), "open '" + P("My File.txt") + "' now");

  Editor two;
  two.HandleKey(PasteEvent(P("report.txt") + "\t" + P("src")));
  EXPECT_EQ(two.Value(), "'" + P("report.txt") + "'\t'" + P("src") + "'");

  // Quoted tokens lose their quotes before the look-up.
  Editor q;
  q.HandleKey(PasteEvent("x \"" + P("report.txt") + "\""));
  EXPECT_EQ(q.Value(), "x '" + P("report.txt") + "'");
}

TEST_F(PastedPaths, TextThatIsNoPathIsKept) {
  const std::string cases[] = {
      "https://example.com" + P("report.txt"),
      "  http://example.com/a.txt  ",
      P("missing.txt"),
      P("semi;colon.txt"),               // shell metacharacters: never a path
      "cat " + P("semi;colon.txt") + " x",
      "file://" + root.string() + "/My%zzFile.txt",  // a malformed escape
      "file://" + root.string() + "/report.txt%00",  // a NUL must not cut the path short
      "file://localhost" + P("report.txt"),
      "relative/report.txt",
      "$HOME/x.txt",
      "",
      "   ",
  };
  for (const std::string& c : cases) {
    Editor e;
    e.HandleKey(PasteEvent(c));
    EXPECT_EQ(e.Value(), c);
    EXPECT_EQ(e.SubmitValue(), c);
  }
}

TEST_F(PastedPaths, ANameHoldingABracketIsQuotedNotChipped) {
  // As a chip it would end at its own "]" and could not be put back whole on submit.
  Editor e;
  e.HandleKey(PasteEvent(P("a]b.txt")));
  EXPECT_EQ(e.Value(), "'" + P("a]b.txt") + "'");
  EXPECT_EQ(e.SubmitValue(), "'" + P("a]b.txt") + "'");
}

TEST_F(PastedPaths, ChipsInsideAStoredPasteAreExpanded) {
  Editor e;
  e.HandleKey(PasteEvent(P("report.txt")));
  const std::string big = "see [file:1:report.txt]\n" + Repeat("x\n", 11);
  e.HandleKey(PasteEvent(big));
  EXPECT_EQ(e.Value(), "[file:1:report.txt][pasted text #1 +12 lines]");
  const std::string quoted = "'" + P("report.txt") + "'";
  EXPECT_EQ(e.SubmitValue(), quoted + "see " + quoted + "\n" + Repeat("x\n", 11));
}

TEST_F(PastedPaths, HomeRelativePaths) {
  talmo::testsupport::ScopedEnv env("HOME", root.string());
  EXPECT_TRUE(pathExists("~"));
  EXPECT_TRUE(pathExists("~/report.txt"));
  EXPECT_FALSE(pathExists("~/nope"));
  EXPECT_FALSE(pathExists(""));
  EXPECT_FALSE(pathExists(P("report.txt") + std::string(1, '\0') + "x"));
  Editor e;
  e.HandleKey(PasteEvent("~/report.txt"));
  EXPECT_EQ(e.Value(), "'~/report.txt'");
  Editor f;
  f.HandleKey(PasteEvent("~/src/"));
  EXPECT_EQ(f.Value(), "'~/src/'");
}

TEST(PasteTokens, SplitAndUnescape) {
  const auto t = splitPreservingSeparators("a\\ b  c\t\\");
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t[0].text, "a b");
  EXPECT_FALSE(t[0].isSpace);
  EXPECT_EQ(t[1].text, "  ");
  EXPECT_TRUE(t[1].isSpace);
  EXPECT_EQ(t[2].text, "c");
  EXPECT_EQ(t[3].text, "\t");
  EXPECT_EQ(t[4].text, "\\");  // a backslash before no blank is an ordinary character
  EXPECT_EQ(unescapeBackslashes("plain"), "plain");
  EXPECT_EQ(unescapeBackslashes("a\\ b\\\\c\\"), "a b\\c\\");
  EXPECT_EQ(singleQuote("it's"), "'it'\\''s'");
}

}  // namespace
}  // namespace pellix::tui
