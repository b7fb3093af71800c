// A cached row of the project's server-side VUZ sessions, kept in the event database so the
// shell can show the list at once and across restarts.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_mapping.h"

namespace talmo::uievents {

inline constexpr std::string_view kSessionSchemaVersion = "talmo.ui-session.v1";

struct Session {
  std::string schema_version;
  std::string id;
  std::string name;
  std::string environment_id;
  std::string project_id;
  std::string user_id;
  std::string status;  // "active", "idle", "inactive" or what the server reported
  std::string connection_type;
  std::map<std::string, std::string> connection_info;
  std::string vuz_node_id;
  bool is_demo = false;
  std::string cwd;
  std::string started_at;
  std::string last_activity;
  std::string expires_at;
  std::string updated_at;  // UTC, RFC 3339 with up to nine fractional digits

  // Live rows are the ones a synchronisation may mark inactive.
  bool Live() const { return status == "active" || status == "idle" || status.empty(); }
};

template <class IO>
void mapping(IO& io, Session& s) {
  namespace json = base::json;
  io.record("session");
  io.member("schema_version", s.schema_version);
  io.member("id", s.id);
  io.member("name", s.name);
  io.member("environment_id", s.environment_id);
  io.member("project_id", s.project_id);
  io.member("user_id", s.user_id);
  io.member("status", s.status);
  io.member("connection_type", s.connection_type);
  io.member("connection_info", s.connection_info, json::omit_empty);
  io.member("vuz_node_id", s.vuz_node_id, json::omit_empty);
  io.member("is_demo", s.is_demo, json::omit_empty);
  io.member("cwd", s.cwd);
  io.member("started_at", s.started_at);
  io.member("last_activity", s.last_activity, json::omit_empty);
  io.member("expires_at", s.expires_at, json::omit_empty);
  io.member("updated_at", s.updated_at);
}

std::string EncodeSession(const Session& s);
base::Result<Session> DecodeSession(std::string_view json);

}  // namespace talmo::uievents
