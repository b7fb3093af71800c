// The bot's run setup: a harness agent resolved like any run, whose prompts reach the provider,
// whose session lives under the harness home, and whose refresh takes a changed model.
#include "pellix/bot/run_setup.h"

#include <gtest/gtest.h>

#include "../cli/harness_env.h"
#include "base/fs.h"
#include "pellix/bot/runner.h"
#include "pellix/cli/config.h"
#include "pellix/session/catalogue.h"
#include "support/fake_http_server.h"
#include "support/model_stream.h"

namespace pellix::bot {
namespace {

using talmo::testsupport::FakeHttpServer;
using talmo::testsupport::Reply;
using talmo::testsupport::AnthropicText;

// Sends succeed and go nowhere. It exists only because the Runner, through which refresh hands
// over the new model, needs an adapter.
class QuietAdapter : public BotAdapter {
 public:
  std::function<void()> IndicateWorking(const base::Context&, const std::string&) override { return [] {}; }
  base::Result<void> Run(const base::Context& ctx, const MessageHandler&, const CommandHandler&) override {
    ctx.Wait();
    return {};
  }
  base::Result<void> Send(const base::Context&, const std::string&, const std::string&, const SendOptions&) override {
    return {};
  }
  std::string StatusText() override { return ""; }
};

TEST(AgentRunSetup, NeedsACredential) {
  cli::clitest::HarnessEnv env;
  cli::Args args;
  // A provider is chosen but no key is given, so setup has to fail, and its error has to name the
  // variable that would supply one.
  args.Provider = "anthropic";
  auto s = AgentRunSetup(args, "1.0");
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().Text().find("ANTHROPIC_API_KEY"), std::string::npos) << s.error().Text();
}

TEST(AgentRunSetup, AgentAnswersPersistsAndRefreshes) {
  cli::clitest::HarnessEnv env;
  talmo::base::fs::TempDir work("bot-run-setup");
  auto server = FakeHttpServer::Start();
  server->On("POST", "/v1/messages", {AnthropicText("hi from the model")});
  cli::Config cfg;
  cfg.Provider = "anthropic";
  cfg.Model = "claude-sonnet-4-5";
  // The args below set neither provider nor model, so the values checked after setup can only have
  // come from this saved config.
  ASSERT_TRUE(cli::SaveConfig(cfg).has_value());
  cli::Args args;
  args.APIKey = "k";
  args.BaseURL = server->url();
  args.InsecureTLS = true;  // a client of its own, so no pooled connection outlives the server
  args.NoSkill = true;
  args.CWD = work.path().string();

  auto s = AgentRunSetup(args, "1.0");
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(s->provider, "anthropic");
  EXPECT_EQ(s->model, "claude-sonnet-4-5");
  EXPECT_EQ(s->auth_method, "apikey");
  ASSERT_TRUE(s->engine->Prompt(base::Context::Background(), "hello", {}, nullptr).has_value());
  // This pointer only borrows: `s->engine` keeps the engine alive, and the test needs the concrete
  // type to look at the agent's messages and model.
  auto* engine = dynamic_cast<AgentEngine*>(s->engine.get());
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(core::ExtractText(engine->agent().Messages().back()), "hi from the model");

  // Saving changes the file alone. The running agent takes the new model when refresh is called.
  cfg.Model = "claude-opus-4-1";
  ASSERT_TRUE(cli::SaveConfig(cfg).has_value());
  QuietAdapter adapter;
  {
    // The inner block ends the runner before the agent is inspected and the setup is closed.
    Runner runner(s->engine, adapter, Config{});
    ASSERT_TRUE(s->refresh);
    ASSERT_TRUE(s->refresh(runner).has_value());
  }
  EXPECT_EQ(engine->agent().model, "claude-opus-4-1");

  ASSERT_TRUE(s->close);
  s->close();
  // The one prompt must have left exactly one session, filed under the harness home and found by
  // the working directory it ran in.
  EXPECT_EQ(session::ListSessions(env.pellix_home().string(), args.CWD).size(), 1u);
}

}  // namespace
}  // namespace pellix::bot
