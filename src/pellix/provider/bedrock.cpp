/*
 * Sends chat requests to Bedrock's converse-stream endpoint and turns the framed reply into the
 * provider's events. NewBedrockClient settles region, base URL and credentials from its arguments
 * and the environment. Stream builds the JSON body, adds authentication and posts it, then leaves
 * a task that passes each message from EventStreamReader to BedrockStreamDecoder. The decoder
 * gathers blocks by index until they are stopped, and Assemble makes the final message from the
 * stopped ones. Failures up to the status check are Stream's own result; later ones arrive in the
 * closing EventDone.
 */
#include "pellix/provider/bedrock.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <array>
#include <set>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/json_mapping.h"
#include "base/term_sanitize.h"
#include "base/text.h"
#include "base/url.h"
#include "pellix/provider/catalog.h"
#include "pellix/provider/image.h"
#include "pellix/provider/reply_values.h"
#include "pellix/provider/sse.h"
#include "pellix/provider/wrappers.h"

namespace pellix::provider {

namespace json = talmo::base::json;
namespace text = talmo::base::text;

namespace {

// Bounds how much of a failed reply's body is read into the error text (1 MiB).
constexpr size_t kErrorBodyLimit = 1 << 20;
constexpr std::array<std::string_view, 7> kGeoPrefixes = {"us-gov", "us",     "eu", "apac",
                                                          "ap",     "global", "au"};
// Serves both as the filter for types that Handle decodes and as the keys that
// BedrockEventTypeFromPayload looks for; there the order decides if a payload holds several.
constexpr std::array<std::string_view, 6> kEventTypes = {
    "messageStart", "contentBlockStart", "contentBlockDelta",
    "contentBlockStop", "messageStop", "metadata"};

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }


// An unset variable and an empty one look the same to callers, and both count as not given.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

using reply::Get;
using reply::Int;
using reply::Str;

// The geographic prefix the id starts with (followed by "."), or "".
std::string_view GeoPrefixOf(std::string_view id) {
  for (std::string_view p : kGeoPrefixes) {
    // The dot must follow directly, so "us-gov.x" cannot match "us" and the order of the list does
    // not matter. An id such as "usable.x" has no prefix.
    if (StartsWith(id, p) && id.size() > p.size() && id[p.size()] == '.') return p;
  }
  return {};
}

// The format is the MIME type without "image/", so "image/png" becomes "png". It is taken from the
// shrink result, not from `img`, so that it describes the bytes really sent.
void WriteImage(json::Writer& w, const ImageBlock& img) {
  ShrunkImage s = AnthShrinkImageBytesIfTooBig(img.data, img.mime_type);
  std::string format = s.mime_type;
  if (StartsWith(format, "image/")) format.erase(0, 6);
  w.BeginObject().Key("image").BeginObject().Member("format", format);
  w.Key("source").BeginObject().Member("bytes", talmo::base::encoding::Base64Encode(s.bytes));
  w.EndObject().EndObject().EndObject();
}

void WriteCachePoint(json::Writer& w) {
  w.BeginObject().Key("cachePoint").BeginObject().Member("type", "default").EndObject().EndObject();
}

// The payload, or its member under the event type when it comes wrapped in one.
base::Result<json::Value> EventPayload(std::string_view payload, std::string_view type) {
  base::Result<json::Value> v = json::Parse(payload);
  if (!v) {
    return base::Fail(base::Wrap("bedrock: parse " + std::string(type) + " payload",
                                 std::move(v).error()));
  }
  if (v->is_object()) {
    // Both {"metadata":{"usage":{}}} and {"usage":{}} are accepted for type "metadata". The member
    // is copied out because `it` points into `v`, which ends with this function.
    if (auto it = v->find(type); it != v->end() && it->is_object()) return json::Value(*it);
  }
  if (!v->is_object()) {
    return base::Fail("bedrock: parse " + std::string(type) + " payload: not an object");
  }
  return v;
}

}  // namespace

std::string BedrockRuntimeEndpoint(std::string_view region) {
  return "https://bedrock-runtime." + std::string(region) + ".amazonaws.com";
}

// Parses the whole file into sections before looking up the profile. The session token may come
// back empty, but an empty or absent key id or secret is an error.
base::Result<SigV4Creds> ReadAWSCredentialsFile(std::string_view profile) {
  const std::string home = Env("HOME");
  if (home.empty()) return base::Fail("aws credentials: home folder unknown ($HOME not set)");
  base::Result<std::string> data =
      talmo::base::fs::ReadFile(std::filesystem::path(home) / ".aws" / "credentials");
  if (!data) return base::Fail(std::move(data).error());
  std::map<std::string, std::map<std::string, std::string>> sections;
  std::map<std::string, std::string>* cur = nullptr;
  for (std::string_view rest = *data; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view line = text::TrimSpace(rest.substr(0, nl));
    rest = nl == rest.npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      std::string name(text::TrimSpace(line.substr(1, line.size() - 2)));
      // A repeated section header starts afresh, so the last section of a name replaces the
      // earlier one. `cur` stays valid while more sections are added, since std::map does not move
      // its elements.
      cur = &(sections[name] = {});
      continue;
    }
    // Splitting at the first '=' keeps any further '=' inside the value. Settings before the first
    // section header are ignored.
    size_t eq = line.find('=');
    if (cur == nullptr || eq == line.npos) continue;
    (*cur)[std::string(text::TrimSpace(line.substr(0, eq)))] =
        std::string(text::TrimSpace(line.substr(eq + 1)));
  }
  const std::string quoted = text::Quote(profile);
  auto it = sections.find(std::string(profile));
  if (it == sections.end()) {
    return base::Fail("aws profile " + quoted + " not found in ~/.aws/credentials");
  }
  auto& kv = it->second;
  // operator[] adds an empty string for an absent key, so absent and empty need no separate tests.
  if (kv["aws_access_key_id"].empty() || kv["aws_secret_access_key"].empty()) {
    return base::Fail("aws profile " + quoted +
                      " missing aws_access_key_id or aws_secret_access_key");
  }
  return SigV4Creds{kv["aws_access_key_id"], kv["aws_secret_access_key"], kv["aws_session_token"]};
}

// "us-gov-" is tested before "us-", which would match it too. Regions outside these groups, such
// as "ca-central-1", get "us".
std::string BedrockGeoPrefixForRegion(std::string_view region) {
  if (StartsWith(region, "us-gov-")) return "us-gov";
  if (StartsWith(region, "us-")) return "us";
  if (StartsWith(region, "eu-")) return "eu";
  if (StartsWith(region, "ap-")) return "apac";
  return "us";
}

// In eu-west-1, "anthropic.claude-x" becomes "eu.anthropic.claude-x". ARNs and ids that already
// carry a prefix are returned as they are, so resolving an id twice changes nothing.
std::string ResolveBedrockInferenceProfileID(std::string_view model, std::string_view region) {
  if (model.empty() || StartsWith(model, "arn:") || !GeoPrefixOf(model).empty()) {
    return std::string(model);
  }
  if (StartsWith(model, "anthropic.claude-") || StartsWith(model, "deepseek.")) {
    return BedrockGeoPrefixForRegion(region) + "." + std::string(model);
  }
  return std::string(model);
}

// The catalog is searched without the geographic prefix and its dot. If a row is found it alone
// decides, through a cache-write price above zero; the name test applies only to models without a
// row.
bool BedrockModelSupportsCaching(std::string_view profile_id) {
  std::string_view rest = profile_id;
  if (std::string_view p = GeoPrefixOf(rest); !p.empty()) rest.remove_prefix(p.size() + 1);
  if (auto row = FindModel(kBedrockProvider, rest)) return row->price_cache_write > 0;
  return StartsWith(rest, "anthropic.claude-");
}

// Rebuilds the history so that each assistant message with tool calls is followed at once by one
// tool message answering them in call order. User, assistant (calls a, b), tool (a), user becomes
// user, assistant, tool (a, b as an error), user. Results whose call does not occur in an
// assistant message are left out.
std::vector<Message> NormalizeBedrockToolResults(const std::vector<Message>& msgs) {
  std::map<std::string, ToolResultBlock> results;
  for (const Message& m : msgs) {
    for (const Content& c : m.content) {
      // Results are collected from the whole history first, so one that comes late still reaches
      // its call. emplace keeps the first result when a call id repeats.
      if (const auto* r = c.get<ToolResultBlock>()) results.emplace(r->call_id, *r);
    }
  }
  std::vector<Message> out;
  for (const Message& m : msgs) {
    std::vector<Content> kept;
    std::vector<const ToolCallBlock*> calls;
    for (const Content& c : m.content) {
      if (c.get<ToolResultBlock>() != nullptr) continue;
      kept.push_back(c);
      if (const auto* call = c.get<ToolCallBlock>()) calls.push_back(call);
    }
    // A message that held nothing but results vanishes here; its results reappear after the calls
    // they belong to.
    if (!kept.empty()) out.push_back(Message{m.role, Blocks(std::move(kept)), m.time, m.meta});
    if (m.role != kRoleAssistant || calls.empty()) continue;
    std::vector<Content> answers;
    for (const ToolCallBlock* call : calls) {
      if (auto it = results.find(call->id); it != results.end()) {
        answers.emplace_back(it->second);
      } else {
        // A call without a result gets an error result made up here, so no call goes out
        // unanswered.
        answers.emplace_back(ToolResultBlock{
            call->id, {TextBlock{"tool call did not complete before the next user message"}}, true});
      }
    }
    out.push_back(Message{std::string(kRoleTool), Blocks(std::move(answers)), m.time, {}});
  }
  return out;
}

// Renders each block to finished JSON text first and joins the texts afterwards. That lets the
// cache point be added once the last user message is known, and tells whether the history has tool
// blocks before toolConfig is written.
base::Result<std::string> BuildBedrockRequestBody(const Request& req, std::string_view region) {
  const bool caching =
      BedrockModelSupportsCaching(ResolveBedrockInferenceProfileID(req.model, region));

  // Messages first into their own list: the cache point goes into the last one sent as "user".
  std::vector<std::pair<std::string, std::vector<std::string>>> sent;
  bool tool_blocks = false;
  for (const Message& m : NormalizeBedrockToolResults(req.messages)) {
    std::string role;
    if (m.role == kRoleUser || m.role == kRoleTool) {
      role = "user";
    } else if (m.role == kRoleAssistant) {
      role = "assistant";
    } else {
      role = m.role;
    }
    std::vector<std::string> blocks;
    for (const Content& c : m.content) {
      json::Writer w;
      if (const auto* t = c.get<TextBlock>()) {
        w.BeginObject().Member("text", t->text).EndObject();
      } else if (const auto* img = c.get<ImageBlock>()) {
        WriteImage(w, *img);
      } else if (const auto* call = c.get<ToolCallBlock>()) {
        base::Result<json::Value> args = json::Parse(call->arguments);
        w.BeginObject().Key("toolUse").BeginObject();
        w.Member("toolUseId", call->id).Member("name", call->name).Key("input");
        // Arguments that don't parse, or parse to something other than an object, are sent as {}
        // so that one bad call in the history doesn't fail the whole request.
        if (args && args->is_object()) {
          w.Value(*args);
        } else {
          w.BeginObject().EndObject();
        }
        w.EndObject().EndObject();
        tool_blocks = true;
      } else if (const auto* r = c.get<ToolResultBlock>()) {
        w.BeginObject().Key("toolResult").BeginObject().Member("toolUseId", r->call_id);
        w.Key("content");
        bool any = false;
        for (const Content& part : r->content) {
          if (part.get<TextBlock>() == nullptr && part.get<ImageBlock>() == nullptr) continue;
          // The array is opened at the first text or image part, so `any` also records whether it
          // has to be closed.
          if (!any) w.BeginArray();
          any = true;
          if (const auto* t = part.get<TextBlock>()) {
            w.BeginObject().Member("text", t->text).EndObject();
          } else {
            WriteImage(w, *part.get<ImageBlock>());
          }
        }
        if (any) {
          w.EndArray();
        } else {
          w.Null();
        }
        w.Member("status", r->is_error ? "error" : "success");
        w.EndObject().EndObject();
        tool_blocks = true;
      } else {
        continue;  // reasoning is not sent
      }
      base::Result<std::string> one = std::move(w).Finish();
      if (!one) return base::Fail(std::move(one).error());
      blocks.push_back(std::move(*one));
    }
    // A message whose blocks were all skipped, such as one with reasoning only, is dropped rather
    // than sent with an empty content list.
    if (!blocks.empty()) sent.emplace_back(std::move(role), std::move(blocks));
  }
  if (caching) {
    // Tool messages were given the role "user" above, so after a tool round the cache point lands
    // behind the newest tool results.
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
      if (it->first != "user") continue;
      json::Writer w;
      WriteCachePoint(w);
      it->second.push_back(w.str());
      break;
    }
  }

  json::Writer w;
  w.BeginObject().Key("messages").BeginArray();
  for (const auto& [role, blocks] : sent) {
    w.BeginObject().Member("role", role).Key("content").BeginArray();
    for (const std::string& b : blocks) w.Raw(b);
    w.EndArray().EndObject();
  }
  w.EndArray();
  if (!req.system.empty()) {
    w.Key("system").BeginArray().BeginObject().Member("text", req.system).EndObject();
    if (caching) WriteCachePoint(w);
    w.EndArray();
  }
  // A max_tokens of 0 counts as not set and becomes 4096.
  w.Key("inferenceConfig").BeginObject().Key("maxTokens").Int(req.max_tokens == 0 ? 4096
                                                                                   : req.max_tokens);
  if (req.temperature) json::Float32Form::Write(w.Key("temperature"), *req.temperature);
  w.EndObject();
  if (!req.tools.empty() || tool_blocks) {
    w.Key("toolConfig").BeginObject().Key("tools").BeginArray();
    // The history can hold tool calls or results though this request offers no tools; the
    // placeholder then keeps the list from being empty.
    if (req.tools.empty()) {
      w.BeginObject().Key("toolSpec").BeginObject().Member("name", "_placeholder");
      w.Member("description", "placeholder required by Bedrock when tool history is present");
      w.Key("inputSchema").BeginObject().Key("json").Raw(R"({"type":"object","properties":{}})");
      w.EndObject().EndObject().EndObject();
    }
    for (const Tool& t : req.tools) {
      w.BeginObject().Key("toolSpec").BeginObject().Member("name", t.name);
      w.MemberIfNotEmpty("description", t.description);
      // The schema is inserted as JSON text, not as a quoted string.
      w.Key("inputSchema").BeginObject().Key("json").Raw(t.schema);
      w.EndObject().EndObject().EndObject();
    }
    w.EndArray().EndObject();
  }
  w.EndObject();
  return std::move(w).Finish();
}

// Covers messages without an event-type header: {"metadata":{...}} gives "metadata". Text that is
// not a JSON object gives "", which Handle passes over.
std::string BedrockEventTypeFromPayload(std::string_view payload) {
  base::Result<json::Value> v = json::Parse(payload);
  if (!v || !v->is_object()) return "";
  for (std::string_view t : kEventTypes) {
    if (v->contains(t)) return std::string(t);
  }
  return "";
}

// ---- The reply decoder ----

bool BedrockStreamDecoder::Handle(const EventStreamMessage& m, std::vector<Event>& out) {
  // Returns true only for an exception message, which tells the caller to stop reading; false
  // covers both decoded and ignored messages. New events are appended to `out`, and what is
  // already there stays.
  std::string type = m.HeaderString(":event-type");
  if (type.empty()) type = BedrockEventTypeFromPayload(m.payload);
  // Tested before the type filters below, because an exception without a known event type would
  // otherwise be dropped silently.
  if (m.HeaderString(":message-type") == "exception") {
    stop_ = std::string(kStopError);
    err_ = base::Error("bedrock exception (" + m.HeaderString(":exception-type") +
                       "): " + m.payload);
    return true;
  }
  if (type == "messageStart" || type.empty()) return false;
  if (std::find(kEventTypes.begin(), kEventTypes.end(), type) == kEventTypes.end()) return false;
  base::Result<json::Value> p = EventPayload(m.payload, type);
  // Set before the payload is checked, so a messageStop with an unreadable payload still marks the
  // reply as complete and counts as a normal end.
  if (type == "messageStop") complete_ = true;
  if (!p) {
    if (type == "messageStop") stop_ = std::string(kStopEnd);
    return false;
  }
  const json::Value* d = &*p;
  const int64_t index = Int(Get(d, "contentBlockIndex"));
  if (type == "contentBlockStart") {
    // Assigning a fresh Block clears what an earlier block with the same index had gathered.
    Block& b = blocks_[index] = Block{};
    if (const json::Value* tu = Get(Get(d, "start"), "toolUse"); tu != nullptr && tu->is_object()) {
      b.is_tool_use = true;
      b.tool_id = Str(Get(tu, "toolUseId"));
      b.tool_name = Str(Get(tu, "name"));
      out.push_back(EventToolStart{b.tool_id, b.tool_name});
    }
  } else if (type == "contentBlockDelta") {
    // operator[] creates the block if it is new, so text whose block had no contentBlockStart is
    // still gathered.
    Block& b = blocks_[index];
    const json::Value* delta = Get(d, "delta");
    if (std::string t = Str(Get(delta, "text")); !t.empty()) {
      b.text += t;
      out.push_back(EventTextDelta{std::move(t)});
    }
    if (const json::Value* tu = Get(delta, "toolUse"); tu != nullptr) {
      if (std::string in = Str(Get(tu, "input")); !in.empty()) {
        // Arguments come as pieces of JSON text, for example {"a" and then :1}, so they are only
        // joined here and not parsed.
        b.tool_args += in;
        out.push_back(EventToolArgs{b.tool_id, std::move(in)});
      }
    }
  } else if (type == "contentBlockStop") {
    // A block enters the reply only when it stops, so content_ follows the order of the stops. A
    // tool call without arguments gets "{}", and an empty text block is left out.
    auto it = blocks_.find(index);
    if (it == blocks_.end()) return false;
    const Block& b = it->second;
    if (b.is_tool_use) {
      content_.emplace_back(
          ToolCallBlock{b.tool_id, b.tool_name, b.tool_args.empty() ? "{}" : b.tool_args});
      out.push_back(EventToolEnd{b.tool_id});
    } else if (!b.text.empty()) {
      content_.emplace_back(TextBlock{b.text});
    }
  } else if (type == "messageStop") {
    const std::string r = Str(Get(d, "stopReason"));
    // Any stop reason other than these two, a missing one included, counts as a normal end.
    stop_ = std::string(r == "tool_use" ? kStopToolUse : r == "max_tokens" ? kStopLength : kStopEnd);
  } else if (type == "metadata") {
    const json::Value* u = Get(d, "usage");
    Usage usage{Int(Get(u, "inputTokens")), Int(Get(u, "outputTokens")),
                Int(Get(u, "cacheReadInputTokens")), Int(Get(u, "cacheWriteInputTokens")), 0};
    if (auto row = FindModel(kBedrockProvider, model_)) {
      usage.cost_usd = ComputeCost(usage, row->prices());
      last_cost_ = usage.cost_usd;
    } else {
      usage.cost_usd = last_cost_;
    }
    out.push_back(EventUsage{usage});
  }
  return false;
}

// Copies content_, so the decoder stays usable. After a failure this gives the partial reply: the
// blocks that had stopped by then, without one still open.
Message BedrockStreamDecoder::Assemble(base::ZonedTime time) const {
  return Message{std::string(kRoleAssistant), Blocks(content_), time, {}};
}

// ---- The client ----

base::Result<EventQueue> BedrockClient::Stream(const base::Context& ctx, const Request& req) {
  base::Result<std::string> body = BuildBedrockRequestBody(req, o_.region);
  if (!body) return base::Fail(std::move(body).error());

  http::Request r;
  r.method = "POST";
  // The id (or ARN) is one path segment on the wire; signing canonicalises that same raw path.
  r.url = o_.base_url + "/model/" +
          talmo::base::url::SegmentEscape(ResolveBedrockInferenceProfileID(req.model, o_.region)) +
          "/converse-stream";
  r.body = *body;
  r.headers.Set("Content-Type", "application/json");
  r.headers.Set("Accept", "application/vnd.amazon.eventstream");
  const bool bearer = !o_.bearer_token.empty();
  if (bearer) {
    r.headers.Set("Authorization", "Bearer " + o_.bearer_token);
  } else if (o_.sigv4) {
    // Signing comes after the URL, headers and body are set, because the signature is computed
    // from the request; changing a signed part afterwards would make it invalid. When a bearer
    // token is configured as well, the token is used and nothing is signed.
    SignSigV4(r, r.body, "bedrock", o_.region, *o_.sigv4, o_.now());
  } else {
    return base::Fail("bedrock: no auth configured");
  }

  auto resp = StreamResponse::Start(ctx, http_.Get(), std::move(r));
  if (!resp) return base::Fail(base::Wrap("bedrock", std::move(resp).error()));
  if ((*resp)->status() != 200) {
    const int status = (*resp)->status();
    // The reply's text goes into an error message that may be shown in a terminal, so control
    // characters are made visible. The body has to be read before Close.
    const std::string t = talmo::base::term::ShowTerminalControls(text::TrimSpace((*resp)->ReadUpTo(kErrorBodyLimit)));
    (*resp)->Close();
    // The region hint fits API keys only, so a 403 on a signed request gets the plain message
    // below.
    if (status == 403 && bearer) {
      return base::Fail(
          "bedrock: http 403 (region=" + o_.region + "): " + t +
          "\nhint: Bedrock API keys are region-scoped. If your key was created in another "
          "region, set AWS_REGION (e.g. AWS_REGION=eu-central-1) or pass --base-url " +
          BedrockRuntimeEndpoint("<region>"));
    }
    return base::Fail("bedrock: http " + std::to_string(status) + ": " + t);
  }

  // The task outlives this call, so it shares ownership of the response, which the reader holds
  // only by reference. The model is copied for the same reason, as `req` belongs to the caller.
  std::shared_ptr<StreamResponse> reply = std::move(*resp);
  return StartStreamTask(ctx, [reply, model = req.model](const base::Context& task_ctx,
                                                          base::Channel<Event>& out) {
    out.Send(EventStart{model, std::string(kBedrockProvider)});
    const base::ZonedTime started{talmo::base::Now(), 0};
    BedrockStreamDecoder dec(model);
    EventStreamReader es(*reply, task_ctx);
    std::vector<Event> pending;
    bool cut = false;  // the consumer's side ended while events were going out
    while (!cut && !task_ctx.Err()) {
      std::optional<EventStreamMessage> m = es.Next();
      if (!m) break;
      // The events decoded so far are sent before `failed` is acted on, so the consumer gets them
      // ahead of the closing EventDone.
      const bool failed = dec.Handle(*m, pending);
      for (Event& e : pending) {
        if (!out.Send(std::move(e), task_ctx)) {
          cut = true;
          break;
        }
      }
      pending.clear();
      if (failed) {
        reply->Close();
        // Sent without task_ctx, unlike the events in the loop. The message carries whatever
        // blocks were finished before the exception.
        out.Send(EventDone{std::string(kStopError), dec.err(), dec.Assemble(started)});
        return;
      }
    }
    reply->Close();
    // The reader's own errors already name the back end ("bedrock: ...") or the transport.
    const std::optional<base::Error> read_err = cut ? std::nullopt : es.Err();
    // The loop also ends when the body stops neatly between messages but before messageStop;
    // dec.complete() is passed so that this can be told from a finished reply.
    StreamEnd end = EndOfStream(task_ctx, read_err, read_err ? "" : "bedrock", dec.stop(), dec.complete());
    out.Send(EventDone{std::move(end.stop), std::move(end.err), dec.Assemble(started)});
  });
}

// Tries the credential sources in a fixed order and uses the first that is present: the argument,
// the bearer token variable, the access key pair, then the named profile. The region falls back
// from AWS_REGION to AWS_DEFAULT_REGION to us-east-1.
std::shared_ptr<Client> NewBedrockClient(std::string credential, std::string base_url) {
  BedrockClient::Options o;
  o.region = Env("AWS_REGION");
  if (o.region.empty()) o.region = Env("AWS_DEFAULT_REGION");
  if (o.region.empty()) o.region = "us-east-1";
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  // Trailing slashes are already stripped, since Stream appends "/model/". A base URL made only of
  // slashes is therefore empty and gives the region's endpoint.
  o.base_url = base_url.empty() ? BedrockRuntimeEndpoint(o.region) : std::move(base_url);
  o.http = NewHTTPClient(false);

  const std::string env_token = Env("AWS_BEARER_TOKEN_BEDROCK");
  // The marker value is not used as a token; it sends the search on to the environment, just as an
  // empty credential does.
  if (!credential.empty() && credential != kBedrockAWSMarker) {
    o.bearer_token = std::move(credential);
  } else if (!env_token.empty() && env_token != kBedrockAWSMarker) {
    o.bearer_token = env_token;
  } else if (!Env("AWS_ACCESS_KEY_ID").empty() && !Env("AWS_SECRET_ACCESS_KEY").empty()) {
    o.sigv4 = SigV4Creds{Env("AWS_ACCESS_KEY_ID"), Env("AWS_SECRET_ACCESS_KEY"),
                         Env("AWS_SESSION_TOKEN")};
  } else if (std::string profile = Env("AWS_PROFILE"); !profile.empty()) {
    // A profile that cannot be read leaves sigv4 unset, which leads to the "no Bedrock
    // credentials" client below.
    if (auto creds = ReadAWSCredentialsFile(profile)) o.sigv4 = std::move(*creds);
  }
  if (o.bearer_token.empty() && !o.sigv4) {
    // Without credentials the caller still gets a client object, not a null pointer, and the
    // object carries the explanation.
    return std::make_shared<UnimplementedClient>(
        std::string(kBedrockProvider),
        "no Bedrock credentials found (set AWS_BEARER_TOKEN_BEDROCK, "
        "AWS_ACCESS_KEY_ID+AWS_SECRET_ACCESS_KEY, or AWS_PROFILE)");
  }
  return std::make_shared<BedrockClient>(std::move(o));
}

}  // namespace pellix::provider
