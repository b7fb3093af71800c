#include "vuz_core/event.h"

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

base::Result<Event> DecodeFields(const base::json::Value& v) {
  TALMO_TRY(fields::RequireObject(v, "Event"));
  Event e;
  if (v.is_null()) return e;
  TALMO_TRY(fields::Int(v, "Event", "index", e.Index));
  TALMO_TRY(fields::String(v, "Event", "timestamp", e.Timestamp));
  TALMO_TRY(fields::String(v, "Event", "type", e.Type));
  TALMO_TRY(fields::String(v, "Event", "prev_hash", e.PrevHash));
  TALMO_TRY(fields::String(v, "Event", "hash", e.Hash));
  return e;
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

base::Result<Event> DecodeEvent(std::string_view text) {
  auto v = base::json::Parse(text);
  if (!v) return base::Fail(v.error());
  auto e = DecodeFields(*v);
  if (!e) return e;
  if (auto raw = fields::RawMember(text, "payload")) e->Payload = std::string(*raw);
  return e;
}

base::Result<Event> DecodeEventValue(const base::json::Value& v) {
  auto e = DecodeFields(v);
  if (!e) return e;
  if (const auto* p = base::json::FindMember(v, "payload")) e->Payload = base::json::Marshal(*p);
  return e;
}

}  // namespace talmo::vuz_core
