/*
 * Pins how a commit message gains its two TALMO trailer lines and how they are read back.
 * WithTrailers returns the message ending in one line of each, or an error if the message already
 * holds a repeated or different one. ExtractTrailers returns both values, and a missing trailer is
 * not an error. Each test checks has_value() before it reads the value or the error.
 */
#include "gitcommit/trailers.h"

#include <gtest/gtest.h>

namespace talmo::gitcommit {
namespace {

// The leading blank line belongs to the tail, so an empty message still yields two newlines before
// the first trailer.
constexpr std::string_view kTail = "\n\nTALMO-Project: p1\nTALMO-Session: s1\n";

TEST(WithTrailersTest, EndsWithExactlyTheTwoTrailers) {
  struct Case {
    std::string message, want;
  } cases[] = {
      {"fix bug", "fix bug" + std::string(kTail)},
      {"fix bug\n\n\n", "fix bug" + std::string(kTail)},
      {"", std::string(kTail)},
      // Present trailers are removed and re-added; the rest keeps its lines.
      {"fix bug\n\nTALMO-Project: p1\nTALMO-Session: s1\n", "fix bug" + std::string(kTail)},
      {"  TALMO-Session:   s1  \nsubject\n\n  body  ", "subject\n\n  body  " + std::string(kTail)},
      {"TALMO-Project: p1\nTALMO-Session: s1", std::string(kTail)},
      // Exact case only: these are message text.
      {"talmo-project: other", "talmo-project: other" + std::string(kTail)},
      {"TALMO-ProjectX: other", "TALMO-ProjectX: other" + std::string(kTail)},
  };
  for (const auto& c : cases) {
    auto got = WithTrailers(c.message, "p1", "s1");
    ASSERT_TRUE(got.has_value()) << c.message << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.message;
  }
}

TEST(WithTrailersTest, RefusesDuplicatesAndConflicts) {
  struct Case {
    std::string message, error;
  } cases[] = {
      {"x\nTALMO-Project: p1\nTALMO-Project: p1", "duplicate TALMO trailers"},
      {"x\nTALMO-Session: s1\n TALMO-Session: s1", "duplicate TALMO trailers"},
      {"x\n\nTALMO-Project: p2", "conflicting TALMO-Project trailer"},
      {"x\n\nTALMO-Session: s2", "conflicting TALMO-Session trailer"},
      {"x\n\nTALMO-Project: p2\nTALMO-Session: s2", "conflicting TALMO-Project trailer"},
  };
  // A repeat is refused even when both values agree, and an indented line counts as a trailer.
  // When both trailers conflict, the error names the project.
  for (const auto& c : cases) {
    auto got = WithTrailers(c.message, "p1", "s1");
    ASSERT_FALSE(got.has_value()) << c.message;
    EXPECT_EQ(got.error().Text(), c.error) << c.message;
  }
}

TEST(ExtractTrailersTest, ReadsBothValuesOrEmpty) {
  // Blanks around p1 and the carriage return are trimmed from the value.
  auto both = ExtractTrailers("subject\n\nbody\n\nTALMO-Project:  p1 \r\nTALMO-Session: s1\n");
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->Project, "p1");
  EXPECT_EQ(both->Session, "s1");

  // A trailer must start its line, so a mention inside a sentence is ignored.
  auto none = ExtractTrailers("subject\n\nmentions TALMO-Project: inline");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->Project, "");
  EXPECT_EQ(none->Session, "");

  auto dup = ExtractTrailers("TALMO-Session: a\nTALMO-Session: a\n");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().Text(), "duplicate TALMO trailers");
}

}  // namespace
}  // namespace talmo::gitcommit
