// The JSON forms of session rows, each described once for writing and reading.
#include "base/json_mapping.h"
#include "pellix/session/internal.h"

namespace pellix::session {

namespace json = talmo::base::json;

template <class IO>
void mapping(IO& io, SessionMeta& m) {
  io.record("SessionMeta");
  io.member("id", m.id);
  io.member("cwd", m.cwd);
  io.member("model", m.model);
  io.member("provider", m.provider);
  io.member("started", m.started, json::rfc3339);
  io.member("version", m.version);
  // These last four members appear only when set, so the meta row of a plain, unforked session
  // ends at version.
  io.member("title", m.title, json::omit_empty);
  io.member("parent", m.parent, json::omit_empty);
  io.member("fork_point", m.fork_point, json::omit_empty);
  io.member("hide_from_sessions", m.hide_from_sessions, json::omit_empty);
}

namespace {

// Stands between provider::Usage and its JSON names. The fields keep the order of the initialiser
// lists in UsageForm, which fill them by position.
struct UsageRecord {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t cache_write_tokens = 0;
  double cost_usd = 0;
};

template <class IO>
void mapping(IO& io, UsageRecord& u) {
  io.record("Usage");
  io.member("input_tokens", u.input_tokens);
  io.member("output_tokens", u.output_tokens);
  io.member("cache_read_tokens", u.cache_read_tokens);
  io.member("cache_write_tokens", u.cache_write_tokens);
  io.member("cost_usd", u.cost_usd);
}

struct UsageForm {
  using type = provider::Usage;
  static void Write(json::Writer& w, const provider::Usage& u) {
    // Filled by position: four of the five values are int64_t, so swapping two of them, here or in
    // Read, would still compile and silently mix up the counts.
    json::to_json(w, UsageRecord{u.input_tokens, u.output_tokens, u.cache_read_tokens,
                                 u.cache_write_tokens, u.cost_usd});
  }
  static base::Result<void> Read(const json::Value& v, provider::Usage& out) {
    // Decoding goes into a local record and `out` is assigned only after it succeeds, so a
    // malformed usage object leaves the caller's value untouched.
    UsageRecord r;
    TALMO_TRY(json::DecodeJSON(v, r));
    out = provider::Usage{r.input_tokens, r.output_tokens, r.cache_read_tokens,
                          r.cache_write_tokens, r.cost_usd};
    return {};
  }
};
inline constexpr UsageForm usage_form{};

// Only what the catalogue reads of a message row: the role and the text of each block.
struct TextOnly {
  std::string text;
};
template <class IO>
void mapping(IO& io, TextOnly& t) {
  io.record("block", json::read_only);
  io.member("text", t.text);
}
struct MessageHeadInner {
  std::string role;
  std::vector<TextOnly> content;
};
template <class IO>
void mapping(IO& io, MessageHeadInner& m) {
  io.record("message", json::read_only);
  io.member("role", m.role);
  io.member("content", m.content);
}
struct MessageHeadRow {
  std::optional<MessageHeadInner> message;
};
template <class IO>
void mapping(IO& io, MessageHeadRow& r) {
  io.record("sessionLine", json::read_only);
  io.member("message", r.message);
}

struct RenameRecord {
  std::string title;
  std::string type;
};
template <class IO>
void mapping(IO& io, RenameRecord& r) {
  io.record("rename");
  io.member("title", r.title);
  io.member("type", r.type);
}

}  // namespace

// One shape serves every kind of row: `type` says which kind it is, and the optional members that
// do not belong to it are left out. `message` and `messages` hold JSON text that is passed through
// raw, so messages are encoded and decoded by the provider code, not here.
template <class IO>
void mapping(IO& io, SessionLine& l) {
  io.record("sessionLine");
  io.member("type", l.type);
  io.member("meta", l.meta, json::omit_empty);
  io.member("message", l.message, json::raw, json::omit_empty);
  io.member("messages", l.messages, json::raw, json::omit_empty);
  io.member("usage", l.usage, usage_form, json::omit_empty);
  io.member("cumulative", l.cumulative, usage_form, json::omit_empty);
}

base::Result<std::string> MarshalLine(const SessionLine& line) { return json::Encode(line); }

base::Result<std::string> MetaRow(const SessionMeta& meta) {
  return MarshalLine(SessionLine{.type = "meta", .meta = meta});
}

base::Result<std::string> MessageRow(const provider::Message& m) {
  auto msg = provider::MarshalMessage(m);
  if (!msg) return std::unexpected(msg.error());
  return MarshalLine(SessionLine{.type = "message", .message = std::move(*msg)});
}

base::Result<std::string> CompactionRow(const std::vector<provider::Message>& msgs) {
  SessionLine line{.type = "compaction"};
  // An empty list leaves `messages` unset, and omit_empty then drops the member: the row holds its
  // type alone rather than an empty array. Two messages give an array of two objects.
  if (!msgs.empty()) {
    json::Writer w;
    w.BeginArray();
    for (const provider::Message& m : msgs) provider::WriteMessage(w, m);
    w.EndArray();
    auto text = std::move(w).Finish();
    if (!text) return std::unexpected(text.error());
    line.messages = std::move(*text);
  }
  return MarshalLine(line);
}

base::Result<std::string> UsageRow(const provider::Usage& usage, const provider::Usage& cumulative) {
  return MarshalLine(SessionLine{.type = "usage", .usage = usage, .cumulative = cumulative});
}

std::string RenameRow(std::string_view title) {
  return json::ToJSON(RenameRecord{std::string(title), "rename"});
}

base::Result<SessionLine> DecodeLine(std::string_view line) {
  return json::Decode<SessionLine>(line);
}

// Has three outcomes. Text that does not parse, a value such as [1] that is no object, or a type
// that does not decode gives nullopt; a JSON null gives an empty string; otherwise the row's type
// is returned. Callers can thus tell an unreadable row from one of a kind they do not handle.
std::optional<std::string> RowType(std::string_view line) {
  auto v = json::Parse(line);
  if (!v) return std::nullopt;
  if (v->is_null()) return std::string();
  if (!v->is_object()) return std::nullopt;
  std::string type;
  if (!json::DecodeField(*v, "type", type)) return std::nullopt;
  return type;
}

// An unreadable row and a rename to an empty title look the same to the caller: both give "".
std::string RenameTitle(std::string_view line) {
  auto r = json::Decode<RenameRecord>(line);
  return r ? r->title : std::string();
}

std::optional<provider::Usage> CumulativeOf(std::string_view line) {
  auto l = DecodeLine(line);
  if (!l) return std::nullopt;
  // A readable row without a cumulative member counts as zero usage; nullopt is kept for rows that
  // do not decode.
  return l->cumulative.value_or(provider::Usage{});
}

std::optional<MessageHead> DecodeMessageHead(std::string_view line) {
  auto r = json::Decode<MessageHeadRow>(line);
  if (!r) return std::nullopt;
  MessageHead head;
  // A row that decodes but has no message gives an empty head, not nullopt.
  if (!r->message) return head;
  head.role = r->message->role;
  // Stops at the first block with text: for blocks "", "hi" and "yo" the head gets "hi".
  for (const TextOnly& t : r->message->content) {
    if (!t.text.empty()) {
      head.first_text = t.text;
      break;
    }
  }
  return head;
}

}  // namespace pellix::session
