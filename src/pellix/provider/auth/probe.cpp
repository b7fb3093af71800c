/*
 * Decides whether an API key may be accepted for a provider, using a fixed table of endpoints plus
 * a list of extra ids set at run time. ProbeAPIKey looks the provider up, settles the cases that
 * need no request, then sends one GET with the key in the header that provider expects and judges
 * the status. It follows redirects itself, comparing each target with the starting origin before
 * the key is sent again. The extra list is shared state behind a mutex and is copied out for use;
 * the table is constant and needs no lock.
 */
#include "pellix/provider/auth/probe.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "base/http.h"
#include "base/text.h"
#include "base/url.h"

namespace pellix::provider::auth {

namespace base = talmo::base;
namespace http = talmo::base::http;
namespace url = talmo::base::url;

namespace {

// Selects the request header that carries the key; kNone means that no request is made at all.
enum class Auth { kNone, kBearer, kAnthropic, kGoogle };

// The table fills this by position, so reordering the fields means reordering each row. The views
// point at string literals and stay valid for the whole run.
struct Endpoint {
  std::string_view id;
  std::string_view base;  // empty with kNone: accepted without a probe
  std::string_view path;
  Auth auth;
};

// The providers that take API-key logins, in the login list's order, with where their key is
// checked. An empty base with a real auth means the host is not known to this build.
constexpr Endpoint kEndpoints[] = {
    {"anthropic", "https://api.anthropic.com", "/v1/models", Auth::kAnthropic},
    {"openai", "https://api.openai.com", "/v1/models", Auth::kBearer},
    {"kimi", "https://api.kimi.com", "/coding/v1/models", Auth::kBearer},
    {"deepseek", "https://api.deepseek.com", "/v1/models", Auth::kBearer},
    {"google", "https://generativelanguage.googleapis.com", "/v1beta/models", Auth::kGoogle},
    {"moonshotai", "https://api.moonshot.ai", "/v1/models", Auth::kBearer},
    {"moonshotai-cn", "https://api.moonshot.cn", "/v1/models", Auth::kBearer},
    {"groq", "https://api.groq.com", "/openai/v1/models", Auth::kBearer},
    {"cerebras", "https://api.cerebras.ai", "/v1/models", Auth::kBearer},
    {"xai", "https://api.x.ai", "/v1/models", Auth::kBearer},
    {"together", "https://api.together.xyz", "/v1/models", Auth::kBearer},
    {"huggingface", "https://router.huggingface.co", "/v1/models", Auth::kBearer},
    {"openrouter", "https://openrouter.ai", "/api/v1/models", Auth::kBearer},
    {"mistral", "https://api.mistral.ai", "/v1/models", Auth::kBearer},
    {"zai", "https://api.z.ai", "/api/coding/paas/v4/models", Auth::kBearer},
    {"xiaomi", "", "/v1/models", Auth::kBearer},
    {"xiaomi-token-plan-ams", "", "/v1/models", Auth::kBearer},
    {"xiaomi-token-plan-cn", "", "/v1/models", Auth::kBearer},
    {"xiaomi-token-plan-sgp", "", "/v1/models", Auth::kBearer},
    {"minimax", "https://api.minimax.io", "/v1/models", Auth::kBearer},
    {"minimax-cn", "https://api.minimaxi.com", "/v1/models", Auth::kBearer},
    {"fireworks", "https://api.fireworks.ai", "/inference/v1/models", Auth::kBearer},
    {"vercel-ai-gateway", "https://ai-gateway.vercel.sh", "/v1/models", Auth::kBearer},
    {"opencode", "https://opencode.ai", "/zen/v1/models", Auth::kBearer},
    {"opencode-go", "https://opencode.ai", "/zen/go/v1/models", Auth::kBearer},
    {"amazon-bedrock", "", "", Auth::kNone},
    {"google-vertex", "", "", Auth::kNone},
    {"azure-openai-responses", "", "", Auth::kNone},
    {"github-copilot", "", "", Auth::kNone},
    {"cloudflare-workers-ai", "", "", Auth::kNone},
    {"cloudflare-ai-gateway", "", "", Auth::kNone},
};

// Counts redirects followed, not requests: hops 0 to 9 may each follow one, and a redirect answer
// at hop 10 fails, so at most 11 requests are sent.
constexpr int kMaxRedirects = 10;

// Guards the list behind ExtraList(), which returns a bare reference: hold this lock for as long
// as that reference is used.
std::mutex g_extra_mu;
std::vector<std::string>& ExtraList() {
  static std::vector<std::string> list;
  return list;
}

// Exact, case-sensitive match. The pointer refers into the constant table, so it does not expire;
// null means the id is not in the table.
const Endpoint* Find(std::string_view id) {
  for (const Endpoint& e : kEndpoints) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// Replaces the previous list rather than adding to it; an empty vector clears it.
void SetExtraAPIKeyProviders(std::vector<std::string> ids) {
  std::lock_guard lk(g_extra_mu);
  ExtraList() = std::move(ids);
}

// Returns a copy made under the lock, so the caller can walk it while another thread replaces the
// list.
std::vector<std::string> ExtraAPIKeyProviders() {
  std::lock_guard lk(g_extra_mu);
  return ExtraList();
}

// Built once from the table on first use and then shared by reference. Ids set through
// SetExtraAPIKeyProviders are not part of it.
const std::vector<std::string>& APIKeyProviders() {
  static const std::vector<std::string> ids = [] {
    std::vector<std::string> out;
    for (const Endpoint& e : kEndpoints) out.emplace_back(e.id);
    return out;
  }();
  return ids;
}

// The table is consulted before the extra list, so an extra id that repeats a table id is still
// probed like the table's own.
base::Result<void> ProbeAPIKey(const base::Context& ctx, std::string_view provider, std::string_view key,
                               const ProbeOptions& options) {
  if (key.empty()) return base::Fail("empty key", base::ErrorKind::kInvalid);
  const Endpoint* e = Find(provider);
  if (e == nullptr) {
    const std::vector<std::string> extra = ExtraAPIKeyProviders();
    if (std::find(extra.begin(), extra.end(), provider) != extra.end()) return {};
    return base::Fail("unknown provider " + base::text::Quote(provider), base::ErrorKind::kInvalid);
  }
  // Comes before the base URL lookup, so an entry in options.base_urls has no effect for these
  // providers.
  if (e->auth == Auth::kNone) return {};
  const std::string id(provider);

  std::string base_url(e->base);
  // An override replaces only the base; the table's path is still appended, so the override should
  // have no trailing slash. It also lets a provider with an empty base in the table be probed.
  if (auto it = options.base_urls.find(id); it != options.base_urls.end()) base_url = it->second;
  if (base_url.empty()) {
    return base::Fail(fmt::format("probe {}: no endpoint is configured for this provider", id),
                      base::ErrorKind::kUnsupported);
  }

  http::Request req;
  req.method = "GET";
  req.url = base_url + std::string(e->path);
  // The answer's body says nothing the status does not; it is passed over, not kept.
  req.on_body = [](std::string_view) { return true; };
  switch (e->auth) {
    case Auth::kAnthropic:
      req.headers.Set("x-api-key", std::string(key));
      req.headers.Set("anthropic-version", "2023-06-01");
      break;
    case Auth::kGoogle:
      req.headers.Set("x-goog-api-key", std::string(key));
      break;
    // Only kBearer arrives here, since kNone has already returned. A new Auth value would also be
    // sent as a bearer token unless it gets its own case.
    default:
      req.headers.Set("Authorization", "Bearer " + std::string(key));
      break;
  }

  // Redirects are followed here rather than by the client, and only within the endpoint's
  // origin: the key travels in headers, which must never reach another host.
  http::TransportOptions opts;
  opts.follow_redirects = false;
  opts.limits.total = options.timeout;
  auto transport = http::NewCurlTransport(opts);
  // Created once, outside the loop, so a single deadline covers the whole redirect chain instead
  // of starting afresh at each hop.
  const base::Context probe_ctx = base::Context::WithTimeout(ctx, options.timeout);
  auto start = url::Parse(req.url);
  if (!start) return base::Fail(base::Wrap("probe " + id, std::move(start).error()));
  url::URL current = *start;
  // Taken from the first URL and left unchanged, so each hop is measured against the configured
  // endpoint and not against the hop before it.
  const std::string origin = url::Origin(current);
  for (int hop = 0;; ++hop) {
    auto resp = transport->RoundTrip(probe_ctx, req);
    if (!resp) return base::Fail(base::Wrap("probe " + id, std::move(resp).error()));
    const int status = resp->status;
    if (IsRedirect(status) && resp->headers.Has("Location")) {
      if (hop >= kMaxRedirects) return base::Fail(fmt::format("probe {}: stopped after {} redirects", id, kMaxRedirects));
      auto loc = url::Parse(*resp->headers.Get("Location"));
      if (!loc) return base::Fail(base::Wrap("probe " + id, std::move(loc).error()));
      // Location may be relative, so it is resolved against the URL just requested; the origin can
      // be compared only after that.
      url::URL next = url::ResolveReference(current, *loc);
      if (url::Origin(next) != origin) {
        return base::Fail(fmt::format("probe {}: redirect to another host refused (http {})", id, status),
                          base::ErrorKind::kPermission);
      }
      // Only the URL changes between hops: the method and the key header stay in req. That is why
      // the origin check has to come first.
      current = next;
      req.url = current.String();
      continue;
    }
    // These two statuses are blamed on the key. Others from 400 up, such as 429 or 500, are
    // reported by number without saying that the key was rejected.
    if (status == 401 || status == 403) return base::Fail(fmt::format("{} rejected the key (http {})", id, status));
    if (status < 400) return {};
    return base::Fail(fmt::format("{} http {}", id, status));
  }
}

}  // namespace pellix::provider::auth
