// The records of the chat history database: a chat's header, its numbered records, their JSON
// forms and the keys they are stored under.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/json_mapping.h"
#include "base/time.h"

namespace talmo::chathistory {

inline constexpr std::string_view kChatSchemaVersion = "talmo.chat.v1";
inline constexpr std::string_view kRecordSchemaVersion = "talmo.chat-record.v1";

// A time as stored: nullopt is the zero time ("0001-01-01T00:00:00Z").
using ChatTime = std::optional<base::ZonedTime>;

struct Chat {
  std::string schema_version;
  std::string id;
  std::string kind;  // "pty", "pellix"
  std::string cwd;
  std::string vuz_session_id;
  int64_t slot = 0;
  std::string agent;
  std::string provider;
  std::string model;
  std::string title;
  std::string parent_id;
  int64_t fork_point = 0;
  bool hidden = false;
  std::string source;
  ChatTime started_at;
  ChatTime updated_at;
  std::map<std::string, std::string> metadata;
};

template <class IO>
void mapping(IO& io, Chat& c) {
  namespace json = base::json;
  io.record("chat");
  io.member("schema_version", c.schema_version);
  io.member("id", c.id);
  io.member("kind", c.kind);
  io.member("cwd", c.cwd);
  io.member("vuz_session_id", c.vuz_session_id, json::omit_empty);
  io.member("slot", c.slot, json::omit_empty);
  io.member("agent", c.agent, json::omit_empty);
  io.member("provider", c.provider, json::omit_empty);
  io.member("model", c.model, json::omit_empty);
  io.member("title", c.title, json::omit_empty);
  io.member("parent_id", c.parent_id, json::omit_empty);
  io.member("fork_point", c.fork_point, json::omit_empty);
  io.member("hidden", c.hidden, json::omit_empty);
  io.member("source", c.source, json::omit_empty);
  io.member("started_at", c.started_at, json::rfc3339);
  io.member("updated_at", c.updated_at, json::rfc3339);
  io.member("metadata", c.metadata, json::omit_empty);
}

struct Record {
  std::string schema_version;
  std::string chat_id;
  uint64_t sequence = 0;
  std::string type;
  std::string source;
  ChatTime occurred_at;
  std::optional<base::json::Value> payload;
};

template <class IO>
void mapping(IO& io, Record& r) {
  namespace json = base::json;
  io.record("chat record");
  io.member("schema_version", r.schema_version);
  io.member("chat_id", r.chat_id);
  io.member("sequence", r.sequence);
  io.member("type", r.type);
  io.member("source", r.source, json::omit_empty);
  io.member("occurred_at", r.occurred_at, json::rfc3339);
  io.member("payload", r.payload, json::parsed, json::omit_empty);  // as parsed: numbers stay exact
}

std::string EncodeChat(const Chat& chat);
base::Result<Chat> DecodeChat(std::string_view json);
base::Result<std::string> EncodeRecord(const Record& rec);
base::Result<Record> DecodeRecord(std::string_view json);

// RFC 3339 with the zone offset and up to nine fractional digits; the zero time for nullopt.
std::string FormatChatTime(const ChatTime& t);

std::string chatKey(std::string_view id);
std::string seqKey(std::string_view id);
std::string recordKey(std::string_view id, uint64_t sequence);
// "chat-record:v1:<id>:"; a chat's records are this prefix followed by exactly 20 digits.
std::string recordPrefix(std::string_view id);
// True when `key` is a record key of chat `id` (and not of a chat whose id merely extends it).
bool IsRecordKeyOf(std::string_view key, std::string_view id);

// A new chat id: the UTC time in sortable form, "-" and 16 hexadecimal digits of random bytes.
base::Result<std::string> newID(base::SysTime now);

}  // namespace talmo::chathistory
