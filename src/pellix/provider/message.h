// The conversation vocabulary every harness part shares: messages and their content blocks, the
// request for one model call, the stream events a call produces, usage and cost.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"
#include "base/time.h"

namespace pellix::provider {

namespace base = talmo::base;

using Role = std::string;
inline constexpr std::string_view kRoleUser = "user";
inline constexpr std::string_view kRoleAssistant = "assistant";
inline constexpr std::string_view kRoleTool = "tool";

struct Content;

struct TextBlock {
  std::string text;
  bool operator==(const TextBlock&) const = default;
};
struct ImageBlock {
  std::string mime_type;
  std::string data;  // the encoded image file bytes
  bool operator==(const ImageBlock&) const = default;
};
struct ToolCallBlock {
  std::string id;
  std::string name;
  std::string arguments;  // JSON object text
  bool operator==(const ToolCallBlock&) const = default;
};
struct ToolResultBlock {
  std::string call_id;
  std::vector<Content> content;  // TextBlock and ImageBlock values
  bool is_error = false;
  bool operator==(const ToolResultBlock&) const;
};
struct ReasoningBlock {
  std::string id;
  std::string summary;
  std::string encrypted;
  bool operator==(const ReasoningBlock&) const = default;
};

// One content block: exactly one of the five kinds, told apart with std::get_if / std::visit.
struct Content {
  std::variant<TextBlock, ImageBlock, ToolCallBlock, ToolResultBlock, ReasoningBlock> v;
  Content() = default;
  template <class B>
  requires(!std::is_same_v<std::remove_cvref_t<B>, Content>) Content(B&& b)
      : v(std::forward<B>(b)) {}  // NOLINT: blocks convert implicitly
  template <class B>
  const B* get() const {
    return std::get_if<B>(&v);
  }
  bool operator==(const Content&) const = default;
};

inline bool ToolResultBlock::operator==(const ToolResultBlock& o) const {
  return call_id == o.call_id && content == o.content && is_error == o.is_error;
}

// A message's content list. Copies share the blocks (transcripts are copied for every request);
// changing a shared list first makes it its own.
class Blocks {
 public:
  Blocks() = default;
  Blocks(std::initializer_list<Content> list)  // NOLINT: brace lists convert
      : p_(list.size() == 0 ? nullptr : std::make_shared<std::vector<Content>>(list)) {}
  Blocks(std::vector<Content> v)  // NOLINT
      : p_(v.empty() ? nullptr : std::make_shared<std::vector<Content>>(std::move(v))) {}

  const Content* begin() const { return p_ ? p_->data() : nullptr; }
  const Content* end() const { return p_ ? p_->data() + p_->size() : nullptr; }
  size_t size() const { return p_ ? p_->size() : 0; }
  bool empty() const { return size() == 0; }
  const Content& operator[](size_t i) const { return (*p_)[i]; }
  void push_back(Content c) { Own().push_back(std::move(c)); }
  template <class... A>
  Content& emplace_back(A&&... a) {
    return Own().emplace_back(std::forward<A>(a)...);
  }
  void clear() { p_.reset(); }
  bool operator==(const Blocks& o) const { return std::equal(begin(), end(), o.begin(), o.end()); }

 private:
  std::vector<Content>& Own() {
    if (!p_) {
      p_ = std::make_shared<std::vector<Content>>();
    } else if (p_.use_count() > 1) {
      p_ = std::make_shared<std::vector<Content>>(*p_);
    }
    return *p_;
  }
  std::shared_ptr<std::vector<Content>> p_;
};

struct Message {
  Role role;
  Blocks content;
  base::ZonedTime time;
  std::map<std::string, std::string> meta;
  bool operator==(const Message& o) const {
    return role == o.role && content == o.content && time.time == o.time.time &&
           time.offset_seconds == o.time.offset_seconds && meta == o.meta;
  }
};

// What the model is told about one tool.
struct Tool {
  std::string name;
  std::string description;
  std::string schema;  // JSON Schema of the arguments object
};

struct Request {
  std::string model;
  std::string system;
  std::vector<Message> messages;
  std::vector<Tool> tools;
  int64_t max_tokens = 0;
  std::optional<float> temperature;
  std::string reasoning;
};

struct Usage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t cache_write_tokens = 0;
  double cost_usd = 0;
  Usage Add(const Usage& o) const;
  bool operator==(const Usage&) const = default;
};

// Prices in US dollars per million tokens.
struct Prices {
  double input = 0, output = 0, cache_read = 0, cache_write = 0;
};
double ComputeCost(const Usage& u, const Prices& p);

inline constexpr std::string_view kStopEnd = "end";
inline constexpr std::string_view kStopToolUse = "tool_use";
inline constexpr std::string_view kStopLength = "length";
inline constexpr std::string_view kStopError = "error";
inline constexpr std::string_view kStopAborted = "aborted";
using StopReason = std::string;

struct EventStart {
  std::string model, provider;
};
struct EventTextDelta {
  std::string delta;
};
struct EventToolStart {
  std::string id, name;
};
struct EventToolArgs {
  std::string id, delta;
};
struct EventToolEnd {
  std::string id;
};
struct EventUsage {
  Usage usage;
};
struct EventDone {
  StopReason stop;
  std::optional<base::Error> err;
  Message message;
};
using Event = std::variant<EventStart, EventTextDelta, EventToolStart, EventToolArgs, EventToolEnd,
                           EventUsage, EventDone>;

inline constexpr size_t kStreamQueueSize = 16;
using EventQueue = std::shared_ptr<base::Channel<Event>>;

// A model back end. Stream fails only when nothing could be started; later failures arrive as
// EventDone with stop "error". The consumer reads the queue until it is closed.
class Client {
 public:
  virtual ~Client() = default;
  virtual std::string Name() const = 0;
  virtual base::Result<EventQueue> Stream(const base::Context& ctx, const Request& req) = 0;
};

// Reasoning levels and their per-family mappings.
std::string NormalizeReasoning(std::string_view level);
int64_t ReasoningBudget(std::string_view level);
std::string AnthropicAdaptiveEffort(std::string_view level);
std::string OpenAICompatAnthropicEffort(std::string_view level);
std::string OpenAICodexReasoningEffort(std::string_view level, std::string_view model);

// Drops tool results whose call is in none of the messages, and messages left without blocks.
std::vector<Message> RepairOrphanedToolResults(const std::vector<Message>& msgs);

// The JSON form of a message as session files store it.
base::Result<std::string> MarshalMessage(const Message& m);
// Writes into a larger document; an invalid argument text makes the writer fail.
void WriteMessage(talmo::base::json::Writer& w, const Message& m);
base::Result<Message> HydrateMessageObject(std::string_view raw);
base::Result<Message> HydrateMessage(std::string_view line);
base::Result<std::vector<Message>> HydrateCompaction(std::string_view line);

}  // namespace pellix::provider
