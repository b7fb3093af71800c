// One harness run in a shell pane: the harness's interactive mode on its own task against a
// pellixembed::Terminal, with the shell's approvals asked through the harness's confirm dialog.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "pellixembed/terminal.h"

namespace pellix::modes {
class Interactive;
}

namespace talmo::pellixembed {

struct DecisionRequest {
  std::string ToolName;
  std::string Preview;
};

struct Decision {
  bool Allowed = false;
  std::string Reason;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Starts the harness with `args` on a columns x rows terminal (each at least 1) and returns at
  // once; it never fails. A non-empty `initial_prompt` is the harness's first input as typed,
  // kept apart from `args` so that no flag parser reads it.
  static std::shared_ptr<Session> Start(std::vector<std::string> args, int columns, int rows,
                                        std::function<void()> notify, std::string initial_prompt = {});

  // Cancels the run and closes the terminal (once), then waits up to 2 seconds for the run's end.
  void Stop();
  // Blocks until the run has ended (its result) or `ctx` ends (the context's error; the run goes
  // on: Stop ends it).
  base::Result<void> Wait(const base::Context& ctx = base::Context::Background());
  // Asks the harness's confirm dialog; bounded only by `ctx` and the session's end.
  base::Result<Decision> RequestDecision(const std::optional<base::Context>& ctx, const DecisionRequest& req);
  // Whether a question of RequestDecision is in the harness's confirm dialog now.
  bool Asking() const { return asking_.load() > 0; }
  pellixembed::Terminal* Terminal() { return &terminal_; }

  Session(int columns, int rows, std::function<void()> notify);

 private:
  void run(std::vector<std::string> args, std::string initial_prompt);
  void setInteractive(pellix::modes::Interactive& iv);
  void markInitialized() { initialized_.Cancel(); }

  base::Context ctx_ = base::Context::WithCancel(base::Context::Background());
  pellixembed::Terminal terminal_;
  base::Context done_ = base::Context::WithCancel(base::Context::Background());
  base::Context initialized_ = base::Context::WithCancel(base::Context::Background());
  std::shared_mutex mu_;  // guards waitErr_ and interactive_
  std::optional<base::Error> waitErr_;
  pellix::modes::Interactive* interactive_ = nullptr;  // cleared when the run ends
  bool wasReady_ = false;
  std::atomic<int> asking_{0};
  std::once_flag stopOnce_;
};

}  // namespace talmo::pellixembed
