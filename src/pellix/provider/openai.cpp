/*
 * Turns a Request into a chat-completions JSON body, posts it, and decodes the streamed chunks
 * into events and one final assistant message. OpenAIClient::Stream drives the path: it builds the
 * URL and body once, sends them through the retry helper, then starts a task that pumps the reply
 * through a fresh OpenAIStreamDecoder. The decoder holds the state of one reply, so its message
 * and counts are whole only once the pump has finished. The write-only records describe the body,
 * the others the reply. The functions at the end differ mainly in the name, endpoint and headers
 * they give the client.
 */
#include "pellix/provider/openai.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <regex>

#include "base/encoding.h"
#include "base/json.h"
#include "base/json_mapping.h"
#include "base/term_sanitize.h"
#include "base/text.h"
#include "base/time.h"
#include "pellix/provider/anthropic.h"
#include "pellix/provider/copilot.h"
#include "pellix/provider/wrappers.h"

namespace pellix::provider {

namespace json = talmo::base::json;
namespace text = talmo::base::text;

namespace {

// A refused call's body only goes into an error text; a server sending more is cut off.
constexpr size_t kErrorBodyLimit = 1 << 20;

// ---- Records of the body ----

struct OaiToolCallFn {
  std::string name;
  std::string arguments;
};
template <class IO>
void mapping(IO& io, OaiToolCallFn& f) {
  io.record("oaiToolCallFn", json::write_only);
  io.member("name", f.name);
  // The arguments are JSON text sent as a JSON string, not as an object: {"a":1} goes out as
  // "{\"a\":1}". Hence no raw here, unlike a tool's schema.
  io.member("arguments", f.arguments);
}

struct OaiToolCall {
  std::string id;
  std::string type = "function";
  OaiToolCallFn function;
};
template <class IO>
void mapping(IO& io, OaiToolCall& c) {
  io.record("oaiToolCall", json::write_only);
  io.member("id", c.id);
  io.member("type", c.type);
  io.member("function", c.function);
}

struct OaiMessage {
  std::string role;
  std::string content;  // JSON: a string or a list of parts; empty when none was set
  std::string name;
  std::vector<OaiToolCall> tool_calls;
  std::string tool_call_id;
  std::string reasoning_content;
};
template <class IO>
void mapping(IO& io, OaiMessage& m) {
  io.record("oaiMessage", json::write_only);
  io.member("role", m.role);
  // The field already holds encoded JSON, so raw writes it without quoting it again. A user
  // message with no text holds two quote characters and is still sent; an assistant message with
  // only tool calls holds nothing, and the member is left out.
  io.member("content", m.content, json::raw, json::omit_empty);
  io.member("name", m.name, json::omit_empty);
  io.member("tool_calls", m.tool_calls, json::omit_empty);
  io.member("tool_call_id", m.tool_call_id, json::omit_empty);
  io.member("reasoning_content", m.reasoning_content, json::omit_empty);
}

struct OaiToolFn {
  std::string name;
  std::string description;
  std::string parameters;  // JSON schema
};
template <class IO>
void mapping(IO& io, OaiToolFn& f) {
  io.record("oaiToolFn", json::write_only);
  io.member("name", f.name);
  io.member("description", f.description, json::omit_empty);
  // The schema is spliced in as the JSON it already is; without raw the server would get a quoted
  // string.
  io.member("parameters", f.parameters, json::raw);
}

struct OaiTool {
  std::string type = "function";
  OaiToolFn function;
};
template <class IO>
void mapping(IO& io, OaiTool& t) {
  io.record("oaiTool", json::write_only);
  io.member("type", t.type);
  io.member("function", t.function);
}

struct OaiStreamOptions {
  // A server that follows this wire sends token counts in a stream only when asked; without them
  // the decoder's counts stay at zero.
  bool include_usage = true;
};
template <class IO>
void mapping(IO& io, OaiStreamOptions& o) {
  io.record("oaiStreamOptions", json::write_only);
  io.member("include_usage", o.include_usage);
}

struct OaiContentText {
  std::string type = "text";
  std::string text;
};
template <class IO>
void mapping(IO& io, OaiContentText& c) {
  io.record("oaiContentText", json::write_only);
  io.member("type", c.type);
  io.member("text", c.text);
}

struct OaiImageURL {
  std::string url;
};
template <class IO>
void mapping(IO& io, OaiImageURL& u) {
  io.record("oaiImageURL", json::write_only);
  io.member("url", u.url);
}

struct OaiContentImage {
  std::string type = "image_url";
  OaiImageURL image_url;
};
template <class IO>
void mapping(IO& io, OaiContentImage& c) {
  io.record("oaiContentImage", json::write_only);
  io.member("type", c.type);
  io.member("image_url", c.image_url);
}


// BuildOpenAIRequestBody fills this once per call. It sets at most one of the two token limits,
// and a limit left at 0 is omitted from the JSON.
struct OaiRequest {
  std::string model;
  std::vector<OaiMessage> messages;
  std::vector<OaiTool> tools;
  std::string tool_choice;
  bool stream = true;
  OaiStreamOptions stream_options;
  std::optional<float> temperature;
  int64_t max_tokens = 0;
  int64_t max_completion_tokens = 0;
  std::string reasoning_effort;
};
template <class IO>
void mapping(IO& io, OaiRequest& r) {
  io.record("oaiRequest", json::write_only);
  io.member("model", r.model);
  io.member("messages", r.messages);
  io.member("tools", r.tools, json::omit_empty);
  io.member("tool_choice", r.tool_choice, json::omit_empty);
  io.member("stream", r.stream);
  io.member("stream_options", r.stream_options);
  io.member("temperature", r.temperature, json::Float32Form{}, json::omit_empty);
  io.member("max_tokens", r.max_tokens, json::omit_empty);
  io.member("max_completion_tokens", r.max_completion_tokens, json::omit_empty);
  io.member("reasoning_effort", r.reasoning_effort, json::omit_empty);
}

// ---- Records of the reply ----

struct OaiChunkFn {
  std::string name;
  std::string arguments;
};
template <class IO>
void mapping(IO& io, OaiChunkFn& f) {
  io.record("oaiChunkFn");
  io.member("name", f.name);
  io.member("arguments", f.arguments);
}

// One piece of a tool call. The pieces of a call share an index, and the decoder adds their
// arguments together; the id and name need not be repeated.
struct OaiChunkToolCall {
  int64_t index = 0;
  std::string id;
  OaiChunkFn function;
};
template <class IO>
void mapping(IO& io, OaiChunkToolCall& c) {
  io.record("oaiChunkToolCall");
  io.member("index", c.index);
  io.member("id", c.id);
  io.member("function", c.function);
}

struct OaiDelta {
  std::string content;
  std::string reasoning_content;
  std::vector<OaiChunkToolCall> tool_calls;
};
template <class IO>
void mapping(IO& io, OaiDelta& d) {
  io.record("oaiDelta");
  io.member("content", d.content);
  io.member("reasoning_content", d.reasoning_content);
  io.member("tool_calls", d.tool_calls);
}

struct OaiChoice {
  OaiDelta delta;
  std::string finish_reason;
};
template <class IO>
void mapping(IO& io, OaiChoice& c) {
  io.record("oaiChoice");
  io.member("delta", c.delta);
  io.member("finish_reason", c.finish_reason);
}

struct OaiPromptDetails {
  // These tokens are already counted in prompt_tokens, which is why the decoder subtracts them.
  int64_t cached_tokens = 0;
};
template <class IO>
void mapping(IO& io, OaiPromptDetails& d) {
  io.record("oaiPromptDetails");
  io.member("cached_tokens", d.cached_tokens);
}

struct OaiUsage {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  OaiPromptDetails prompt_tokens_details;
};
template <class IO>
void mapping(IO& io, OaiUsage& u) {
  io.record("oaiUsage");
  io.member("prompt_tokens", u.prompt_tokens);
  io.member("completion_tokens", u.completion_tokens);
  io.member("prompt_tokens_details", u.prompt_tokens_details);
}

struct OaiError {
  std::string message;
  std::string type;
};
template <class IO>
void mapping(IO& io, OaiError& e) {
  io.record("oaiError");
  io.member("message", e.message);
  io.member("type", e.type);
}

// One data line of the stream. A set error ends the reply; a usage record may come with an empty
// list of choices.
struct OaiChunk {
  std::vector<OaiChoice> choices;
  std::optional<OaiUsage> usage;
  std::optional<OaiError> error;
};
template <class IO>
void mapping(IO& io, OaiChunk& c) {
  io.record("oaiChunk");
  io.member("choices", c.choices);
  io.member("usage", c.usage);
  io.member("error", c.error);
}

// ---- Conversion ----

std::string TrimTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Puts the image itself into the body: PNG bytes give "data:image/png;base64," followed by the
// encoded data.
std::string DataURL(const ImageBlock& im) {
  return "data:" + im.mime_type + ";base64," + talmo::base::encoding::Base64Encode(im.data);
}

bool HasImage(const std::vector<Content>& blocks) {
  return std::any_of(blocks.begin(), blocks.end(),
                     [](const Content& c) { return c.get<ImageBlock>() != nullptr; });
}

// Puts one newline between text blocks and skips other kinds. The flag, not the length of the
// result, decides on the newline, so an empty block still counts: "a", "", "b" gives "a\n\nb".
std::string JoinedText(const std::vector<Content>& blocks) {
  std::string out;
  bool first = true;
  for (const Content& c : blocks) {
    if (const auto* t = c.get<TextBlock>()) {
      if (!first) out.push_back('\n');
      out += t->text;
      first = false;
    }
  }
  return out;
}

// Text and image parts in block order, then the error part when there is one.
std::string ContentParts(const std::vector<Content>& blocks, bool error_part) {
  json::Writer w;
  w.BeginArray();
  for (const Content& c : blocks) {
    if (const auto* t = c.get<TextBlock>()) {
      json::to_json(w, OaiContentText{.text = t->text});
    } else if (const auto* im = c.get<ImageBlock>()) {
      json::to_json(w, OaiContentImage{.image_url = {DataURL(*im)}});
    }
  }
  // In the list form the error mark is a part of its own, so it is there even when the result
  // holds only images.
  if (error_part) json::to_json(w, OaiContentText{.text = "[error]"});
  w.EndArray();
  return w.str();
}

// Sends one JSON string where that is enough and a list of parts only when there is an image to
// carry. For DeepSeek the string form is used regardless, so images are left out.
std::string UserContent(const std::vector<Content>& blocks, bool deepseek) {
  if (deepseek || !HasImage(blocks)) return json::Quote(JoinedText(blocks));
  return ContentParts(blocks, false);
}

// A tool message on this wire has no error field, so a failure is marked in the text itself:
// "boom" becomes "boom [error]". The choice between string and parts is the same as in
// UserContent.
std::string ToolContent(const ToolResultBlock& res, bool deepseek) {
  if (deepseek || !HasImage(res.content)) {
    std::string joined = JoinedText(res.content);
    if (res.is_error && !joined.empty()) joined += " [error]";
    return json::Quote(joined);
  }
  return ContentParts(res.content, res.is_error);
}

// A row's window keeps room for the prompt: at most an eighth of it (4096 at most) is not given
// to the output.
int64_t OutputLimit(int64_t requested, const Model& row) {
  // A request below 1 counts as not given and falls back to the row's own maximum. The result can
  // still be 0 when neither sets one; the caller then sends no limit.
  int64_t limit = requested >= 1 ? requested : row.max_output;
  const int64_t w = row.context_window;
  // A window of 0 or less counts as unknown and puts no cap on the limit.
  if (w > 0) {
    // For a window of 32768 an eighth is 4096, so the cap is 28672; for 8000 it is 1000, so the
    // cap is 7000.
    const int64_t cap = std::max<int64_t>(w - std::min<int64_t>(w / 8, 4096), 1);
    limit = std::min(limit, cap);
  }
  return limit;
}

// A model the catalog lacks, such as one on a local server, still gets a row to build a body from.
// With no limit requested it asks for 8192 tokens; a request for 40000 is cut to 28672.
Model CatalogRowOrDefault(const std::string& id) {
  if (base::Result<Model> row = FindModel("", id)) return *row;
  return Model{.id = id, .context_window = 32768, .max_output = 8192};
}

std::shared_ptr<OpenAIClient> Make(std::string name, std::string key, std::string base_url,
                                   const std::string& default_url,
                                   std::map<std::string, std::string> headers = {}) {
  base_url = TrimTrailingSlashes(std::move(base_url));
  if (base_url.empty()) base_url = TrimTrailingSlashes(default_url);
  return std::make_shared<OpenAIClient>(OpenAIClient::Options{
      .api_key = std::move(key),
      .base_url = std::move(base_url),
      .name = std::move(name),
      .headers = std::move(headers),
  });
}

}  // namespace

// ---- The request ----

const OpenAIEndpoints& DefaultOpenAIEndpoints() {
  // Built on first use and kept for the life of the program, so the reference used as a default
  // argument stays valid.
  static const OpenAIEndpoints e{};
  return e;
}

// Folds the outer levels into the three words: "minimum" becomes "low", while "xhigh" and "max"
// become "high". Any other level gives an empty string, and the mapping then leaves
// reasoning_effort out of the body.
std::string OpenAIReasoningEffort(std::string_view level) {
  const std::string n = NormalizeReasoning(level);
  if (n == "minimum" || n == "low") return "low";
  if (n == "medium") return "medium";
  if (n == "high" || n == "xhigh" || n == "max") return "high";
  return "";
}

base::Result<std::string> BuildOpenAIRequestBody(const Request& req, std::string_view name) {
  const Model row = CatalogRowOrDefault(req.model);
  OaiRequest body;
  body.model = req.model;
  body.temperature = req.temperature;
  const int64_t limit = OutputLimit(req.max_tokens, row);
  // OpenAI's reasoning models take max_completion_tokens and refuse max_tokens, so the row decides
  // which member carries the limit. Only these rows get an effort word.
  if (row.reasoning) {
    if (limit > 0) body.max_completion_tokens = limit;
    body.reasoning_effort = UsesAdaptiveThinking(row) ? OpenAICompatAnthropicEffort(req.reasoning)
                                                      : OpenAIReasoningEffort(req.reasoning);
  } else if (limit > 0) {
    body.max_tokens = limit;
  }

  // The system text goes in before the transcript, so it is the first message of the body.
  if (!req.system.empty()) {
    body.messages.push_back(OaiMessage{.role = "system", .content = json::Quote(req.system)});
  }
  const bool deepseek = name == "deepseek";
  // The wire refuses a tool result that answers no earlier tool call, so the loop runs over the
  // repaired transcript and not over req.messages directly.
  for (const Message& m : RepairOrphanedToolResults(req.messages)) {
    std::vector<Content> blocks(m.content.begin(), m.content.end());
    if (m.role == kRoleTool) {
      // The wire takes one result per message, so a tool message with three results becomes three,
      // each with its own call id. Blocks of other kinds are skipped.
      for (const Content& c : blocks) {
        if (const auto* res = c.get<ToolResultBlock>()) {
          body.messages.push_back(OaiMessage{.role = "tool",
                                             .content = ToolContent(*res, deepseek),
                                             .tool_call_id = res->call_id});
        }
      }
    } else if (m.role == kRoleUser) {
      body.messages.push_back(OaiMessage{.role = "user", .content = UserContent(blocks, deepseek)});
    } else if (m.role == kRoleAssistant) {
      OaiMessage out{.role = "assistant"};
      std::vector<std::string> texts, summaries;
      for (const Content& c : blocks) {
        if (const auto* t = c.get<TextBlock>()) {
          // A text of only white space is dropped, but a text that is kept goes out untrimmed.
          if (!text::TrimSpace(t->text).empty()) texts.push_back(t->text);
        } else if (const auto* call = c.get<ToolCallBlock>()) {
          out.tool_calls.push_back(OaiToolCall{
              .id = call->id,
              .function = {call->name, ToolArgumentsOrEmptyObject(call->arguments)}});
        } else if (const auto* r = c.get<ReasoningBlock>()) {
          if (!r->summary.empty()) summaries.push_back(r->summary);
        }
      }
      auto join = [](const std::vector<std::string>& parts) {
        std::string s;
        for (size_t i = 0; i < parts.size(); ++i) s += (i == 0 ? "" : "\n") + parts[i];
        return s;
      };
      if (!texts.empty()) out.content = json::Quote(join(texts));
      // Reasoning is sent back only along with tool calls; a plain text answer goes out without
      // its summaries.
      if (!out.tool_calls.empty()) out.reasoning_content = join(summaries);
      // A message left with neither text nor calls, for example one that held only reasoning, is
      // skipped, as it would have nothing to send.
      if (out.content.empty() && out.tool_calls.empty()) continue;
      body.messages.push_back(std::move(out));
    }
  }

  for (const Tool& t : req.tools) {
    body.tools.push_back(OaiTool{.function = {t.name, t.description, t.schema}});
  }
  // Set only when there are tools, because OpenAI rejects a tool_choice in a request without them.
  if (!body.tools.empty()) body.tool_choice = "auto";
  return json::Encode(body);
}

std::string ChatCompletionsURL(std::string_view base_url) {
  static const std::regex kVersioned("/v[0-9]+$");
  const std::string base(base_url);
  if (std::regex_search(base, kVersioned)) return base + "/chat/completions";
  return base + "/v1/chat/completions";
}

base::Result<std::string> ResolveCloudflareURL(std::string url) {
  for (std::string_view name : {"CLOUDFLARE_ACCOUNT_ID", "CLOUDFLARE_GATEWAY_ID"}) {
    const std::string placeholder = "{" + std::string(name) + "}";
    // Only a placeholder that occurs needs its variable: a URL with just the account id never asks
    // for the gateway id, and one with neither reads nothing from the environment.
    if (url.find(placeholder) == std::string::npos) continue;
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr || *value == '\0') {
      return base::Fail(std::string(name) + " is required but not set in env");
    }
    // The search goes on after the inserted value, so a value that contains its own placeholder
    // cannot keep this loop running for ever.
    for (size_t at = url.find(placeholder); at != std::string::npos;
         at = url.find(placeholder, at + std::strlen(value))) {
      url.replace(at, placeholder.size(), value);
    }
  }
  return url;
}

// ---- The reply decoder ----

bool OpenAIStreamDecoder::Handle(const SSEEvent& ev, std::vector<Event>& out) {
  // The end mark is not JSON, so it must be tested before decoding.
  if (ev.data == "[DONE]") return true;
  base::Result<OaiChunk> chunk = json::Decode<OaiChunk>(ev.data);
  // A chunk that does not decode is passed over and the stream goes on.
  if (!chunk) return false;
  // Tested before usage and choices, so nothing else in a chunk with an error is taken in.
  if (chunk->error) {
    stop_ = std::string(kStopError);
    // The type says whether it passes ("server_error", "rate_limit_exceeded").
    const OaiError& e = *chunk->error;
    // Message "busy" with type "server_error" gives "openai: busy (server_error)"; without a type
    // the brackets are left out.
    err_ = base::Error("openai: " + e.message + (e.type.empty() ? std::string() : " (" + e.type + ")"));
    return true;
  }
  // The counts are totals for the reply, so a later usage record replaces an earlier one instead
  // of being added to it.
  if (const auto& u = chunk->usage) {
    const int64_t cached = u->prompt_tokens_details.cached_tokens;
    // Splits the prompt so that cached tokens are not counted twice: 1000 prompt tokens with 800
    // cached give 200 input and 800 cache reads. If a server reports more cached than prompt
    // tokens, the prompt count is kept whole rather than going negative.
    input_ = u->prompt_tokens - cached < 0 ? u->prompt_tokens : u->prompt_tokens - cached;
    output_ = u->completion_tokens;
    cache_read_ = cached;
  }
  for (OaiChoice& choice : chunk->choices) {
    OaiDelta& d = choice.delta;
    if (!d.reasoning_content.empty()) reasoning_ += d.reasoning_content;
    if (!d.content.empty()) {
      if (!current_text_) {
        entries_.push_back(Entry{.kind = "text"});
        // An index is kept, not a pointer, because a later push_back may move the entries.
        current_text_ = entries_.size() - 1;
      }
      entries_[*current_text_].text += d.content;
      out.push_back(EventTextDelta{d.content});
    }
    for (OaiChunkToolCall& tc : d.tool_calls) {
      // The first piece with a new index opens an entry and later ones find it through the map, so
      // the pieces of several calls may arrive interleaved.
      auto it = by_index_.find(tc.index);
      if (it == by_index_.end()) {
        entries_.push_back(Entry{.kind = "tool_use"});
        it = by_index_.emplace(tc.index, entries_.size() - 1).first;
        // Closes the running text, so text that follows the call gets its own entry and Assemble
        // keeps the order text, call, text.
        current_text_.reset();
      }
      // Taken only after the push_back above, which could have left an earlier reference dangling.
      Entry& e = entries_[it->second];
      if (!tc.id.empty()) e.id = tc.id;
      if (!tc.function.name.empty()) e.name = tc.function.name;
      // The start event needs both id and name, which may come in different pieces, and goes out
      // once per call. It stands before the arguments, so a piece that carries everything gives
      // the start first.
      if (!e.announced && !e.id.empty() && !e.name.empty()) {
        e.announced = true;
        out.push_back(EventToolStart{e.id, e.name});
      }
      // Arguments are always gathered for Assemble, but an event goes out only for a call already
      // announced, so no listener gets arguments for an unknown id.
      if (!tc.function.arguments.empty()) {
        e.args += tc.function.arguments;
        if (e.announced) out.push_back(EventToolArgs{e.id, tc.function.arguments});
      }
    }
    const std::string& reason = choice.finish_reason;
    // Any reason makes the reply complete, also one with no case below; stop_ then keeps the value
    // it had.
    if (!reason.empty()) complete_ = true;
    if (reason == "stop") {
      stop_ = std::string(kStopEnd);
    } else if (reason == "length") {
      stop_ = std::string(kStopLength);
    } else if (reason == "tool_calls" || reason == "function_call") {
      // The wire has no end mark for a single call, so this finish reason ends all announced calls
      // together. The ended flag is what later lets them pass Assemble's drop_unfinished.
      for (Entry& e : entries_) {
        if (e.kind == "tool_use" && e.announced) {
          e.ended = true;
          out.push_back(EventToolEnd{e.id});
        }
      }
      stop_ = std::string(kStopToolUse);
    }
  }
  return false;
}

Usage OpenAIStreamDecoder::CurrentUsage(const Prices& prices) const {
  Usage u{input_, output_, cache_read_, 0, 0};
  // The cost comes second because ComputeCost works from the counts already in u.
  u.cost_usd = ComputeCost(u, prices);
  return u;
}

Message OpenAIStreamDecoder::Assemble(base::ZonedTime time, bool drop_unfinished) const {
  Message m{std::string(kRoleAssistant), {}, time, {}};
  std::vector<Content> content;
  for (const Entry& e : entries_) {
    if (e.kind == "text") {
      if (!e.text.empty()) content.emplace_back(TextBlock{e.text});
    } else {
      // Arguments cut off in the middle may no longer be what the model meant, so after a failed
      // stream only calls the server has ended are kept.
      if (drop_unfinished && !e.ended) continue;
      content.emplace_back(ToolCallBlock{e.id, e.name, ToolArgumentsOrEmptyObject(e.args)});
    }
  }
  // Reasoning from the whole reply goes last as one block. If the message also holds tool calls,
  // BuildOpenAIRequestBody sends this text back as reasoning_content on a later call.
  if (!reasoning_.empty()) content.emplace_back(ReasoningBlock{.summary = reasoning_});
  m.content = Blocks(std::move(content));
  return m;
}

// ---- The client ----

OpenAIClient::OpenAIClient(Options o) : o_(std::move(o)) {}

// Besides labelling errors and the start event, this name goes to BuildOpenAIRequestBody, where
// "deepseek" changes the form of the content.
std::string OpenAIClient::Name() const { return o_.name.empty() ? "openai" : o_.name; }

std::string OpenAIClient::ChatCompletionsURL() const {
  // A fixed path skips the version rule, so no "/v1" is added. Both sides are stripped of slashes
  // so that exactly one joins them.
  if (!o_.chat_completions_path.empty()) {
    std::string_view path = o_.chat_completions_path;
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return TrimTrailingSlashes(o_.base_url) + "/" + std::string(path);
  }
  // The namespace is needed: inside the class the plain name finds this member function, not the
  // free function.
  return provider::ChatCompletionsURL(o_.base_url);
}

// Stream hands this to the retry helper inside a lambda, so a new request can be built from the
// same URL and body whenever one is needed.
base::Result<http::Request> OpenAIClient::NewRequest(const std::string& url,
                                                     const std::string& body) const {
  http::Request r;
  r.method = "POST";
  r.url = url;
  r.body = body;
  r.headers.Set("content-type", "application/json");
  r.headers.Set("accept", "text/event-stream");
  r.headers.Set("authorization", "Bearer " + o_.api_key);
  for (const auto& [name, value] : o_.headers) r.headers.Set(name, value);
  return r;
}

base::Result<EventQueue> OpenAIClient::Stream(const base::Context& ctx, const Request& req) {
  const std::string url = ChatCompletionsURL();
  base::Result<std::string> body = BuildOpenAIRequestBody(req, Name());
  if (!body) return base::Fail(std::move(body).error());

  auto resp = DoStreamWithRetry(ctx, http_.Get(), [&] { return NewRequest(url, *body); });
  if (!resp) return base::Fail(base::Wrap(Name(), std::move(resp).error()));
  // Anything but 200 is a failure, other 2xx codes included. The status is saved first, since the
  // response is closed before the message is put together.
  if ((*resp)->status() != 200) {
    const int status = (*resp)->status();
    std::string msg = (*resp)->ReadUpTo(kErrorBodyLimit);
    (*resp)->Close();
    // The body is the server's own text and may hold control sequences, which should not act on a
    // terminal that shows this error.
    return base::Fail(Name() + ": http " + std::to_string(status) + ": " +
                      talmo::base::term::ShowTerminalControls(text::TrimSpace(msg)));
  }

  Prices prices;
  // A model missing from the catalog does not stop the call; it is counted with default prices.
  if (auto row = FindModel("", req.model)) prices = row->prices();

  // The task goes on reading after Stream has returned, so the lambda must share ownership of the
  // response. It also holds its own copies of the model, provider and prices, and uses neither
  // this nor req.
  std::shared_ptr<StreamResponse> reply = std::move(*resp);
  return StartStreamTask(ctx, [reply, prices, model = req.model, provider = Name()](
                                  const base::Context& task_ctx, base::Channel<Event>& out) {
    // Listeners get the start first, then what the pump sends, then usage, and the done event last
    // with the whole message.
    out.Send(EventStart{model, provider});
    OpenAIStreamDecoder dec;
    StreamEnd end = PumpEvents(task_ctx, out, *reply, dec, provider).end;
    // Must come before the done event is built, because that moves end.stop away. The counts and
    // the message are read only after the pump has returned.
    Message msg = dec.Assemble(base::ZonedTime{base::Now(), 0}, end.stop == kStopError);
    out.Send(EventUsage{dec.CurrentUsage(prices)});
    out.Send(EventDone{std::move(end.stop), std::move(end.err), std::move(msg)});
  });
}

// ---- Constructors ----

std::shared_ptr<OpenAIClient> NewOpenAI(std::string api_key, std::string base_url,
                                        const OpenAIEndpoints& ep) {
  return Make("", std::move(api_key), std::move(base_url), ep.openai);
}
std::shared_ptr<OpenAIClient> NewDeepSeek(std::string api_key, std::string base_url,
                                          const OpenAIEndpoints& ep) {
  return Make("deepseek", std::move(api_key), std::move(base_url), ep.deepseek);
}
std::shared_ptr<OpenAIClient> NewOpenAICompat(std::string name, std::string api_key,
                                              std::string base_url, std::string default_url) {
  return Make(std::move(name), std::move(api_key), std::move(base_url), default_url);
}

// The region selects the endpoint and also becomes part of the name: "ams" gives
// "xiaomi-token-plan-ams". It is checked even when a base URL is given, so an unknown region fails
// in that case too.
base::Result<std::shared_ptr<OpenAIClient>> NewXiaomiTokenPlan(std::string_view region,
                                                               std::string api_key,
                                                               std::string base_url,
                                                               const OpenAIEndpoints& ep) {
  auto it = ep.xiaomi_token_plan.find(std::string(region));
  if (it == ep.xiaomi_token_plan.end()) {
    return base::Fail("xiaomi token-plan: unknown region " + text::Quote(region));
  }
  return Make("xiaomi-token-plan-" + std::string(region), std::move(api_key), std::move(base_url),
              it->second);
}

std::shared_ptr<Client> NewCloudflareWorkersAI(std::string api_key, std::string base_url,
                                               const OpenAIEndpoints& ep) {
  constexpr const char* kName = "cloudflare-workers-ai";
  base_url = TrimTrailingSlashes(std::move(base_url));
  // Placeholders are filled in a caller's URL as well as in the default. The choice between the
  // two is made here, before Make, because Make does not fill placeholders.
  base::Result<std::string> url =
      ResolveCloudflareURL(base_url.empty() ? ep.cloudflare_workers_ai : base_url);
  if (!url) return std::make_shared<UnimplementedClient>(kName, url.error().Text());
  return Make(kName, std::move(api_key), *url, "");
}

std::shared_ptr<Client> NewCloudflareAIGateway(std::string api_key, std::string base_url,
                                               const OpenAIEndpoints& ep) {
  constexpr const char* kName = "cloudflare-ai-gateway";
  base_url = TrimTrailingSlashes(std::move(base_url));
  base::Result<std::string> url =
      ResolveCloudflareURL(base_url.empty() ? ep.cloudflare_gateway : base_url);
  if (!url) return std::make_shared<UnimplementedClient>(kName, url.error().Text());
  // Built before the next line moves api_key away. The key goes out twice, in this header and in
  // the usual authorization header.
  std::map<std::string, std::string> headers{{"cf-aig-authorization", "Bearer " + api_key}};
  return Make(kName, std::move(api_key), *url, "", std::move(headers));
}

// Defines one constructor per line below: id becomes the client's name and field picks the default
// from OpenAIEndpoints. A new provider needs a field there, a declaration in the header and a line
// here.
#define PELLIX_COMPAT(fn, id, field)                                                 \
  std::shared_ptr<OpenAIClient> fn(std::string key, std::string base_url,            \
                                   const OpenAIEndpoints& ep) {                      \
    return Make(id, std::move(key), std::move(base_url), ep.field);                  \
  }
PELLIX_COMPAT(NewXAI, "xai", xai)
PELLIX_COMPAT(NewZAI, "zai", zai)
PELLIX_COMPAT(NewGroq, "groq", groq)
PELLIX_COMPAT(NewXiaomi, "xiaomi", xiaomi)
PELLIX_COMPAT(NewMistral, "mistral", mistral)
PELLIX_COMPAT(NewCerebras, "cerebras", cerebras)
PELLIX_COMPAT(NewTogether, "together", together)
PELLIX_COMPAT(NewOpenCode, "opencode", opencode)
PELLIX_COMPAT(NewOpenCodeGo, "opencode-go", opencode_go)
PELLIX_COMPAT(NewMoonshot, "moonshotai", moonshot)
PELLIX_COMPAT(NewMoonshotCN, "moonshotai-cn", moonshot_cn)
PELLIX_COMPAT(NewOpenRouter, "openrouter", openrouter)
PELLIX_COMPAT(NewHuggingFace, "huggingface", huggingface)
#undef PELLIX_COMPAT

std::shared_ptr<Client> NewGithubCopilot(std::string github_token, const OpenAIEndpoints& ep) {
  if (github_token.empty()) {
    return std::make_shared<UnimplementedClient>("github-copilot", "set COPILOT_GITHUB_TOKEN");
  }
  // No cache is passed on, so clients made this way share the process-wide one.
  return NewGithubCopilotClient(std::move(github_token), ep);
}

std::shared_ptr<OpenAIClient> NewGithubCopilotClient(std::string github_token,
                                                     const OpenAIEndpoints& ep,
                                                     CopilotTokenCache* cache) {
  // Built directly because Make has no way to set a fixed chat path. The token is copied here, not
  // moved, since the refresh transport below still needs it.
  auto c = std::make_shared<OpenAIClient>(OpenAIClient::Options{
      .api_key = github_token,
      .base_url = TrimTrailingSlashes(ep.copilot),
      .chat_completions_path = "/chat/completions",
      .name = "github-copilot",
  });
  c->AddDecoration(
      CopilotRefreshTransport(std::move(github_token), cache ? *cache : CopilotCache()));
  return c;
}

}  // namespace pellix::provider
