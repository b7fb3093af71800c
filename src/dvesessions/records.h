// The records the VUZ session service exchanges: environments (workspaces bound to a project),
// sessions inside them, the nodes they run on, and the controller pairing of a session. All are
// decoded leniently (missing keys stay empty, unknown keys are ignored); times keep the zone they
// were sent with.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_mapping.h"
#include "base/time.h"

namespace talmo::dvesessions {

// A time as the service sends it; nullopt is the zero time ("0001-01-01T00:00:00Z").
using ServiceTime = std::optional<base::ZonedTime>;

struct Environment {
  std::string ID;
  std::string Name;
  std::string UserID;
  // "creating", "running", "stopped", "terminated" and "error" are acted upon; others are waited on.
  std::string Status;
  std::string ProjectID;
  std::map<std::string, base::json::Value> Config;  // "project_id" names the project
};

template <class IO>
void mapping(IO& io, Environment& e) {
  namespace json = base::json;
  io.record("Environment");
  io.member("id", e.ID);
  io.member("name", e.Name);
  io.member("user_id", e.UserID);
  io.member("status", e.Status);
  io.member("project_id", e.ProjectID, json::omit_empty);
  io.member("config", e.Config, json::null_when_empty);
}

struct Session {
  std::string ID;
  std::string EnvironmentID;
  std::string UserID;
  std::string Status;  // "active" and "idle" are the live states
  ServiceTime StartTime;
  ServiceTime LastActivity;
  ServiceTime ExpiresAt;
  std::string ConnectionType;
  std::map<std::string, std::string> ConnectionInfo;
  std::string WorkingDirectory;
};

template <class IO>
void mapping(IO& io, Session& s) {
  namespace json = base::json;
  io.record("Session");
  io.member("id", s.ID);
  io.member("environment_id", s.EnvironmentID);
  io.member("user_id", s.UserID);
  io.member("status", s.Status);
  io.member("start_time", s.StartTime, json::rfc3339);
  io.member("last_activity", s.LastActivity, json::rfc3339);
  io.member("expires_at", s.ExpiresAt, json::rfc3339);
  io.member("connection_type", s.ConnectionType);
  io.member("connection_info", s.ConnectionInfo, json::null_when_empty);
  io.member("working_directory", s.WorkingDirectory);
}

struct Node {
  std::string ID;
  std::string Name;
  std::string Status;
  std::string TEEType;
  std::string Location;
  std::vector<std::string> Capabilities;
  bool IsDemo = false;
  ServiceTime LastHeartbeat;
};

template <class IO>
void mapping(IO& io, Node& n) {
  namespace json = base::json;
  io.record("Node");
  io.member("id", n.ID);
  io.member("name", n.Name);
  io.member("status", n.Status);
  io.member("tee_type", n.TEEType);
  io.member("location", n.Location);
  io.member("capabilities", n.Capabilities, json::null_when_empty);
  io.member("is_demo", n.IsDemo);
  io.member("last_heartbeat", n.LastHeartbeat, json::rfc3339);
}

// What a controller application needs to join a session. PairingToken is a secret: it is shown
// to the user (the pairing payload) and never logged.
struct ChatPairing {
  std::string Version;
  std::string Type;
  std::string SessionID;
  std::string EnvironmentID;
  std::string UserID;
  std::string PairingToken;
  std::string Code;
  ServiceTime ExpiresAt;
  std::vector<std::string> Capabilities;
};

template <class IO>
void mapping(IO& io, ChatPairing& p) {
  namespace json = base::json;
  io.record("ChatPairing");
  io.member("version", p.Version);
  io.member("type", p.Type);
  io.member("session_id", p.SessionID);
  io.member("environment_id", p.EnvironmentID);
  io.member("user_id", p.UserID);
  io.member("pairing_token", p.PairingToken);
  io.member("code", p.Code);
  io.member("expires_at", p.ExpiresAt, json::rfc3339);
  // The controller reads this list; an empty one stays a list for it.
  io.member("capabilities", p.Capabilities);
}

// The bodies of the two creating requests, and the node listing's envelope.
struct EnvironmentConfig {
  std::string ProjectID;
};
template <class IO>
void mapping(IO& io, EnvironmentConfig& c) {
  io.record("EnvironmentConfig", base::json::write_only);
  io.member("project_id", c.ProjectID);
}

struct CreateEnvironmentRequest {
  std::string Name;
  std::string Type;
  EnvironmentConfig Config;
};
template <class IO>
void mapping(IO& io, CreateEnvironmentRequest& r) {
  io.record("CreateEnvironmentRequest", base::json::write_only);
  io.member("name", r.Name);
  io.member("type", r.Type);
  io.member("config", r.Config);
}

struct CreateSessionRequest {
  std::string EnvironmentID;
  std::string ConnectionType;
};
template <class IO>
void mapping(IO& io, CreateSessionRequest& r) {
  io.record("CreateSessionRequest", base::json::write_only);
  io.member("environment_id", r.EnvironmentID);
  io.member("connection_type", r.ConnectionType);
}

struct NodeList {
  std::vector<Node> Data;
};
template <class IO>
void mapping(IO& io, NodeList& l) {
  io.record("NodeList", base::json::read_only);
  io.member("data", l.Data);
}

}  // namespace talmo::dvesessions
