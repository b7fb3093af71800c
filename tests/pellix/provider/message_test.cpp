/*
 * Checks reasoning-level names, usage arithmetic, sharing of content blocks, the repair of tool
 * results, and the JSON form of messages. Messages are either built in memory with RoleMsg or
 * parsed by the Hydrate functions, and the golden test sends one through HydrateMessageObject and
 * MarshalMessage to compare the bytes. The tests share no state and can run in any order.
 */
#include "pellix/provider/message.h"

#include <gtest/gtest.h>

namespace pellix::provider {
namespace {

// Normalizing trims blanks, ignores case and resolves aliases. "maximum" and "max" are two
// different levels: the first becomes xhigh, the second stays max. Off and the empty string both
// become empty.
TEST(Reasoning, NormalizeAndMappings) {
  EXPECT_EQ(NormalizeReasoning("  MAXIMUM "), "xhigh");
  EXPECT_EQ(NormalizeReasoning("Max"), "max");
  EXPECT_EQ(NormalizeReasoning(" Auto\t"), "auto");
  EXPECT_EQ(NormalizeReasoning("Off"), "");
  EXPECT_EQ(NormalizeReasoning(""), "");
  EXPECT_EQ(NormalizeReasoning("med"), "medium");
  EXPECT_EQ(OpenAICodexReasoningEffort("max", "GPT-5.6-codex"), "max");
  // The same level depends on the model: gpt-5.6-codex accepts max, while gpt-5.5 is lowered to
  // xhigh. The model name matches in either case.
  EXPECT_EQ(OpenAICodexReasoningEffort("max", "gpt-5.5"), "xhigh");
  EXPECT_EQ(OpenAICodexReasoningEffort("minimal", "gpt-5.6-x"), "low");
  EXPECT_EQ(ReasoningBudget("none"), 0);
  EXPECT_EQ(ReasoningBudget("MIN"), 1024);
  EXPECT_EQ(ReasoningBudget("max"), 32768);
  EXPECT_EQ(AnthropicAdaptiveEffort("auto"), "");
  EXPECT_EQ(OpenAICompatAnthropicEffort("hi"), "high");
}

TEST(Usage, AddAndCost) {
  Usage a{1, 2, 3, 4, 0.5};
  Usage b{10, 20, 30, 40, 0.25};
  // 0.5, 0.25 and their sum are exact in binary, so plain equality is enough here.
  EXPECT_EQ(a.Add(b), (Usage{11, 22, 33, 44, 0.75}));
  // Prices are per million tokens: 1M at 3, 2M at 15, 1M at 0.3 and 1M at 3.75 make 37.05.
  EXPECT_DOUBLE_EQ(
      ComputeCost(Usage{1000000, 2000000, 1000000, 1000000, 0}, Prices{3, 15, 0.3, 3.75}),
      3 + 30 + 0.3 + 3.75);
  EXPECT_EQ(ComputeCost(Usage{5, 5, 5, 5, 0}, Prices{}), 0);
}

Message RoleMsg(std::string role, std::vector<Content> c) {
  return Message{std::move(role), std::move(c), {}, {}};
}

TEST(Blocks, CopiesShareUntilChanged) {
  Message a = RoleMsg("user", {TextBlock{"x"}, ImageBlock{"image/png", "PNG"}});
  Message b = a;
  // Equal addresses prove the sharing, and indexing through a non-const message must not break it.
  // The push_back below has to separate b first, or a would grow too.
  EXPECT_EQ(&a.content[1], &b.content[1]);  // shared, not copied
  b.content.push_back(TextBlock{"y"});
  EXPECT_EQ(a.content.size(), 2u);
  EXPECT_EQ(b.content.size(), 3u);
  EXPECT_EQ(b.content[1], a.content[1]);
  b.content.clear();
  EXPECT_TRUE(b.content.empty());
  EXPECT_EQ(a.content.size(), 2u);
}

TEST(RepairOrphans, Cases) {
  // Call A has a matching result, B has no call. Only B's block goes; the message stays because
  // A's result is still in it.
  auto out = RepairOrphanedToolResults({RoleMsg("assistant", {ToolCallBlock{"A", "read", "{}"}}),
                                        RoleMsg("tool", {ToolResultBlock{"A", {TextBlock{"a"}}, false},
                                                     ToolResultBlock{"B", {}, false}})});
  ASSERT_EQ(out.size(), 2u);
  ASSERT_EQ(out[1].content.size(), 1u);
  EXPECT_EQ(out[1].content[0].get<ToolResultBlock>()->call_id, "A");

  // A message left with no blocks is removed as a whole, and so is the user message below that was
  // empty from the start.
  EXPECT_TRUE(RepairOrphanedToolResults({RoleMsg("tool", {ToolResultBlock{"X", {}, false}})}).empty());
  auto kept = RepairOrphanedToolResults({RoleMsg("user", {}), RoleMsg("user", {TextBlock{"hi"}})});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].content[0].get<TextBlock>()->text, "hi");
}

TEST(MessageJSON, GoldenBytesRoundTrip) {
  // The comparison is byte for byte, so key order, the escaped angle brackets, the four-digit
  // fraction and the +02:00 offset must all survive the round trip.
  const std::string golden =
      R"({"role":"assistant","content":[{"text":"hi \u003cb\u003e"},)"
      R"({"mime_type":"image/png","data":"AAEC/w=="},)"
      R"({"id":"c1","name":"read","arguments":{"path":"a.txt","n":[1,2]}},)"
      R"({"call_id":"c1","content":[{"text":"ok"},{"mime_type":"image/gif","data":"R0k="}],"is_error":true},)"
      R"({"reasoning_id":"r1","encrypted_content":"xyz"}],)"
      R"("time":"2026-01-02T03:04:05.1234+02:00","meta":{"compaction":"true","tokens_before":"12"}})";
  auto m = HydrateMessageObject(golden);
  ASSERT_TRUE(m) << m.error().Text();
  ASSERT_EQ(m->content.size(), 5u);
  EXPECT_EQ(m->content[0].get<TextBlock>()->text, "hi <b>");
  // The length is given because the data starts with a zero byte, which would otherwise end the
  // literal at once.
  EXPECT_EQ(m->content[1].get<ImageBlock>()->data, std::string("\x00\x01\x02\xff", 4));
  EXPECT_EQ(m->content[2].get<ToolCallBlock>()->arguments, R"({"path":"a.txt","n":[1,2]})");
  const auto* res = m->content[3].get<ToolResultBlock>();
  ASSERT_NE(res, nullptr);
  EXPECT_TRUE(res->is_error);
  EXPECT_EQ(res->content[1].get<ImageBlock>()->data, "GI");
  EXPECT_EQ(m->content[4].get<ReasoningBlock>()->encrypted, "xyz");
  // +02:00 is 2 x 3600 seconds; it is kept beside the time so the same offset can be written back.
  EXPECT_EQ(m->time.offset_seconds, 7200);
  auto back = MarshalMessage(*m);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, golden);
}

TEST(MessageJSON, UTCTimeAndNoMeta) {
  Message m = RoleMsg("user", {TextBlock{"x"}});
  m.time.time = base::SysTime(std::chrono::seconds(1767225600));
  EXPECT_EQ(*MarshalMessage(m),
            R"({"role":"user","content":[{"text":"x"}],"time":"2026-01-01T00:00:00Z"})");
  // Arguments go into the output as JSON, not as a quoted string, so text that does not parse must
  // make marshalling fail.
  Message bad = RoleMsg("assistant", {ToolCallBlock{"c", "n", "{not json"}});
  EXPECT_FALSE(MarshalMessage(bad));
}

TEST(MessageJSON, BlockKindRules) {
  struct Case {
    const char* block;
    size_t kind;  // index into the content variant
  };
  // The keys present decide the kind. A lone id or summary is not enough and gives a text block, a
  // full call wins over call_id, and encrypted_content wins over text.
  const Case cases[] = {
      {R"({})", 0},
      {R"({"summary":"s"})", 0},
      {R"({"id":"x"})", 0},
      {R"({"call_id":"c","id":"i","name":"n","arguments":{}})", 2},
      {R"({"encrypted_content":"e","text":"t"})", 4},
      {R"({"call_id":"c","content":null})", 3},
      {R"({"mime_type":"a/b","data":"QQ=="})", 1},
  };
  for (const Case& c : cases) {
    auto m = HydrateMessageObject(std::string(R"({"role":"user","content":[)") + c.block + "]}");
    ASSERT_TRUE(m) << c.block;
    ASSERT_EQ(m->content.size(), 1u) << c.block;
    EXPECT_EQ(m->content[0].v.index(), c.kind) << c.block;
  }
  // A block that does not decode is skipped; a bad inner result element becomes empty text.
  auto m = HydrateMessageObject(
      R"({"role":"user","content":[{"text":5},"str",{"text":"ok"},{"call_id":"c","content":[7]}]})");
  ASSERT_TRUE(m);
  // Of four elements the numeric text and the bare string are dropped, leaving "ok" and the tool
  // result. A wrong role type or a top-level array fails the whole message instead.
  ASSERT_EQ(m->content.size(), 2u);
  EXPECT_EQ(m->content[1].get<ToolResultBlock>()->content[0], Content(TextBlock{}));
  EXPECT_FALSE(HydrateMessageObject(R"({"role":5})"));
  EXPECT_FALSE(HydrateMessageObject(R"([1])"));
}

TEST(MessageJSON, LinesAndCompaction) {
  auto m =
      HydrateMessage(R"({"type":"message","message":{"role":"user","content":[{"text":"a"}]}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->content[0].get<TextBlock>()->text, "a");
  EXPECT_FALSE(HydrateMessage(R"({"message":{"role":[]}})"));
  // Four entries go in and two come out: the assistant message without content and the one with a
  // numeric role are skipped without failing the list.
  auto list = HydrateCompaction(
      R"({"messages":[{"role":"user","content":[{"text":"1"}]},{"role":"assistant","content":[]},)"
      R"({"role":7},{"role":"user","content":[{"text":"3"}]}]})");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].content[0].get<TextBlock>()->text, "3");
  EXPECT_FALSE(HydrateCompaction(R"({"messages":5})"));
}

}  // namespace
}  // namespace pellix::provider
