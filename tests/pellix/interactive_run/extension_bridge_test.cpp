// The interactive run with a real extension process (the stand-in extension of the extension
// tests): its notes, panel, panel keys and close, slash command and directory switch reach the
// interactive mode through the run's adapter, and the panel's keys go back to the extension.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/fs.h"
#include "pellix/interactive_run/extension_bridge.h"
#include "pellix/interactive_run/run_interactive.h"
#include "pellix/interactive_run/session_keeper.h"
#include "pellix/tui/terminal.h"
#include "support/scoped_env.h"

extern char** environ;

namespace pellix::interactive_run {
namespace {

namespace bfs = talmo::base::fs;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using talmo::base::Context;

// A terminal fed by the test, its output kept.
class KeyedTerminal : public tui::Terminal {
 public:
  base::Result<tui::RestoreFunc> EnterRaw() override {
    return tui::RestoreFunc([]() -> base::Result<void> { return {}; });
  }
  void OnResize(std::function<void()>) override {}
  base::Result<std::optional<unsigned char>> PeekByteTimeout(tui::Duration limit) override {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return !in_.empty(); });
    if (in_.empty()) return std::optional<unsigned char>();
    const unsigned char b = in_.front();
    in_.pop_front();
    return std::optional<unsigned char>(b);
  }
  base::Result<unsigned char> ReadByte() override { return base::Fail("EOF"); }
  base::Result<void> SetNonblock(bool) override { return {}; }
  tui::TermSize Size() override { return {100, 40}; }
  base::Result<size_t> Write(std::string_view b) override {
    std::lock_guard lk(mu_);
    out_.append(b);
    cv_.notify_all();
    return b.size();
  }
  void Feed(std::string_view bytes) {
    std::lock_guard lk(mu_);
    for (char c : bytes) in_.push_back(static_cast<unsigned char>(c));
    cv_.notify_all();
  }
  // Waits until the output written from now on holds `text`.
  bool WaitFor(const std::string& text, size_t from = 0) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] { return out_.find(text, from) != std::string::npos; });
  }
  size_t Mark() {
    std::lock_guard lk(mu_);
    return out_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<unsigned char> in_;
  std::string out_;
};

template <class P>
bool eventually(P pred) {
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class ExtensionBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      const std::string name = kv.substr(0, kv.find('='));
      if (name.find("API_KEY") != std::string::npos || name.find("TOKEN") != std::string::npos) names_.push_back(name);
    }
    for (const auto& n : names_) env_.Unset(n);
    root_ = stdfs::canonical(dir_.path());
    env_.Set("HOME", (root_ / "home").string());
    env_.Set("PELLIX_HOME", (root_ / "pellix").string());
    env_.Set("XDG_CONFIG_HOME", (root_ / "xdg").string());
    env_.Set("PELLIX_THEME", "dark");
    stdfs::create_directories(root_ / "home");
    stdfs::create_directories(root_ / "work" / "sub");
    args_.CWD = (root_ / "work").string();
    args_.NoExt = true;
    args_.NoSkill = true;
    args_.APIKey = "k";
    args_.BaseURL = "http://127.0.0.1:9";
    environment_.err = &err_;
    environment_.open_browser = false;
    environment_.releases = update::ReleaseEndpoints{"http://127.0.0.1:9/repos/o/r", "http://127.0.0.1:9/o/r"};
  }

  stdfs::path Extension() {
    const stdfs::path dir = root_ / "ext" / "tracker";
    stdfs::create_directories(dir);
    Write(dir / "extension.json", R"({"name":"tracker","exec":")" FAKE_EXTENSION R"("})");
    Write(dir / "name.txt", "tracker");
    Write(dir / "startup.jsonl", R"({"type":"register_command","name":"track","description":"tracks"})"
                                 "\n"
                                 R"({"type":"ready"})"
                                 "\n");
    // The command: a note (with a sequence that would retitle the window), a panel, and a reply.
    Write(dir / "reply-command_invoked.jsonl",
          R"({"type":"notify","level":"warn","message":"hello from ext\u001b]0;pwned\u0007!"})"
          "\n"
          R"({"type":"open_panel","panel":{"id":"p1","title":"Tasks","lines":["▸ first","second"],"footer":"esc closes"}})"
          "\n"
          R"({"type":"command_response","id":"@ID@","action":"display","display":"tracked it"})"
          "\n");
    // A key: the panel is drawn again and the extension switches the directory.
    Write(dir / "reply-panel_key.jsonl",
          R"({"type":"panel_render","panel_id":"p1","lines":["second","▸ moved"]})"
          "\n"
          R"({"type":"submit_slash","text":"  /cd sub  "})"
          "\n");
    Write(dir / "reply-panel_close.jsonl", R"({"type":"clear_notes"})" "\n");
    return dir;
  }
  static void Write(const stdfs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

  bfs::TempDir dir_{"pellix-extension-bridge"};
  stdfs::path root_;
  std::vector<std::string> names_;
  talmo::testsupport::ScopedEnv env_;
  cli::Args args_;
  Environment environment_;
  std::ostringstream err_;
};

TEST_F(ExtensionBridgeTest, FakeExtensionDrivesNotesPanelsCommandsAndDirectorySwitch) {
  const stdfs::path ext = Extension();
  cli::Args args = args_;
  args.Exts = {ext.string()};
  KeyedTerminal term;
  const Context ctx = Context::WithCancel(Context::Background());
  std::atomic<modes::Interactive*> session{nullptr};
  cli::OnReady onReady = [&](modes::Interactive& it) { session = &it; };
  base::Result<void> result;
  std::jthread run([&] {
    Seams seams;
    seams.sessions = NewRunSessionKeeper;
    result = RunInteractive(ctx, "1.2.3", &term, onReady, args, seams, environment_);
  });
  // A failed check ends the run too, so the test does not wait on it for ever.
  struct CancelOnExit {
    Context c;
    ~CancelOnExit() { c.Cancel(); }
  } cancelOnExit{ctx};
  ASSERT_TRUE(term.WaitFor(modes::terminalSetupSequence()));
  modes::Interactive& it = *session.load();
  const std::shared_ptr<core::Agent> startAgent = it.Agent();
  ASSERT_NE(startAgent, nullptr);

  // An extension command typed at the prompt.
  size_t mark = term.Mark();
  term.Feed("/track go now\r");
  ASSERT_TRUE(term.WaitFor("tracked it", mark));
  ASSERT_TRUE(term.WaitFor("── Tasks", mark));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(it.mu);
    return it.extNotes.size() == 2;
  }));
  {
    std::lock_guard lk(it.mu);
    EXPECT_NE(it.extNotes[0].find("[tracker] "), std::string::npos);
    EXPECT_NE(it.extNotes[0].find("hello from ext!"), std::string::npos);
    EXPECT_EQ(it.extNotes[0].find("pwned"), std::string::npos);
  }

  // A key on the panel goes to the extension, which redraws it and switches the directory.
  mark = term.Mark();
  term.Feed("\x1b[B");
  ASSERT_TRUE(term.WaitFor("moved", mark));
  const std::string sub = (root_ / "work" / "sub").string();
  ASSERT_TRUE(term.WaitFor(tui::ReportCWD(sub), mark));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(it.mu);
    return it.statusOK == "cwd " + sub;
  }));
  EXPECT_NE(it.Agent(), startAgent);  // rebuilt for the new directory

  // Esc closes the panel and tells the extension, which clears its notes.
  term.Feed("\x1b[27;1;27~");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(it.mu);
    return it.extNotes.size() == 1 && !it.sideDialogs_->panel.active;
  }));
  {
    std::lock_guard lk(it.mu);
    EXPECT_NE(it.extNotes[0].find("[track] "), std::string::npos);  // the command's own note stays
  }
  const std::string got = bfs::ReadFile(ext / "got.txt").value_or("");
  EXPECT_NE(got.find(R"("type":"command_invoked")"), std::string::npos) << got;
  EXPECT_NE(got.find(R"("name":"track","args":"go now")"), std::string::npos) << got;
  EXPECT_NE(got.find(R"({"type":"panel_key","panel_id":"p1","key":"down"})"), std::string::npos) << got;
  EXPECT_NE(got.find(R"({"type":"panel_close","panel_id":"p1"})"), std::string::npos) << got;

  ctx.Cancel();
  run.join();
  EXPECT_FALSE(result.has_value());  // ended with its context
}

// Requests that come before the interactive mode exists, or after it has gone, are dropped.
TEST_F(ExtensionBridgeTest, AdapterDropsRequestsWithoutASession) {
  auto cell = std::make_shared<InteractiveCell>();
  auto hooks = NewSessionHostHooks(cell);
  hooks->Notify("x", "info", "early");
  hooks->SubmitSlash("/help");
  hooks->OpenPanel("x", extproto::PanelSpec{"p", "t", {"l"}, ""});
  modes::InteractiveConfig cfg;
  cfg.Theme = tui::DarkTheme();
  auto it = modes::NewInteractive(cfg);
  cell->Set(it.get());
  hooks->Notify("x", "info", "now");
  {
    std::lock_guard lk(it->mu);
    ASSERT_EQ(it->extNotes.size(), 1u);
    EXPECT_NE(it->extNotes[0].find("now"), std::string::npos);
  }
  cell->Set(nullptr);
  hooks->Notify("x", "info", "late");
  std::lock_guard lk(it->mu);
  EXPECT_EQ(it->extNotes.size(), 1u);
}

}  // namespace
}  // namespace pellix::interactive_run
