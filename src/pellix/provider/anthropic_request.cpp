// The request body of the Anthropic Messages wire: its records and how a Request becomes one.
#include <array>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/json_mapping.h"
#include "base/text.h"
#include "pellix/provider/anthropic.h"
#include "pellix/provider/image.h"

namespace pellix::provider {

namespace json = talmo::base::json;

namespace {

// Sent as a system block of its own, ahead of the caller's system text, when the request is built
// for an OAuth login.
constexpr std::string_view kClaudeCodeSystem =
    "You are Claude Code, Anthropic's official CLI for Claude.";

// ---- Records of the body ----

struct AnthCacheCtrl {
  std::string type = "ephemeral";
  // Empty means the member is left out, so a default mark is written as {"type":"ephemeral"}.
  std::string ttl;
};
template <class IO>
void mapping(IO& io, AnthCacheCtrl& c) {
  io.record("anthCacheCtrl", json::write_only);
  io.member("type", c.type);
  io.member("ttl", c.ttl, json::omit_empty);
}

// The one cache mark, already wrapped in an optional so it can be assigned straight to a
// cache_control member. A block whose cache_control stays unset writes no such member.
const std::optional<AnthCacheCtrl> kEphemeral = AnthCacheCtrl{};

struct AnthSystemBlock {
  std::string type = "text";
  std::string text;
  std::optional<AnthCacheCtrl> cache_control;
};
template <class IO>
void mapping(IO& io, AnthSystemBlock& b) {
  io.record("anthSystemBlock", json::write_only);
  io.member("type", b.type);
  io.member("text", b.text);
  io.member("cache_control", b.cache_control, json::omit_empty);
}

struct AnthTextBlock {
  std::string type = "text";
  std::string text;
  std::optional<AnthCacheCtrl> cache_control;
};
template <class IO>
void mapping(IO& io, AnthTextBlock& b) {
  io.record("anthTextBlock", json::write_only);
  io.member("type", b.type);
  io.member("text", b.text);
  io.member("cache_control", b.cache_control, json::omit_empty);
}

struct AnthImageSource {
  std::string type = "base64";
  std::string media_type;
  std::string data;
};
template <class IO>
void mapping(IO& io, AnthImageSource& s) {
  io.record("anthImageSource", json::write_only);
  io.member("type", s.type);
  io.member("media_type", s.media_type);
  io.member("data", s.data);
}

struct AnthImageBlock {
  std::string type = "image";
  AnthImageSource source;
  std::optional<AnthCacheCtrl> cache_control;
};
template <class IO>
void mapping(IO& io, AnthImageBlock& b) {
  io.record("anthImageBlock", json::write_only);
  io.member("type", b.type);
  io.member("source", b.source);
  io.member("cache_control", b.cache_control, json::omit_empty);
}

struct AnthToolUseBlock {
  std::string type = "tool_use";
  std::string id;
  std::string name;
  // Spliced into the body unquoted, so it must hold valid JSON on its own;
  // ToolArgumentsOrEmptyObject sees to that when the block is built.
  std::string input;  // JSON
  std::optional<AnthCacheCtrl> cache_control;
};
template <class IO>
void mapping(IO& io, AnthToolUseBlock& b) {
  io.record("anthToolUseBlock", json::write_only);
  io.member("type", b.type);
  io.member("id", b.id);
  io.member("name", b.name);
  io.member("input", b.input, json::raw);
  io.member("cache_control", b.cache_control, json::omit_empty);
}

struct AnthToolResultBlock {
  std::string type = "tool_result";
  std::string tool_use_id;
  // Also spliced in unquoted. AnthBuildToolResultContent therefore returns finished JSON, with the
  // quotes already around a plain string.
  std::string content;  // JSON: a string or an array of blocks
  bool is_error = false;
  std::optional<AnthCacheCtrl> cache_control;
};
template <class IO>
void mapping(IO& io, AnthToolResultBlock& b) {
  io.record("anthToolResultBlock", json::write_only);
  io.member("type", b.type);
  io.member("tool_use_id", b.tool_use_id);
  io.member("content", b.content, json::raw);
  io.member("is_error", b.is_error, json::omit_empty);
  io.member("cache_control", b.cache_control, json::omit_empty);
}

using AnthContentBlock =
    std::variant<AnthTextBlock, AnthImageBlock, AnthToolUseBlock, AnthToolResultBlock>;

// A content list: each block written as its own record.
struct AnthBlocksForm {
  using type = std::vector<AnthContentBlock>;
  static void Write(json::Writer& w, const type& blocks) {
    w.BeginArray();
    for (const AnthContentBlock& b : blocks) {
      // The visit picks the mapping of the alternative held, so a block's "type" member comes from
      // its own record and no variant index or wrapper reaches the wire.
      std::visit([&](const auto& rec) { json::to_json(w, rec); }, b);
    }
    w.EndArray();
  }
  static base::Result<void> Read(const json::Value&, type&) {
    return base::Fail("request content is only written");
  }
};

struct AnthMessage {
  // Either "user" or "assistant"; BuildAnthropicRequestBody folds tool messages into "user".
  std::string role;
  std::vector<AnthContentBlock> content;
};
template <class IO>
void mapping(IO& io, AnthMessage& m) {
  io.record("anthMessage", json::write_only);
  io.member("role", m.role);
  io.member("content", m.content, AnthBlocksForm{});
}

struct AnthTool {
  std::string name;
  std::string description;
  // Copied from the tool's schema and written raw, so it has to be valid JSON when the request
  // comes in.
  std::string input_schema;  // JSON
  std::optional<AnthCacheCtrl> cache_control;
};
template <class IO>
void mapping(IO& io, AnthTool& t) {
  io.record("anthTool", json::write_only);
  io.member("name", t.name);
  io.member("description", t.description, json::omit_empty);
  io.member("input_schema", t.input_schema, json::raw);
  io.member("cache_control", t.cache_control, json::omit_empty);
}

struct AnthThinking {
  std::string type;
  // Zero leaves the member out, which is how the "adaptive" form goes out with a type alone.
  int64_t budget_tokens = 0;
};
template <class IO>
void mapping(IO& io, AnthThinking& t) {
  io.record("anthThinking", json::write_only);
  io.member("type", t.type);
  io.member("budget_tokens", t.budget_tokens, json::omit_empty);
}

struct AnthOutputConfig {
  std::string effort;
};
template <class IO>
void mapping(IO& io, AnthOutputConfig& c) {
  io.record("anthOutputConfig", json::write_only);
  io.member("effort", c.effort, json::omit_empty);
}


struct AnthRequest {
  std::string model;
  int64_t max_tokens = 0;
  std::vector<AnthSystemBlock> system;
  std::vector<AnthMessage> messages;
  std::vector<AnthTool> tools;
  // Stays unset for models with adaptive thinking, and is then absent from the body.
  std::optional<float> temperature;
  std::optional<AnthThinking> thinking;
  std::optional<AnthOutputConfig> output_config;
  bool stream = true;
};
template <class IO>
void mapping(IO& io, AnthRequest& r) {
  io.record("anthRequest", json::write_only);
  io.member("model", r.model);
  io.member("max_tokens", r.max_tokens);
  io.member("system", r.system, json::omit_empty);
  io.member("messages", r.messages);
  io.member("tools", r.tools, json::omit_empty);
  io.member("temperature", r.temperature, json::Float32Form{}, json::omit_empty);
  io.member("thinking", r.thinking, json::omit_empty);
  io.member("output_config", r.output_config, json::omit_empty);
  io.member("stream", r.stream);
}

// ---- Conversion ----

std::string MapToolName(std::string_view name, bool oauth) {
  return oauth ? ToClaudeCodeToolName(name) : std::string(name);
}

// Media type and data are both taken from the shrunk image, not from the block: the two must
// describe the same bytes even if shrinking changed the format.
AnthImageBlock ImageBlockFor(const ImageBlock& im) {
  ShrunkImage sent = AnthShrinkImageBytesIfTooBig(im.data, im.mime_type);
  AnthImageBlock b;
  b.source.media_type = std::move(sent.mime_type);
  b.source.data = talmo::base::encoding::Base64Encode(sent.bytes);
  return b;
}

// A tool result's content: one string when it is all text, else an array of text and image
// blocks.
std::string AnthBuildToolResultContent(const ToolResultBlock& res) {
  bool all_text = true;
  // An empty content list leaves this true, so a result without blocks becomes the JSON string ""
  // and not an empty array. The joining loop below relies on this check when it dereferences
  // get<TextBlock>() without testing it.
  for (const Content& c : res.content) all_text = all_text && c.get<TextBlock>() != nullptr;
  if (all_text) {
    std::string joined;
    for (const Content& c : res.content) {
      // The newline depends on the text gathered so far, not on the position. Thus "", "a", "b"
      // gives "a\nb" with no leading newline, while "a", "", "b" gives "a\n\nb".
      if (!joined.empty()) joined.push_back('\n');
      joined += c.get<TextBlock>()->text;
    }
    return json::Quote(joined);
  }
  json::Writer w;
  w.BeginArray();
  for (const Content& c : res.content) {
    // Blocks that are neither text nor image are skipped, so the array may hold fewer entries than
    // the result did.
    if (const auto* t = c.get<TextBlock>()) {
      json::to_json(w, AnthTextBlock{.text = t->text});
    } else if (const auto* im = c.get<ImageBlock>()) {
      json::to_json(w, ImageBlockFor(*im));
    }
  }
  w.EndArray();
  return w.str();
}

// Turns one message's blocks into wire blocks in their order. Kinds without a branch here, such as
// reasoning, are dropped, so the list can come back empty; BuildAnthropicRequestBody tests for
// that before it keeps the message.
std::vector<AnthContentBlock> ConvertAnthContent(const Blocks& blocks, bool oauth) {
  std::vector<AnthContentBlock> out;
  for (const Content& c : blocks) {
    if (const auto* t = c.get<TextBlock>()) {
      if (!t->text.empty()) out.emplace_back(AnthTextBlock{.text = t->text});
    } else if (const auto* im = c.get<ImageBlock>()) {
      out.emplace_back(ImageBlockFor(*im));
    } else if (const auto* call = c.get<ToolCallBlock>()) {
      // With OAuth the call's name goes through the same mapping as the tool list, so a past call
      // still matches the tool declared in this request.
      out.emplace_back(AnthToolUseBlock{.id = call->id,
                                        .name = MapToolName(call->name, oauth),
                                        .input = ToolArgumentsOrEmptyObject(call->arguments)});
    } else if (const auto* res = c.get<ToolResultBlock>()) {
      out.emplace_back(AnthToolResultBlock{.tool_use_id = res->call_id,
                                           .content = AnthBuildToolResultContent(*res),
                                           .is_error = res->is_error});
    }
  }
  return out;
}

// Copies every block except images and leaves the caller's message as it was. It is applied to
// assistant turns only, before their conversion.
Blocks WithoutImages(const Blocks& blocks) {
  std::vector<Content> kept;
  for (const Content& c : blocks) {
    if (c.get<ImageBlock>() == nullptr) kept.push_back(c);
  }
  return Blocks(std::move(kept));
}

// The prompt cache's last mark goes on the last block of the last user message.
void TagLastUserCache(std::vector<AnthMessage>& msgs) {
  for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
    // Tool results travel under the role "user" too, so in a tool loop the mark usually lands on a
    // tool_result block.
    if (it->role != "user") continue;
    if (it->content.empty()) return;
    // The generic lambda compiles only because every alternative of AnthContentBlock has a
    // cache_control member; a new block type needs one as well.
    std::visit([](auto& b) { b.cache_control = kEphemeral; }, it->content.back());
    return;
  }
}

// Looks the model up under its provider first, then once more with an empty provider name. If both
// fail, the caller gets the error of the first lookup.
base::Result<Model> CatalogRow(std::string_view provider, std::string_view model) {
  base::Result<Model> row = FindModel(provider, model);
  if (row) return row;
  if (base::Result<Model> any = FindModel("", model)) return any;
  return row;
}

}  // namespace

// ---- Shared helpers ----

bool UsesAdaptiveThinking(const Model& row) {
  // The catalog's flag decides first. Without it the lowercased id is searched for a family name
  // at any position, so "Claude-Opus-4.7" matches through "opus-4.7"; the dash and dot spellings
  // are listed separately because the search is literal.
  if (row.adaptive_thinking) return true;
  const std::string id = talmo::base::text::ToLower(row.id);
  static constexpr std::array<std::string_view, 6> kFamilies = {"opus-4-7", "opus-4.7", "opus-4-8",
                                                                "opus-4.8", "sonnet-5", "fable-5"};
  for (std::string_view f : kFamilies) {
    if (id.find(f) != std::string::npos) return true;
  }
  return false;
}

// Matches without regard to case but only on the whole name: "BASH" becomes "Bash", while
// "bash_output" comes back unchanged.
std::string ToClaudeCodeToolName(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kNames = {{
      {"read", "Read"},
      {"write", "Write"},
      {"edit", "Edit"},
      {"bash", "Bash"},
      {"grep", "Grep"},
      {"glob", "Glob"},
  }};
  const std::string lower = talmo::base::text::ToLower(name);
  for (const auto& [key, value] : kNames) {
    if (lower == key) return std::string(value);
  }
  return std::string(name);
}

// The way back from ToClaudeCodeToolName, resolved against the given tools and not a fixed table:
// "Bash" returns as "bash" if that is how the tool is spelled. The first tool that matches without
// regard to case wins, and a name that matches none is returned as it came.
std::string FromClaudeCodeToolName(std::string_view name, const std::vector<Tool>& tools) {
  const std::string lower = talmo::base::text::ToLower(name);
  for (const Tool& t : tools) {
    if (talmo::base::text::ToLower(t.name) == lower) return t.name;
  }
  return std::string(name);
}

std::string ToolArgumentsOrEmptyObject(std::string_view arguments) {
  // The result is spliced raw into the body, where a truncated text such as {"path": would break
  // the whole request, not just this call.
  if (arguments.empty() || !json::Valid(arguments)) return "{}";
  return std::string(arguments);
}

// ---- buildRequest ----

base::Result<std::string> BuildAnthropicRequestBody(const Request& req, std::string_view provider,
                                                    bool oauth) {
  // The row supplies the output limit and the thinking support used below, so a model the catalog
  // lacks fails here before anything is built.
  base::Result<Model> found = CatalogRow(provider, req.model);
  if (!found) return base::Fail(std::move(found).error());
  const Model& row = *found;
  const bool adaptive = UsesAdaptiveThinking(row);

  AnthRequest body;
  body.model = req.model;
  // A limit of zero or less counts as not given and takes the model's maximum.
  body.max_tokens = req.max_tokens < 1 ? row.max_output : req.max_tokens;
  if (!adaptive) body.temperature = req.temperature;

  if (oauth) body.system.push_back(AnthSystemBlock{.text = std::string(kClaudeCodeSystem)});
  if (!req.system.empty()) body.system.push_back(AnthSystemBlock{.text = req.system});
  // Up to two marks here, one on the last tool and one on the last user message make at most four,
  // which is the number of cache breakpoints the API accepts. Another marked block would exceed
  // it.
  for (AnthSystemBlock& b : body.system) b.cache_control = kEphemeral;

  // Reasoning asked of a model that does not support it is ignored without an error.
  if (!req.reasoning.empty() && row.reasoning) {
    if (adaptive) {
      body.thinking = AnthThinking{.type = "adaptive"};
      if (std::string effort = AnthropicAdaptiveEffort(req.reasoning); !effort.empty()) {
        body.output_config = AnthOutputConfig{std::move(effort)};
      }
    } else if (int64_t budget = ReasoningBudget(req.reasoning); budget != 0) {
      // Leaves room for the answer when the budget would fill the model's whole output: with a
      // maximum of 32000, a budget of 32000 becomes 30976. The test against 1024 keeps the
      // difference positive.
      if (row.max_output > 1024 && budget >= row.max_output) budget = row.max_output - 1024;
      body.thinking = AnthThinking{.type = "enabled", .budget_tokens = budget};
      // Thinking tokens count toward max_tokens, so the limit must lie above the budget. With a
      // limit of 4096 and a budget of 16000 it rises to 17024; if the model allows only 16500, it
      // ends at 16500.
      if (body.max_tokens <= budget) {
        body.max_tokens = budget + 1024;
        if (row.max_output > 0 && row.max_output < body.max_tokens) {
          body.max_tokens = row.max_output;
        }
      }
    }
  }

  for (const Tool& t : req.tools) {
    body.tools.push_back(AnthTool{.name = MapToolName(t.name, oauth),
                                  .description = t.description,
                                  .input_schema = t.schema});
  }
  // A cache mark covers everything before it, so one on the last tool is enough for the whole
  // list.
  if (!body.tools.empty()) body.tools.back().cache_control = kEphemeral;

  for (const Message& m : RepairOrphanedToolResults(req.messages)) {
    AnthMessage out;
    // The wire has no tool role: results go back to the model as user content.
    if (m.role == kRoleUser || m.role == kRoleTool) {
      out = AnthMessage{"user", ConvertAnthContent(m.content, oauth)};
    } else if (m.role == kRoleAssistant) {
      out = AnthMessage{"assistant", ConvertAnthContent(WithoutImages(m.content), oauth)};
    } else {
      // Messages of any other role are skipped; system text comes from req.system alone.
      continue;
    }
    // The API refuses a message without content, and the transcript would carry it into every
    // later turn; such a message (an assistant turn that produced only reasoning, a user turn of
    // empty text) is left out.
    if (out.content.empty()) continue;
    body.messages.push_back(std::move(out));
  }
  // Has to follow the loop, since only now is it settled which messages were kept and which user
  // message is the last.
  TagLastUserCache(body.messages);

  return json::Encode(body);
}

}  // namespace pellix::provider
