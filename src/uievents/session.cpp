#include "uievents/session.h"

#include "base/json.h"
#include "base/json_decode.h"

namespace talmo::uievents {

std::string EncodeSession(const Session& s) {
  base::json::Writer w;
  w.BeginObject();
  w.Member("schema_version", s.schema_version);
  w.Member("id", s.id);
  w.Member("name", s.name);
  w.Member("environment_id", s.environment_id);
  w.Member("project_id", s.project_id);
  w.Member("user_id", s.user_id);
  w.Member("status", s.status);
  w.Member("connection_type", s.connection_type);
  w.StringMapIfNotEmpty("connection_info", s.connection_info);
  w.MemberIfNotEmpty("vuz_node_id", s.vuz_node_id);
  if (s.is_demo) w.Key("is_demo").Bool(true);
  w.Member("cwd", s.cwd);
  w.Member("started_at", s.started_at);
  w.MemberIfNotEmpty("last_activity", s.last_activity);
  w.MemberIfNotEmpty("expires_at", s.expires_at);
  w.Member("updated_at", s.updated_at);
  w.EndObject();
  return w.str();
}

base::Result<Session> DecodeSession(std::string_view json) {
  using base::json::DecodeField;
  auto parsed = base::json::Parse(json);
  if (!parsed) return std::unexpected(parsed.error());
  const base::json::Value& v = *parsed;
  TALMO_TRY(base::json::RequireObject(v, "session"));
  Session s;
  if (v.is_null()) return s;
  TALMO_TRY(DecodeField(v, "schema_version", s.schema_version));
  TALMO_TRY(DecodeField(v, "id", s.id));
  TALMO_TRY(DecodeField(v, "name", s.name));
  TALMO_TRY(DecodeField(v, "environment_id", s.environment_id));
  TALMO_TRY(DecodeField(v, "project_id", s.project_id));
  TALMO_TRY(DecodeField(v, "user_id", s.user_id));
  TALMO_TRY(DecodeField(v, "status", s.status));
  TALMO_TRY(DecodeField(v, "connection_type", s.connection_type));
  TALMO_TRY(DecodeField(v, "connection_info", s.connection_info));
  TALMO_TRY(DecodeField(v, "vuz_node_id", s.vuz_node_id));
  TALMO_TRY(DecodeField(v, "is_demo", s.is_demo));
  TALMO_TRY(DecodeField(v, "cwd", s.cwd));
  TALMO_TRY(DecodeField(v, "started_at", s.started_at));
  TALMO_TRY(DecodeField(v, "last_activity", s.last_activity));
  TALMO_TRY(DecodeField(v, "expires_at", s.expires_at));
  TALMO_TRY(DecodeField(v, "updated_at", s.updated_at));
  return s;
}

}  // namespace talmo::uievents
