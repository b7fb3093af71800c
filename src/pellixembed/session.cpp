#include "pellixembed/session.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "pellix/cli/run.h"
#include "pellix/modes/interactive.h"
#include "pellix/selfcmd/selfcmd.h"

namespace talmo::pellixembed {

namespace {

constexpr auto kStopWait = std::chrono::seconds(2);

// Waits until the first of `ctxs` is done.
void WaitFirst(std::initializer_list<const base::Context*> ctxs) {
  const base::Context any = base::Context::WithCancel(base::Context::Background());
  std::vector<std::pair<const base::Context*, uint64_t>> ids;
  for (const base::Context* c : ctxs) ids.emplace_back(c, c->OnDone([any] { any.Cancel(); }));
  any.Wait();
  for (const auto& [c, id] : ids) c->RemoveCallback(id);
}

}  // namespace

Session::Session(int columns, int rows, std::function<void()> notify)
    : terminal_(std::max(columns, 1), std::max(rows, 1), std::move(notify)) {}

std::shared_ptr<Session> Session::Start(std::vector<std::string> args, int columns, int rows,
                                        std::function<void()> notify, std::string initial_prompt) {
  auto s = std::make_shared<Session>(columns, rows, std::move(notify));
  // The task keeps the session alive: Stop may return before the run has ended.
  std::thread([s, args = std::move(args), prompt = std::move(initial_prompt)]() mutable {
    s->run(std::move(args), std::move(prompt));
  }).detach();
  return s;
}

void Session::run(std::vector<std::string> args, std::string initial_prompt) {
  base::Result<void> r = pellix::selfcmd::withSelfPrefix([&] {
    return pellix::cli::RunWithTerminalOptions(
        ctx_, args, "0.0.0", &terminal_, [this](pellix::modes::Interactive& iv) { setInteractive(iv); },
        initial_prompt);
  });
  markInitialized();
  ctx_.Cancel();
  terminal_.Close();
  {
    std::unique_lock lk(mu_);
    // The interactive mode is gone with the run.
    interactive_ = nullptr;
    if (!r) waitErr_ = r.error();
  }
  done_.Cancel();
  terminal_.Notify();
}

void Session::setInteractive(pellix::modes::Interactive& iv) {
  {
    std::unique_lock lk(mu_);
    interactive_ = &iv;
    wasReady_ = true;
  }
  // The mode forgets us while it is being torn down, after it has answered the questions in
  // flight: taking the lock waits for a decision still returning, so none outlives the mode.
  // (The session outlives the mode: the run's task holds it until the run returns.)
  iv.hooks.closing = [this, previous = std::move(iv.hooks.closing)] {
    if (previous) previous();
    std::unique_lock lk(mu_);
    interactive_ = nullptr;
  };
  markInitialized();
}

void Session::Stop() {
  std::call_once(stopOnce_, [&] {
    ctx_.Cancel();
    terminal_.Close();
  });
  (void)done_.WaitFor(kStopWait);
}

base::Result<void> Session::Wait(const base::Context& ctx) {
  WaitFirst({&done_, &ctx});
  if (!done_.Done()) return base::Fail(ctx.Err().value_or(base::Error("context canceled")));
  std::shared_lock lk(mu_);
  if (waitErr_) return base::Fail(*waitErr_);
  return {};
}

base::Result<Decision> Session::RequestDecision(const std::optional<base::Context>& ctx, const DecisionRequest& req) {
  const base::Context caller = ctx.value_or(base::Context::Background());
  WaitFirst({&ctx_, &caller, &initialized_});
  if (!initialized_.Done()) {
    if (ctx_.Done()) return base::Fail("Pellix session closed before initialization");
    return base::Fail(*caller.Err());
  }
  // The request ends with the caller's context or with the session, whichever is first.
  const base::Context request = base::Context::WithCancel(caller);
  const uint64_t link = ctx_.OnDone([request] { request.Cancel(); });
  pellix::core::ConfirmDecision d;
  {
    // Held across the question so the run's end cannot clear the mode under it.
    std::shared_lock lk(mu_);
    if (interactive_ == nullptr) {
      lk.unlock();
      ctx_.RemoveCallback(link);
      request.Cancel();
      // Up once and gone since: the session ended, not its start.
      if (wasReady_) return base::Fail("Pellix session closed while awaiting decision");
      return base::Fail("Pellix session exited before initialization");
    }
    ++asking_;
    d = interactive_->ConfirmExternal(request, req.ToolName, req.Preview);
    --asking_;
  }
  ctx_.RemoveCallback(link);
  // The session's own end counts even when the mode answered first ("session closed"), before
  // the link above had cancelled the request: Stop cancels the session, then its callbacks run.
  const bool sessionEnded = (request.Done() || ctx_.Done()) && !caller.Done();
  request.Cancel();
  if (sessionEnded) return base::Fail("Pellix session closed while awaiting decision");
  return Decision{.Allowed = d.allow, .Reason = d.reason};
}

}  // namespace talmo::pellixembed
