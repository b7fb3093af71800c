// Keeping the active model list current: the four providers' model listings turned into catalog
// rows, the model cache that keeps the last listing for six hours, and the refresh that ties
// them together. User models (user_models.h) are laid over whatever a refresh installs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "base/time.h"
#include "pellix/provider/catalog.h"
#include "pellix/provider/http_client.h"

namespace pellix::provider {

// Public endpoints the listings use when no base URL is given.
inline constexpr std::string_view kAnthropicAPIBase = "https://api.anthropic.com";
inline constexpr std::string_view kOpenAIAPIBase = "https://api.openai.com";
inline constexpr std::string_view kGoogleAPIBase = "https://generativelanguage.googleapis.com";
inline constexpr std::string_view kOpenRouterAPIBase = "https://openrouter.ai/api/v1";

// Each listing makes its own client (15 s per request) unless `client` is given, sends GETs
// under `ctx` and returns the rows in the provider's order with source "live". Errors:
// "<family> discover http <status>: <body>", "<family> discover parse: <why>", or the
// transport's own; nothing partial is returned.
using ModelRows = base::Result<std::vector<Model>>;
ModelRows DiscoverAnthropic(const base::Context& ctx, std::string_view api_key,
                            std::string_view base_url, HTTPClient client = nullptr);
ModelRows DiscoverOpenAI(const base::Context& ctx, std::string_view api_key,
                         std::string_view base_url, HTTPClient client = nullptr);
ModelRows DiscoverGoogle(const base::Context& ctx, std::string_view api_key,
                         std::string_view base_url, HTTPClient client = nullptr);
// No key is sent.
ModelRows DiscoverOpenRouter(const base::Context& ctx, std::string_view base_url,
                             HTTPClient client = nullptr);

// Ids of OpenAI's listing that name chat models (exact, case-sensitive prefixes).
bool LooksLikeChatModel(std::string_view id);
// Gemini and Gemma models that generate content (no embedding or attribution models).
bool LooksLikeGeminiChatModel(std::string_view id, const std::vector<std::string>& methods);

// The model cache: the last listing as discovery returned it (not merged), with its fetch time.
struct ModelCache {
  std::optional<base::ZonedTime> fetched_at;  // nullopt: never fetched (the zero time)
  std::vector<Model> models;

  // Fetched less than six hours before the clock's now. A fetch time in the future (a clock set
  // back since) is not fresh, so the cache cannot block refreshes for ever.
  bool IsFresh(base::Clock& clock) const;
  bool IsFresh() const { return IsFresh(base::RealClock()); }
};

inline constexpr auto kCacheFreshFor = std::chrono::hours(6);

// A missing file is an empty cache; an unreadable or damaged one an error. Rows stored without
// a source come back as "cache".
base::Result<ModelCache> LoadCache(const std::string& path);
// Creates the folder (0755) and replaces the file atomically (0644): two-space indentation, no
// final line break.
base::Result<void> SaveCache(const std::string& path, base::SysTime fetched_at,
                             const std::vector<Model>& rows);
// The file's bytes as SaveCache writes them.
base::Result<std::string> EncodeCache(const ModelCache& cache);
base::Result<ModelCache> DecodeCache(std::string_view text);

// The files directly in the harness home.
inline constexpr std::string_view kModelsCacheFile = "models-cache.json";
inline constexpr std::string_view kUserModelsFile = "models.json";

// The active list as a run starts, before its background refresh.
struct PreparedModels {
  std::vector<Model> user_rows;       // hand these to the refresh (RefreshOptions::user_rows)
  std::vector<std::string> warnings;  // of models.json, for the caller to print
  std::optional<base::Error> cache_error;  // a damaged cache: ignored, the compiled rows stay
};

// Installs the compiled catalog, merges the cached rows into it (when the cache holds any) and
// lays the user's rows from models.json over the result.
PreparedModels PrepareActiveModels(const std::string& pellix_home);

// What a background refresh may ask. An empty key skips that provider (the run setup passes
// keys only for API-key credentials); empty bases mean the public endpoints.
struct RefreshSources {
  std::string anthropic_key, anthropic_base;
  std::string openai_key, openai_base;
  std::string kimi_key, kimi_base;  // listed through the OpenAI form; rows become provider "kimi"
  std::string google_key, google_base;
  bool openrouter = false;  // some credential for OpenRouter resolves
  std::string openrouter_base;
};

struct RefreshOptions {
  std::string cache_path;
  RefreshSources sources;
  // The user's rows as loaded for this run; laid over the freshly installed list in the same
  // step, so user models never drop out of the active list mid-run.
  std::vector<Model> user_rows;
  base::Clock* clock = nullptr;  // null: the real clock
  HTTPClient client;             // null: a client of the listings' own
  std::chrono::nanoseconds timeout = std::chrono::seconds(20);
  // Rows listed at a run's own base URL serve that run: installed, but not written to the cache
  // that later runs against the public hosts read.
  bool keep_cache = false;
};

// What a refresh did: nothing (fresh cache, no rows) or installed and cached `rows`.
struct RefreshOutcome {
  bool skipped_fresh = false;
  std::vector<Model> rows;
  std::optional<base::Error> save_error;
};

// The refresh of the run setup's background task: nothing while the cache is fresh; otherwise the
// listings in order (Anthropic, OpenAI, Kimi, Google, OpenRouter; failures skipped) under the
// timeout, and when any rows came back the compiled catalog merged with them is installed with
// the user rows laid over it, and the cache rewritten.
RefreshOutcome RefreshModels(const base::Context& ctx, const RefreshOptions& opts);

}  // namespace pellix::provider
