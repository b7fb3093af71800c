#include "pellix/interactive_run/run_interactive.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <sstream>
#include <thread>

#include "base/fs.h"
#include "pellix/cli/config.h"
#include "pellix/interactive_run/hooks.h"
#include "pellix/interactive_run/login.h"
#include "support/scoped_env.h"

extern char** environ;

namespace pellix::interactive_run {
namespace {

namespace bfs = talmo::base::fs;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using talmo::base::Context;

// A terminal whose input is what the test feeds and whose output is kept.
class FakeTerminal : public tui::Terminal {
 public:
  base::Result<tui::RestoreFunc> EnterRaw() override {
    std::lock_guard lk(mu_);
    raw_ = true;
    return tui::RestoreFunc([this]() -> base::Result<void> {
      std::lock_guard lk(mu_);
      raw_ = false;
      return {};
    });
  }
  void OnResize(std::function<void()>) override {}
  base::Result<std::optional<unsigned char>> PeekByteTimeout(tui::Duration limit) override {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::min<tui::Duration>(limit, 5ms), [&] { return !in_.empty(); });
    if (in_.empty()) return std::optional<unsigned char>();
    const unsigned char b = in_.front();
    in_.pop_front();
    return std::optional<unsigned char>(b);
  }
  void Feed(std::string_view bytes) {
    std::lock_guard lk(mu_);
    in_.insert(in_.end(), bytes.begin(), bytes.end());
    cv_.notify_all();
  }
  base::Result<unsigned char> ReadByte() override { return base::Fail("EOF"); }
  base::Result<void> SetNonblock(bool) override { return {}; }
  tui::TermSize Size() override { return {80, 24}; }
  base::Result<size_t> Write(std::string_view b) override {
    std::lock_guard lk(mu_);
    out_.append(b);
    cv_.notify_all();
    return b.size();
  }

  // Waits until the output holds `text`.
  bool WaitFor(const std::string& text) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] { return out_.find(text) != std::string::npos; });
  }
  std::string Output() {
    std::lock_guard lk(mu_);
    return out_;
  }
  bool Raw() {
    std::lock_guard lk(mu_);
    return raw_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::deque<unsigned char> in_;
  bool raw_ = false;
};

// Records what the run asks of its session.
class RecordingSessions : public SessionKeeper {
 public:
  base::Result<void> Open(core::Agent&, std::string_view, const cli::Args&, const cli::Resolved&) override {
    opened++;
    return {};
  }
  void Attach(core::Agent&) override { attached++; }
  void SetWarningWriter(std::function<void(std::string_view)>) override {}
  std::string ActiveSessionID() override { return "s1"; }
  void Flush(core::Agent&) override { flushed++; }
  void FlushAndClose(core::Agent* agent) override {
    if (agent != nullptr) {
      savedOnSignal++;
    } else {
      closed++;
    }
  }
  void FillConfig(modes::InteractiveConfig&) override {}

  std::atomic<int> opened{0}, attached{0}, flushed{0}, savedOnSignal{0}, closed{0};
};

// Seams whose session keeper forwards to `sessions`.
Seams SessionsSeam(std::shared_ptr<RecordingSessions> sessions) {
  struct Proxy : SessionKeeper {
    std::shared_ptr<RecordingSessions> s;
    base::Result<void> Open(core::Agent& a, std::string_view v, const cli::Args& x, const cli::Resolved& r) override {
      return s->Open(a, v, x, r);
    }
    void Attach(core::Agent& a) override { s->Attach(a); }
    void SetWarningWriter(std::function<void(std::string_view)>) override {}
    std::string ActiveSessionID() override { return s->ActiveSessionID(); }
    void Flush(core::Agent& a) override { s->Flush(a); }
    void FlushAndClose(core::Agent* a) override { s->FlushAndClose(a); }
    void FillConfig(modes::InteractiveConfig&) override {}
  };
  Seams seams;
  seams.login = NewLogin;
  seams.sessions = [sessions](const RunHandles& run) {
    EXPECT_TRUE(run.interactive && run.swarm != nullptr && run.buildAgent && run.args && run.updateArgs);
    EXPECT_EQ(run.version, "1.2.3");
    auto p = std::make_unique<Proxy>();
    p->s = sessions;
    return p;
  };
  return seams;
}

class RunInteractiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No credential of any provider from the environment.
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      const std::string name = kv.substr(0, kv.find('='));
      if (name.find("API_KEY") != std::string::npos || name.find("TOKEN") != std::string::npos ||
          name.rfind("AWS_", 0) == 0 || name.rfind("GOOGLE_", 0) == 0) {
        names_.push_back(name);
      }
    }
    for (const auto& n : names_) env_.Unset(n);
    root_ = stdfs::canonical(dir_.path());
    env_.Set("HOME", (root_ / "home").string());
    env_.Set("PELLIX_HOME", (root_ / "pellix").string());
    env_.Set("XDG_CONFIG_HOME", (root_ / "xdg").string());
    env_.Set("PELLIX_THEME", "dark");
    stdfs::create_directories(root_ / "home");
    stdfs::create_directories(root_ / "work");
    args_.CWD = (root_ / "work").string();
    args_.NoExt = true;
    args_.NoSkill = true;
    environment_.err = &err_;
    environment_.open_browser = false;
    environment_.releases = update::ReleaseEndpoints{"http://127.0.0.1:9/repos/o/r", "http://127.0.0.1:9/o/r"};
  }

  // An extension that writes its process id and then waits to be stopped.
  stdfs::path SleeperExtension(const std::string& where) {
    const stdfs::path ext = root_ / where / "sleeper";
    stdfs::create_directories(ext);
    EXPECT_TRUE(bfs::WriteFile(ext / "extension.json", R"({"name":"sleeper","version":"1","exec":"./run.sh"})"));
    EXPECT_TRUE(bfs::WriteFile(ext / "run.sh",
                               "#!/bin/sh\necho $$ > \"$PWD/pid.tmp\" && mv \"$PWD/pid.tmp\" \"$PWD/pid\"\n"
                               "printf '{\"type\":\"hello\",\"name\":\"sleeper\",\"version\":\"1\"}\\n'\n"
                               "exec sleep 600\n"));
    stdfs::permissions(ext / "run.sh", stdfs::perms::owner_all);
    return ext;
  }

  bfs::TempDir dir_{"pellix-interactive-run"};
  stdfs::path root_;
  std::vector<std::string> names_;
  talmo::testsupport::ScopedEnv env_;
  cli::Args args_;
  Environment environment_;
  std::ostringstream err_;
};

// Without a credential the run starts with no agent and no session, hands the interactive mode
// its hooks and queues, and gives the terminal back when the loop ends.
TEST_F(RunInteractiveTest, StartsWithoutAgentAndGivesTheTerminalBack) {
  FakeTerminal term;
  auto sessions = std::make_shared<RecordingSessions>();
  const Seams seams = SessionsSeam(sessions);
  const Context ctx = Context::WithCancel(Context::Background());
  bool ready = false;
  cli::OnReady onReady = [&](modes::Interactive& it) {
    ready = true;
    EXPECT_EQ(it.Agent(), nullptr);
    EXPECT_EQ(it.cfg.Provider, "anthropic");
    EXPECT_EQ(it.cfg.Terminal, &term);
    EXPECT_NE(it.cfg.AuthManager, nullptr);
    EXPECT_EQ(it.cfg.Version, "1.2.3");
    EXPECT_TRUE(it.cfg.UpdateInfoChan && it.cfg.ChangelogChan);
    EXPECT_TRUE(it.cfg.BuildAgent && it.cfg.BuildAgentFor && it.cfg.BuildAgentForRescue);
    EXPECT_EQ(it.cfg.LoggedInProviders(), std::vector<std::string>{"ollama"});
    auto built = it.cfg.BuildAgent();
    ASSERT_FALSE(built.has_value());
    EXPECT_NE(built.error().Text().find("pass --api-key"), std::string::npos) << built.error().Text();
  };
  std::jthread stopper([&] {
    if (term.WaitFor(modes::terminalSetupSequence())) ctx.Cancel();
  });
  auto r = RunInteractive(ctx, "1.2.3", &term, onReady, args_, seams, environment_);
  EXPECT_TRUE(ready);
  ASSERT_FALSE(r.has_value());  // the loop ended with its context
  const std::string out = term.Output();
  const size_t setup = out.find(modes::terminalSetupSequence());
  ASSERT_NE(setup, std::string::npos);
  EXPECT_NE(out.find(tui::terminalRestoreSequence(), setup), std::string::npos);
  EXPECT_FALSE(term.Raw());
  EXPECT_EQ(sessions->opened.load(), 0);  // no agent, no session
  EXPECT_EQ(sessions->closed.load(), 1);  // the teardown closes whatever is open
  EXPECT_EQ(err_.str(), "");
}

// Runs the interactive mode until it has drawn its first frame, with `check` called on ready.
base::Result<void> StartAndStop(const cli::Args& args, const Environment& env,
                                const std::function<void(modes::Interactive&)>& check) {
  FakeTerminal term;
  const Context ctx = Context::WithCancel(Context::Background());
  std::jthread stopper([&] {
    if (term.WaitFor(modes::terminalSetupSequence())) ctx.Cancel();
  });
  return RunInteractive(ctx, "1.2.3", &term, check, args, Seams{}, env);
}

// config.json decides the swarm tool of the start registry, and a configured theme that cannot be
// found is reported and cleared so the next start no longer complains.
TEST_F(RunInteractiveTest, ConfigDecidesSwarmToolAndUnusableThemeIsCleared) {
  struct Case {
    std::optional<bool> autoSwarm;
    std::string theme;
    bool swarmTool;
    bool themeWarning;
  };
  for (const Case& c : {Case{true, "", true, false}, Case{false, "", false, false}, Case{std::nullopt, "nope", false, true}}) {
    SCOPED_TRACE(c.theme + (c.autoSwarm.value_or(false) ? " auto-swarm" : ""));
    cli::Config cfg;
    cfg.AutoSwarmEnabled = c.autoSwarm;
    cfg.Theme = c.theme;
    ASSERT_TRUE(cli::SaveConfig(cfg).has_value());
    err_.str("");
    auto r = StartAndStop(args_, environment_, [&](modes::Interactive& it) {
      EXPECT_EQ(it.cfg.Tools.Get("swarm_spawn").has_value(), c.swarmTool);
      // Always the guidance, so switching auto-swarm on in the session adds it.
      EXPECT_EQ(it.cfg.AutoSwarmSystemAddendum, std::string(cli::AutoSwarmGuidance()));
      EXPECT_EQ(it.cfg.ThemeName, "");
    });
    EXPECT_FALSE(r.has_value());  // ended with its context
    EXPECT_EQ(err_.str().rfind("theme load: ", 0) == 0, c.themeWarning) << err_.str();
    // The theme is cleared without losing the version the first run recorded meanwhile.
    const cli::Config after = cli::LoadConfig().value_or(cli::Config{});
    EXPECT_EQ(after.Theme, "");
    EXPECT_EQ(after.LastChangelogShown, "1.2.3");
  }
}

// SIGTERM or SIGHUP while the loop runs: the transcript is saved, the terminal given back, the
// extension's process stopped, and the process ends with status 0.
TEST_F(RunInteractiveTest, TerminationSavesRestoresTheTerminalAndStopsChildren) {
  for (const int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGHUP");
    FakeTerminal term;
    const stdfs::path ext = SleeperExtension("ext" + std::to_string(sig));
    cli::Args args = args_;
    args.Exts = {ext.string()};
    args.APIKey = "k";
    args.BaseURL = "http://127.0.0.1:9";
    auto sessions = std::make_shared<RecordingSessions>();
    const Seams seams = SessionsSeam(sessions);
    bool ready = false;
    cli::OnReady onReady = [&](modes::Interactive& it) {
      ready = true;
      EXPECT_NE(it.Agent(), nullptr);
      EXPECT_EQ(it.cfg.LoggedInProviders(), std::vector<std::string>{"ollama"});
      // The rescue build drops --api-key and --base-url; the plain one keeps them.
      auto kept = it.cfg.BuildAgentFor("", "");
      ASSERT_TRUE(kept.has_value()) << kept.error().Text();
      EXPECT_NE(kept->agent, nullptr);
      EXPECT_EQ(kept->provider, "anthropic");
      auto rescued = it.cfg.BuildAgentForRescue("anthropic", "");
      ASSERT_FALSE(rescued.has_value());
      EXPECT_NE(rescued.error().Text().find("pass --api-key"), std::string::npos) << rescued.error().Text();
      // Another provider gets neither the run's key nor its endpoint: with no stored credential
      // of its own it cannot be built.
      auto other = it.cfg.BuildAgentFor("openai", "");
      ASSERT_FALSE(other.has_value());
      EXPECT_NE(other.error().Text().find("pass --api-key"), std::string::npos) << other.error().Text();
    };
    std::atomic<int> exitStatus{-1};
    environment_.exit = [&](int status) { exitStatus = status; };

    std::jthread signaller([&] {
      if (!term.WaitFor(modes::terminalSetupSequence())) return;
      ::kill(::getpid(), sig);
    });
    auto r = RunInteractive(Context::Background(), "1.2.3", &term, onReady, args, seams, environment_);
    signaller.join();
    EXPECT_TRUE(ready);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(exitStatus.load(), 0);
    EXPECT_EQ(sessions->opened.load(), 1);
    EXPECT_EQ(sessions->attached.load(), 2);  // the start agent and the one BuildAgentFor made
    EXPECT_EQ(sessions->savedOnSignal.load(), 1);
    EXPECT_EQ(sessions->flushed.load(), 0);  // the normal end did not run
    const std::string out = term.Output();
    const size_t setup = out.find(modes::terminalSetupSequence());
    ASSERT_NE(setup, std::string::npos);
    EXPECT_NE(out.find(tui::terminalRestoreSequence(), setup), std::string::npos);
    EXPECT_FALSE(term.Raw());
    auto pidText = bfs::ReadFile(ext / "pid");
    ASSERT_TRUE(pidText.has_value());
    const pid_t pid = std::stoi(*pidText);
    EXPECT_NE(::kill(pid, 0), 0) << "extension process " << pid << " still runs";
    // The handler is gone with the run: the signal's previous disposition is back.
    struct sigaction now {};
    ::sigaction(sig, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
  }
}

// A project extension nobody has trusted yet is asked about in the session once it runs: yes
// starts it and remembers the answer, no skips it. Neither prints a load error.
TEST_F(RunInteractiveTest, UntrustedProjectExtensionIsAskedAboutInTheSession) {
  for (const bool yes : {true, false}) {
    SCOPED_TRACE(yes ? "yes" : "no");
    const stdfs::path ext = SleeperExtension("work/.pellix/extensions");
    cli::Args args = args_;
    args.NoExt = false;
    FakeTerminal term;
    const Context ctx = Context::WithCancel(Context::Background());
    std::atomic<modes::Interactive*> session{nullptr};
    std::atomic<bool> running{false};
    std::jthread user([&] {
      struct End {
        const Context& c;
        ~End() { c.Cancel(); }
      } end{ctx};
      ASSERT_TRUE(term.WaitFor("trust project extension"));
      EXPECT_NE(term.Output().find(ext.string()), std::string::npos);
      // Keys that come right after the question shows are dropped on purpose, so the answer is
      // typed until the question goes.
      const auto answered = [&] { return !session.load()->confirmDialog.Active(); };
      for (int i = 0; i < 100 && !answered(); ++i) {
        term.Feed(yes ? "1" : "2");
        for (int j = 0; j < 10 && !answered(); ++j) std::this_thread::sleep_for(10ms);
      }
      EXPECT_TRUE(answered());
      if (yes) {
        for (int i = 0; i < 2000 && !stdfs::exists(ext / "pid"); ++i) std::this_thread::sleep_for(10ms);
        running = stdfs::exists(ext / "pid");
      }
    });
    auto r = RunInteractive(ctx, "1.2.3", &term, [&](modes::Interactive& it) { session = &it; }, args, Seams{},
                            environment_);
    user.join();
    EXPECT_FALSE(r.has_value());  // ended with its context
    EXPECT_EQ(running.load(), yes);
    EXPECT_EQ(stdfs::exists(root_ / "pellix" / "trust" / "extensions.json"), yes);
    EXPECT_EQ(err_.str(), "");
    if (yes) {
      const pid_t pid = std::stoi(bfs::ReadFile(ext / "pid").value_or("0"));
      EXPECT_NE(::kill(pid, 0), 0) << "extension process " << pid << " still runs";
    }
    stdfs::remove_all(root_ / "work" / ".pellix");
    stdfs::remove_all(root_ / "pellix" / "trust");
  }
}

}  // namespace
}  // namespace pellix::interactive_run
