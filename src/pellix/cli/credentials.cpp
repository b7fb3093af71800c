/*
 * Finds the credential for a provider and keeps OAuth tokens fresh. ResolveCredentialFull tries an
 * explicit key, then the environment, then the credential file, and stops at the first source that
 * yields something. Stored tokens for kimi, anthropic and openai-codex pass through
 * refreshIfExpired, which exchanges an expired one inside a single update of the credential file.
 * For kimi, the token of the separate Kimi CLI serves as a last resort unless a marker file turns
 * that off. The OAuth endpoints are process-wide state behind a mutex, handed out as copies.
 */
#include "pellix/cli/credentials.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/sync.h"
#include "base/text.h"
#include "pellix/cli/home.h"
#include "pellix/provider/auth/oauth.h"

namespace pellix::cli {

namespace text = talmo::base::text;
namespace fsx = talmo::base::fs;

namespace {

std::mutex& EndpointsMutex() {
  static std::mutex mu;
  return mu;
}
// To be touched only with EndpointsMutex held. CurrentEndpoints returns a copy, so a refresh does
// not hold the mutex during its network call.
Endpoints& EndpointsValue() {
  static Endpoints e;
  return e;
}

// Unset and empty variables look the same to callers. The name is copied into a string because
// getenv needs a terminating null, which a string_view does not promise.
std::string Env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v != nullptr ? std::string(v) : std::string();
}

// `method` ends up in the ResolvedCredential and tells an OAuth token from an API key.
struct EnvSource {
  std::string_view var;
  std::string_view method = "apikey";
};

// The provider's own variables, in the order they are tried.
std::vector<EnvSource> ProviderVariables(std::string_view p) {
  // The first non-empty variable wins, so with both set the OAuth token is used and the API key is
  // ignored.
  if (p == "anthropic") return {{"ANTHROPIC_OAUTH_TOKEN", "oauth"}, {"ANTHROPIC_API_KEY"}};
  if (p == "openai" || p == "openai-responses") return {{"OPENAI_API_KEY"}};
  // The fallback runs one way: kimi accepts the Moonshot key, but moonshotai does not look at
  // KIMI_API_KEY.
  if (p == "kimi") return {{"KIMI_API_KEY"}, {"MOONSHOT_API_KEY"}};
  if (p == "moonshotai" || p == "moonshotai-cn") return {{"MOONSHOT_API_KEY"}};
  if (p == "google") return {{"GEMINI_API_KEY"}, {"GOOGLE_API_KEY"}};
  if (p == "google-vertex") return {{"GOOGLE_CLOUD_API_KEY"}};
  if (p == "github-copilot") return {{"COPILOT_GITHUB_TOKEN"}, {"GITHUB_COPILOT_TOKEN"}};
  if (p == "xai") return {{"XAI_API_KEY"}};
  if (p == "zai") return {{"ZAI_API_KEY"}};
  if (p == "groq") return {{"GROQ_API_KEY"}};
  if (p == "mistral") return {{"MISTRAL_API_KEY"}};
  if (p == "minimax") return {{"MINIMAX_API_KEY"}};
  if (p == "minimax-cn") return {{"MINIMAX_CN_API_KEY"}, {"MINIMAX_API_KEY"}};
  if (p == "together") return {{"TOGETHER_API_KEY"}};
  if (p == "cerebras") return {{"CEREBRAS_API_KEY"}};
  if (p == "deepseek") return {{"DEEPSEEK_API_KEY"}};
  if (p == "fireworks") return {{"FIREWORKS_API_KEY"}};
  if (p == "openrouter") return {{"OPENROUTER_API_KEY"}};
  if (p == "huggingface") return {{"HF_TOKEN"}};
  if (p == "opencode" || p == "opencode-go") return {{"OPENCODE_API_KEY"}};
  if (p == "vercel-ai-gateway") return {{"AI_GATEWAY_API_KEY"}};
  if (p == "xiaomi") return {{"XIAOMI_API_KEY"}};
  if (p == "xiaomi-token-plan-cn") return {{"XIAOMI_TOKEN_PLAN_CN_API_KEY"}};
  if (p == "xiaomi-token-plan-ams") return {{"XIAOMI_TOKEN_PLAN_AMS_API_KEY"}};
  if (p == "xiaomi-token-plan-sgp") return {{"XIAOMI_TOKEN_PLAN_SGP_API_KEY"}};
  if (p == "cloudflare-ai-gateway" || p == "cloudflare-workers-ai") return {{"CLOUDFLARE_API_KEY"}};
  if (p == "azure-openai-responses") return {{"AZURE_OPENAI_API_KEY"}};
  // No list of its own: the provider still gets the generic "<NAME>_API_KEY" lookup in
  // ResolveCredentialFull.
  return {};
}

// Any stat failure counts as absent, including a directory that may not be searched. Links are
// followed, so a dangling one is absent too.
bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The Google application-default credentials file of the user's gcloud configuration.
bool GoogleADCFileExists() {
  auto dir = fsx::UserConfigDir();
  if (!dir) return false;
  return FileExists((*dir / "gcloud" / "application_default_credentials.json").string());
}

ResolvedCredential OAuth(std::string access, std::string account = "") {
  return ResolvedCredential{std::move(access), "oauth", std::move(account)};
}

// A token's access token after refreshIfExpired; the stored one when the refresh failed.
std::string Refreshed(std::string_view provider, const auth::OAuthToken& t) {
  return refreshIfExpired(provider, t).token.AccessToken;
}

}  // namespace

Endpoints CurrentEndpoints() {
  std::lock_guard lock(EndpointsMutex());
  return EndpointsValue();
}

void SetEndpoints(Endpoints e) {
  std::lock_guard lock(EndpointsMutex());
  EndpointsValue() = std::move(e);
}

// Builds the stem of a variable name: "my-proxy" becomes "MY_PROXY", and the resolver then reads
// MY_PROXY_API_KEY. Only hyphens are replaced; a dot, for instance, stays.
std::string normalizeCustomProviderEnvVar(std::string_view provider) {
  std::string out = text::ToUpper(provider);
  for (char& c : out) {
    if (c == '-') c = '_';
  }
  return out;
}

base::Result<ResolvedCredential> ResolveCredentialFull(std::string_view provider, std::string_view explicit_key) {
  if (!explicit_key.empty()) return ResolvedCredential{std::string(explicit_key), "apikey", ""};
  for (const EnvSource& s : ProviderVariables(provider)) {
    if (std::string v = Env(s.var); !v.empty()) return ResolvedCredential{v, std::string(s.method), ""};
  }
  // "<adc>" is a marker, not a key: it says that application-default credentials appear to be set
  // up. Neither the variable's target nor the file is opened here. "<aws>" below works the same
  // way, and any one of its three variables is enough.
  if (provider == "google-vertex" && (!Env("GOOGLE_APPLICATION_CREDENTIALS").empty() || GoogleADCFileExists())) {
    return ResolvedCredential{"<adc>", "apikey", ""};
  }
  if (provider == "amazon-bedrock" &&
      (!Env("AWS_ACCESS_KEY_ID").empty() || !Env("AWS_PROFILE").empty() || !Env("AWS_BEARER_TOKEN_BEDROCK").empty())) {
    return ResolvedCredential{"<aws>", "apikey", ""};
  }
  // Built-in providers come through here as well: OPENAI_CODEX_API_KEY, if set, is taken for
  // openai-codex ahead of its stored token.
  if (std::string v = Env(normalizeCustomProviderEnvVar(provider) + "_API_KEY"); !v.empty()) {
    return ResolvedCredential{v, "apikey", ""};
  }

  auth::Store store(AuthPath());
  auto loaded = store.Load();
  // An unreadable credential file is reported as its own error, not as a missing credential.
  if (!loaded) return base::Fail(std::move(loaded).error());
  const auth::Credentials& c = *loaded;
  if (auto it = c.AdditionalAPIKeyCreds.find(std::string(provider));
      it != c.AdditionalAPIKeyCreds.end() && !it->second.APIKey.empty()) {
    return ResolvedCredential{it->second.APIKey, "apikey", ""};
  }
  // Also guards the dereferences of `OAuth` below. A token record without an access token counts
  // as no login.
  auto has_token = [](const auth::ProviderCreds& p) { return p.OAuth && !p.OAuth->AccessToken.empty(); };
  if (provider == "kimi") {
    // Order for kimi: stored key, stored token, then the CLI's token.
    if (!c.Kimi.APIKey.empty()) return ResolvedCredential{c.Kimi.APIKey, "apikey", ""};
    if (has_token(c.Kimi)) return OAuth(Refreshed("kimi", *c.Kimi.OAuth));
    if (!kimiCLIFallbackDisabled()) {
      if (auto t = loadKimiCodeCLIToken(); t && !t->AccessToken.empty()) return OAuth(Refreshed("kimi", *t));
    }
  } else if (provider == "google") {
    if (!c.Google.APIKey.empty()) return ResolvedCredential{c.Google.APIKey, "apikey", ""};
  } else if (provider == "openai") {
    if (!c.OpenAI.APIKey.empty()) return ResolvedCredential{c.OpenAI.APIKey, "apikey", ""};
  } else if (provider == "deepseek") {
    if (!c.DeepSeek.APIKey.empty()) return ResolvedCredential{c.DeepSeek.APIKey, "apikey", ""};
  } else if (provider == "anthropic") {
    if (!c.Anthropic.APIKey.empty()) return ResolvedCredential{c.Anthropic.APIKey, "apikey", ""};
    if (has_token(c.Anthropic)) return OAuth(Refreshed("anthropic", *c.Anthropic.OAuth));
  } else if (provider == "openai-codex") {
    // openai-codex and openai share one slot: openai uses its API key, openai-codex its token.
    // That is why the refresh runs under the name "openai". The account ID travels with the token.
    if (has_token(c.OpenAI)) {
      TokenRefresh r = refreshIfExpired("openai", *c.OpenAI.OAuth);
      return OAuth(r.token.AccessToken, r.token.AccountID);
    }
  } else if (provider == "github-copilot") {
    if (!c.GithubCopilot.APIKey.empty()) return ResolvedCredential{c.GithubCopilot.APIKey, "apikey", ""};
    // Copilot tokens are exchanged per request; the stored one is used as it is.
    if (has_token(c.GithubCopilot)) return OAuth(c.GithubCopilot.OAuth->AccessToken);
  }
  // Also reached by a known provider whose slot lacks the right kind of credential, such as openai
  // with only a token stored.
  return base::Fail("no credential for " + std::string(provider), base::ErrorKind::kNotFound);
}

// Returns a token together with an optional error. When a refresh fails the token is the caller's
// own, so the caller can choose to go on with it; only a missing input gives an empty one.
TokenRefresh refreshIfExpired(std::string_view provider, const std::optional<auth::OAuthToken>& token) {
  if (!token) return {{}, base::Error("nil token")};
  // The common case ends here, without taking the file lock or using the network.
  if (!token->Expired()) return {*token, std::nullopt};
  const auto no_refresh_token = [&] {
    return base::Error(std::string(provider) + " oauth token expired and no refresh_token available — run /login again");
  };
  if (token->RefreshToken.empty()) return {*token, no_refresh_token()};
  const Endpoints endpoints = CurrentEndpoints();
  std::optional<auth::OAuthProvider> record;
  if (provider == "openai" || provider == "anthropic" || provider == "kimi") {
    record = auth::RefreshProviderFor(provider, endpoints.oauth);
  }
  if (!record) return {*token, base::Error("unknown provider " + text::Quote(provider))};

  // The whole refresh is one load-modify-save of the credential file, under its lock, so two
  // runs never spend the same refresh token and a rotated token is never replaced by a stale one.
  enum class Stage { kNone, kRefreshFailed, kRefreshed };
  // Update reports a single error whether the file, the exchange or the save failed; the stage
  // reached inside the callback tells them apart afterwards.
  Stage stage = Stage::kNone;
  TokenRefresh out{*token, std::nullopt};
  auth::Store store(AuthPath());
  auto r = store.Update([&](auth::Credentials& c) -> base::Result<bool> {
    auth::ProviderCreds* slot = auth::BuiltinSlot(c, provider);
    auth::OAuthToken current = *token;
    // Say two runs both read expired token T1. The first exchanges it and stores T2; the second,
    // once it gets the lock, finds T2 in the slot and returns it without a request of its own.
    if (slot != nullptr && slot->OAuth && !slot->OAuth->AccessToken.empty() && !(*slot->OAuth == *token)) {
      // Another run refreshed (or the user logged in again) since the caller read the file.
      if (!slot->OAuth->Expired()) {
        out.token = *slot->OAuth;
        return false;
      }
      // The stored token differs but has expired too. Its refresh token is the one to spend, since
      // the caller's may already have been used up.
      current = *slot->OAuth;
    }
    if (current.RefreshToken.empty()) {
      stage = Stage::kRefreshFailed;
      return base::Fail(no_refresh_token());
    }
    // The credential file stays locked during the request, so the timeout also bounds how long
    // other runs wait for it.
    base::Context ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    auto fresh = record->Refresh(ctx, current.RefreshToken);
    if (!fresh) {
      stage = Stage::kRefreshFailed;
      return base::Fail(base::Wrap("refresh " + std::string(provider), std::move(fresh).error()));
    }
    // A refresh response may leave out fields that did not change. Without carrying the old
    // refresh token over, the next expiry would force a new login.
    if (fresh->RefreshToken.empty()) fresh->RefreshToken = current.RefreshToken;
    if (fresh->AccountID.empty()) fresh->AccountID = current.AccountID;
    if (fresh->IDToken.empty()) fresh->IDToken = current.IDToken;
    stage = Stage::kRefreshed;
    // Set before the save, so a failed save still gives the caller the new token, along with the
    // "persist refreshed token" error.
    out.token = *fresh;
    // A token that came from the Kimi CLI's file lands in the kimi slot here, and later lookups
    // find it there before they turn to the CLI's file.
    slot->OAuth = *fresh;
    // As a login does: only "openai" keeps an API key beside its token.
    if (provider != "openai") slot->APIKey.clear();
    return true;
  });
  if (!r) {
    if (stage == Stage::kRefreshed) {
      out.error = base::Wrap("persist refreshed token", std::move(r).error());
    } else if (stage == Stage::kRefreshFailed) {
      out.error = std::move(r).error();
    } else {
      // The file could not be read or locked: nothing was refreshed.
      out.error = base::Wrap("refresh " + std::string(provider), std::move(r).error());
    }
  }
  return out;
}

// Returns the token as stored, even an expired one, and never refreshes it. An unreadable file
// looks the same as no login. The ChatGPT-style login is found under "openai"; "openai-codex"
// gives nullopt.
std::optional<auth::OAuthToken> loadOAuthToken(std::string_view provider) {
  auth::Store store(AuthPath());
  auto c = store.Load();
  if (!c) return std::nullopt;
  if (provider == "kimi") {
    if (c->Kimi.OAuth) return c->Kimi.OAuth;
    if (!kimiCLIFallbackDisabled()) return loadKimiCodeCLIToken();
    return std::nullopt;
  }
  if (provider == "openai") return c->OpenAI.OAuth;
  if (provider == "anthropic") return c->Anthropic.OAuth;
  if (provider == "github-copilot") return c->GithubCopilot.OAuth;
  return std::nullopt;
}

base::Result<void> SetKimiCLIFallbackDisabled(bool disabled) {
  const std::string path = KimiCLIFallbackDisabledPath();
  if (disabled) {
    if (auto r = fsx::MkdirAll(PellixHome(), 0755); !r) return r;
    // Only the file's existence is tested later; its text is not read.
    return fsx::WriteFileNoFollow(path, "disabled\n", 0600);
  }
  std::error_code ec;
  // Removing a file that is not there sets no error, so enabling the fallback twice succeeds.
  std::filesystem::remove(path, ec);
  if (ec) return base::Fail(base::ErrnoError("remove " + path, ec.value()));
  return {};
}

bool kimiCLIFallbackDisabled() { return FileExists(KimiCLIFallbackDisabledPath()); }

// Every failure, from a missing home directory to an empty access token, gives nullopt, so a
// broken CLI login is treated as none.
std::optional<auth::OAuthToken> loadKimiCodeCLIToken() {
  auto home = fsx::HomeDir();
  if (!home) return std::nullopt;
  auto data = fsx::ReadFile(*home / ".kimi" / "credentials" / "kimi-code.json");
  if (!data) return std::nullopt;
  auto k = DecodeKimiCLICredentials(*data);
  if (!k || k->access_token.empty()) return std::nullopt;
  auth::OAuthToken t;
  t.AccessToken = k->access_token;
  t.RefreshToken = k->refresh_token;
  t.TokenType = k->token_type;
  t.Scope = k->scope;
  // A missing or zero expires_at is 1970 itself, which counts as expired and is refreshed.
  double secs = std::isfinite(k->expires_at) ? k->expires_at : 0;
  // Nanoseconds since 1970 in 64 bits reach about the year 2262: later expiries are held there.
  secs = std::clamp(secs, -9e9, 9e9);
  // Splits the seconds so that the fraction is never negative: 1700000000.25 gives 1700000000 and
  // 250000000 ns, and -0.25 gives -1 and 750000000 ns. The clamp has to come first, because
  // converting a double outside the int64 range is undefined.
  const auto whole = static_cast<int64_t>(std::floor(secs));
  const auto nanos = static_cast<int64_t>(std::llround((secs - static_cast<double>(whole)) * 1e9));
  t.Expiry = base::ZonedTime{base::SysTime(std::chrono::seconds(whole) + std::chrono::nanoseconds(nanos)), 0};
  t.ClientID = auth::KimiOAuthProvider(CurrentEndpoints().oauth).ClientID;
  return t;
}

}  // namespace pellix::cli
