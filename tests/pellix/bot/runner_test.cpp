// The runner with a recording transport and scripted engines, and the shared text helpers.
#include "pellix/bot/runner.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <atomic>
#include <latch>

#include "fake_engine.h"
#include "support/scoped_env.h"

namespace pellix::bot {
namespace {

using pellix::testing::AssistantSays;
using pellix::testing::FakeEngine;
namespace base = talmo::base;

// Records what the runner sends; Run blocks until the context ends.
class RecordingAdapter : public BotAdapter {
 public:
  struct Sent {
    std::string channel, text, reply_to;
  };
  std::function<void()> IndicateWorking(const base::Context&, const std::string&) override {
    std::lock_guard lk(mu_);
    ++working_;
    // The runner calls this closure to end the indicator. It captures `this`, so the tests declare
    // the adapter before the runner, which is then destroyed first.
    return [this] {
      std::lock_guard lk(mu_);
      ++stopped_;
    };
  }
  base::Result<void> Run(const base::Context& ctx, const MessageHandler&, const CommandHandler&) override {
    ctx.Wait();
    return base::Fail(*ctx.Err());
  }
  base::Result<void> Send(const base::Context&, const std::string& channel, const std::string& text,
                          const SendOptions& opts) override {
    {
      // The inner block releases the lock before the notify, so a woken waiter does not run
      // straight into a held mutex.
      std::lock_guard lk(mu_);
      sent_.push_back({channel, text, opts.ReplyToMessageID});
    }
    cv_.notify_all();
    return {};
  }
  std::string StatusText() override { return "@testbot"; }

  // True once at least n messages are recorded, false after ten seconds. The condition is tested
  // before any waiting, so sends that happened earlier count and no wake-up can be missed.
  bool WaitSent(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return sent_.size() >= n; });
  }
  // Hands out a copy made under the lock, because turns send from another thread while the test
  // reads.
  std::vector<Sent> sent() {
    std::lock_guard lk(mu_);
    return sent_;
  }
  // Indicators started minus indicators stopped; zero means that each one started has been ended.
  int working() {
    std::lock_guard lk(mu_);
    return working_ - stopped_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Sent> sent_;
  int working_ = 0, stopped_ = 0;
};

// The messages share the chat "42"; the id is what a command's answer quotes as its reply target.
InboundMessage Msg(const std::string& text, const std::string& id = "1") { return {"42", id, text, {}}; }

TEST(Runner, TurnsRunInOrderAndAnswerTheirChat) {
  RecordingAdapter ad;
  auto engine = std::make_shared<FakeEngine>(
      [](const base::Context&, const std::string& text, const std::vector<provider::ImageBlock>&,
         const core::EventSink& sink) -> base::Result<void> {
        // The prompt text selects the script, so one engine covers an error, deltas only, no
        // output at all, and a complete message.
        if (text == "fail") return base::Fail("model down");
        if (text == "stream") {
          sink(core::EvTextDelta{"partial "});
          sink(core::EvTextDelta{"text"});
          return {};
        }
        if (text == "blank") return {};
        // This delta must not show up in the reply: once a whole assistant message arrives, its
        // text replaces what was streamed. The "stream" case has only deltas, so there the pieces
        // are joined into "partial text".
        sink(core::EvTextDelta{"ignored"});
        provider::Message m;
        m.content.push_back(provider::TextBlock{"first"});
        // The empty block is skipped when the blocks are joined; otherwise the reply would hold
        // two line breaks between "first" and "second".
        m.content.push_back(provider::TextBlock{""});
        m.content.push_back(provider::TextBlock{"second"});
        sink(core::EvAssistantMessage{m});
        return {};
      });
  Runner r(engine, ad, Config{});
  r.handleMessage(Msg(""));  // nothing to do: no turn, no answer
  for (const char* t : {"hello", "fail", "stream", "blank", "! rm -rf /"}) r.handleMessage(Msg(t));
  // Six messages went in and five replies come out, since the empty text starts no turn.
  ASSERT_TRUE(ad.WaitSent(5));
  const auto sent = ad.sent();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0].text, "first\nsecond");
  // A failed turn is answered with its error and the queue goes on: "stream" still runs after it.
  EXPECT_EQ(sent[1].text, "error: model down");
  EXPECT_EQ(sent[2].text, "partial text");
  EXPECT_EQ(sent[3].text, "(no reply)");
  EXPECT_EQ(sent[4].text, "first\nsecond");  // "!" is a prompt like any other
  // Replies to turns quote no message. Answers to commands do, as the next tests check.
  for (const auto& s : sent) {
    EXPECT_EQ(s.channel, "42");
    EXPECT_EQ(s.reply_to, "");
  }
  EXPECT_EQ(engine->Prompts(), (std::vector<std::string>{"hello", "fail", "stream", "blank", "! rm -rf /"}));
}

// A stop cancels only the running turn: it answers with what it had, the queued ones follow.
TEST(Runner, StopCancelsOnlyTheRunningTurn) {
  RecordingAdapter ad;
  // Opens once the long turn has streamed its text and is about to block. Without it the stop
  // could arrive before the turn runs or before there is partial text to keep.
  std::latch started(1);
  auto engine = std::make_shared<FakeEngine>(
      [&](const base::Context& ctx, const std::string& text, const std::vector<provider::ImageBlock>&,
          const core::EventSink& sink) -> base::Result<void> {
        if (text == "long") {
          sink(core::EvTextDelta{"half done"});
          started.count_down();
          ctx.Wait();
          return base::Fail(*ctx.Err());
        }
        sink(AssistantSays("done " + text));
        return {};
      });
  Runner r(engine, ad, Config{});
  // With no turn running, a stop still gets an answer, and that answer quotes the command's own
  // message.
  r.handleCommand(Command::CmdStop, Msg("", "9"));
  ASSERT_TRUE(ad.WaitSent(1));
  EXPECT_EQ(ad.sent()[0].text, "nothing running.");
  EXPECT_EQ(ad.sent()[0].reply_to, "9");
  r.handleMessage(Msg("long"));
  started.wait();
  r.handleMessage(Msg("a"));
  r.handleMessage(Msg("b"));
  r.handleCommand(Command::CmdStop, Msg("", "10"));
  // Five sends in all: the idle answer, the second stop's answer, and the replies of "long", "a"
  // and "b".
  ASSERT_TRUE(ad.WaitSent(5));
  // The stop's answer races the cancelled turn's reply; the turns' replies keep their order.
  std::vector<std::string> turns;
  bool answered = false;
  const auto sent = ad.sent();
  // Starts at 1 because entry 0 is the idle answer already checked.
  for (size_t i = 1; i < sent.size(); ++i) {
    const auto& s = sent[i];
    if (s.text == "cancelled the current turn.") {
      answered = true;
      EXPECT_EQ(s.reply_to, "10");
    } else {
      turns.push_back(s.text);
    }
  }
  EXPECT_TRUE(answered);
  // The cancelled turn returned an error, yet its reply is the text streamed so far and not an
  // "error: " line.
  EXPECT_EQ(turns, (std::vector<std::string>{"half done", "done a", "done b"}));
}

TEST(Runner, HelpStatusAndRefresh) {
  talmo::testsupport::ScopedEnv env("HOME", "/home/u");
  RecordingAdapter ad;
  // `used` tells the test that the usage has been reported; `release` holds the turn open, so
  // "state: working" and "queued: 1" stay true while the status is read.
  std::latch used(1), release(1);
  auto engine = std::make_shared<FakeEngine>(
      [&](const base::Context&, const std::string& text, const std::vector<provider::ImageBlock>&,
          const core::EventSink& sink) -> base::Result<void> {
        if (text == "go") {
          provider::Usage u;
          // The 1000 input and 500 cache-read tokens add up to the "1.5k" at the end of the status
          // line.
          u.input_tokens = 1000;
          u.cache_read_tokens = 500;
          sink(core::EvUsage{u, u});
          used.count_down();
          release.wait();
        }
        sink(AssistantSays("ok " + text));
        return {};
      });
  // Shown as ↑12k: 12345 / 1000 is 12.3, and from 10000 on no decimal is kept. The 999 below stays
  // as it is, and 0.5 prints as $0.500.
  engine->cost.input_tokens = 12345;
  engine->cost.output_tokens = 999;
  engine->cost.cost_usd = 0.5;
  std::atomic<int> refreshed = 0;
  Config cfg{"/h", "nobody", "no-model", "oauth", "/home/u/proj", nullptr};
  cfg.RefreshCreds = [&]() -> base::Result<void> {
    ++refreshed;
    return base::Fail("expired");
  };
  std::vector<std::string> logs;
  std::mutex logs_mu;
  // logWriter is shared by the whole program, so the old one is kept and put back. The replacement
  // locks because the turn task calls it from its own thread.
  auto saved_log = logWriter;
  logWriter = [&](std::string_view l) {
    std::lock_guard lk(logs_mu);
    logs.emplace_back(l);
  };
  // Held by pointer so that the test can destroy the runner, and with it end the turn task, before
  // the final checks.
  auto runner = std::make_unique<Runner>(engine, ad, cfg);
  Runner& r = *runner;
  r.handleMessage(Msg("go"));
  used.wait();
  r.handleMessage(Msg("next"));
  r.handleCommand(Command::CmdHelp, Msg("", "3"));
  r.handleCommand(Command::CmdStatus, Msg("", "4"));
  ASSERT_TRUE(ad.WaitSent(2));
  EXPECT_EQ(ad.sent()[0].text, kHelpText);
  EXPECT_EQ(ad.sent()[0].reply_to, "3");
  EXPECT_EQ(ad.sent()[1].text,
            "(nobody) no-model  ↑12k ↓999 $0.500 (sub) 1.5k\nstate: working\nqueued: 1\ncwd: ~/proj\n@testbot");
  // The new values apply while a turn is still running. "apikey" drops the "(sub)" mark that
  // "oauth" gave, and a directory outside HOME is printed in full.
  r.UpdateRuntimeConfig("p2", "m2", "apikey", "/elsewhere");
  r.handleCommand(Command::CmdStatus, Msg("", "5"));
  ASSERT_TRUE(ad.WaitSent(3));
  EXPECT_EQ(ad.sent()[2].text,
            "(p2) m2  ↑12k ↓999 $0.500 1.5k\nstate: working\nqueued: 1\ncwd: /elsewhere\n@testbot");
  release.count_down();
  ASSERT_TRUE(ad.WaitSent(5));
  runner.reset();  // the turn task has ended
  // Must follow the reset: until the task has ended it may still log through the replacement,
  // which writes to this test's local vector.
  logWriter = saved_log;
  EXPECT_EQ(ad.working(), 0);  // and every turn stopped its working indicator
  EXPECT_EQ(ad.sent()[3].text, "ok go");  // the turns ran although the refresh failed
  EXPECT_EQ(ad.sent()[4].text, "ok next");
  // One refresh for each of the two turns; the commands caused none.
  EXPECT_EQ(refreshed, 2);
  EXPECT_EQ(logs, (std::vector<std::string>{"bot: refresh creds: expired\n", "bot: refresh creds: expired\n"}));
}

TEST(Texts, FormatTokensAndContextUsage) {
  // Negative counts show as 0. The unit is picked before rounding, so 9999 gives "10.0k" and
  // 999500 gives "1000k" instead of "1.0M". Halves round up: 10499 is "10k", 10500 is "11k".
  const std::pair<int64_t, const char*> tokens[] = {
      {-5, "0"},         {999, "999"},       {1000, "1.0k"},       {9999, "10.0k"},
      {10000, "10k"},    {10499, "10k"},     {10500, "11k"},       {999500, "1000k"},
      {1000000, "1.0M"}, {10499999, "10M"},  {10500000, "11M"},
  };
  for (const auto& [n, want] : tokens) EXPECT_EQ(formatTokens(n), want) << n;
  // Without a known window, zero use gives no text at all; with one, zero is still shown as a
  // percentage. 50000 of 200000 is 25.0%.
  EXPECT_EQ(contextUsage(0, 0), "");
  EXPECT_EQ(contextUsage(1500, 0), "1.5k");
  EXPECT_EQ(contextUsage(50000, 200000), "25.0%/200k");
  EXPECT_EQ(contextUsage(0, 128000), "0.0%/128k");
}

TEST(Texts, FormatStatus) {
  talmo::testsupport::ScopedEnv env("HOME", "/home/u");
  // A blank status still names provider and model as "unknown", while the usage figures and the
  // queue and directory lines are left out.
  EXPECT_EQ(FormatStatus(StatusInfo{}), "(unknown) unknown\nstate: idle");
  StatusInfo s;
  s.Subscription = true;
  s.Busy = true;
  s.Queued = 2;
  s.CWD = " /home/u ";
  s.CacheWriteTokens = 5;
  // Token counts that are zero are omitted, so only the cache write appears, as W5. The directory
  // is trimmed before HOME is shortened to "~".
  EXPECT_EQ(FormatStatus(s), "(unknown) unknown  W5 $0.000 (sub)\nstate: working\nqueued: 2\ncwd: ~");
  // HOME has to match a whole path element; "/home/uu" merely begins with the same letters.
  EXPECT_EQ(shortenHome("/home/uu"), "/home/uu");
}

TEST(Texts, ChunkMessage) {
  using V = std::vector<std::string>;
  // A line break inside the limit is preferred as the cut and is dropped, although "aaaa\n" alone
  // would fill all five places.
  EXPECT_EQ(ChunkMessage("aaaa\nbb", 5), (V{"aaaa", "bb"}));
  // Without a line break the cut falls at the limit: 5, 5 and the remaining 2 characters.
  EXPECT_EQ(ChunkMessage("abcdefghijkl", 5), (V{"abcde", "fghij", "kl"}));
  // The whole run of line breaks at a cut disappears, so no blank chunk is sent between the two.
  EXPECT_EQ(ChunkMessage("ab\n\n\ncd", 2), (V{"ab", "cd"}));
  // A limit of 0 turns splitting off. Empty text, just below, still gives one empty chunk, not an
  // empty list.
  EXPECT_EQ(ChunkMessage("anything at all", 0), (V{"anything at all"}));
  EXPECT_EQ(ChunkMessage("", 5), (V{""}));
  // Code points, not bytes: "é" is two bytes and one character.
  EXPECT_EQ(ChunkMessage("ééééééé", 3), (V{"ééé", "ééé", "é"}));
}

TEST(Texts, MimeAndStopWord) {
  EXPECT_EQ(GuessImageMIME("/x/SHOT.PNG"), "image/png");
  EXPECT_EQ(GuessImageMIME("a.JPEG"), "image/jpeg");
  EXPECT_EQ(GuessImageMIME("a.gif"), "image/gif");
  EXPECT_EQ(GuessImageMIME("a.webp"), "image/webp");
  // A name without an extension falls back to JPEG.
  EXPECT_EQ(GuessImageMIME("noext"), "image/jpeg");
  EXPECT_TRUE(IsImageMIME("IMAGE/PNG"));
  EXPECT_TRUE(IsImageMIME("image/jpg"));
  EXPECT_FALSE(IsImageMIME("application/pdf"));
  // Case and surrounding blanks are ignored, but the word has to be the whole text, so "stop now"
  // remains a prompt.
  EXPECT_TRUE(IsStopCommand("  Stop "));
  EXPECT_FALSE(IsStopCommand("stop now"));
}

}  // namespace
}  // namespace pellix::bot
