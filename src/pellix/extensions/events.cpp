// Events sent to the extensions that watch the agent, and the intercept passes that ask the
// guards before a tool call, a turn and an assistant message.
#include <fmt/format.h>

#include "base/json.h"
#include "pellix/extensions/manager.h"

namespace pellix::extensions {

namespace json = talmo::base::json;
using talmo::base::Context;

namespace {

// Numbers compare as doubles: 1 and 1.0 are the same argument.
void NumbersAsDoubles(json::Value& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    v = v.get<double>();
  } else if (v.is_array() || v.is_object()) {
    // The loop variable is a reference, so nested values are converted in place.
    for (auto& item : v) NumbersAsDoubles(item);
  }
}

// Flattens the optional arguments: an absent value becomes "", which readers take as no change.
InterceptResult FromAnswer(const extproto::EventInterceptResponseFromExt& a) {
  return InterceptResult{a.Block, a.Reason, a.ModifiedArgs.value_or(""), a.ReplaceText};
}

}  // namespace

// Equal bytes match even if they are not JSON. Otherwise both sides must parse, and their sorted
// serialised forms are compared, so {"a":1} equals { "a": 1.0 }.
bool JSONEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  auto va = json::Parse(a), vb = json::Parse(b);
  if (!va || !vb) return false;
  NumbersAsDoubles(*va);
  NumbersAsDoubles(*vb);
  return json::MarshalSorted(*va) == json::MarshalSorted(*vb);
}

// Collects the subscribers under the locks and posts after releasing them. The shared pointers
// keep an extension alive if it leaves the table meanwhile.
void Manager::EmitEvent(extproto::EventFromHost event) {
  std::vector<std::shared_ptr<Extension>> subs;
  {
    std::shared_lock l(mu_);
    for (const auto& [_, e] : ext_) {
      // The manager's mu_ is taken before an extension's mu_; keep this order wherever both are
      // needed.
      std::lock_guard el(e->mu_);
      if (e->event_subs_.contains(event.Event)) subs.push_back(e);
    }
  }
  if (subs.empty()) return;
  event.Type = "event";
  auto line = extproto::Encode(event);
  if (!line) return;
  // Each extension's writer keeps its events in the order they were emitted.
  for (const auto& e : subs) e->PostEvent(*line, event.Event);
}

// Returns guards in table order, which is by name, so the order in which they are asked is stable.
std::vector<std::shared_ptr<Extension>> Manager::InterceptSubsFor(const std::string& event) {
  std::shared_lock l(mu_);
  std::vector<std::shared_ptr<Extension>> out;
  for (const auto& [_, e] : ext_) {
    std::lock_guard el(e->mu_);
    if (e->intercept_subs_.contains(event)) out.push_back(e);
  }
  return out;
}

// Asks one guard and waits for its answer. A failed encode or write, a timeout or a cancellation
// yields a default answer, so a guard that cannot answer does not stop the agent.
extproto::EventInterceptResponseFromExt Manager::AskIntercept(const Context& ctx, Extension& e,
                                                              extproto::EventInterceptFromHost question) {
  question.Type = "event_intercept";
  // The reply carries this ID, by which Deliver finds the waiting exchange.
  question.ID = extproto::NewCorrelationID();
  auto line = extproto::Encode(question);
  if (!line) return {};
  auto x = Exchange(ctx, e, e.pending_intercept_, question.ID, std::move(*line), options_.InterceptTimeout);
  switch (x.status) {
    case ExchangeStatus::kOk:
      return std::move(*x.reply);
    case ExchangeStatus::kWriteFailed:
      e.Log(fmt::format("[pellix] intercept write failed: {}\n", x.err.Text()));
      break;
    case ExchangeStatus::kTimedOut:
      e.Log(fmt::format("[pellix] intercept {} timed out; allowing\n", question.Event));
      break;
    case ExchangeStatus::kCancelled:
      break;
  }
  return {};
}

// Chains the guards: each sees the arguments as the previous ones left them. With {"n":1}, if the
// first guard answers {"n":2}, the second is asked about {"n":2}. The first block ends the chain.
InterceptResult Manager::InterceptToolCall(const Context& ctx, const std::string& id, const std::string& name,
                                           const std::string& args) {
  auto subs = InterceptSubsFor("tool_call");
  if (subs.empty()) return {};
  std::string current = args;
  for (const auto& e : subs) {
    extproto::EventInterceptFromHost q;
    q.Event = "tool_call";
    q.ToolID = id;
    q.ToolName = name;
    if (!current.empty()) q.ToolArgs = current;
    auto a = AskIntercept(ctx, *e, std::move(q));
    if (a.Block) return FromAnswer(a);
    // A replacement that is empty or not valid JSON is ignored and the current arguments stay.
    if (a.ModifiedArgs && !a.ModifiedArgs->empty() && json::Valid(*a.ModifiedArgs)) current = *a.ModifiedArgs;
  }
  InterceptResult r;
  // Compared with the original, so guards that undo each other's changes report no modification.
  if (!JSONEqual(current, args)) r.ModifiedArgs = current;
  return r;
}

// A turn has nothing to rewrite, so this only looks for the first guard that blocks.
InterceptResult Manager::InterceptTurnStart(const Context& ctx, int64_t step) {
  for (const auto& e : InterceptSubsFor("turn_start")) {
    extproto::EventInterceptFromHost q;
    q.Event = "turn_start";
    q.Step = step;
    auto a = AskIntercept(ctx, *e, std::move(q));
    if (a.Block) return FromAnswer(a);
  }
  return {};
}

// Works like the tool call chain, with the text passed from guard to guard.
InterceptResult Manager::InterceptAssistantMessage(const Context& ctx, const std::string& text) {
  auto subs = InterceptSubsFor("assistant_message");
  if (subs.empty()) return {};
  std::string current = text;
  for (const auto& e : subs) {
    extproto::EventInterceptFromHost q;
    q.Event = "assistant_message";
    q.Text = current;
    auto a = AskIntercept(ctx, *e, std::move(q));
    if (a.Block) return FromAnswer(a);
    // An empty replacement leaves the text: no guard can replace a message by nothing.
    if (!a.ReplaceText.empty()) current = a.ReplaceText;
  }
  InterceptResult r;
  if (current != text) r.ReplaceText = current;
  return r;
}

}  // namespace pellix::extensions
