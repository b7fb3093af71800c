// The agent: one conversation with a model. A run streams a model turn, runs the tools the model
// asks for and goes on until the model answers without a tool call, reporting agent events.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "base/time.h"
#include "pellix/core/events.h"
#include "pellix/core/tool.h"
#include "pellix/provider/message.h"

namespace pellix::core {

struct ToolHookAnswer {
  bool allow = true;
  std::string reason;
  std::string replacement_args;  // raw JSON; used when valid
};
struct TurnHookAnswer {
  bool allow = true;
  std::string reason;
};
struct AssistantHookAnswer {
  bool allow = true;
  std::string reason;
  std::string replacement;
};

class Agent {
 public:
  Agent(std::shared_ptr<provider::Client> client, std::string model, std::string system,
        Registry tools);

  // Configuration: set by the owner between runs, never during one.
  std::shared_ptr<provider::Client> client;
  std::string model;
  std::string system;
  int max_steps = 0;  // 0 or less: no limit
  std::string reasoning;
  std::optional<float> temperature;
  int64_t max_tokens = 0;
  std::function<ToolHookAnswer(const provider::ToolCallBlock&)> before_tool_execute;
  std::function<TurnHookAnswer(int step)> before_turn;
  std::function<AssistantHookAnswer(const std::string& text)> before_assistant_message;
  int max_retries = 3;
  std::chrono::nanoseconds retry_base_delay = std::chrono::seconds(2);
  EventSink on_event;
  std::function<void(const provider::Message&)> on_message_appended;
  std::function<void(const provider::Usage&)> on_usage;
  std::function<void(const std::vector<provider::Message>&)> on_transcript_compacted;
  // Where message times come from, and how a retry waits (returns the context's error when it
  // ends first). Tests replace both.
  base::Clock* clock = &base::RealClock();
  std::function<base::Result<void>(const base::Context&, std::chrono::nanoseconds)> sleep_retry;

  // Queue and state; safe to call from other tasks while a run goes on.
  // Switch the model or the system prompt while a run may go on; the run takes them at its next
  // model call. NextSystem: the system prompt that call will use.
  void SwitchModel(std::string id);
  void SwitchSystem(std::string text);
  std::string NextSystem() const;
  bool QueueMessage(std::string_view text);
  std::vector<std::string> PendingQueuedMessages() const;
  size_t QueuedMessageCount() const;
  std::optional<std::string> PopQueuedMessage();  // most recent first
  std::vector<std::string> DrainQueuedMessages();
  std::vector<provider::Message> Messages() const;
  uint64_t Revision() const;
  void SetTools(Registry tools);
  Registry Tools() const;  // a copy
  void SetMessages(std::vector<provider::Message> msgs);
  provider::Usage Cost() const;
  void SeedCost(const provider::Usage& u);
  provider::Usage LastTurnUsage() const;
  void SeedLastTurnUsage(const provider::Usage& u);

  // Runs. The owner starts at most one at a time.
  base::Result<void> Prompt(const base::Context& ctx, const std::string& text,
                            const std::vector<provider::ImageBlock>& images, EventSink sink);
  base::Result<void> Continue(const base::Context& ctx, EventSink sink);
  // Summarises all but the last `keep_tail` messages with the agent's model and replaces them by
  // one user message holding the summary (meta "compaction" = "true"). Returns the summary;
  // `on_delta` (may be empty) sees its text as it streams. Not to be run while a run goes on.
  base::Result<std::string> Compact(const base::Context& ctx, int keep_tail,
                                    const std::function<void(const std::string&)>& on_delta);

 private:
  struct Turn {
    provider::StopReason stop;
    std::optional<base::Error> err;
    provider::Message message;
    std::optional<size_t> appended_at;  // transcript index when this attempt appended its reply
  };

  base::Result<void> RunLoop(const base::Context& ctx, const EventSink& emit);
  void AppendQueuedAsUser(const EventSink& emit);
  Turn OneTurn(const base::Context& ctx, const EventSink& emit);
  bool CanRetryError(const base::Error& err, int retried) const;
  void DropAttemptMessage(size_t index);
  provider::Message ExecuteTools(const base::Context& ctx, const provider::Message& assistant,
                                 const EventSink& emit);
  ToolResult RunOneTool(const base::Context& ctx, const provider::ToolCallBlock& call,
                        const EventSink& emit);
  size_t Append(provider::Message m);
  void FireMessageAppended(const provider::Message& m) const;
  base::ZonedTime TimeNow() const { return base::ZonedTime{clock->Now(), 0}; }

  mutable std::mutex mu_;
  Registry tools_;
  std::vector<provider::Message> messages_;
  uint64_t rev_ = 0;
  CostTracker cost_;
  std::vector<std::string> queued_;
  std::optional<std::string> switched_model_;
  std::optional<std::string> switched_system_;
};

std::unique_ptr<Agent> NewAgent(std::shared_ptr<provider::Client> client, std::string model,
                                std::string system, Registry tools);

// The delay before retry n (from 0): 2^n times the base, 2 s for a base of 0 or less.
std::chrono::nanoseconds RetryDelay(std::chrono::nanoseconds base, int n);
// True for errors a retry cannot help: spent quota, balance or billing.
bool IsNonRetryableProviderLimit(std::string_view lower_text);
// The request's view of a transcript: every tool call answered, missing results filled with an
// error result. The transcript itself is not changed.
std::vector<provider::Message> RepairToolUseResultPairs(std::vector<provider::Message> msgs);
// The text blocks joined by "\n".
std::string ExtractText(const provider::Message& m);
// The plain-text form of a transcript the summarising model reads.
std::string SerializeTranscript(const std::vector<provider::Message>& msgs);
// The instruction that follows the serialised conversation in the summary request.
std::string_view CompactionInstruction();

}  // namespace pellix::core
