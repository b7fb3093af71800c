// The daemon adapter and the session mirror against the fake Bot API: pairing with the right and
// a wrong code, a second user refused, forwarding both ways, back-off.
#include "pellix/bot/adapter.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "base/fs.h"
#include "fake_bot_api.h"
#include "fake_engine.h"
#include "pellix/bot/bridge.h"

namespace pellix::telegram {
namespace {

using pellix::testing::FakeBotAPI;
using pellix::testing::FakeEngine;
using pellix::testing::kToken;
using pellix::testing::TextUpdate;
namespace base = talmo::base;

// 501 and "user501" also appear literally in the raw photo JSON and in expected replies below, so
// changing this constant alone breaks those tests.
constexpr int64_t kOwner = 501;
constexpr int64_t kStranger = 502;

// A runner with an echoing engine over an adapter on the fake API, running on its own thread.
class AdapterTest : public ::testing::Test {
 protected:
  // Keeps the config as given in saved_ before the token is filled in, so Saved() returns the
  // test's own values until the adapter first saves. Writing saved_ without mu_ is fine at this
  // point because the runner thread starts only on the last line.
  void Start(Config cfg) {
    saved_ = cfg;
    cfg.BotToken = kToken;
    adapter_ = NewAdapter(
        std::make_shared<Client>(kToken, api_.url()), cfg,
        [this](const Config& c) {
          // The save callback can run on the runner thread while the test calls Saved(), so both
          // take mu_.
          std::lock_guard lk(mu_);
          saved_ = c;
          return base::Result<void>();
        },
        [this](std::string_view code) { return ConsumePairingCode(home_.path().string(), code); });
    adapter_->print = [](std::string_view) {};
    // An hour is far longer than a test runs, so the typing timer does not repeat during one.
    adapter_->typing_interval = std::chrono::hours(1);
    runner_ = bot::NewRunner(engine_, *adapter_, bot::Config{});
    thread_ = std::jthread([this] { result_ = runner_->Run(ctx_); });
  }
  // The order matters: cancelling lets Run return, the join waits for that, and only then is the
  // runner destroyed. Members are destroyed in reverse order, so mu_ and saved_ would go before
  // thread_ does; joining here keeps the save callback from using them too late. The joinable
  // check covers a test that ended before Start.
  void TearDown() override {
    ctx_.Cancel();
    if (thread_.joinable()) thread_.join();
    runner_.reset();
  }
  Config Saved() {
    std::lock_guard lk(mu_);
    return saved_;
  }

  FakeBotAPI api_;
  base::fs::TempDir home_;
  std::shared_ptr<FakeEngine> engine_ = std::make_shared<FakeEngine>(pellix::testing::Echo());
  std::unique_ptr<Adapter> adapter_;
  std::unique_ptr<bot::Runner> runner_;
  base::Context ctx_ = base::Context::WithCancel(base::Context::Background());
  std::jthread thread_;
  base::Result<void> result_;
  std::mutex mu_;
  Config saved_;
};

// Eight updates give six replies: 1 to 3 get the unpaired text, 4 and 5 get silence, 6 pairs, and
// 7 and 8 get the refusal. Update 6 still succeeds although 4 and 5 carried the right code, so
// ignored messages must not use the code up.
TEST_F(AdapterTest, PairingNeedsTheShownCodeAndThenOnlyThatUserIsServed) {
  auto code = IssuePairingCode(home_.path().string());
  ASSERT_TRUE(code);
  Start(Config{});
  api_.Push(TextUpdate(1, kOwner, "hello"));
  api_.Push(TextUpdate(2, kOwner, "/start"));
  api_.Push(TextUpdate(3, kOwner, "/start WRONGCODE"));
  api_.Push(TextUpdate(4, kOwner, "/start " + *code, "group"));  // groups get nothing at all
  api_.Push(TextUpdate(5, 900, "/start " + *code, "private", true));  // nor do bots
  // The command also has to be recognised with the bot's username attached.
  api_.Push(TextUpdate(6, kOwner, "/start@testbot " + *code));
  // A correct code no longer helps once an owner is paired; the stranger gets the same text as for
  // ordinary chat.
  api_.Push(TextUpdate(7, kStranger, "/start " + *code));
  api_.Push(TextUpdate(8, kStranger, "let me in"));
  ASSERT_TRUE(api_.WaitSent(6));
  ASSERT_TRUE(api_.WaitDrained());
  const auto sent = api_.Sent();
  ASSERT_EQ(sent.size(), 6u);
  for (int i : {0, 1, 2}) EXPECT_EQ(sent[i].text, kUnpairedText) << i;
  EXPECT_EQ(sent[3].text, "paired with @user501. send any message and i'll forward it to pellix.");
  // Fake message ids are ten times the update id, so 60 shows that this reply answers update 6.
  EXPECT_EQ(sent[3].reply_to, 60);
  EXPECT_EQ(sent[4].text, kOtherUserText);
  EXPECT_EQ(sent[5].text, kOtherUserText);
  EXPECT_EQ(sent[5].chat_id, kStranger);
  EXPECT_TRUE(engine_->Prompts().empty());
  const Config saved = Saved();
  EXPECT_EQ(saved.AllowedUserID, kOwner);
  // The saved position moves past every update, including the ignored and refused ones, so it ends
  // at 8.
  EXPECT_EQ(saved.LastUpdateID, 8);
  EXPECT_EQ(saved.BotUsername, "testbot");
  EXPECT_EQ(saved.BotID, 999);
  EXPECT_FALSE(PairingCodePending(home_.path().string()));  // the code is used up
}

TEST_F(AdapterTest, ForwardsPromptsAndRepliesBothWays) {
  Config cfg;
  cfg.AllowedUserID = kOwner;
  // Polling asks for the update after the saved one: 10 here becomes offset=11, checked at the end
  // of the test.
  cfg.LastUpdateID = 10;
  Start(cfg);
  api_.Push(TextUpdate(11, kOwner, "what is 2+2?"));
  ASSERT_TRUE(api_.WaitSent(1));
  // Each push waits for the previous reply, which fixes the order of sent[]. This one arrives as
  // an edited message and is forwarded like a new one.
  api_.Push(TextUpdate(12, kOwner, "!ls -la", "private", false, "edited_message"));
  ASSERT_TRUE(api_.WaitSent(2));
  api_.Push(TextUpdate(13, kOwner, "/help"));
  ASSERT_TRUE(api_.WaitSent(3));
  api_.Push(TextUpdate(14, kOwner, "/status"));
  ASSERT_TRUE(api_.WaitSent(4));
  api_.Push(TextUpdate(15, kOwner, "/start again"));
  ASSERT_TRUE(api_.WaitSent(5));
  const auto sent = api_.Sent();
  EXPECT_EQ(sent[0].text, "echo: what is 2+2?");
  EXPECT_EQ(sent[0].chat_id, kOwner);
  // Engine answers are sent as plain messages, with 0 for no reply target, while command answers
  // such as /help quote the message they respond to.
  EXPECT_EQ(sent[0].reply_to, 0);
  EXPECT_EQ(sent[1].text, "echo: !ls -la");  // a prompt, never a shell command
  EXPECT_EQ(sent[2].text, bot::kHelpText);
  EXPECT_EQ(sent[2].reply_to, 130);
  // The previous turn may still be winding down: idle or working.
  EXPECT_TRUE(sent[3].text.starts_with("(unknown) unknown\nstate: ")) << sent[3].text;
  EXPECT_TRUE(sent[3].text.ends_with("\n@testbot")) << sent[3].text;
  EXPECT_EQ(sent[4].text, "echo: /start again");
  // /help and /status are answered without reaching the engine, but /start from the paired user is
  // an ordinary prompt.
  EXPECT_EQ(engine_->Prompts(), (std::vector<std::string>{"what is 2+2?", "!ls -la", "/start again"}));
  // The first poll resumed after the saved offset.
  const auto reqs = api_.server().Requests();
  bool first_poll = true;
  for (const auto& r : reqs) {
    if (r.path.ends_with("/getUpdates") && first_poll) {
      // The trailing ampersand makes the match exact, so an offset such as 110 would not pass.
      // Later polls carry higher offsets, hence the check on the first one only.
      EXPECT_NE(r.target.find("offset=11&"), std::string::npos) << r.target;
      first_poll = false;
    }
  }
}

TEST_F(AdapterTest, PhotoWithCaptionBecomesAPromptWithTheImage) {
  Config cfg;
  cfg.AllowedUserID = kOwner;
  Start(cfg);
  // One photo is listed in two sizes, yet the prompt must carry a single image.
  api_.Push(R"({"update_id":1,"message":{"message_id":5,"from":{"id":501,"is_bot":false,"username":"o"},
    "chat":{"id":501,"type":"private"},"date":1,"caption":"what is this?",
    "photo":[{"file_id":"small","width":1,"height":1},{"file_id":"big","width":9,"height":9}]}})");
  api_.Push(R"({"update_id":2,"message":{"message_id":6,"from":{"id":501,"is_bot":false,"username":"o"},
    "chat":{"id":501,"type":"private"},"date":1,"document":{"file_id":"doc","mime_type":"application/pdf"}}})");
  // The PDF has no caption and yields neither a prompt nor a reply. This text comes after it, so
  // its echo as the second message shows that the PDF was passed over.
  api_.Push(TextUpdate(3, kOwner, "after"));
  ASSERT_TRUE(api_.WaitSent(2));
  EXPECT_EQ(engine_->Prompts(), (std::vector<std::string>{"what is this?", "after"}));
  const auto images = engine_->Images();
  ASSERT_EQ(images[0].size(), 1u);
  EXPECT_EQ(images[0][0].mime_type, "image/png");
  EXPECT_EQ(images[0][0].data, "PNGDATA");
  EXPECT_TRUE(images[1].empty());
}

TEST_F(AdapterTest, SendSplitsLongTextsAndChecksTheChannel) {
  Config cfg;
  cfg.AllowedUserID = kOwner;
  Start(cfg);
  // 9000 characters are cut at 4000, giving 4000, 4000 and 1000. Only the first piece carries the
  // reply target. Send has delivered all of them when it returns, so no WaitSent is needed.
  ASSERT_TRUE(adapter_->Send(base::Context::Background(), "77", std::string(9000, 'x'), bot::SendOptions{"5"}));
  const auto sent = api_.Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].text.size(), 4000u);
  EXPECT_EQ(sent[1].text.size(), 4000u);
  EXPECT_EQ(sent[2].text.size(), 1000u);
  EXPECT_EQ(sent[0].reply_to, 5);
  EXPECT_EQ(sent[1].reply_to, 0);
  // Channel ids are strings that must parse as integers; "77" does and "abc" is rejected with an
  // error.
  auto bad = adapter_->Send(base::Context::Background(), "abc", "x", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid channelID \"abc\": strconv.ParseInt: parsing \"abc\": invalid syntax");
}

// Failed polls wait 1, 2, 4, 8, 16, 32, 32 seconds; a success starts again at 1.
TEST(PollBackoff, DoublesUpToTheLimitAndResets) {
  FakeBotAPI api;
  api.FailPolls(7);
  Client client(kToken, api.url());
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  std::vector<int64_t> waits;
  std::vector<std::string> errors;
  int handled = 0;
  api.Push(TextUpdate(1, kOwner, "x"));
  detail::PollLoop(
      ctx, client, [] { return int64_t{0}; },
      [&](const Update&) {
        // Arms one more failure after the first success. The next wait must then be 1 second
        // instead of 32, which proves the reset.
        if (++handled == 1) api.FailPolls(1);
      },
      [&](const base::Error& e) { errors.push_back(e.Text()); },
      [&](const base::Context& c, std::chrono::nanoseconds d) {
        // This hook replaces the real sleep, so the test records the delays without spending them.
        // PollLoop runs on the test's thread until the context is cancelled, which happens at the
        // eighth wait: seven initial failures plus the one armed by the handler.
        waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
        if (waits.size() == 8) c.Cancel();
      });
  EXPECT_EQ(waits, (std::vector<int64_t>{1, 2, 4, 8, 16, 32, 32, 1}));
  EXPECT_EQ(handled, 1);
  ASSERT_FALSE(errors.empty());
  // The last handled id is 0, so the first query asks for offset 1.
  EXPECT_EQ(errors[0], std::string("getUpdates?") + UpdatesQuery(1, 30) + ": empty response (status 502)");
}

// ---- The session mirror -----------------------------------------------------------------------

class RecordingHost : public Host {
 public:
  void CancelTurn() override { Record("cancel"); }
  void Notify(const std::string& level, const std::string& text) override { Record(level + ": " + text); }
  // Not recorded, so a /status request does not count towards Wait.
  std::string Status() override { return "status text"; }
  void SubmitOrQueue(const std::string& text, const std::vector<provider::ImageBlock>& images) override {
    Record("submit: " + text + " +" + std::to_string(images.size()));
  }
  // Returns false after ten seconds, so a missing call fails the test rather than hanging it.
  bool Wait(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return calls_.size() >= n; });
  }
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  void Record(std::string s) {
    {
      std::lock_guard lk(mu_);
      calls_.push_back(std::move(s));
    }
    // Notifies after the lock is released, so a woken waiter can take mu_ at once.
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

TEST(Bridge, PairsForwardsAndMirrors) {
  FakeBotAPI api;
  base::fs::TempDir home;
  auto code = IssuePairingCode(home.path().string());
  ASSERT_TRUE(code);
  RecordingHost host;
  Bridge b;
  b.client = std::make_shared<Client>(kToken, api.url());
  b.config.BotToken = kToken;
  // The bridge gets a plain pointer; host is declared before b and therefore outlives it.
  b.host = &host;
  b.typing_interval = std::chrono::hours(1);
  b.check_code = [&](std::string_view c) { return ConsumePairingCode(home.path().string(), c); };
  int saves = 0;
  b.save = [&](const Config&) {
    ++saves;
    return base::Result<void>();
  };
  // The bridge's state decides the error: before Start it is "not running", and after Start but
  // before pairing it is "no paired chat".
  auto stopped = b.SendImage(base::Context::Background(), "/x.png", "");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Text(), "telegram bridge is not running");
  ASSERT_TRUE(b.Start(base::Context::Background()));
  ASSERT_TRUE(b.Start(base::Context::Background()));  // no second poller
  auto nochat = b.SendDocument(base::Context::Background(), "/x.pdf", "");
  ASSERT_FALSE(nochat);
  EXPECT_EQ(nochat.error().Text(), "telegram bridge has no paired chat yet");
  b.OnAssistantText("not sent: nobody paired");

  api.Push(TextUpdate(1, kOwner, "/start nope"));
  api.Push(TextUpdate(2, kOwner, "/start " + *code));
  api.Push(TextUpdate(3, kStranger, "hi"));
  api.Push(TextUpdate(4, kOwner, "fix the bug"));
  api.Push(TextUpdate(5, kOwner, "/status"));
  api.Push(TextUpdate(6, kOwner, "STOP"));
  ASSERT_TRUE(host.Wait(3));
  // Six updates give five replies, since the forwarded prompt in update 4 gets none, and three
  // host calls: the pairing notice, the prompt and the cancel. "STOP" in capitals cancels the turn
  // instead of being submitted.
  ASSERT_TRUE(api.WaitSent(5));
  EXPECT_EQ(host.Calls(), (std::vector<std::string>{"success: telegram paired with user 501 (@user501)",
                                                    "submit: fix the bug +0", "cancel"}));
  b.OnUserTyped("  local prompt  ");
  b.OnAssistantText("the answer");
  // Five earlier replies plus the two mirrored texts make seven. Text typed locally is trimmed and
  // prefixed with "you: ", while the assistant's text goes out unchanged.
  ASSERT_TRUE(api.WaitSent(7));
  const auto sent = api.Sent();
  EXPECT_EQ(sent[0].text, kUnpairedText);
  EXPECT_EQ(sent[1].text, "paired with @user501. messages you send here now mirror into the pellix tui.");
  EXPECT_EQ(sent[2].text, kOtherUserText);
  EXPECT_EQ(sent[3].text, "status text");
  EXPECT_EQ(sent[4].text, "cancelled the current turn.");
  EXPECT_EQ(sent[5].text, "you: local prompt");
  EXPECT_EQ(sent[6].text, "the answer");
  EXPECT_EQ(sent[6].chat_id, kOwner);
  const std::string shot = (home.path() / "shot.png").string();
  ASSERT_TRUE(base::fs::WriteFile(shot, "IMG"));
  EXPECT_TRUE(b.SendImage(base::Context::Background(), shot, "cap"));
  // A count of one also shows that the SendImage call refused before Start made no request.
  EXPECT_EQ(api.server().RequestCount(std::string("/bot") + kToken + "/sendPhoto"), 1u);
  State st = b.GetState();
  EXPECT_TRUE(st.Running);
  EXPECT_EQ(st.Username, "testbot");
  EXPECT_EQ(st.PairedID, kOwner);
  EXPECT_GE(saves, 6);
  b.Stop();
  EXPECT_FALSE(b.Active());
}

}  // namespace
}  // namespace pellix::telegram
