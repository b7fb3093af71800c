/*
 * Runs small texts through ParseConfig, which picks a reader by file extension and returns one
 * JSON tree whatever the format. MustParse and ExpectError wrap that call for the good and the bad
 * cases. For HCL the path also runs backwards: FormatHcl writes a tree and the result must parse
 * to the same tree. The last groups bound nesting depth and YAML alias growth, so that hostile or
 * broken input ends in an error and not in exhausted memory or stack.
 */
#include "globalconfig/config_format.h"

#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "globalconfig/hcl_format.h"

namespace talmo::globalconfig {
namespace {

using json = base::json::Value;

// The check is non-fatal because ASSERT macros need a void function. After a failure the caller
// goes on with a null value, and its own comparison then fails too.
json MustParse(std::string_view ext, std::string_view text) {
  auto r = ParseConfig(ext, text);
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return r ? *r : json();
}

// A failed ASSERT leaves only this helper, not the calling test. The error must be of kind
// kInvalid, so other kinds need their own check.
void ExpectError(std::string_view ext, std::string_view text, std::string_view want) {
  auto r = ParseConfig(ext, text);
  ASSERT_FALSE(r.has_value()) << ext << ": " << text;
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kInvalid)) << r.error().Text();
  EXPECT_THAT(r.error().Text(), ::testing::HasSubstr(std::string(want)));
}

TEST(PropertiesTest, JavaSyntax) {
  // The first blank, colon or equals sign that is not escaped ends the key, and blanks at the end
  // of a value stay. A backslash at the line end joins the next line without its indentation,
  // giving "one, two, three". An unknown escape such as \q just loses its backslash. Dots in a key
  // open nested objects.
  json got = MustParse("properties",
                       "! bang comment\n"
                       "   # hash comment\n"
                       "a.b.c = deep\n"
                       "spaced   value with  blanks  \n"
                       "colon:x\n"
                       "long = one, \\\n"
                       "       two, \\\n"
                       "       three\n"
                       "esc\\ key\\=x = tab\\there\\nnl \\u00e9 \\\\ \\q\n"
                       "empty\n"
                       "win = dows\r\n");
  EXPECT_EQ(got, json::parse(R"({
    "a": {"b": {"c": "deep"}},
    "spaced": "value with  blanks  ",
    "colon": "x",
    "long": "one, two, three",
    "esc key=x": "tab\there\nnl \u00e9 \\ q",
    "empty": "",
    "win": "dows"})"))
      << got.dump();
}

TEST(IniTest, SectionsCommentsAndQuotes) {
  // The text starts with a UTF-8 byte order mark, which must not become part of the key "top". A
  // comment sign inside a value counts only after a blank, so the # in the URL stays while ";
  // trailing comment" goes. The second [ai.sub] adds to the first, and values stay strings, as "1"
  // shows.
  json got = MustParse("ini",
                       "\xEF\xBB\xBFtop = 1\n"
                       "; semicolon comment\n"
                       "# hash comment\n"
                       "[ai.sub]\n"
                       "model: m1 ; trailing comment\n"
                       "url = http://127.0.0.1/#frag\n"
                       "quoted = \"a ; b\"\n"
                       "[empty]\n"
                       "[ai.sub]\n"
                       "more = yes\n");
  EXPECT_EQ(got, json::parse(R"({
    "top": "1",
    "ai": {"sub": {"model": "m1", "url": "http://127.0.0.1/#frag", "quoted": "a ; b", "more": "yes"}},
    "empty": {}})"))
      << got.dump();
  ExpectError("ini", "[ok]\nno separator here\n", "line 2");
  ExpectError("ini", "[unclosed\n", "line 1");
}

TEST(HclTest, AttributesBlocksAndComments) {
  // Lists may span lines and end in a comma, and object members may be split by commas or newlines
  // and use = or a colon. Labels become keys, so the two service blocks meet under "service",
  // while the two unlabelled ui blocks merge into one object. The <<- heredoc drops the shared
  // indentation: lines indented by 4 and 6 become "first" and "  second".
  json got = MustParse("hcl", R"(
# hash comment
// slash comment
/* block
   comment */
name = "talmo \"q\" \u00e9"
count = 3
ratio = -1.5e2
on = true
nothing = null
list = [1, "two",
  false,
]
obj = { a = 1, b = "x"
  c: [ ] }
service "gateway" {
  url = "http://127.0.0.1:1"
}
service "graph" {
  url = "http://127.0.0.1:2"
}
ui {
  theme = "dark"
}
ui {
  color = 256
}
text = <<-EOT
    first
      second
    EOT
)");
  EXPECT_EQ(got, json::parse(R"({
    "name": "talmo \"q\" \u00e9",
    "count": 3,
    "ratio": -150.0,
    "on": true,
    "nothing": null,
    "list": [1, "two", false],
    "obj": {"a": 1, "b": "x", "c": []},
    "service": {"gateway": {"url": "http://127.0.0.1:1"}, "graph": {"url": "http://127.0.0.1:2"}},
    "ui": {"theme": "dark", "color": 256},
    "text": "first\n  second\n"})"))
      << got.dump();
}

TEST(HclTest, WrittenFormReadsBackToTheSameTree) {
  // Each member covers one writing rule: escapes, number kinds, inline objects in lists, and keys
  // that are not plain identifiers. The number in "big" is the largest unsigned 64-bit value and
  // does not fit a signed one.
  const json tree = json::parse(R"({
    "name": "a \"q\" \\ ${HOME} %{x} $${y}\n\t\u0001 \u00e9",
    "count": 3,
    "big": 18446744073709551615,
    "neg": -7,
    "ratio": 2.0,
    "small": 1.5e-7,
    "on": false,
    "nothing": null,
    "list": [1, "two", {"k": "v", "odd key": []}, {}],
    "empty": {},
    "ui": {"theme": "dark", "odd key": {"x": 1}, "nested": {"deep": true}},
    "9lives": "quoted name"})");
  // Only the sign next to the brace is doubled, so ${HOME} becomes $${HOME} and the tree's $${y}
  // becomes $$${y}. Reading turns the last two signs back into one. The ratio keeps its ".0",
  // since a bare 2 would read back as an integer.
  const std::string head =
      "name = \"a \\\"q\\\" \\\\ $${HOME} %%{x} $$${y}\\n\\t\\u0001 \u00e9\"\n"
      "count = 3\n"
      "big = 18446744073709551615\n"
      "neg = -7\n"
      "ratio = 2.0\n"
      "small = 1.5e-07\n"
      "on = false\n"
      "nothing = null\n"
      "list = [1, \"two\", { k = \"v\", \"odd key\" = [] }, {}]\n";
  // The flag chooses between blocks and plain assignments for nested objects. Even with blocks on,
  // "odd key" is written with an equals sign, because a block name must be an identifier.
  struct {
    bool blocks;
    std::string want;
  } cases[] = {
      {true, head + "empty {}\n"
                    "ui {\n"
                    "  theme = \"dark\"\n"
                    "  \"odd key\" = {\n"
                    "    x = 1\n"
                    "  }\n"
                    "  nested {\n"
                    "    deep = true\n"
                    "  }\n"
                    "}\n"
                    "\"9lives\" = \"quoted name\"\n"},
      {false, head + "empty = {}\n"
                     "ui = {\n"
                     "  theme = \"dark\"\n"
                     "  \"odd key\" = {\n"
                     "    x = 1\n"
                     "  }\n"
                     "  nested = {\n"
                     "    deep = true\n"
                     "  }\n"
                     "}\n"
                     "\"9lives\" = \"quoted name\"\n"},
  };
  for (const auto& c : cases) {
    auto text = FormatHcl(tree, c.blocks);
    ASSERT_TRUE(text.has_value()) << text.error().Text();
    EXPECT_EQ(*text, c.want);
    json back = MustParse(c.blocks ? "hcl" : "tfvars", *text);
    EXPECT_EQ(back, tree) << back.dump();
    // JSON equality compares numbers by value, so 2 would equal 2.0. These two checks catch a lost
    // number kind that the tree comparison lets through.
    EXPECT_TRUE(back["big"].is_number_unsigned());
    EXPECT_TRUE(back["ratio"].is_number_float());
  }
  // What a writer cannot express fails instead of writing something else.
  EXPECT_FALSE(FormatHcl(json::array(), true).has_value());
  // The braces build an object whose x is NaN, a number with no HCL literal.
  EXPECT_FALSE(FormatHcl(json{{"x", std::nan("")}}, true).has_value());
  // A heredoc takes the same template escapes.
  EXPECT_EQ(MustParse("hcl", "t = <<EOT\n$${a} %%{b}\nEOT\n"), json::parse(R"({"t": "${a} %{b}\n"})"));
}

TEST(HclTest, ErrorsNameTheLine) {
  ExpectError("hcl", "a = 1\nb = \n", "line 3");
  ExpectError("tfvars", "a = [1, 2\n", "missing closing bracket");
  ExpectError("hcl", "block {\n  a = 1\n", "missing closing brace");
  // The reader takes literal values only; a reference to a variable is refused, not kept as text.
  ExpectError("hcl", "a = var.other\n", "unsupported expression");
  ExpectError("hcl", "a = \"open\n", "unterminated string");
  ExpectError("hcl", "/* never closed", "unterminated comment");
  ExpectError("hcl", "t = <<EOT\nbody\n", "unterminated heredoc");
  ExpectError("hcl", "a = " + std::string(5000, '['), "nesting too deep");
}

// Keys nesting 50000 levels deep used to exhaust the stack (in our tree walks or in the TOML
// library); every format now refuses nesting past 200 levels with the line.
TEST(NestingTest, DeepKeysAreRefused) {
  // The count is the number of levels: dotted(3) gives "a.a.a".
  auto dotted = [](size_t parts) {
    std::string k = "a";
    for (size_t i = 1; i < parts; ++i) k += ".a";
    return k;
  };
  const std::string deep = dotted(50000);
  std::string labels;
  for (int i = 0; i < 50000; ++i) labels += " a";
  // Depth adds up across a section and its keys: 150 levels in the header plus 60 in the key make
  // 210, past the limit of 200, though neither part alone is.
  const struct {
    std::string ext, text, want;
  } cases[] = {
      {"ini", "x = 1\n[" + deep + "]\n", "line 2: nesting too deep"},
      {"ini", "[" + dotted(150) + "]\n" + dotted(60) + " = 1\n", "line 2: nesting too deep"},
      {"properties", "x = 1\n" + deep + " = 1\n", "line 2: nesting too deep"},
      // A block's labels nest its body as deep as nested blocks would.
      {"hcl", "x = 1\nb" + labels + " {}\n", "line 2: nesting too deep"},
      {"toml", "x = 1\n" + deep + " = 1\n", "toml: line 2: nesting too deep"},
      {"toml", "[" + deep + "]\n", "toml: line 1: nesting too deep"},
      // A multi-line string ending in extra quotes does not hide the key after it.
      {"toml", "s = \"\"\"x\"\"\"\"\n" + deep + " = 1\n", "toml: line 2: nesting too deep"},
  };
  for (const auto& c : cases) {
    // The trace is cut to 40 characters because these texts run to about 100000.
    SCOPED_TRACE(c.ext + ": " + c.text.substr(0, 40));
    ExpectError(c.ext, c.text, c.want);
  }
  // 200 levels are still fine.
  for (std::string ext : {"ini", "properties", "toml"}) {
    EXPECT_TRUE(ParseConfig(ext, dotted(200) + " = 1\n").has_value()) << ext;
  }
}

// An object costs one level however it is written, so a tree read through labels or blocks
// writes back (as nested values) to a file that reads. Found by the config_hcl fuzz target: 100
// labels read, and the 100 nested values written for them did not.
TEST(NestingTest, HclObjectsCostOneLevelInEveryForm) {
  // The same depth is built three ways. 150 stays under the limit of 200, but would break it if
  // one form cost two levels per object, which makes 300.
  std::string labels, values, blocks;
  for (int i = 0; i < 150; ++i) {
    labels += " \"\"";
    values += "a = {\n";
    blocks += "b {\n";
  }
  values += std::string(150, '}') + "\n";
  blocks += std::string(150, '}') + "\n";
  for (const std::string& text : {"x" + labels + " {}\n", values, blocks}) {
    SCOPED_TRACE(text.substr(0, 40));
    json tree = MustParse("hcl", text);
    // Both writing styles must read back, so the writer may not add levels of its own.
    for (bool as_blocks : {true, false}) {
      auto written = FormatHcl(tree, as_blocks);
      ASSERT_TRUE(written.has_value());
      EXPECT_EQ(MustParse("hcl", *written), tree);
    }
  }
  // These braces are never closed, so the depth error has to come before the one for a missing
  // brace.
  std::string too_deep;
  for (int i = 0; i < 250; ++i) too_deep += "a = {\n";
  ExpectError("hcl", too_deep, "nesting too deep");
}

TEST(YamlTest, AliasExpansionIsBounded) {
  // Each level names the previous one ten times: 10^9 values from a few hundred bytes.
  std::string doc = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i) {
    doc += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    // For i = 1 this builds "a1: &a1 [*a0, *a0, ...]" with ten aliases; the comma precedes all but
    // the first.
    for (int k = 0; k < 10; ++k) doc += (k ? ", *a" : "*a") + std::to_string(i - 1);
    doc += "]\n";
  }
  ExpectError("yaml", doc, "yaml: too many values");
}

TEST(YamlTest, ScalarTyping) {
  // Only plain scalars are typed: quotes or the !!str tag keep "42", "true" and "12" as strings.
  // The words yes and 007 stay strings too, while 0x1F becomes 31. Both ~ and a missing value give
  // null.
  json got = MustParse("yaml",
                       "int: 42\nneg: -7\nhex: 0x1F\nfloat: 1.5\nexp: 1e3\n"
                       "bool: true\nBoolCap: False\nyes: yes\nzero_lead: 007\n"
                       "quoted: \"42\"\nsingle: 'true'\ntagged: !!str 12\n"
                       "null_v: ~\nempty:\nver: 1.2.3\nlist: [a, 1]\n"
                       "nested:\n  - k: v\n");
  EXPECT_EQ(got, json::parse(R"({
    "int": 42, "neg": -7, "hex": 31, "float": 1.5, "exp": 1000.0,
    "bool": true, "BoolCap": false, "yes": "yes", "zero_lead": "007",
    "quoted": "42", "single": "true", "tagged": "12",
    "null_v": null, "empty": null, "ver": "1.2.3", "list": ["a", 1],
    "nested": [{"k": "v"}]})"))
      << got.dump();
  // An empty document counts as an empty table, but a list at the top is refused because a
  // configuration needs named members.
  EXPECT_EQ(MustParse("yaml", ""), json::object());
  ExpectError("yaml", "- just\n- a list\n", "not a table");
  ExpectError("yaml", "a: [unclosed\n", "yaml");
}

TEST(TomlJsonTest, TypesAndErrors) {
  // Dates have no JSON type, so they come back as strings in the form they were written.
  json got = MustParse("toml",
                       "when = 1979-05-27T07:32:00Z\nday = 1979-05-27\n"
                       "[a.b]\nlist = [1, 2]\nf = 0.5\n");
  // TOML tables come back in key order; compare without member order.
  EXPECT_EQ(nlohmann::json::parse(got.dump()),
            nlohmann::json::parse(R"({"when": "1979-05-27T07:32:00Z", "day": "1979-05-27",
                                      "a": {"b": {"list": [1, 2], "f": 0.5}}})"))
      << got.dump();
  ExpectError("toml", "a = \n", "toml");
  ExpectError("json", "[1, 2]", "not an object");
  ExpectError("json", "{\"a\": ", "");

  // This calls ParseConfig directly, since ExpectError insists on kInvalid and an unknown
  // extension gives kUnsupported.
  auto unsupported = ParseConfig("xml", "<a/>");
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_TRUE(unsupported.error().Is(base::ErrorKind::kUnsupported));
}

}  // namespace
}  // namespace talmo::globalconfig
