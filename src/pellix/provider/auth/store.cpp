#include "pellix/provider/auth/store.h"

#include <fcntl.h>

#include <chrono>
#include <utility>

#include "base/file_lock.h"
#include "base/fs.h"

namespace pellix::provider::auth {

namespace fs = talmo::base::fs;

namespace {

constexpr std::string_view kOpenAI = "openai";

// Holds whichever slot a setter addresses: an existing or new additional entry, or a built-in
// slot.
struct Target {
  ProviderCreds* slot = nullptr;
  bool additional = false;
  bool openai = false;
};

// The setters' order: an id already among the additional entries uses that entry (a file edited
// by hand may put a built-in id there), then the built-in slots, then a new additional entry.
Target Address(Credentials& c, std::string_view provider, bool create) {
  if (auto it = c.AdditionalAPIKeyCreds.find(std::string(provider)); it != c.AdditionalAPIKeyCreds.end()) {
    return {&it->second, true, false};
  }
  if (ProviderCreds* s = BuiltinSlot(c, provider)) return {s, false, provider == kOpenAI};
  if (!create) return {};
  return {&c.AdditionalAPIKeyCreds[std::string(provider)], true, false};
}

void DropIfEmpty(Credentials& c, std::string_view provider) {
  auto it = c.AdditionalAPIKeyCreds.find(std::string(provider));
  if (it != c.AdditionalAPIKeyCreds.end() && it->second.empty()) c.AdditionalAPIKeyCreds.erase(it);
}

}  // namespace

bool OAuthToken::Expired(base::SysTime now) const {
  if (!Expiry) return false;
  // Written as now + 60 s: the expiry may be the earliest time there is.
  return now + std::chrono::seconds(60) > Expiry->time;
}

bool OAuthToken::operator==(const OAuthToken& o) const {
  auto same_expiry = [](const std::optional<base::ZonedTime>& a, const std::optional<base::ZonedTime>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || (a->time == b->time && a->offset_seconds == b->offset_seconds);
  };
  return AccessToken == o.AccessToken && RefreshToken == o.RefreshToken && TokenType == o.TokenType &&
         same_expiry(Expiry, o.Expiry) && Scope == o.Scope && ClientID == o.ClientID &&
         IDToken == o.IDToken && AccountID == o.AccountID;
}

ProviderCreds* BuiltinSlot(Credentials& c, std::string_view provider) {
  if (provider == "anthropic") return &c.Anthropic;
  if (provider == "openai") return &c.OpenAI;
  if (provider == "kimi") return &c.Kimi;
  if (provider == "google") return &c.Google;
  if (provider == "deepseek") return &c.DeepSeek;
  if (provider == "github-copilot") return &c.GithubCopilot;
  return nullptr;
}

const ProviderCreds* BuiltinSlot(const Credentials& c, std::string_view provider) {
  return BuiltinSlot(const_cast<Credentials&>(c), provider);
}

const ProviderCreds* Credentials::Get(std::string_view provider) const {
  if (const ProviderCreds* s = BuiltinSlot(*this, provider)) return s;
  auto it = AdditionalAPIKeyCreds.find(std::string(provider));
  return it == AdditionalAPIKeyCreds.end() ? nullptr : &it->second;
}

bool Credentials::Has(std::string_view provider) const {
  const ProviderCreds* p = Get(provider);
  return p != nullptr && (!p->APIKey.empty() || p->OAuth.has_value());
}

std::string Credentials::Method(std::string_view provider) const {
  const ProviderCreds* p = Get(provider);
  if (p == nullptr) return "";
  if (!p->APIKey.empty()) return "apikey";
  if (p->OAuth) return "oauth";
  return "";
}

std::filesystem::path LockPathFor(const std::filesystem::path& path) {
  std::filesystem::path lock = path;
  lock += ".lock";
  return lock;
}

Store::Store(std::filesystem::path path) : path_(std::move(path)) {}

base::Result<Credentials> Store::LoadLocked() {
  auto text = fs::ReadFile(path_, fs::kConfigFileLimit);
  if (!text) {
    if (text.error().Is(base::ErrorKind::kNotFound)) return Credentials{};
    return base::Fail(std::move(text).error());
  }
  auto c = DecodeCredentials(*text);
  if (!c) return base::Fail(base::Wrap("parse " + path_.string(), std::move(c).error()));
  return c;
}

base::Result<Credentials> Store::Load() {
  std::lock_guard lk(mu_);
  // The file is only ever replaced whole by a rename, so reading needs no file lock.
  return LoadLocked();
}

base::Result<void> Store::Save(const Credentials& c) {
  // The credential file itself is created exclusively at 0600 under a random name, synced and
  // renamed over the old one; a link planted at the path is replaced, never written through.
  return fs::WriteFileAtomic(path_, EncodeCredentials(c), 0600, fs::LinkPolicy::kReplaceLink);
}

base::Result<void> Store::Update(const std::function<base::Result<bool>(Credentials&)>& change) {
  std::lock_guard lk(mu_);
  std::filesystem::path dir = path_.parent_path();
  if (dir.empty()) dir = ".";
  TALMO_TRY(fs::EnsurePrivateDir(dir));
  // Held until the new file is in place: another process's load-modify-save waits here and then
  // reads what this one wrote.
  auto lock = fs::OpenLocked(LockPathFor(path_), O_RDWR | O_CREAT, 0600, fs::LockMode::kExclusive);
  if (!lock) return base::Fail(std::move(lock).error());
  auto c = LoadLocked();
  if (!c) return base::Fail(std::move(c).error());
  auto changed = change(*c);
  if (!changed) return base::Fail(std::move(changed).error());
  if (!*changed) return {};
  return Save(*c);
}

base::Result<void> Store::SetAPIKey(std::string_view provider, std::string_view key) {
  return Update([&](Credentials& c) -> base::Result<bool> {
    Target t = Address(c, provider, /*create=*/true);
    if (t.additional) {
      if (key.empty()) {
        c.AdditionalAPIKeyCreds.erase(std::string(provider));
      } else {
        *t.slot = ProviderCreds{std::string(key), std::nullopt};
      }
      return true;
    }
    t.slot->APIKey = std::string(key);
    if (!t.openai) t.slot->OAuth.reset();
    return true;
  });
}

base::Result<void> Store::SetOAuth(std::string_view provider, const OAuthToken& token) {
  return Update([&](Credentials& c) -> base::Result<bool> {
    Target t = Address(c, provider, /*create=*/true);
    if (t.additional) {
      *t.slot = ProviderCreds{"", token};
      return true;
    }
    t.slot->OAuth = token;
    if (!t.openai) t.slot->APIKey.clear();
    return true;
  });
}

base::Result<void> Store::Clear(std::string_view provider) {
  return Update([&](Credentials& c) -> base::Result<bool> {
    Target t = Address(c, provider, /*create=*/false);
    if (t.additional) {
      c.AdditionalAPIKeyCreds.erase(std::string(provider));
    } else if (t.slot != nullptr) {
      *t.slot = ProviderCreds{};
    }
    return true;  // rewritten even when nothing was stored
  });
}

base::Result<void> Store::ClearAPIKey(std::string_view provider) {
  return Update([&](Credentials& c) -> base::Result<bool> {
    Target t = Address(c, provider, /*create=*/false);
    if (t.slot == nullptr) return false;
    t.slot->APIKey.clear();
    if (t.additional) DropIfEmpty(c, provider);
    return true;
  });
}

base::Result<void> Store::ClearOAuth(std::string_view provider) {
  return Update([&](Credentials& c) -> base::Result<bool> {
    Target t = Address(c, provider, /*create=*/false);
    if (t.slot == nullptr) return false;
    t.slot->OAuth.reset();
    if (t.additional) DropIfEmpty(c, provider);
    return true;
  });
}

}  // namespace pellix::provider::auth
