// A terminal for driving a terminal UI in tests: input bytes are fed by the test, output is
// recorded write by write, raw mode and its restore are logged as events, and the size can change
// with or without telling.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "pellix/tui/terminal.h"

namespace pellix::tui::testing {

namespace base = talmo::base;

class FakeTerminal : public Terminal {
 public:
  FakeTerminal(int w, int h) : size_{w, h} {}

  bool failRaw = false;

  base::Result<RestoreFunc> EnterRaw() override {
    std::lock_guard lk(mu_);
    if (failRaw) return base::Fail("raw mode: not a terminal");
    events_.push_back("raw");
    return RestoreFunc([this]() -> base::Result<void> {
      std::lock_guard lk2(mu_);
      events_.push_back("restore");
      return {};
    });
  }
  void OnResize(std::function<void()> cb) override {
    std::lock_guard lk(mu_);
    resize_.push_back(std::move(cb));
  }
  base::Result<std::optional<unsigned char>> PeekByteTimeout(Duration limit) override {
    std::unique_lock lk(mu_);
    if (in_.empty()) {
      readerWaiting_ = true;
      cv_.notify_all();
      cv_.wait_for(lk, limit, [&] { return !in_.empty() || inputClosed_; });
      readerWaiting_ = false;
    }
    if (in_.empty() && inputClosed_) return base::Fail("EOF");
    if (in_.empty()) return std::optional<unsigned char>{};
    const unsigned char b = in_.front();
    in_.pop_front();
    return std::optional<unsigned char>{b};
  }
  base::Result<unsigned char> ReadByte() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !in_.empty() || inputClosed_; });
    if (in_.empty()) return base::Fail("EOF");
    const unsigned char b = in_.front();
    in_.pop_front();
    return b;
  }
  base::Result<void> SetNonblock(bool) override { return {}; }
  TermSize Size() override {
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
  // The end of input: reads fail once the bytes fed before are taken.
  void CloseInput() {
    std::lock_guard lk(mu_);
    inputClosed_ = true;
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
  bool inputClosed_ = false;
  TermSize size_;
  std::vector<std::function<void()>> resize_;
  std::vector<std::string> writes_;
  std::vector<std::string> events_;
};

}  // namespace pellix::tui::testing
