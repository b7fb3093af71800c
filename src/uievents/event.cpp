#include "uievents/event.h"

#include "base/json_decode.h"

namespace talmo::uievents {

namespace {

void WriteEvent(base::json::Writer& w, const Event& ev) {
  w.BeginObject();
  w.Member("schema_version", ev.schema_version);
  w.Member("id", ev.id);
  w.Member("kind", ev.kind);
  w.Member("title", ev.title);
  w.MemberIfNotEmpty("detail", ev.detail);
  w.Member("occurred_at", ev.occurred_at);
  if (ev.workspace != 0) w.Key("workspace").Int(ev.workspace);
  if (ev.slot != 0) w.Key("slot").Int(ev.slot);
  if (ev.metadata.is_object() && !ev.metadata.empty()) w.Key("metadata").SortedValue(ev.metadata);
  w.Key("files").BeginArray();
  for (const File& f : ev.files) {
    w.BeginObject();
    w.Member("name", f.name);
    w.Member("path", f.path);
    w.Key("size").Int(f.size);
    w.EndObject();
  }
  w.EndArray();
  w.MemberIfNotEmpty("status", ev.status);
  w.MemberIfNotEmpty("committed_at", ev.committed_at);
  w.EndObject();
}

}  // namespace

std::string EncodeEvent(const Event& ev) {
  base::json::Writer w;
  WriteEvent(w, ev);
  return w.str();
}

std::string EncodeEventIndented(const Event& ev) {
  base::json::Writer w("  ");
  WriteEvent(w, ev);
  return w.str();
}

base::Result<void> DecodeJSON(const base::json::Value& v, File& out) {
  TALMO_TRY(base::json::RequireObject(v, "file entry"));
  if (v.is_null()) return {};
  TALMO_TRY(base::json::DecodeField(v, "name", out.name));
  TALMO_TRY(base::json::DecodeField(v, "path", out.path));
  TALMO_TRY(base::json::DecodeField(v, "size", out.size));
  return {};
}

base::Result<Event> DecodeEvent(std::string_view json) {
  using base::json::DecodeField;
  auto parsed = base::json::Parse(json);
  if (!parsed) return std::unexpected(parsed.error());
  const base::json::Value& v = *parsed;
  TALMO_TRY(base::json::RequireObject(v, "event"));
  Event ev;
  if (v.is_null()) return ev;
  TALMO_TRY(DecodeField(v, "schema_version", ev.schema_version));
  TALMO_TRY(DecodeField(v, "id", ev.id));
  TALMO_TRY(DecodeField(v, "kind", ev.kind));
  TALMO_TRY(DecodeField(v, "title", ev.title));
  TALMO_TRY(DecodeField(v, "detail", ev.detail));
  TALMO_TRY(DecodeField(v, "occurred_at", ev.occurred_at));
  TALMO_TRY(DecodeField(v, "workspace", ev.workspace));
  TALMO_TRY(DecodeField(v, "slot", ev.slot));
  // Kept as parsed rather than decoded untyped, so large integers survive a rewrite byte for byte.
  if (const base::json::Value* m = base::json::FindMember(v, "metadata"); m != nullptr && !m->is_null()) {
    if (!m->is_object()) {
      return base::Fail(base::Wrap("field \"metadata\"", base::json::KindError(*m, "map")));
    }
    ev.metadata = *m;
  }
  TALMO_TRY(DecodeField(v, "files", ev.files));
  TALMO_TRY(DecodeField(v, "status", ev.status));
  TALMO_TRY(DecodeField(v, "committed_at", ev.committed_at));
  return ev;
}

}  // namespace talmo::uievents
