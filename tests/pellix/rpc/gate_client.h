// A model client for driving run modes in tests: each call answers with the next scripted text at
// once, or (for a held step) starts its stream and waits until the test releases it or the
// call's context is cancelled, which ends the stream with the cancellation, as a real back end
// does when its request is aborted.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/sync.h"
#include "pellix/provider/message.h"

namespace pellix::testing {

namespace provider = pellix::provider;

class GateClient : public provider::Client {
 public:
  // A step that waits for Release() or the cancellation of its call.
  static inline const std::string kHold = "\x01hold";

  explicit GateClient(std::deque<std::string> steps) : steps_(std::move(steps)) {}
  std::string Name() const override { return "gate"; }

  talmo::base::Result<provider::EventQueue> Stream(const talmo::base::Context& ctx,
                                                   const provider::Request& req) override {
    std::string step;
    {
      std::lock_guard lk(mu_);
      requests_.push_back(req);
      if (steps_.empty()) return talmo::base::Fail("gate: no step left");
      step = std::move(steps_.front());
      steps_.pop_front();
    }
    auto q = std::make_shared<talmo::base::Channel<provider::Event>>(8);
    q->Send(provider::EventStart{req.model, "gate"});
    if (step != kHold) {
      Finish(q, provider::EventDone{"end", std::nullopt, Text(step)});
      return q;
    }
    auto held = std::make_shared<Held>();
    held->q = q;
    {
      std::lock_guard lk(mu_);
      held_ = held;
    }
    // The callback must not hold the context: it is kept in the context's own state.
    ctx.OnDone([held] {
      End(held, provider::EventDone{"aborted", talmo::base::Error("context canceled", talmo::base::ErrorKind::kCanceled), {}});
    });
    holding_.Send(true);
    return q;
  }

  // Blocks until a held call has started streaming.
  void WaitHeld() { holding_.Receive(); }
  // Ends the held call with `text` as the reply.
  void Release(const std::string& text) {
    std::shared_ptr<Held> h;
    {
      std::lock_guard lk(mu_);
      h = held_;
    }
    if (h) End(h, provider::EventDone{"end", std::nullopt, Text(text)});
  }
  std::vector<provider::Request> Requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

  static provider::Message Text(const std::string& text) {
    return provider::Message{"assistant", {provider::TextBlock{text}}, {}, {}};
  }

 private:
  struct Held {
    std::mutex mu;
    bool ended = false;
    provider::EventQueue q;
  };
  static void Finish(const provider::EventQueue& q, provider::EventDone done) {
    q->Send(std::move(done));
    q->Close();
  }
  static void End(const std::shared_ptr<Held>& h, provider::EventDone done) {
    std::lock_guard lk(h->mu);
    if (h->ended) return;
    h->ended = true;
    Finish(h->q, std::move(done));
  }

  mutable std::mutex mu_;
  std::deque<std::string> steps_;
  std::vector<provider::Request> requests_;
  std::shared_ptr<Held> held_;
  talmo::base::Channel<bool> holding_{16};
};

}  // namespace pellix::testing
