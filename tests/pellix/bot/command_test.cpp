// The telegram-bot subcommand against the fake Bot API, the detached daemon included: the daemon
// is this test program started as "telegram-bot run" (see main.cpp).
#include "pellix/bot/command.h"

#include <fcntl.h>
#include <signal.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <iostream>
#include <latch>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/fs.h"
#include "base/proc.h"
#include "fake_bot_api.h"
#include "pellix/bot/adapter.h"
#include "pellix/bot/process.h"
#include "pellix/bot/telegram.h"
#include "support/scoped_env.h"

namespace pellix::bot {
namespace {

using pellix::testing::FakeBotAPI;
using pellix::testing::kToken;
using pellix::testing::TextUpdate;
namespace fs = talmo::base::fs;
using Words = std::vector<std::string>;

// Runs the commands inside the test process, with a fresh home, a fake API and string streams for
// each test. The settings go through environment variables because a daemon started by a command
// is a separate process and can only inherit them.
class BotCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("PELLIX_HOME", home_.path().string());
    env_.Set(std::string(telegram::kAPIEndpointEnv), api_.url());
    env_.Unset(std::string(kDetachedEnv));
    // The previous streams are kept and put back in TearDown, since IO() would otherwise point
    // into a destroyed fixture.
    saved_ = IO();
    IO() = CommandIO{&in_, &out_, &err_};
  }
  void TearDown() override { IO() = saved_; }

  talmo::base::Result<void> Cmd(const Words& w) {
    // The result has two layers: the outer one says whether the words were a bot command at all,
    // the inner one whether that command succeeded. Unhandled words record a test failure here and
    // then count as success, so the caller goes on.
    auto r = runBotCommand(w, "test");
    EXPECT_TRUE(r.has_value()) << "not handled";
    return r ? *r : talmo::base::Result<void>();
  }
  // Empties the stream as it reads it, so the next check sees only what the next command prints.
  std::string TakeOut() {
    std::string s = out_.str();
    out_.str("");
    return s;
  }
  std::string Home() const { return home_.path().string(); }
  // Writes the config directly, without running `setup`. A `paired` of 0 stands for a bot that
  // nobody has paired with yet.
  void Configure(int64_t paired) {
    telegram::Config c;
    c.BotToken = kToken;
    c.BotUsername = "testbot";
    c.BotID = 999;
    c.AllowedUserID = paired;
    ASSERT_TRUE(telegram::SaveConfig(Home(), c));
  }

  FakeBotAPI api_;
  fs::TempDir home_;
  talmo::testsupport::ScopedEnv env_;
  std::istringstream in_;
  std::ostringstream out_, err_;
  CommandIO saved_{};
};

TEST_F(BotCommand, HelpAndUnknownWords) {
  // No words, or a first word other than the command's names, give an empty result rather than an
  // error; "tg" is accepted as a short form.
  EXPECT_FALSE(runBotCommand({}, "t").has_value());
  EXPECT_FALSE(runBotCommand({"bot", "status"}, "t").has_value());
  ASSERT_TRUE(Cmd({"tg"}));
  EXPECT_EQ(err_.str(), TelegramBotHelp());
  auto bad = Cmd({"telegram-bot", "frobnicate"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "unknown telegram-bot subcommand \"frobnicate\"");
  EXPECT_NE(TelegramBotHelp().find("  pellix telegram-bot logs [--follow]             tail the background bot's log file\n"),
            std::string::npos);
  EXPECT_NE(TelegramBotHelp().find("  $PELLIX_HOME/bot.pid        # pid of the running bot (written by run/start)\n"),
            std::string::npos);
}

TEST(MaskToken, Forms) {
  // Ten characters are too few to show any part, with a colon or without.
  EXPECT_EQ(maskToken("1234567890"), "<hidden>");
  EXPECT_EQ(maskToken("12345:7890"), "<hidden>");
  // The part before the colon stays whole; of the 16 characters after it, the first three and the
  // last three are shown.
  EXPECT_EQ(maskToken("123456789:ABCDEFGHIJKLMNOP"), "123456789:ABC...NOP");
  // Only six characters follow the colon, so three from each end would give away all of them.
  EXPECT_EQ(maskToken("123456789:ABCDEF"), "123456789:<hidden>");
  // Without a colon, a long enough word shows four characters at each end.
  EXPECT_EQ(maskToken("ABCDEFGHIJKLMNOP"), "ABCD...MNOP");
}

TEST_F(BotCommand, SetupSavesTheBotForgetsThePairingAndShowsACode) {
  Configure(4242);
  // The blanks around the token must be trimmed: the saved token is compared with the bare one
  // below.
  in_.str(std::string("  ") + kToken + "  \n");
  ASSERT_TRUE(Cmd({"telegram-bot", "setup"}));
  const std::string out = TakeOut();
  EXPECT_TRUE(out.starts_with("telegram bot token (from @BotFather): \nsaved: @testbot (id=999) to " +
                              telegram::ConfigPath(Home()) + "\npairing code: "))
      << out;
  EXPECT_EQ(out.find(kToken), std::string::npos);  // the token is never shown
  auto cfg = telegram::LoadConfig(Home());
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->BotToken, kToken);
  // The pairing with 4242 made above is gone after a new setup.
  EXPECT_EQ(cfg->AllowedUserID, 0);
  EXPECT_TRUE(telegram::PairingCodePending(Home()));
  const size_t at = out.find("send /start ");
  ASSERT_NE(at, std::string::npos);
  // "send /start " is 12 characters long, and the code after it has 8.
  const std::string code = out.substr(at + 12, 8);
  // Consuming the code proves that the one shown is the one stored.
  EXPECT_TRUE(telegram::ConsumePairingCode(Home(), code));

  // Kept to show that none of the three failing setups below changes a byte of the saved config.
  const std::string before = *fs::ReadFile(telegram::ConfigPath(Home()));
  // Setting a new string does not reset the stream's state flags, so an end of input met earlier
  // would make the next read fail at once.
  in_.clear();
  in_.str("   \n");
  auto empty = Cmd({"telegram-bot", "setup"});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "no token provided");
  in_.clear();
  in_.str("no-line-break");
  EXPECT_FALSE(Cmd({"telegram-bot", "setup"}));
  in_.clear();
  in_.str("999:WRONGTOKENWRONGTOKEN\n");
  auto rejected = Cmd({"telegram-bot", "setup"});
  ASSERT_FALSE(rejected);
  EXPECT_TRUE(rejected.error().Text().starts_with("token rejected by telegram: ")) << rejected.error().Text();
  // The error must not repeat the token that was typed, even a rejected one.
  EXPECT_EQ(rejected.error().Text().find("WRONGTOKEN"), std::string::npos);
  EXPECT_EQ(*fs::ReadFile(telegram::ConfigPath(Home())), before);
}

// An output buffer that tells when the token prompt has been flushed.
class PromptWatch : public std::stringbuf {
 public:
  std::latch prompted{1};

 protected:
  // Runs on each flush of the stream. The latch starts at 1 and may be counted down only once, so
  // `done_` guards against a second flush with the same ending.
  int sync() override {
    if (!done_ && str().ends_with("(from @BotFather): ")) {
      done_ = true;
      prompted.count_down();
    }
    return 0;
  }

 private:
  bool done_ = false;
};

// At a terminal the token is typed with the echo off: nothing of it comes back to the screen.
TEST_F(BotCommand, SetupReadsTheTokenFromATerminalWithoutEcho) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const int saved_stdin = ::dup(STDIN_FILENO);
  // Echo is a property of the terminal, so standard input itself is replaced by the pty's slave
  // end, and the command reads it through std::cin.
  ASSERT_EQ(::dup2(slave, STDIN_FILENO), STDIN_FILENO);
  PromptWatch buf;
  std::ostream out(&buf);
  IO() = CommandIO{&std::cin, &out, &err_};
  std::jthread typist([&] {
    // A token typed before the prompt could be echoed, because the echo might still be on; the
    // test counts on its being off once the prompt is flushed.
    buf.prompted.wait();
    const std::string line = std::string(kToken) + "\n";
    (void)!::write(master, line.data(), line.size());
  });
  auto r = runBotCommand({"tg", "setup"}, "test");
  typist.join();
  ::dup2(saved_stdin, STDIN_FILENO);
  ::close(saved_stdin);
  // std::cin outlives this test, so flags left by the reading are cleared for later users.
  std::cin.clear();
  ASSERT_TRUE(r && *r) << (r && !*r ? r->error().Text() : "");
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  char echoed[512];
  // With nothing to read, the non-blocking read returns -1; a positive count means that something
  // was echoed.
  const ssize_t n = ::read(master, echoed, sizeof echoed);
  EXPECT_LE(n, 0) << std::string(echoed, n > 0 ? static_cast<size_t>(n) : 0);
  ::close(master);
  ::close(slave);
  EXPECT_EQ(telegram::LoadConfig(Home())->BotToken, kToken);
  // There is one line break more here than with piped input, where "saved:" follows after a single
  // one.
  EXPECT_TRUE(buf.str().starts_with("telegram bot token (from @BotFather): \n\nsaved: @testbot")) << buf.str();
}

TEST_F(BotCommand, StatusResetLogsAndStopWithoutADaemon) {
  ASSERT_TRUE(Cmd({"tg", "status"}));
  EXPECT_EQ(TakeOut(), "telegram: not configured (run `pellix telegram-bot setup`)\n");
  auto start = Cmd({"tg", "start"});
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().Text(), "telegram is not configured — run `pellix telegram-bot setup` first");
  auto run = Cmd({"tg", "run"});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().Text(), start.error().Text());
  // The bot is still not configured, yet the error names the flag: flags are checked before the
  // config.
  auto flags = Cmd({"tg", "run", "--no-such-flag"});
  ASSERT_FALSE(flags);
  EXPECT_EQ(flags.error().Text(), "unknown flag \"--no-such-flag\"");
  ASSERT_TRUE(Cmd({"tg", "logs"}));
  EXPECT_EQ(TakeOut(), "no log file at " + telegram::LogPath(Home()) + "\n");
  ASSERT_TRUE(Cmd({"tg", "stop"}));
  EXPECT_EQ(TakeOut(), "telegram is not running\n");

  Configure(4242);
  // A pid file naming a live process that is not the bot (this test itself) is stale: the
  // process is left alone.
  ASSERT_TRUE(WritePIDFile(telegram::PIDPath(Home()), static_cast<int>(::getpid())));
  // The pid found in the file is reported even when it is not the bot's, with false beside it; the
  // stale messages below need the number.
  EXPECT_EQ(telegram::IsRunning(Home()), std::make_pair(static_cast<int>(::getpid()), false));
  ASSERT_TRUE(Cmd({"tg", "status"}));
  EXPECT_EQ(TakeOut(), "telegram bot: @testbot (id=999)\n"
                       "token:        123456789:AAb...jKK\n"
                       "paired with:  telegram user id 4242\n"
                       "last update:  0\n"
                       "config file:  " + telegram::ConfigPath(Home()) + "\n"
                       "process:      stopped (stale pid " + std::to_string(::getpid()) + " in " +
                       telegram::PIDPath(Home()) + ")\n");
  // Stopping a stale pid only removes the file: a signal sent to that pid would hit this very
  // test.
  ASSERT_TRUE(Cmd({"tg", "stop"}));
  EXPECT_EQ(TakeOut(), "no live process; cleared stale pid " + std::to_string(::getpid()) + "\n");
  EXPECT_FALSE(*fs::Exists(telegram::PIDPath(Home())));

  ASSERT_TRUE(Cmd({"tg", "reset"}));
  EXPECT_EQ(TakeOut(), "removed " + telegram::ConfigPath(Home()) + "\n");
  // A second reset finds nothing to remove and still succeeds.
  ASSERT_TRUE(Cmd({"tg", "reset"}));
  EXPECT_EQ(TakeOut(), "no bot config to reset\n");
}

// Waits for a condition of another process (ten seconds at most).
template <class P>
bool Eventually(P pred) {
  for (int i = 0; i < 1000; ++i) {
    // The condition is tried before the first sleep, so one that already holds returns without
    // delay.
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// An output buffer another thread may read while the command writes.
class SharedBuf : public std::streambuf {
 public:
  std::string contents() {
    std::lock_guard lk(mu_);
    return s_;
  }

 protected:
  // The buffer sets up no put area, so single characters arrive here and longer runs in xsputn;
  // both append under the lock that contents() takes.
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      std::lock_guard lk(mu_);
      s_.push_back(static_cast<char>(c));
    }
    return c;
  }
  std::streamsize xsputn(const char* p, std::streamsize n) override {
    std::lock_guard lk(mu_);
    s_.append(p, static_cast<size_t>(n));
    return n;
  }

 private:
  std::mutex mu_;
  std::string s_;
};

TEST_F(BotCommand, LogsFollowsTheFileUntilInterrupted) {
  const std::string log = telegram::LogPath(Home());
  ASSERT_TRUE(fs::MkdirAll(std::filesystem::path(log).parent_path()));
  ASSERT_TRUE(fs::WriteFile(log, "first\n"));
  SharedBuf buf;
  std::ostream out(&buf);
  IO() = CommandIO{&in_, &out, &err_};
  // The handler in place before the command is remembered twice over: a change from it tells that
  // the follower is ready, and its return tells that the follower has cleaned up.
  struct sigaction before {};
  ::sigaction(SIGINT, nullptr, &before);
  talmo::base::Result<void> result;
  // The command blocks until the signal, so it runs on its own thread; `result` is read only after
  // the join.
  std::jthread follower([&] { result = *runBotCommand({"tg", "logs", "--follow"}, "test"); });
  // The watch is in place once SIGINT has a handler of its own.
  ASSERT_TRUE(Eventually([&] {
    struct sigaction now {};
    ::sigaction(SIGINT, nullptr, &now);
    return now.sa_handler != before.sa_handler;
  }));
  // This is checked without waiting, so it relies on the existing text being written before the
  // handler is set.
  EXPECT_EQ(buf.contents(), "first\n");
  // The log holds what Telegram sent: shown only through the sanitiser, also across two reads.
  ASSERT_TRUE(fs::AppendFile(log, "second\x1b]0;"));
  // The appended text ends inside an unfinished title sequence. Only "second" may appear, and the
  // open sequence has to be held back until the rest arrives.
  ASSERT_TRUE(Eventually([&] { return buf.contents() == "first\nsecond"; })) << buf.contents();
  // "title" and the BEL character end the sequence begun in the previous append, so they are
  // dropped with it, while the bold and reset codes around "!" pass through.
  ASSERT_TRUE(fs::AppendFile(log, "title\x07\x1b[1m!\x1b[0m\n"));
  EXPECT_TRUE(Eventually([&] { return buf.contents() == "first\nsecond\x1b[1m!\x1b[0m\n"; })) << buf.contents();
  ::kill(::getpid(), SIGINT);
  follower.join();
  EXPECT_TRUE(result) << result.error().Text();
  struct sigaction after {};
  ::sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);  // the watch is undone
}

TEST_F(BotCommand, DetachedDaemonStartsServesLogsAndStops) {
  Configure(501);
  ASSERT_TRUE(Cmd({"tg", "start", "--model", "m1", "--api-key", "sk-secret"})) << err_.str();
  const std::string started = TakeOut();
  auto pid = ReadPIDFile(telegram::PIDPath(Home()));
  ASSERT_TRUE(pid);
  ASSERT_GT(*pid, 0);
  EXPECT_EQ(started, "started pellix telegram-bot as pid " + std::to_string(*pid) + " (logs: " +
                         telegram::LogPath(Home()) + ")\nuse `pellix telegram-bot logs -f` to tail, "
                         "`pellix telegram-bot stop` to stop.\n");
  // The daemon runs the alias's full name with the flags, the key only in its environment.
  const std::string cmdline = *fs::ReadFile("/proc/" + std::to_string(*pid) + "/cmdline");
  // The kernel separates the arguments in cmdline with NUL bytes, so the literal needs its length
  // spelled out: 12 + 1 + 3 + 1 + 7 + 1 + 2 = 27. Taken as a plain C string it would end after
  // "telegram-bot".
  EXPECT_NE(cmdline.find(std::string_literals::operator""s("telegram-bot\0run\0--model\0m1", 27)), std::string::npos);
  EXPECT_EQ(cmdline.find("sk-secret"), std::string::npos);
  // A process whose session id is its own pid leads its own session, apart from the test's.
  EXPECT_EQ(::getsid(*pid), *pid);

  // The first poll shows that the daemon is up and asking for updates.
  ASSERT_TRUE(api_.WaitPolls(1));
  EXPECT_EQ(telegram::IsRunning(Home()), std::make_pair(*pid, true));
  TakeOut();
  ASSERT_TRUE(Cmd({"tg", "status"}));
  const std::string status = TakeOut();
  EXPECT_NE(status.find("process:      running (pid " + std::to_string(*pid) + ")\n"), std::string::npos) << status;
  EXPECT_NE(status.find("log file:     " + telegram::LogPath(Home()) + " ("), std::string::npos) << status;
  auto again = Cmd({"tg", "start"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "telegram is already running (pid " + std::to_string(*pid) +
                                      "); use `pellix telegram-bot stop` first");

  // 501 is the user the config is paired with, so the text reaches the engine, which in the daemon
  // is the echoing one from main.cpp.
  api_.Push(TextUpdate(1, 501, "ping"));
  ASSERT_TRUE(api_.WaitSent(1));
  EXPECT_EQ(api_.Sent()[0].text, "echo: ping");
  EXPECT_EQ(api_.Sent()[0].chat_id, 501);

  TakeOut();
  EXPECT_TRUE(Eventually([&] {
    // Emptied on each try, or the output of earlier tries would pile up in the stream.
    out_.str("");
    return Cmd({"tg", "logs"}) && out_.str().find("telegram bridge online as @testbot (id=999)\n"
                                                  "paired with telegram user id 501\n") != std::string::npos;
  })) << out_.str();
  TakeOut();

  ASSERT_TRUE(Cmd({"tg", "stop"}));
  EXPECT_EQ(TakeOut(), "stopped pid " + std::to_string(*pid) + "\n");
  // Checked at once, without Eventually: `stop` has to wait until the process is gone before it
  // returns.
  EXPECT_FALSE(*RealProcessOps().alive(*pid));
  EXPECT_FALSE(*fs::Exists(telegram::PIDPath(Home())));
  // The daemon ended on the signal as asked: cleanly, with no error.
  const std::string log = *fs::ReadFile(telegram::LogPath(Home()));
  EXPECT_EQ(log.find("context canceled"), std::string::npos) << log;
  // "daemon:" is what main.cpp prints before the error of a failed run.
  EXPECT_EQ(log.find("daemon:"), std::string::npos) << log;
  // Catches a report from a sanitizer build, which would otherwise go unnoticed in the daemon's
  // log.
  EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
  EXPECT_EQ(log.find(kToken), std::string::npos) << log;
  ASSERT_TRUE(Cmd({"tg", "stop"}));
  EXPECT_EQ(TakeOut(), "telegram is not running\n");
  ASSERT_TRUE(Cmd({"tg", "reset"}));
  EXPECT_EQ(TakeOut(), "removed " + telegram::ConfigPath(Home()) + "\n");
}

// The daemon's set-up needs the key `start` was given: without it, it ends at once and `start`
// says so with the daemon's own last line, leaving no pid behind; with it, it serves.
TEST_F(BotCommand, StartHandsTheDaemonItsKeyAndReportsADaemonThatEnded) {
  Configure(501);
  // The daemon inherits this variable, and its set-up in main.cpp fails unless the key it received
  // equals this value.
  env_.Set("PELLIX_TEST_WANT_API_KEY", "sk-secret");
  // With this variable unset, a key in the test's own environment cannot stand in for the
  // `--api-key` flag.
  env_.Unset("PELLIX_API_KEY");
  auto ended = Cmd({"tg", "start"});
  ASSERT_FALSE(ended);
  const std::string why = ended.error().Text();
  EXPECT_TRUE(why.starts_with("pellix telegram-bot ended as it started (pid ")) << why;
  EXPECT_NE(why.find(R"(: daemon: no credential for provider "fake"; its log: )" + telegram::LogPath(Home())),
            std::string::npos)
      << why;
  EXPECT_EQ(TakeOut(), "");
  EXPECT_FALSE(*fs::Exists(telegram::PIDPath(Home())));

  // The same home is used again, which also shows that the failed start left nothing behind to
  // block a new one.
  ASSERT_TRUE(Cmd({"tg", "start", "--api-key", "sk-secret"})) << err_.str();
  EXPECT_TRUE(TakeOut().starts_with("started pellix telegram-bot as pid "));
  ASSERT_TRUE(api_.WaitPolls(1));
  auto pid = ReadPIDFile(telegram::PIDPath(Home()));
  ASSERT_TRUE(pid);
  EXPECT_EQ(telegram::IsRunning(Home()), std::make_pair(*pid, true));
  ASSERT_TRUE(Cmd({"tg", "stop"}));
}

// `start` reports the daemon started only once the Bot API has answered its first call: a
// revoked token and an API that is down end it, and `start` fails with the daemon's reason.
TEST_F(BotCommand, StartFailsWhenTheDaemonsFirstBotAPICallFails) {
  Configure(501);
  // Takes the place of the fixture's good getMe answer, so the daemon's first call is refused.
  api_.server().On("GET", std::string("/bot") + kToken + "/getMe",
                   {talmo::testsupport::Reply::Json(401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})")});
  auto revoked = Cmd({"tg", "start"});
  ASSERT_FALSE(revoked);
  EXPECT_TRUE(revoked.error().Text().starts_with("pellix telegram-bot ended as it started (pid ")) << revoked.error().Text();
  EXPECT_NE(revoked.error().Text().find("getMe"), std::string::npos) << revoked.error().Text();
  // The token is part of the request path, so an error that quoted the address would reveal it.
  EXPECT_EQ(revoked.error().Text().find(kToken), std::string::npos);
  EXPECT_EQ(TakeOut(), "");
  EXPECT_FALSE(*fs::Exists(telegram::PIDPath(Home())));

  // Nothing listens on port 1 of the loopback address.
  env_.Set(std::string(telegram::kAPIEndpointEnv), "http://127.0.0.1:1");
  auto down = Cmd({"tg", "start"});
  ASSERT_FALSE(down);
  EXPECT_NE(down.error().Text().find("getMe"), std::string::npos) << down.error().Text();
  EXPECT_EQ(TakeOut(), "");
  EXPECT_FALSE(*fs::Exists(telegram::PIDPath(Home())));
}

// A foreground run that `stop` ends leaves with status 0 and no error.
TEST_F(BotCommand, StopEndsAForegroundRunCleanly) {
  Configure(501);
  auto self = talmo::base::proc::Executable();
  ASSERT_TRUE(self);
  talmo::base::proc::Command c;
  c.argv = {self->string(), "telegram-bot", "run"};
  talmo::base::proc::Output ran;
  // Run returns only when the process has ended, so it needs a thread of its own while the test
  // sends `stop`.
  std::thread fg([&] {
    talmo::base::proc::Output partial;
    auto r = talmo::base::proc::Run(talmo::base::Context::Background(), c, &partial);
    // If Run itself fails, the output gathered so far is kept for the messages below.
    ran = r ? *r : partial;
  });
  // Held in a variable instead of asserted: an early return would destroy a thread that is still
  // joinable, which ends the whole program.
  const bool polled = api_.WaitPolls(1);
  EXPECT_TRUE(polled);
  if (polled) EXPECT_TRUE(Cmd({"tg", "stop"})) << err_.str();
  if (!polled) {
    // Without a first poll the run may never end by itself; killing it lets Run return and the
    // join below finish.
    if (auto pid = ReadPIDFile(telegram::PIDPath(Home()))) ::kill(*pid, SIGKILL);
  }
  fg.join();
  EXPECT_EQ(ran.exit_status, 0) << ran.out << ran.err;
  EXPECT_EQ(ran.err.find("context canceled"), std::string::npos) << ran.err;
}

TEST_F(BotCommand, StartOfAnUnpairedBotShowsAPairingCode) {
  Configure(0);
  ASSERT_TRUE(Cmd({"tg", "start"})) << err_.str();
  const std::string out = TakeOut();
  auto pid = ReadPIDFile(telegram::PIDPath(Home()));
  ASSERT_TRUE(pid);
  const size_t at = out.find("pairing code: ");
  ASSERT_NE(at, std::string::npos) << out;
  // "pairing code: " is 14 characters long, and the code after it has 8.
  const std::string code = out.substr(at + 14, 8);
  ASSERT_TRUE(api_.WaitPolls(1));
  // Each of the four updates draws one reply, in order: a wrong code, the right code, the same
  // code from another user once 501 is paired, and an ordinary message from 501.
  api_.Push(TextUpdate(1, 501, "/start WRONGONE"));
  api_.Push(TextUpdate(2, 501, "/start " + code));
  api_.Push(TextUpdate(3, 502, "/start " + code));
  api_.Push(TextUpdate(4, 501, "hi"));
  ASSERT_TRUE(api_.WaitSent(4));
  const auto sent = api_.Sent();
  EXPECT_EQ(sent[0].text, telegram::kUnpairedText);
  EXPECT_EQ(sent[1].text, "paired with @user501. send any message and i'll forward it to pellix.");
  EXPECT_EQ(sent[2].text, telegram::kOtherUserText);
  EXPECT_EQ(sent[3].text, "echo: hi");
  ASSERT_TRUE(Cmd({"tg", "stop"}));
  // The pairing was made in the daemon's process, so finding it here shows that it was written to
  // the config file.
  EXPECT_EQ(telegram::LoadConfig(Home())->AllowedUserID, 501);
}

}  // namespace
}  // namespace pellix::bot
