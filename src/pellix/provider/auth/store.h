// The harness's saved provider credentials: API keys and OAuth tokens in one JSON file
// ("auth.json" in the harness home; the caller fixes the path).
//
// Every change is a load-modify-save under the store's mutex and an exclusive lock on a lock file
// beside the credential file, so writers in other processes (a token refresh of another run, a
// login) are serialised with this one and never lose each other's changes. The file is replaced
// whole through a private temporary file, and its directory is kept private (0700).
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace pellix::provider::auth {

namespace base = talmo::base;

// An OAuth token as stored. `Expiry` nullopt means the token never expires (the file holds the
// zero time).
struct OAuthToken {
  std::string AccessToken;
  std::string RefreshToken;
  std::string TokenType;
  std::optional<base::ZonedTime> Expiry;
  std::string Scope;
  std::string ClientID;
  std::string IDToken;
  std::string AccountID;

  // True once `now` is later than the expiry minus 60 s (tokens count as expired a minute
  // early); false for a token without expiry.
  bool Expired(base::SysTime now) const;
  bool Expired() const { return Expired(base::Now()); }

  bool operator==(const OAuthToken&) const;
};

// The credential of one provider: an API key, a token, or (only for "openai") both.
struct ProviderCreds {
  std::string APIKey;
  std::optional<OAuthToken> OAuth;

  bool empty() const { return APIKey.empty() && !OAuth.has_value(); }
  bool operator==(const ProviderCreds&) const = default;
};

// The whole file.
struct Credentials {
  ProviderCreds Anthropic;
  ProviderCreds OpenAI;
  ProviderCreds Kimi;
  ProviderCreds Google;
  ProviderCreds DeepSeek;
  ProviderCreds GithubCopilot;
  std::map<std::string, ProviderCreds> AdditionalAPIKeyCreds;

  // True when the provider holds a non-empty API key or a token.
  bool Has(std::string_view provider) const;
  // "apikey" when a non-empty key is stored, else "oauth" when a token is, else "".
  std::string Method(std::string_view provider) const;
  // The provider's built-in slot, else its additional entry, else nullptr.
  const ProviderCreds* Get(std::string_view provider) const;

  bool operator==(const Credentials&) const = default;
};

// The six ids with a slot of their own ("github-copilot" is stored under "github_copilot").
ProviderCreds* BuiltinSlot(Credentials& c, std::string_view provider);
const ProviderCreds* BuiltinSlot(const Credentials& c, std::string_view provider);

// The file's bytes: two-space indentation, no final newline.
std::string EncodeCredentials(const Credentials& c);
// Parses the file's bytes (unknown keys ignored).
base::Result<Credentials> DecodeCredentials(std::string_view text);

class Store {
 public:
  explicit Store(std::filesystem::path path);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // The saved credentials; a missing file gives empty ones. A damaged file fails with
  // "parse <path>: <cause>".
  base::Result<Credentials> Load();

  base::Result<void> SetAPIKey(std::string_view provider, std::string_view key);
  base::Result<void> SetOAuth(std::string_view provider, const OAuthToken& token);
  base::Result<void> Clear(std::string_view provider);
  base::Result<void> ClearAPIKey(std::string_view provider);
  base::Result<void> ClearOAuth(std::string_view provider);

  // The frame of every setter, for callers whose change depends on what is stored now (a token
  // refresh that must use the refresh token another process may just have rotated): under both
  // locks, loads, calls `change`, and saves when it returns true. A load error or an error of
  // `change` is returned and nothing is written.
  base::Result<void> Update(const std::function<base::Result<bool>(Credentials&)>& change);

 private:
  base::Result<Credentials> LoadLocked();
  base::Result<void> Save(const Credentials& c);

  std::filesystem::path path_;
  std::mutex mu_;
};

// A store for `path`; nothing on disk is touched.
inline Store NewStore(std::filesystem::path path) { return Store(std::move(path)); }

// The name of the lock file beside the credential file.
std::filesystem::path LockPathFor(const std::filesystem::path& path);

}  // namespace pellix::provider::auth
