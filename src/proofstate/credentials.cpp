/*
 * Keeps secrets by entry name, in memory or in one file per entry, and picks the store the whole
 * process shares. DefaultCredentialStore makes that choice under g_mu and keeps it in g_store: the
 * Secret Service if its factory returns one, else files under DefaultCredentialDir, else a stub
 * whose calls fail with the reason no directory was found. SetDefaultCredentialStore swaps the
 * pointer under the same lock, and a caller still holding the earlier store keeps it alive through
 * its shared_ptr.
 */
#include "proofstate/credentials.h"

#include <map>
#include <mutex>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"

namespace talmo::proofstate {

namespace {

class MemoryStore : public CredentialStore {
 public:
  std::string Provider() const override { return "memory"; }
  base::Result<void> Put(std::string_view entry, std::string_view secret) override {
    std::lock_guard lk(mu_);
    entries_[std::string(entry)] = std::string(secret);
    return {};
  }
  base::Result<std::optional<std::string>> Get(std::string_view entry) override {
    std::lock_guard lk(mu_);
    auto it = entries_.find(std::string(entry));
    // A missing entry is a success holding nullopt, which differs from an entry whose stored
    // secret is the empty string.
    if (it == entries_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> entries_;
};

class FileStore : public CredentialStore {
 public:
  explicit FileStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::string Provider() const override { return "user-file-0600"; }

  base::Result<void> Put(std::string_view entry, std::string_view secret) override {
    if (auto ok = base::fs::EnsurePrivateDir(dir_); !ok) {
      return base::Fail(base::Wrap("credential store", std::move(ok).error()));
    }
    // Most entries are written once (a key's seed): a write killed half-way leaves a copy of its
    // secret that only a sweep of the whole store removes.
    base::fs::SweepInterruptedAtomicWrites(dir_);
    if (auto ok = base::fs::WriteFileAtomic(PathOf(entry), secret, 0600); !ok) {
      return base::Fail(base::Wrap("credential store", std::move(ok).error()));
    }
    return {};
  }

  base::Result<std::optional<std::string>> Get(std::string_view entry) override {
    auto data = base::fs::ReadFile(PathOf(entry));
    if (!data) {
      // Only "not found" reads as no entry. Any other failure stays an error, so a caller does not
      // take an unreadable secret for an absent one and replace it.
      if (data.error().Is(base::ErrorKind::kNotFound)) return std::optional<std::string>();
      return base::Fail(base::Wrap("credential store", std::move(data).error()));
    }
    return std::optional<std::string>(std::move(*data));
  }

 private:
  // Entry names carry paths; the file name is their digest, always one safe path element.
  std::filesystem::path PathOf(std::string_view entry) const {
    // The digest is also the lookup key: a different hash or encoding here would leave files
    // already written unreachable, and Get would report them as missing.
    const auto digest = base::crypto::Sha256Sum(entry);
    return dir_ / base::encoding::HexEncode(std::span<const uint8_t>(digest));
  }

  std::filesystem::path dir_;
};

std::mutex g_mu;
std::shared_ptr<CredentialStore> g_store;

}  // namespace

std::shared_ptr<CredentialStore> NewMemoryCredentialStore() { return std::make_shared<MemoryStore>(); }

std::shared_ptr<CredentialStore> NewFileCredentialStore(std::filesystem::path dir) {
  return std::make_shared<FileStore>(std::move(dir));
}

base::Result<std::filesystem::path> DefaultCredentialDir() {
  auto data = base::fs::UserDataDir();
  if (!data) return base::Fail(base::Wrap("credential store", std::move(data).error()));
  return *data / "talmo" / "credentials";
}

std::shared_ptr<CredentialStore> DefaultCredentialStore() {
  std::lock_guard lk(g_mu);
  if (g_store) return g_store;
  auto dir = DefaultCredentialDir();
  // Without a home directory the file store fails each call with that reason.
  std::filesystem::path file_dir = dir ? *dir : std::filesystem::path();
  // g_mu stays held while the store is chosen, so threads racing on first use wait and then share
  // one store.
  g_store = NewSecretServiceCredentialStore(file_dir);
  if (!g_store) {
    if (dir) {
      g_store = NewFileCredentialStore(file_dir);
    } else {
      class Unavailable : public CredentialStore {
       public:
        explicit Unavailable(base::Error e) : err_(std::move(e)) {}
        std::string Provider() const override { return "unavailable"; }
        base::Result<void> Put(std::string_view, std::string_view) override { return base::Fail(err_); }
        base::Result<std::optional<std::string>> Get(std::string_view) override { return base::Fail(err_); }
       private:
        base::Error err_;
      };
      // The stub is kept in g_store like a real store, so the directory is not looked up again
      // until SetDefaultCredentialStore replaces it.
      g_store = std::make_shared<Unavailable>(dir.error());
    }
  }
  return g_store;
}

void SetDefaultCredentialStore(std::shared_ptr<CredentialStore> store) {
  std::lock_guard lk(g_mu);
  g_store = std::move(store);
}

}  // namespace talmo::proofstate
