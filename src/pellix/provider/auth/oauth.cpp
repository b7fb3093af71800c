/*
 * Builds login URLs, trades authorization codes or refresh tokens for an OAuthToken, and renews
 * stored tokens in place. A browser login runs in order: NewPKCE, AuthorizeURL, CheckState on the
 * returned state, then Exchange with the same PKCE pair. Exchange and Refresh differ just in their
 * parameters; both go through doTokenRequest, and TokenFromReply turns the answer into a token or
 * an error. Nothing is kept between calls, so the caller holds the verifier and state until the
 * redirect arrives. RefreshStoredToken is the one function here that touches the Store, and it
 * does its work inside a single Update.
 */
#include "pellix/provider/auth/oauth.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/term_sanitize.h"
#include "base/url.h"
#include "pellix/provider/auth/post.h"

namespace pellix::provider::auth {

namespace crypto = talmo::base::crypto;
namespace encoding = talmo::base::encoding;
namespace json = talmo::base::json;
namespace url = talmo::base::url;

namespace {

// Scopes are joined with single blanks, so {"openid", "profile"} gives "openid profile";
// EncodeForm later writes that blank as "+".
std::string JoinScopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (const std::string& s : scopes) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

// What a failed token reply may say about itself: only the standard error fields, never the
// body, which can echo the code, the verifier or a token; written out on one line.
std::string DescribeTokenFailure(std::string_view body) {
  // A body that is not a JSON object yields no detail, so an HTML error page with status 502 is
  // reported as just "token http 502".
  auto v = json::Parse(body);
  if (!v || !v->is_object()) return "";
  std::string error, description;
  if (!json::DecodeField(*v, "error", error) || !json::DecodeField(*v, "error_description", description)) {
    return "";
  }
  if (error.empty()) return "";
  return base::term::ShowTerminalControls(description.empty() ? error : error + ": " + description);
}

}  // namespace

// Keys and values are both escaped, so a "&" or "=" inside a code or token cannot split a pair. An
// empty map gives an empty string.
std::string EncodeForm(const std::map<std::string, std::string>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += url::QueryEscape(k);
    out += '=';
    out += url::QueryEscape(v);
  }
  return out;
}

base::Result<OAuthToken> TokenFromReply(int status, std::string_view body, std::string_view client_id,
                                        base::SysTime now) {
  // Token replies carry secrets, so no error below quotes the body.
  if (status < 200 || status > 299) {
    std::string why = DescribeTokenFailure(body);
    return base::Fail(why.empty() ? fmt::format("token http {}", status)
                                  : fmt::format("token http {}: {}", status, why));
  }
  // A 2xx status alone is not enough: the body must parse and carry a non-empty access token.
  auto r = ParseTokenReply(body);
  if (!r) return base::Fail(base::Wrap("parse token response", std::move(r).error()));
  if (r->access_token.empty()) return base::Fail("empty access token in response");
  OAuthToken t;
  t.AccessToken = r->access_token;
  t.RefreshToken = r->refresh_token;
  t.TokenType = r->token_type;
  t.Scope = r->scope;
  t.ClientID = std::string(client_id);
  // With `now` at 12:00:00 and expires_in 3600 the expiry is 13:00:00. A zero or negative lifetime
  // leaves Expiry unset rather than marking the token as already expired.
  if (r->expires_in > 0) t.Expiry = base::ZonedTime{AddSeconds(now, r->expires_in), 0};
  if (!r->id_token.empty()) {
    t.IDToken = r->id_token;
    t.AccountID = ExtractOpenAIAccountID(r->id_token);
  }
  return t;
}

std::string OAuthProvider::RedirectURI() const {
  if (RedirectHost.empty() && (RedirectPath.starts_with("http://") || RedirectPath.starts_with("https://"))) {
    return RedirectPath;
  }
  return fmt::format("http://{}:{}{}", RedirectHost, RedirectPort, RedirectPath);
}

// The hash covers the verifier's text, not the random bytes it encodes, since the server
// recomputes it from the string Exchange sends. The 32-byte digest becomes 43 characters without
// padding.
std::string PKCEChallenge(std::string_view verifier) {
  const crypto::Sha256Digest sum = crypto::Sha256Sum(verifier);
  return encoding::Base64Encode(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()),
                                encoding::kRawURLBase64);
}

base::Result<PKCE> NewPKCE() {
  auto bytes = crypto::RandomBytes(32);
  if (!bytes) return base::Fail(std::move(bytes).error());
  PKCE p;
  p.Verifier = encoding::Base64Encode(*bytes, encoding::kRawURLBase64);
  p.Challenge = PKCEChallenge(p.Verifier);
  // The raw bytes are wiped only after encoding; the verifier string lives on in the result, as
  // Exchange needs it.
  crypto::Cleanse(*bytes);
  return p;
}

base::Result<std::string> RandomHex(size_t n) {
  auto bytes = crypto::RandomBytes(n);
  if (!bytes) return base::Fail(std::move(bytes).error());
  return encoding::HexEncode(*bytes);
}

base::Result<std::pair<std::string, std::string>> OAuthProvider::AuthorizeURL(const PKCE& pkce) const {
  // The state is its own random value, never the verifier: the redirect carries the state in a
  // URL that browsers log and pages may see, and the verifier must stay with this client.
  auto state = RandomHex(16);
  if (!state) return base::Fail(std::move(state).error());
  std::map<std::string, std::string> q = {
      {"response_type", "code"},
      {"client_id", ClientID},
      {"redirect_uri", RedirectURI()},
      {"scope", JoinScopes(Scopes)},
      {"code_challenge", pkce.Challenge},
      {"code_challenge_method", "S256"},
      {"state", *state},
  };
  // Extra arguments replace standard ones of the same name. A "state" entry here would make the
  // URL carry a value other than the one returned, and CheckState would then reject the redirect.
  for (const auto& [k, v] : ExtraAuthArgs) q[k] = v;
  return std::pair{AuthURL + "?" + EncodeForm(q), std::move(*state)};
}

base::Result<void> CheckState(std::string_view expected, std::string_view returned) {
  // The empty check comes first because two empty strings compare equal: a lost expected state and
  // a redirect without one would otherwise pass.
  if (expected.empty() || !crypto::ConstantTimeEqual(expected, returned)) {
    return base::Fail("oauth state mismatch", base::ErrorKind::kPermission);
  }
  return {};
}

// `pkce` must be the pair whose challenge went into the authorize URL. The state is not compared
// here, only forwarded when the record asks for it; CheckState does the comparison.
base::Result<OAuthToken> OAuthProvider::Exchange(const base::Context& ctx, std::string_view code,
                                                 std::string_view state, const PKCE& pkce) const {
  std::map<std::string, std::string> p = {
      {"grant_type", "authorization_code"},
      {"client_id", ClientID},
      {"code", std::string(code)},
      {"redirect_uri", RedirectURI()},
      {"code_verifier", pkce.Verifier},
  };
  if (IncludeStateInTokenRequest) p["state"] = std::string(state);
  for (const auto& [k, v] : ExtraTokenArgs) p[k] = v;
  return doTokenRequest(ctx, p);
}

base::Result<OAuthToken> OAuthProvider::Refresh(const base::Context& ctx, std::string_view refresh_token) const {
  std::map<std::string, std::string> p = {
      {"grant_type", "refresh_token"},
      {"client_id", ClientID},
      {"refresh_token", std::string(refresh_token)},
  };
  for (const auto& [k, v] : ExtraTokenArgs) p[k] = v;
  return doTokenRequest(ctx, p);
}

// The same parameters are sent as a JSON object or as a form, depending on TokenBodyJSON. A failed
// Post is reported under "token request", while an HTTP error status is left to TokenFromReply.
base::Result<OAuthToken> OAuthProvider::doTokenRequest(const base::Context& ctx,
                                                       const std::map<std::string, std::string>& params) const {
  PostRequest req;
  req.url = TokenURL;
  req.timeout = Timeout;
  if (TokenBodyJSON) {
    json::Writer w;
    w.BeginObject();
    for (const auto& [k, v] : params) w.Member(k, v);  // the map keeps keys in ascending order
    w.EndObject();
    req.body = w.str();
    req.content_type = "application/json";
  } else {
    req.body = EncodeForm(params);
    req.content_type = "application/x-www-form-urlencoded";
  }
  auto reply = Post(ctx, req);
  if (!reply) return base::Fail(base::Wrap("token request", std::move(reply).error()));
  // The clock is read after the reply has arrived, so the lifetime is not counted from before the
  // request.
  return TokenFromReply(reply->status, reply->body, ClientID, base::Now());
}

std::string ExtractOpenAIAccountID(std::string_view id_token, const Settings& settings) {
  const size_t first = id_token.find('.');
  if (first == std::string_view::npos) return "";
  std::string_view payload = id_token.substr(first + 1);
  // Takes the middle part of "header.payload.signature"; when there is no second dot, find gives
  // npos and the whole rest is kept.
  payload = payload.substr(0, payload.find('.'));
  auto bytes = encoding::Base64Decode(payload, encoding::kRawURLBase64);
  // The unpadded URL alphabet is the usual one for a JWT; the standard alphabet is tried only when
  // that fails.
  if (!bytes) bytes = encoding::Base64Decode(payload, encoding::kStdBase64);
  if (!bytes) return "";
  auto v = json::Parse(*bytes);
  if (!v || !v->is_object()) return "";
  const json::Value* claim = json::FindMember(*v, settings.openai_auth_claim);
  if (claim == nullptr || !claim->is_object()) return "";
  const json::Value* id = json::FindMember(*claim, "chatgpt_account_id");
  if (id == nullptr || !id->is_string()) return "";
  return id->get<std::string>();
}

// The token request runs inside the Update callback, so the update can last as long as the
// record's Timeout. `result` sits outside the callback because the callback itself can return only
// a bool or an error.
base::Result<OAuthToken> RefreshStoredToken(const base::Context& ctx, Store& store, std::string_view provider,
                                            const OAuthProvider& record) {
  OAuthToken result;
  auto r = store.Update([&](Credentials& c) -> base::Result<bool> {
    // Addressed as SetOAuth addresses it: an additional entry of that id first.
    ProviderCreds* slot = nullptr;
    bool additional = false;
    // An additional entry hides the built-in slot even when it holds no token: the call then fails
    // with kNotFound instead of falling back.
    if (auto it = c.AdditionalAPIKeyCreds.find(std::string(provider)); it != c.AdditionalAPIKeyCreds.end()) {
      slot = &it->second;
      additional = true;
    } else {
      slot = BuiltinSlot(c, provider);
    }
    if (slot == nullptr || !slot->OAuth) {
      return base::Fail("no oauth token stored for " + std::string(provider), base::ErrorKind::kNotFound);
    }
    const OAuthToken old = *slot->OAuth;
    // If another process has already renewed the token, that one is handed back and false reports
    // that nothing changed.
    if (!old.Expired()) {
      result = old;
      return false;
    }
    if (old.RefreshToken.empty()) {
      return base::Fail("no refresh token stored for " + std::string(provider), base::ErrorKind::kNotFound);
    }
    auto fresh = record.Refresh(ctx, old.RefreshToken);
    if (!fresh) return base::Fail(std::move(fresh).error());
    // Without this, a reply that omits the refresh token would leave an empty one stored, and the
    // next expiry would end in "no refresh token stored".
    if (fresh->RefreshToken.empty()) fresh->RefreshToken = old.RefreshToken;
    if (fresh->IDToken.empty()) fresh->IDToken = old.IDToken;
    if (fresh->AccountID.empty()) fresh->AccountID = old.AccountID;
    result = *fresh;
    slot->OAuth = result;
    // As SetOAuth: only the "openai" slot keeps a key beside its token.
    if (additional || provider != "openai") slot->APIKey.clear();
    return true;
  });
  if (!r) return base::Fail(std::move(r).error());
  return result;
}

OAuthProvider AnthropicOAuthProvider(const Settings& s) {
  OAuthProvider p;
  p.Name = "anthropic";
  p.AuthURL = s.anthropic_authorize_url;
  p.TokenURL = s.anthropic_token_url;
  p.ClientID = s.anthropic_client_id;
  p.Scopes = {"org:create_api_key", "user:profile", "user:inference"};
  p.RedirectHost = "localhost";
  p.RedirectPort = 53692;
  p.RedirectPath = "/callback";
  p.ExtraAuthArgs = {{"code", "true"}};
  p.TokenBodyJSON = true;
  p.IncludeStateInTokenRequest = true;
  return p;
}

OAuthProvider AnthropicConsoleOAuthProvider(const Settings& s) {
  OAuthProvider p = AnthropicOAuthProvider(s);
  p.TokenURL = s.anthropic_console_token_url;
  p.RedirectHost.clear();
  p.RedirectPort = 0;
  p.RedirectPath = s.anthropic_console_redirect_url;
  return p;
}

// TokenBodyJSON and IncludeStateInTokenRequest stay false, so token requests are form-encoded and
// carry no state.
OAuthProvider OpenAIOAuthProvider(const Settings& s) {
  OAuthProvider p;
  p.Name = "openai";
  p.AuthURL = s.openai_authorize_url;
  p.TokenURL = s.openai_token_url;
  p.ClientID = s.openai_client_id;
  p.Scopes = {"openid", "profile", "email", "offline_access"};
  p.RedirectHost = "localhost";
  p.RedirectPort = 1455;
  p.RedirectPath = "/auth/callback";
  p.ExtraAuthArgs = {{"id_token_add_organizations", "true"},
                     {"codex_cli_simplified_flow", "true"},
                     {"originator", "pellix"}};
  return p;
}

// Only what Refresh needs is filled in; with no AuthURL, scopes or redirect, this record cannot
// drive AuthorizeURL or Exchange.
OAuthProvider KimiOAuthProvider(const Settings& s) {
  OAuthProvider p;
  p.Name = "kimi";
  p.TokenURL = s.kimi_token_url;
  p.ClientID = s.kimi_client_id;
  return p;
}

// Ids are matched exactly, and "openai-codex" shares the "openai" record. The console variant is
// never chosen here, so "anthropic" tokens refresh at anthropic_token_url.
std::optional<OAuthProvider> RefreshProviderFor(std::string_view provider, const Settings& s) {
  if (provider == "anthropic") return AnthropicOAuthProvider(s);
  if (provider == "openai" || provider == "openai-codex") return OpenAIOAuthProvider(s);
  if (provider == "kimi") return KimiOAuthProvider(s);
  return std::nullopt;
}

}  // namespace pellix::provider::auth
