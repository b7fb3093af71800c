// The bot's session: a harness agent's turns persist under the harness home, --continue resumes
// the newest session of the directory, --no-session keeps nothing.
#include "pellix/bot/agent_setup.h"

#include <gtest/gtest.h>

#include <sstream>

#include "../core/fake_client.h"
#include "base/fs.h"
#include "pellix/session/catalogue.h"

namespace pellix::bot {
namespace {

namespace base = talmo::base;
using core::testing::Assistant;
using core::testing::FakeClient;
using core::testing::Script;

// Scripts one whole reply: the text comes first as a delta and then again in the closing message,
// with usage in between. The first usage count, 7, is the input token count that the cost check
// below expects.
Script Says(const std::string& text) {
  return Script{std::nullopt,
                {provider::EventStart{"m", "fake"}, provider::EventTextDelta{text},
                 provider::EventUsage{{7, 1, 0, 0, 0}},
                 provider::EventDone{"end", std::nullopt, Assistant({provider::TextBlock{text}})}}};
}

std::shared_ptr<core::Agent> NewTestAgent(std::shared_ptr<FakeClient> client) {
  return std::make_shared<core::Agent>(client, "m", "sys", core::Registry{});
}

TEST(AgentTurnSetup, SessionsUnderTheHomeResumedWithContinue) {
  base::fs::TempDir home, work;
  cli::Args args;
  args.CWD = work.path().string();
  std::ostringstream err;

  auto client = std::make_shared<FakeClient>();
  client->scripts.push_back(Says("hello back"));
  auto agent = NewTestAgent(client);
  TurnSetup s = AgentTurnSetup(AgentRun{agent, "fake", "m", "apikey", nullptr}, home.path().string(), args, "1.0", err);
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(s.provider, "fake");
  EXPECT_EQ(s.cwd, args.CWD);
  // In these tests `close` is set just when a session was opened, so it also serves as the sign
  // that one is kept.
  ASSERT_TRUE(s.close);
  ASSERT_TRUE(s.engine->Prompt(base::Context::Background(), "hi", {}, nullptr));
  EXPECT_EQ(s.engine->Cost().input_tokens, 7);
  // The session is closed before the directory is listed and before the second set-up resumes it.
  s.close();
  const auto sessions = session::ListSessions(home.path().string(), args.CWD);
  ASSERT_EQ(sessions.size(), 1u);

  args.Continue = true;
  // This client gets no script and no prompt is run on it, so the messages found below can only
  // have come from the stored session.
  auto client2 = std::make_shared<FakeClient>();
  auto agent2 = NewTestAgent(client2);
  TurnSetup again = AgentTurnSetup(AgentRun{agent2, "fake", "m", "", nullptr}, home.path().string(), args, "1.0", err);
  ASSERT_TRUE(again.close);
  const auto msgs = agent2->Messages();
  // The two messages are the prompt "hi" and its reply, in that order.
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(core::ExtractText(msgs[1]), "hello back");
  again.close();
  // Resuming carries on the same session: the count stays at 1 instead of growing to 2.
  EXPECT_EQ(session::ListSessions(home.path().string(), args.CWD).size(), 1u);

  // Continue is cleared again so that NoSess is tested on its own.
  args.Continue = false;
  args.NoSess = true;
  TurnSetup none = AgentTurnSetup(AgentRun{NewTestAgent(client2), "fake", "m", "", nullptr}, home.path().string(),
                                  args, "1.0", err);
  EXPECT_FALSE(none.close);
}

TEST(AgentTurnSetup, ASessionThatCannotBeOpenedIsReportedAndTheBotRunsOn) {
  base::fs::TempDir work;
  // The home is a path to a regular file, so no session directory can be made beneath it.
  const std::string home = (work.path() / "file-not-dir").string();
  ASSERT_TRUE(base::fs::WriteFile(home, "x"));
  cli::Args args;
  args.CWD = work.path().string();
  std::ostringstream err;
  auto client = std::make_shared<FakeClient>();
  client->scripts.push_back(Says("fine"));
  int refreshed = 0;
  TurnSetup s = AgentTurnSetup(
      AgentRun{NewTestAgent(client), "fake", "m", "", [&](core::Agent&, Runner&) -> base::Result<void> {
                 ++refreshed;
                 return {};
               }},
      home, args, "1.0", err);
  // The failure goes to the error stream with its prefix, and the set-up still returns an engine
  // that can be prompted.
  EXPECT_TRUE(err.str().starts_with("session: ")) << err.str();
  EXPECT_FALSE(s.close);
  // The refresh function handed in must still be there although no session was opened.
  ASSERT_TRUE(s.refresh);
  ASSERT_TRUE(s.engine->Prompt(base::Context::Background(), "hi", {}, nullptr));
}

}  // namespace
}  // namespace pellix::bot
