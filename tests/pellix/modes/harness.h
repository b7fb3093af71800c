// A session harness for tests: the interactive session on a fake terminal and a hand-moved clock,
// with fake dialogs and message helpers.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <atomic>
#include <thread>

#include "pellix/core/agent.h"
#include "pellix/modes/interactive.h"
#include "pellix/tui/styled.h"
#include "pellix/tui/terminal.h"
#include "support/fake_terminal.h"

namespace pellix::modes::testing {

using pellix::tui::testing::FakeTerminal;

using namespace std::chrono_literals;

// Builds a message whose content is a single text block holding the given text.
inline provider::Message textMessage(std::string_view role, const std::string& text) {
  provider::Message m;
  m.role = std::string(role);
  m.content = {provider::TextBlock{text}};
  return m;
}

// Even indexes are user messages and odd ones assistant messages, so conversation(3) gives user
// "message 0", assistant "message 1", user "message 2". Zero gives an empty list.
inline std::vector<provider::Message> conversation(int n) {
  std::vector<provider::Message> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(textMessage(i % 2 == 0 ? provider::kRoleUser : provider::kRoleAssistant, "message " + std::to_string(i)));
  }
  return out;
}

// The agent gets a null first argument and an empty registry, so it serves to hold a transcript. A
// test that needs replies puts a scripted agent in the config instead.
inline std::shared_ptr<core::Agent> agentWith(std::vector<provider::Message> msgs) {
  auto a = std::make_shared<core::Agent>(nullptr, "m", "", core::Registry{});
  a->SetMessages(std::move(msgs));
  return a;
}

// A dialog whose rows and openness the test sets.
class FakeDialog : public Dialog {
 public:
  explicit FakeDialog(std::string title) : title_(std::move(title)) {}
  bool active = false;
  std::vector<std::string> body{"body"};
  DialogCursor cursor;
  std::vector<tui::Key> keys;
  bool Active() const override { return active; }
  std::vector<std::string> Render(int width, const tui::Theme& theme) override {
    std::vector<std::string> rows{frameHeader(title_, width, theme)};
    rows.insert(rows.end(), body.begin(), body.end());
    rows.push_back(frameRule(width, theme));
    return rows;
  }
  DialogCursor Cursor(int) override { return cursor; }

 private:
  std::string title_;
};

// Runs a session on a fake terminal and a hand-moved clock.
class Session {
 public:
  // The session keeps pointers to term and clock, which are declared before s and so are destroyed
  // after it. Dialogs and hooks can be set between construction and Start.
  explicit Session(InteractiveConfig cfg, int w = 80, int h = 24) : term(w, h) {
    cfg.Terminal = &term;
    cfg.Clock = &clock;
    s = NewInteractive(std::move(cfg));
  }
  // A test may have stopped or joined the runner itself, and joining twice would throw. When it is
  // still running, the context must be cancelled first, or the join would wait on a Run that
  // nobody ended.
  ~Session() {
    if (runner.joinable()) Stop();
  }
  // Run blocks, so it gets its own thread. The result is stored before finished turns true, and
  // waiting for idle means the first frame is drawn when this returns.
  void Start() {
    runner = std::jthread([this] {
      result = s->Run(ctx);
      finished = true;
    });
    s->WaitIdle();
  }
  void Stop() {
    ctx.Cancel();
    runner.join();
  }
  void Advance(std::chrono::nanoseconds d) {
    clock.Advance(d);
    s->WaitIdle();
  }
  void Keys(std::string_view bytes) {
    term.Feed(bytes);
    s->WaitIdle();
  }
  void Redraw() {
    s->invalidate();
    s->WaitIdle();
  }
  // The rows the renderer drew last, escape sequences removed.
  std::vector<std::string> Screen() {
    // Takes the session lock, so a test that locks mu itself has to release it before asking for
    // the screen.
    std::lock_guard lk(s->mu);
    std::vector<std::string> out;
    for (const auto& l : s->rend.LogLines()) out.push_back(tui::stripANSI(l));
    return out;
  }
  std::string ScreenText() {
    std::string out;
    for (const auto& l : Screen()) out += l + "\n";
    return out;
  }
  int64_t Frames() const { return s->FramesDrawn(); }

  FakeTerminal term;
  tui::ManualLoopClock clock;
  std::unique_ptr<Interactive> s;
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  std::jthread runner;
  base::Result<void> result;
  std::atomic<bool> finished{false};
};

inline InteractiveConfig loggedIn(int messages = 0) {
  InteractiveConfig cfg;
  cfg.Theme = tui::DarkTheme();
  cfg.Agent = agentWith(conversation(messages));
  return cfg;
}


}  // namespace pellix::modes::testing
