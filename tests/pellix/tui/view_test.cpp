/*
 * Checks how a transcript view turns messages, running tool calls, streaming text and errors into
 * terminal rows. The low-level helpers are tested first against exact strings, then whole builds,
 * where a tool result finds its label through the id of an earlier call. Rendered messages are
 * cached by content, width and expand flag, so tests that change another setting invalidate the
 * cache first, unless stale rows are the point. The kept build is compared with a fresh view after
 * each edit, and the last test feeds control sequences through many inputs and layouts.
 */
#include "pellix/tui/view.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "images_test_fixtures.h"
#include "pellix/tui/styled.h"
#include "pellix/tui/tool_results.h"
#include "pellix/tui/toolcall.h"

namespace pellix::tui {
namespace {

using provider::Message;

// Writes the colour sequence out by hand instead of calling Theme, so expected rows do not depend
// on the code under test.
std::string fg(int n, std::string_view s) {
  return "\x1b[38;5;" + std::to_string(n) + "m" + std::string(s) + "\x1b[0m";
}

// Repeats a whole string, because a box-drawing glyph is several bytes long and the std::string
// fill constructor takes a single char.
std::string rep(std::string_view g, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += g;
  return out;
}

View newView() {
  View v;
  v.Theme = DarkTheme();
  return v;
}

// The arguments are raw JSON text. A result belongs to this call when toolResult is given the same
// id.
Message toolCall(std::string id, std::string name, std::string args) {
  Message m;
  m.role = "assistant";
  m.content = {provider::ToolCallBlock{std::move(id), std::move(name), std::move(args)}};
  return m;
}

Message toolResult(std::string id, std::string text, bool err = false) {
  Message m;
  m.role = "tool";
  m.content = {provider::ToolResultBlock{std::move(id), {provider::TextBlock{std::move(text)}}, err}};
  return m;
}

Message text(std::string role, std::string t) {
  Message m;
  m.role = std::move(role);
  m.content = {provider::TextBlock{std::move(t)}};
  return m;
}

TEST(ToolBox, FortyColumnFrame) {
  const Theme& t = DarkTheme();
  // The columns add up to 40: margin 2, corner and lead-in 4, label 14, gap 2, rule 15, corner 1,
  // margin 2. The rule is the part that stretches or shrinks with the label.
  std::string top = toolBoxTop(t, "read notes.txt", 40);
  EXPECT_EQ(top, "  " + fg(t.Muted, "┌─  ") + fg(t.FG, "read") +
                     fg(t.Muted, " notes.txt  " + rep("─", 15) + "┐") + "  ");
  EXPECT_EQ(visibleWidth(top), 40);
  // Body rows arrive with an indent of their own. The frame drops two leading blanks and adds one
  // inside each border, so "hello" plus 27 spaces fills the 32-column text area.
  EXPECT_EQ(toolBoxSide(t, "  hello", 40),
            "  " + fg(t.Muted, "│") + " hello" + std::string(27, ' ') + " " + fg(t.Muted, "│") + "  ");
  EXPECT_EQ(toolBoxBottom(t, 40), "  " + fg(t.Muted, "└" + rep("─", 34) + "┘") + "  ");
  // Narrow views keep a 16-column box.
  EXPECT_EQ(visibleWidth(toolBoxBottom(t, 8)), 16);
  // Too long a label is cut with "..." and the rule shrinks to nothing.
  std::string cut = toolBoxTop(t, "read " + std::string(60, 'a'), 40);
  EXPECT_EQ(visibleWidth(cut), 40);
  EXPECT_NE(stripANSI(cut).find("aaa...  ┐"), std::string::npos);
  // Empty label.
  EXPECT_EQ(stripANSI(toolBoxTop(t, "", 40)), "  ┌─    " + rep("─", 29) + "┐  ");
  // An over-wide row loses its colours and is cut to the text width.
  EXPECT_EQ(stripANSI(toolBoxSide(t, fg(1, std::string(50, 'x')), 40)),
            "  │ " + std::string(32, 'x') + " │  ");
}

TEST(ToolBox, LabelsAndTrimming) {
  EXPECT_EQ(splitToolLabel("  bash ls -la"), (std::pair<std::string, std::string>{"bash", " ls -la"}));
  EXPECT_EQ(splitToolLabel("read"), (std::pair<std::string, std::string>{"read", ""}));
  // Colour sequences in front of the blanks are stepped over and kept, so trimming does not lose
  // the row's style. When a row has fewer blanks than asked for, as on the next line, just those
  // go.
  EXPECT_EQ(trimLeadingSpaces("\x1b[2m    x", 2), "\x1b[2m  x");
  EXPECT_EQ(trimLeadingSpaces(" x  ", 2), "x  ");
  const Theme& t = DarkTheme();
  // Flat header: a name wider than the budget keeps its arguments; overflowing arguments with too
  // few characters left are dropped.
  std::string longname(20, 'n');
  EXPECT_EQ(stripANSI(flatToolHeader(t, longname + " abc", 10)), "  ▌ " + longname + " abc");
  EXPECT_EQ(stripANSI(flatToolHeader(t, "readxxxxxx abc", 10)), "  ▌ readxxxxxx");
  // The total is exactly 20 columns: four for the bar and its margins, four for "read", one space,
  // eight letters and three dots.
  EXPECT_EQ(stripANSI(flatToolHeader(t, "read abcdefghijklmnop", 20)), "  ▌ read abcdefgh...");
  // Compact rows fill the width on the bubble background, through the row's own resets.
  std::string bg = sgrBGColor(t.UserBubbleBG);
  // The text's own reset ends the background too, so it is set again after the reset and once more
  // before the four padding spaces.
  EXPECT_EQ(compactToolBody(t, fg(1, "ab"), 6), bg + fg(1, "ab") + bg + bg + "    \x1b[0m");
  EXPECT_EQ(compactToolBlank(t, 3), bg + "   \x1b[0m");
}

TEST(ToolResults, CollapseAtThirteenLines) {
  View v = newView();
  Rows twelve(12, "x");
  EXPECT_EQ(v.collapseToolBody(twelve, false), twelve);
  Rows thirteen(13, "x");
  // Ten rows are kept, followed by a blank and the note, which makes twelve; the note's "3 more"
  // is 13 - 10. A body of twelve rows is already that tall and passes unchanged.
  Rows got = v.collapseToolBody(thirteen, false);
  ASSERT_EQ(got.size(), 12u);
  EXPECT_EQ(got[10], "");
  EXPECT_EQ(got[11], fg(v.Theme.Muted, "    ... (3 more lines, 13 total, ctrl+o to expand)"));
  EXPECT_EQ(v.collapseToolBody(thirteen, true), thirteen);
  v.ExpandAll = true;
  EXPECT_EQ(v.collapseToolBody(thirteen, false), thirteen);
}

TEST(ToolResults, Recognisers) {
  EXPECT_FALSE(looksLikeUnifiedDiff("+x"));
  EXPECT_TRUE(looksLikeUnifiedDiff("+x\n"));
  EXPECT_FALSE(looksLikeUnifiedDiff(" a\n b\n"));
  // The added line that was enough on its own two lines up no longer counts once a hunk header
  // stands before it.
  EXPECT_FALSE(looksLikeUnifiedDiff("@@ -1 +1 @@\n+x\n"));
  EXPECT_TRUE(looksLikeFileContent(" a\n b\n"));
  EXPECT_TRUE(looksLikeNumberedFile("1\ta\n2\tb\nc\nd\n3\te\nf"));
  std::string thirty;
  for (int i = 0; i < 30; ++i) thirty += (i < 10 ? std::to_string(i) + "\tx\n" : "y\n");
  // The share of numbered lines decides, not their count: 10 of 30 is too few, while 11 of 31
  // below and 3 of 6 above are enough.
  EXPECT_FALSE(looksLikeNumberedFile(thirty));
  thirty = "0\tx\n" + thirty;
  EXPECT_TRUE(looksLikeNumberedFile(thirty));
  // Only the two start lines are read out. The counts after the commas may be missing, but a start
  // of 0 or the two sides in the wrong order makes the header invalid.
  hunkStart h = parseHunkHeader("@@ -12,7 +14,9 @@ func");
  EXPECT_TRUE(h.ok);
  EXPECT_EQ(h.old_start, 12);
  EXPECT_EQ(h.new_start, 14);
  EXPECT_EQ(parseHunkHeader("@@ -5 +6 @@").new_start, 6);
  EXPECT_FALSE(parseHunkHeader("@@ -0,1 +1 @@").ok);
  EXPECT_FALSE(parseHunkHeader("@@ +1 -1 @@").ok);
}

TEST(ToolResults, EditDiffGolden) {
  View v = newView();
  const Theme& t = v.Theme;
  Rows got = v.renderToolText(" a\n-b\n+c\n...\n d\n", 40, t.ToolOut, "", 1);
  Rows want = {
      "    " + fg(t.Muted, "   1 ") + fg(t.Muted, "a"),
      "    " + fg(t.Error, "-  2 ") + fg(t.Error, "b"),
      "    " + fg(t.Tool, "+  2 ") + fg(t.Tool, "c"),
      "    " + fg(t.Muted, "..."),
      "    " + fg(t.Muted, "   3 ") + fg(t.Muted, "d"),
  };
  EXPECT_EQ(got, want);
  // Long rows are cut by bytes at W - 14; tiny budgets become dots; W <= 11 cuts nothing.
  EXPECT_EQ(stripANSI(v.renderDiffRow("+" + std::string(40, 'x'), 30, t.Tool, 1, '+', "")),
            "    +  1 " + std::string(16, 'x') + "...");
  // The dots come out of a budget of W - 11. Width 30 leaves 19, which is 16 characters and three
  // dots; width 13 leaves 2, so only two dots fit.
  EXPECT_EQ(stripANSI(v.renderDiffRow("+xxxxx", 13, t.Tool, 1, '+', "")), "    +  1 ..");
  EXPECT_EQ(stripANSI(v.renderDiffRow("+xxxxx", 11, t.Tool, 1, '+', "")), "    +  1 xxxxx");
}

TEST(ToolResults, GitDiffWithoutPathIsNumberedFromHunk) {
  View v = newView();
  const Theme& t = v.Theme;
  // The start line passed in is 1, but the hunk header overrides it, so the context row is 3 and
  // the old and new rows are both 4. The "---" and "+++" rows must be told from removed and added
  // lines, or they would get a gutter and shift the numbers.
  Rows got = v.renderToolText(
      "diff --git a/x b/x\nindex 1..2\n--- a/x\n+++ b/x\n@@ -3,2 +3,2 @@\n ctx\n-old\n+new", 40,
      t.ToolOut, "", 1);
  Rows want = {
      "    " + fg(t.ToolOut, "diff --git a/x b/x"),
      "    " + fg(t.ToolOut, "index 1..2"),
      "    " + fg(t.Muted, "--- a/x"),
      "    " + fg(t.Muted, "+++ b/x"),
      "    " + fg(t.Muted, "@@ -3,2 +3,2 @@"),
      "    " + fg(t.Muted, "   3 ") + fg(t.Muted, "ctx"),
      "    " + fg(t.Error, "-  4 ") + fg(t.Error, "old"),
      "    " + fg(t.Tool, "+  4 ") + fg(t.Tool, "new"),
  };
  EXPECT_EQ(got, want);
}

TEST(ToolResults, ListingAndFileContentGolden) {
  View v = newView();
  const Theme& t = v.Theme;
  // Numbered listing: gutter muted, code in the tool-output colour; a non-matching line keeps
  // its TABs and has no gutter.
  Rows listing = v.renderToolText("  1\tfoo\n  2\tbar\tbaz\nnote\tx", 40, t.Error, "", 1);
  Rows want_listing = {
      "    " + fg(t.Muted, "  1 ") + fg(t.ToolOut, "foo"),
      "    " + fg(t.Muted, "  2 ") + fg(t.ToolOut, "bar    baz"),
      "    " + fg(t.Muted, fg(t.ToolOut, "note\tx")),
  };
  EXPECT_EQ(listing, want_listing);
  // File content read from offset 40 with the truncation note.
  Rows file = v.renderToolText("alpha\n\tbeta\n\n... [truncated at 2 lines]\n", 40, t.Error,
                               "notes.txt", 40);
  Rows want_file = {
      "    " + fg(t.Muted, "  40 ") + fg(t.ToolOut, "alpha"),
      "    " + fg(t.Muted, "  41 ") + fg(t.ToolOut, "    beta"),
      "    " + fg(t.Muted, ""),
      "    " + fg(t.Muted, "... [truncated at 2 lines]"),
  };
  EXPECT_EQ(file, want_file);
  // Plain text wraps in the body colour.
  EXPECT_EQ(v.renderToolText("boom", 40, t.Error, "", 1), Rows{"    " + fg(t.Error, "boom")});
}

TEST(View, ToolMessageBoxedGolden) {
  View v = newView();
  const Theme& t = v.Theme;
  // The result message carries just the id "c1" and its text; the box label is built from the name
  // and arguments of the call with that id.
  v.Messages = {toolCall("c1", "read", R"({"path":"notes.txt"})"), toolResult("c1", "hi")};
  auto [rows, anchors] = v.BuildWithAnchors(40);
  // The body row is indented by four; the frame removes two of these blanks and adds one, which
  // leaves the three in front of "hi". With 28 spaces of fill and one before the border, the
  // inside is 34 columns wide.
  Rows want = {
      toolBoxTop(t, "read notes.txt", 40),
      toolBoxSide(t, "", 40),
      "  " + fg(t.Muted, "│") + "   " + fg(t.ToolOut, "hi") + std::string(28, ' ') + " " +
          fg(t.Muted, "│") + "  ",
      toolBoxSide(t, "", 40),
      toolBoxBottom(t, 40),
      "",
  };
  EXPECT_EQ(rows, want);
  // There is one anchor for each message, holding its index and first row. The call draws nothing,
  // so the result that follows starts at row 0 as well.
  ASSERT_EQ(anchors.size(), 2u);
  EXPECT_EQ(anchors[0], (MessageAnchor{0, 0}));  // tool calls alone draw nothing
  EXPECT_EQ(anchors[1], (MessageAnchor{1, 0}));
}

TEST(View, ErrorResultFlatAndCompact) {
  View v = newView();
  const Theme& t = v.Theme;
  v.Messages = {toolCall("c1", "bash", R"({"command":"false"})"), toolResult("c1", "bad", true)};
  v.FlatTools = true;
  Rows flat = v.Build(40);
  ASSERT_EQ(flat.size(), 4u);
  EXPECT_EQ(stripANSI(flat[0]), "  ▌ bash false");
  EXPECT_EQ(flat[1], "    " + fg(t.Error, "error"));  // framing takes two of its blanks
  EXPECT_EQ(flat[2], "      " + fg(t.Error, "bad"));
  v.CompactMode = true;
  // CompactMode is not part of the cache key, so without this call the flat rows would be served
  // again.
  v.InvalidateRenderCache();
  Rows compact = v.Build(40);
  ASSERT_EQ(compact.size(), 6u);
  EXPECT_EQ(compact[0], compactToolBlank(t, 40));
  EXPECT_EQ(compact[4], compactToolBlank(t, 40));
  // The first five rows must fill the full width, or the bubble background would have a ragged
  // right edge. The sixth is left out of the check.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(visibleWidth(compact[i]), 40) << i;
}

TEST(View, CacheReusedAndKeyedByWidthAndExpand) {
  View v = newView();
  v.Messages = {text("user", "hello"), text("assistant", "**hi**")};
  Rows first = v.Build(40);
  // One entry per message for each pair of width and expand flag: two messages make 2 entries,
  // then 4 with the second width and 6 with the flag set.
  EXPECT_EQ(v.renderCacheSize(), 2);
  EXPECT_EQ(v.Build(40), first);
  EXPECT_EQ(v.renderCacheSize(), 2);
  v.Build(60);
  EXPECT_EQ(v.renderCacheSize(), 4);
  v.ExpandAll = true;
  v.Build(60);
  EXPECT_EQ(v.renderCacheSize(), 6);
  // A theme change is served stale until the cache is invalidated.
  v.ExpandAll = false;
  v.Theme = LightTheme();
  EXPECT_EQ(v.Build(40), first);
  v.InvalidateRenderCache();
  // The size -1 tells a dropped cache from an empty one. The next build starts a new cache, which
  // then holds just the two entries it needed.
  EXPECT_EQ(v.renderCacheSize(), -1);
  EXPECT_NE(v.Build(40), first);
  EXPECT_EQ(v.renderCacheSize(), 2);
}

// The kept build must give exactly what a view without any history gives for the same fields.
void expectSameAsFresh(View& v, int width, const std::string& step) {
  // A new View gets each input copied by hand. A field added to View that affects the rows must be
  // added here too, or the two sides would render different inputs.
  View f;
  f.Theme = v.Theme;
  f.ImageProto = v.ImageProto;
  f.Messages = v.Messages;
  f.Streaming = v.Streaming;
  f.StreamingActive = v.StreamingActive;
  f.ToolCalls = v.ToolCalls;
  f.Err = v.Err;
  f.FlatTools = v.FlatTools;
  f.CompactUser = v.CompactUser;
  f.CompactMode = v.CompactMode;
  f.ExpandAll = v.ExpandAll;
  f.TailLimit = v.TailLimit;
  auto [rows, anchors] = f.BuildWithAnchors(width);
  // This builds on what earlier calls left in v, while f starts from nothing, so leftovers from a
  // previous step show up as a difference.
  const BuiltTranscript& kept = v.BuildKept(width);
  EXPECT_EQ(kept.Lines, rows) << step;
  EXPECT_EQ(kept.Anchors, anchors) << step;
}

TEST(View, KeptBuildFollowsEveryKindOfEdit) {
  View v = newView();
  v.Messages = {text("user", "start"), text("assistant", "**ok**")};
  // The steps depend on their order. Each one edits the state the last one left, and the kept
  // transcript from the previous build is what the next build has to update.
  expectSameAsFresh(v, 40, "first build");
  // Appends, with a tool call whose path and offset the result's body uses.
  v.Messages.push_back(toolCall("c1", "read", R"({"path":"a.txt","offset":40})"));
  v.Messages.push_back(toolResult("c1", "alpha\nbeta\n"));
  expectSameAsFresh(v, 40, "call and result appended");
  // The last message replaced, then a middle one, then two dropped from the end.
  v.Messages.back() = toolResult("c1", "gamma\ndelta\n");
  expectSameAsFresh(v, 40, "last replaced");
  // Changing a message in the middle moves or replaces rows that the kept transcript already holds
  // after it, which an append never does.
  v.Messages[1] = text("assistant", "changed in the middle");
  expectSameAsFresh(v, 40, "middle replaced");
  v.Messages.push_back(text("user", "one"));
  v.Messages.push_back(text("user", "two"));
  expectSameAsFresh(v, 40, "two appended");
  v.Messages.resize(v.Messages.size() - 2);
  expectSameAsFresh(v, 40, "two dropped");
  // A later call with the same id wins; dropping a call takes its label and path away again.
  v.Messages.push_back(toolCall("c2", "read", R"({"path":"b.txt"})"));
  v.Messages.push_back(toolCall("c2", "write", R"({"path":"c.txt"})"));
  v.Messages.push_back(toolResult("c2", "x\ny\n"));
  expectSameAsFresh(v, 40, "repeated id");
  // Indexes 4 and 5 are the two c2 calls: before them stand the two opening messages and the c1
  // call with its result.
  v.Messages[4] = text("assistant", "no call any more");
  v.Messages[5] = text("assistant", "nor here");
  v.Messages.back() = toolResult("c2", "z\nw\n");
  expectSameAsFresh(v, 40, "calls removed before a new result");
  // Running calls: answered ones are drawn only as results, and come back when the result goes.
  v.ToolCalls = {ToolCallView{.ID = "c2", .Name = "write"}, ToolCallView{.ID = "c9", .Name = "ls"}};
  expectSameAsFresh(v, 40, "running calls");
  // With its result gone, the running c2 has to be drawn again beside c9, which never had one.
  v.Messages.pop_back();
  expectSameAsFresh(v, 40, "result removed");
  v.StreamingActive = true;
  v.Streaming = "partial *reply*";
  v.Err = "it broke";
  expectSameAsFresh(v, 40, "streaming and error");
  v.StreamingActive = false;
  v.Err.clear();
  v.ToolCalls.clear();
  // Hidden head, shown again; the width and the expand flag choose other cached rows.
  v.TailLimit = 2;
  expectSameAsFresh(v, 40, "tail of two");
  v.TailLimit = 0;
  expectSameAsFresh(v, 40, "tail off");
  expectSameAsFresh(v, 70, "wider");
  v.ExpandAll = true;
  expectSameAsFresh(v, 70, "expanded");
  // Settings outside the key take effect after InvalidateRenderCache.
  v.Theme = LightTheme();
  // Both settings change before the single invalidation, so the next comparison sees neither old
  // colours nor old layout.
  v.CompactMode = true;
  v.InvalidateRenderCache();
  expectSameAsFresh(v, 70, "light theme, compact");
}

TEST(View, KeptBuildCopiesOnlyTheNewMessage) {
  View v = newView();
  for (int i = 0; i < 50; ++i) v.Messages.push_back(text("user", "message number " + std::to_string(i)));
  const BuiltTranscript& first = v.BuildKept(60);
  ASSERT_GT(first.Lines[1].size(), 15u);  // not a short string held inside the object
  // The pointer and the row count are taken now because BuildKept returns a reference, and the
  // next call may update the very object it refers to.
  const char* kept_row = first.Lines[1].data();
  const size_t before = first.Lines.size();
  v.Messages.push_back(text("assistant", "a reply"));
  const BuiltTranscript& second = v.BuildKept(60);
  // Comparing addresses, not text, is what shows that the old rows were left in place; a rebuilt
  // transcript would have equal text too.
  EXPECT_EQ(second.Lines[1].data(), kept_row);  // the same string, not a copy
  EXPECT_EQ(second.Lines.size(), before + 2);
  // 50 user messages and the reply, each rendered at one width with one expand setting.
  EXPECT_EQ(v.renderCacheSize(), 51);
}

TEST(View, KeptBuildAfterTheCacheShedsEntries) {
  // Five messages allow 32 entries: replacing the last message forty times sheds half of them.
  View v = newView();
  for (int i = 0; i < 5; ++i) v.Messages.push_back(text(i % 2 ? "assistant" : "user", "m" + std::to_string(i)));
  int low = 100;
  for (int i = 0; i < 40; ++i) {
    // Each round has a new text and therefore a new key, so the cache keeps growing by entries
    // that no later round uses.
    v.Messages.back() = text("assistant", "reply " + std::to_string(i));
    expectSameAsFresh(v, 40, "round " + std::to_string(i));
    low = std::min(low, v.renderCacheSize());
  }
  EXPECT_LT(low, 32);
}

TEST(View, KeptBuildAsksTheCacheAgainAfterShedding) {
  // A message whose key sorts first loses its entry when the cache sheds half of them; the next
  // build renders it again, here in a theme changed without invalidating the cache.
  std::vector<Message> replies;
  // Starts at the largest 64-bit value so that the first reply's hash replaces it.
  uint64_t lowest = ~uint64_t{0};
  for (int i = 0; i < 60; ++i) {
    replies.push_back(text("assistant", "b" + std::to_string(i)));
    lowest = std::min(lowest, hashMessage(replies.back()));
  }
  Message first = text("user", "a");
  // Tries "a0", "a1" and so on until the user message hashes below every reply. Its key then sorts
  // before all the others, which puts it in the half that is shed.
  for (int i = 0; hashMessage(first) >= lowest; ++i) first = text("user", "a" + std::to_string(i));
  View v = newView();
  v.Messages = {first, replies[0]};
  bool shed = false;
  for (size_t i = 0; i < replies.size() && !shed; ++i) {
    // Only the second message changes, so the first stays in the transcript while its cache entry
    // grows old.
    v.Messages[1] = replies[i];
    const int before = v.renderCacheSize();
    v.BuildKept(40);
    // A drop in size is the sign of shedding. The loop stops there, because another build would
    // render the first message again and put its entry back in the dark theme.
    shed = v.renderCacheSize() < before;
  }
  ASSERT_TRUE(shed);
  // The theme serves as a marker: rows still taken from an old copy would be dark, and rows
  // rendered again are light.
  v.Theme = LightTheme();
  View light;
  light.Theme = LightTheme();
  light.Messages = {first};
  const Rows want = light.Build(40);
  const BuiltTranscript& got = v.BuildKept(40);
  ASSERT_GT(got.Lines.size(), want.size());
  // Only the leading rows are compared, since the reply after them has no counterpart in the
  // one-message view.
  EXPECT_EQ(Rows(got.Lines.begin(), got.Lines.begin() + static_cast<long>(want.size())), want);
}

TEST(View, HashIgnoresReasoningAndTime) {
  Message a = text("assistant", "x");
  // The copy is made before the reasoning blocks are added, so a and b differ only in reasoning
  // text and metadata.
  Message b = a;
  a.content.push_back(provider::ReasoningBlock{"r", "one", ""});
  b.content.push_back(provider::ReasoningBlock{"r", "two", ""});
  b.meta["k"] = "v";
  EXPECT_EQ(hashMessage(a), hashMessage(b));
  EXPECT_NE(hashMessage(a), hashMessage(text("assistant", "y")));
  // FNV-1a of "user\0" followed by "tx\0".
  uint64_t h = 0xcbf29ce484222325ULL;
  // The explicit length 8 keeps both zero bytes, at which a plain C string would end. FNV-1a does
  // the XOR before the multiplication; swapping them gives another hash.
  for (unsigned char c : std::string("user\0tx\0", 8)) h = (h ^ c) * 0x100000001b3ULL;
  EXPECT_EQ(hashMessage(text("user", "x")), h);
}

TEST(View, UserBubbleCompactAndSanitised) {
  View v = newView();
  const Theme& t = v.Theme;
  Message img;
  img.role = "user";
  img.content = {provider::ImageBlock{"image/png", std::string(2048, 'x')}};
  v.Messages = {img};
  Rows bubble = v.Build(20);
  ASSERT_EQ(bubble.size(), 4u);
  std::string lead = sgrBGColor(t.UserBubbleBG) + fg(t.Accent, "▌ ") + "\x1b[0m";
  // The bubble is given 18 columns, the width of 20 less the two taken by the bar.
  EXPECT_EQ(bubble[1], lead + t.UserBubble("[image image/png, 2048 bytes]", 18));
  v.CompactUser = true;
  v.InvalidateRenderCache();
  Rows compact = v.Build(40);
  ASSERT_EQ(compact.size(), 2u);
  EXPECT_EQ(compact[0], fg(t.Accent, "▌ ") + "[image image/png, 2048 bytes]");
  // A TAB becomes four spaces, the colour sequence goes as a whole, BEL and DEL are dropped, and
  // the two-byte letter stays intact.
  EXPECT_EQ(sanitizeUserBubbleLine("a\tb\x1b[31mc\x07\x7f" "é"), "a    bcé");
  // The charset sequence loses all three bytes. The C1 control is removed but the "2J" behind it
  // stays as plain text, and the invalid byte ff disappears. The literal is split because a hex
  // escape would otherwise swallow the "2".
  EXPECT_EQ(sanitizeUserBubbleLine("x\x1b(By\xc2\x9b" "2Jz\xff"), "xy2Jz");
}

TEST(View, StreamingRunningCallsErrorAndTail) {
  View v = newView();
  const Theme& t = v.Theme;
  v.Err = "first line of a fairly long error";
  // Twelve columns are too few for the error, so it wraps: the first row carries the mark, and the
  // next is indented by two to line up with the text.
  Rows rows = v.Build(12);
  ASSERT_GE(rows.size(), 3u);
  EXPECT_TRUE(rows[0].starts_with("\x1b[38;5;" + std::to_string(t.Error) + "m✖ "));
  EXPECT_TRUE(stripANSI(rows[1]).starts_with("  "));
  EXPECT_EQ(rows.back(), "");
  // A running call answered in the transcript is drawn once, as the result.
  v.Err.clear();
  v.Messages = {toolCall("c1", "read", R"({"path":"a"})"), toolResult("c1", "x")};
  v.ToolCalls = {ToolCallView{.ID = "c1", .Name = "read"}, ToolCallView{.ID = "c2", .Name = "ls"}};
  rows = v.Build(40);
  int tops = 0;
  // The comparison adds 0 or 1, so this counts box tops. Two are expected, one for c1's result and
  // one for the running c2; a third would mean c1 was drawn twice.
  for (const auto& r : rows) tops += stripANSI(r).find("┌─") != std::string::npos;
  EXPECT_EQ(tops, 2);
  // Hidden head: anchors at row 0, still pairing calls with results.
  v.ToolCalls.clear();
  v.Messages.clear();
  for (int i = 0; i < 100; ++i) v.Messages.push_back(text("user", "m" + std::to_string(i)));
  // 100 messages with a limit of 80 hide the first 20. Message 19 is hidden and 20 is the first
  // one shown, so both sit at row 0; 21 comes after one four-row bubble.
  v.TailLimit = 80;
  auto [tail_rows, anchors] = v.BuildWithAnchors(40);
  EXPECT_EQ(anchors[19].Row, 0);
  EXPECT_EQ(anchors[20].Row, 0);
  EXPECT_EQ(anchors[21].Row, 4);
  // Streaming text keeps its leading blank lines; a stored assistant message does not.
  View s = newView();
  s.StreamingActive = true;
  s.Streaming = "\n\nhi";
  Rows live = s.Build(40);
  s.StreamingActive = false;
  s.Messages = {text("assistant", "\n\nhi")};
  Rows stored = s.Build(40);
  EXPECT_GT(live.size(), stored.size());
}

TEST(View, LiveBodiesKeepTheirHeight) {
  View v = newView();
  const Theme& t = v.Theme;
  // Later lines of the command are indented by six, which puts them under the first line's text,
  // past the "$ ".
  EXPECT_EQ(v.renderLiveBashCommand("cd src\nmake", 40),
            (Rows{"    " + fg(t.Muted, "$ ") + fg(t.ToolOut, "cd src"), "      " + fg(t.ToolOut, "make")}));
  ToolCallView call{.ID = "e1", .Name = "edit", .RawJSONBuf = R"({"path":"a.txt","edits":[{"oldText":"x","newText":"1\n2\n3"},{"oldText":"y","newText":"z)",
                    .LivePath = "a.txt"};
  v.ToolCalls = {call};
  // The buffer stops inside the second edit's string, as it does while arguments are still
  // arriving. The renderer has to cope with the unfinished JSON and show that edit as streaming.
  Rows first = v.Build(40);
  ASSERT_GE(first.size(), 4u);
  EXPECT_NE(stripANSI(first[2]).find("edit 2 (streaming)"), std::string::npos);
  EXPECT_EQ(stripANSI(first[0]).find("edit a.txt") != std::string::npos, true);
  v.ToolCalls[0].RawJSONBuf = R"({"path":"a.txt","edits":[{"newText":"1\n2\n3\n4\n5"}]})";
  Rows tall = v.Build(40);
  v.ToolCalls[0].RawJSONBuf = R"({"path":"a.txt","edits":[{"newText":"1"}]})";
  Rows shrunk = v.Build(40);
  // The shorter body is filled up to the tallest height seen so far, so the rows below a running
  // call do not jump when its content shrinks.
  EXPECT_EQ(shrunk.size(), tall.size());
  // The height is remembered by call ID. It is forgotten in the first build without that call, so
  // a later call would start from 0.
  EXPECT_EQ(v.liveBodyHighOf("e1"), 7);
  v.ToolCalls.clear();
  v.Build(40);
  EXPECT_EQ(v.liveBodyHighOf("e1"), 0);
  // A running call with a 20-line result collapses to 10 lines and the note.
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += "l" + std::to_string(i) + (i < 19 ? "\n" : "");
  Rows res = v.renderToolCall(40, ToolCallView{.ID = "r", .Name = "bash", .Result = twenty});
  // Two borders, two blank rows inside them, and twelve body rows: ten lines, a blank and the
  // note.
  EXPECT_EQ(res.size(), 2u + 2u + 12u);
}

TEST(Blocks, ImageCaptionAndCompaction) {
  View v = newView();
  const Theme& t = v.Theme;
  std::string not_png(2048, 'x');
  // Data that cannot be read as a PNG is still listed, with dimensions 0x0 and its size, 2048
  // bytes being 2 KB.
  EXPECT_EQ(v.renderImageBlock("image/png", not_png, 40),
            Rows{fg(t.Muted, "    image - image/png - 0x0 - 2 KB")});
  Message m = text("user", "## Context Summary (compacted)\n\nDid things.");
  // The metadata entry, not the heading in the text, marks the message as a compaction. Such a
  // message draws nothing until ExpandAll is set.
  m.meta["compaction"] = "true";
  v.Messages = {m};
  EXPECT_TRUE(v.Build(40).empty());
  v.ExpandAll = true;
  Rows rows = v.Build(40);
  ASSERT_GE(rows.size(), 3u);
  // The token count is shown as "?" because the metadata has no tokens_before entry.
  EXPECT_EQ(rows[0], "    " + fg(t.Muted, "compacted from ~? tokens"));
  EXPECT_EQ(rows[1], "");
  EXPECT_NE(stripANSI(rows[2]).find("Did things."), std::string::npos);
  for (const auto& r : rows) EXPECT_EQ(stripANSI(r).find("Context Summary"), std::string::npos);
}

TEST(Blocks, InlineImageRowsAndFrame) {
  View v = newView();
  v.ImageProto = ImageProtoITerm2;
  const std::string png = testing::SolidPNG(100, 50);
  for (int width : {200, 12}) {
    // The image gets the width less four columns, held between 10 and 60: 200 would give 196 and
    // is capped, and 12 would give 8 and is raised.
    const int cols = width == 200 ? 60 : 10;
    auto [fp_rows, fp_cols] = InlineImageFootprint(png, cols, 20);
    Rows rows = v.renderImageBlock("image/png", png, width);
    // One row carries the escape sequence, then come marker rows for the image's height, at least
    // one, and the caption closes the block.
    ASSERT_EQ(rows.size(), static_cast<size_t>(std::max(fp_rows, 1) + 2)) << width;
    const std::string rs = "\x1e";
    // The two marks enclose the image's width in columns, so that code measuring the row can use
    // this number and not count the escape sequence.
    EXPECT_TRUE(rows[0].starts_with(rs + std::to_string(fp_cols) + rs + "    \x1b]1337;File="));
    for (size_t i = 1; i + 1 < rows.size(); ++i) EXPECT_EQ(rows[i], rs);
    EXPECT_NE(rows.back().find("image - image/png - 100x50 - 0 KB"), std::string::npos);
  }
  // Inside a box the image row is framed without counting the sequence, and nothing collapses.
  Message m = toolResult("c", "");
  provider::ToolResultBlock res{"c", {provider::ImageBlock{"image/png", png}}, false};
  // Twenty text lines are well past the collapse limit, so the row count below shows that a result
  // holding an image stays whole.
  for (int i = 0; i < 20; ++i) res.content.push_back(provider::TextBlock{"line"});
  m.content = {res};
  v.Messages = {m};
  Rows rows = v.Build(40);
  EXPECT_TRUE(hasImageEscapeLine(rows[2]));
  EXPECT_TRUE(stripANSI(rows[2]).ends_with(std::string(30, ' ') + " │  "));
  // The image has its height plus two rows, then come the 20 lines. The last five are the two
  // borders, the two blanks inside them and the blank after the box.
  EXPECT_EQ(rows.size(), InlineImageFootprint(png, 36, 20).first + 2 + 20 + 5u);
}

// Text a hostile model, tool or session file may carry: title, clipboard, screen clear, DCS and
// both inline-image protocols, a C1 CSI, a fake image footprint mark and a carriage return.
const std::string kHostile =
    "t\x1b]0;pwned\x07i\x1b]2;pwned\x1b\\t\x1b]52;c;cHduZWQ=\x07l\x1b[2Je \x1bPqpwned\x1b\\x"
    "\x1b_Ga=T,f=100;pwned\x1b\\y\x1b]1337;File=inline=1:pwned\x07z\xc2\x9b" "2J\x1e" "9\x1e\rq";

// Every ESC in the rows opens a plain colour sequence, except in the program's own image rows.
void expectOnlyColours(const Rows& rows, const std::string& own_image) {
  for (const std::string& row : rows) {
    std::string_view r = row;
    // The whole row is skipped, because the image sequence legitimately contains bytes that the
    // checks below reject.
    if (!own_image.empty() && r.find(own_image) != std::string_view::npos) continue;
    EXPECT_EQ(r.find("pwned"), std::string_view::npos) << row;
    // Both bytes are searched for, since 9b alone can be part of an ordinary UTF-8 character.
    EXPECT_EQ(r.find("\xc2\x9b"), std::string_view::npos) << row;
    for (size_t i = 0; i < r.size(); ++i) {
      // Where char is signed, UTF-8 bytes would be negative and fail the test against 0x20.
      const auto c = static_cast<unsigned char>(r[i]);
      if (c != 0x1b) {
        EXPECT_TRUE(c >= 0x20 && c != 0x7f) << int(c) << " in " << row;
        continue;
      }
      size_t j = i + 1;
      // A failed ASSERT leaves only this helper; the calling test goes on with its next statement.
      ASSERT_TRUE(j < r.size() && r[j] == '[') << row;
      for (++j; j < r.size() && ((r[j] >= '0' && r[j] <= '9') || r[j] == ';');) ++j;
      ASSERT_TRUE(j < r.size() && r[j] == 'm') << row;
      // Leaves i on the closing "m", and the loop's own increment steps past it.
      i = j;
    }
  }
}

TEST(View, OutsideSequencesNeverReachTheScreen) {
  View v = newView();
  v.ImageProto = ImageProtoKitty;
  const std::string png = testing::SolidPNG(20, 10);
  // The block width 56 is 60 less the four-column indent. It has to match what the view works out,
  // or the search for this string would find no image.
  const std::string own = RenderInlineImageScaled(ImageProtoKitty, png, "image/png", 56, 20);  // the block at width 60
  ASSERT_NE(own.find("\x1b_G"), std::string::npos);
  // Marshalling escapes the control bytes, so the arguments are valid JSON and the bytes come back
  // only when the view decodes them.
  const std::string args = talmo::base::json::Marshal(talmo::base::json::Value::object({{"command", kHostile}}));

  Message result = toolResult("c1", kHostile);
  // A second result inside the same message answers c2, so text and an image arrive together.
  result.content.push_back(provider::ToolResultBlock{"c2", {provider::ImageBlock{"image/png", png}}, false});
  Message odd_image;
  odd_image.role = "user";
  // The media type appears in the caption, so it is another piece of text that has to be cleaned
  // before it is drawn.
  odd_image.content = {provider::ImageBlock{"image/png\x1b]0;pwned\x07", "x"}};
  Message compaction = text("user", kHostile);
  compaction.meta = {{"compaction", "true"}, {"tokens_before", "1\x1b[2J"}};
  v.Messages = {text("user", kHostile), odd_image, text("assistant", "# " + kHostile + "\n\n" + kHostile),
                toolCall("c1", "bash", args), toolCall("c2", "read\x1b]0;pwned\x07", args), result,
                text("tool", kHostile), compaction};
  v.StreamingActive = true;
  v.Streaming = kHostile;
  // Dropping the last two characters removes the closing quote and brace, which leaves a call
  // still streaming. For the write call, substr skips the 12 characters of {"command":" and the
  // same two at the end, so the escaped text can be reused as file content.
  v.ToolCalls = {ToolCallView{.ID = "live", .Name = "bash", .RawJSONBuf = args.substr(0, args.size() - 2)},
                 ToolCallView{.ID = "w", .Name = "write", .RawJSONBuf = R"({"path":"a.sh","content":")" +
                                                                          args.substr(12, args.size() - 14)},
                 ToolCallView{.ID = "done", .Name = "bash\x1b[2J", .Args = kHostile, .Result = kHostile,
                              .Done = true}};
  v.Err = kHostile;
  v.ExpandAll = true;
  // Mode 0 is the boxed layout, 1 the flat one and 2 the compact one. Each frames rows with
  // different code, so each needs its own pass and a new cache.
  for (int mode = 0; mode < 3; ++mode) {
    v.FlatTools = mode == 1;
    v.CompactMode = mode == 2;
    v.InvalidateRenderCache();
    const Rows rows = v.Build(60);
    expectOnlyColours(rows, own);
    // The program's own image still goes out whole, and the outside text stays readable.
    int images = 0;
    std::string all;
    for (const auto& r : rows) {
      images += r.find(own) != std::string::npos;
      all += stripANSI(r) + "\n";
    }
    EXPECT_EQ(images, 1) << mode;
    // What stays of the text once the sequences are gone: the letters around them, the "2J" after
    // the C1 control and the "9" from between the two marks.
    EXPECT_NE(all.find("title xyz2J9q"), std::string::npos) << all;
  }
}

}  // namespace
}  // namespace pellix::tui
