// Fakes for the shell's harness panel and agent-slot tests: a scripted panel session, a pseudo
// terminal that records what is typed into it, and a runner that flattens batched commands.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pellixembed/terminal.h"
#include "pty/session.h"
#include "tuiapp/message.h"
#include "ui/screens/shell.h"

namespace talmo::screens::testing {

// RequestDecision answers from a script; Wait returns the scripted end.
class FakePanelSession : public pellixPanelSession {
 public:
  base::Result<Decision> decision = Decision{true, ""};
  base::Result<void> waitResult;
  std::unique_ptr<pellixembed::Terminal> term;

  base::Result<Decision> RequestDecision(const base::Context&, const DecisionRequest& req) override {
    std::lock_guard lk(mu_);
    requests.push_back(req);
    return decision;
  }
  void Stop() override { ++stops; }
  pellixembed::Terminal* Terminal() override { return term.get(); }
  base::Result<void> Wait(const base::Context&) override { return waitResult; }
  bool AwaitsDecision() override { return asking.load(); }
  std::atomic<bool> asking{true};  // whether its dialog asks now

  std::vector<DecisionRequest> Requests() {
    std::lock_guard lk(mu_);
    return requests;
  }
  std::atomic<int> stops{0};

 private:
  std::mutex mu_;
  std::vector<DecisionRequest> requests;
};

// Records every write as one entry; with `writeError` set every write fails with it instead.
class RecordingPTY : public pty::TerminalSession {
 public:
  std::optional<std::string> writeError;

  base::Result<size_t> Read(std::span<char>) override { return size_t{0}; }
  base::Result<size_t> Write(std::string_view data) override {
    if (writeError) return base::Fail(*writeError);
    std::lock_guard lk(mu_);
    writes_.emplace_back(data);
    return data.size();
  }
  base::Result<void> Resize(int cols, int rows) override {
    std::lock_guard lk(mu_);
    sizes_.emplace_back(cols, rows);
    return {};
  }
  int PID() const override { return 4242; }
  pty::WaitResult Wait() override { return {0, std::nullopt}; }
  base::Result<void> Interrupt(const base::Context&) override { return {}; }
  base::Result<void> Stop(const base::Context&) override { return {}; }
  base::Result<void> Kill() override { return {}; }
  base::Result<void> Close() override { return {}; }

  std::vector<std::string> Writes() {
    std::lock_guard lk(mu_);
    return writes_;
  }
  std::vector<std::pair<int, int>> Sizes() {
    std::lock_guard lk(mu_);
    return sizes_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> writes_;
  std::vector<std::pair<int, int>> sizes_;
};

// Runs the command and every command of the batches it yields; the messages that are not batches.
inline std::vector<tuiapp::Msg> RunAll(const tuiapp::Cmd& cmd) {
  std::vector<tuiapp::Msg> out;
  if (!cmd) return out;
  auto ctx = base::Context::Background();
  tuiapp::Msg m = cmd(ctx);
  if (const auto* b = m.Get<tuiapp::BatchMsg>()) {
    for (const auto& c : b->Cmds) {
      auto more = RunAll(c);
      out.insert(out.end(), more.begin(), more.end());
    }
  } else if (!m.Empty()) {
    out.push_back(std::move(m));
  }
  return out;
}

template <class T>
std::vector<T> MessagesOf(const std::vector<tuiapp::Msg>& msgs) {
  std::vector<T> out;
  for (const auto& m : msgs) {
    if (const auto* v = m.App<T>()) out.push_back(*v);
  }
  return out;
}

}  // namespace talmo::screens::testing
