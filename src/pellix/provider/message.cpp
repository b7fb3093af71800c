/*
 * Adds up usage and cost, maps reasoning-level words to the values model families take, and cleans
 * transcripts of orphaned tool results. The budget and effort functions all pass through
 * NormalizeReasoning, so a new spelling of a level belongs there.
 */
#include "pellix/provider/message.h"

#include <algorithm>
#include <set>

#include "base/text.h"

namespace pellix::provider {

Usage Usage::Add(const Usage& o) const {
  return Usage{input_tokens + o.input_tokens, output_tokens + o.output_tokens,
               cache_read_tokens + o.cache_read_tokens, cache_write_tokens + o.cache_write_tokens,
               cost_usd + o.cost_usd};
}

// Reads the token counts only, not cost_usd: 200000 input tokens at a price of 3 add 0.60.
double ComputeCost(const Usage& u, const Prices& p) {
  return static_cast<double>(u.input_tokens) * p.input / 1e6 +
         static_cast<double>(u.output_tokens) * p.output / 1e6 +
         static_cast<double>(u.cache_read_tokens) * p.cache_read / 1e6 +
         static_cast<double>(u.cache_write_tokens) * p.cache_write / 1e6;
}

namespace {
std::string_view TrimSpace(std::string_view s) {
  auto sp = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}
}  // namespace

// Trims and lowercases first, so " Med " becomes "medium". An empty result means reasoning is off.
std::string NormalizeReasoning(std::string_view level) {
  std::string w = talmo::base::text::ToLower(TrimSpace(level));
  if (w.empty() || w == "none" || w == "no" || w == "off" || w == "false" || w == "disabled")
    return "";
  if (w == "min" || w == "minimal" || w == "minimum") return "minimum";
  if (w == "med" || w == "medium") return "medium";
  if (w == "hi" || w == "high") return "high";
  if (w == "xhigh" || w == "maximum") return "xhigh";
  return w;  // "low", "max" and unknown words stay as they are
}

int64_t ReasoningBudget(std::string_view level) {
  std::string n = NormalizeReasoning(level);
  if (n == "minimum") return 1024;
  if (n == "low") return 2048;
  if (n == "medium") return 8192;
  if (n == "high") return 16384;
  if (n == "xhigh" || n == "max") return 32768;
  return 0;
}

// Unlike NormalizeReasoning, an unknown word gives an empty string here.
std::string AnthropicAdaptiveEffort(std::string_view level) {
  std::string n = NormalizeReasoning(level);
  if (n == "minimum" || n == "low") return "low";
  if (n == "medium" || n == "high" || n == "xhigh" || n == "max") return n;
  return "";
}

std::string OpenAICompatAnthropicEffort(std::string_view level) {
  return AnthropicAdaptiveEffort(level);
}

std::string OpenAICodexReasoningEffort(std::string_view level, std::string_view model) {
  std::string n = NormalizeReasoning(level);
  if (n == "max") return talmo::base::text::ToLower(model).starts_with("gpt-5.6-") ? "max" : "xhigh";
  // Normalising n a second time is harmless, since normalised words map to themselves.
  return AnthropicAdaptiveEffort(n);
}

std::vector<Message> RepairOrphanedToolResults(const std::vector<Message>& msgs) {
  // All call ids are gathered before anything is filtered, so a result is kept even if its call
  // comes later in the list.
  std::set<std::string, std::less<>> ids;
  for (const Message& m : msgs) {
    for (const Content& c : m.content) {
      if (const auto* call = c.get<ToolCallBlock>()) ids.insert(call->id);
    }
  }
  std::vector<Message> out;
  out.reserve(msgs.size());
  for (const Message& m : msgs) {
    // The copy brings role, time and meta along. Clearing its content drops only this copy's hold
    // on the shared blocks, so the input stays intact.
    Message kept = m;
    kept.content.clear();
    for (const Content& c : m.content) {
      const auto* res = c.get<ToolResultBlock>();
      if (res != nullptr && !ids.contains(res->call_id)) continue;
      kept.content.push_back(c);
    }
    // A message that was already empty on arrival is dropped here too.
    if (!kept.content.empty()) out.push_back(std::move(kept));
  }
  return out;
}

}  // namespace pellix::provider
