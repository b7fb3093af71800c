// The records the VUZ session service exchanges: environments (workspaces bound to a project),
// sessions inside them, the nodes they run on, and the controller pairing of a session. All are
// decoded leniently (missing keys stay empty, unknown keys are ignored) and written back with
// every member in record order.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace talmo::dvesessions {

// A time as the service sends it, with its zone offset; nullopt is the zero time, written
// "0001-01-01T00:00:00Z".
using ServiceTime = std::optional<base::ZonedTime>;

// RFC 3339 with up to nine fractional digits and the offset it was received with.
std::string FormatServiceTime(const ServiceTime& t);

struct Environment {
  std::string ID;                                // "id"
  std::string Name;                              // "name"
  std::string UserID;                            // "user_id"
  std::string Status;                            // "status": "creating", "running", "stopped", ...
  std::string ProjectID;                         // "project_id", left out when empty
  std::map<std::string, base::json::Value> Config;  // "config"; "project_id" names the project
};

struct Session {
  std::string ID;                                     // "id"
  std::string EnvironmentID;                          // "environment_id"
  std::string UserID;                                 // "user_id"
  std::string Status;                                 // "status": "active" and "idle" are live
  ServiceTime StartTime;                              // "start_time"
  ServiceTime LastActivity;                           // "last_activity"
  ServiceTime ExpiresAt;                              // "expires_at"
  std::string ConnectionType;                         // "connection_type"
  std::map<std::string, std::string> ConnectionInfo;  // "connection_info"
  std::string WorkingDirectory;                       // "working_directory"
};

struct Node {
  std::string ID;                         // "id"
  std::string Name;                       // "name"
  std::string Status;                     // "status"
  std::string TEEType;                    // "tee_type"
  std::string Location;                   // "location"
  std::vector<std::string> Capabilities;  // "capabilities"
  bool IsDemo = false;                    // "is_demo"
  ServiceTime LastHeartbeat;              // "last_heartbeat"
};

// What a controller application needs to join a session. PairingToken is a secret: it is shown
// to the user (the pairing payload) and never logged.
struct ChatPairing {
  std::string Version;                    // "version"
  std::string Type;                       // "type"
  std::string SessionID;                  // "session_id"
  std::string EnvironmentID;              // "environment_id"
  std::string UserID;                     // "user_id"
  std::string PairingToken;               // "pairing_token"
  std::string Code;                       // "code"
  ServiceTime ExpiresAt;                  // "expires_at"
  std::vector<std::string> Capabilities;  // "capabilities", [] when empty
};

// Bodies of the two creating requests.
struct CreateEnvironmentRequest {
  std::string Name;       // "name"
  std::string Type;       // "type"
  std::string ProjectID;  // "config": {"project_id": ...}
};
struct CreateSessionRequest {
  std::string EnvironmentID;   // "environment_id"
  std::string ConnectionType;  // "connection_type"
};

// The "data" member of the node listing.
struct NodeList {
  std::vector<Node> Data;  // "data"
};

void to_json(base::json::Writer& w, const Environment& v);
void to_json(base::json::Writer& w, const Session& v);
void to_json(base::json::Writer& w, const Node& v);
void to_json(base::json::Writer& w, const ChatPairing& v);
void to_json(base::json::Writer& w, const CreateEnvironmentRequest& v);
void to_json(base::json::Writer& w, const CreateSessionRequest& v);

base::Result<void> DecodeJSON(const base::json::Value& j, Environment& out);
base::Result<void> DecodeJSON(const base::json::Value& j, Session& out);
base::Result<void> DecodeJSON(const base::json::Value& j, Node& out);
base::Result<void> DecodeJSON(const base::json::Value& j, ChatPairing& out);
base::Result<void> DecodeJSON(const base::json::Value& j, NodeList& out);

}  // namespace talmo::dvesessions
