// The Anthropic Messages back end: one client for every endpoint that speaks this wire (Anthropic
// itself with an API key or a subscription's OAuth token, Kimi's coding endpoint, MiniMax,
// Fireworks, the Vercel gateway, user-defined "anthropic" providers).
//
// A call builds one JSON body (system prompt, prompt-cache marks, thinking budget, tools, the
// transcript with images shrunk), posts it to <base>/v1/messages and turns the streamed reply
// into stream events. The pieces other back ends share sit below the client: the adaptive-thinking
// test, the subscription mode's tool names, and the rule for tool-call arguments.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "pellix/provider/catalog.h"
#include "pellix/provider/http_client.h"
#include "pellix/provider/message.h"
#include "pellix/provider/sse.h"

namespace pellix::provider {

// ---- Shared with the other back ends ----

// True when the model thinks adaptively: the row says so, or its id names a model family that
// does ("opus-4-7", "opus-4.7", "opus-4-8", "opus-4.8", "sonnet-5", "fable-5").
bool UsesAdaptiveThinking(const Model& row);

// The subscription mode presents tools under the capitalised names its command-line client uses:
// the name for a tool whose lower-cased name is one of those, else the name unchanged.
std::string ToClaudeCodeToolName(std::string_view name);
// A tool name from a reply in that mode, given back as the request spelled it: the first request
// tool equal to it ignoring case, else the name as sent.
std::string FromClaudeCodeToolName(std::string_view name, const std::vector<Tool>& tools);

// Tool-call arguments as they go on the wire: "{}" when they are empty or not valid JSON.
std::string ToolArgumentsOrEmptyObject(std::string_view arguments);

// ---- Endpoints ----

// Where each kind of endpoint is when the caller gives no base URL.
struct AnthropicEndpoints {
  std::string anthropic;       // the Anthropic API
  std::string kimi_coding;     // Kimi's coding endpoint, base path "/coding"
  std::string minimax;         // MiniMax international, base path "/anthropic"
  std::string minimax_cn;      // MiniMax China, base path "/anthropic"
  std::string fireworks;       // Fireworks inference, base path "/inference"
  std::string vercel_gateway;  // the Vercel AI gateway, root path
};
const AnthropicEndpoints& DefaultAnthropicEndpoints();

// ---- The request body ----

// The body of one call, or the catalog lookup's error ("unknown model %q (provider=%q)").
// `oauth` selects the subscription mode's system prompt and tool names.
base::Result<std::string> BuildAnthropicRequestBody(const Request& req, std::string_view provider,
                                                    bool oauth);

// ---- The streamed reply ----

// Turns the reply's server-sent events into stream events and gathers the counts, the stop
// reason and the blocks of the final message. Feed it the events in order until it says the
// stream is over or the events run out.
class AnthropicStreamDecoder {
 public:
  // `tools` are the request's (subscription mode maps reply tool names back through them).
  AnthropicStreamDecoder(std::vector<Tool> tools, bool oauth)
      : tools_(std::move(tools)), oauth_(oauth) {}

  // Handles one event, appending what it produces to `out`. True once the stream is over
  // ("message_stop", or an "error" event whose error Err() then holds).
  bool Handle(const SSEEvent& ev, std::vector<Event>& out);

  // The counts so far with their cost at `prices`.
  Usage CurrentUsage(const Prices& prices) const;
  const StopReason& stop() const { return stop_; }
  const std::optional<base::Error>& err() const { return err_; }
  // The assistant message from what arrived, blocks in the order they started: texts that are
  // not empty and tool calls ("{}" for arguments never sent). With `drop_unfinished` a tool call
  // whose block never stopped is left out (its arguments may be cut off).
  Message Assemble(base::ZonedTime time, bool drop_unfinished) const;

 private:
  struct Block {
    std::string kind;  // "text" or "tool_use"
    std::string text;
    std::string id, name;
    std::string args;
    bool stopped = false;
  };
  Block* At(int64_t index);

  std::vector<Tool> tools_;
  bool oauth_;
  int64_t input_ = 0, output_ = 0, cache_read_ = 0, cache_write_ = 0;
  StopReason stop_ = std::string(kStopEnd);
  std::optional<base::Error> err_;
  std::map<int64_t, Block> blocks_;
  std::vector<int64_t> order_;
};

// ---- The client ----

class AnthropicClient : public Client, public HTTPClientHolder {
 public:
  struct Options {
    std::string api_key;
    std::string base_url;                        // without a trailing "/"
    std::string oauth_token;                     // not empty: subscription (OAuth) mode
    std::string name;                            // provider id; empty means "anthropic"
    std::map<std::string, std::string> headers;  // set after all others
  };
  explicit AnthropicClient(Options o);

  std::string Name() const override;
  base::Result<EventQueue> Stream(const base::Context& ctx, const Request& req) override;
  void SetHTTPClient(HTTPClient h) override { http_.SetBase(std::move(h)); }

  const std::string& base_url() const { return o_.base_url; }
  bool oauth() const { return !o_.oauth_token.empty(); }

 private:
  base::Result<http::Request> NewRequest(const std::string& body) const;
  void DebugDump(const std::string& body) const;

  Options o_;
  DecoratedHTTPClient http_;
};

// The constructors. Each trims trailing "/" from `base_url` and takes its endpoint's default
// when it is empty.
std::shared_ptr<AnthropicClient> NewAnthropic(
    std::string api_key, std::string base_url,
    const AnthropicEndpoints& ep = DefaultAnthropicEndpoints());
std::shared_ptr<AnthropicClient> NewAnthropicOAuth(
    std::string access_token, std::string base_url,
    const AnthropicEndpoints& ep = DefaultAnthropicEndpoints());
std::shared_ptr<AnthropicClient> NewAnthropicCompat(
    std::string provider, std::string api_key, std::string base_url,
    const AnthropicEndpoints& ep = DefaultAnthropicEndpoints());
// `key` is an API key or, after a Kimi OAuth login, the access token; either goes as x-api-key.
std::shared_ptr<AnthropicClient> NewKimiCodingWithHeaders(
    std::string key, std::string base_url, std::map<std::string, std::string> headers,
    const AnthropicEndpoints& ep = DefaultAnthropicEndpoints());
std::shared_ptr<AnthropicClient> NewMinimaxAnthropic(
    std::string api_key, std::string base_url,
    const AnthropicEndpoints& ep = DefaultAnthropicEndpoints());
std::shared_ptr<AnthropicClient> NewMinimaxCNAnthropic(
    std::string api_key, std::string base_url,
    const AnthropicEndpoints& ep = DefaultAnthropicEndpoints());
std::shared_ptr<AnthropicClient> NewFireworksAnthropic(
    std::string api_key, std::string base_url,
    const AnthropicEndpoints& ep = DefaultAnthropicEndpoints());
std::shared_ptr<AnthropicClient> NewVercelGatewayAnthropic(
    std::string api_key, std::string base_url,
    const AnthropicEndpoints& ep = DefaultAnthropicEndpoints());

// The environment variable naming a file each request body is appended to, for debugging.
inline constexpr const char* kAnthropicDebugEnv = "PELLIX_DEBUG_ANTHROPIC";

}  // namespace pellix::provider
