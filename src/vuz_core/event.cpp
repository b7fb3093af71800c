#include "vuz_core/event.h"

#include "base/json_decode.h"
#include "vuz_core/json_fields.h"

namespace talmo::vuz_core {

namespace {

template <typename E>
void WriteEventFields(base::json::Writer& w, const E& e) {
  w.Key("index").Int(e.Index);
  w.Member("timestamp", e.Timestamp);
  w.Member("type", e.Type);
  if (!e.Payload.empty()) w.Key("payload").Raw(e.Payload);
  w.MemberIfNotEmpty("prev_hash", e.PrevHash);
}

// Every member but the payload, which each caller takes in its own way.
base::Result<void> DecodeLinkFields(const base::json::Value& v, Event& out) {
  using base::json::DecodeField;
  TALMO_TRY(base::json::RequireObject(v, "Event"));
  TALMO_TRY(DecodeField(v, "index", out.Index));
  TALMO_TRY(DecodeField(v, "timestamp", out.Timestamp));
  TALMO_TRY(DecodeField(v, "type", out.Type));
  TALMO_TRY(DecodeField(v, "prev_hash", out.PrevHash));
  TALMO_TRY(DecodeField(v, "hash", out.Hash));
  return {};
}

}  // namespace

void to_json(base::json::Writer& w, const EventCanonical& e) {
  w.BeginObject();
  WriteEventFields(w, e);
  w.EndObject();
}

void to_json(base::json::Writer& w, const Event& e) {
  w.BeginObject();
  WriteEventFields(w, e);
  w.MemberIfNotEmpty("hash", e.Hash);
  w.EndObject();
}

base::Result<std::string> MarshalEvent(const Event& e) {
  base::json::Writer w;
  to_json(w, e);
  return std::move(w).Finish();
}

base::Result<void> DecodeJSON(const base::json::Value& v, Event& out) {
  TALMO_TRY(DecodeLinkFields(v, out));
  if (const auto* p = base::json::FindMember(v, "payload")) out.Payload = base::json::Marshal(*p);
  return {};
}

base::Result<Event> DecodeEvent(std::string_view text) {
  // The payload keeps the bytes that stand in the text (hashes cover them) and is never parsed
  // into values, so every payload that could be written can be read back.
  auto raw = fields::RawMember(text, "payload");
  std::string rest;
  if (raw) rest = fields::NullSpans(text, {*raw});
  auto v = base::json::Parse(raw ? std::string_view(rest) : text);
  if (!v) return base::Fail(v.error());
  Event e;
  TALMO_TRY(DecodeLinkFields(*v, e));
  if (raw) e.Payload = std::string(*raw);
  return e;
}

}  // namespace talmo::vuz_core
