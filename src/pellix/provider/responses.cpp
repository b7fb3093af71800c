/*
 * Turns a Request into the JSON body of a Responses API call, posts it, and turns the event stream
 * that comes back into Events and one final Message. CodexClient::Stream drives this: it has the
 * body built first, opens the reply, then starts a task that feeds a CodexStreamDecoder. The
 * decoder gathers items by output index, and the task reads its message and usage after the pump
 * has ended. The constructors at the end fit the one client to three services through Options and,
 * for two of them, a transport that edits the finished request.
 */
#include "pellix/provider/responses.h"

#include <cstdio>
#include <cstdlib>
#include <variant>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/json_mapping.h"
#include "base/term_sanitize.h"
#include "base/text.h"
#include "base/time.h"
#include "base/url.h"
#include "pellix/provider/anthropic.h"
#include "pellix/provider/wrappers.h"

namespace pellix::provider {

namespace json = talmo::base::json;
namespace text = talmo::base::text;

namespace {

// The most that is read from a failed reply for its error text: 1 << 20 is 1,048,576 bytes, so a
// huge error page cannot fill memory.
constexpr size_t kErrorBodyLimit = 1 << 20;
constexpr std::string_view kFamily = "openai-codex";

#if defined(__x86_64__)
constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "arm64";
#else
constexpr std::string_view kArch = "unknown";
#endif

// ---- Records of the body ----

struct CodexInputText {
  // The default supplies the tag, so the designated initialisers further down name only the
  // members that vary. The other request records with a fixed type work the same way.
  std::string type = "input_text";
  std::string text;
};
template <class IO>
void mapping(IO& io, CodexInputText& t) {
  io.record("codexInputText", json::write_only);
  io.member("type", t.type);
  io.member("text", t.text);
}

struct CodexInputImage {
  std::string type = "input_image";
  std::string detail = "auto";
  std::string image_url;
};
template <class IO>
void mapping(IO& io, CodexInputImage& t) {
  io.record("codexInputImage", json::write_only);
  io.member("type", t.type);
  io.member("detail", t.detail);
  io.member("image_url", t.image_url);
}

using CodexInputPart = std::variant<CodexInputText, CodexInputImage>;

// Writes a list whose items are of different record types. Each item goes through its own mapping
// and no wrapper or index is added, so a reader can tell items apart only by the members that the
// records write themselves.
template <class V>
struct VariantListForm {
  using type = std::vector<V>;
  static void Write(json::Writer& w, const type& items) {
    w.BeginArray();
    for (const V& item : items) std::visit([&](const auto& rec) { json::to_json(w, rec); }, item);
    w.EndArray();
  }
  static base::Result<void> Read(const json::Value&, type&) {
    return base::Fail("request items are only written");
  }
};

struct CodexInputMessage {
  // Left empty by BuildCodexRequestBody and then omitted, so a user message goes out with role and
  // content alone: {"role":"user","content":[{"type":"input_text","text":"hi"}]}.
  std::string type;
  std::string role = "user";
  std::vector<CodexInputPart> content;
};
template <class IO>
void mapping(IO& io, CodexInputMessage& m) {
  io.record("codexInputMessage", json::write_only);
  io.member("type", m.type, json::omit_empty);
  io.member("role", m.role);
  io.member("content", m.content, VariantListForm<CodexInputPart>{});
}

struct CodexOutputText {
  std::string type = "output_text";
  std::string text;
  std::vector<std::string> annotations;
};
template <class IO>
void mapping(IO& io, CodexOutputText& t) {
  io.record("codexOutputText", json::write_only);
  io.member("type", t.type);
  io.member("text", t.text);
  // Not marked omit_empty, so the key is written even though nothing here fills the list.
  io.member("annotations", t.annotations);
}

struct CodexOutputMessage {
  std::string type = "message";
  std::string role = "assistant";
  std::string status = "completed";
  std::string id;
  std::vector<CodexOutputText> content;
};
template <class IO>
void mapping(IO& io, CodexOutputMessage& m) {
  io.record("codexOutputMessage", json::write_only);
  io.member("type", m.type);
  io.member("role", m.role);
  io.member("status", m.status);
  io.member("id", m.id);
  io.member("content", m.content);
}

struct CodexFunctionCall {
  std::string type = "function_call";
  std::string id;
  std::string call_id;
  std::string name;
  std::string arguments;
};
template <class IO>
void mapping(IO& io, CodexFunctionCall& c) {
  io.record("codexFunctionCall", json::write_only);
  io.member("type", c.type);
  // BuildCodexRequestBody sets no id, so this key is left out and call_id alone ties a call to its
  // output.
  io.member("id", c.id, json::omit_empty);
  io.member("call_id", c.call_id);
  io.member("name", c.name);
  // Written as a JSON string that contains JSON, not as a nested object: the arguments {"a":1} go
  // out as "{\"a\":1}". Marking this raw, as the tool schema is, would change the wire format.
  io.member("arguments", c.arguments);
}

struct CodexFunctionCallOutput {
  std::string type = "function_call_output";
  std::string call_id;
  std::string output;
};
template <class IO>
void mapping(IO& io, CodexFunctionCallOutput& c) {
  io.record("codexFunctionCallOutput", json::write_only);
  io.member("type", c.type);
  io.member("call_id", c.call_id);
  io.member("output", c.output);
}

struct CodexReasoningSummary {
  std::string type = "summary_text";
  std::string text;
};
template <class IO>
void mapping(IO& io, CodexReasoningSummary& s) {
  // Not write_only like its neighbours, because RspItem reads the same record back from the reply.
  io.record("codexReasoningSummary");
  io.member("type", s.type);
  io.member("text", s.text);
}

struct CodexReasoningItem {
  std::string type = "reasoning";
  std::string id;
  std::string encrypted_content;
  std::vector<CodexReasoningSummary> summary;
};
template <class IO>
void mapping(IO& io, CodexReasoningItem& r) {
  io.record("codexReasoningItem", json::write_only);
  io.member("type", r.type);
  io.member("id", r.id, json::omit_empty);
  io.member("encrypted_content", r.encrypted_content, json::omit_empty);
  io.member("summary", r.summary);
}

using CodexInputItem = std::variant<CodexInputMessage, CodexOutputMessage, CodexFunctionCall,
                                    CodexFunctionCallOutput, CodexReasoningItem>;

// The input list, null when there are no items.
struct CodexInputForm {
  using type = std::vector<CodexInputItem>;
  // Tests for the empty list before handing over to VariantListForm, which would write [] for it.
  // The input key itself is present either way.
  static void Write(json::Writer& w, const type& items) {
    if (items.empty()) {
      w.Null();
      return;
    }
    VariantListForm<CodexInputItem>::Write(w, items);
  }
  static base::Result<void> Read(const json::Value&, type&) {
    return base::Fail("request items are only written");
  }
};

struct CodexTool {
  std::string type = "function";
  std::string name;
  std::string description;
  std::string parameters;  // JSON schema
};
template <class IO>
void mapping(IO& io, CodexTool& t) {
  io.record("codexTool", json::write_only);
  io.member("type", t.type);
  io.member("name", t.name);
  io.member("description", t.description, json::omit_empty);
  // Copied into the body unquoted, so the schema must be valid JSON text by the time it gets here.
  io.member("parameters", t.parameters, json::raw);
}

struct CodexReasoningConfig {
  std::string effort;
};
template <class IO>
void mapping(IO& io, CodexReasoningConfig& c) {
  io.record("codexReasoningConfig", json::write_only);
  io.member("effort", c.effort);
}

// The defaults hold the settings that are the same for each request. With store off, the include
// entry asks for the reasoning in encrypted form; the decoder keeps that text in a ReasoningBlock,
// and BuildCodexRequestBody sends it back in later turns as a CodexReasoningItem.
struct CodexRequest {
  std::string model;
  bool store = false;
  bool stream = true;
  std::string instructions;
  std::vector<CodexInputItem> input;
  std::vector<CodexTool> tools;
  std::string tool_choice;
  bool parallel_tool_calls = true;
  std::vector<std::string> include = {"reasoning.encrypted_content"};
  std::optional<CodexReasoningConfig> reasoning;
  std::string prompt_cache_key;
};
template <class IO>
void mapping(IO& io, CodexRequest& r) {
  io.record("codexRequest", json::write_only);
  io.member("model", r.model);
  io.member("store", r.store);
  io.member("stream", r.stream);
  io.member("instructions", r.instructions, json::omit_empty);
  io.member("input", r.input, CodexInputForm{});
  io.member("tools", r.tools, json::omit_empty);
  io.member("tool_choice", r.tool_choice, json::omit_empty);
  io.member("parallel_tool_calls", r.parallel_tool_calls);
  io.member("include", r.include);
  io.member("reasoning", r.reasoning, json::omit_empty);
  io.member("prompt_cache_key", r.prompt_cache_key, json::omit_empty);
}

// ---- Records of the reply ----

struct RspItem {
  std::string type, id, call_id, name, encrypted_content;
  std::vector<CodexReasoningSummary> summary;
};
template <class IO>
void mapping(IO& io, RspItem& i) {
  io.record("rspItem");
  io.member("type", i.type);
  io.member("id", i.id);
  io.member("call_id", i.call_id);
  io.member("name", i.name);
  io.member("encrypted_content", i.encrypted_content);
  io.member("summary", i.summary);
}

struct RspInputDetails {
  int64_t cached_tokens = 0;
};
template <class IO>
void mapping(IO& io, RspInputDetails& d) {
  io.record("rspInputDetails");
  io.member("cached_tokens", d.cached_tokens);
}

struct RspUsage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  RspInputDetails input_tokens_details;
};
template <class IO>
void mapping(IO& io, RspUsage& u) {
  io.record("rspUsage");
  io.member("input_tokens", u.input_tokens);
  io.member("output_tokens", u.output_tokens);
  io.member("input_tokens_details", u.input_tokens_details);
}

struct RspResponse {
  RspUsage usage;
  json::Value error;
};
template <class IO>
void mapping(IO& io, RspResponse& r) {
  io.record("rspResponse");
  io.member("usage", r.usage);
  io.member("error", r.error);
}

// One event. Members other events use differently (an error's message or code as a number, an
// error as a string) are kept untyped.
struct RspEvent {
  std::string type;
  int64_t output_index = 0;
  std::string delta;
  RspItem item;
  RspResponse response;
  json::Value message;
  json::Value code;
  json::Value error;
};
template <class IO>
void mapping(IO& io, RspEvent& e) {
  io.record("rspEvent");
  io.member("type", e.type);
  io.member("output_index", e.output_index);
  io.member("delta", e.delta);
  io.member("item", e.item);
  io.member("response", e.response);
  io.member("message", e.message);
  io.member("code", e.code);
  io.member("error", e.error);
}

// A member's text: a string as it is, a number in its shortest form, anything else empty.
std::string TextOf(const json::Value& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return json::FormatFloat(v.get<double>());
  return "";
}
// Gives a shared null for a missing key or a non-object, so lookups can be chained without checks.
// The result is a reference into v or to the static, and Handle keeps its address, so v has to
// outlive that use.
const json::Value& Member(const json::Value& v, std::string_view key) {
  static const json::Value kNull;
  if (!v.is_object()) return kNull;
  auto it = v.find(key);
  return it == v.end() ? kNull : *it;
}

// ---- Conversion ----

std::string TrimTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// An unset variable and an empty one both give "", and the callers treat the two alike.
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// A model listed under both names takes its openai-codex row, and with it that row's prices and
// reasoning flag. The openai list is only the fallback.
base::Result<Model> CatalogRow(std::string_view model) {
  if (base::Result<Model> row = FindModel("openai-codex", model)) return row;
  return FindModel("openai", model);
}

// Flattens a tool result into the single string that a function_call_output carries. Texts are
// joined by newlines, so "a" and "b" give "a\nb". Images cannot go into this string; they are
// counted, and the count is used only if there is no text.
std::string ToolOutput(const ToolResultBlock& res) {
  std::string joined;
  bool first = true;
  int images = 0;
  for (const Content& c : res.content) {
    if (const auto* t = c.get<TextBlock>()) {
      // The flag, not joined.empty(), decides on the separator, so an empty first text still
      // counts as a line: "" and "a" give "\na".
      if (!first) joined.push_back('\n');
      joined += t->text;
      first = false;
    } else if (c.get<ImageBlock>() != nullptr) {
      ++images;
    }
  }
  if (joined.empty() && images == 1) return "[image returned; see the following message]";
  if (joined.empty() && images > 1) {
    return "[" + std::to_string(images) + " images returned; see the following message]";
  }
  return joined;
}

}  // namespace

// ---- Helpers ----

const ResponsesEndpoints& DefaultResponsesEndpoints() {
  static const ResponsesEndpoints e{};
  return e;
}

// Cuts at the first bar and drops it: "call_1|fc_2" gives {"call_1", "fc_2"}, and "call_1" gives
// {"call_1", ""}. The request builder takes the first half for calls and for results alike;
// cutting only one of them would break the link between the two.
std::pair<std::string, std::string> SplitCallID(std::string_view id) {
  const size_t bar = id.find('|');
  if (bar == std::string_view::npos) return {std::string(id), ""};
  return {std::string(id.substr(0, bar)), std::string(id.substr(bar + 1))};
}

// Makes a fresh id from 16 random bytes: 32 hex digits in groups of 8, 4, 4, 4 and 12, which is 36
// characters with the hyphens. If random bytes cannot be had, the clock in nanoseconds stands in,
// so the caller gets a non-empty id in both cases.
std::string NewCodexSessionID() {
  base::Result<std::string> b = talmo::base::crypto::RandomBytes(16);
  // The length is checked as well because the substr calls below count on 32 hex digits; a start
  // position past the end would throw.
  if (!b || b->size() != 16) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        base::Now().time_since_epoch())
                        .count();
    return "pellix-" + std::to_string(ns);
  }
  const std::string hex = talmo::base::encoding::HexEncode(*b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

// Compares whole names, so a new variant has to be added by hand. A match makes Stream create a
// session id, which in turn fills prompt_cache_key and switches NewRequest to its other set of
// headers.
bool UsesCodexCLIRouting(std::string_view model) {
  return model == "gpt-5.6-luna" || model == "gpt-5.6-terra" || model == "gpt-5.6-luna-pro" ||
         model == "gpt-5.6-terra-pro";
}

// Looks the model up in a comma-separated list of model=deployment pairs, with spaces allowed
// around each part. With "m1=prod, m2=" the name m1 becomes prod, while m2 stays m2 because its
// right side is empty. The first usable pair wins, and the variable is read again on each call.
std::string AzureDeploymentName(const std::string& model) {
  for (const std::string& piece : text::Split(Getenv("AZURE_OPENAI_DEPLOYMENT_NAME_MAP"), ",")) {
    const std::string_view p = text::TrimSpace(piece);
    const size_t eq = p.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view left = text::TrimSpace(p.substr(0, eq));
    const std::string_view right = text::TrimSpace(p.substr(eq + 1));
    if (left == model && !right.empty()) return std::string(right);
  }
  return model;
}

// ---- The request ----

base::Result<std::string> BuildCodexRequestBody(const Request& req, std::string_view model,
                                                std::string_view session_id) {
  // The catalog is asked for the name the user chose, while the body carries the mapped name in
  // model, so an Azure deployment name need not be in the catalog. An unknown model fails here,
  // before anything is sent.
  base::Result<Model> row = CatalogRow(req.model);
  if (!row) return base::Fail(std::move(row).error());

  CodexRequest body;
  body.model = std::string(model);
  body.instructions = req.system;
  body.prompt_cache_key = std::string(session_id);
  // The reasoning key is sent only if the catalog marks the model as reasoning and the requested
  // level maps to a non-empty effort; otherwise it is left out and the server's default applies.
  if (row->reasoning) {
    if (std::string effort = OpenAICodexReasoningEffort(req.reasoning, req.model);
        !effort.empty()) {
      body.reasoning = CodexReasoningConfig{std::move(effort)};
    }
  }
  for (const Tool& t : req.tools) {
    // As parameters is written raw, a tool without a schema needs a complete one in its place: an
    // object with no properties.
    body.tools.push_back(CodexTool{
        .name = t.name,
        .description = t.description,
        .parameters = t.schema.empty() ? R"({"type":"object","properties":{}})" : t.schema});
  }
  // Set only along with tools; with no tools both keys are omitted.
  if (!body.tools.empty()) body.tool_choice = "auto";

  // Numbers the assistant texts across the whole request, not per message: the first is msg_1, the
  // next msg_2, even when both come from one message. The ids are therefore unique within a body
  // and the same each time the same history is sent.
  int n = 0;
  for (const Message& m : RepairOrphanedToolResults(req.messages)) {
    if (m.role == kRoleTool) {
      for (const Content& c : m.content) {
        if (const auto* res = c.get<ToolResultBlock>()) {
          body.input.emplace_back(CodexFunctionCallOutput{
              .call_id = SplitCallID(res->call_id).first, .output = ToolOutput(*res)});
        }
      }
    } else if (m.role == kRoleUser) {
      // All parts of a user message share one item. Empty texts are skipped, and a message with
      // nothing left is not sent at all, so the server never sees an empty content list from here.
      CodexInputMessage in;
      for (const Content& c : m.content) {
        if (const auto* t = c.get<TextBlock>()) {
          if (!t->text.empty()) in.content.emplace_back(CodexInputText{.text = t->text});
        } else if (const auto* im = c.get<ImageBlock>()) {
          // Images travel inside the body as a data URL, such as data:image/png;base64, followed
          // by the encoded bytes. Base64 makes them about a third larger.
          in.content.emplace_back(CodexInputImage{
              .image_url = "data:" + im->mime_type + ";base64," +
                           talmo::base::encoding::Base64Encode(im->data)});
        }
      }
      if (!in.content.empty()) body.input.emplace_back(std::move(in));
    } else if (m.role == kRoleAssistant) {
      // Unlike a user message, an assistant message is split: each block becomes a top-level item
      // of its own. The items keep the order of the blocks, so reasoning that came before a call
      // still stands before it.
      for (const Content& c : m.content) {
        if (const auto* t = c.get<TextBlock>()) {
          if (t->text.empty()) continue;
          body.input.emplace_back(CodexOutputMessage{
              .id = "msg_" + std::to_string(++n), .content = {CodexOutputText{.text = t->text}}});
        } else if (const auto* call = c.get<ToolCallBlock>()) {
          body.input.emplace_back(
              CodexFunctionCall{.call_id = SplitCallID(call->id).first,
                                .name = call->name,
                                .arguments = ToolArgumentsOrEmptyObject(call->arguments)});
        } else if (const auto* r = c.get<ReasoningBlock>()) {
          CodexReasoningItem item{.id = r->id, .encrypted_content = r->encrypted};
          if (!r->summary.empty()) item.summary.push_back(CodexReasoningSummary{.text = r->summary});
          body.input.emplace_back(std::move(item));
        }
      }
    }
  }
  return json::Encode(body);
}

// ---- The reply decoder ----

CodexStreamDecoder::Item* CodexStreamDecoder::At(int64_t index) {
  auto it = items_.find(index);
  return it == items_.end() ? nullptr : &it->second;
}

// Applies one stream event to the decoder's state and appends the Events it gives rise to. Returns
// true for the events that finish the reply, whether well or badly, and false for all others,
// including data that cannot be decoded and types not listed here, so a new event type does not
// stop the stream.
bool CodexStreamDecoder::Handle(const SSEEvent& ev, std::vector<Event>& out) {
  base::Result<RspEvent> parsed = json::Decode<RspEvent>(ev.data);
  if (!parsed) return false;
  RspEvent& e = *parsed;
  // An event without output_index decodes as 0 and may find an item it has nothing to do with. The
  // branches that change an item therefore test its kind as well as the pointer.
  Item* it = At(e.output_index);

  if (e.type == "response.output_item.added") {
    Item item;
    if (e.item.type == "message") {
      item.kind = "message";
    } else if (e.item.type == "reasoning") {
      item.kind = "reasoning";
      item.raw_id = e.item.id;
      // A first value only; the done event may bring a newer one, which then replaces it.
      item.encrypted = e.item.encrypted_content;
    } else if (e.item.type == "function_call") {
      item.kind = "function_call";
      item.call_id = e.item.call_id;
      item.name = e.item.name;
      out.push_back(EventToolStart{item.call_id, item.name});
    } else {
      // Other item kinds get no entry, so they never reach the assembled message.
      return false;
    }
    // A repeated index replaces its item, keeping its first place.
    if (it == nullptr) order_.push_back(e.output_index);
    items_[e.output_index] = std::move(item);
  } else if (e.type == "response.output_text.delta") {
    if (it != nullptr && it->kind == "message") {
      // The piece is both kept for Assemble and passed on at once, so the joined deltas equal the
      // final text.
      it->text += e.delta;
      out.push_back(EventTextDelta{e.delta});
    }
  } else if (e.type == "response.function_call_arguments.delta") {
    if (it != nullptr && it->kind == "function_call") {
      it->args += e.delta;
      out.push_back(EventToolArgs{it->call_id, e.delta});
    }
  } else if (e.type == "response.reasoning_summary_text.delta") {
    // Summary text is only gathered, with no event sent; it appears in the final message.
    if (it != nullptr && it->kind == "reasoning") it->summary += e.delta;
  } else if (e.type == "response.output_item.done") {
    if (it != nullptr && it->kind == "reasoning") {
      // The encrypted text from the done event wins over the earlier one, but an empty value must
      // not wipe it. The id works the other way round: it is filled in only if still missing.
      if (!e.item.encrypted_content.empty()) it->encrypted = e.item.encrypted_content;
      if (it->raw_id.empty()) it->raw_id = e.item.id;
      for (const CodexReasoningSummary& s : e.item.summary) {
        if (s.text.empty()) continue;
        if (!it->summary.empty()) it->summary.push_back('\n');
        it->summary += s.text;
      }
    } else if (it != nullptr && it->kind == "function_call") {
      // Marks the arguments as complete. Assemble relies on this to tell a whole call from one
      // that was cut off.
      it->done = true;
      out.push_back(EventToolEnd{it->call_id});
    }
  } else if (e.type == "response.completed" || e.type == "response.done" ||
             e.type == "response.incomplete") {
    const RspUsage& u = e.response.usage;
    const int64_t cached = u.input_tokens_details.cached_tokens;
    // The reported input count includes the cached tokens, which are priced separately, so they
    // are taken out: 1000 input with 800 cached gives 200 input and 800 cache reads. If cached
    // exceeds input, as with 100 and 150, the input stays 100 instead of going negative.
    input_ = u.input_tokens - cached < 0 ? u.input_tokens : u.input_tokens - cached;
    output_ = u.output_tokens;
    cache_read_ = cached;
    // Opens CurrentUsage. The failure branches leave it unset, so a failed reply reports zero
    // usage.
    completed_ = true;
    bool calls = false;
    // The stop reason is worked out from the items: one function call among them is enough for
    // kStopToolUse. An incomplete reply overrides this just below, so it reports kStopLength even
    // when it holds calls.
    for (const auto& [index, item] : items_) calls = calls || item.kind == "function_call";
    stop_ = std::string(calls ? kStopToolUse : kStopEnd);
    // The server closed the reply short of its end (the output limit): whole as far as it goes.
    if (e.type == "response.incomplete") stop_ = std::string(kStopLength);
    return true;
  } else if (e.type == "response.failed") {
    stop_ = std::string(kStopError);
    err_ = base::Error("codex: " + TextOf(Member(e.response.error, "message")));
    return true;
  } else if (e.type == "error") {
    std::string msg;
    // Servers put the text in different places, so the first non-empty one is taken: the top-level
    // message, the nested message, then the two codes. If all are empty, the raw event data
    // becomes the message.
    for (const json::Value* v : std::initializer_list<const json::Value*>{
             &e.message, &Member(e.error, "message"), &e.code,
                                 &Member(e.error, "code")}) {
      msg = TextOf(*v);
      if (!msg.empty()) break;
    }
    if (msg.empty()) msg = std::string(text::TrimSpace(ev.data));
    // The error's code says whether it passes ("server_error", "rate_limit_exceeded").
    for (const json::Value* v :
         std::initializer_list<const json::Value*>{&e.code, &Member(e.error, "code"), &Member(e.error, "type")}) {
      // Adds the first code or type that the message does not already contain, so a message that
      // was itself taken from a code is not repeated. With the label openai, the message "slow
      // down" and the code "rate_limit_exceeded", the error reads "openai error: slow down
      // (rate_limit_exceeded)".
      if (const std::string c = TextOf(*v); !c.empty() && msg.find(c) == std::string::npos) {
        msg += " (" + c + ")";
        break;
      }
    }
    stop_ = std::string(kStopError);
    err_ = base::Error((label_.empty() ? "codex" : label_) + " error: " + msg);
    return true;
  }
  return false;
}

Usage CodexStreamDecoder::CurrentUsage(const Prices& prices) const {
  // Token counts arrive only with the closing event, so before that there is nothing to price.
  if (!completed_) return Usage{};
  Usage u{input_, output_, cache_read_, 0, 0};
  u.cost_usd = ComputeCost(u, prices);
  return u;
}

// Builds the message from whatever has arrived, so it also serves for a broken stream. It walks
// order_ to keep the order in which items first appeared; Handle adds an index there along with
// its entry in items_, so the at() lookup finds it. With drop_unfinished, calls that had no done
// event are left out, since their arguments may stop in mid-JSON.
Message CodexStreamDecoder::Assemble(base::ZonedTime time, bool drop_unfinished) const {
  Message m{std::string(kRoleAssistant), {}, time, {}};
  std::vector<Content> content;
  for (int64_t index : order_) {
    const Item& it = items_.at(index);
    if (it.kind == "message") {
      if (!it.text.empty()) content.emplace_back(TextBlock{it.text});
    } else if (it.kind == "reasoning") {
      // One of the three fields is enough to keep the block, so encrypted reasoning without a
      // summary survives to be sent back in the next turn.
      if (!it.encrypted.empty() || !it.summary.empty() || !it.raw_id.empty()) {
        content.emplace_back(ReasoningBlock{it.raw_id, it.summary, it.encrypted});
      }
    } else if (it.kind == "function_call") {
      if (drop_unfinished && !it.done) continue;
      content.emplace_back(ToolCallBlock{it.call_id, it.name, ToolArgumentsOrEmptyObject(it.args)});
    }
  }
  m.content = Blocks(std::move(content));
  return m;
}

// ---- The client ----

CodexClient::CodexClient(Options o) : o_(std::move(o)) {}

// Uses base_url as the complete address and adds no path, so the constructors must pass the full
// endpoint. The headers are the same for all three services at this point; the OpenAI and Azure
// transports later remove those that do not belong to theirs.
base::Result<http::Request> CodexClient::NewRequest(const std::string& body,
                                                    const std::string& session_id) const {
  http::Request r;
  r.method = "POST";
  r.url = o_.base_url;
  r.body = body;
  r.headers.Set("content-type", "application/json");
  r.headers.Set("accept", "text/event-stream");
  r.headers.Set("authorization", "Bearer " + o_.token);
  r.headers.Set("chatgpt-account-id", o_.account_id);
  r.headers.Set("openai-beta", "responses=experimental");
  // The same session id that fills prompt_cache_key in the body selects the header set, so header
  // and body agree. Without one, the client gives its own name, system and architecture.
  if (!session_id.empty()) {
    r.headers.Set("originator", "codex_cli_rs");
    r.headers.Set("session-id", session_id);
    r.headers.Set("user-agent", "codex_cli_rs/0.0.0");
  } else {
    r.headers.Set("originator", "pellix");
    r.headers.Set("user-agent", "pellix (linux " + std::string(kArch) + ")");
  }
  return r;
}

// Errors up to the reply's status come back as a failed Result. Once a queue has been returned,
// later trouble is reported through its EventDone instead.
base::Result<EventQueue> CodexClient::Stream(const base::Context& ctx, const Request& req) {
  const std::string model = o_.model_name ? o_.model_name(req.model) : req.model;
  // The test is made on the mapped model name, so a name mapping also affects the routing. An
  // empty session turns it off in both the body and the headers.
  const std::string session =
      !o_.disable_cli_routing && UsesCodexCLIRouting(model) ? NewCodexSessionID() : "";
  base::Result<std::string> body = BuildCodexRequestBody(req, model, session);
  if (!body) return base::Fail(std::move(body).error());

  // Errors name the provider the user chose: the three variants share this client.
  const std::string family = o_.provider_name.empty() ? std::string(kFamily) : o_.provider_name;
  // The request is passed as a function so that it can be made more than once; each one comes from
  // the same body and session id.
  auto resp = DoStreamWithRetry(ctx, http_.Get(), [&] { return NewRequest(*body, session); });
  if (!resp) return base::Fail(base::Wrap(family, std::move(resp).error()));
  if ((*resp)->status() != 200) {
    const int status = (*resp)->status();
    std::string msg = (*resp)->ReadUpTo(kErrorBodyLimit);
    (*resp)->Close();
    return base::Fail(family + ": http " + std::to_string(status) + ": " +
                      talmo::base::term::ShowTerminalControls(text::TrimSpace(msg)));
  }

  Prices prices;
  // BuildCodexRequestBody has already found this row for the same name. Should the lookup fail
  // here, prices keep their defaults and the reply still goes ahead.
  if (auto row = CatalogRow(req.model)) prices = row->prices();
  // The task holds a share of the reply and copies of the strings, and does not capture this, so
  // its closure does not depend on the client staying alive.
  std::shared_ptr<StreamResponse> reply = std::move(*resp);
  return StartStreamTask(
      ctx, [reply, prices, model = req.model,
            provider = family, label = o_.error_label](const base::Context& task_ctx, base::Channel<Event>& out) {
        // Reports the name the user asked for, not the mapped one. The task's own events keep a
        // fixed order around the pumped ones: start first, then usage, and done last with the
        // whole message.
        out.Send(EventStart{model, provider});
        CodexStreamDecoder dec(label);
        StreamEnd end = PumpEvents(task_ctx, out, *reply, dec, provider).end;
        // Has to run before EventDone is built, because that moves end.stop away. Only an error
        // drops unfinished calls.
        Message msg = dec.Assemble(base::ZonedTime{base::Now(), 0}, end.stop == kStopError);
        out.Send(EventUsage{dec.CurrentUsage(prices)});
        out.Send(EventDone{std::move(end.stop), std::move(end.err), std::move(msg)});
      });
}

// ---- Transports ----

http::Middleware OpenAIResponsesTransport() {
  return [](const base::Context& ctx, const http::Request& req,
            http::Transport& next) -> base::Result<http::Response> {
    http::Request clone = req;
    for (std::string_view h : {"chatgpt-account-id", "openai-beta", "originator"}) {
      clone.headers.Remove(h);
    }
    return next.RoundTrip(ctx, clone);
  };
}

// Replaces the bearer token with an api-key header and puts the configured version into the query.
// A version already there is dropped first, so the key occurs once: "a=1&api-version=x" with
// version v1 becomes "a=1&api-version=v1".
http::Middleware AzureResponsesTransport(std::string api_key, std::string api_version) {
  return [key = std::move(api_key), version = std::move(api_version)](
             const base::Context& ctx, const http::Request& req,
             http::Transport& next) -> base::Result<http::Response> {
    http::Request clone = req;
    for (std::string_view h : {"authorization", "chatgpt-account-id", "openai-beta", "originator"}) {
      clone.headers.Remove(h);
    }
    clone.headers.Set("api-key", key);
    base::Result<talmo::base::url::URL> u = talmo::base::url::Parse(clone.url);
    // An address that cannot be parsed is passed on unchanged, with the headers already swapped.
    if (u) {
      std::string query;
      for (const std::string& pair : text::Split(u->query, "&")) {
        if (pair.empty()) continue;
        const std::string name = pair.substr(0, pair.find('='));
        if (name == "api-version") continue;
        query += pair + "&";
      }
      query += "api-version=" + talmo::base::url::QueryEscape(version);
      u->query = query;
      // The address may have had no query before, so the flag is set together with the text.
      u->has_query = true;
      clone.url = u->String();
    }
    return next.RoundTrip(ctx, clone);
  };
}

// ---- Constructors ----

std::shared_ptr<CodexClient> NewOpenAICodex(std::string access_token, std::string account_id,
                                            std::string base_url, const ResponsesEndpoints& ep) {
  // Trimming comes before the emptiness test, so a base_url of "/" also falls back to the default
  // endpoint.
  base_url = TrimTrailingSlashes(std::move(base_url));
  if (base_url.empty()) base_url = TrimTrailingSlashes(ep.codex);
  return std::make_shared<CodexClient>(CodexClient::Options{
      .token = std::move(access_token),
      .account_id = std::move(account_id),
      .base_url = std::move(base_url),
      .error_label = "codex",
      .provider_name = "openai-codex",
  });
}

std::shared_ptr<Client> NewOpenAIResponsesNamed(std::string api_key, std::string base_url,
                                                std::string name, const ResponsesEndpoints& ep) {
  base_url = TrimTrailingSlashes(std::move(base_url));
  if (base_url.empty()) base_url = TrimTrailingSlashes(ep.openai);
  // The name is copied here because it is moved into the RenamedClient at the end; the client
  // needs its own copy as the prefix of its error messages.
  auto c = std::make_shared<CodexClient>(CodexClient::Options{
      .token = std::move(api_key),
      .base_url = std::move(base_url),
      .error_label = "openai",
      .provider_name = name,
  });
  c->AddDecoration(OpenAIResponsesTransport());
  return std::make_shared<RenamedClient>(c, std::move(name));
}

std::shared_ptr<Client> NewOpenAIResponses(std::string api_key, std::string base_url,
                                           const ResponsesEndpoints& ep) {
  return NewOpenAIResponsesNamed(std::move(api_key), std::move(base_url), "openai", ep);
}

// Takes the endpoint from the argument, then AZURE_OPENAI_BASE_URL, then the resource name, and
// stops at the first that is not empty. With none of them it returns a client that carries the
// explanation instead of a null pointer, so callers need no extra check.
std::shared_ptr<Client> NewAzureOpenAIResponses(std::string api_key, std::string base_url,
                                                const ResponsesEndpoints& ep) {
  constexpr const char* kName = "azure-openai-responses";
  std::string endpoint = base_url;
  if (endpoint.empty()) endpoint = Getenv("AZURE_OPENAI_BASE_URL");
  if (endpoint.empty()) {
    if (std::string resource = Getenv("AZURE_OPENAI_RESOURCE_NAME"); !resource.empty()) {
      endpoint = "https://" + resource + ep.azure_resource_domain;
    }
  }
  if (endpoint.empty()) {
    return std::make_shared<UnimplementedClient>(
        kName, "set AZURE_OPENAI_BASE_URL or AZURE_OPENAI_RESOURCE_NAME (or pass --base-url)");
  }
  endpoint = TrimTrailingSlashes(std::move(endpoint));
  // Completes whatever part of the path was given. Endings of /openai, /openai/v1 and
  // /openai/v1/responses all lead to /openai/v1/responses, and a bare host gets the whole path.
  // The slashes had to be trimmed first, or "/openai/" would match none of these.
  if (text::HasSuffix(endpoint, "/openai/v1/responses")) {
  } else if (text::HasSuffix(endpoint, "/openai/v1")) {
    endpoint += "/responses";
  } else if (text::HasSuffix(endpoint, "/openai")) {
    endpoint += "/v1/responses";
  } else {
    endpoint += "/openai/v1/responses";
  }
  std::string version = Getenv("AZURE_OPENAI_API_VERSION");
  if (version.empty()) version = "v1";
  auto c = std::make_shared<CodexClient>(CodexClient::Options{
      .token = api_key,
      .base_url = std::move(endpoint),
      .error_label = "azure openai",
      .provider_name = kName,
      .model_name = AzureDeploymentName,
      .disable_cli_routing = true,
  });
  // Moves the key, so it must come after the Options above have taken their copy.
  c->AddDecoration(AzureResponsesTransport(std::move(api_key), std::move(version)));
  return std::make_shared<RenamedClient>(c, kName);
}

}  // namespace pellix::provider
