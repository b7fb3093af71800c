// The JSON form of messages: written from each block's own fields (no kind key) and read back by
// deciding the kind from which keys are present.
#include "base/encoding.h"
#include "base/json_decode.h"
#include "base/json_mapping.h"
#include "pellix/provider/message.h"

namespace pellix::provider {

namespace json = talmo::base::json;

namespace {

// Writes the members of whichever block c holds, and an empty object when it holds none of the
// five tested here. No kind is stored, so the key names have to carry it: a new key here needs a
// matching test in DecodeBlock. A tool result calls this again for its inner blocks.
void WriteBlock(json::Writer& w, const Content& c) {
  w.BeginObject();
  if (const auto* t = c.get<TextBlock>()) {
    w.Member("text", t->text);
  } else if (const auto* im = c.get<ImageBlock>()) {
    w.Member("mime_type", im->mime_type);
    w.Member("data", base::encoding::Base64Encode(im->data));
  } else if (const auto* call = c.get<ToolCallBlock>()) {
    w.Member("id", call->id);
    w.Member("name", call->name);
    w.Key("arguments");
    // Absent arguments are written as null, as a missing raw value is.
    if (call->arguments.empty()) {
      w.Null();
    } else {
      // The text goes in as it stands, so arguments must already be one whole JSON value or the
      // surrounding document breaks.
      w.Raw(call->arguments);
    }
  } else if (const auto* res = c.get<ToolResultBlock>()) {
    w.Member("call_id", res->call_id);
    w.Key("content").BeginArray();
    for (const Content& inner : res->content) WriteBlock(w, inner);
    w.EndArray();
    w.Key("is_error").Bool(res->is_error);
  } else if (const auto* r = c.get<ReasoningBlock>()) {
    w.MemberIfNotEmpty("reasoning_id", r->id);
    w.MemberIfNotEmpty("summary", r->summary);
    w.MemberIfNotEmpty("encrypted_content", r->encrypted);
  }
  w.EndObject();
}

// Decodes a Base64 "data" member; absent or null leaves `out` empty.
base::Result<void> DecodeData(const json::Value& obj, std::string& out) {
  std::string text;
  if (auto r = json::DecodeField(obj, "data", text); !r) return r;
  if (text.empty()) return {};
  auto bytes = base::encoding::Base64Decode(text);
  if (!bytes) return base::Fail(bytes.error());
  out = std::move(*bytes);
  return {};
}

struct FlatBlock {
  std::string text, mime_type, data, id, name, call_id, reasoning_id, summary, encrypted;
};

// Reads the members of all block kinds into one struct, where an absent key stays an empty string,
// so the callers choose a kind by testing for emptiness. A member that fails to decode, or data
// that is not Base64, fails the whole block.
base::Result<FlatBlock> DecodeFlat(const json::Value& v) {
  if (auto r = json::RequireObject(v, "block"); !r) return base::Fail(r.error());
  FlatBlock b;
  for (auto [key, field] : {std::pair{"text", &b.text},
                            {"mime_type", &b.mime_type},
                            {"id", &b.id},
                            {"name", &b.name},
                            {"call_id", &b.call_id},
                            {"reasoning_id", &b.reasoning_id},
                            {"summary", &b.summary},
                            {"encrypted_content", &b.encrypted}}) {
    if (auto r = json::DecodeField(v, key, *field); !r) return base::Fail(r.error());
  }
  if (auto r = DecodeData(v, b.data); !r) return base::Fail(r.error());
  return b;
}

// Inside a tool result only images and text are told apart. A part that cannot be decoded becomes
// an empty text instead of being dropped, so the list keeps its length and order.
Content DecodeInner(const json::Value& v) {
  auto b = DecodeFlat(v);
  if (!b) return TextBlock{};
  if (!b->mime_type.empty()) return ImageBlock{b->mime_type, b->data};
  return TextBlock{b->text};
}

// The order of the tests settles a block with keys of several kinds: reasoning, tool call, tool
// result, image, then text. A call needs both name and id:
// {"id":"c1","name":"ls","arguments":null} gives a ToolCallBlock, while {"id":"c1"} falls through
// to an empty TextBlock. A block that fails to decode gives nullopt.
std::optional<Content> DecodeBlock(const json::Value& v) {
  auto b = DecodeFlat(v);
  if (!b) return std::nullopt;
  if (!b->reasoning_id.empty() || !b->encrypted.empty()) {
    return ReasoningBlock{b->reasoning_id, b->summary, b->encrypted};
  }
  if (!b->name.empty() && !b->id.empty()) {
    ToolCallBlock call{b->id, b->name, ""};
    if (const json::Value* a = v.contains("arguments") ? &v.at("arguments") : nullptr;
        a != nullptr) {
      // Null stays an empty string, which WriteBlock turns back into null. Other values are
      // serialised anew from the parsed form, so their original spacing is lost.
      if (!a->is_null()) call.arguments = json::Marshal(*a);
    }
    return call;
  }
  if (!b->call_id.empty()) {
    ToolResultBlock res{b->call_id, {}, false};
    std::vector<json::Value> inner;
    if (!json::DecodeField(v, "content", inner) ||
        !json::DecodeField(v, "is_error", res.is_error)) {
      return std::nullopt;
    }
    for (const json::Value& e : inner) res.content.push_back(DecodeInner(e));
    return res;
  }
  if (!b->mime_type.empty()) return ImageBlock{b->mime_type, b->data};
  return TextBlock{b->text};
}

// A bad role, content, time or meta fails the message, but a bad block is only left out, so a
// message can come back with fewer blocks than were stored, or none.
base::Result<Message> HydrateValue(const json::Value& v) {
  if (auto r = json::RequireObject(v, "message"); !r) return base::Fail(r.error());
  Message m;
  std::vector<json::Value> blocks;
  std::string time;
  if (auto r = json::DecodeField(v, "role", m.role); !r) return base::Fail(r.error());
  if (auto r = json::DecodeField(v, "content", blocks); !r) return base::Fail(r.error());
  if (auto r = json::DecodeField(v, "time", time); !r) return base::Fail(r.error());
  if (auto r = json::DecodeField(v, "meta", m.meta); !r) return base::Fail(r.error());
  if (!time.empty()) {
    auto t = base::ParseRFC3339(time);
    if (!t) return base::Fail(base::Wrap("field \"time\"", t.error()));
    m.time = *t;
  }
  for (const json::Value& b : blocks) {
    if (auto c = DecodeBlock(b)) m.content.push_back(std::move(*c));
  }
  return m;
}

}  // namespace

void WriteMessage(json::Writer& w, const Message& m) {
  w.BeginObject();
  w.Member("role", m.role);
  w.Key("content").BeginArray();
  for (const Content& c : m.content) WriteBlock(w, c);
  w.EndArray();
  w.Member("time", base::FormatRFC3339Nano(m.time.time, m.time.offset_seconds));
  w.StringMapIfNotEmpty("meta", m.meta);
  w.EndObject();
}

base::Result<std::string> MarshalMessage(const Message& m) {
  json::Writer w;
  WriteMessage(w, m);
  return std::move(w).Finish();
}

base::Result<Message> HydrateMessageObject(std::string_view raw) {
  auto v = json::Parse(raw);
  if (!v) return base::Fail(v.error());
  return HydrateValue(*v);
}

base::Result<Message> HydrateMessage(std::string_view line) {
  auto v = json::Parse(line);
  if (!v) return base::Fail(v.error());
  if (auto r = json::RequireObject(*v, "line"); !r) return base::Fail(r.error());
  json::Value msg;
  if (auto r = json::DecodeField(*v, "message", msg); !r) return base::Fail(r.error());
  return HydrateValue(msg);
}

// Only a bad line or a bad messages list is an error. Entries that fail to hydrate, or end up with
// no content once their bad blocks are gone, are skipped, so the result can be an empty list.
base::Result<std::vector<Message>> HydrateCompaction(std::string_view line) {
  auto v = json::Parse(line);
  if (!v) return base::Fail(v.error());
  if (auto r = json::RequireObject(*v, "line"); !r) return base::Fail(r.error());
  std::vector<json::Value> raw;
  if (auto r = json::DecodeField(*v, "messages", raw); !r) return base::Fail(r.error());
  std::vector<Message> out;
  for (const json::Value& e : raw) {
    auto m = HydrateValue(e);
    if (m && !m->content.empty()) out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace pellix::provider
