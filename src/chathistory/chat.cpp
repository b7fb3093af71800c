#include "chathistory/chat.h"

#include <cstdio>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json_decode.h"

namespace talmo::chathistory {

using base::Result;
using base::json::DecodeField;

namespace {

constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

Result<void> ReadTime(const base::json::Value& obj, std::string_view key, ChatTime* out) {
  std::string text;
  TALMO_TRY(DecodeField(obj, key, text));
  if (text.empty() || text == kZeroTime) return {};
  auto t = base::ParseRFC3339(text);
  if (!t) return std::unexpected(t.error());
  *out = *t;
  return {};
}

}  // namespace

std::string FormatChatTime(const ChatTime& t) {
  if (!t) return std::string(kZeroTime);
  return base::FormatRFC3339Nano(t->time, t->offset_seconds);
}

std::string EncodeChat(const Chat& c) {
  base::json::Writer w;
  w.BeginObject();
  w.Member("schema_version", c.schema_version);
  w.Member("id", c.id);
  w.Member("kind", c.kind);
  w.Member("cwd", c.cwd);
  w.MemberIfNotEmpty("vuz_session_id", c.vuz_session_id);
  if (c.slot != 0) w.Key("slot").Int(c.slot);
  w.MemberIfNotEmpty("agent", c.agent);
  w.MemberIfNotEmpty("provider", c.provider);
  w.MemberIfNotEmpty("model", c.model);
  w.MemberIfNotEmpty("title", c.title);
  w.MemberIfNotEmpty("parent_id", c.parent_id);
  if (c.fork_point != 0) w.Key("fork_point").Int(c.fork_point);
  if (c.hidden) w.Key("hidden").Bool(true);
  w.MemberIfNotEmpty("source", c.source);
  w.Member("started_at", FormatChatTime(c.started_at));
  w.Member("updated_at", FormatChatTime(c.updated_at));
  w.StringMapIfNotEmpty("metadata", c.metadata);
  w.EndObject();
  return w.str();
}

Result<Chat> DecodeChat(std::string_view json) {
  auto parsed = base::json::Parse(json);
  if (!parsed) return std::unexpected(parsed.error());
  const base::json::Value& v = *parsed;
  TALMO_TRY(base::json::RequireObject(v, "chat"));
  Chat c;
  if (v.is_null()) return c;
  TALMO_TRY(DecodeField(v, "schema_version", c.schema_version));
  TALMO_TRY(DecodeField(v, "id", c.id));
  TALMO_TRY(DecodeField(v, "kind", c.kind));
  TALMO_TRY(DecodeField(v, "cwd", c.cwd));
  TALMO_TRY(DecodeField(v, "vuz_session_id", c.vuz_session_id));
  TALMO_TRY(DecodeField(v, "slot", c.slot));
  TALMO_TRY(DecodeField(v, "agent", c.agent));
  TALMO_TRY(DecodeField(v, "provider", c.provider));
  TALMO_TRY(DecodeField(v, "model", c.model));
  TALMO_TRY(DecodeField(v, "title", c.title));
  TALMO_TRY(DecodeField(v, "parent_id", c.parent_id));
  TALMO_TRY(DecodeField(v, "fork_point", c.fork_point));
  TALMO_TRY(DecodeField(v, "hidden", c.hidden));
  TALMO_TRY(DecodeField(v, "source", c.source));
  TALMO_TRY(ReadTime(v, "started_at", &c.started_at));
  TALMO_TRY(ReadTime(v, "updated_at", &c.updated_at));
  TALMO_TRY(DecodeField(v, "metadata", c.metadata));
  return c;
}

Result<std::string> EncodeRecord(const Record& r) {
  base::json::Writer w;
  w.BeginObject();
  w.Member("schema_version", r.schema_version);
  w.Member("chat_id", r.chat_id);
  w.Key("sequence").Uint(r.sequence);
  w.Member("type", r.type);
  w.MemberIfNotEmpty("source", r.source);
  w.Member("occurred_at", FormatChatTime(r.occurred_at));
  if (r.payload) w.Key("payload").Value(*r.payload);
  w.EndObject();
  return std::move(w).Finish();
}

Result<Record> DecodeRecord(std::string_view json) {
  auto parsed = base::json::Parse(json);
  if (!parsed) return std::unexpected(parsed.error());
  const base::json::Value& v = *parsed;
  TALMO_TRY(base::json::RequireObject(v, "chat record"));
  Record r;
  if (v.is_null()) return r;
  TALMO_TRY(DecodeField(v, "schema_version", r.schema_version));
  TALMO_TRY(DecodeField(v, "chat_id", r.chat_id));
  TALMO_TRY(DecodeField(v, "sequence", r.sequence));
  TALMO_TRY(DecodeField(v, "type", r.type));
  TALMO_TRY(DecodeField(v, "source", r.source));
  TALMO_TRY(ReadTime(v, "occurred_at", &r.occurred_at));
  if (const base::json::Value* p = base::json::FindMember(v, "payload"); p != nullptr && !p->is_null()) {
    r.payload = *p;
  }
  return r;
}

std::string chatKey(std::string_view id) { return "chat:v1:" + std::string(id); }

std::string seqKey(std::string_view id) { return "chat-seq:v1:" + std::string(id); }

std::string recordPrefix(std::string_view id) { return "chat-record:v1:" + std::string(id) + ":"; }

std::string recordKey(std::string_view id, uint64_t sequence) {
  char digits[24];
  std::snprintf(digits, sizeof digits, "%020llu", static_cast<unsigned long long>(sequence));
  return recordPrefix(id) + digits;
}

bool IsRecordKeyOf(std::string_view key, std::string_view id) {
  const std::string prefix = recordPrefix(id);
  if (!key.starts_with(prefix)) return false;
  std::string_view rest = key.substr(prefix.size());
  return rest.size() == 20 && rest.find_first_not_of("0123456789") == std::string_view::npos;
}

Result<std::string> newID(base::SysTime now) {
  auto random = base::crypto::RandomBytes(8);
  if (!random) return std::unexpected(random.error());
  return base::FormatIDTime(now) + "-" + base::encoding::HexEncode(*random);
}

}  // namespace talmo::chathistory
