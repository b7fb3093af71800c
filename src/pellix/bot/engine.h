// What the chat bot needs of an agent: run one prompt and stream its events, and say what the
// prompts cost so far. The run setup fills it with a harness agent and its session; until a
// build carries that, the bot answers every prompt with UnavailableEngine's error.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "pellix/core/agent.h"
#include "pellix/core/events.h"
#include "pellix/provider/message.h"

namespace pellix::bot {

namespace base = talmo::base;

class TurnEngine {
 public:
  virtual ~TurnEngine() = default;
  // Runs one prompt to its end; events reach `sink` on the engine's thread.
  virtual base::Result<void> Prompt(const base::Context& ctx, const std::string& text,
                                    const std::vector<provider::ImageBlock>& images,
                                    const core::EventSink& sink) = 0;
  // Cumulative usage and cost of every prompt so far.
  virtual provider::Usage Cost() const = 0;
};

// A harness agent as the bot's engine. The agent's hooks (session persistence, usage rows) stay
// the owner's to set.
class AgentEngine : public TurnEngine {
 public:
  explicit AgentEngine(std::shared_ptr<core::Agent> agent) : agent_(std::move(agent)) {}
  base::Result<void> Prompt(const base::Context& ctx, const std::string& text,
                            const std::vector<provider::ImageBlock>& images, const core::EventSink& sink) override {
    return agent_->Prompt(ctx, text, images, sink);
  }
  provider::Usage Cost() const override { return agent_->Cost(); }
  core::Agent& agent() { return *agent_; }

 private:
  std::shared_ptr<core::Agent> agent_;
};

// The engine of a build without run setup: every prompt fails with kUnavailableText.
inline constexpr std::string_view kUnavailableText =
    "running agent turns from the bot is not part of this build yet (run setup is missing)";
class UnavailableEngine : public TurnEngine {
 public:
  base::Result<void> Prompt(const base::Context&, const std::string&, const std::vector<provider::ImageBlock>&,
                            const core::EventSink&) override {
    return base::Fail(std::string(kUnavailableText), base::ErrorKind::kUnsupported);
  }
  provider::Usage Cost() const override { return {}; }
};

}  // namespace pellix::bot
