/*
 * Tests for mirroring a session to a Telegram chat: the menu dialog, the connect, disconnect and
 * status actions, pairing, the send tools and the host side that takes prompts and notices. A fake
 * Bot API server answers all requests, and each session works in a temporary home where the bot
 * config is stored. Connecting runs in the background, so a test must call waitConnect before it
 * reads the result from the status lines. Messages pushed into the fake server then travel through
 * the bridge into the session or its agent.
 */
#include "pellix/modes/telegram.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>

#include "base/fs.h"
#include "harness.h"
#include "pellix/bot/fake_bot_api.h"
#include "pellix/bot/telegram.h"
#include "pellix/modes/text.h"
#include "pellix/tools/bash.h"
#include "scripted_client.h"
#include "support/scoped_env.h"

namespace pellix::modes::testing {
namespace {

using pellix::testing::FakeBotAPI;
using pellix::testing::kToken;

class TelegramTest : public ::testing::Test {
 protected:
  // Points the bot client at the fake server before any session exists, so no test reaches the
  // real service.
  void SetUp() override { env.Set(std::string(telegram::kAPIEndpointEnv), api.url()); }

  // Home and working directory are overwritten whatever the caller passes; the other settings are
  // kept.
  std::unique_ptr<Session> make(InteractiveConfig cfg = loggedIn()) {
    cfg.PellixHome = home.path().string();
    cfg.CWD = home.path().string();
    return std::make_unique<Session>(std::move(cfg));
  }
  // Pass 0 for a bot that no user has claimed yet. A failed save ends only this helper, not the
  // calling test.
  void configure(int64_t paired) {
    telegram::Config c;
    c.BotToken = kToken;
    // Differs from the name the fake server reports, testbot, so a message shows whether it used
    // the stored name or the live one.
    c.BotUsername = "storedbot";
    c.AllowedUserID = paired;
    ASSERT_TRUE(telegram::SaveConfig(home.path().string(), c).has_value());
  }
  static telegramPiece& piece(Session& t) { return *t.s->telegram_; }
  // Copies both lines under the session lock, since the connect work can write them from another
  // thread.
  static std::pair<std::string, std::string> status(Session& t) {
    std::lock_guard lk(t.s->mu);
    return {t.s->statusOK, t.s->statusErr};
  }
  // Asks the session's current agent, so it stays right after a test replaces the agent.
  static bool hasTool(Session& t, const char* name) { return t.s->Agent()->Tools().Get(name).has_value(); }

  FakeBotAPI api;
  talmo::base::fs::TempDir home;
  talmo::testsupport::ScopedEnv env;
};

TEST_F(TelegramTest, NotConfigured) {
  auto t = make();
  telegramPiece& p = piece(*t);
  p.openTelegramDialog();
  EXPECT_FALSE(p.dialog.Active());
  EXPECT_EQ(status(*t).second, "telegram not configured. run `pellix telegram-bot setup` first.");
  p.doTelegram("connect");
  EXPECT_EQ(status(*t).second, "telegram: no bot token configured. run `pellix telegram-bot setup` first.");
  p.doTelegram("status");
  // Asking for the status is not an error even without a config, so the answer goes to the OK
  // line.
  EXPECT_EQ(status(*t), (std::pair<std::string, std::string>{
                            "telegram: not configured. run `pellix telegram-bot setup` first.", ""}));
  p.doTelegram("foo");
  EXPECT_EQ(status(*t).second, "unknown telegram action: foo (use connect, disconnect, or status)");
  // A broken bot.json: the menu treats it as missing, connect names the error.
  ASSERT_TRUE(talmo::base::fs::WriteFile(telegram::ConfigPath(home.path().string()), "{oops").has_value());
  // The file was broken after the session was made, so the menu must read it anew each time.
  EXPECT_TRUE(p.telegramMenuItems().empty());
  p.doTelegram("connect");
  EXPECT_TRUE(status(*t).second.starts_with("telegram: ")) << status(*t).second;
  // A config that cannot be read stops the connect before any identity request is sent.
  EXPECT_EQ(api.server().RequestCount(std::string("/bot") + kToken + "/getMe"), 0u);
}

TEST_F(TelegramTest, ConnectPairDisconnect) {
  configure(0);
  auto t = make();
  telegramPiece& p = piece(*t);
  auto rows = p.telegramMenuItems();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].action, "connect");
  EXPECT_EQ(rows[0].hint, "awaiting pairing (send /start to the bot once connected)");
  EXPECT_EQ(rows[1].hint, "disconnected");
  p.doTelegram("status");
  EXPECT_EQ(status(*t).first, "telegram: disconnected (@storedbot ready to connect)");

  p.doTelegram("connect");
  // The connect goes on after doTelegram returns; without this wait the status and tools might be
  // read too early.
  p.waitConnect();
  // The code is read back from the home directory because the expected status text has to contain
  // it.
  auto code = telegram::CurrentPairingCode(home.path().string());
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(status(*t), (std::pair<std::string, std::string>{
                            "telegram connected as @testbot — send /start " + *code +
                                " to the bot from your phone to claim it",
                            ""}));
  EXPECT_TRUE(t->s->hooks.telegramActive());
  EXPECT_TRUE(hasTool(*t, "telegram_send_image"));
  EXPECT_TRUE(hasTool(*t, "telegram_send_file"));
  rows = p.telegramMenuItems();
  EXPECT_EQ(rows[0].action, "disconnect");
  EXPECT_EQ(rows[0].hint, "stop mirroring");
  EXPECT_EQ(rows[1].hint, "active as @testbot");
  p.doTelegram("connect");
  EXPECT_EQ(status(*t).first, "telegram already connected");
  p.doTelegram("status");
  EXPECT_EQ(status(*t).first, "telegram: connected (tui bridge) as @testbot - awaiting pairing");

  // Pairing with the code shown; the bridge's notice reaches the OK line.
  api.Push(pellix::testing::TextUpdate(1, 501, "/start " + *code));
  // Waits for the bot's reply and then for the pushed update to be used up, so the pairing notice
  // has arrived before the status is read.
  ASSERT_TRUE(api.WaitSent(1));
  ASSERT_TRUE(api.WaitDrained());
  EXPECT_EQ(status(*t), (std::pair<std::string, std::string>{"telegram paired with user 501 (@user501)", ""}));
  p.doTelegram("status");
  EXPECT_EQ(status(*t).first, "telegram: connected (tui bridge) as @testbot - paired with user 501");

  // A rebuilt agent gets the tools again while connected.
  t->s->agent = agentWith({});
  t->s->hooks.applyTelegramTools(true);
  EXPECT_TRUE(hasTool(*t, "telegram_send_file"));

  p.doTelegram("disconnect");
  EXPECT_EQ(status(*t).first, "telegram disconnected");
  EXPECT_FALSE(t->s->hooks.telegramActive());
  EXPECT_FALSE(hasTool(*t, "telegram_send_image"));
  EXPECT_FALSE(hasTool(*t, "telegram_send_file"));
  p.doTelegram("disconnect");
  EXPECT_EQ(status(*t).first, "telegram already disconnected");
  EXPECT_NE(p.bridge(), nullptr);  // kept, inactive
}

TEST_F(TelegramTest, RefusedTokenDropsTheBridge) {
  configure(42);
  // The identity request is refused, so the connect fails before any tool is installed.
  api.server().On("GET", std::string("/bot") + kToken + "/getMe",
                  {talmo::testsupport::Reply::Json(401, R"({"ok":false,"description":"Unauthorized"})")});
  auto t = make();
  telegramPiece& p = piece(*t);
  // With a paired user the hint talks of mirroring, not of pairing.
  EXPECT_EQ(p.telegramMenuItems()[0].hint, "start mirroring dms into this session");
  p.doTelegram("connect");
  p.waitConnect();
  EXPECT_TRUE(status(*t).second.starts_with("telegram connect failed: getMe: ")) << status(*t).second;
  // A failed connect drops the bridge, unlike a disconnect, which keeps it inactive.
  EXPECT_EQ(p.bridge(), nullptr);
  EXPECT_FALSE(hasTool(*t, "telegram_send_image"));
}

// Connecting must not hold the loop while the Bot API is slow, and gives up after its time-out.
TEST_F(TelegramTest, ConnectRunsOffTheLoopWithATimeOut) {
  configure(42);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Blocks each identity request until release is set, like a server that never answers. It refers
  // to locals of this test, so it must be let go before the test returns.
  api.server().On("GET", std::string("/bot") + kToken + "/getMe", [&](const talmo::testsupport::RecordedRequest&) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
    return talmo::testsupport::Reply::Json(200, R"({"ok":true,"result":{"id":1,"username":"late"}})");
  });
  auto t = make();
  telegramPiece& p = piece(*t);
  // Far below the 5 seconds allowed further down, so a slow machine does not look like a missing
  // time-out.
  p.connectTimeout = std::chrono::milliseconds(200);
  // Run on a thread of its own so that a connect that blocks fails the check instead of hanging
  // the test.
  auto returned = std::async(std::launch::async, [&] { p.doTelegram("connect"); });
  const bool prompt = returned.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  EXPECT_TRUE(prompt) << "connect blocked the loop while the Bot API was silent";
  if (prompt) {
    EXPECT_EQ(status(*t).first, "telegram connecting");
    // The identity check gives up on its own; only then is the silent server let go.
    auto ended = std::async(std::launch::async, [&] { p.waitConnect(); });
    EXPECT_EQ(ended.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "no time-out";
    {
      std::lock_guard lk(mu);
      release = true;
    }
    cv.notify_all();
    ended.wait();
    EXPECT_TRUE(status(*t).second.starts_with("telegram connect failed: getMe: ")) << status(*t).second;
  }
  {
    // Needed when connect did block and the branch above was skipped: the future cannot finish
    // until the server answers. Setting the flag twice does no harm.
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  returned.wait();
}

TEST_F(TelegramTest, HostStatusCountsTheAgentQueue) {
  InteractiveConfig cfg = loggedIn();
  // A provider and model are filled in over the logged-in defaults before the session is built.
  cfg.Provider = "openai";
  cfg.Model = "m";
  auto t = make(std::move(cfg));
  telegramHost host(*t->s);
  {
    std::lock_guard lk(t->s->mu);
    t->s->busy = true;
    t->s->queued = {"local"};
  }
  ASSERT_TRUE(t->s->agent->QueueMessage("one"));
  ASSERT_TRUE(t->s->agent->QueueMessage("two"));
  const std::string s = host.Status();
  EXPECT_NE(s.find("state: working"), std::string::npos) << s;
  // One text queued in the session plus two on the agent make 3.
  EXPECT_NE(s.find("queued: 3"), std::string::npos) << s;
  // Submitting while busy queues the text on the agent.
  host.SubmitOrQueue("three", {});
  // Two earlier texts and this one; the session's own "local" is not part of the agent's count.
  EXPECT_EQ(t->s->agent->QueuedMessageCount(), 3u);
  std::lock_guard lk(t->s->mu);
  t->s->busy = false;
}

// Answers every tool call "no", noting whether the directory the call would remove still existed
// when the user was asked.
class RefusingConfirmer : public core::Confirmer {
 public:
  explicit RefusingConfirmer(std::filesystem::path watched) : watched_(std::move(watched)) {}
  core::ConfirmDecision Confirm(const std::string& tool, const core::Preview& preview) override {
    // Looks at the directory at the moment of asking, which shows whether the command ran before
    // permission was given. TrySend does not wait for room, so an unread question cannot stall the
    // run.
    asked.TrySend(tool + " " + preview.text + (std::filesystem::exists(watched_) ? ": present" : ": gone"));
    return {false, "refused by the test", false, false};
  }
  talmo::base::Channel<std::string> asked{4};

 private:
  std::filesystem::path watched_;
};

// A text of the paired chat is a prompt whatever it starts with: "!" runs nothing on the host,
// and the bash call the model makes of it waits for the run's confirmation like any other.
TEST_F(TelegramTest, BangTextFromThePairedChatIsAPromptNotAHostCommand) {
  // The same user id sends the update below, so the text counts as coming from the paired chat.
  configure(501);
  const std::filesystem::path victim = home.path() / "x";
  std::filesystem::create_directories(victim);
  auto client = std::make_shared<ScriptedClient>();
  // The model first asks for the bash call and, once it has been refused, ends the turn with plain
  // text. That makes two requests in all.
  client->replies.push_back(toolReply("c1", "bash", R"({"command":"rm -rf x"})"));
  client->replies.push_back(textReply("left it alone"));
  auto gate = core::NewConfirmGate();
  auto confirmer = std::make_shared<RefusingConfirmer>(victim);
  gate->SetConfirmer(confirmer);
  auto agent = scriptedAgent(client, gate, nullptr);
  core::Registry reg;
  // Given the same home that holds the watched directory, so the relative x in the command means
  // that directory.
  reg.Add(std::make_shared<tools::BashTool>(home.path().string(), nullptr));
  agent->SetTools(reg);
  InteractiveConfig cfg = loggedIn();
  cfg.Agent = agent;
  auto t = make(std::move(cfg));
  t->Start();
  telegramPiece& p = piece(*t);
  p.doTelegram("connect");
  p.waitConnect();
  ASSERT_TRUE(p.active());

  api.Push(pellix::testing::TextUpdate(1, 501, "!rm -rf x"));
  // The confirmer runs on the session's side, so the question comes over a channel, with a limit
  // in case the prompt never arrives.
  const auto asked = confirmer->asked.ReceiveFor(std::chrono::seconds(10));
  ASSERT_TRUE(asked) << "the chat's text never reached the agent as a prompt";
  // "present" proves that nothing had been removed by the time the user was asked.
  EXPECT_EQ(*asked, "bash rm -rf x: present");
  // The run goes on after the refusal; the directory and the requests are final only once it has
  // ended.
  t->s->WaitTasks();
  EXPECT_TRUE(std::filesystem::exists(victim));
  const auto requests = client->Requests();
  ASSERT_EQ(requests.size(), 2u);
  ASSERT_FALSE(requests[0].messages.empty());
  // The first request must end with the chat's text as a user message, with the "!" still in
  // front.
  EXPECT_EQ(requests[0].messages.back().role, provider::kRoleUser);
  EXPECT_EQ(assistantText(requests[0].messages.back()), "!rm -rf x");
  {
    std::lock_guard lk(t->s->mu);
    // A text handled as a shell command would have left something here.
    EXPECT_TRUE(t->s->shellBlock.empty());
  }
  // The bridge is stopped before the session, so no chat message can arrive while the session
  // shuts down.
  p.stop();
  t->Stop();
}

TEST_F(TelegramTest, HostNotices) {
  auto t = make();
  telegramHost host(*t->s);
  host.Notify("success", "paired");
  EXPECT_EQ(status(*t), (std::pair<std::string, std::string>{"paired", ""}));
  // Each notice replaces both lines: success and info fill the OK line and clear the error, a
  // warning does the reverse.
  host.Notify("warn", "telegram: getUpdates: boom");
  EXPECT_EQ(status(*t), (std::pair<std::string, std::string>{"", "telegram: getUpdates: boom"}));
  host.Notify("info", "ok");
  EXPECT_EQ(status(*t), (std::pair<std::string, std::string>{"ok", ""}));
}

TEST_F(TelegramTest, SenderWithoutBridge) {
  // Without a bridge the adapter answers with an error and never gets as far as opening the path,
  // so the files need not exist.
  telegramSenderAdapter s(nullptr);
  EXPECT_FALSE(s.Active());
  auto r = s.SendImage(talmo::base::Context::Background(), "/x.png", "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "telegram bridge is not connected");
  EXPECT_EQ(s.SendDocument(talmo::base::Context::Background(), "/x", "").error().Text(),
            "telegram bridge is not connected");
}

TEST_F(TelegramTest, DialogKeysAndRows) {
  configure(42);
  auto t = make();
  t->Start();
  t->s->hooks.openTelegram();
  t->Redraw();
  telegramPiece& p = piece(*t);
  ASSERT_TRUE(p.dialog.Active());
  const tui::Theme& th = t->s->cfg.Theme;
  const auto lines = p.dialog.Render(50, th);
  // At width 50 the dialog has five lines. Index 1 is the prompt, 2 the selected row, highlighted
  // across the full width, and 3 the other row in muted colour.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1], th.FG256(th.Muted, "pick an action (↑/↓, enter, esc to cancel):"));
  EXPECT_EQ(lines[2],
            th.PadHighlight("  connect  " + th.FG256(th.Muted, "(start mirroring dms into this session)"), 50));
  EXPECT_EQ(lines[3], th.FG256(th.Muted, "  status  (disconnected)"));
  p.onKey(tui::Key{.Kind = tui::KeyEscape});  // Esc runs nothing
  EXPECT_FALSE(p.dialog.Active());
  EXPECT_EQ(status(*t).first, "");
  t->s->hooks.openTelegram();
  // Two rows: the first Down goes from 0 to 1, the second stays at 1, and Enter runs it. With
  // wrapping, Enter would have started a connect instead.
  t->Keys("\x1b[B\x1b[B\r");  // no wrap: Down twice stays on "status"
  EXPECT_FALSE(p.dialog.Active());
  EXPECT_EQ(status(*t).first, "telegram: disconnected (@storedbot ready to connect)");
  t->Stop();
}

}  // namespace
}  // namespace pellix::modes::testing
