#include "pellixembed/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>

#include "base/fs.h"
#include "cmd/pellix_install.h"
#include "pellix/interactive_run/signals.h"
#include "pellix/modes/confirm_dialog.h"
#include "pellix/selfcmd/selfcmd.h"
#include "pellix/tui/styled.h"
#include "support/fake_http_server.h"
#include "support/model_stream.h"
#include "support/scoped_env.h"

namespace talmo::pellixembed {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
namespace tui = pellix::tui;

constexpr const char* kBanner = "yet another coding agent harness";

// The harness in a pane, against a fake model server on 127.0.0.1, in a private home.
class PaneSession : public ::testing::Test {
 protected:
  void SetUp() override {
    cmd::InstallPellixHarness();
    dir_ = stdfs::canonical(tmp_.path());
    stdfs::create_directories(dir_ / "work");
    env_.Set("HOME", (dir_ / "home").string());
    env_.Set("PELLIX_HOME", (dir_ / "pellix").string());
    env_.Set("XDG_CONFIG_HOME", (dir_ / "xdg").string());
    env_.Set("PELLIX_THEME", "dark");
    provider_ = testsupport::FakeHttpServer::Start();
  }

  std::vector<std::string> Args() const {
    const stdfs::path work = dir_ / "work";
    return {"--provider", "anthropic", "--api-key", "test-key", "--base-url", provider_->url(), "--no-extensions",
            "--cwd", work.string(), "--session-root", (work / ".talmo" / "pellix").string(),
            "--chat-db", (work / ".talmo" / "ui" / "chat.db").string()};
  }

  std::shared_ptr<Session> StartPane(std::vector<std::string> args, std::string prompt = {}) {
    return Session::Start(std::move(args), 100, 30, [this] {
      std::lock_guard lk(mu_);
      ++updates_;
      cv_.notify_all();
    }, std::move(prompt));
  }

  // The screen as plain text once `pred` holds on it; the pane's notify callback wakes the wait.
  // The overall bound only keeps a broken run from hanging the suite.
  std::string WaitScreen(Session& s, const std::function<bool(const std::string&)>& pred) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    std::unique_lock lk(mu_);
    for (;;) {
      const uint64_t seen = updates_;
      lk.unlock();
      std::string screen;
      for (const std::string& l : s.Terminal()->Lines("", "")) screen += tui::stripANSI(l) + "\n";
      if (pred(screen)) return screen;
      lk.lock();
      if (!cv_.wait_until(lk, end, [&] { return updates_ != seen; })) return "timed out:\n" + screen;
    }
  }
  static std::function<bool(const std::string&)> Shows(std::string text) {
    return [text](const std::string& s) { return s.find(text) != std::string::npos; };
  }

  base::fs::TempDir tmp_{"talmo-pellixembed"};
  stdfs::path dir_;
  testsupport::ScopedEnv env_;
  std::unique_ptr<testsupport::FakeHttpServer> provider_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t updates_ = 0;
};

// The pane owns no part of the process: with the termination signals held by someone else it
// starts and ends normally, writes nothing to standard error, and Stop ends the run.
TEST_F(PaneSession, RunsTheHarnessWithoutTakingTheProcess) {
  auto held = pellix::interactive_run::TerminationSignals::Notify();
  ASSERT_TRUE(held.has_value());
  ::testing::internal::CaptureStderr();
  // A start-up note: an extension that cannot be loaded.
  std::vector<std::string> args = Args();
  args.insert(args.end(), {"--ext", (dir_ / "no-such-extension").string()});
  auto s = StartPane(args);
  const std::string screen = WaitScreen(*s, Shows(kBanner));
  EXPECT_NE(screen.find(kBanner), std::string::npos) << screen;
  // A waiter whose own context ends is let go with that context's error; the run goes on.
  const base::Context waiter = base::Context::WithTimeout(base::Context::Background(), 20ms);
  auto left = s->Wait(waiter);
  ASSERT_FALSE(left.has_value());
  EXPECT_EQ(left.error().Text(), waiter.Err()->Text());
  EXPECT_NE(left.error().Text(), "context canceled");
  s->Stop();

  // The run's own result when its context is cancelled, for every waiter.
  for (int i = 0; i < 2; ++i) {
    auto ended = s->Wait();
    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(ended.error().Text(), "context canceled");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  auto eof = s->Terminal()->ReadByte();
  ASSERT_FALSE(eof.has_value());
  EXPECT_EQ(eof.error().Text(), "EOF");
  s->Stop();  // a second Stop only waits
  // The prefix for the harness's own children was there only while it ran.
  EXPECT_TRUE(pellix::selfcmd::Prefix().empty());

  // With nobody holding them, a running pane leaves the signals free to take.
  (*held)->Stop();
  held->reset();
  auto again = StartPane(Args());
  (void)WaitScreen(*again, Shows(kBanner));
  auto free_while_running = pellix::interactive_run::TerminationSignals::Notify();
  EXPECT_TRUE(free_while_running.has_value());
  again->Stop();
}

// A typed first prompt that looks like a switch is sent to the model as text.
TEST_F(PaneSession, TheTypedPromptIsNeverAFlag) {
  provider_->On("POST", "/v1/messages", {testsupport::AnthropicText("answered")});
  std::vector<std::string> args = Args();
  // A client of its own for this run, so no pooled connection keeps the fake server waiting.
  args.push_back("--insecure");
  auto s = StartPane(args, "--no-tools please");
  const std::string screen = WaitScreen(*s, Shows("answered"));
  EXPECT_NE(screen.find("answered"), std::string::npos) << screen;
  // The model call, not the model listing that goes to the same base URL.
  std::vector<testsupport::RecordedRequest> reqs;
  for (auto& r : provider_->Requests()) {
    if (r.path == "/v1/messages") reqs.push_back(std::move(r));
  }
  ASSERT_FALSE(reqs.empty());
  EXPECT_NE(reqs[0].body.find("--no-tools please"), std::string::npos);
  // Tools stay on: the switch was not read.
  EXPECT_NE(reqs[0].body.find("\"tools\""), std::string::npos);
  s->Stop();
  (void)s->Wait();
}

TEST_F(PaneSession, DecisionsGoThroughTheHarnessConfirmDialog) {
  auto s = StartPane(Args());
  (void)WaitScreen(*s, Shows(kBanner));
  EXPECT_FALSE(s->Asking());

  // Approved by the user in the pane. Keys within the guard after the question shows are dropped
  // on purpose and draw nothing, so the key goes once the guard has passed since the question was
  // seen (it was shown no later than that): on a loaded machine it still lands past the guard.
  auto approved = std::async(std::launch::async, [&] {
    return s->RequestDecision(std::nullopt, {.ToolName = "pty_write", .Preview = "rm -rf build"});
  });
  std::string screen = WaitScreen(*s, Shows("confirm tool call"));
  ASSERT_NE(screen.find("rm -rf build"), std::string::npos) << screen;
  EXPECT_TRUE(s->Asking());
  std::this_thread::sleep_for(pellix::modes::kConfirmKeyGuard + 20ms);
  s->Terminal()->FeedKey(tui::Key{.Kind = tui::KeyRune, .Rune = U'1'});
  ASSERT_EQ(approved.wait_for(30s), std::future_status::ready) << WaitScreen(*s, Shows("never"));
  auto yes = approved.get();
  ASSERT_TRUE(yes.has_value()) << yes.error().Text();
  EXPECT_TRUE(yes->Allowed);
  EXPECT_FALSE(s->Asking());

  // Refused when the asker's context ends; the question leaves the screen.
  const base::Context asker = base::Context::WithCancel(base::Context::Background());
  auto refused = std::async(std::launch::async, [&] {
    return s->RequestDecision(asker, {.ToolName = "pty_write", .Preview = "second question"});
  });
  (void)WaitScreen(*s, Shows("second question"));
  asker.Cancel();
  auto no = refused.get();
  ASSERT_TRUE(no.has_value()) << no.error().Text();
  EXPECT_FALSE(no->Allowed);
  EXPECT_EQ(no->Reason, "context canceled");
  screen = WaitScreen(*s, [](const std::string& sc) { return sc.find("second question") == std::string::npos; });
  EXPECT_EQ(screen.find("confirm tool call"), std::string::npos) << screen;

  // Open when the session stops.
  auto open = std::async(std::launch::async, [&] {
    return s->RequestDecision(std::nullopt, {.ToolName = "pty_write", .Preview = "third question"});
  });
  (void)WaitScreen(*s, Shows("third question"));
  s->Stop();
  auto closed = open.get();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().Text(), "Pellix session closed while awaiting decision");
}

TEST_F(PaneSession, ARunThatFailsBeforeItIsUpAnswersNoDecision) {
  auto s = StartPane({"--help"});
  auto d = s->RequestDecision(std::nullopt, {.ToolName = "x", .Preview = "y"});
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(d.error().Text() == "Pellix session exited before initialization" ||
              d.error().Text() == "Pellix session closed before initialization")
      << d.error().Text();
  auto r = s->Wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "embedded terminal supports Pellix interactive mode only");
  // The caller's own end, before the session is up, is the caller's error.
  auto never = StartPane(Args());
  const base::Context gone = base::Context::WithCancel(base::Context::Background());
  gone.Cancel();
  // A cancelled caller may lose the race against a fast start: before the session is up the call
  // fails with the caller's end, after it the question is refused for it; never an allow.
  auto c = never->RequestDecision(gone, {.ToolName = "x", .Preview = "y"});
  if (c.has_value()) {
    EXPECT_FALSE(c->Allowed);
    EXPECT_EQ(c->Reason, "context canceled");
  } else {
    EXPECT_EQ(c.error().Text(), "context canceled");
  }
  never->Stop();
}

}  // namespace
}  // namespace talmo::pellixembed
