#include "vuz_core/event.h"

#include "vuz_core/json_fields.h"

namespace talmo::vuz_core {

base::Result<std::string> MarshalEvent(const Event& e) { return base::json::Encode(e); }

base::Result<Event> DecodeEvent(std::string_view text) {
  // The payload keeps the bytes that stand in the text (hashes cover them) and is never parsed
  // into values, so every payload that could be written can be read back.
  auto raw = fields::RawMember(text, "payload");
  std::string rest;
  if (raw) rest = fields::NullSpans(text, {*raw});
  auto e = base::json::Decode<Event>(raw ? std::string_view(rest) : text);
  if (e && raw) e->Payload = std::string(*raw);
  return e;
}

}  // namespace talmo::vuz_core
