// A session wired to the agent as the front ends wire it: messages, usage and compactions are
// written as they happen, and a reopened session lets a new agent carry on.
#include <gtest/gtest.h>

#include "../core/fake_client.h"
#include "fixture.h"
#include "pellix/core/agent.h"
#include "pellix/session/catalogue.h"

namespace pellix::session {
namespace {

using namespace testing;
using core::testing::FakeClient;
using core::testing::Script;

// Scripts one model reply the way a stream delivers it: the text as a single delta, then the
// usage, then the done event with the whole message. Without a `usage` argument the call counts as
// free.
Script Says(std::string text, provider::Usage usage = {}) {
  Script s;
  s.events.emplace_back(provider::EventTextDelta{text});
  s.events.emplace_back(provider::EventUsage{usage});
  s.events.emplace_back(provider::EventDone{"end", std::nullopt, Reply(text)});
  return s;
}

// The callbacks hold a reference to the session, so it must outlive the agent's last prompt. The
// running total is passed for both usages of a row, and an ASSERT that fails inside a callback
// leaves only that callback.
void Wire(core::Agent& agent, Session& s) {
  agent.on_message_appended = [&](const Message& m) { ASSERT_TRUE(s.AppendMessage(m)); };
  agent.on_usage = [&](const provider::Usage& total) { ASSERT_TRUE(s.AppendUsage(total, total)); };
  agent.on_transcript_compacted = [&](const std::vector<Message>& m) {
    ASSERT_TRUE(s.AppendCompaction(m));
  };
}

class AgentSessionTest : public SessionTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The parameter chooses the storage: true for a database root, false for session files.
  std::string Root() const { return GetParam() ? DbRoot() : FileRoot(); }
};

TEST_P(AgentSessionTest, CompactedSessionReopensAndTheAgentContinues) {
  auto client = std::make_shared<FakeClient>();
  std::string path;
  std::vector<Message> before;
  {
    auto s = NewSession(Root(), Dir(), "fake", "m-1", "1.0");
    ASSERT_TRUE(s) << s.error().Text();
    path = s->Path();
    auto agent = core::NewAgent(client, "m-1", "sys", core::Registry{});
    Wire(*agent, *s);
    for (const char* q : {"one", "two", "three"}) {
      client->scripts.push_back(Says(std::string("re ") + q, {10, 1, 0, 0, 0.25}));
      ASSERT_TRUE(agent->Prompt(base::Context::Background(), q, {}, nullptr));
    }
    client->scripts.push_back(Says("## Goal\ncount to three"));
    // Six messages shrink to the summary and the last two, hence the three expected below.
    ASSERT_TRUE(agent->Compact(base::Context::Background(), 2, nullptr));
    before = agent->Messages();
    ASSERT_EQ(before.size(), 3u);
    // Closed before the path is opened again, so the second session starts from what was stored.
    ASSERT_TRUE(s->Close());
  }

  auto o = OpenSession(path);
  ASSERT_TRUE(o) << o.error().Text();
  // Times are written with nanoseconds, so the messages come back exactly.
  EXPECT_EQ(o->transcript, before);
  EXPECT_EQ(o->transcript[0].meta.at("compaction"), "true");
  EXPECT_EQ(DescribeSession(path).message_count, 3);
  auto usage = SessionUsageDetail(path);
  ASSERT_TRUE(usage);
  // The three prompts brought the total to 10, 20 and 30, so the last turn is the difference 30 -
  // 20 = 10.
  EXPECT_EQ(usage->cumulative.input_tokens, 30);
  EXPECT_EQ(usage->last_turn.input_tokens, 10);

  auto resumed = core::NewAgent(client, "m-1", "sys", core::Registry{});
  resumed->SetMessages(o->transcript);
  // The new agent starts counting from the stored total. Without the seed its next usage row would
  // say 10 and not 40.
  resumed->SeedCost(usage->cumulative);
  resumed->SeedLastTurnUsage(usage->last_turn);
  Wire(*resumed, o->session);
  client->scripts.push_back(Says("re four", {10, 1, 0, 0, 0.25}));
  ASSERT_TRUE(resumed->Prompt(base::Context::Background(), "four", {}, nullptr));
  // The request holds the three restored messages and "four".
  EXPECT_EQ(client->requests.back().messages.size(), 4u);
  ASSERT_TRUE(o->session.Close());

  auto again = OpenSession(path);
  ASSERT_TRUE(again);
  // The prompt and its answer were appended behind the compaction, and index 3 is the prompt
  // "four".
  ASSERT_EQ(again->transcript.size(), 5u);
  EXPECT_EQ(again->transcript[3], resumed->Messages()[3]);
  EXPECT_EQ(SessionUsage(path)->input_tokens, 40);
}

INSTANTIATE_TEST_SUITE_P(Kinds, AgentSessionTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "database" : "file"; });

}  // namespace
}  // namespace pellix::session
