// A model client for session tests: plays back one scripted reply per request; a held reply
// waits until the test releases it or the request's context ends (then it reports "aborted",
// as the real clients do).
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pellix/core/agent.h"
#include "pellix/core/tool.h"
#include "pellix/provider/message.h"

namespace pellix::modes::testing {

namespace base = talmo::base;

// streamErr outranks the rest: when it is set, events and hold are never looked at.
struct Reply {
  std::optional<base::Error> streamErr;  // Stream fails at once
  std::vector<provider::Event> events;
  bool hold = false;
};

class ScriptedClient : public provider::Client {
 public:
  // A held reply's thread locks mu_ and waits on cv_, so both must outlive it. A reply still held
  // here, with no release and a live context, keeps join waiting: release it or end its context
  // first.
  ~ScriptedClient() override {
    for (auto& t : threads_) t.join();
  }
  std::string Name() const override { return "scripted"; }
  base::Result<provider::EventQueue> Stream(const base::Context& ctx, const provider::Request& req) override {
    Reply r;
    {
      std::lock_guard lk(mu_);
      // Recorded before the check for a reply, so a request that finds the script empty still
      // shows up in requests.
      requests.push_back(req);
      if (replies.empty()) return base::Fail("scripted: no reply left");
      r = std::move(replies.front());
      replies.pop_front();
    }
    if (r.streamErr) return base::Fail(*r.streamErr);
    // Room for the whole script, 4 events giving 6 slots: a reply that is not held is sent and
    // closed here, before the caller has the queue to read from.
    auto q = std::make_shared<base::Channel<provider::Event>>(r.events.size() + 2);
    if (!r.hold) {
      for (auto& e : r.events) q->Send(std::move(e));
      q->Close();
      return q;
    }
    std::lock_guard lk(mu_);
    threads_.emplace_back([this, q, ctx, events = std::move(r.events)]() mutable {
      // The end of a context changes nothing under mu_, so the callback takes the lock before it
      // notifies; otherwise the wake-up could fall between the wait's check and its sleep and be
      // lost.
      const uint64_t cb = ctx.OnDone([this] {
        std::lock_guard lk2(mu_);
        cv_.notify_all();
      });
      bool aborted = false;
      {
        std::unique_lock lk2(mu_);
        ++held_;
        cv_.notify_all();
        cv_.wait(lk2, [&] { return released_ > 0 || ctx.Done(); });
        --held_;
        // An ended context wins over a release, and the unused release stays counted for the next
        // held reply.
        if (released_ > 0 && !ctx.Done()) {
          --released_;
        } else {
          aborted = true;
        }
      }
      ctx.RemoveCallback(cb);
      if (aborted) {
        q->Send(provider::EventDone{std::string(provider::kStopAborted), base::Error("context canceled"), {}});
      } else {
        for (auto& e : events) q->Send(std::move(e));
      }
      q->Close();
    });
    return q;
  }
  // Lets one held reply go on.
  void Release() {
    std::lock_guard lk(mu_);
    ++released_;
    cv_.notify_all();
  }
  // Waits until a held reply waits.
  void WaitHeld() {
    // A reply that is already waiting satisfies this at once. After a Release, held_ falls only
    // when that reply's thread wakes.
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return held_ > 0; });
  }
  std::vector<provider::Request> Requests() {
    std::lock_guard lk(mu_);
    return requests;
  }

  std::deque<Reply> replies;
  std::vector<provider::Request> requests;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Releases not yet used up. As it is a count, a Release that comes before the reply is held is
  // kept, and the wait then passes at once.
  int released_ = 0;
  int held_ = 0;
  std::vector<std::thread> threads_;
};

inline provider::Message assistantMsg(std::vector<provider::Content> c) {
  provider::Message m;
  m.role = std::string(provider::kRoleAssistant);
  m.content = std::move(c);
  return m;
}

inline Reply textReply(const std::string& text, int64_t inputTokens = 10) {
  provider::Usage u;
  u.input_tokens = inputTokens;
  u.output_tokens = 5;
  return Reply{std::nullopt,
               {provider::EventStart{}, provider::EventTextDelta{text}, provider::EventUsage{u},
                provider::EventDone{std::string(provider::kStopEnd), std::nullopt,
                                    assistantMsg({provider::TextBlock{text}})}}};
}

// One id ties the tool events to the call block in the final message; the arguments arrive in a
// single piece.
inline Reply toolReply(const std::string& id, const std::string& name, const std::string& args) {
  return Reply{std::nullopt,
               {provider::EventStart{}, provider::EventToolStart{id, name}, provider::EventToolArgs{id, args},
                provider::EventToolEnd{id},
                provider::EventDone{std::string(provider::kStopToolUse), std::nullopt,
                                    assistantMsg({provider::ToolCallBlock{id, name, args}})}}};
}

// The failure arrives as an event of a stream that did open, unlike streamErr, where the caller
// gets no queue.
inline Reply errorReply(const std::string& err) {
  return Reply{std::nullopt,
               {provider::EventDone{std::string(provider::kStopError), base::Error(err), {}}}};
}

// A tool that answers with its arguments and counts its runs.
class EchoTool : public core::Tool {
 public:
  std::string Description() const override { return "echo"; }
  base::Result<core::ToolResult> Execute(const base::Context&, const std::string& args,
                                         const core::ProgressFunc&) override {
    ++runs;
    return core::ToolResult{{provider::TextBlock{"echoed " + args}}, false, {}};
  }
  std::string Name() const override { return "echo"; }
  std::string Schema() const override { return R"({"type":"object"})"; }
  std::atomic<int> runs{0};
};

// An agent on the scripted client whose tool calls ask the gate first.
inline std::shared_ptr<core::Agent> scriptedAgent(std::shared_ptr<ScriptedClient> client,
                                                  std::shared_ptr<core::ConfirmGate> gate,
                                                  std::shared_ptr<EchoTool> tool) {
  core::Registry reg;
  if (tool) reg.Add(tool);
  auto a = std::make_shared<core::Agent>(client, "m", "", reg);
  // A retry would be a further request and take the next scripted reply.
  a->max_retries = 0;
  if (gate) {
    // The hook keeps its own share of the gate, as Check is given just a raw pointer. Without a
    // gate the hook stays unset.
    a->before_tool_execute = [gate](const provider::ToolCallBlock& call) {
      core::GateAnswer g = core::Check(gate.get(), call.name, core::BuildPreview(call.arguments, core::kPreviewLimit));
      return core::ToolHookAnswer{g.allow, g.reason, ""};
    };
  }
  return a;
}

}  // namespace pellix::modes::testing
