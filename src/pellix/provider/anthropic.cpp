/*
 * Posts one model request to an endpoint that speaks the Anthropic Messages protocol and turns the
 * server-sent reply into stream events. The factory functions differ in provider name, default
 * address and which credential they fill, and all end in Make. Stream builds the body once, lets
 * the retry helper obtain requests from NewRequest, then hands the open reply to a stream task.
 * That task pumps the reply through an AnthropicStreamDecoder, whose counts and blocks build up
 * event by event, so the final message and usage are taken only after the pump returns.
 */
#include "pellix/provider/anthropic.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/fs.h"
#include "base/json.h"
#include "base/term_sanitize.h"
#include "base/text.h"
#include "base/time.h"
#include "pellix/provider/reply_values.h"

namespace pellix::provider {

namespace json = talmo::base::json;

namespace {

constexpr std::string_view kFamily = "anthropic";
constexpr std::string_view kAnthropicVersion = "2023-06-01";
constexpr std::string_view kOAuthBeta =
    "claude-code-20250219,oauth-2025-04-20,fine-grained-tool-streaming-2025-05-14";
constexpr std::string_view kOAuthUserAgent = "claude-cli/2.1.75";
// A refused call's body only goes into an error text; a server sending more is cut off.
constexpr size_t kErrorBodyLimit = 1 << 20;

// ---- Reading reply events (reply_values.h).

using reply::Get;
using reply::Int;
using reply::Str;

std::string TrimTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::shared_ptr<AnthropicClient> Make(std::string name, std::string key, std::string token,
                                      std::string base_url, const std::string& default_url,
                                      std::map<std::string, std::string> headers = {}) {
  base_url = TrimTrailingSlashes(std::move(base_url));
  // Tested after trimming, so a base URL of just "/" also falls back to the default.
  if (base_url.empty()) base_url = TrimTrailingSlashes(default_url);
  return std::make_shared<AnthropicClient>(AnthropicClient::Options{
      .api_key = std::move(key),
      .base_url = std::move(base_url),
      .oauth_token = std::move(token),
      .name = std::move(name),
      .headers = std::move(headers),
  });
}

// A secret left out of a debug copy; short values are left alone, as replacing them would mangle
// unrelated text.
void Redact(std::string& text, std::string_view secret) {
  constexpr size_t kMinSecret = 8;
  // This also stops an empty secret, the usual state of the credential not in use: find would
  // match it at every position and the loop below would insert marks without end.
  if (secret.size() < kMinSecret) return;
  constexpr std::string_view kMark = "[redacted]";
  // The search resumes behind the inserted mark, so the mark itself is never scanned. With the
  // secret "redacted", restarting at the same place would match inside the mark forever.
  for (size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + kMark.size())) {
    text.replace(at, secret.size(), kMark);
  }
}

}  // namespace

// ---- Endpoints and constructors ----

const AnthropicEndpoints& DefaultAnthropicEndpoints() {
  // Each address stops short of "/v1/messages", which NewRequest adds: "/coding" ends up as
  // "/coding/v1/messages".
  static const AnthropicEndpoints e{
      .anthropic = "https://api.anthropic.com",
      .kimi_coding = "https://api.kimi.com/coding",
      .minimax = "https://api.minimax.io/anthropic",
      .minimax_cn = "https://api.minimaxi.com/anthropic",
      .fireworks = "https://api.fireworks.ai/inference",
      .vercel_gateway = "https://ai-gateway.vercel.sh",
  };
  return e;
}

// The empty provider name makes Name() report "anthropic", which is also the name used for catalog
// lookups.
std::shared_ptr<AnthropicClient> NewAnthropic(std::string api_key, std::string base_url,
                                              const AnthropicEndpoints& ep) {
  return Make("", std::move(api_key), "", std::move(base_url), ep.anthropic);
}
// Filling the token instead of the key is what makes oauth() true, and with it changes the
// headers, the body and the tool-name mapping. An empty token therefore yields a client in API-key
// mode.
std::shared_ptr<AnthropicClient> NewAnthropicOAuth(std::string access_token, std::string base_url,
                                                   const AnthropicEndpoints& ep) {
  return Make("", "", std::move(access_token), std::move(base_url), ep.anthropic);
}
// The caller's provider id is kept for catalog lookups and the start event, while an empty base
// URL still means the Anthropic address.
std::shared_ptr<AnthropicClient> NewAnthropicCompat(std::string provider, std::string api_key,
                                                    std::string base_url,
                                                    const AnthropicEndpoints& ep) {
  return Make(std::move(provider), std::move(api_key), "", std::move(base_url), ep.anthropic);
}
std::shared_ptr<AnthropicClient> NewKimiCodingWithHeaders(
    std::string key, std::string base_url, std::map<std::string, std::string> headers,
    const AnthropicEndpoints& ep) {
  return Make("kimi", std::move(key), "", std::move(base_url), ep.kimi_coding, std::move(headers));
}
std::shared_ptr<AnthropicClient> NewMinimaxAnthropic(std::string api_key, std::string base_url,
                                                     const AnthropicEndpoints& ep) {
  return Make("minimax", std::move(api_key), "", std::move(base_url), ep.minimax);
}
std::shared_ptr<AnthropicClient> NewMinimaxCNAnthropic(std::string api_key, std::string base_url,
                                                       const AnthropicEndpoints& ep) {
  return Make("minimax-cn", std::move(api_key), "", std::move(base_url), ep.minimax_cn);
}
std::shared_ptr<AnthropicClient> NewFireworksAnthropic(std::string api_key, std::string base_url,
                                                       const AnthropicEndpoints& ep) {
  return Make("fireworks", std::move(api_key), "", std::move(base_url), ep.fireworks);
}
std::shared_ptr<AnthropicClient> NewVercelGatewayAnthropic(std::string api_key,
                                                           std::string base_url,
                                                           const AnthropicEndpoints& ep) {
  return Make("vercel-ai-gateway", std::move(api_key), "", std::move(base_url), ep.vercel_gateway);
}

// ---- The reply decoder ----

AnthropicStreamDecoder::Block* AnthropicStreamDecoder::At(int64_t index) {
  // Uses find rather than operator[], which would create a block that order_ does not list. The
  // pointer stays good while other blocks are added, since map entries do not move.
  auto it = blocks_.find(index);
  return it == blocks_.end() ? nullptr : &it->second;
}

bool AnthropicStreamDecoder::Handle(const SSEEvent& ev, std::vector<Event>& out) {
  base::Result<json::Value> parsed = json::Parse(ev.data);
  // Data that is not a JSON object is skipped and the stream goes on; event names without a branch
  // below are ignored likewise.
  if (!parsed || !parsed->is_object()) return false;
  const json::Value* d = &*parsed;

  if (ev.event == "message_start") {
    const json::Value* usage = Get(Get(d, "message"), "usage");
    input_ = Int(Get(usage, "input_tokens"));
    output_ = Int(Get(usage, "output_tokens"));
    cache_read_ = Int(Get(usage, "cache_read_input_tokens"));
    cache_write_ = Int(Get(usage, "cache_creation_input_tokens"));
  } else if (ev.event == "content_block_start") {
    const int64_t index = Int(Get(d, "index"));
    const json::Value* cb = Get(d, "content_block");
    const std::string type = Str(Get(cb, "type"));
    if (type == "text") {
      // A repeated start keeps the text gathered so far. Listing the index in order_ twice would
      // make Assemble emit the block twice.
      if (At(index) == nullptr) {
        blocks_[index] = Block{.kind = "text"};
        order_.push_back(index);
      }
    } else if (type == "tool_use") {
      std::string name = Str(Get(cb, "name"));
      // Mapped before it is stored, so the event and the final message both carry the request's
      // spelling: "Read" comes back as "read" if that is how the request named the tool.
      if (oauth_) name = FromClaudeCodeToolName(name, tools_);
      Block* b = At(index);
      if (b == nullptr) {
        b = &(blocks_[index] = Block{.kind = "tool_use"});
        order_.push_back(index);
      }
      b->id = Str(Get(cb, "id"));
      b->name = std::move(name);
      out.push_back(EventToolStart{b->id, b->name});
    }
  } else if (ev.event == "content_block_delta") {
    const int64_t index = Int(Get(d, "index"));
    const json::Value* delta = Get(d, "delta");
    const std::string type = Str(Get(delta, "type"));
    Block* b = At(index);
    if (type == "text_delta") {
      std::string text = Str(Get(delta, "text"));
      // Copied into the block before the event takes the string by move. Text without a matching
      // text block is still sent as an event, but is not part of the assembled message.
      if (b != nullptr && b->kind == "text") b->text += text;
      out.push_back(EventTextDelta{std::move(text)});
    } else if (type == "input_json_delta" && b != nullptr && b->kind == "tool_use") {
      std::string part = Str(Get(delta, "partial_json"));
      // A fragment need not be valid JSON by itself: {"pa and th":1} only parse once joined, so
      // nothing is checked here.
      b->args += part;
      out.push_back(EventToolArgs{b->id, std::move(part)});
    }
  } else if (ev.event == "content_block_stop") {
    Block* b = At(Int(Get(d, "index")));
    if (b != nullptr && b->kind == "tool_use") {
      // Marks the arguments as complete, which Assemble relies on when it drops unfinished calls.
      b->stopped = true;
      out.push_back(EventToolEnd{b->id});
    }
  } else if (ev.event == "message_delta") {
    const json::Value* usage = Get(d, "usage");
    // Counts here are totals that replace the earlier ones, and only when positive. After a start
    // with input 1200 and output 1, a delta with input 0 and output 350 leaves 1200 and 350, not
    // 351. The first entry must spell out std::pair, as the list's element type is deduced from
    // it.
    for (auto [key, count] : {std::pair{"input_tokens", &input_},
                              {"output_tokens", &output_},
                              {"cache_read_input_tokens", &cache_read_},
                              {"cache_creation_input_tokens", &cache_write_}}) {
      if (int64_t v = Int(Get(usage, key)); v > 0) *count = v;
    }
    const std::string reason = Str(Get(Get(d, "delta"), "stop_reason"));
    // A reason not listed here leaves stop_ as it was, which is kStopEnd unless something set it
    // earlier.
    if (reason == "end_turn" || reason == "stop_sequence") {
      stop_ = std::string(kStopEnd);
    } else if (reason == "tool_use") {
      stop_ = std::string(kStopToolUse);
    } else if (reason == "max_tokens") {
      stop_ = std::string(kStopLength);
    }
  } else if (ev.event == "message_stop") {
    return true;
  } else if (ev.event == "error") {
    const json::Value* e = Get(d, "error");
    // Ends the stream with a text such as "anthropic overloaded_error: Overloaded".
    stop_ = std::string(kStopError);
    err_ = base::Error("anthropic " + Str(Get(e, "type")) + ": " + Str(Get(e, "message")));
    return true;
  }
  return false;
}

Usage AnthropicStreamDecoder::CurrentUsage(const Prices& prices) const {
  // Filled by position: input, output, cache read, cache write, then a cost of 0 that the next
  // line replaces once the counts are in place.
  Usage u{input_, output_, cache_read_, cache_write_, 0};
  u.cost_usd = ComputeCost(u, prices);
  return u;
}

Message AnthropicStreamDecoder::Assemble(base::ZonedTime time, bool drop_unfinished) const {
  Message m{std::string(kRoleAssistant), {}, time, {}};
  std::vector<Content> content;
  // Walks order_ because the map sorts by index: blocks started as 1, then 0, must come out as 1,
  // then 0. The at() call finds every index, since both containers are filled together and blocks
  // are not erased.
  for (int64_t index : order_) {
    const Block& b = blocks_.at(index);
    if (b.kind == "text") {
      if (!b.text.empty()) content.emplace_back(TextBlock{b.text});
    } else if (b.kind == "tool_use") {
      if (drop_unfinished && !b.stopped) continue;
      content.emplace_back(ToolCallBlock{b.id, b.name, b.args.empty() ? "{}" : b.args});
    }
  }
  m.content = Blocks(std::move(content));
  return m;
}

// ---- The client ----

AnthropicClient::AnthropicClient(Options o) : o_(std::move(o)) {}

std::string AnthropicClient::Name() const {
  return o_.name.empty() ? std::string(kFamily) : o_.name;
}

// Builds a whole new request on each call and changes no member, so the retry helper can ask for
// another one.
base::Result<http::Request> AnthropicClient::NewRequest(const std::string& body) const {
  http::Request r;
  r.method = "POST";
  r.url = o_.base_url + "/v1/messages";
  r.body = body;
  r.headers.Set("content-type", "application/json");
  r.headers.Set("anthropic-version", std::string(kAnthropicVersion));
  if (oauth()) {
    r.headers.Set("accept", "application/json");
    r.headers.Set("authorization", "Bearer " + o_.oauth_token);
    r.headers.Set("anthropic-beta", std::string(kOAuthBeta));
    r.headers.Set("anthropic-dangerous-direct-browser-access", "true");
    r.headers.Set("user-agent", std::string(kOAuthUserAgent));
    r.headers.Set("x-app", "cli");
  } else {
    r.headers.Set("accept", "text/event-stream");
    r.headers.Set("x-api-key", o_.api_key);
  }
  // Set last so that a caller's header can take the place of one chosen above.
  for (const auto& [name, value] : o_.headers) r.headers.Set(name, value);
  return r;
}

// The body, and only the body, is appended to the file the environment names. Prompts can hold
// anything the user pasted, so the file is kept private (also one that existed before), a link in
// its place is refused, and the credentials are scrubbed should a message quote them.
void AnthropicClient::DebugDump(const std::string& body) const {
  const char* path = std::getenv(kAnthropicDebugEnv);
  if (path == nullptr || *path == '\0') return;
  // Dumping is best effort: if the file cannot be opened or made private, nothing is written and
  // the call goes on.
  base::Result<base::Fd> fd = talmo::base::fs::OpenAppend(path, 0600);
  if (!fd) return;
  // The mode given at opening applies only to a newly created file, so an existing one is narrowed
  // here, before any prompt text reaches it.
  if (::fchmod(fd->get(), 0600) != 0) return;
  // Scrubs a copy, as the body itself is still to be sent.
  std::string text = body;
  Redact(text, o_.api_key);
  Redact(text, o_.oauth_token);
  text.push_back('\n');
  (void)talmo::base::fs::WriteAll(fd->get(), text, path);
}

// Failures up to the reply's status are returned directly; once the task has started, they arrive
// in EventDone instead.
base::Result<EventQueue> AnthropicClient::Stream(const base::Context& ctx, const Request& req) {
  base::Result<std::string> body = BuildAnthropicRequestBody(req, Name(), oauth());
  if (!body) return base::Fail(std::move(body).error());
  DebugDump(*body);

  // The lambda borrows the body by reference, so the same bytes serve each attempt without being
  // rebuilt.
  auto resp = DoStreamWithRetry(ctx, http_.Get(), [&] { return NewRequest(*body); });
  if (!resp) return base::Fail(base::Wrap(std::string(kFamily), std::move(resp).error()));
  if ((*resp)->status() != 200) {
    const int status = (*resp)->status();
    std::string text = (*resp)->ReadUpTo(kErrorBodyLimit);
    (*resp)->Close();
    // The body is the server's text, so its control characters are made visible before it can
    // reach a terminal.
    return base::Fail("anthropic: http " + std::to_string(status) + ": " +
                      talmo::base::term::ShowTerminalControls(talmo::base::text::TrimSpace(text)));
  }

  // The provider's own row wins, then a row found without naming a provider; with neither, the
  // default-constructed prices stand.
  Prices prices;
  if (auto row = FindModel(Name(), req.model)) {
    prices = row->prices();
  } else if (auto any = FindModel("", req.model)) {
    prices = any->prices();
  }

  // The task can outlive this call, so it shares ownership of the reply and captures the rest by
  // value. It does not capture the client itself.
  std::shared_ptr<StreamResponse> reply = std::move(*resp);
  return StartStreamTask(
      ctx, [reply, prices, model = req.model, provider = Name(), tools = req.tools,
            oauth = oauth()](const base::Context& task_ctx, base::Channel<Event>& out) {
        out.Send(EventStart{model, provider});
        AnthropicStreamDecoder dec(tools, oauth);
        StreamEnd end = PumpEvents(task_ctx, out, *reply, dec, kFamily).end;
        // Only an error stop drops unfinished tool calls; after kStopLength they are kept. This
        // line must read end.stop before EventDone moves it away.
        Message msg = dec.Assemble(base::ZonedTime{base::Now(), 0}, end.stop == kStopError);
        out.Send(EventUsage{dec.CurrentUsage(prices)});
        out.Send(EventDone{std::move(end.stop), std::move(end.err), std::move(msg)});
      });
}

}  // namespace pellix::provider
