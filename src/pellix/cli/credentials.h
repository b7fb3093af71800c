// Where a run's credential comes from: the --api-key value, the provider's environment
// variables, the generic <PROVIDER>_API_KEY variable, then the harness's credential file (with
// the Kimi command-line tool's own login as a last source for "kimi"). Expired OAuth tokens are
// refreshed on the way and the refreshed token is stored back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "pellix/provider/auth/settings.h"
#include "pellix/provider/auth/store.h"

namespace pellix::cli {

namespace base = talmo::base;
namespace auth = pellix::provider::auth;

// Where the harness's outside services are: the OAuth token endpoints and the model listings.
// Process-wide; tests point them at fakes on 127.0.0.1.
struct Endpoints {
  auth::Settings oauth = auth::DefaultSettings();
  std::string anthropic_base;  // empty: the provider's public endpoint
  std::string openai_base;
  std::string kimi_base = "https://api.kimi.com/coding";  // the Kimi coding API
  std::string google_base;
  std::string openrouter_base;
};
Endpoints CurrentEndpoints();
void SetEndpoints(Endpoints e);

struct ResolvedCredential {
  std::string credential;  // a key, an access token, or the placeholders "<adc>" / "<aws>"
  std::string method;      // "apikey" or "oauth"
  std::string account_id;  // only for "openai-codex"
  // Read from a stored login (the credential file, or the Kimi tool's own login), not given by
  // the caller or the environment.
  bool stored = false;
};

// Fails with "no credential for <provider>" when no source has one, or with the credential
// file's load error. Refresh failures never fail it: the stored token is returned instead.
base::Result<ResolvedCredential> ResolveCredentialFull(std::string_view provider, std::string_view explicit_key);

// The stored token of "kimi", "openai", "anthropic" or "github-copilot" (for "kimi" without one,
// the Kimi command-line tool's token unless that fallback is switched off); nullopt otherwise.
std::optional<auth::OAuthToken> loadOAuthToken(std::string_view provider);

// The token to use and, when something went wrong, why. Only "persist refreshed token: ..."
// comes with the new token; the other errors come with the token passed in (or an empty one).
struct TokenRefresh {
  auth::OAuthToken token;
  std::optional<base::Error> error;
};
// Refreshes an expired token of "openai", "anthropic" or "kimi". The credential file is re-read
// under its lock first: a token another process refreshed meanwhile is used as it is, and the
// refresh uses the newest refresh token, so a rotated token is never overwritten by a stale one.
TokenRefresh refreshIfExpired(std::string_view provider, const std::optional<auth::OAuthToken>& token);

// The marker file that switches the Kimi command-line fallback off.
base::Result<void> SetKimiCLIFallbackDisabled(bool disabled);
bool kimiCLIFallbackDisabled();

// The Kimi command-line tool's credential file as that tool writes it.
struct KimiCLICredentials {
  std::string access_token;
  std::string refresh_token;
  std::string token_type;
  double expires_at = 0;  // seconds since 1970
  std::string scope;
};
base::Result<KimiCLICredentials> DecodeKimiCLICredentials(std::string_view text);
// "~/.kimi/credentials/kimi-code.json" as a token carrying the Kimi OAuth client id; nullopt
// when it is missing, unreadable, damaged or has no access token.
std::optional<auth::OAuthToken> loadKimiCodeCLIToken();

// Upper case with "-" as "_" ("my-llm" -> "MY_LLM").
std::string normalizeCustomProviderEnvVar(std::string_view provider);

}  // namespace pellix::cli
