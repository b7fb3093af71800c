/*
 * Checks the text form of a policy in both directions: markdown with a front matter block is
 * parsed into name, summary and contract, and a policy is written back as markdown. The tests
 * compare exact results, and the writer's output is also passed through the parser, since a value
 * that the reader strips or splits would come back changed.
 */
#include "agentpolicy/policy_file.h"

#include <gtest/gtest.h>

namespace talmo::agentpolicy {
namespace {

TEST(ParsePolicyMarkdown, Cases) {
  struct Case {
    const char* content;
    const char* file;
    // Without a name the file name is used, less its directory and extension, so dir/x.md gives x.
    // A later key replaces an earlier one, so Quoted loses to Second. The closing marker is
    // matched by three dashes: of ---- one dash is left over and starts the contract.
    Policy want;
  } cases[] = {
      {"---\nname: Be Nice\nsummary: Kind words.\n---\n\nSay please.\n", "01-x.md",
       {"Be Nice", "Kind words.", "Say please."}},
      {"  just text\n\n", "dir/x.md", {"x", "", "just text"}},
      // An empty block is no front matter: the dash lines stay in the contract.
      {"---\n---\nbody\n", "03-empty.md", {"03-empty", "", "---\n---\nbody"}},
      {"\n\t---  ignored\nname: 'Quoted'\n# name: comment\nsummary: \"S\"\nname: Second\n"
       "no colon here\nother: x\n---\nbody",
       "q.md", {"Second", "S", "body"}},
      {"---\nname: 'Quoted'\n---\nB", "q.md", {"Quoted", "", "B"}},
      {"---\nname: Open\nno closing marker\n", "open.md",
       {"open", "", "---\nname: Open\nno closing marker"}},
      {"---\nname: Dash\n----\n  body", "d.md", {"Dash", "", "-\n  body"}},
      {"---\r\nname: CRLF\r\n---\r\nbody\r\n", "c.md", {"CRLF", "", "body"}},
      {"---\nname:\nsummary: s\n---\nb", "fallback.md", {"fallback", "s", "b"}},
      {"---\nname: n\n---", "e.MD", {"n", "", ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parsePolicyMarkdown(c.content, c.file), c.want) << c.content;
  }
}

TEST(SplitFrontmatter, KeepsContentUnchangedWithoutBlock) {
  EXPECT_EQ(splitFrontmatter("\n  plain"), (std::pair<std::string, std::string>{"", "\n  plain"}));
  EXPECT_EQ(splitFrontmatter("---"), (std::pair<std::string, std::string>{"", "---"}));
  // Text after the opening dashes is dropped, and the body loses its leading white space but keeps
  // its trailing space.
  EXPECT_EQ(splitFrontmatter("--- a\nk: v\n---\n\n body "),
            (std::pair<std::string, std::string>{"k: v", "body "}));
}

TEST(FormatPolicyMarkdown, ExactForm) {
  EXPECT_EQ(formatPolicyMarkdown({"Review before merge", "", "Ask for review."}),
            "---\nname: Review before merge\n---\n\nAsk for review.\n");
  EXPECT_EQ(formatPolicyMarkdown({"N", "S", "C\nD"}), "---\nname: N\nsummary: S\n---\n\nC\nD\n");
  // What is written reads back as the same policy.
  Policy p{"Name", "Summary", "Line one.\n\nLine two."};
  EXPECT_EQ(parsePolicyMarkdown(formatPolicyMarkdown(p), "zz.md"), p);
}

// Name and summary are written one line each, without what the reader strips, so the file reads
// back as it is written. ("'" alone, the smallest case the fuzzer found, read back as no name.)
TEST(FormatPolicyMarkdown, WrittenValuesReadBack) {
  struct Case {
    Policy in;
    // A line break becomes a space, so the text after it can neither set a key nor close the
    // block: "name: evil" stays part of the summary. A name that strips to nothing falls back to
    // the stem of fuzz.md.
    Policy back;
  } cases[] = {
      {{"'", "", "y"}, {"fuzz", "", "y"}},
      {{"N", "s\nname: evil\n---\nx", "C"}, {"N", "s name: evil --- x", "C"}},
      {{"\"' a '\"", "' \"b\" '", "C"}, {"a", "b", "C"}},
      {{"x\n---", "", "C"}, {"x ---", "", "C"}},
  };
  for (const Case& c : cases) {
    const std::string written = formatPolicyMarkdown(c.in);
    const Policy back = parsePolicyMarkdown(written, "fuzz.md");
    EXPECT_EQ(back, c.back) << written;
  }
  EXPECT_EQ(frontMatterValue(" \" ' x ' \" "), "x");
  EXPECT_EQ(frontMatterValue("a\nb"), "a b");
  EXPECT_EQ(frontMatterValue("it's"), "it's");
}

TEST(Slugify, Cases) {
  struct Case {
    const char* name;
    // A run of characters other than ASCII letters and digits becomes one dash, and dashes at the
    // ends are dropped: á and the space after it give the single dash in j-vu. With nothing left
    // the slug is policy.
    const char* slug;
  } cases[] = {
      {"Review before merge", "review-before-merge"},
      {"Hello, World!", "hello-world"},
      {"  !!! , ", "policy"},
      {"", "policy"},
      {"--Já Vu 2--", "j-vu-2"},
      {"ABC_123", "abc-123"},
  };
  for (const Case& c : cases) EXPECT_EQ(slugify(c.name), c.slug) << c.name;
}

}  // namespace
}  // namespace talmo::agentpolicy
