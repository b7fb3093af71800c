// The JSON forms of the auth package: the credential file, the token endpoint's reply and the
// device-code answers, each mapped once for writing and lenient reading.
#include "base/json_mapping.h"
#include "pellix/provider/auth/device.h"
#include "pellix/provider/auth/oauth.h"
#include "pellix/provider/auth/store.h"

namespace pellix::provider::auth {

namespace json = talmo::base::json;

// One template serves writing and reading, with IO deciding the direction, so a field listed here
// is handled both ways. The strings are the names in the saved file: changing one leaves values
// stored under the old name unread. The access token and expiry are listed without omit_empty,
// unlike the optional fields.
template <class IO>
void mapping(IO& io, OAuthToken& t) {
  io.record("auth.OAuthToken");
  io.member("access_token", t.AccessToken);
  io.member("refresh_token", t.RefreshToken, json::omit_empty);
  io.member("token_type", t.TokenType, json::omit_empty);
  io.member("expiry", t.Expiry, json::rfc3339);
  io.member("scope", t.Scope, json::omit_empty);
  io.member("client_id", t.ClientID, json::omit_empty);
  io.member("id_token", t.IDToken, json::omit_empty);
  io.member("account_id", t.AccountID, json::omit_empty);
}

// The two members are independent, so a slot can hold a key and a token together, as the store
// allows for openai.
template <class IO>
void mapping(IO& io, ProviderCreds& p) {
  io.record("auth.ProviderCreds");
  io.member("api_key", p.APIKey, json::omit_empty);
  io.member("oauth", p.OAuth, json::omit_empty);
}

// The built-in slots are listed without omit_empty; only the additional entries have it. The
// file's name github_copilot has an underscore while the provider id is "github-copilot", so file
// names and ids are not interchangeable.
template <class IO>
void mapping(IO& io, Credentials& c) {
  io.record("auth.Credentials");
  io.member("anthropic", c.Anthropic);
  io.member("openai", c.OpenAI);
  io.member("kimi", c.Kimi);
  io.member("google", c.Google);
  io.member("deepseek", c.DeepSeek);
  io.member("github_copilot", c.GithubCopilot);
  io.member("additional_api_key_creds", c.AdditionalAPIKeyCreds, json::omit_empty);
}

// Marked read_only because replies are only parsed. These are the wire names of the OAuth token
// response, so they must stay as the server sends them.
template <class IO>
void mapping(IO& io, TokenReply& r) {
  io.record("auth.tokenResponse", json::read_only);
  io.member("access_token", r.access_token);
  io.member("refresh_token", r.refresh_token);
  io.member("token_type", r.token_type);
  io.member("expires_in", r.expires_in);
  io.member("scope", r.scope);
  io.member("id_token", r.id_token);
}

template <class IO>
void mapping(IO& io, GitHubCopilotDeviceAuthorization& a) {
  io.record("auth.GitHubCopilotDeviceAuthorization", json::read_only);
  io.member("device_code", a.DeviceCode);
  io.member("user_code", a.UserCode);
  io.member("verification_uri", a.VerificationURI);
  io.member("expires_in", a.ExpiresIn);
  io.member("interval", a.Interval);
}

// Unlike the GitHub form, this one also reads verification_uri_complete, the device flow's address
// with the user code already included.
template <class IO>
void mapping(IO& io, KimiDeviceAuthorization& a) {
  io.record("auth.KimiDeviceAuthorization", json::read_only);
  io.member("user_code", a.UserCode);
  io.member("device_code", a.DeviceCode);
  io.member("verification_uri", a.VerificationURI);
  io.member("verification_uri_complete", a.VerificationURIComplete);
  io.member("expires_in", a.ExpiresIn);
  io.member("interval", a.Interval);
}

// Success and error fields share one record, because a poll can be answered by either; the caller
// tells them apart by which are filled.
template <class IO>
void mapping(IO& io, GitHubTokenAnswer& a) {
  io.record("auth.githubTokenAnswer", json::read_only);
  io.member("access_token", a.access_token);
  io.member("token_type", a.token_type);
  io.member("scope", a.scope);
  io.member("error", a.error);
  io.member("error_description", a.error_description);
}

// Has the same mix of success and error fields as the GitHub answer, plus a refresh token and a
// lifetime.
template <class IO>
void mapping(IO& io, KimiTokenAnswer& a) {
  io.record("auth.kimiTokenAnswer", json::read_only);
  io.member("access_token", a.access_token);
  io.member("refresh_token", a.refresh_token);
  io.member("token_type", a.token_type);
  io.member("expires_in", a.expires_in);
  io.member("scope", a.scope);
  io.member("error", a.error);
  io.member("error_description", a.error_description);
}

// Store::Save writes this text as the credential file, so the output contains the keys and tokens
// themselves and should not be logged.
std::string EncodeCredentials(const Credentials& c) { return json::ToJSON(c, "  "); }

// A decoding failure is returned rather than turned into empty credentials; otherwise
// Store::Update could save over a file it had failed to read.
base::Result<Credentials> DecodeCredentials(std::string_view text) { return json::Decode<Credentials>(text); }

// A body that does not decode is an error here, unlike in the poll answer parsers below.
base::Result<TokenReply> ParseTokenReply(std::string_view body) { return json::Decode<TokenReply>(body); }

base::Result<GitHubCopilotDeviceAuthorization> ParseGitHubCopilotDeviceAuthorization(std::string_view body) {
  auto a = json::Decode<GitHubCopilotDeviceAuthorization>(body);
  // Five seconds is the device flow's standard default. An interval of 0 or -1 becomes 5, while 10
  // is kept, so a poller does not loop without pausing. Testing a first leaves a failed decode
  // untouched, and its error is returned.
  if (a && a->Interval <= 0) a->Interval = 5;
  return a;
}

base::Result<KimiDeviceAuthorization> ParseKimiDeviceAuthorization(std::string_view body) {
  auto a = json::Decode<KimiDeviceAuthorization>(body);
  // Applies the same floor as the GitHub parser: only zero or negative intervals are replaced.
  if (a && a->Interval <= 0) a->Interval = 5;
  return a;
}

// A poll answer that does not decode reads as empty, and is then judged by its status alone.
GitHubTokenAnswer ParseGitHubTokenAnswer(std::string_view body) {
  auto a = json::Decode<GitHubTokenAnswer>(body);
  return a ? *a : GitHubTokenAnswer{};
}

// Returns a plain value, so a caller cannot see a decoding failure here; it gets an answer whose
// fields have their defaults and must look at the HTTP status.
KimiTokenAnswer ParseKimiTokenAnswer(std::string_view body) {
  auto a = json::Decode<KimiTokenAnswer>(body);
  return a ? *a : KimiTokenAnswer{};
}

}  // namespace pellix::provider::auth
