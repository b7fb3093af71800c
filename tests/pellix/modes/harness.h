// A session harness for tests: a terminal for driving the interactive session in tests: input bytes are fed by the test,
// output is recorded write by write, and the size can change with or without telling.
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

namespace pellix::modes::testing {

class FakeTerminal : public tui::Terminal {
 public:
  FakeTerminal(int w, int h) : size_{w, h} {}

  bool failRaw = false;

  base::Result<tui::RestoreFunc> EnterRaw() override {
    std::lock_guard lk(mu_);
    if (failRaw) return base::Fail("raw mode: not a terminal");
    events_.push_back("raw");
    return tui::RestoreFunc([this]() -> base::Result<void> {
      std::lock_guard lk2(mu_);
      events_.push_back("restore");
      return {};
    });
  }
  void OnResize(std::function<void()> cb) override {
    std::lock_guard lk(mu_);
    resize_.push_back(std::move(cb));
  }
  base::Result<std::optional<unsigned char>> PeekByteTimeout(tui::Duration limit) override {
    std::unique_lock lk(mu_);
    if (in_.empty()) {
      readerWaiting_ = true;
      cv_.notify_all();
      cv_.wait_for(lk, limit, [&] { return !in_.empty(); });
      readerWaiting_ = false;
    }
    if (in_.empty()) return std::optional<unsigned char>{};
    const unsigned char b = in_.front();
    in_.pop_front();
    return std::optional<unsigned char>{b};
  }
  base::Result<unsigned char> ReadByte() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !in_.empty(); });
    const unsigned char b = in_.front();
    in_.pop_front();
    return b;
  }
  base::Result<void> SetNonblock(bool) override { return {}; }
  tui::TermSize Size() override {
    std::lock_guard lk(mu_);
    return size_;
  }
  base::Result<size_t> Write(std::string_view b) override {
    std::lock_guard lk(mu_);
    writes_.emplace_back(b);
    events_.push_back("write");
    return b.size();
  }

  // Input bytes for the key reader; returns once it has taken them all and waits for more.
  void Feed(std::string_view bytes) {
    std::unique_lock lk(mu_);
    for (char c : bytes) in_.push_back(static_cast<unsigned char>(c));
    readerWaiting_ = false;
    cv_.notify_all();
    cv_.wait(lk, [&] { return in_.empty() && readerWaiting_; });
  }
  // Input bytes, without waiting for the reader.
  void Push(std::string_view bytes) {
    std::lock_guard lk(mu_);
    for (char c : bytes) in_.push_back(static_cast<unsigned char>(c));
    readerWaiting_ = false;
    cv_.notify_all();
  }
  void SetSize(int w, int h, bool notify) {
    std::vector<std::function<void()>> cbs;
    {
      std::lock_guard lk(mu_);
      size_ = {w, h};
      cbs = resize_;
    }
    if (notify) {
      for (auto& cb : cbs) cb();
    }
  }
  std::vector<std::string> Writes() {
    std::lock_guard lk(mu_);
    return writes_;
  }
  std::string Output() {
    std::lock_guard lk(mu_);
    std::string s;
    for (const auto& w : writes_) s += w;
    return s;
  }
  std::vector<std::string> Events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  void ClearOutput() {
    std::lock_guard lk(mu_);
    writes_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<unsigned char> in_;
  bool readerWaiting_ = false;
  tui::TermSize size_;
  std::vector<std::function<void()>> resize_;
  std::vector<std::string> writes_;
  std::vector<std::string> events_;
};

using namespace std::chrono_literals;

inline provider::Message textMessage(std::string_view role, const std::string& text) {
  provider::Message m;
  m.role = std::string(role);
  m.content = {provider::TextBlock{text}};
  return m;
}

inline std::vector<provider::Message> conversation(int n) {
  std::vector<provider::Message> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(textMessage(i % 2 == 0 ? provider::kRoleUser : provider::kRoleAssistant, "message " + std::to_string(i)));
  }
  return out;
}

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
  explicit Session(InteractiveConfig cfg, int w = 80, int h = 24) : term(w, h) {
    cfg.Terminal = &term;
    cfg.Clock = &clock;
    s = NewInteractive(std::move(cfg));
  }
  ~Session() {
    if (runner.joinable()) Stop();
  }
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
  ManualLoopClock clock;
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
