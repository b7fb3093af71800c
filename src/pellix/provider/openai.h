// The chat-completions back end: one client for every endpoint that speaks this wire (OpenAI and
// a local server, DeepSeek, the hosted compatible providers, Xiaomi's token plan, Cloudflare,
// GitHub Copilot, user-defined "openai" providers). Providers differ only in name, endpoint,
// chat path and extra headers.
//
// A call builds one JSON body (system text, transcript, tools, output limit, reasoning effort),
// posts it to the chat URL and turns the streamed chunks into stream events.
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

// ---- Endpoints ----

// Where each provider is when the caller gives no base URL.
struct OpenAIEndpoints {
  std::string openai = "https://api.openai.com";
  std::string deepseek = "https://api.deepseek.com/v1";
  std::string xai = "https://api.x.ai/v1";
  std::string zai = "https://api.z.ai/api/coding/paas/v4";
  std::string groq = "https://api.groq.com/openai/v1";
  std::string xiaomi = "https://api.xiaomimimo.com/v1";
  std::string mistral = "https://api.mistral.ai/v1";
  std::string cerebras = "https://api.cerebras.ai/v1";
  std::string together = "https://api.together.xyz/v1";
  std::string opencode = "https://opencode.ai/zen/v1";
  std::string opencode_go = "https://opencode.ai/zen/go/v1";
  std::string moonshot = "https://api.moonshot.ai/v1";
  std::string moonshot_cn = "https://api.moonshot.cn/v1";
  std::string openrouter = "https://openrouter.ai/api/v1";
  std::string huggingface = "https://router.huggingface.co/v1";
  std::map<std::string, std::string> xiaomi_token_plan = {
      {"cn", "https://token-plan-cn.xiaomimimo.com/v1"},
      {"ams", "https://token-plan-ams.xiaomimimo.com/v1"},
      {"sgp", "https://token-plan-sgp.xiaomimimo.com/v1"},
  };
  std::string cloudflare_workers_ai =
      "https://api.cloudflare.com/client/v4/accounts/{CLOUDFLARE_ACCOUNT_ID}/ai/v1";
  std::string cloudflare_gateway =
      "https://gateway.ai.cloudflare.com/v1/{CLOUDFLARE_ACCOUNT_ID}/{CLOUDFLARE_GATEWAY_ID}/compat";
  std::string copilot = "https://api.individual.githubcopilot.com";
};
const OpenAIEndpoints& DefaultOpenAIEndpoints();

// ---- The request body ----

// The effort word of a reasoning level: "low", "medium", "high" or empty.
std::string OpenAIReasoningEffort(std::string_view level);

// The body of one call for the provider `name` (DeepSeek gets user and tool content as plain
// text). Models missing from the catalog are sent with a 32768-token window and 8192 output.
base::Result<std::string> BuildOpenAIRequestBody(const Request& req, std::string_view name);

// The chat URL for a base without a fixed path: "/chat/completions" after a versioned path
// ("/v1", "/paas/v4"), else "/v1/chat/completions".
std::string ChatCompletionsURL(std::string_view base_url);

// Fills "{CLOUDFLARE_ACCOUNT_ID}" and "{CLOUDFLARE_GATEWAY_ID}" from the environment; a
// placeholder whose variable is empty or unset fails with "%s is required but not set in env".
base::Result<std::string> ResolveCloudflareURL(std::string url);

// ---- The streamed reply ----

// Turns the reply's chunks into stream events and gathers the counts, the stop reason and the
// blocks of the final message. Feed it the events in order until it says the stream is over or
// the events run out.
class OpenAIStreamDecoder {
 public:
  // Handles one event, appending what it produces to `out`. True once the stream is over
  // ("[DONE]", or a chunk with an error, which err() then holds).
  bool Handle(const SSEEvent& ev, std::vector<Event>& out);

  Usage CurrentUsage(const Prices& prices) const;
  const StopReason& stop() const { return stop_; }
  const std::optional<base::Error>& err() const { return err_; }
  // A finish reason came: the reply is whole even when the server leaves out "[DONE]".
  bool complete() const { return complete_; }
  // The assistant message: texts that are not empty and tool calls in the order they started
  // ("{}" for arguments that are empty or not JSON), then the reasoning text as one block. With
  // `drop_unfinished` a tool call the server never ended is left out (its arguments may be cut).
  Message Assemble(base::ZonedTime time, bool drop_unfinished) const;

 private:
  struct Entry {
    std::string kind;  // "text" or "tool_use"
    std::string text;
    std::string id, name, args;
    bool announced = false;
    bool ended = false;
  };
  std::vector<Entry> entries_;
  std::map<int64_t, size_t> by_index_;  // tool-call index -> entry
  std::optional<size_t> current_text_;
  std::string reasoning_;
  StopReason stop_ = std::string(kStopEnd);
  std::optional<base::Error> err_;
  bool complete_ = false;
  int64_t input_ = 0, output_ = 0, cache_read_ = 0;
};

// ---- The client ----

class OpenAIClient : public Client, public HTTPClientHolder {
 public:
  struct Options {
    std::string api_key;
    std::string base_url;               // without a trailing "/"
    std::string chat_completions_path;  // a fixed chat path (Copilot); empty: derived
    std::string name;                   // provider id; empty means "openai"
    std::map<std::string, std::string> headers;  // set after all others
  };
  explicit OpenAIClient(Options o);

  std::string Name() const override;
  base::Result<EventQueue> Stream(const base::Context& ctx, const Request& req) override;
  void SetHTTPClient(HTTPClient h) override { http_.SetBase(std::move(h)); }
  // Lays a decoration (the Copilot token exchange) over the base transport.
  void AddDecoration(http::Middleware step) { http_.AddDecoration(std::move(step)); }

  std::string ChatCompletionsURL() const;
  const Options& options() const { return o_; }

 private:
  base::Result<http::Request> NewRequest(const std::string& url, const std::string& body) const;

  Options o_;
  DecoratedHTTPClient http_;
};

// The constructors. Each trims trailing "/" from `base_url` and takes its provider's default
// when it is empty.
std::shared_ptr<OpenAIClient> NewOpenAI(std::string api_key, std::string base_url,
                                        const OpenAIEndpoints& ep = DefaultOpenAIEndpoints());
std::shared_ptr<OpenAIClient> NewDeepSeek(std::string api_key, std::string base_url,
                                          const OpenAIEndpoints& ep = DefaultOpenAIEndpoints());
std::shared_ptr<OpenAIClient> NewOpenAICompat(std::string name, std::string api_key,
                                              std::string base_url, std::string default_url);
// Region "cn", "ams" or "sgp"; any other fails with "xiaomi token-plan: unknown region %q".
base::Result<std::shared_ptr<OpenAIClient>> NewXiaomiTokenPlan(
    std::string_view region, std::string api_key, std::string base_url,
    const OpenAIEndpoints& ep = DefaultOpenAIEndpoints());
// A missing Cloudflare setting gives a client that fails each call naming the variable.
std::shared_ptr<Client> NewCloudflareWorkersAI(
    std::string api_key, std::string base_url,
    const OpenAIEndpoints& ep = DefaultOpenAIEndpoints());
std::shared_ptr<Client> NewCloudflareAIGateway(
    std::string api_key, std::string base_url,
    const OpenAIEndpoints& ep = DefaultOpenAIEndpoints());

// The hosted compatible providers, each NewOpenAICompat with its id and default endpoint.
std::shared_ptr<OpenAIClient> NewXAI(std::string key, std::string base_url,
                                     const OpenAIEndpoints& ep = DefaultOpenAIEndpoints());
std::shared_ptr<OpenAIClient> NewZAI(std::string key, std::string base_url,
                                     const OpenAIEndpoints& ep = DefaultOpenAIEndpoints());
std::shared_ptr<OpenAIClient> NewGroq(std::string key, std::string base_url,
                                      const OpenAIEndpoints& ep = DefaultOpenAIEndpoints());
std::shared_ptr<OpenAIClient> NewXiaomi(std::string key, std::string base_url,
                                        const OpenAIEndpoints& ep = DefaultOpenAIEndpoints());
std::shared_ptr<OpenAIClient> NewMistral(std::string key, std::string base_url,
                                         const OpenAIEndpoints& ep = DefaultOpenAIEndpoints());
std::shared_ptr<OpenAIClient> NewCerebras(std::string key, std::string base_url,
                                          const OpenAIEndpoints& ep = DefaultOpenAIEndpoints());
std::shared_ptr<OpenAIClient> NewTogether(std::string key, std::string base_url,
                                          const OpenAIEndpoints& ep = DefaultOpenAIEndpoints());
std::shared_ptr<OpenAIClient> NewOpenCode(std::string key, std::string base_url,
                                          const OpenAIEndpoints& ep = DefaultOpenAIEndpoints());
std::shared_ptr<OpenAIClient> NewOpenCodeGo(std::string key, std::string base_url,
                                            const OpenAIEndpoints& ep = DefaultOpenAIEndpoints());
std::shared_ptr<OpenAIClient> NewMoonshot(std::string key, std::string base_url,
                                          const OpenAIEndpoints& ep = DefaultOpenAIEndpoints());
std::shared_ptr<OpenAIClient> NewMoonshotCN(std::string key, std::string base_url,
                                            const OpenAIEndpoints& ep = DefaultOpenAIEndpoints());
std::shared_ptr<OpenAIClient> NewOpenRouter(std::string key, std::string base_url,
                                            const OpenAIEndpoints& ep = DefaultOpenAIEndpoints());
std::shared_ptr<OpenAIClient> NewHuggingFace(std::string key, std::string base_url,
                                             const OpenAIEndpoints& ep = DefaultOpenAIEndpoints());

// GitHub Copilot over the chat wire. An empty GitHub token gives a client that fails each call
// with the hint "set COPILOT_GITHUB_TOKEN"; otherwise NewGithubCopilotClient.
std::shared_ptr<Client> NewGithubCopilot(std::string github_token,
                                         const OpenAIEndpoints& ep = DefaultOpenAIEndpoints());
// The chat client whose transport swaps the GitHub token for a short-lived Copilot token.
// `cache` null: the process-wide cache.
class CopilotTokenCache;
std::shared_ptr<OpenAIClient> NewGithubCopilotClient(
    std::string github_token, const OpenAIEndpoints& ep = DefaultOpenAIEndpoints(),
    CopilotTokenCache* cache = nullptr);

}  // namespace pellix::provider
