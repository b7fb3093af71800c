/*
 * Follows source code from a path or language tag to coloured terminal rows. A path gives a
 * language name, the name selects a lexer, the lexer's tokens take colours from a style built out
 * of the theme, and HighlightCode returns the rows with background colours removed. The stages are
 * tested one by one and then together, with golden files for whole code blocks. The result cache,
 * keyed by theme key, language and text, has its own test for eviction, and another test runs
 * HighlightCode from several threads at once.
 */
#include "pellix/tui/highlight.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/tree_paths.h"

namespace pellix::tui {
namespace {

using hl::TokenType;

// Letter case is ignored and a backslash ends a directory just as a slash does, so
// C:\repo\.gitconfig is looked up as .gitconfig. An empty result means that no language is known.
// That differs from "text", which go.sum gets and which does have a lexer.
TEST(LanguageFromPath, FileNamesThenExtensions) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"src/main.go", "go"},
      {"SRC/MAIN.GO", "go"},
      {"build/Dockerfile", "docker"},
      {"DOCKERFILE", "docker"},
      {"x/Makefile", "makefile"},
      {"GNUmakefile", "makefile"},
      {"Cargo.toml", "toml"},
      {"go.mod", "go-module"},
      {"go.sum", "text"},
      {"web/package.json", "json"},
      {"C:\\repo\\.gitconfig", "ini"},
      {".gitattributes", "ini"},
      {"app.dockerfile", "docker"},
      {"lib/a.tsx", "tsx"},
      {"a.hpp", "cpp"},
      {"script.ZSH", "bash"},
      {"notes.markdown", "markdown"},
      {"main.tf", "terraform"},
      {"mod.exs", "elixir"},
      {"data.unknownext", ""},
      {"README", ""},
      {"a.b/c", ""},             // the dot belongs to a directory
      {"trailing.", ""},         // empty extension
      {".bashrc", ""},           // extension "bashrc" is in neither table
      {"dir/sub/", ""},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(LanguageFromPath(path), want) << path;
}

// One lookup serves names, aliases, extensions and even the file name Dockerfile, whatever their
// case. Comparing the lexer's own name catches an alias that leads to the wrong language, which a
// null check alone would let through.
TEST(ChooseLexer, NamesAliasesExtensionsAndCase) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"py", "python"},   {"ts", "typescript"}, {"sh", "bash"},     {"PYTHON", "python"},
      {"Go", "go"},       {"yml", "yaml"},      {"c++", "cpp"},     {"Dockerfile", "docker"},
      {"rs", "rust"},     {"go-module", "go-module"}, {"text", "text"}, {"diff", "diff"},
  };
  for (const auto& [lang, want] : cases) {
    const hl::Lexer* l = chooseLexer(lang);
    // This has to be an ASSERT, because the next line dereferences the pointer.
    ASSERT_NE(l, nullptr) << lang;
    EXPECT_EQ(l->Name(), want) << lang;
  }
  // Comparing with an empty list instead of testing for emptiness makes a failure print the
  // offending entries.
  EXPECT_EQ(hl::BrokenLexerPatterns(), std::vector<std::string>{});
  // An unknown or empty language yields null and not the plain text lexer, so the caller has to
  // handle null itself.
  EXPECT_EQ(chooseLexer(""), nullptr);
  EXPECT_EQ(chooseLexer("klingon"), nullptr);
  // Every language the path tables can name has a lexer.
  for (std::string_view path :
       {"a.ts", "a.tsx", "a.js", "a.jsx", "a.py", "a.rb", "a.rs", "a.go", "a.java", "a.kt",
        "a.swift", "a.c", "a.cpp", "a.cs", "a.php", "a.sh", "a.fish", "a.ps1", "a.sql", "a.html",
        "a.css", "a.scss", "a.sass", "a.less", "a.json", "a.yaml", "a.toml", "a.xml", "a.md",
        "Dockerfile", "Makefile", "a.lua", "a.pl", "a.proto", "a.tf", "a.graphql", "a.vue",
        "a.svelte", "a.r", "a.jl", "a.ex", "a.scala", "a.nix", ".gitconfig", "go.mod", "go.sum"}) {
    // A path missing from the tables fails here too: it maps to "", for which chooseLexer returns
    // null.
    EXPECT_NE(chooseLexer(LanguageFromPath(path)), nullptr) << path;
  }
}

// Returns the type of the first token whose text is exactly the wanted one, so a sample should not
// contain that token earlier in another role. The language must have a lexer, since the lookup
// result is dereferenced unchecked.
TokenType typeOf(std::string_view lang, std::string_view code, std::string_view token) {
  for (const auto& t : hl::LookupLexer(lang)->Tokenise(code)) {
    if (t.value == token) return t.type;
  }
  // Background serves as the "no match" value. None of the expectations below ask for it, so text
  // that was split or merged differently shows up as a type mismatch.
  return TokenType::Background;  // not found as one token
}

// Whatever the lexer makes of the input, its tokens joined in order must give back the same bytes;
// a dropped or doubled byte would change the displayed code.
TEST(Lexers, TokensCoverTheTextAndClassify) {
  for (std::string_view lang : {"go", "python", "yaml", "html", "css", "markdown", "nix"}) {
    // The sample is valid in none of these languages on purpose: it has a quote left open at a
    // line end, stray brackets and two bytes that are not UTF-8.
    const std::string code = "a \"b\nc 'd' /* e */ # f\n\t<g h=\"i\">\xff\xfe{{j}}";
    std::string joined;
    for (const auto& t : hl::LookupLexer(lang)->Tokenise(code)) joined += t.value;
    EXPECT_EQ(joined, code) << lang;
  }
  // In Rust an apostrophe opens both a character literal and a lifetime. One source holds both, so
  // the lexer has to tell 'x' with its closing quote from 'a without one.
  EXPECT_EQ(typeOf("rust", "let c = 'x'; fn f<'a>() {}", "'x'"), TokenType::LiteralStringChar);
  EXPECT_EQ(typeOf("rust", "let c = 'x'; fn f<'a>() {}", "'a"), TokenType::NameLabel);
  EXPECT_EQ(typeOf("rust", "let c = 'x'; fn f<'a>() {}", "f"), TokenType::NameFunction);
  // An unterminated string ends with its line.
  EXPECT_EQ(typeOf("go", "s := \"open\nnext := 1", "next"), TokenType::Name);
  // SQL keywords match in either case, and the token keeps the spelling of the source.
  EXPECT_EQ(typeOf("sql", "select x FROM t", "select"), TokenType::Keyword);
  EXPECT_EQ(typeOf("sql", "select x FROM t", "FROM"), TokenType::Keyword);
  EXPECT_EQ(typeOf("powershell", "Get-ChildItem $Env:PATH -Recurse", "Get-ChildItem"),
            TokenType::NameBuiltin);
  EXPECT_EQ(typeOf("python", "class Foo:\n  pass", "Foo"), TokenType::NameClass);
  // The whole directive has to be a single token without its line feed, otherwise typeOf would not
  // find it.
  EXPECT_EQ(typeOf("c", "#include <x.h>\nint y;", "#include <x.h>"), TokenType::CommentPreproc);
  EXPECT_EQ(typeOf("text", "anything at all", "anything at all"), TokenType::Text);
}

// Parameters are filtered one at a time: 40 to 47, 49 and 100 to 107 go, and 48 goes together with
// its colour arguments. 38 has to keep its arguments unread, or the 100 in 38;5;100 would be taken
// for a background. A sequence left with no parameters disappears, because an empty one would mean
// a full reset; one that was empty from the start is such a reset and stays.
TEST(StripANSIBackgrounds, FiltersParameters) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"\x1b[48;5;236mx", "x"},
      {"\x1b[1;48;5;236mx", "\x1b[1mx"},
      {"\x1b[38;5;44mx", "\x1b[38;5;44mx"},
      {"\x1b[38;5;100mx", "\x1b[38;5;100mx"},
      {"\x1b[38;2;1;2;3;48;2;4;5;6;3mx", "\x1b[38;2;1;2;3;3mx"},
      {"\x1b[41;1;104;49mx", "\x1b[1mx"},
      {"\x1b[48;1mx", "\x1b[1mx"},  // a bare 48 goes alone
      {"\x1b[48;5mx", "x"},         // arguments past the end take what is there
      {"\x1b[38;5mx", "\x1b[38;5mx"},
      {"\x1b[mx", "\x1b[mx"},
      {"\x1b[0mx\x1b[", "\x1b[0mx\x1b["},
      {"a\x1b[31;48;5;2", "a\x1b[31;48;5;2"},  // no "m": copied to the end unchanged
      {"plain \x1b(B", "plain \x1b(B"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(stripANSIBackgrounds(in), want) << in;
}

// Going over the limit drops the older half in one step. With 512 keys stored, a new one removes
// the 256 oldest, "0" to "255", and is then added: 512 - 256 + 1 = 257. That makes "256" the
// oldest survivor.
TEST(HighlightCache, EvictsOlderHalf) {
  highlightResultCache cache(512);
  for (int i = 0; i < 512; ++i) cache.store("k", "go", std::to_string(i), {std::to_string(i)});
  EXPECT_EQ(cache.size(), 512u);
  cache.store("k", "go", "5", {"again"});  // an existing key: no new key, no eviction
  EXPECT_EQ(cache.size(), 512u);
  cache.store("k", "go", "512", {"512"});
  EXPECT_EQ(cache.size(), 257u);
  EXPECT_FALSE(cache.lookup("k", "go", "255"));
  EXPECT_EQ(cache.lookup("k", "go", "256"), std::vector<std::string>{"256"});
  EXPECT_EQ(cache.lookup("k", "go", "512"), std::vector<std::string>{"512"});
  // Keys keep their first place: "5" was among the oldest and went with them.
  EXPECT_FALSE(cache.lookup("k", "go", "5"));
  // Language and theme key are parts of the key.
  EXPECT_FALSE(cache.lookup("k", "rust", "512"));
  // The first argument is the theme key, so a result coloured for one theme is not served for
  // another.
  EXPECT_FALSE(cache.lookup("j", "go", "512"));

  // A limit of 0 turns eviction off.
  highlightResultCache unlimited(0);
  for (int i = 0; i < 600; ++i) unlimited.store("", "", std::to_string(i), {});
  EXPECT_EQ(unlimited.size(), 600u);
}

// Without a lexer the text is split at each line feed and nothing is trimmed, so a final line feed
// leaves an empty last row. The highlighted path drops such rows, as the next test shows.
TEST(HighlightCode, PlainWithoutLexer) {
  const Theme& t = DarkTheme();
  EXPECT_EQ(t.HighlightCode("a\nb\n", ""), (std::vector<std::string>{"a", "b", ""}));
  EXPECT_EQ(t.HighlightCode("x := 1\n", "klingon"), (std::vector<std::string>{"x := 1", ""}));
  EXPECT_EQ(t.HighlightCode("x := 1\n", "KLINGON"), (std::vector<std::string>{"x := 1", ""}));
}

TEST(HighlightCode, LinesAndCaching) {
  const Theme& t = DarkTheme();
  const auto lines = t.HighlightCode("x := 1\ny := \"a\"\n\n\n", "go");
  ASSERT_EQ(lines.size(), 2u);  // trailing line feeds make no empty lines
  // Stripping the row again changes nothing, which proves that its backgrounds are already gone.
  EXPECT_EQ(stripANSIBackgrounds(lines[0]), lines[0]);
  EXPECT_NE(lines[0].find("\x1b[38;5;"), std::string::npos);
  // One line in, one line out (diff rows rely on it), and no background anywhere.
  const auto one = t.HighlightCode("if (x) { return \"s\"; } // c", "c");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].find("48;5;"), std::string::npos);
  // A repeated call must give the same rows, whether they are computed again or come from the
  // cache.
  EXPECT_EQ(t.HighlightCode("x := 1\ny := \"a\"\n\n\n", "go"), lines);
  // Monokai's error background is stripped too.
  Theme plain = t;
  plain.SyntaxBaseStyle = "monokai";
  // The control byte \x01 is not Go source; it is there to bring up the error style.
  for (const auto& l : plain.HighlightCode("a \x01 b", "go")) EXPECT_EQ(l.find("48;"), std::string::npos);
}

// The vector gets its four slots before any thread starts and each thread writes only its own, so
// the test itself needs no lock.
TEST(HighlightCode, ConcurrentCallsAgree) {
  const Theme& t = DarkTheme();
  std::vector<std::vector<std::string>> got(4);
  {
    // The inner block matters: jthread joins in its destructor, so all four results are complete
    // before they are compared below.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      // The index is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&, i] { got[static_cast<size_t>(i)] = t.HighlightCode("fn f() {}\n// z", "rust"); });
    }
  }
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
}

TEST(SyntaxStyle, BaseThemeColoursAndFallback) {
  Theme t = DarkTheme();
  EXPECT_EQ(syntaxStyle(t).Name(), "monokai");
  // The theme's colours replace monokai's; blank ones keep monokai's.
  EXPECT_EQ(syntaxStyle(t).Resolve(TokenType::Keyword).fg, 0x81a1c1u);
  // An entry of blanks counts as empty, so monokai's own keyword colour shows through.
  t.Syntax.Keyword = "   ";
  EXPECT_EQ(syntaxStyle(t).Resolve(TokenType::Keyword).fg, 0x66d9efu);
  EXPECT_FALSE(syntaxStyle(t).Resolve(TokenType::Text).bg);  // no background at all

  // An unknown base gives the fallback plus the theme's colours.
  t.SyntaxBaseStyle = "no-such-style";
  const hl::Style fb = syntaxStyle(t);
  EXPECT_EQ(fb.Name(), "fallback");
  EXPECT_EQ(fb.Resolve(TokenType::LiteralString).fg, 0xa3be8cu);
  // Tags fall back on the theme's text colour where monokai has a colour of its own.
  EXPECT_EQ(fb.Resolve(TokenType::NameTag).fg, 0xe5e9f0u);

  // A malformed entry gives the fallback alone, without the theme's colours.
  t = DarkTheme();
  // The digits are not hexadecimal, so the entry cannot be parsed.
  t.Syntax.Comment = "#zzz italic";
  const hl::Style bad = syntaxStyle(t);
  EXPECT_EQ(bad.Name(), "fallback");
  // The valid string colour 0xa3be8c was present in the fallback style above. Its absence here
  // shows that one bad entry discards all the theme's colours and not just its own.
  EXPECT_FALSE(bad.Resolve(TokenType::LiteralString).fg);

  // The key joins the base style name and the syntax entries with the separator 0x1f, in a fixed
  // order. The last three parts are read from the theme, so for them the test pins the position
  // and not the colour.
  EXPECT_EQ(syntaxKey(DarkTheme()), "monokai\x1f#81a1c1 bold\x1f#81a1c1\x1f#81a1c1\x1f#81a1c1\x1f"
                                    "#81a1c1 bold\x1f#88c0d0\x1f#88c0d0\x1f#8fbcbb\x1f#a3be8c bold"
                                    "\x1f#b48ead\x1f#a3be8c\x1f#bf616a\x1f#d08770\x1f#616e88 "
                                    "italic\x1f#b48ead\x1f" +
                                        DarkTheme().Syntax.Operator + "\x1f" +
                                        DarkTheme().Syntax.Punctuation + "\x1f" +
                                        DarkTheme().Syntax.Text);
}

TEST(StyleEntry, Notation) {
  // Three-digit colours double each digit, so #abc becomes 0xaabbcc. The border part is accepted
  // and does not make the entry fail.
  auto e = hl::ParseStyleEntry("#abc bold noitalic bg:#102030 border:#fff");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->fg, 0xaabbccu);
  EXPECT_EQ(e->bg, 0x102030u);
  EXPECT_EQ(e->bold, true);
  EXPECT_EQ(e->italic, false);
  // A bg: without a colour is valid and leaves the background unset, while a wrong digit count or
  // an unknown word rejects the whole entry.
  EXPECT_EQ(hl::ParseStyleEntry(" bg:")->bg, std::nullopt);
  EXPECT_FALSE(hl::ParseStyleEntry("#12345"));
  EXPECT_FALSE(hl::ParseStyleEntry("blinking"));
  // Black and white map to the ends of the colour cube, 16 and 231, and not to 0 and 15, which
  // terminals let the user recolour. The grey 0x80 is 128 = 8 + 12 * 10, step 12 of the grey ramp
  // that starts at 232, hence 244.
  EXPECT_EQ(hl::Nearest256(0x000000), 16);
  EXPECT_EQ(hl::Nearest256(0xffffff), 231);
  EXPECT_EQ(hl::Nearest256(0x808080), 244);
}

// Golden highlighting of one code block per language family. The files hold the output with
// ESC written as "\e"; TALMO_UPDATE_GOLDEN=1 rewrites them.
TEST(HighlightCode, GoldenPerLanguageFamily) {
  // The first string is both the language passed to HighlightCode and the name of the golden file,
  // so a new block needs a tag of its own and a file to match.
  const std::pair<std::string_view, std::string_view> blocks[] = {
      {"go", "package main\n\nimport \"fmt\"\n\n// Add sums.\nfunc Add(a, b int) int {\n"
             "\treturn a + b * 0x1F\n}\n\nvar s = `raw\nstring`\nvar r = 'x'\n"},
      {"python", "#!/usr/bin/env python3\n@dataclass\nclass P(Base):\n    \"\"\"Doc.\"\"\"\n"
                 "    def area(self, r=2.5):\n        return f\"{r}\\n\" if r else None  # c\n"},
      {"typescript", "import { x } from './x';\ninterface A { n: number }\nexport const f = "
                     "async (a: string): Promise<void> => {\n  console.log(`v=${a}`, /* c */ 1e3);\n};\n"},
      {"rust", "#[derive(Debug)]\npub struct S<'a> { s: &'a str }\nfn main() {\n"
               "    let c = 'x';\n    println!(\"{}\\t\", c as u32);\n}\n"},
      {"cpp", "#include <vector>\n/* block\n   comment */\nnamespace n {\ntemplate <typename T>\n"
              "class V : public Base { int x = nullptr ? 1 : 2; };\n}\n"},
      {"bash", "#!/bin/sh\nset -e\nfor f in *.txt; do\n  echo \"file: ${f} $HOME\" 'raw $x' # note\n"
               "done\nfunction go() { return 0; }\n"},
      {"sql", "SELECT id, COUNT(*) AS n FROM users u -- who\nWHERE name = 'O''Brien' AND age > 3\n"
              "GROUP BY id;"},
      {"html", "<!DOCTYPE html>\n<div class=\"a\" id=x hidden>Hi &amp; bye<!-- c --></div>\n"},
      {"css", "/* c */\n.a > #b:hover {\n  color: #ff0000 !important;\n  margin: 0 1.5em;\n"
              "  width: calc(100% - 2px);\n}\n"},
      {"json", "{\n  \"name\": \"x\",\n  \"n\": -1.5e3,\n  \"ok\": [true, null]\n}\n"},
      {"yaml", "---\n# c\nname: app\nitems:\n  - id: 1\n    on: yes\n  - \"q\"\nref: *anchor\n"},
      {"toml", "[package]\nname = \"x\" # c\nversion = 1\nwhen = 1979-05-27T07:32:00Z\n"},
      {"ini", "[core]\n; c\n\teditor = vim\n"},
      {"markdown", "# Title\n\n- item with `code` and **bold**\n[link](http://x)\n"},
      {"docker", "FROM golang:1.22 AS build\n# c\nRUN go build -o /app . && echo \"$X\"\n"},
      {"makefile", "CC := gcc\n\nall: main.o\n\t$(CC) -o $@ $^ # link\n"},
      {"diff", "--- a/x\n+++ b/x\n@@ -1,2 +1,2 @@\n-old\n+new\n ctx\n"},
      {"go-module", "module example.com/m\n\ngo 1.22\n\nrequire golang.org/x/text v0.14.0 // indirect\n"},
  };
  const Theme& t = DarkTheme();
  // Only the presence of the variable counts; setting it to 0 also rewrites the files.
  const bool update = std::getenv("TALMO_UPDATE_GOLDEN") != nullptr;
  for (const auto& [lang, code] : blocks) {
    std::string got;
    for (const std::string& line : t.HighlightCode(code, lang)) {
      for (char c : line) {
        if (c == '\x1b') got += "\\e";
        else got.push_back(c);
      }
      // Each row ends in a line feed, the last one included, so the number of rows is part of the
      // comparison.
      got.push_back('\n');
    }
    const auto path = talmo::testsupport::SourceDir() / "tests/pellix/tui/testdata/highlight" /
                      (std::string(lang) + ".golden");
    if (update) {
      std::ofstream(path, std::ios::binary) << got;
      // In update mode nothing is compared, so the test passes whatever was written; the changed
      // files have to be read by a person.
      continue;
    }
    std::ifstream in(path, std::ios::binary);
    // A golden file that cannot be opened ends the whole test, so the blocks after it are not
    // compared in that run.
    ASSERT_TRUE(in) << path;
    std::stringstream want;
    want << in.rdbuf();
    EXPECT_EQ(got, want.str()) << lang;
  }
}

}  // namespace
}  // namespace pellix::tui
