/*
 * Trades a GitHub token for a Copilot token and rewrites outgoing chat requests to use it. The
 * middleware asks the cache for a token on each request; the cache answers from memory or runs an
 * exchange, whose reply is parsed into a value, an early expiry and an API root. The middleware
 * then sets the headers on a copy of the request and moves it to that root's host. A failed
 * exchange ends the request before anything reaches the next transport.
 */
#include "pellix/provider/copilot.h"

#include <algorithm>
#include <chrono>

#include "base/json_mapping.h"
#include "base/term_sanitize.h"
#include "base/text.h"
#include "base/url.h"

namespace pellix::provider {

namespace json = talmo::base::json;
namespace text = talmo::base::text;
namespace url = talmo::base::url;

namespace {

// Caps the whole exchange reply at 1 MiB, successful bodies as well as error text.
constexpr size_t kErrorBodyLimit = 1 << 20;

// The exchange reply as read from JSON. An expiry left at 0 makes ParseCopilotTokenReply fall back
// to its 25-minute lifetime.
struct CopilotTokenReply {
  std::string token;
  int64_t expires_at = 0;
};
template <class IO>
void mapping(IO& io, CopilotTokenReply& r) {
  io.record("copilotTokenReply");
  io.member("token", r.token);
  io.member("expires_at", r.expires_at);
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& CopilotHeaders() {
  static const std::vector<std::pair<std::string, std::string>> h = {
      {"User-Agent", "GitHubCopilotChat/0.35.0"},
      {"Editor-Version", "vscode/1.107.0"},
      {"Editor-Plugin-Version", "copilot-chat/0.35.0"},
      {"Copilot-Integration-Id", "vscode-chat"},
  };
  return h;
}

// The token is the server's text: a host it names is trusted only when it is a bare host name
// under the Copilot domain, so a token cannot send chat requests (with the token) elsewhere.
std::string ParseCopilotProxyEndpoint(std::string_view token, std::string_view domain) {
  for (const std::string& field : text::Split(token, ";")) {
    if (!text::HasPrefix(field, "proxy-ep=")) continue;
    std::string_view host = std::string_view(field).substr(9);
    if (text::HasPrefix(host, "proxy.")) host.remove_prefix(6);
    const std::string candidate = "https://api." + std::string(host);
    base::Result<url::URL> u = url::Parse(candidate);
    // Parsing the finished URL, not the raw text, shows what a client would really connect to.
    // Anything beyond a plain host, such as user info, a path or a query, is refused, and so is
    // every host when the domain is empty.
    if (!u || u->has_userinfo || !u->path.empty() || u->has_query || u->has_fragment ||
        !u->opaque.empty() || u->host != u->Hostname() || domain.empty()) {
      return "";
    }
    const std::string name = text::ToLower(u->Hostname());
    const std::string dom = text::ToLower(domain);
    // The leading dot makes the match end at a label boundary: "api.xgithubcopilot.com" ends in
    // "githubcopilot.com" but not in ".githubcopilot.com", so it is refused.
    if (name != dom && !text::HasSuffix(name, "." + dom)) return "";
    return candidate;
  }
  return "";
}

base::Result<CopilotToken> ParseCopilotTokenReply(std::string_view body, base::SysTime now,
                                                  const CopilotEndpoints& ep) {
  base::Result<CopilotTokenReply> reply = json::Decode<CopilotTokenReply>(body);
  if (!reply) return base::Fail(base::Wrap("copilot token: parse", std::move(reply).error()));
  if (reply->token.empty()) return base::Fail("copilot token: empty");

  CopilotToken t;
  t.value = reply->token;
  t.base_url = ParseCopilotProxyEndpoint(t.value, ep.copilot_domain);
  if (t.base_url.empty()) t.base_url = ep.copilot_api;
  using std::chrono::minutes;
  using std::chrono::seconds;
  // Past about 292 years from 1970 the time type overflows; such an expiry counts as far ahead.
  constexpr int64_t kMaxSeconds = int64_t{9'000'000'000};
  const int64_t at = std::min(reply->expires_at, kMaxSeconds);
  const base::SysTime e = base::SysTime{} + seconds(std::max<int64_t>(at, 0));
  // With now at 1000 s, an expiry of 2800 becomes 2500. An expiry of 1100 becomes 800, already
  // past, so the token serves this call and the next Get exchanges again.
  t.expires_at = at > 0 && e >= now ? e - minutes(5) : now + minutes(25);
  return t;
}

// The clock is kept by reference and must outlive the cache.
CopilotTokenCache::CopilotTokenCache(HTTPClient client, CopilotEndpoints ep, base::Clock& clock)
    : client_(std::move(client)), ep_(std::move(ep)), clock_(clock) {}

base::Result<CopilotToken> CopilotTokenCache::Exchange(const base::Context& ctx,
                                                       const std::string& github_token) {
  http::Request req;
  req.method = "GET";
  std::string api = ep_.github_api;
  while (!api.empty() && api.back() == '/') api.pop_back();
  req.url = api + "/copilot_internal/v2/token";
  req.headers.Set("Authorization", "Bearer " + github_token);
  req.headers.Set("Accept", "application/json");
  for (const auto& [name, value] : CopilotHeaders()) req.headers.Set(name, value);
  http::Limits limits;
  limits.total = std::chrono::seconds(30);
  limits.max_body_bytes = kErrorBodyLimit;
  req.limits = limits;

  base::Result<http::Response> resp = client_->RoundTrip(ctx, req);
  if (!resp) return base::Fail(base::Wrap("copilot token exchange", std::move(resp).error()));
  if (resp->status != 200) {
    // The reply body goes into an error people may read in a terminal, so its control characters
    // are made visible first.
    return base::Fail("copilot token exchange: http " + std::to_string(resp->status) + ": " +
                      talmo::base::term::ShowTerminalControls(text::TrimSpace(resp->body)));
  }
  return ParseCopilotTokenReply(resp->body, clock_.Now(), ep_);
}

// The lock covers only the map, not the exchange, so a slow reply does not hold up callers with a
// cached token. Two callers that both miss may each exchange, and the later one to store wins.
base::Result<CopilotToken> CopilotTokenCache::Get(const base::Context& ctx,
                                                  const std::string& github_token) {
  {
    std::lock_guard lk(mu_);
    auto it = tokens_.find(github_token);
    if (it != tokens_.end() && it->second.expires_at > clock_.Now()) return it->second;
  }
  base::Result<CopilotToken> fresh = Exchange(ctx, github_token);
  if (!fresh) return fresh;
  std::lock_guard lk(mu_);
  tokens_[github_token] = *fresh;
  return fresh;
}

CopilotTokenCache& CopilotCache() {
  static CopilotTokenCache cache(TokenHTTPClient(), CopilotEndpoints{}, base::RealClock());
  return cache;
}

http::Middleware CopilotRefreshTransport(std::string github_token, CopilotTokenCache& cache) {
  // The cache is captured by reference and must outlive the middleware; the default process-wide
  // one does.
  return [pat = std::move(github_token), &cache](const base::Context& ctx, const http::Request& req,
                                                 http::Transport& next)
             -> base::Result<http::Response> {
    base::Result<CopilotToken> tok = cache.Get(ctx, pat);
    if (!tok) return base::Fail(std::move(tok).error());
    http::Request clone = req;
    // Set after copying the request, so that the Copilot token replaces any Authorization value
    // the caller put there.
    clone.headers.Set("Authorization", "Bearer " + tok->value);
    for (const auto& [name, value] : CopilotHeaders()) clone.headers.Set(name, value);
    clone.headers.Set("X-Initiator", "agent");
    clone.headers.Set("Openai-Intent", "conversation-edits");
    if (!tok->base_url.empty()) {
      base::Result<url::URL> target = url::Parse(tok->base_url);
      base::Result<url::URL> u = url::Parse(clone.url);
      // Only scheme and host move; the path and query stay as the caller built them. If either URL
      // fails to parse, the request keeps its own address.
      if (target && u && target->host != u->host) {
        u->scheme = target->scheme;
        u->host = target->host;
        clone.url = u->String();
      }
    }
    return next.RoundTrip(ctx, clone);
  };
}

}  // namespace pellix::provider
