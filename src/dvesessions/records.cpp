/*
 * Converts the session service's records to JSON and back. Each DecodeJSON first requires an
 * object, then fills the caller's record key by key and returns at the first error; each to_json
 * writes one object into the caller's writer, its members in a fixed order. Times come in through
 * DecodeTime and go out through FormatServiceTime, which share one spelling of the zero time, so
 * an unset time survives the round trip. The request bodies have only a writer and the node
 * envelope only a reader.
 */
#include "dvesessions/records.h"

#include "base/json_decode.h"

namespace talmo::dvesessions {

using base::Result;
using base::json::DecodeField;
using base::json::RequireObject;
using base::json::Value;
using base::json::Writer;

namespace {

// Compared as text when decoding and written back for nullopt. Another spelling of the same
// instant, such as one ending in +00:00, does not match and goes to the RFC 3339 parser instead.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// An absent, null, empty or zero time stays the zero time; other text must be RFC 3339.
Result<void> DecodeTime(const Value& obj, std::string_view key, ServiceTime& out) {
  std::string text;
  TALMO_TRY(DecodeField(obj, key, text));
  // Returns without touching out, so the result is the zero time only if out was empty before;
  // decode into a fresh record, or a reused one keeps its earlier time.
  if (text.empty() || text == kZeroTime) return {};
  auto t = base::ParseRFC3339(text);
  // The key goes into the error because a record such as Session has several times, and the parser
  // sees only the text.
  if (!t) return base::Fail(base::Wrap("field \"" + std::string(key) + "\"", std::move(t).error()));
  out = *t;
  return {};
}

// A list written null when it holds nothing, as the service's own records are.
void ListOrNull(Writer& w, std::string_view key, const std::vector<std::string>& list) {
  // The key is written in both cases, so an empty list shows as null and not as a missing member.
  w.Key(key);
  if (list.empty()) {
    w.Null();
  } else {
    w.Strings(list);
  }
}

}  // namespace

// A set time is printed with the offset stored beside it, so one received at +02:00 goes out at
// +02:00 and is not converted to UTC.
std::string FormatServiceTime(const ServiceTime& t) {
  if (!t) return std::string(kZeroTime);
  return base::FormatRFC3339Nano(t->time, t->offset_seconds);
}

void to_json(Writer& w, const Environment& v) {
  w.BeginObject();
  w.Member("id", v.ID);
  w.Member("name", v.Name);
  w.Member("user_id", v.UserID);
  w.Member("status", v.Status);
  // The one member left out when empty; an empty config below still appears, as null.
  w.MemberIfNotEmpty("project_id", v.ProjectID);
  w.Key("config");
  if (v.Config.empty()) {
    w.Null();
  } else {
    w.BeginObject();
    // The map iterates in key order, so equal configs give the same text whatever order the
    // service sent their keys in.
    for (const auto& [key, value] : v.Config) w.Key(key).Value(value);
    w.EndObject();
  }
  w.EndObject();
}

void to_json(Writer& w, const Session& v) {
  w.BeginObject();
  w.Member("id", v.ID);
  w.Member("environment_id", v.EnvironmentID);
  w.Member("user_id", v.UserID);
  w.Member("status", v.Status);
  // The three times are written even when unset, and then carry the zero time's text, so a reader
  // must not take the member's presence for a known time.
  w.Member("start_time", FormatServiceTime(v.StartTime));
  w.Member("last_activity", FormatServiceTime(v.LastActivity));
  w.Member("expires_at", FormatServiceTime(v.ExpiresAt));
  w.Member("connection_type", v.ConnectionType);
  w.Key("connection_info");
  if (v.ConnectionInfo.empty()) {
    w.Null();
  } else {
    w.BeginObject();
    for (const auto& [key, value] : v.ConnectionInfo) w.Member(key, value);
    w.EndObject();
  }
  w.Member("working_directory", v.WorkingDirectory);
  w.EndObject();
}

void to_json(Writer& w, const Node& v) {
  w.BeginObject();
  w.Member("id", v.ID);
  w.Member("name", v.Name);
  w.Member("status", v.Status);
  w.Member("tee_type", v.TEEType);
  w.Member("location", v.Location);
  // Null when empty, unlike the capabilities of a ChatPairing, which stay a list.
  ListOrNull(w, "capabilities", v.Capabilities);
  w.Key("is_demo").Bool(v.IsDemo);
  w.Member("last_heartbeat", FormatServiceTime(v.LastHeartbeat));
  w.EndObject();
}

// The pairing token is written in full, so the resulting text is as secret as the token and must
// be kept out of logs.
void to_json(Writer& w, const ChatPairing& v) {
  w.BeginObject();
  w.Member("version", v.Version);
  w.Member("type", v.Type);
  w.Member("session_id", v.SessionID);
  w.Member("environment_id", v.EnvironmentID);
  w.Member("user_id", v.UserID);
  w.Member("pairing_token", v.PairingToken);
  w.Member("code", v.Code);
  w.Member("expires_at", FormatServiceTime(v.ExpiresAt));
  // The controller reads this list; an empty one stays a list for it.
  w.Key("capabilities").Strings(v.Capabilities);
  w.EndObject();
}

void to_json(Writer& w, const CreateEnvironmentRequest& v) {
  w.BeginObject();
  w.Member("name", v.Name);
  w.Member("type", v.Type);
  w.Key("config").BeginObject().Member("project_id", v.ProjectID).EndObject();
  w.EndObject();
}

void to_json(Writer& w, const CreateSessionRequest& v) {
  w.BeginObject();
  w.Member("environment_id", v.EnvironmentID);
  w.Member("connection_type", v.ConnectionType);
  w.EndObject();
}

// An error part-way leaves the earlier fields already set in out, so a caller must discard the
// record when decoding fails. The same holds for the other records below.
Result<void> DecodeJSON(const Value& j, Environment& out) {
  TALMO_TRY(RequireObject(j, "dvesessions.Environment"));
  TALMO_TRY(DecodeField(j, "id", out.ID));
  TALMO_TRY(DecodeField(j, "name", out.Name));
  TALMO_TRY(DecodeField(j, "user_id", out.UserID));
  TALMO_TRY(DecodeField(j, "status", out.Status));
  TALMO_TRY(DecodeField(j, "project_id", out.ProjectID));
  // The values stay JSON values and are not turned into text here, so a project_id inside config
  // may also be a number; the project match deals with that.
  TALMO_TRY(DecodeField(j, "config", out.Config));
  return {};
}

Result<void> DecodeJSON(const Value& j, Session& out) {
  TALMO_TRY(RequireObject(j, "dvesessions.Session"));
  TALMO_TRY(DecodeField(j, "id", out.ID));
  TALMO_TRY(DecodeField(j, "environment_id", out.EnvironmentID));
  TALMO_TRY(DecodeField(j, "user_id", out.UserID));
  TALMO_TRY(DecodeField(j, "status", out.Status));
  TALMO_TRY(DecodeTime(j, "start_time", out.StartTime));
  TALMO_TRY(DecodeTime(j, "last_activity", out.LastActivity));
  TALMO_TRY(DecodeTime(j, "expires_at", out.ExpiresAt));
  TALMO_TRY(DecodeField(j, "connection_type", out.ConnectionType));
  TALMO_TRY(DecodeField(j, "connection_info", out.ConnectionInfo));
  TALMO_TRY(DecodeField(j, "working_directory", out.WorkingDirectory));
  return {};
}

Result<void> DecodeJSON(const Value& j, Node& out) {
  TALMO_TRY(RequireObject(j, "dvesessions.Node"));
  TALMO_TRY(DecodeField(j, "id", out.ID));
  TALMO_TRY(DecodeField(j, "name", out.Name));
  TALMO_TRY(DecodeField(j, "status", out.Status));
  TALMO_TRY(DecodeField(j, "tee_type", out.TEEType));
  TALMO_TRY(DecodeField(j, "location", out.Location));
  TALMO_TRY(DecodeField(j, "capabilities", out.Capabilities));
  TALMO_TRY(DecodeField(j, "is_demo", out.IsDemo));
  TALMO_TRY(DecodeTime(j, "last_heartbeat", out.LastHeartbeat));
  return {};
}

Result<void> DecodeJSON(const Value& j, ChatPairing& out) {
  TALMO_TRY(RequireObject(j, "dvesessions.ChatPairing"));
  TALMO_TRY(DecodeField(j, "version", out.Version));
  TALMO_TRY(DecodeField(j, "type", out.Type));
  TALMO_TRY(DecodeField(j, "session_id", out.SessionID));
  TALMO_TRY(DecodeField(j, "environment_id", out.EnvironmentID));
  TALMO_TRY(DecodeField(j, "user_id", out.UserID));
  TALMO_TRY(DecodeField(j, "pairing_token", out.PairingToken));
  TALMO_TRY(DecodeField(j, "code", out.Code));
  TALMO_TRY(DecodeTime(j, "expires_at", out.ExpiresAt));
  TALMO_TRY(DecodeField(j, "capabilities", out.Capabilities));
  return {};
}

// Unwraps the node listing, whose array sits under "data" rather than at the top level.
Result<void> DecodeJSON(const Value& j, NodeList& out) {
  TALMO_TRY(RequireObject(j, "dvesessions.NodeList"));
  TALMO_TRY(DecodeField(j, "data", out.Data));
  return {};
}

}  // namespace talmo::dvesessions
