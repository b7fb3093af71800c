/*
 * Tests how a long conversation is compacted. SerializeTranscript writes the older messages as
 * text, Compact sends that text with a fixed instruction as a single request, and the trimmed
 * answer replaces those messages while the tail is kept. The instruction and the serialised form
 * are pinned exactly, as the model sees both. The failure tests check that the transcript stays as
 * it was unless a summary was really obtained.
 */
#include <gtest/gtest.h>

#include "fake_client.h"
#include "pellix/core/agent.h"

namespace pellix::core {
namespace {

using provider::Content;
using provider::Event;
using provider::Message;
using provider::TextBlock;
using provider::ToolCallBlock;
using provider::ToolResultBlock;
using testing::FakeClient;
using testing::Script;

Message Msg(std::string role, std::vector<Content> c) {
  return Message{std::move(role), std::move(c), {}, {}};
}
Message User(std::string text) { return Msg("user", {TextBlock{std::move(text)}}); }

// The closing event carries an empty message, so the summary has to be put together from the
// deltas. Usage is not zero, so a summary call that counted toward the agent's cost would show up.
Script Answer(std::vector<std::string> deltas) {
  Script s;
  for (auto& d : deltas) s.events.emplace_back(provider::EventTextDelta{d});
  s.events.emplace_back(provider::EventUsage{provider::Usage{100, 50, 0, 0, 0.5}});
  s.events.emplace_back(provider::EventDone{"end", std::nullopt, {}});
  return s;
}

// client must stay declared before agent, whose initialiser uses it. The registry is empty because
// the models scripted here call no tools.
struct Fixture {
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  std::unique_ptr<Agent> agent = NewAgent(client, "m-1", "be brief", Registry{});
};

TEST(SerializeTranscriptTest, WritesEachBlockKind) {
  EXPECT_EQ(SerializeTranscript({User("hi"), Msg("assistant", {TextBlock{"hello"}})}),
            "\n--- user ---\nhi\n\n--- assistant ---\nhello\n");
  std::vector<Message> msgs = {
      Msg("assistant", {provider::ReasoningBlock{"r1", "thinking", "enc"},
                        ToolCallBlock{"c1", "read", R"({"path":"a.go"})"}}),
      Msg("tool", {ToolResultBlock{"c1",
                                   {TextBlock{"line one"}, provider::ImageBlock{"image/png", "PNG"},
                                    TextBlock{"line two"}},
                                   false}}),
      Msg("user", {provider::ImageBlock{"image/jpeg", "12345"}}),
      Msg("system", {TextBlock{"no header"}}),
  };
  // The reasoning block leaves no trace, and neither does the image inside the tool result. An
  // image in a user message becomes its type and byte count, here 5 for "12345". The system role
  // gets no header line.
  EXPECT_EQ(SerializeTranscript(msgs),
            "\n--- assistant ---\n[tool_call read {\"path\":\"a.go\"}]\n"
            "\n--- tool ---\n[tool_result] line one\n[tool_result] line two\n"
            "\n--- user ---\n[image: image/jpeg, 5 bytes]\n"
            "no header\n");
}

TEST(CompactionInstructionTest, HasTheTemplate) {
  std::string_view s = CompactionInstruction();
  // Pins the length in bytes, so any change to the instruction's wording must change this number
  // too.
  EXPECT_EQ(s.size(), 879u);
  EXPECT_TRUE(s.starts_with(
      "The messages above are a conversation to summarize. Create a structured context checkpoint "
      "summary that another LLM will use to continue the work.\n\nUse this EXACT format:"));
  EXPECT_TRUE(s.ends_with(
      "Keep each section concise. Preserve exact file paths, function names, and error messages."));
  // Each search starts at the previous hit, so the headings must appear in this order, not merely
  // somewhere in the text.
  size_t at = 0;
  for (const char* h : {"## Goal", "## Constraints & Preferences", "## Progress", "### Done",
                        "### In Progress", "### Blocked", "## Key Decisions", "## Next Steps",
                        "## Critical Context"}) {
    size_t p = s.find(h, at);
    ASSERT_NE(p, std::string_view::npos) << h;
    at = p;
  }
}

// An empty transcript gives the short message whatever the tail length. With messages present, a
// tail as long as the transcript (3 of 3) is already refused. Either way no request reaches the
// model.
TEST(CompactTest, RefusesWhenNothingIsLeftToSummarise) {
  struct Case {
    size_t messages;
    int keep;
    const char* err;
  } cases[] = {
      {0, -1, "nothing to compact"},
      {0, 0, "nothing to compact"},
      {0, 4, "nothing to compact"},
      {3, 3, "nothing to compact: keep-tail covers the whole transcript"},
      {3, 5, "nothing to compact: keep-tail covers the whole transcript"},
  };
  for (const Case& c : cases) {
    Fixture f;
    std::vector<Message> msgs;
    for (size_t i = 0; i < c.messages; ++i) msgs.push_back(User("m" + std::to_string(i)));
    f.agent->SetMessages(msgs);
    auto r = f.agent->Compact(base::Context::Background(), c.keep, nullptr);
    ASSERT_FALSE(r) << c.messages << "/" << c.keep;
    EXPECT_EQ(r.error().message(), c.err);
    EXPECT_TRUE(f.client->requests.empty());
  }
}

TEST(CompactTest, ReplacesThePrefixAndTheAgentContinues) {
  Fixture f;
  f.agent->temperature = 0.25f;
  f.agent->reasoning = "high";
  f.agent->max_tokens = 999;
  std::vector<Message> msgs = {
      User("fix the parser"),
      Msg("assistant", {ToolCallBlock{"c1", "read", R"({"path":"p.go"})"}}),
      Msg("tool", {ToolResultBlock{"c1", {TextBlock{"package p"}}, false}}),
      User("now the tests"),
      Msg("assistant", {TextBlock{"done"}}),
  };
  f.agent->SetMessages(msgs);
  const uint64_t rev = f.agent->Revision();
  // The outer spaces and newlines show both sides of the rule: the callback receives the deltas as
  // they came, while the returned and stored summary is trimmed.
  f.client->scripts.push_back(Answer({"  ## Goal\n", "fix it  \n"}));
  std::vector<std::string> deltas;
  std::vector<Message> told;
  f.agent->on_transcript_compacted = [&](const std::vector<Message>& m) { told = m; };

  auto summary = f.agent->Compact(base::Context::Background(), 2,
                                  [&](const std::string& d) { deltas.push_back(d); });
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(*summary, "## Goal\nfix it");
  EXPECT_EQ(deltas, (std::vector<std::string>{"  ## Goal\n", "fix it  \n"}));

  ASSERT_EQ(f.client->requests.size(), 1u);
  const provider::Request& req = f.client->requests[0];
  EXPECT_EQ(req.model, "m-1");
  // The summary request keeps the agent's model and temperature but leaves out its system text,
  // tools, token limit and reasoning level, although the last two were set above.
  EXPECT_EQ(req.system, "");
  EXPECT_TRUE(req.tools.empty());
  EXPECT_EQ(req.max_tokens, 0);
  EXPECT_EQ(req.reasoning, "");
  EXPECT_EQ(req.temperature, 0.25f);
  ASSERT_EQ(req.messages.size(), 1u);
  // Keeping 2 of 5 messages leaves the first three to be summarised, and those alone go into the
  // conversation block.
  const std::string older = SerializeTranscript({msgs.begin(), msgs.begin() + 3});
  EXPECT_EQ(req.messages[0].role, "user");
  ASSERT_EQ(req.messages[0].content.size(), 1u);
  EXPECT_EQ(req.messages[0].content[0].get<TextBlock>()->text,
            "<conversation>\n" + older + "\n</conversation>\n\n" +
                std::string(CompactionInstruction()));

  std::vector<Message> now = f.agent->Messages();
  ASSERT_EQ(now.size(), 3u);
  EXPECT_EQ(now[0].role, "user");
  EXPECT_EQ(now[0].content[0].get<TextBlock>()->text,
            "## Context Summary (compacted)\n\n## Goal\nfix it");
  EXPECT_EQ(now[0].meta, (std::map<std::string, std::string>{
                             {"compaction", "true"},
                             {"tokens_before", std::to_string(older.size() / 4)}}));
  EXPECT_EQ(now[1], msgs[3]);
  EXPECT_EQ(now[2], msgs[4]);
  // The callback gets the new transcript as it now stands, the summary message first, so an
  // observer can replace its own copy with it.
  EXPECT_EQ(told, now);
  EXPECT_GT(f.agent->Revision(), rev);
  // The summary call is not the conversation's spend.
  EXPECT_EQ(f.agent->Cost(), provider::Usage{});

  // The next run sends the summary and the kept tail.
  Script reply;
  // This reply has no deltas and brings its text in the finished message, the opposite of Answer.
  reply.events.emplace_back(
      provider::EventDone{"end", std::nullopt, Msg("assistant", {TextBlock{"ok"}})});
  f.client->scripts.push_back(reply);
  ASSERT_TRUE(f.agent->Prompt(base::Context::Background(), "go on", {}, nullptr));
  ASSERT_EQ(f.client->requests.size(), 2u);
  const auto& next = f.client->requests[1].messages;
  // Summary, two kept messages and the new prompt make four. The reply then brings the transcript
  // to five.
  ASSERT_EQ(next.size(), 4u);
  EXPECT_EQ(next[0].meta.at("compaction"), "true");
  EXPECT_EQ(next[3].content[0].get<TextBlock>()->text, "go on");
  EXPECT_EQ(f.agent->Messages().size(), 5u);
}

// A negative tail length keeps nothing, so the summary is the one message left.
TEST(CompactTest, NegativeKeepSummarisesEverything) {
  Fixture f;
  f.agent->SetMessages({User("a"), User("b"), User("c")});
  f.client->scripts.push_back(Answer({"sum"}));
  ASSERT_TRUE(f.agent->Compact(base::Context::Background(), -1, nullptr));
  auto now = f.agent->Messages();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].meta.at("compaction"), "true");
}

TEST(CompactTest, DropsToolResultsWhoseCallsWereSummarised) {
  Fixture f;
  f.agent->SetMessages({
      User("go"),
      Msg("assistant", {ToolCallBlock{"c1", "bash", "{}"}}),
      Msg("tool", {ToolResultBlock{"c1", {TextBlock{"out"}}, false}}),
      User("next"),
  });
  f.client->scripts.push_back(Answer({"sum"}));
  ASSERT_TRUE(f.agent->Compact(base::Context::Background(), 2, nullptr));
  auto now = f.agent->Messages();
  // A tail of 2 would hold the result of c1 and "next". The call itself went into the summary, so
  // its result is dropped as well, since a result without its call would break the pairing. The
  // summary and "next" remain.
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[1].content[0].get<TextBlock>()->text, "next");
}

TEST(CompactTest, TokensBeforeIsAQuarterOfTheSerialisedBytes) {
  Fixture f;
  // "\n--- user ---\n" (14 bytes) + text + "\n" = 4003 bytes.
  f.agent->SetMessages({User(std::string(3988, 'x')), User("tail")});
  f.client->scripts.push_back(Answer({"sum"}));
  ASSERT_TRUE(f.agent->Compact(base::Context::Background(), 1, nullptr));
  // The division rounds down: 4003 / 4 gives 1000. The kept message "tail" isn't counted.
  EXPECT_EQ(f.agent->Messages()[0].meta.at("tokens_before"), "1000");
}

// Three ways to get no summary: an answer of white space alone, a stream that breaks after a first
// delta, and a stream that never opens. In each the messages, the revision and the observer stay
// untouched, so the caller can simply try again.
TEST(CompactTest, FailuresLeaveTheTranscriptAlone) {
  Script blank = Answer({"  \n\t "});
  Script failed;
  failed.events.emplace_back(provider::EventTextDelta{"par"});
  failed.events.emplace_back(provider::EventDone{"error", base::Error("anthropic: http 500"), {}});
  Script refused;
  refused.stream_err = base::Error("no connection");
  struct Case {
    Script script;
    const char* err;
  } cases[] = {{blank, "empty summary from model"},
               {failed, "anthropic: http 500"},
               {refused, "no connection"}};
  for (Case& c : cases) {
    Fixture f;
    std::vector<Message> msgs = {User("a"), User("b")};
    f.agent->SetMessages(msgs);
    const uint64_t rev = f.agent->Revision();
    bool told = false;
    f.agent->on_transcript_compacted = [&](const std::vector<Message>&) { told = true; };
    f.client->scripts.push_back(c.script);
    auto r = f.agent->Compact(base::Context::Background(), 1, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.err);
    EXPECT_EQ(f.agent->Messages(), msgs);
    EXPECT_EQ(f.agent->Revision(), rev);
    EXPECT_FALSE(told);
  }
}

// The delta callback changes the transcript while the summary is still arriving. Compact then
// fails rather than overwrite the three messages with a summary of the older state. Compact must
// therefore call back without holding a lock that SetMessages needs.
TEST(CompactTest, AMessageAppendedWhileSummarisingIsNotLost) {
  Fixture f;
  f.agent->SetMessages({User("a"), User("b")});
  f.client->scripts.push_back(Answer({"sum"}));
  auto r = f.agent->Compact(base::Context::Background(), 1, [&](const std::string&) {
    f.agent->SetMessages({User("a"), User("b"), User("c")});
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(f.agent->Messages().size(), 3u);
}

}  // namespace
}  // namespace pellix::core
