// OAuth 2.0 client for subscription logins: the authorization-code grant with PKCE (S256) and
// the refresh-token grant against the endpoints an OAuthProvider record names. Stateless: every
// operation works on the record it is given and returns a value.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "pellix/provider/auth/settings.h"
#include "pellix/provider/auth/store.h"

namespace pellix::provider::auth {

struct OAuthProvider {
  std::string Name;      // provider id the record serves
  std::string AuthURL;   // authorize endpoint; empty without a browser login
  std::string TokenURL;  // token endpoint
  std::string ClientID;
  std::vector<std::string> Scopes;
  std::string RedirectHost;  // empty when RedirectPath is a full URL
  int RedirectPort = 0;
  std::string RedirectPath;
  std::map<std::string, std::string> ExtraAuthArgs;
  std::map<std::string, std::string> ExtraTokenArgs;
  bool TokenBodyJSON = false;
  bool IncludeStateInTokenRequest = false;
  // Overall limit of one token request.
  std::chrono::milliseconds Timeout{std::chrono::seconds(30)};

  std::string RedirectURI() const;

  // The authorize URL for `pkce` and the state the redirect must bring back.
  base::Result<std::pair<std::string, std::string>> AuthorizeURL(const struct PKCE& pkce) const;
  base::Result<OAuthToken> Exchange(const base::Context& ctx, std::string_view code, std::string_view state,
                                    const struct PKCE& pkce) const;
  base::Result<OAuthToken> Refresh(const base::Context& ctx, std::string_view refresh_token) const;

  // Posts `params` to TokenURL and reads the token reply.
  base::Result<OAuthToken> doTokenRequest(const base::Context& ctx,
                                          const std::map<std::string, std::string>& params) const;
};

struct PKCE {
  std::string Verifier;
  std::string Challenge;
};

// A fresh verifier (43 base64url characters of 32 random bytes) and its S256 challenge.
base::Result<PKCE> NewPKCE();
// The S256 challenge of a verifier.
std::string PKCEChallenge(std::string_view verifier);
// `n` random bytes as 2n lower-case hexadecimal digits.
base::Result<std::string> RandomHex(size_t n);

// The "chatgpt_account_id" of an OpenAI ID token's authentication claim, or "".
std::string ExtractOpenAIAccountID(std::string_view id_token,
                                   const Settings& settings = DefaultSettings());

// Form encoding with keys in ascending byte order ("a=1&b=x+y").
std::string EncodeForm(const std::map<std::string, std::string>& params);

// The token endpoint's reply, as doTokenRequest reads it.
struct TokenReply {
  std::string access_token;
  std::string refresh_token;
  std::string token_type;
  int64_t expires_in = 0;
  std::string scope;
  std::string id_token;
};
base::Result<TokenReply> ParseTokenReply(std::string_view body);
// The token a token endpoint's reply gives (status and body as received), its lifetime counted
// from `now`.
base::Result<OAuthToken> TokenFromReply(int status, std::string_view body, std::string_view client_id,
                                        base::SysTime now);

// Compares the state a redirect brought back with the one AuthorizeURL gave, in constant time;
// a mismatch (or an empty state) fails with "oauth state mismatch".
base::Result<void> CheckState(std::string_view expected, std::string_view returned);

// Refreshes the token stored under `provider` as one load-modify-save of `store`, so a refresh
// token that another process rotated meanwhile is the one used, and the rotated token this
// refresh gets is never overwritten by a stale copy. A stored token that is no longer expired
// (another process refreshed it) is returned as it is. A reply without a refresh token keeps the
// old one, and the old ID token and account id are kept when the reply has none.
base::Result<OAuthToken> RefreshStoredToken(const base::Context& ctx, Store& store, std::string_view provider,
                                            const OAuthProvider& record);

// Built-in records.
OAuthProvider AnthropicOAuthProvider(const Settings& s = DefaultSettings());
OAuthProvider AnthropicConsoleOAuthProvider(const Settings& s = DefaultSettings());
OAuthProvider OpenAIOAuthProvider(const Settings& s = DefaultSettings());
OAuthProvider KimiOAuthProvider(const Settings& s = DefaultSettings());

// The record that refreshes tokens stored under `provider` ("anthropic", "openai", "kimi");
// nullopt for others.
std::optional<OAuthProvider> RefreshProviderFor(std::string_view provider,
                                                const Settings& s = DefaultSettings());

}  // namespace pellix::provider::auth
