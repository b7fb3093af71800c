// Engines for the runner's tests: each prompt runs a function of the test's choosing.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "pellix/bot/engine.h"

namespace pellix::testing {

namespace core = pellix::core;
namespace provider = pellix::provider;

// Wraps the text in an assistant message with a single text block, the form in which a scripted
// engine hands its reply to the sink.
inline core::AgentEvent AssistantSays(const std::string& text) {
  provider::Message m;
  m.role = std::string(provider::kRoleAssistant);
  m.content.push_back(provider::TextBlock{text});
  return core::EvAssistantMessage{m};
}

// Notes what each prompt was given and then leaves the outcome to the test's function, whose
// result becomes that of Prompt.
class FakeEngine : public bot::TurnEngine {
 public:
  using Script = std::function<talmo::base::Result<void>(const talmo::base::Context&, const std::string&,
                                                         const std::vector<provider::ImageBlock>&,
                                                         const core::EventSink&)>;
  explicit FakeEngine(Script s) : script_(std::move(s)) {}
  talmo::base::Result<void> Prompt(const talmo::base::Context& ctx, const std::string& text,
                                   const std::vector<provider::ImageBlock>& images,
                                   const core::EventSink& sink) override {
    {
      // The lock covers only the recording and is released before the script runs. A script may
      // therefore block, or call Prompts(), without a deadlock.
      std::lock_guard lk(mu_);
      prompts_.push_back(text);
      images_.push_back(images);
    }
    return script_(ctx, text, images, sink);
  }
  provider::Usage Cost() const override { return cost; }
  std::vector<std::string> Prompts() {
    // Returns a copy made under the lock, so a test can look at it while another thread is still
    // prompting.
    std::lock_guard lk(mu_);
    return prompts_;
  }
  std::vector<std::vector<provider::ImageBlock>> Images() {
    std::lock_guard lk(mu_);
    return images_;
  }
  // Set directly by a test; Cost() returns it as it stands, and running prompts does not add to
  // it.
  provider::Usage cost;

 private:
  Script script_;
  std::mutex mu_;
  std::vector<std::string> prompts_;
  std::vector<std::vector<provider::ImageBlock>> images_;
};

// Answers "echo: <prompt>".
inline FakeEngine::Script Echo() {
  return [](const talmo::base::Context&, const std::string& text, const std::vector<provider::ImageBlock>&,
            const core::EventSink& sink) -> talmo::base::Result<void> {
    // The reply travels only through the sink, while the returned value just reports success: "hi"
    // gives "echo: hi".
    sink(AssistantSays("echo: " + text));
    return {};
  };
}

}  // namespace pellix::testing
