#include "vuz_core/bundle.h"

#include "vuz_core/json_fields.h"

namespace talmo::vuz_core {

namespace json = base::json;

base::Result<std::string> MarshalBundle(const Bundle& b) { return json::Encode(b); }
base::Result<std::string> MarshalBundleIndent(const Bundle& b) { return json::Encode(b, "  "); }
base::Result<std::string> MarshalDecision(const PermissionDecision& d) { return json::Encode(d); }

base::Result<Bundle> DecodeBundle(std::string_view text) { return json::Decode<Bundle>(text); }
base::Result<PermissionDecision> DecodeDecision(std::string_view text) {
  return json::Decode<PermissionDecision>(text);
}

base::Result<Evidence> DecodeEvidence(std::string_view text) {
  // Each event's payload is taken verbatim from the text and left out of the parse, as in
  // DecodeEvent, so that the chain verifies over the bytes as written.
  std::vector<std::optional<std::string_view>> payloads;  // one per element of "events"
  std::vector<std::string_view> spans;
  if (auto raw = fields::RawMember(text, "events")) {
    if (auto elements = fields::RawElements(*raw)) {
      for (std::string_view element : *elements) {
        payloads.push_back(fields::RawMember(element, "payload"));
        if (payloads.back()) spans.push_back(*payloads.back());
      }
    }
  }
  auto e = spans.empty() ? json::Decode<Evidence>(text) : json::Decode<Evidence>(fields::NullSpans(text, spans));
  if (!e || payloads.size() != e->Events.size()) return e;
  for (size_t i = 0; i < payloads.size(); ++i) {
    e->Events[i].Payload = payloads[i] ? std::string(*payloads[i]) : std::string();
  }
  return e;
}

}  // namespace talmo::vuz_core
