// The session head read from the user's state: whatever decodes holds counts in range, encodes
// and decodes back to the same head, and compares with a session's files without fault; the
// comparison's missing and surplus counts are exactly what the files lack or hold past the head,
// the check before a commit refuses exactly what the comparison does not find matching (or a head
// found rewound), and the digest, lost-record and artifact checks refuse exactly what differs
// from the head. The list of submitted artifacts decodes only when it is whole lines of safe
// names and digests that fold to its anchor, and what decodes encodes back to a list that decodes
// the same. Input: the head's text, then (after a zero byte) a decisions file, then (after another)
// a submitted list.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "vuz_core/event_log.h"
#include "vuz_core/session_head.h"

namespace vuz = talmo::vuz_core;

namespace {

constexpr std::string_view kSession = "session_20250314T091502Z_cd05e44a";

// A chain of four events, hashed as a session's would be.
const std::vector<vuz::Event>& Chain() {
  static const std::vector<vuz::Event> chain = [] {
    std::vector<vuz::Event> events(4);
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

// The list against the anchor its own lines give (a random one almost never holds), and against
// anchors it does not match.
void CheckSubmittedList(std::string_view text) {
  vuz::SubmittedArtifacts anchor;
  anchor.Size = static_cast<int64_t>(text.size());
  for (std::string_view rest = text; !rest.empty();) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    anchor.Hash = vuz::FoldDecisionLine(anchor.Hash, line);
    ++anchor.Count;
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  auto list = vuz::DecodeSubmittedArtifacts(text, anchor);
  vuz::SubmittedArtifacts other = anchor;
  ++other.Count;
  TALMO_FUZZ_CHECK(!vuz::DecodeSubmittedArtifacts(text, other).has_value(), text);
  other = anchor;
  other.Hash += "x";
  TALMO_FUZZ_CHECK(text.empty() || !vuz::DecodeSubmittedArtifacts(text, other).has_value(), text);
  if (!list) return;
  TALMO_FUZZ_CHECK(static_cast<int64_t>(list->size()) == anchor.Count, text);
  vuz::SubmittedArtifacts again;
  std::string encoded;
  for (const vuz::HeadArtifact& a : *list) {
    TALMO_FUZZ_CHECK(vuz::CheckSubmittedArtifactName(a.Name).has_value(), text, a.Name);
    TALMO_FUZZ_CHECK(a.Hash.size() == 71 && a.Hash.starts_with("sha256:"), text, a.Hash);
    auto line = vuz::EncodeSubmittedArtifact(a);
    TALMO_FUZZ_CHECK(line.has_value() && line->ends_with('\n'), text);
    TALMO_FUZZ_CHECK(static_cast<int64_t>(line->size()) <= vuz::kMaxSubmittedLineBytes, *line);
    again.Hash = vuz::FoldDecisionLine(again.Hash, std::string_view(*line).substr(0, line->size() - 1));
    encoded += *line;
  }
  again.Count = anchor.Count;
  again.Size = static_cast<int64_t>(encoded.size());
  auto decoded = vuz::DecodeSubmittedArtifacts(encoded, again);
  TALMO_FUZZ_CHECK(decoded.has_value() && *decoded == *list, text, encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = talmo::fuzz::Text(data, size);
  const size_t zero = input.find('\0');
  const std::string_view text = input.substr(0, zero);
  std::string_view decisions = zero == std::string_view::npos ? std::string_view() : input.substr(zero + 1);
  std::string_view submittedText;
  if (const size_t second = decisions.find('\0'); second != std::string_view::npos) {
    submittedText = decisions.substr(second + 1);
    decisions = decisions.substr(0, second);
  }
  CheckSubmittedList(submittedText);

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
  // Past the head: every event but the announced one, when the files carry it.
  if (c.EventsMissing == 0 && !c.EventsReplaced) {
    TALMO_FUZZ_CHECK(c.EventsSurplus == held - recorded - (c.PendingEvent ? 1 : 0), text);
  } else {
    TALMO_FUZZ_CHECK(c.EventsSurplus == 0 && !c.PendingEvent, text);
  }
  TALMO_FUZZ_CHECK(!c.PendingDecision || c.PendingEvent, text);
  TALMO_FUZZ_CHECK(c.FirstSurplus.empty() == (c.EventsSurplus == 0 && c.DecisionsSurplus == 0), text);

  const std::filesystem::path project = "/fuzz/project";
  auto matched = vuz::RequireMatchesHead(*head, events, decisions, project);
  // An announced append the files do not hold whole is a lost record.
  TALMO_FUZZ_CHECK(c.PendingLost == (head->Pending && !(c.PendingEvent && (head->Pending->DecisionLineHash.empty() ||
                                                                            c.PendingDecision))),
                   text);
  TALMO_FUZZ_CHECK(matched.has_value() == (c.Matches() && !c.PendingLost && !head->Rewound), text,
                   matched ? "" : matched.error().Text());
  if (!matched) {
    const std::string said = matched.error().Text();
    TALMO_FUZZ_CHECK(said.find("it cannot be certified; to go on, abandon session") != std::string::npos, said);
    if (c.Extends() && !head->Rewound) TALMO_FUZZ_CHECK(said.find(c.FirstSurplus) != std::string::npos, said);
  }

  // The digests session start recorded, and the lost records: only the head's own digests pass,
  // and only while nothing was lost.
  const bool digests = !head->PolicyDigest.empty() && !head->RecordDigest.empty();
  auto own = vuz::RequireHeadDigests(*head, project, head->PolicyDigest, head->RecordDigest);
  TALMO_FUZZ_CHECK(own.has_value() == (digests && head->LostRecords == 0), text, own ? "" : own.error().Text());
  if (head->LostRecords > 0) {
    TALMO_FUZZ_CHECK(own.error().Text().find(" lost " + std::to_string(head->LostRecords) + " decision record(s)") !=
                         std::string::npos,
                     own.error().Text());
  }
  auto other = vuz::RequireHeadDigests(*head, project, head->PolicyDigest + "x", head->RecordDigest);
  TALMO_FUZZ_CHECK(!other.has_value(), text);

  // Artifacts: exactly the files the head lists pass; one it does not list, or another content,
  // is refused.
  std::vector<vuz::ArtifactRef> artifacts;
  for (const vuz::HeadArtifact& a : head->Artifacts) {
    vuz::ArtifactRef ref;
    ref.Name = a.Name;
    ref.Hash = a.Hash;
    artifacts.push_back(ref);
  }
  // The first entry of a name is the one that counts.
  bool unique = true;
  for (size_t i = 0; i < head->Artifacts.size() && unique; ++i) {
    for (size_t j = 0; j < i; ++j) unique = unique && head->Artifacts[j].Name != head->Artifacts[i].Name;
  }
  if (unique) TALMO_FUZZ_CHECK(vuz::RequireRecordedArtifacts(*head, project, head->Artifacts, artifacts).has_value(), text);
  vuz::ArtifactRef dropped;
  dropped.Name = "dropped-by-agent.json";
  dropped.Hash = "sha256:00";
  bool listed = false;
  for (const vuz::HeadArtifact& a : head->Artifacts) listed = listed || (a.Name == dropped.Name && a.Hash == dropped.Hash);
  if (!listed) {
    TALMO_FUZZ_CHECK(!vuz::RequireRecordedArtifacts(*head, project, head->Artifacts, {dropped}).has_value(), text);
  }
  return 0;
}
