// JSON forms of model discovery and user models: the providers' listing pages, the model cache
// file and "models.json". Each record lists its members once for both directions
// (base/json_mapping.h); keys match ignoring case, unknown keys are ignored.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json_mapping.h"
#include "pellix/provider/catalog.h"
#include "pellix/provider/discovery.h"
#include "pellix/provider/user_models.h"

namespace pellix::provider {

// A cache row: the keys are the row's field names.
template <class IO>
void mapping(IO& io, Model& m) {
  // Used both to load and to save the cache, so this record is not read-only. The key strings are
  // the on-disk format: after a rename, files already written would carry an unknown key, which is
  // ignored, and that field would be lost on load.
  io.record("provider.Model");
  io.member("Provider", m.provider);
  io.member("ID", m.id);
  io.member("DisplayName", m.display_name);
  io.member("ContextWindow", m.context_window);
  io.member("MaxOutput", m.max_output);
  io.member("Reasoning", m.reasoning);
  io.member("AdaptiveThinking", m.adaptive_thinking);
  io.member("PriceInput", m.price_input);
  io.member("PriceOutput", m.price_output);
  io.member("PriceCacheRead", m.price_cache_read);
  io.member("PriceCacheWrite", m.price_cache_write);
  io.member("Speculative", m.speculative);
  io.member("BaseURL", m.base_url);
  io.member("Source", m.source);
}

// Reads and writes the whole cache file. Each element of models goes through the Model mapping
// above, so a new row field needs an entry there and none here.
template <class IO>
void mapping(IO& io, ModelCache& c) {
  io.record("provider.ModelCache");
  io.member("fetched_at", c.fetched_at, talmo::base::json::rfc3339);
  io.member("models", c.models);
}

namespace wire {

struct AnthropicModel {
  std::string id, display_name;
};
// One page of Anthropic's listing. has_more says that another page follows, and last_id is the
// cursor to request it with, so the two must be read together.
struct AnthropicPage {
  std::vector<AnthropicModel> data;
  bool has_more = false;
  std::string last_id;
};
// The id is all that is taken from this listing; limits, prices and a display name have to come
// from elsewhere. Kimi's listing has the same form.
struct OpenAIModel {
  std::string id;
};
struct OpenAIPage {
  std::vector<OpenAIModel> data;
};
// The limits stay 0 when the listing leaves them out, so 0 means unknown here. methods is what
// LooksLikeGeminiChatModel needs to tell generating models from embedding ones.
struct GoogleModel {
  std::string name, display_name;
  std::vector<std::string> methods;
  int64_t input_limit = 0, output_limit = 0;
};
// Google pages by token: a non-empty next_page_token asks for the next page, an empty one marks
// the last.
struct GooglePage {
  std::vector<GoogleModel> models;
  std::string next_page_token;
};
// OpenRouter sends prices as decimal strings in dollars per token, hence no number types here.
// "0.000003" per token is 3 dollars per million tokens.
struct OpenRouterPricing {
  std::string prompt, completion, input_cache_read, input_cache_write;
};
// max_completion_tokens is optional so that a limit the listing does not give stays distinct from
// a limit of 0.
struct OpenRouterTopProvider {
  int64_t context_length = 0;
  std::optional<int64_t> max_completion_tokens;
};
// A context length occurs twice, for the model and for its top provider. Both are kept apart here,
// and neither overrides the other at this level.
struct OpenRouterModel {
  std::string id, name;
  int64_t context_length = 0;
  OpenRouterPricing pricing;
  OpenRouterTopProvider top_provider;
  std::vector<std::string> supported_parameters;
};
struct OpenRouterPage {
  std::vector<OpenRouterModel> data;
};

namespace json = talmo::base::json;

// The listing records are marked read-only because they are decoded from replies and not written
// back.
template <class IO>
void mapping(IO& io, AnthropicModel& m) {
  io.record("anthropic.model", json::read_only);
  io.member("id", m.id);
  io.member("display_name", m.display_name);
}
template <class IO>
void mapping(IO& io, AnthropicPage& p) {
  io.record("anthropic.modelsPage", json::read_only);
  io.member("data", p.data);
  io.member("has_more", p.has_more);
  io.member("last_id", p.last_id);
}
template <class IO>
void mapping(IO& io, OpenAIModel& m) {
  io.record("openai.model", json::read_only);
  io.member("id", m.id);
}
template <class IO>
void mapping(IO& io, OpenAIPage& p) {
  io.record("openai.modelsPage", json::read_only);
  io.member("data", p.data);
}
template <class IO>
void mapping(IO& io, GoogleModel& m) {
  io.record("google.model", json::read_only);
  io.member("name", m.name);
  io.member("displayName", m.display_name);
  io.member("supportedGenerationMethods", m.methods);
  io.member("inputTokenLimit", m.input_limit);
  io.member("outputTokenLimit", m.output_limit);
}
template <class IO>
void mapping(IO& io, GooglePage& p) {
  io.record("google.modelsPage", json::read_only);
  io.member("models", p.models);
  io.member("nextPageToken", p.next_page_token);
}
template <class IO>
void mapping(IO& io, OpenRouterPricing& p) {
  io.record("openrouter.pricing", json::read_only);
  io.member("prompt", p.prompt);
  io.member("completion", p.completion);
  io.member("input_cache_read", p.input_cache_read);
  io.member("input_cache_write", p.input_cache_write);
}
template <class IO>
void mapping(IO& io, OpenRouterTopProvider& t) {
  io.record("openrouter.topProvider", json::read_only);
  io.member("context_length", t.context_length);
  io.member("max_completion_tokens", t.max_completion_tokens);
}
template <class IO>
void mapping(IO& io, OpenRouterModel& m) {
  io.record("openrouter.model", json::read_only);
  io.member("id", m.id);
  io.member("name", m.name);
  io.member("context_length", m.context_length);
  io.member("pricing", m.pricing);
  io.member("top_provider", m.top_provider);
  io.member("supported_parameters", m.supported_parameters);
}
template <class IO>
void mapping(IO& io, OpenRouterPage& p) {
  io.record("openrouter.modelsPage", json::read_only);
  io.member("data", p.data);
}

}  // namespace wire

// The keys of models.json are close to those of the cache but not the same. "contextWindow"
// matches "ContextWindow" because case is ignored, yet a row copied from the cache would lose
// "MaxOutput" and "DisplayName", which are called "maxTokens" and "name" here.
template <class IO>
void mapping(IO& io, UserModel& m) {
  io.record("provider.UserModel", talmo::base::json::read_only);
  io.member("id", m.id);
  io.member("name", m.name);
  io.member("reasoning", m.reasoning);
  io.member("contextWindow", m.context_window);
  io.member("maxTokens", m.max_tokens);
  io.member("priceInput", m.price_input);
  io.member("priceOutput", m.price_output);
  io.member("priceCacheRead", m.price_cache_read);
  io.member("priceCacheWrite", m.price_cache_write);
  io.member("baseUrl", m.base_url);
  io.member("input", m.input);
  io.member("api", m.api);
}

// baseUrl and api exist on the provider and on each of its models. The mapping fills both levels
// as written and does not pass the provider's values down.
template <class IO>
void mapping(IO& io, UserProvider& p) {
  io.record("provider.UserProvider", talmo::base::json::read_only);
  io.member("baseUrl", p.base_url);
  io.member("api", p.api);
  io.member("models", p.models);
}

template <class IO>
void mapping(IO& io, UserModelsFile& f) {
  io.record("provider.UserModelsFile", talmo::base::json::read_only);
  io.member("providers", f.providers);
}

}  // namespace pellix::provider
