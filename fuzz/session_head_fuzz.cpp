// The session head read from the user's state: whatever decodes holds counts in range, encodes
// and decodes back to the same head, and compares with a session's files without fault; the
// comparison's missing counts are exactly what the files lack. Input: the head's text, then
// (after a zero byte) a decisions file.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "vuz_core/event_log.h"
#include "vuz_core/session_head.h"

namespace vuz = talmo::vuz_core;

namespace {

constexpr std::string_view kSession = "session_20250314T091502Z_cd05e44a";

// A chain of three events, hashed as a session's would be.
const std::vector<vuz::Event>& Chain() {
  static const std::vector<vuz::Event> chain = [] {
    std::vector<vuz::Event> events(3);
    for (size_t i = 0; i < events.size(); ++i) {
      events[i].Index = static_cast<int64_t>(i);
      events[i].Timestamp = "2025-03-14T09:15:02Z";
      events[i].Type = "tool.run";
      events[i].Payload = "{}";
    }
    if (!vuz::BuildEventLog(events)) std::abort();
    return events;
  }();
  return chain;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = talmo::fuzz::Text(data, size);
  const size_t zero = input.find('\0');
  const std::string_view text = input.substr(0, zero);
  const std::string_view decisions = zero == std::string_view::npos ? std::string_view() : input.substr(zero + 1);

  auto head = vuz::DecodeSessionHead(text, kSession);
  if (!head) return 0;
  TALMO_FUZZ_CHECK(head->EventIndex >= -1 && head->EventIndex <= vuz::kMaxHeadCount, text);
  TALMO_FUZZ_CHECK(head->DecisionCount >= 0 && head->DecisionCount <= vuz::kMaxHeadCount, text);

  auto encoded = vuz::EncodeSessionHead(*head);
  TALMO_FUZZ_CHECK(encoded.has_value(), text, encoded ? "" : encoded.error().Text());
  auto again = vuz::DecodeSessionHead(*encoded, kSession);
  TALMO_FUZZ_CHECK(again.has_value(), *encoded, again ? "" : again.error().Text());
  TALMO_FUZZ_CHECK(*again == *head, text, *encoded);

  const auto& events = Chain();
  const vuz::HeadComparison c = vuz::CompareWithHead(*head, events, decisions);
  const int64_t recorded = head->EventIndex + 1;
  const auto held = static_cast<int64_t>(events.size());
  TALMO_FUZZ_CHECK(c.EventsMissing == (recorded > held ? recorded - held : 0), text);
  const int64_t counted = std::max(head->DecisionCount, head->Rewriting ? head->Rewriting->DecisionCount : 0);
  TALMO_FUZZ_CHECK(c.DecisionsMissing >= 0 && c.DecisionsMissing <= counted, text);
  if (c.EventsMissing > 0) TALMO_FUZZ_CHECK(!c.EventsReplaced, text);
  (void)vuz::RequireExtendsHead(*head, events, decisions);
  return 0;
}
