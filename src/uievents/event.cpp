#include "uievents/event.h"

#include "uievents/json_fields.h"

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

base::Result<File> DecodeFile(const JsonValue& v) {
  TALMO_TRY(ExpectObject(v, "file entry"));
  File f;
  if (v.is_null()) return f;
  TALMO_TRY(ReadString(v, "name", &f.name));
  TALMO_TRY(ReadString(v, "path", &f.path));
  TALMO_TRY(ReadInt(v, "size", &f.size));
  return f;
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

base::Result<Event> DecodeEvent(std::string_view json) {
  auto parsed = base::json::Parse(json);
  if (!parsed) return std::unexpected(parsed.error());
  const JsonValue& v = *parsed;
  TALMO_TRY(ExpectObject(v, "event"));
  Event ev;
  if (v.is_null()) return ev;
  TALMO_TRY(ReadString(v, "schema_version", &ev.schema_version));
  TALMO_TRY(ReadString(v, "id", &ev.id));
  TALMO_TRY(ReadString(v, "kind", &ev.kind));
  TALMO_TRY(ReadString(v, "title", &ev.title));
  TALMO_TRY(ReadString(v, "detail", &ev.detail));
  TALMO_TRY(ReadString(v, "occurred_at", &ev.occurred_at));
  TALMO_TRY(ReadInt(v, "workspace", &ev.workspace));
  TALMO_TRY(ReadInt(v, "slot", &ev.slot));
  if (const JsonValue* m = base::json::FindMember(v, "metadata"); m != nullptr && !m->is_null()) {
    if (!m->is_object()) return base::Fail("json: cannot decode " + std::string(m->type_name()) +
                                               " into field metadata of type object",
                                           base::ErrorKind::kInvalid);
    ev.metadata = *m;
  }
  if (const JsonValue* files = base::json::FindMember(v, "files"); files != nullptr && !files->is_null()) {
    if (!files->is_array()) return base::Fail("json: cannot decode " + std::string(files->type_name()) +
                                                  " into field files of type array",
                                              base::ErrorKind::kInvalid);
    for (const JsonValue& f : *files) {
      auto file = DecodeFile(f);
      if (!file) return std::unexpected(file.error());
      ev.files.push_back(std::move(*file));
    }
  }
  TALMO_TRY(ReadString(v, "status", &ev.status));
  TALMO_TRY(ReadString(v, "committed_at", &ev.committed_at));
  return ev;
}

}  // namespace talmo::uievents
