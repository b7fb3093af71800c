/*
 * Pins down the helpers that shorten, strip, filter and join transcript text, and those that fit
 * image rows to the viewport. Each test passes literal input straight to a helper and compares the
 * result, with no session or terminal and no state shared between tests. Messages come from one
 * small factory that makes user text, and a case needing another role or shape changes or builds
 * its own.
 */
#include "pellix/modes/text.h"

#include <gtest/gtest.h>

namespace pellix::modes {
namespace {

provider::Message userText(const std::string& text) {
  provider::Message m;
  m.role = std::string(provider::kRoleUser);
  m.content = {provider::TextBlock{text}};
  return m;
}

TEST(TruncateLine, CutsByCodePointsWithDots) {
  struct Case {
    std::string in;
    int width;
    std::string want;
  };
  // At width 9 the ten letters keep six and gain three dots. At width 3 or 2 only dots fit, and
  // zero or less gives nothing. A newline turns into a visible mark, so the result stays on one
  // line.
  const Case cases[] = {
      {"abcdefghij", 10, "abcdefghij"},
      {"abcdefghij", 9, "abcdef..."},
      {"abcdefghij", 2, ".."},
      {"abcdefghij", 3, "..."},
      {"abc", 0, ""},
      {"abc", -1, ""},
      {"a\nb", 10, "a ↩ b"},
      {"ééééé", 4, "é..."},  // code points, not bytes
  };
  for (const auto& c : cases) EXPECT_EQ(truncateLine(c.in, c.width), c.want) << c.in << " / " << c.width;
}

TEST(StripANSIBytes, RemovesOnlyCSISequences) {
  EXPECT_EQ(stripANSIBytes("plain"), "plain");
  EXPECT_EQ(stripANSIBytes("\x1b[38;5;12mhi\x1b[0m"), "hi");
  // A lone ESC and other escape forms stay.
  EXPECT_EQ(stripANSIBytes("a\x1b]7;x\x07" "b"), "a\x1b]7;x\x07" "b");
  EXPECT_EQ(stripANSIBytes("a\x1b"), "a\x1b");
  // An unterminated CSI runs to the end.
  EXPECT_EQ(stripANSIBytes("a\x1b[12"), "a");
}

TEST(HiddenTranscriptMessages, OnlyTheToolImageNoteIsHidden) {
  EXPECT_TRUE(isHiddenTranscriptMessage(userText("  Tool output included the following image content:\n")));
  EXPECT_FALSE(isHiddenTranscriptMessage(userText("Tool output included the following image content: x")));
  provider::Message assistant = userText("Tool output included the following image content:");
  assistant.role = std::string(provider::kRoleAssistant);
  EXPECT_FALSE(isHiddenTranscriptMessage(assistant));
  // A user message with no content blocks must compare as ordinary, not be read past its end.
  provider::Message empty;
  empty.role = std::string(provider::kRoleUser);
  EXPECT_FALSE(isHiddenTranscriptMessage(empty));

  const auto kept = filterHiddenTranscriptMessages(
      {userText("a"), userText("Tool output included the following image content:"), userText("b")});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1], userText("b"));
}

TEST(AssistantText, JoinsTextBlocksOnly) {
  provider::Message m;
  m.role = std::string(provider::kRoleAssistant);
  // Empty blocks add no separator and the tool call adds no text, so only "a" and "b" are joined.
  m.content = {provider::TextBlock{""}, provider::TextBlock{"a"}, provider::ToolCallBlock{"1", "bash", "{}"},
               provider::TextBlock{""}, provider::TextBlock{"b"}};
  EXPECT_EQ(assistantText(m), "a\n\nb");
}

TEST(ImageBlocks, SnapAndClip) {
  const std::string img = "\x1b_Ga=T;xyz\x1b\\";
  const std::vector<std::string> lines = {"text", img, "│   │", "  ", "│ image - png │", "after"};
  EXPECT_TRUE(isBoxBlankLine("\x1b[2m│\x1b[0m   │"));
  EXPECT_FALSE(isBoxBlankLine("│ x │"));
  // A start on the covered rows moves up to the image line; elsewhere it stays.
  EXPECT_EQ(snapViewportStartToImageBlock(lines, 2), 1);
  EXPECT_EQ(snapViewportStartToImageBlock(lines, 3), 1);
  EXPECT_EQ(snapViewportStartToImageBlock(lines, 4), 4);
  EXPECT_EQ(snapViewportStartToImageBlock(lines, 0), 0);
  // Index 6 is one past the last line and comes back unchanged.
  EXPECT_EQ(snapViewportStartToImageBlock(lines, 6), 6);
  EXPECT_EQ(snapViewportStartToImageBlock({"x", "  "}, 1), 1);

  EXPECT_EQ(clipBottomClippedImages(lines), lines);
  // The rows end while still blank, so the image line is emptied and its box row kept.
  const std::vector<std::string> cut = {"text", img, "│   │"};
  EXPECT_EQ(clipBottomClippedImages(cut), (std::vector<std::string>{"text", "", "│   │"}));
}

}  // namespace
}  // namespace pellix::modes
