// A model client that plays back scripted streams, for driving the agent loop in tests.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pellix/provider/message.h"

namespace pellix::core::testing {

namespace provider = pellix::provider;

struct Script {
  std::optional<talmo::base::Error> stream_err;  // Stream fails before starting
  std::vector<provider::Event> events;           // played back in order, then the queue closes
};

class FakeClient : public provider::Client {
 public:
  explicit FakeClient(std::string name = "fake") : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  talmo::base::Result<provider::EventQueue> Stream(const talmo::base::Context&,
                                                   const provider::Request& req) override {
    requests.push_back(req);
    if (scripts.empty()) return talmo::base::Fail("fake: no script left");
    Script s = std::move(scripts.front());
    scripts.pop_front();
    if (s.stream_err) return talmo::base::Fail(*s.stream_err);
    auto q = std::make_shared<talmo::base::Channel<provider::Event>>(s.events.size() + 1);
    for (auto& e : s.events) q->Send(std::move(e));
    q->Close();
    return q;
  }

  std::deque<Script> scripts;
  std::vector<provider::Request> requests;

 private:
  std::string name_;
};

inline provider::Message Assistant(std::vector<provider::Content> c) {
  return provider::Message{"assistant", std::move(c), {}, {}};
}

}  // namespace pellix::core::testing
