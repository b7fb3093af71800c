// The Responses back end, in three variants sharing one client: a ChatGPT subscription (OAuth
// token and account id), an OpenAI API key, and an Azure OpenAI resource (key, deployment names).
//
// A call builds one JSON body (instructions, input items, tools, reasoning effort, nothing
// stored), posts it and turns the typed events of the reply into stream events. Reasoning items
// come back with their encrypted content and go out again with the next request.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "pellix/provider/catalog.h"
#include "pellix/provider/http_client.h"
#include "pellix/provider/message.h"
#include "pellix/provider/sse.h"

namespace pellix::provider {

struct ResponsesEndpoints {
  std::string codex = "https://chatgpt.com/backend-api/codex/responses";
  std::string openai = "https://api.openai.com/v1/responses";
  // An Azure resource's endpoint is "https://" + resource name + this.
  std::string azure_resource_domain = ".openai.azure.com";
};
const ResponsesEndpoints& DefaultResponsesEndpoints();

// ---- Helpers ----

// The part of a call id before the first "|", and the rest.
std::pair<std::string, std::string> SplitCallID(std::string_view id);
// Lower-case hex of 16 random bytes in groups of 8-4-4-4-12.
std::string NewCodexSessionID();
// Models whose calls carry a session id and the command-line client's originator.
bool UsesCodexCLIRouting(std::string_view model);
// The deployment AZURE_OPENAI_DEPLOYMENT_NAME_MAP ("model=deployment,...") names for a model,
// else the model id itself.
std::string AzureDeploymentName(const std::string& model);

// ---- The request body ----

// The body of one call: `model` is the id as sent (after any mapping), `session_id` goes in as
// the prompt cache key when not empty. Fails with the catalog lookup's error when neither the
// "openai-codex" nor the "openai" rows know the request's model.
base::Result<std::string> BuildCodexRequestBody(const Request& req, std::string_view model,
                                                std::string_view session_id);

// ---- The streamed reply ----

class CodexStreamDecoder {
 public:
  // `error_label` prefixes server "error" events ("codex" when empty).
  explicit CodexStreamDecoder(std::string error_label) : label_(std::move(error_label)) {}

  // Handles one event, appending what it produces to `out`. True once the stream is over (a
  // completion, a reply cut short by its output limit, a failure or an error event).
  bool Handle(const SSEEvent& ev, std::vector<Event>& out);

  // The counts of a completion with their cost at `prices`; zero on every other way out.
  Usage CurrentUsage(const Prices& prices) const;
  const StopReason& stop() const { return stop_; }
  const std::optional<base::Error>& err() const { return err_; }
  // The assistant message, one block per item in the order they were added. With
  // `drop_unfinished` a tool call whose item never ended is left out.
  Message Assemble(base::ZonedTime time, bool drop_unfinished) const;

 private:
  struct Item {
    std::string kind;  // "message", "reasoning" or "function_call"
    std::string call_id, name, args, text, summary, raw_id, encrypted;
    bool done = false;
  };
  Item* At(int64_t index);

  std::string label_;
  std::map<int64_t, Item> items_;
  std::vector<int64_t> order_;
  bool completed_ = false;
  int64_t input_ = 0, output_ = 0, cache_read_ = 0;
  StopReason stop_ = std::string(kStopEnd);
  std::optional<base::Error> err_;
};

// ---- The client ----

class CodexClient : public Client, public HTTPClientHolder {
 public:
  struct Options {
    std::string token;       // OAuth access token or API key
    std::string account_id;  // subscription only
    std::string base_url;    // the full Responses URL
    std::string error_label;    // "codex", "openai" or "azure openai"; empty: "codex"
    std::string provider_name;  // reported in the start event; empty: "openai-codex"
    std::function<std::string(const std::string&)> model_name;  // applied before sending
    bool disable_cli_routing = false;
  };
  explicit CodexClient(Options o);

  std::string Name() const override { return "openai-codex"; }
  base::Result<EventQueue> Stream(const base::Context& ctx, const Request& req) override;
  void SetHTTPClient(HTTPClient h) override { http_.SetBase(std::move(h)); }
  void AddDecoration(http::Middleware step) { http_.AddDecoration(std::move(step)); }
  const Options& options() const { return o_; }

 private:
  base::Result<http::Request> NewRequest(const std::string& body,
                                         const std::string& session_id) const;
  Options o_;
  DecoratedHTTPClient http_;
};

// The API-key variant's decoration: drops the subscription headers.
http::Middleware OpenAIResponsesTransport();
// The Azure variant's decoration: the key as "api-key" in place of the bearer token, no
// subscription headers, and the "api-version" query parameter.
http::Middleware AzureResponsesTransport(std::string api_key, std::string api_version);

std::shared_ptr<CodexClient> NewOpenAICodex(
    std::string access_token, std::string account_id, std::string base_url,
    const ResponsesEndpoints& ep = DefaultResponsesEndpoints());
// Inside a client renamed to `name`.
std::shared_ptr<Client> NewOpenAIResponsesNamed(
    std::string api_key, std::string base_url, std::string name,
    const ResponsesEndpoints& ep = DefaultResponsesEndpoints());
std::shared_ptr<Client> NewOpenAIResponses(
    std::string api_key, std::string base_url,
    const ResponsesEndpoints& ep = DefaultResponsesEndpoints());
// The endpoint comes from `base_url`, AZURE_OPENAI_BASE_URL or AZURE_OPENAI_RESOURCE_NAME; with
// none the client fails each call saying so.
std::shared_ptr<Client> NewAzureOpenAIResponses(
    std::string api_key, std::string base_url,
    const ResponsesEndpoints& ep = DefaultResponsesEndpoints());

}  // namespace pellix::provider
