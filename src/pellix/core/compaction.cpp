// Compaction: the older part of the transcript is summarised by the same model and replaced by
// one user message holding the summary; the most recent messages stay as they are.
#include "pellix/core/agent.h"

namespace pellix::core {

using provider::Content;
using provider::Message;

namespace {

// Sent after the serialised conversation in the same user message. The reply takes the place of
// the messages it covers, so whatever these sections leave out is gone from the transcript.
constexpr std::string_view kCompactionInstruction =
    "The messages above are a conversation to summarize. Create a structured context checkpoint summary that another LLM will use to continue the work.\n"
    "\n"
    "Use this EXACT format:\n"
    "\n"
    "## Goal\n"
    "[What is the user trying to accomplish? Can be several goals if the session covered different tasks.]\n"
    "\n"
    "## Constraints & Preferences\n"
    "- [Constraints, preferences or requirements the user stated]\n"
    "- [Or \"(none)\" if none were stated]\n"
    "\n"
    "## Progress\n"
    "### Done\n"
    "- [x] [Completed tasks and changes]\n"
    "\n"
    "### In Progress\n"
    "- [ ] [Current work]\n"
    "\n"
    "### Blocked\n"
    "- [Issues that are blocking progress, if any]\n"
    "\n"
    "## Key Decisions\n"
    "- **[Decision]**: [Brief rationale]\n"
    "\n"
    "## Next Steps\n"
    "1. [Ordered list of what should happen next]\n"
    "\n"
    "## Critical Context\n"
    "- [Any data, examples or references needed to continue]\n"
    "- [Or \"(none)\" if not applicable]\n"
    "\n"
    "Keep each section concise. Preserve exact file paths, function names, and error messages.";

// Returns a view into the argument's storage, which must outlive it; blank input gives an empty
// view.
std::string_view TrimSpace(std::string_view s) {
  auto sp = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string_view CompactionInstruction() { return kCompactionInstruction; }

// Flattens the messages in order, each under a header for its role: a user text `hi` becomes
// `\n--- user ---\nhi\n`. A message with another role gets no header, so its blocks run on under
// the previous one.
std::string SerializeTranscript(const std::vector<Message>& msgs) {
  std::string out;
  for (const Message& m : msgs) {
    if (m.role == provider::kRoleUser) {
      out += "\n--- user ---\n";
    } else if (m.role == provider::kRoleAssistant) {
      out += "\n--- assistant ---\n";
    } else if (m.role == provider::kRoleTool) {
      out += "\n--- tool ---\n";
    }
    for (const Content& c : m.content) {
      if (const auto* t = c.get<provider::TextBlock>()) {
        out += t->text;
        out += '\n';
      } else if (const auto* im = c.get<provider::ImageBlock>()) {
        // Only the type and size go in; the image bytes would swell the prompt without being
        // readable as text.
        out += "[image: " + im->mime_type + ", " + std::to_string(im->data.size()) + " bytes]\n";
      } else if (const auto* call = c.get<provider::ToolCallBlock>()) {
        out += "[tool_call " + call->name + " " + call->arguments + "]\n";
      } else if (const auto* res = c.get<provider::ToolResultBlock>()) {
        for (const Content& inner : res->content) {
          if (const auto* it = inner.get<provider::TextBlock>()) {
            out += "[tool_result] ";
            out += it->text;
            out += '\n';
          }
        }
      }
    }
  }
  return out;
}

// Copies the transcript under the lock, streams a summary with the lock released, then swaps the
// new list in if the revision has not moved. Every failure returns before the swap, so the old
// transcript stays whole.
base::Result<std::string> Agent::Compact(const base::Context& ctx, int keep_tail,
                                         const std::function<void(const std::string&)>& on_delta) {
  std::vector<Message> msgs;
  uint64_t rev_at_copy = 0;
  {
    // Transcript and revision must be read under one lock, or a change between the two reads would
    // go unnoticed at the swap.
    std::lock_guard lk(mu_);
    msgs = messages_;
    rev_at_copy = rev_;
  }
  if (msgs.empty()) return base::Fail("nothing to compact");
  const size_t n = msgs.size();
  // Clamped to 0..n so the iterator arithmetic below stays in range. With 10 messages, -1 keeps
  // none, 4 keeps 4 and summarises 6, and 50 becomes 10, which the next line refuses.
  const size_t keep = keep_tail < 0 ? 0 : std::min(static_cast<size_t>(keep_tail), n);
  if (keep == n) return base::Fail("nothing to compact: keep-tail covers the whole transcript");

  std::vector<Message> older(msgs.begin(), msgs.end() - static_cast<std::ptrdiff_t>(keep));
  std::vector<Message> tail(msgs.end() - static_cast<std::ptrdiff_t>(keep), msgs.end());
  const std::string serialized = SerializeTranscript(older);

  provider::Request req;
  req.model = model;
  req.temperature = temperature;
  Message prompt{std::string(provider::kRoleUser), {}, TimeNow(), {}};
  prompt.content.emplace_back(provider::TextBlock{
      "<conversation>\n" + serialized + "\n</conversation>\n\n" + std::string(kCompactionInstruction)});
  req.messages.push_back(std::move(prompt));

  auto queue = client->Stream(ctx, req);
  if (!queue) return std::unexpected(queue.error());
  std::string summary;
  while (std::optional<provider::Event> ev = (*queue)->Receive()) {
    if (auto* d = std::get_if<provider::EventTextDelta>(&*ev)) {
      summary += d->delta;
      // The callback gets raw, untrimmed pieces, and the call can still fail after some were
      // delivered.
      if (on_delta) on_delta(d->delta);
    } else if (auto* done = std::get_if<provider::EventDone>(&*ev); done != nullptr && done->err) {
      // The stream is done; draining the rest lets its producer finish.
      while ((*queue)->Receive()) {
      }
      return std::unexpected(*done->err);
    }
  }
  // A reply of nothing but whitespace counts as empty; swapping it in would trade the history for
  // nothing.
  std::string trimmed(TrimSpace(summary));
  if (trimmed.empty()) return base::Fail("empty summary from model");

  Message summary_msg{std::string(provider::kRoleUser), {}, TimeNow(), {}};
  summary_msg.content.emplace_back(provider::TextBlock{"## Context Summary (compacted)\n\n" + trimmed});
  summary_msg.meta["compaction"] = "true";
  // An estimate at four bytes a token, over the summarised part only: 8000 serialised bytes give
  // `2000`.
  summary_msg.meta["tokens_before"] = std::to_string(serialized.size() / 4);

  std::vector<Message> next;
  next.reserve(keep + 1);
  next.push_back(std::move(summary_msg));
  // The cut can fall between a tool call and its result, leaving a result in the tail whose call
  // survives only in the summary, so the tail goes through the repair before it follows the
  // summary.
  for (Message& m : provider::RepairOrphanedToolResults(tail)) next.push_back(std::move(m));
  std::vector<Message> copy;
  {
    std::lock_guard lk(mu_);
    // A message appended meanwhile would be lost by the replacement; refuse instead.
    if (rev_ != rev_at_copy) return base::Fail("compact: transcript changed while summarising");
    messages_ = std::move(next);
    ++rev_;
    // Copied so the callback can run after the lock is released; `mu_` is not recursive, and a
    // callback that needed it would deadlock.
    copy = messages_;
  }
  if (on_transcript_compacted) on_transcript_compacted(copy);
  return trimmed;
}

}  // namespace pellix::core
