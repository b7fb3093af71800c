/*
 * Runs the exchange between a model and its tools. Prompt adds a user message and enters RunLoop,
 * which alternates OneTurn, streaming one reply into the transcript, with ExecuteTools, whose
 * results go out with the next request; it ends when a reply asks for no tools and no queued text
 * waits. Progress goes to the event sink, while on_message_appended hears of messages that are
 * final. mu_ guards the transcript, queue, tools, costs and pending switches, and is released
 * before hooks, events, provider calls and tools run. Each change to the transcript raises rev_.
 */
#include "pellix/core/agent.h"

#include <algorithm>
#include <utility>
#include <exception>
#include <set>

#include "base/json.h"

namespace pellix::core {

namespace json = talmo::base::json;
using provider::Content;
using provider::Message;

namespace {

// Strips ASCII white space; the result is a view into the argument and must not outlive it.
std::string_view Trim(std::string_view s) {
  auto sp = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// Changes ASCII letters only, so the bytes of UTF-8 text pass through untouched and the result
// does not depend on the locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Wraps a failure as a tool result, so the model reads it and can react while the run goes on.
ToolResult ErrorResult(std::string text) {
  ToolResult r;
  r.content.emplace_back(provider::TextBlock{std::move(text)});
  r.is_error = true;
  return r;
}

// Tells a stopped run from a failed one: these errors are not retried, and a partial reply that
// ended with one stays in the transcript.
bool IsContextError(const base::Error& e) {
  return e.Is(base::ErrorKind::kCanceled) || e.Is(base::ErrorKind::kDeadline);
}

// A copy for display with the first text block replaced and the other text blocks left out.
Message ReplaceText(const Message& m, const std::string& text) {
  // Role and content alone are carried over, so the copy suits a display event and not the
  // transcript. A message without a text block comes back without the replacement.
  Message out;
  out.role = m.role;
  bool placed = false;
  for (const Content& c : m.content) {
    if (c.get<provider::TextBlock>() == nullptr) {
      out.content.push_back(c);
    } else if (!placed) {
      out.content.emplace_back(provider::TextBlock{text});
      placed = true;
    }
  }
  return out;
}

// In bytes. Longer texts are left out of the mirrored message; the tool message still carries them
// in full.
constexpr size_t kMirrorTextMax = 500;

// OpenAI back ends cannot show images inside tool results; the model gets them again as a user
// message.
std::optional<Message> MirrorToolImagesAsUser(const Message& tool_msg, base::ZonedTime now) {
  std::vector<Content> picked;
  bool image = false;
  for (const Content& c : tool_msg.content) {
    const auto* res = c.get<provider::ToolResultBlock>();
    if (res == nullptr) continue;
    for (const Content& inner : res->content) {
      if (inner.get<provider::ImageBlock>() != nullptr) {
        // Images and short texts are picked in their original order, so a caption stays beside its
        // image.
        picked.push_back(inner);
        image = true;
      } else if (const auto* t = inner.get<provider::TextBlock>();
                 t != nullptr && !t->text.empty() && t->text.size() <= kMirrorTextMax) {
        picked.push_back(inner);
      }
    }
  }
  // Short texts alone do not justify a mirror: without an image the picks are dropped.
  if (!image) return std::nullopt;
  Message m{std::string(provider::kRoleUser), {}, now, {}};
  m.content.emplace_back(provider::TextBlock{"Tool output included the following image content:"});
  for (Content& c : picked) m.content.push_back(std::move(c));
  return m;
}

}  // namespace

Agent::Agent(std::shared_ptr<provider::Client> c, std::string model_id, std::string system_prompt,
             Registry tools)
    : client(std::move(c)),
      model(std::move(model_id)),
      system(std::move(system_prompt)),
      tools_(std::move(tools)) {}

std::unique_ptr<Agent> NewAgent(std::shared_ptr<provider::Client> client, std::string model,
                                std::string system, Registry tools) {
  return std::make_unique<Agent>(std::move(client), std::move(model), std::move(system),
                                 std::move(tools));
}

// ---- Queue and state --------------------------------------------------------------------------

bool Agent::QueueMessage(std::string_view text) {
  // This view points into the caller's text; the queue builds its own string from it.
  std::string_view t = Trim(text);
  if (t.empty()) return false;
  std::lock_guard lk(mu_);
  queued_.emplace_back(t);
  return true;
}

std::vector<std::string> Agent::PendingQueuedMessages() const {
  std::lock_guard lk(mu_);
  return queued_;
}

size_t Agent::QueuedMessageCount() const {
  std::lock_guard lk(mu_);
  return queued_.size();
}

// Takes the newest text, while DrainQueuedMessages hands over the whole queue oldest first. With
// "a" then "b" queued, this returns "b" and a later drain yields "a".
std::optional<std::string> Agent::PopQueuedMessage() {
  std::lock_guard lk(mu_);
  if (queued_.empty()) return std::nullopt;
  std::string t = std::move(queued_.back());
  queued_.pop_back();
  return t;
}

std::vector<std::string> Agent::DrainQueuedMessages() {
  std::lock_guard lk(mu_);
  // Emptying the queue in one step under the lock means a text queued at the same moment lands
  // either in this batch or in the next, not in both.
  return std::exchange(queued_, {});
}

std::vector<Message> Agent::Messages() const {
  std::lock_guard lk(mu_);
  return messages_;
}

// Lets a reader notice a changed transcript by comparing numbers instead of copying it. It is no
// message count: replacing or dropping messages raises it too.
uint64_t Agent::Revision() const {
  std::lock_guard lk(mu_);
  return rev_;
}

// Takes effect at the next request. A call from a reply already under way is looked up in the new
// set, and a tool that is gone becomes an error result.
void Agent::SetTools(Registry tools) {
  std::lock_guard lk(mu_);
  tools_ = std::move(tools);
}

Registry Agent::Tools() const {
  std::lock_guard lk(mu_);
  return tools_;
}

// Replaces the transcript without calling on_message_appended, so loaded messages are not
// announced as new ones.
void Agent::SetMessages(std::vector<Message> msgs) {
  std::lock_guard lk(mu_);
  messages_ = std::move(msgs);
  ++rev_;
}

provider::Usage Agent::Cost() const {
  std::lock_guard lk(mu_);
  return cost_.total;
}
// Overwrites the total instead of adding to it, and leaves the last turn's usage alone.
void Agent::SeedCost(const provider::Usage& u) {
  std::lock_guard lk(mu_);
  cost_.total = u;
}
provider::Usage Agent::LastTurnUsage() const {
  std::lock_guard lk(mu_);
  return cost_.last_turn;
}
void Agent::SeedLastTurnUsage(const provider::Usage& u) {
  std::lock_guard lk(mu_);
  cost_.last_turn = u;
}

// Returns the position that DropAttemptMessage later checks. Announcing the message is left to the
// caller, which must do so after the lock is released and may hold it back for a failed reply.
size_t Agent::Append(Message m) {
  std::lock_guard lk(mu_);
  messages_.push_back(std::move(m));
  ++rev_;
  return messages_.size() - 1;
}

void Agent::FireMessageAppended(const Message& m) const {
  if (on_message_appended) on_message_appended(m);
}

// ---- Runs ---------------------------------------------------------------------------------------

base::Result<void> Agent::Prompt(const base::Context& ctx, const std::string& text,
                                 const std::vector<provider::ImageBlock>& images, EventSink sink) {
  EventSink emit = WrapSink(on_event, std::move(sink));
  Message m{std::string(provider::kRoleUser), {}, TimeNow(), {}};
  // Images without text make a message with no text block.
  if (!text.empty()) m.content.emplace_back(provider::TextBlock{text});
  for (const auto& im : images) m.content.emplace_back(im);
  Append(m);
  FireMessageAppended(m);
  // The message is moved into the event, so this has to follow the append and the hook.
  emit(EvUserMessage{std::move(m)});
  return RunLoop(ctx, emit);
}

// Adds no message of its own; texts already queued still join the transcript at the first step.
base::Result<void> Agent::Continue(const base::Context& ctx, EventSink sink) {
  EventSink emit = WrapSink(on_event, std::move(sink));
  return RunLoop(ctx, emit);
}

// Each queued text becomes a user message of its own, oldest first. The queue is drained once, so
// a text that arrives during the loop waits for the next step.
void Agent::AppendQueuedAsUser(const EventSink& emit) {
  for (std::string& text : DrainQueuedMessages()) {
    Message m{
        std::string(provider::kRoleUser), {provider::TextBlock{std::move(text)}}, TimeNow(), {}};
    Append(m);
    FireMessageAppended(m);
    emit(EvUserMessage{std::move(m)});
  }
}

base::Result<void> Agent::RunLoop(const base::Context& ctx, const EventSink& emit) {
  for (int step = 1;; ++step) {
    // With max_steps 3, steps 1 to 3 run and the fourth fails here, before the queue is drained,
    // so waiting texts stay queued. Zero or less means no limit.
    if (max_steps > 0 && step > max_steps) {
      emit(EvDone{});
      return base::Fail("max steps (" + std::to_string(max_steps) + ") exceeded");
    }
    AppendQueuedAsUser(emit);
    emit(EvTurnStart{step});
    if (before_turn) {
      // A refusal ends the run without an error result; the reason travels in the EvTurnEnd event.
      // Queued texts have joined the transcript by then.
      TurnHookAnswer a = before_turn(step);
      if (!a.allow) {
        emit(EvTurnEnd{
            std::string(provider::kStopError),
            base::Error(a.reason.empty() ? "turn blocked by extension guard" : a.reason)});
        emit(EvDone{});
        return {};
      }
    }

    Turn t;
    // Attempts share one step number: EvTurnStart is sent once, EvTurnEnd after each attempt, with
    // a flag that says whether another follows. Retries therefore do not count against max_steps.
    for (int retried = 0;; ++retried) {
      t = OneTurn(ctx, emit);
      const bool retry = t.err && CanRetryError(*t.err, retried);
      emit(EvTurnEnd{t.stop, t.err, retry});
      if (!retry) break;
      // Only this attempt's own reply is dropped; an earlier answer stays in the transcript.
      if (t.appended_at) DropAttemptMessage(*t.appended_at);
      std::chrono::nanoseconds delay = RetryDelay(retry_base_delay, retried);
      base::Result<void> waited;
      // A sleep_retry hook replaces the real wait entirely. Otherwise the context's own error
      // decides whether the run goes on.
      if (sleep_retry) {
        waited = sleep_retry(ctx, delay);
      } else if (delay <= std::chrono::nanoseconds::zero() || ctx.WaitFor(delay)) {
        if (auto e = ctx.Err()) waited = base::Fail(*e);
      }
      // The failed reply has already been dropped here, and the caller gets the error of the wait
      // instead of the provider's.
      if (!waited) return waited;
    }
    if (t.err) {
      // A reply the model failed to finish is no answer: it leaves the transcript, and so is
      // never saved or sent back as one. A reply the user stopped stays as they saw it.
      if (t.appended_at) {
        // OneTurn does not announce a reply that came with an error, so the one that stays is
        // announced here. Asking the context as well covers a stop that surfaced as some other
        // error.
        if (IsContextError(*t.err) || ctx.Done()) {
          FireMessageAppended(t.message);
        } else {
          DropAttemptMessage(*t.appended_at);
        }
      }
      return base::Fail(*t.err);
    }

    if (t.stop == provider::kStopToolUse) {
      Message tool_msg = ExecuteTools(ctx, t.message, emit);
      std::optional<Message> mirror;
      std::string name = client->Name();
      // Every client of the Responses family: its tool results carry no images.
      if (name == "openai" || name == "openai-codex" || name == "openai-responses" ||
          name == "azure-openai-responses")
        mirror = MirrorToolImagesAsUser(tool_msg, TimeNow());
      {
        // Both messages go in under one lock, so a reader of the transcript cannot see the tool
        // results without their mirrored images.
        std::lock_guard lk(mu_);
        messages_.push_back(tool_msg);
        ++rev_;
        if (mirror) {
          messages_.push_back(*mirror);
          ++rev_;
        }
      }
      FireMessageAppended(tool_msg);
      if (mirror) FireMessageAppended(*mirror);
      // Checked after the results are stored and announced, so a stopped run still leaves each
      // executed call with its result.
      if (ctx.Done()) {
        emit(EvDone{});
        return base::Fail(*ctx.Err());
      }
      // Queued texts are picked up at the top of the next step, behind the tool results, and so do
      // not come between a call and its answer.
      continue;
    }
    // Queued text keeps the run going for another step unless the context is done; in that case it
    // stays in the queue.
    if (ctx.Done() || QueuedMessageCount() == 0) {
      emit(EvDone{});
      return {};
    }
  }
}

// Acts only while the message is still the last one and from the assistant. Index 4 is removed
// from a transcript of 5 messages, but left alone once a sixth has followed, so no later message
// is lost.
void Agent::DropAttemptMessage(size_t index) {
  std::lock_guard lk(mu_);
  if (index + 1 == messages_.size() && messages_.back().role == provider::kRoleAssistant) {
    messages_.pop_back();
    ++rev_;
  }
}

// retried counts the retries already made: max_retries 2 allows three attempts in total. Quota
// errors are ruled out before the transient list is searched, because a text such as "HTTP 429:
// insufficient_quota" matches both and waiting would not help.
bool Agent::CanRetryError(const base::Error& err, int retried) const {
  if (max_retries <= 0 || retried >= max_retries) return false;
  if (IsContextError(err)) return false;
  std::string text = Lower(err.Text());
  if (text.empty() || IsNonRetryableProviderLimit(text)) return false;
  // Substrings of the lower-cased error text, so entries must be lower case; "throttl" covers both
  // "throttled" and "throttling".
  static constexpr std::string_view kTransient[] = {"overloaded",
                                                    "provider returned error",
                                                    "rate limit",
                                                    "ratelimit",
                                                    "too many requests",
                                                    "429",
                                                    "http 429",
                                                    "500",
                                                    "http 500",
                                                    "502",
                                                    "http 502",
                                                    "503",
                                                    "http 503",
                                                    "504",
                                                    "http 504",
                                                    "service unavailable",
                                                    "serviceunavailable",
                                                    "throttl",
                                                    "server_error",
                                                    "internalserver",
                                                    "modelstreamerror",
                                                    "resource_exhausted",
                                                    "server error",
                                                    "internal error",
                                                    "network error",
                                                    "connection error",
                                                    "connection refused",
                                                    "connection lost",
                                                    "fetch failed",
                                                    "upstream connect",
                                                    "reset before headers",
                                                    "socket hang up",
                                                    "ended without",
                                                    "stream ended before",
                                                    "did not get a response",
                                                    "timed out",
                                                    "timeout",
                                                    "terminated",
                                                    "unexpected eof",
                                                    "transport failure"};
  return std::ranges::any_of(kTransient,
                             [&](std::string_view p) { return text.find(p) != std::string::npos; });
}

// The argument must already be lower case, since the patterns are compared as they stand.
bool IsNonRetryableProviderLimit(std::string_view lower_text) {
  static constexpr std::string_view kQuota[] = {
      "usage limit",   "monthly usage limit", "freeusagelimit",
      "gousagelimit",  "available balance",   "insufficient_quota",
      "out of budget", "quota exceeded",      "billing"};
  return std::ranges::any_of(
      kQuota, [&](std::string_view p) { return lower_text.find(p) != std::string_view::npos; });
}

// Doubles with each retry: a base of 2 s gives 2, 4 and 8 s for n of 0, 1 and 2. A base of zero or
// less becomes 2 s, and the cap of 30 keeps the shift within 64 bits.
std::chrono::nanoseconds RetryDelay(std::chrono::nanoseconds base, int n) {
  if (base <= std::chrono::nanoseconds::zero()) base = std::chrono::seconds(2);
  return base * (int64_t{1} << std::min(n, 30));
}

// Parks the id until the next attempt starts; a later call before that overwrites it. A retry
// counts as an attempt, so a switch made during the wait already applies to it.
void Agent::SwitchModel(std::string id) {
  std::lock_guard lk(mu_);
  switched_model_ = std::move(id);
}

void Agent::SwitchSystem(std::string text) {
  std::lock_guard lk(mu_);
  switched_system_ = std::move(text);
}

// Gives the text the next request will carry, which differs from `system` while a switch is
// pending.
std::string Agent::NextSystem() const {
  std::lock_guard lk(mu_);
  return switched_system_ ? *switched_system_ : system;
}

// Makes one request and reads its stream to the end. appended_at is set only when the reply joined
// the transcript, which tells RunLoop whether there is something to drop or announce after an
// error.
Agent::Turn Agent::OneTurn(const base::Context& ctx, const EventSink& emit) {
  {
    // The run owns `model` and `system` while it goes on; a switch from another task is taken here.
    std::lock_guard lk(mu_);
    if (switched_model_) model = *std::exchange(switched_model_, std::nullopt);
    if (switched_system_) system = *std::exchange(switched_system_, std::nullopt);
  }
  provider::Request req;
  req.model = model;
  req.system = system;
  req.max_tokens = max_tokens;
  req.temperature = temperature;
  req.reasoning = reasoning;
  {
    std::lock_guard lk(mu_);
    // Messages and tools are copied under the lock, so the stream can run without it while other
    // tasks queue texts or read the transcript.
    req.messages = messages_;
    req.tools = tools_.Specs();
  }
  // Mends the request's copy; the stored transcript keeps its gaps.
  req.messages = RepairToolUseResultPairs(std::move(req.messages));

  Turn t;
  auto queue = client->Stream(ctx, req);
  // No EvAssistantStart is sent for a stream that could not be opened, and nothing is appended.
  if (!queue) {
    t.stop = std::string(provider::kStopError);
    t.err = queue.error();
    return t;
  }
  emit(EvAssistantStart{});
  // The deltas serve the display alone; the reply that is kept comes whole with EventDone.
  while (std::optional<provider::Event> ev = (*queue)->Receive()) {
    if (auto* d = std::get_if<provider::EventTextDelta>(&*ev)) {
      emit(EvTextDelta{std::move(d->delta)});
    } else if (auto* s = std::get_if<provider::EventToolStart>(&*ev)) {
      emit(EvToolUseStart{std::move(s->id), std::move(s->name)});
    } else if (auto* a = std::get_if<provider::EventToolArgs>(&*ev)) {
      emit(EvToolUseArgs{std::move(a->id), std::move(a->delta)});
    } else if (auto* e = std::get_if<provider::EventToolEnd>(&*ev)) {
      emit(EvToolUseEnd{std::move(e->id)});
    } else if (auto* u = std::get_if<provider::EventUsage>(&*ev)) {
      provider::Usage total;
      {
        std::lock_guard lk(mu_);
        // The total is copied out under the lock so that the event and the hook run without it.
        total = cost_.Add(u->usage);
      }
      emit(EvUsage{u->usage, total});
      if (on_usage) on_usage(total);
    } else if (auto* done = std::get_if<provider::EventDone>(&*ev)) {
      t.stop = std::move(done->stop);
      t.err = std::move(done->err);
      t.message = std::move(done->message);
    }
  }

  bool has_call = std::ranges::any_of(t.message.content, [](const Content& c) {
    return c.get<provider::ToolCallBlock>() != nullptr;
  });
  // An aborted call's arguments may be cut off; such a reply is not kept.
  if (t.message.content.empty() || (t.stop == provider::kStopAborted && has_call)) return t;

  // The hook affects the display alone: the transcript keeps the model's own words, and a hidden
  // reply is still appended and its tool calls still run. A reply without text does not reach the
  // hook.
  bool hidden = false;
  std::optional<Message> display;
  if (before_assistant_message) {
    std::string text = ExtractText(t.message);
    if (!text.empty()) {
      AssistantHookAnswer a = before_assistant_message(text);
      if (!a.allow) {
        hidden = true;
      } else if (!a.replacement.empty() && a.replacement != text) {
        display = ReplaceText(t.message, a.replacement);
      }
    }
  }
  t.appended_at = Append(t.message);
  // A failed attempt is announced by the loop once it knows the attempt is final.
  if (!t.err) FireMessageAppended(t.message);
  if (!hidden) emit(EvAssistantMessage{display ? std::move(*display) : t.message});
  // Announces the calls with the model's arguments, before ExecuteTools runs them and before a
  // hook may replace the arguments.
  for (const Content& c : t.message.content) {
    if (const auto* call = c.get<provider::ToolCallBlock>())
      emit(EvToolCall{call->id, call->name, call->arguments});
  }
  return t;
}

// Runs the calls one after another in the order of the reply and gathers one result for each,
// failures included, in a single tool message. A cancelled context does not cut the loop short;
// each tool is handed that context.
Message Agent::ExecuteTools(const base::Context& ctx, const Message& assistant,
                            const EventSink& emit) {
  Message out{std::string(provider::kRoleTool), {}, {}, {}};
  for (const Content& c : assistant.content) {
    const auto* call = c.get<provider::ToolCallBlock>();
    if (call == nullptr) continue;
    ToolResult r = RunOneTool(ctx, *call, emit);
    // The content is copied here because the next line moves the result into the event.
    out.content.emplace_back(provider::ToolResultBlock{call->id, r.content, r.is_error});
    emit(EvToolResult{call->id, std::move(r)});
  }
  out.time = TimeNow();
  return out;
}

// Failures come back as error results, so each call gets an answer: an unknown tool, a refusal by
// the hook, an error from the tool or an exception it throws.
ToolResult Agent::RunOneTool(const base::Context& ctx, const provider::ToolCallBlock& call,
                             const EventSink& emit) {
  base::Result<std::shared_ptr<Tool>> tool;
  {
    std::lock_guard lk(mu_);
    // The shared pointer keeps the tool alive if SetTools replaces the registry while it runs.
    tool = tools_.Get(call.name);
  }
  if (!tool) return ErrorResult(tool.error().Text());
  std::string args = call.arguments;
  if (before_tool_execute) {
    ToolHookAnswer a = before_tool_execute(call);
    if (!a.allow)
      return ErrorResult(a.reason.empty() ? "tool call refused by extension guard" : a.reason);
    // A replacement that is empty or does not parse as JSON is ignored, and the model's arguments
    // stand.
    if (!a.replacement_args.empty() && json::Parse(a.replacement_args)) args = a.replacement_args;
  }
  // A call without arguments reaches the tool as an empty JSON object.
  if (args.empty()) args = "{}";
  // Holds references to emit and call, so a tool must not use it after Execute returns.
  ProgressFunc progress = [&emit, &call](const std::string& text) {
    emit(EvToolProgress{call.id, text});
  };
  base::Result<ToolResult> r;
  // A throwing tool is the one failure that would otherwise end the run; it becomes a result.
  try {
    r = (*tool)->Execute(ctx, args, progress);
  } catch (const std::exception& e) {
    return ErrorResult(std::string("panic: ") + e.what());
  } catch (...) {
    return ErrorResult("panic: unknown exception");
  }
  if (!r) {
    if (IsContextError(r.error())) return ErrorResult("aborted: " + r.error().Text());
    return ErrorResult(r.error().Text());
  }
  return std::move(*r);
}

// Gives each tool call a result, as chat APIs with tool calling expect. If a reply calls A and B
// and the next message answers A, an error result for B is added to that message; if no tool
// message follows, one is inserted with results for both.
std::vector<Message> RepairToolUseResultPairs(std::vector<Message> msgs) {
  for (size_t i = 0; i < msgs.size(); ++i) {
    if (msgs[i].role != provider::kRoleAssistant) continue;
    std::vector<std::string> calls;
    for (const Content& c : msgs[i].content) {
      if (const auto* call = c.get<provider::ToolCallBlock>()) calls.push_back(call->id);
    }
    if (calls.empty()) continue;
    // Only the message directly after the call counts; results further on are not searched.
    bool next_is_tool = i + 1 < msgs.size() && msgs[i + 1].role == provider::kRoleTool;
    std::set<std::string, std::less<>> answered;
    if (next_is_tool) {
      for (const Content& c : msgs[i + 1].content) {
        if (const auto* res = c.get<provider::ToolResultBlock>()) answered.insert(res->call_id);
      }
    }
    std::vector<Content> made;
    for (const std::string& id : calls) {
      if (answered.contains(id)) continue;
      made.emplace_back(provider::ToolResultBlock{
          id, {provider::TextBlock{"tool call was aborted; no result recorded."}}, true});
    }
    if (made.empty()) continue;
    if (next_is_tool) {
      for (Content& c : made) msgs[i + 1].content.push_back(std::move(c));
    } else {
      // Takes the time of the calling message. The loop works with indices, so the reallocation an
      // insert may cause does no harm.
      msgs.insert(msgs.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                  Message{std::string(provider::kRoleTool), std::move(made), msgs[i].time, {}});
    }
  }
  return msgs;
}

// Joins the text blocks with newlines, passing over other content: "a", a tool call and "b" give
// "a\nb". Without text the result is empty, and OneTurn then skips its hook.
std::string ExtractText(const Message& m) {
  std::string out;
  for (const Content& c : m.content) {
    const auto* t = c.get<provider::TextBlock>();
    if (t == nullptr) continue;
    if (!out.empty()) out += "\n";
    out += t->text;
  }
  return out;
}

}  // namespace pellix::core
