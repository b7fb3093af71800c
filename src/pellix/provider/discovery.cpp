/*
 * Asks providers for their model listings, turns the replies into catalog rows and keeps them in a
 * cache file. At startup, PrepareActiveModels installs the cached rows and then lays the user's
 * models over them, without using the network. RefreshModels later skips the work if the cache is
 * fresh; otherwise it queries the configured sources one after another, installs the merged result
 * and saves the fetched rows. Each discovery function shares the same GET and parse helpers, and
 * one that fails partway returns an error, not a partial list.
 */
#include "pellix/provider/discovery.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "base/fs.h"
#include "base/term_sanitize.h"
#include "base/text.h"
#include "base/url.h"
#include "pellix/provider/discovery_records.h"
#include "pellix/provider/user_models.h"

namespace pellix::provider {

namespace json = talmo::base::json;
namespace text = talmo::base::text;
namespace fs = talmo::base::fs;
namespace url = talmo::base::url;

namespace {

// Applies to each page request, so a listing with several pages may take longer in total.
// RefreshModels adds its own deadline over all sources.
constexpr auto kListingTimeout = std::chrono::seconds(15);
// A model listing is a few hundred kilobytes; the cap keeps a broken or hostile endpoint from
// filling memory.
constexpr int64_t kListingMaxBytes = int64_t{32} << 20;
constexpr size_t kCacheReadLimit = size_t{32} << 20;

std::string TrimBase(std::string_view base, std::string_view fallback) {
  std::string b(base.empty() ? fallback : base);
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

// One GET of a listing page: the body of a 200 reply, else the family's http error.
base::Result<std::string> Get(const base::Context& ctx, HTTPClient& client, std::string target,
                              const http::Headers& headers, std::string_view family) {
  // The client comes in by reference, so a transport created here for a null client is reused for
  // the caller's next pages.
  if (!client) client = http::NewCurlTransport();
  http::Request req;
  req.method = "GET";
  req.url = std::move(target);
  req.headers = headers;
  http::Limits limits;
  limits.total = kListingTimeout;
  limits.max_body_bytes = kListingMaxBytes;
  req.limits = limits;
  auto resp = client->RoundTrip(ctx, req);
  if (!resp) return base::Fail(resp.error());
  if (resp->status != 200) {
    // The body is untrusted text that may end up on a terminal, so control characters are made
    // visible before it joins the error.
    return base::Fail(std::string(family) + " discover http " + std::to_string(resp->status) + ": " +
                      talmo::base::term::ShowTerminalControls(text::TrimSpace(resp->body)));
  }
  return std::move(resp->body);
}

template <class T>
base::Result<T> ParsePage(std::string_view body, std::string_view family) {
  auto page = json::Decode<T>(body);
  if (!page) return base::Fail(base::Wrap(std::string(family) + " discover parse", page.error()));
  return page;
}

// Dollars per token as a decimal string, in dollars per million tokens; 0 when unparsable.
double PerMillionTokens(const std::string& s) {
  // "0.000003" gives 3 dollars per million tokens. An empty string gives 0, which the catalog
  // reads as not priced.
  if (s.empty()) return 0;
  const char* begin = s.c_str();
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so a value left by an
  // earlier call would be mistaken for a failure.
  errno = 0;
  double v = std::strtod(begin, &end);
  // The whole string must be a number: "0.5x" stops before its end and counts as unparsable.
  if (end == begin || *end != '\0' || errno == ERANGE) return 0;
  // "nan" and "inf" parse too, but cannot be priced or written back to the cache.
  if (!std::isfinite(v)) return 0;
  return v * 1'000'000;
}

}  // namespace

// Matches by prefix only, so a new family of ids stays hidden until its prefix is added here.
bool LooksLikeChatModel(std::string_view id) {
  for (std::string_view p : {"gpt-", "o1", "o3", "o4", "o5", "chatgpt-"}) {
    if (id.starts_with(p)) return true;
  }
  return false;
}

bool LooksLikeGeminiChatModel(std::string_view id, const std::vector<std::string>& methods) {
  if (!id.starts_with("gemini-") && !id.starts_with("gemma-")) return false;
  // These names are refused before the methods are looked at, so "gemini-embedding-001" is dropped
  // whatever it claims to support.
  if (id.find("embedding") != std::string_view::npos || id.find("aqa") != std::string_view::npos) {
    return false;
  }
  // With no methods listed there is nothing to judge by, so the name alone is enough.
  if (methods.empty()) return true;
  for (const std::string& m : methods) {
    if (m == "generateContent" || m == "streamGenerateContent") return true;
  }
  return false;
}

base::Result<std::vector<Model>> DiscoverAnthropic(const base::Context& ctx, std::string_view api_key,
                                                   std::string_view base_url, HTTPClient client) {
  const std::string base = TrimBase(base_url, kAnthropicAPIBase);
  http::Headers h;
  h.Set("x-api-key", std::string(api_key));
  h.Set("anthropic-version", "2023-06-01");
  std::vector<Model> out;
  std::string after;
  // Follows the listing page by page, passing the last id of one page as the start of the next. An
  // error on a later page discards the rows gathered so far.
  for (;;) {
    std::string target = base + "/v1/models?limit=1000";
    // The cursor is the server's text, so it is escaped to keep a "&" or "=" in it from changing
    // the query.
    if (!after.empty()) target += "&after_id=" + url::QueryEscape(after);
    auto body = Get(ctx, client, std::move(target), h, "anthropic");
    if (!body) return base::Fail(body.error());
    auto page = ParsePage<wire::AnthropicPage>(*body, "anthropic");
    if (!page) return base::Fail(page.error());
    for (const auto& m : page->data) {
      Model row;
      row.provider = "anthropic";
      row.id = m.id;
      row.display_name = m.display_name;
      row.source = "live";
      out.push_back(std::move(row));
    }
    // Both conditions matter: without a last id the next request would carry no cursor and fetch
    // the first page again, without end.
    if (!page->has_more || page->last_id.empty()) break;
    after = page->last_id;
  }
  return out;
}

base::Result<std::vector<Model>> DiscoverOpenAI(const base::Context& ctx, std::string_view api_key,
                                                std::string_view base_url, HTTPClient client) {
  const std::string base = TrimBase(base_url, kOpenAIAPIBase);
  http::Headers h;
  h.Set("Authorization", "Bearer " + std::string(api_key));
  auto body = Get(ctx, client, base + "/v1/models", h, "openai");
  if (!body) return base::Fail(body.error());
  auto page = ParsePage<wire::OpenAIPage>(*body, "openai");
  if (!page) return base::Fail(page.error());
  std::vector<Model> out;
  for (const auto& m : page->data) {
    // The listing is filtered here because these rows carry only an id, with no list of methods to
    // judge by.
    if (!LooksLikeChatModel(m.id)) continue;
    Model row;
    row.provider = "openai";
    row.id = m.id;
    row.display_name = m.id;
    row.source = "live";
    out.push_back(std::move(row));
  }
  return out;
}

base::Result<std::vector<Model>> DiscoverGoogle(const base::Context& ctx, std::string_view api_key,
                                                std::string_view base_url, HTTPClient client) {
  const std::string base = TrimBase(base_url, kGoogleAPIBase);
  http::Headers h;
  h.Set("x-goog-api-key", std::string(api_key));
  std::vector<Model> out;
  std::string token;
  // An empty next-page token ends the loop; as with the Anthropic listing, any failed page fails
  // the whole call.
  for (;;) {
    std::string target = base + "/v1beta/models?pageSize=200";
    if (!token.empty()) target += "&pageToken=" + url::QueryEscape(token);
    auto body = Get(ctx, client, std::move(target), h, "google");
    if (!body) return base::Fail(body.error());
    auto page = ParsePage<wire::GooglePage>(*body, "google");
    if (!page) return base::Fail(page.error());
    for (const auto& m : page->models) {
      std::string id = m.name;
      // The 7 is the length of "models/". Removing it first matters, since the filter below tests
      // how the bare id begins.
      if (id.starts_with("models/")) id.erase(0, 7);
      if (!LooksLikeGeminiChatModel(id, m.methods)) continue;
      Model row;
      row.provider = "google";
      row.id = id;
      row.display_name = m.display_name.empty() ? id : m.display_name;
      row.context_window = m.input_limit;
      row.max_output = m.output_limit;
      row.source = "live";
      out.push_back(std::move(row));
    }
    if (page->next_page_token.empty()) break;
    token = page->next_page_token;
  }
  return out;
}

base::Result<std::vector<Model>> DiscoverOpenRouter(const base::Context& ctx, std::string_view base_url,
                                                    HTTPClient client) {
  const std::string base = TrimBase(base_url, kOpenRouterAPIBase);
  // Sent without headers, so this listing needs no key.
  auto body = Get(ctx, client, base + "/models", {}, "openrouter");
  if (!body) return base::Fail(body.error());
  auto page = ParsePage<wire::OpenRouterPage>(*body, "openrouter");
  if (!page) return base::Fail(page.error());
  std::vector<Model> out;
  for (const auto& m : page->data) {
    if (m.id.empty()) continue;
    Model row;
    row.provider = "openrouter";
    row.id = m.id;
    row.display_name = m.name.empty() ? m.id : m.name;
    row.source = "live";
    // Kept on the row as the model's own endpoint base, already trimmed of trailing slashes.
    row.base_url = base;
    const int64_t top = m.top_provider.context_length;
    // Takes the smaller known window. With 200000 for the model and 128000 for the top provider
    // the result is 128000; a top value of 0 leaves 200000, and a model value of 0 takes the top
    // one.
    row.context_window =
        top > 0 && (m.context_length == 0 || top < m.context_length) ? top : m.context_length;
    // An absent limit becomes 0.
    row.max_output = m.top_provider.max_completion_tokens.value_or(0);
    for (const std::string& p : m.supported_parameters) {
      if (p == "reasoning" || p == "include_reasoning") row.reasoning = true;
    }
    row.price_input = PerMillionTokens(m.pricing.prompt);
    row.price_output = PerMillionTokens(m.pricing.completion);
    row.price_cache_read = PerMillionTokens(m.pricing.input_cache_read);
    row.price_cache_write = PerMillionTokens(m.pricing.input_cache_write);
    out.push_back(std::move(row));
  }
  return out;
}

// ---- Cache ---------------------------------------------------------------------------------

bool ModelCache::IsFresh(base::Clock& clock) const {
  // A cache without a fetch time, such as the empty one LoadCache returns for a missing file, is
  // never fresh.
  if (!fetched_at) return false;
  const auto age = clock.Now() - fetched_at->time;
  // A negative age means the file's time lies ahead of the clock, perhaps after the clock was set
  // back. Without that check such a cache would stay fresh until the clock caught up.
  return age >= std::chrono::nanoseconds(0) && age < kCacheFreshFor;
}

base::Result<ModelCache> DecodeCache(std::string_view content) {
  auto cache = json::Decode<ModelCache>(content);
  if (!cache) return base::Fail(cache.error());
  // Only rows without a source are marked; a source already in the file is kept.
  for (Model& m : cache->models) {
    if (m.source.empty()) m.source = "cache";
  }
  return cache;
}

base::Result<std::string> EncodeCache(const ModelCache& cache) {
  ModelCache utc = cache;
  // Works on a copy, so the caller's value keeps its offset. Only the offset is cleared; the
  // instant stays the same.
  if (utc.fetched_at) utc.fetched_at->offset_seconds = 0;
  return json::Encode(utc, "  ");
}

base::Result<ModelCache> LoadCache(const std::string& path) {
  auto content = fs::ReadFile(path, kCacheReadLimit);
  if (!content) {
    // A missing file is the normal first run and gives an empty cache; other read errors are
    // passed on.
    if (content.error().Is(base::ErrorKind::kNotFound)) return ModelCache{};
    return base::Fail(content.error());
  }
  return DecodeCache(*content);
}

base::Result<void> SaveCache(const std::string& path, base::SysTime fetched_at,
                             const std::vector<Model>& rows) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // A bare file name has no parent, so there is no directory to create.
  if (!parent.empty()) TALMO_TRY(fs::MkdirAll(parent, 0755));
  auto data = EncodeCache(ModelCache{base::ZonedTime{fetched_at, 0}, rows});
  if (!data) return base::Fail(data.error());
  // Replacing the file in one step keeps a reader from seeing a half-written cache.
  return fs::WriteFileAtomic(path, *data, 0644);
}

// ---- Refresh -------------------------------------------------------------------------------

PreparedModels PrepareActiveModels(const std::string& pellix_home) {
  PreparedModels out;
  // Starts from the compiled catalog, so an unreadable or empty cache leaves that in place and not
  // an older installed list.
  SetLiveModels({});
  auto cache = LoadCache(pellix_home + "/" + std::string(kModelsCacheFile));
  if (!cache) {
    out.cache_error = cache.error();
  } else if (!cache->models.empty()) {
    SetLiveModels(cache->models);
  }
  UserModelsLoad user = LoadUserModelsWithWarnings(pellix_home + "/" + std::string(kUserModelsFile));
  // Must come after SetLiveModels, which replaces the installed list and would drop user rows laid
  // down earlier.
  SetUserModels(user.rows);
  out.user_rows = std::move(user.rows);
  out.warnings = std::move(user.warnings);
  return out;
}

RefreshOutcome RefreshModels(const base::Context& parent, const RefreshOptions& opts) {
  base::Clock& clock = opts.clock != nullptr ? *opts.clock : base::RealClock();
  RefreshOutcome out;
  // A cache that cannot be read counts as stale, so the refresh goes on and may replace it. The
  // skip installs nothing; the active list stays as it is.
  if (auto cache = LoadCache(opts.cache_path); cache && cache->IsFresh(clock)) {
    out.skipped_fresh = true;
    return out;
  }
  // One deadline covers every source, so a slow early provider leaves less time for the ones after
  // it.
  base::Context ctx = base::Context::WithTimeout(parent, opts.timeout);
  HTTPClient client = opts.client;
  const RefreshSources& s = opts.sources;
  auto take = [&](base::Result<std::vector<Model>> rows) {
    if (!rows) return;  // a provider that fails is left out; the others still count
    for (Model& m : *rows) out.rows.push_back(std::move(m));
  };
  if (!s.anthropic_key.empty()) take(DiscoverAnthropic(ctx, s.anthropic_key, s.anthropic_base, client));
  if (!s.openai_key.empty()) take(DiscoverOpenAI(ctx, s.openai_key, s.openai_base, client));
  if (!s.kimi_key.empty()) {
    auto rows = DiscoverOpenAI(ctx, s.kimi_key, s.kimi_base, client);
    if (rows) {
      for (Model& m : *rows) {
        m.provider = "kimi";
        m.source = "live";
      }
    }
    take(std::move(rows));
  }
  if (!s.google_key.empty()) take(DiscoverGoogle(ctx, s.google_key, s.google_base, client));
  if (s.openrouter) take(DiscoverOpenRouter(ctx, s.openrouter_base, client));
  // When no source gave a row, the active list and the cache file are both left untouched.
  if (out.rows.empty()) return out;

  // The merge and the user overlay are installed in one step: a reader never sees the list
  // without the user's models.
  UpdateActive([&](const std::vector<Model>*) {
    return OverlayUserModels(MergeCatalog(out.rows), opts.user_rows);
  });
  if (opts.keep_cache) return out;
  // Saves only the fetched rows, without the compiled catalog or the user's models, which
  // PrepareActiveModels adds again at load. A failed save is reported in the outcome while the new
  // list stays installed.
  if (auto saved = SaveCache(opts.cache_path, clock.Now(), out.rows); !saved) {
    out.save_error = saved.error();
  }
  return out;
}

}  // namespace pellix::provider
