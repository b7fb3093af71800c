/*
 * Speaks Google's streaming Gemini API: it turns a transcript into a JSON body, posts it, and
 * turns the server-sent events of the reply into the program's own events and one assistant
 * message. Stream builds the body once, lets NewRequest wrap it for the retrying sender, and on
 * status 200 starts a task that feeds the reply to a GeminiStreamDecoder. The decoder gathers
 * blocks, token counts and the stop state across events, so usage and the final message are taken
 * from it after the pump has ended. Whether functions are used depends on the model id alone and
 * shapes both the transcript and the tool list.
 */
#include "pellix/provider/gemini.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/json_mapping.h"
#include "base/term_sanitize.h"
#include "base/text.h"
#include "base/time.h"
#include "base/url.h"
#include "base/uuid.h"
#include "pellix/provider/anthropic.h"
#include "pellix/provider/reply_values.h"

namespace pellix::provider {

namespace json = talmo::base::json;
namespace text = talmo::base::text;

namespace {

constexpr std::string_view kFamily = "google";
// At most 1 MiB (1,048,576 bytes) of an error reply is read, since the text goes into the error
// message.
constexpr size_t kErrorBodyLimit = 1 << 20;
constexpr int64_t kFallbackContext = 1'000'000;
constexpr int64_t kFallbackMaxOutput = 8192;

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != s.npos; }
bool Blank(std::string_view s) { return text::TrimSpace(s).empty(); }


using reply::Get;
using reply::Int;
using reply::Str;

// True just for a JSON boolean true; a missing value, null or the string "true" counts as false.
bool True(const json::Value* v) { return v != nullptr && v->is_boolean() && v->get<bool>(); }

// The catalog row, or the row a model missing from the catalog is called with.
Model RowFor(const std::string& model) {
  if (auto row = FindModel(std::string(kFamily), model)) return *row;
  Model m;
  m.provider = std::string(kFamily);
  m.id = model;
  m.context_window = kFallbackContext;
  m.max_output = kFallbackMaxOutput;
  // A broad guess from the id: "gemini-1.5-flash" gets false, an id with a 3 anywhere gets true. A
  // true for a model that GeminiThinkingConfig does not know does no harm, because that returns
  // nothing and no thinking settings are sent.
  m.reasoning = Contains(model, "2.5") || Contains(model, "3");
  return m;
}

// Removes at every depth two keys that Gemini's function declarations have not accepted. The keys
// are erased before the children are walked, so the loop does not run over an object that is being
// changed.
void StripSchemaKeys(json::Value& v) {
  if (v.is_object()) {
    v.erase("$schema");
    v.erase("additionalProperties");
    for (auto& [k, child] : v.items()) StripSchemaKeys(child);
  } else if (v.is_array()) {
    for (auto& child : v) StripSchemaKeys(child);
  }
}

// Adds one part for each non-empty text and each image, and skips other content. n counts the
// parts written, by which the caller knows whether the message has anything to send.
void WriteUserParts(json::Writer& w, const Message& m, size_t& n) {
  for (const Content& c : m.content) {
    if (const auto* t = c.get<TextBlock>(); t != nullptr && !t->text.empty()) {
      w.BeginObject().Member("text", t->text).EndObject();
      ++n;
    } else if (const auto* img = c.get<ImageBlock>()) {
      w.BeginObject().Key("inlineData").BeginObject();
      w.Member("mimeType", img->mime_type);
      w.Member("data", talmo::base::encoding::Base64Encode(img->data));
      w.EndObject().EndObject();
      ++n;
    }
  }
}

// Unlike user text, assistant text of nothing but whitespace is dropped. Images are not sent back
// either, and calls are left out when the model takes no functions.
void WriteAssistantParts(json::Writer& w, const Message& m, bool functions, size_t& n) {
  for (const Content& c : m.content) {
    if (const auto* t = c.get<TextBlock>(); t != nullptr && !Blank(t->text)) {
      w.BeginObject().Member("text", t->text).EndObject();
      ++n;
    } else if (const auto* call = c.get<ToolCallBlock>(); call != nullptr && functions) {
      w.BeginObject().Key("functionCall").BeginObject();
      w.Member("name", call->name);
      // The arguments are already JSON text, so they go in raw; as a string member they would
      // arrive quoted instead of as an object.
      w.Key("args").Raw(ToolArgumentsOrEmptyObject(call->arguments));
      w.EndObject().EndObject();
      ++n;
    }
  }
}

// A function response names the function it answers: the name of the call with that id in the
// transcript (the id itself only when no such call is there).
void WriteToolResultParts(json::Writer& w, const Message& m,
                          const std::map<std::string, std::string>& call_names, size_t& n) {
  for (const Content& c : m.content) {
    const auto* r = c.get<ToolResultBlock>();
    if (r == nullptr) continue;
    std::string gathered;
    // Text blocks are joined with line breaks, so "a" and "b" become "a\nb"; other content in the
    // result is left out.
    for (const Content& part : r->content) {
      if (const auto* t = part.get<TextBlock>()) {
        if (!gathered.empty()) gathered.push_back('\n');
        gathered += t->text;
      }
    }
    auto it = call_names.find(r->call_id);
    w.BeginObject().Key("functionResponse").BeginObject();
    w.Member("name", it != call_names.end() ? it->second : r->call_id);
    // Gemini wants an object as the response, so the plain text is wrapped, and the key tells the
    // model whether the call failed.
    w.Key("response").BeginObject().Member(r->is_error ? "error" : "output", gathered).EndObject();
    w.EndObject().EndObject();
    ++n;
  }
}

}  // namespace

// Models that produce images refuse function declarations. "gemini-2.5-flash-image" gives false,
// "gemini-2.5-flash" true, and case does not matter.
bool GeminiSupportsFunctionCalling(std::string_view model) {
  const std::string id = text::ToLower(model);
  return !Contains(id, "flash-image") && !Contains(id, "image-generation");
}

// Returns text that parses as JSON whatever comes in, because the request builder inserts it raw:
// one bad schema would otherwise spoil the whole body. Blank or unparsable input becomes an object
// schema without properties.
std::string SanitizeGeminiToolSchema(std::string_view schema) {
  constexpr std::string_view kEmpty = R"({"type":"object","properties":{}})";
  if (Blank(schema)) return std::string(kEmpty);
  base::Result<json::Value> v = json::Parse(schema);
  if (!v) return std::string(kEmpty);
  StripSchemaKeys(*v);
  json::Writer w;
  w.Value(*v);
  base::Result<std::string> out = std::move(w).Finish();
  if (!out || Blank(*out) || !json::Parse(*out)) return std::string(kEmpty);
  return *out;
}

// Gemini 3 takes a named thinking level, the 2.5 models a token budget. nullopt means that no
// thinking settings are sent, as for other models or a level that is not known.
std::optional<std::string> GeminiThinkingConfig(std::string_view model, std::string_view level) {
  const std::string lv = NormalizeReasoning(level);
  const std::string id = text::ToLower(model);
  if (Contains(id, "gemini-3")) {
    // The pro models get just LOW or HIGH, so the levels between are moved: "medium" gives HIGH on
    // "gemini-3-pro" and MEDIUM on "gemini-3-flash".
    const bool pro = Contains(id, "-pro");
    std::string l;
    if (lv == "minimum") {
      l = pro ? "LOW" : "MINIMAL";
    } else if (lv == "low") {
      l = "LOW";
    } else if (lv == "medium") {
      l = pro ? "HIGH" : "MEDIUM";
    } else if (lv == "high" || lv == "xhigh" || lv == "max") {
      l = "HIGH";
    } else {
      return std::nullopt;
    }
    return R"({"includeThoughts":true,"thinkingLevel":")" + l + "\"}";
  }
  // The budget is cut to the ceiling of the model family: 40000 would become 32768 on 2.5-pro and
  // 24576 on 2.5-flash.
  int64_t budget = ReasoningBudget(lv);
  if (Contains(id, "2.5-pro")) {
    budget = std::min<int64_t>(budget, 32768);
  } else if (Contains(id, "2.5-flash")) {  // also "2.5-flash-lite"
    budget = std::min<int64_t>(budget, 24576);
  } else {
    return std::nullopt;
  }
  if (budget <= 0) return std::nullopt;
  return R"({"includeThoughts":true,"thinkingBudget":)" + std::to_string(budget) + "}";
}

base::Result<std::string> BuildGeminiRequestBody(const Request& req) {
  const Model row = RowFor(req.model);
  const bool functions = GeminiSupportsFunctionCalling(req.model);

  // Gathered from the whole transcript before any message is written, since a result holds the id
  // of its call but not the name. If an id occurs twice, the first name is kept.
  std::map<std::string, std::string> call_names;
  for (const Message& m : req.messages) {
    for (const Content& c : m.content) {
      if (const auto* call = c.get<ToolCallBlock>()) call_names.emplace(call->id, call->name);
    }
  }

  json::Writer w;
  w.BeginObject().Key("contents").BeginArray();
  // Results without their call are repaired only where functions are sent; otherwise the tool
  // messages are skipped below anyway.
  const std::vector<Message> msgs =
      functions ? RepairOrphanedToolResults(req.messages) : req.messages;
  for (const Message& m : msgs) {
    // Gemini knows two roles in contents, so tool results go out under "user". Messages with any
    // other role are skipped.
    std::string role;
    if (m.role == kRoleUser || m.role == kRoleTool) {
      role = "user";
    } else if (m.role == kRoleAssistant) {
      role = "model";
    } else {
      continue;
    }
    if (m.role == kRoleTool && !functions) continue;
    // The parts get a writer of their own because it is known only afterwards whether there are
    // any. A message that yields none is dropped whole instead of being sent with an empty list.
    json::Writer parts;
    size_t n = 0;
    parts.BeginArray();
    if (m.role == kRoleUser) {
      WriteUserParts(parts, m, n);
    } else if (m.role == kRoleAssistant) {
      WriteAssistantParts(parts, m, functions, n);
    } else {
      WriteToolResultParts(parts, m, call_names, n);
    }
    parts.EndArray();
    if (n == 0) continue;
    base::Result<std::string> raw = std::move(parts).Finish();
    if (!raw) return base::Fail(std::move(raw).error());
    w.BeginObject().Member("role", role).Key("parts").Raw(*raw).EndObject();
  }
  w.EndArray();

  if (!Blank(req.system)) {
    w.Key("systemInstruction").BeginObject().Key("parts").BeginArray();
    w.BeginObject().Member("text", req.system).EndObject();
    w.EndArray().EndObject();
  }
  if (functions && !req.tools.empty()) {
    // All functions share a single entry of the tools array.
    w.Key("tools").BeginArray().BeginObject().Key("functionDeclarations").BeginArray();
    for (const Tool& t : req.tools) {
      w.BeginObject().Member("name", t.name).MemberIfNotEmpty("description", t.description);
      w.Key("parameters").Raw(SanitizeGeminiToolSchema(t.schema));
      w.EndObject();
    }
    w.EndArray().EndObject().EndArray();
  }
  w.Key("generationConfig").BeginObject();
  if (req.temperature) json::Float32Form::Write(w.Key("temperature"), *req.temperature);
  // A max_tokens below 1 counts as not set and gives way to the row's limit, which is 8192 for a
  // model missing from the catalog. If that is not positive either, the key is left out.
  const int64_t max_out = req.max_tokens >= 1 ? req.max_tokens : row.max_output;
  if (max_out > 0) w.Key("maxOutputTokens").Int(max_out);
  // Thinking settings need three things: a requested level, a row that can reason, and a form that
  // GeminiThinkingConfig knows for this model.
  if (!req.reasoning.empty() && row.reasoning) {
    if (auto cfg = GeminiThinkingConfig(req.model, req.reasoning)) {
      w.Key("thinkingConfig").Raw(*cfg);
    }
  }
  w.EndObject().EndObject();
  return std::move(w).Finish();
}

// Returns a bare file name, relative to the current directory. A type not listed here is saved as
// ".png"; the bytes themselves are not converted.
base::Result<std::string> SaveGeminiImageToWorkingDir(std::string_view mime_type,
                                                      std::string_view bytes) {
  const std::string mime = text::ToLower(mime_type);
  std::string ext = ".png";
  if (mime == "image/gif") {
    ext = ".gif";
  } else if (mime == "image/jpeg" || mime == "image/jpg") {
    ext = ".jpg";
  } else if (mime == "image/webp") {
    ext = ".webp";
  }
  base::Result<std::string> id = talmo::base::NewUUIDv4();
  if (!id) return base::Fail(std::move(id).error());
  std::string name = "pellix-gemini-image-" + *id + ext;
  // A fresh random name, written without following a link planted in its place.
  if (auto w = talmo::base::fs::WriteFileNoFollow(name, bytes, 0644); !w) {
    return base::Fail(std::move(w).error());
  }
  return name;
}

// ---- The reply decoder ----

bool GeminiStreamDecoder::Handle(const SSEEvent& ev, std::vector<Event>& out) {
  // Returning true ends the reply, false asks for the next event. Blank, unparsable or non-object
  // data is passed over and leaves the state as it was.
  if (Blank(ev.data)) return false;
  base::Result<json::Value> parsed = json::Parse(ev.data);
  if (!parsed || !parsed->is_object()) return false;
  const json::Value* d = &*parsed;

  if (const json::Value* e = Get(d, "error"); e != nullptr && !e->is_null()) {
    stop_ = std::string(kStopError);
    // The code and status say whether it passes (503 UNAVAILABLE, 429 RESOURCE_EXHAUSTED).
    std::string said = "google: " + Str(Get(e, "message"));
    const json::Value* code = Get(e, "code");
    // With code 503, status "UNAVAILABLE" and message "busy" the error reads "google: busy (503
    // UNAVAILABLE)". Without code and status the brackets are left out.
    std::string detail = code != nullptr && code->is_number_integer() ? std::to_string(code->get<int64_t>()) : "";
    if (const std::string status = Str(Get(e, "status")); !status.empty()) {
      detail += (detail.empty() ? "" : " ") + status;
    }
    err_ = base::Error(detail.empty() ? said : said + " (" + detail + ")");
    return true;
  }
  const json::Value* candidates = Get(d, "candidates");
  if (candidates != nullptr && candidates->is_array()) {
    for (const json::Value& cand : *candidates) {
      const json::Value* parts = Get(Get(&cand, "content"), "parts");
      if (parts != nullptr && parts->is_array()) {
        for (const json::Value& part : *parts) {
          if (const json::Value* inline_data = Get(&part, "inlineData");
              inline_data != nullptr && inline_data->is_object()) {
            base::Result<std::string> bytes = talmo::base::encoding::Base64Decode(Str(Get(inline_data, "data")));
            // An image that cannot be decoded is skipped before current_text_ is reset, so text
            // after it still joins the block before it.
            if (!bytes || bytes->empty()) continue;
            Block b{.kind = "image"};
            b.image = ImageBlock{Str(Get(inline_data, "mimeType")), std::move(*bytes)};
            // A failed save is not an error: path stays empty, the image is still kept in the
            // message, and Assemble leaves out the note about the file.
            if (save_images_) {
              if (auto path = SaveGeminiImageToWorkingDir(b.image.mime_type, b.image.data)) {
                b.path = *path;
              }
            }
            blocks_.push_back(std::move(b));
            // Closes the running text block, so later text opens a new one after the image and the
            // order of the reply is kept.
            current_text_.reset();
          } else if (const json::Value* fc = Get(&part, "functionCall");
                     fc != nullptr && fc->is_object()) {
            ++calls_;
            const std::string name = Str(Get(fc, "name"));
            std::string id = Str(Get(&part, "id"));
            // Results are matched to calls by id, so a call that comes without one gets a made-up
            // id. The counter separates calls of one reply that read the same time, the time
            // separates calls of different replies.
            if (id.empty()) {
              const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     talmo::base::Now().time_since_epoch())
                                     .count();
              id = name + "_" + std::to_string(nanos) + "_" + std::to_string(calls_);
            }
            std::string args;
            if (const json::Value* a = Get(fc, "args"); a != nullptr && !a->is_null()) {
              json::Writer aw;
              aw.Value(*a);
              if (auto t = std::move(aw).Finish()) args = *t;
            }
            // A call with missing or null args becomes one with an empty object.
            if (args.empty()) args = "{}";
            Block b{.kind = "tool_use", .id = id, .name = name};
            if (json::Parse(args)) b.args = args;
            // Gemini sends a call in one piece, so start, arguments and end go out together, with
            // the full arguments in a single event.
            out.push_back(EventToolStart{id, name});
            out.push_back(EventToolArgs{id, b.args});
            out.push_back(EventToolEnd{id});
            blocks_.push_back(std::move(b));
            current_text_.reset();
          } else {
            std::string t = Str(Get(&part, "text"));
            // Thought summaries are dropped: they are neither sent as deltas nor kept in the
            // message.
            if (t.empty() || True(Get(&part, "thought"))) continue;
            // Consecutive text parts share one block: "Hel" and "lo" give two deltas but one block
            // "Hello". current_text_ is an index because growing blocks_ may move its elements.
            if (!current_text_) {
              blocks_.push_back(Block{.kind = "text"});
              current_text_ = blocks_.size() - 1;
            }
            blocks_[*current_text_].text += t;
            out.push_back(EventTextDelta{std::move(t)});
          }
        }
      }
      const std::string reason = Str(Get(&cand, "finishReason"));
      // Any finish reason marks the reply complete, including those not handled below, which leave
      // stop_ as it was.
      if (!reason.empty()) complete_ = true;
      if (reason == "STOP") {
        stop_ = std::string(kStopEnd);
      } else if (reason == "MAX_TOKENS") {
        stop_ = std::string(kStopLength);
      } else if (reason == "SAFETY" || reason == "RECITATION" || reason == "BLOCKLIST" ||
                 reason == "PROHIBITED_CONTENT" || reason == "SPII" || reason == "IMAGE_SAFETY") {
        stop_ = std::string(kStopError);
        err_ = base::Error("google: response blocked (" + reason + ")");
      }
    }
  }
  if (const json::Value* u = Get(d, "usageMetadata"); u != nullptr && u->is_object()) {
    // Each report replaces the last, as Gemini sends running totals. The prompt count includes
    // cached tokens: 1000 with 800 cached gives an input of 200. If the cached count is larger
    // than the prompt, the prompt is taken whole. Thinking tokens count as output.
    cached_ = Int(Get(u, "cachedContentTokenCount"));
    const int64_t prompt = Int(Get(u, "promptTokenCount"));
    input_ = prompt - cached_ < 0 ? prompt : prompt - cached_;
    output_ = Int(Get(u, "candidatesTokenCount")) + Int(Get(u, "thoughtsTokenCount"));
  }
  // Gemini reports STOP after function calls too, so a normal end is turned into a tool stop once
  // there is a call block. Checking all blocks also covers a finish reason that comes in a later
  // event than the call; length and error stops stay as they are.
  if (stop_ == kStopEnd &&
      std::any_of(blocks_.begin(), blocks_.end(), [](const Block& b) { return b.kind == "tool_use"; })) {
    stop_ = std::string(kStopToolUse);
  }
  // A finish reason does not end the reading here, so usage counts in a later event can still be
  // taken in.
  return false;
}

// Prices are per million tokens. 200 input at 1.0, 50 output at 10.0 and 800 cached at 0.1 cost
// 0.0002 + 0.0005 + 0.00008 = 0.00078. Cached tokens were already taken out of input_, so they are
// not charged twice.
Usage GeminiStreamDecoder::CurrentUsage(const Prices& prices) const {
  Usage u{input_, output_, cached_, 0, 0};
  u.cost_usd = static_cast<double>(input_) * prices.input / 1e6 +
               static_cast<double>(output_) * prices.output / 1e6 +
               static_cast<double>(cached_) * prices.cache_read / 1e6;
  return u;
}

// Builds the message from the blocks in the order they arrived. It changes nothing in the decoder
// and also works on a reply that broke off, giving what had come by then.
Message GeminiStreamDecoder::Assemble(base::ZonedTime time) const {
  std::vector<Content> content;
  for (const Block& b : blocks_) {
    if (b.kind == "text") {
      if (!b.text.empty()) content.emplace_back(TextBlock{b.text});
    } else if (b.kind == "image") {
      if (b.image.data.empty()) continue;
      content.emplace_back(b.image);
      // WriteAssistantParts sends text but no images, so on later turns this note is what tells
      // the model about the file.
      if (!b.path.empty()) content.emplace_back(TextBlock{"Saved image: `" + b.path + "`"});
    } else {
      content.emplace_back(ToolCallBlock{b.id, b.name, ToolArgumentsOrEmptyObject(b.args)});
    }
  }
  return Message{std::string(kRoleAssistant), Blocks(std::move(content)), time, {}};
}

// ---- The client ----

GeminiClient::GeminiClient(std::string api_key, std::string base_url, HTTPClient base)
    : api_key_(std::move(api_key)), base_url_(std::move(base_url)), http_(std::move(base)) {}

std::shared_ptr<GeminiClient> NewGemini(std::string api_key, std::string base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  // Checked after the trailing slashes are gone, so a base of just "/" also means the default. The
  // trimming matters because NewRequest appends a path that starts with a slash.
  if (base_url.empty()) base_url = std::string(kGeminiDefaultBaseURL);
  return std::make_shared<GeminiClient>(std::move(api_key), std::move(base_url),
                                        NewHTTPClient(false));
}

base::Result<http::Request> GeminiClient::NewRequest(const std::string& model,
                                                     const std::string& body) const {
  http::Request r;
  r.method = "POST";
  // The model id is one path segment: an id holding "/" or ".." cannot reach another resource.
  r.url = base_url_ + "/v1beta/models/" + talmo::base::url::SegmentEscape(model) +
          ":streamGenerateContent?alt=sse";
  r.body = body;
  r.headers.Set("content-type", "application/json");
  r.headers.Set("accept", "text/event-stream");
  // The key travels in a header, which keeps it out of the URL.
  r.headers.Set("x-goog-api-key", api_key_);
  return r;
}

// Failures up to the reply's status come back as the result's error; once the queue is returned,
// later ones arrive in its EventDone.
base::Result<EventQueue> GeminiClient::Stream(const base::Context& ctx, const Request& req) {
  base::Result<std::string> body = BuildGeminiRequestBody(req);
  if (!body) return base::Fail(std::move(body).error());

  // The callback makes a fresh request from the same body, so a repeated try does not build the
  // transcript again.
  auto resp = DoStreamWithRetry(ctx, http_.Get(), [&] { return NewRequest(req.model, *body); });
  if (!resp) return base::Fail(base::Wrap(std::string(kFamily), std::move(resp).error()));
  if ((*resp)->status() != 200) {
    const int status = (*resp)->status();
    std::string t = (*resp)->ReadUpTo(kErrorBodyLimit);
    (*resp)->Close();
    return base::Fail("google: http " + std::to_string(status) + ": " +
                      talmo::base::term::ShowTerminalControls(text::TrimSpace(t)));
  }

  Prices prices;
  // Without a catalog row the default Prices stay in use and the request still goes ahead.
  if (auto row = FindModel(std::string(kFamily), req.model)) prices = row->prices();

  // The task outlives this call, so its lambda shares ownership of the reply and holds copies of
  // the prices and the model name.
  std::shared_ptr<StreamResponse> reply = std::move(*resp);
  return StartStreamTask(ctx, [reply, prices, model = req.model](const base::Context& task_ctx,
                                                                  base::Channel<Event>& out) {
    out.Send(EventStart{model, std::string(kFamily)});
    GeminiStreamDecoder dec;
    auto [end, finished] = PumpEvents(task_ctx, out, *reply, dec, kFamily);
    // Takes over the decoder's error, such as a blocked response, when the pump stopped short with
    // the decoder's own stop value and has no error itself. An error from the pump is kept.
    if (!finished && end.stop == dec.stop() && !end.err) end.err = dec.err();
    // Usage goes out after failed replies too, and before EventDone, which is the last event and
    // carries whatever message was assembled.
    out.Send(EventUsage{dec.CurrentUsage(prices)});
    out.Send(EventDone{std::move(end.stop), std::move(end.err),
                       dec.Assemble(base::ZonedTime{talmo::base::Now(), 0})});
  });
}

}  // namespace pellix::provider
