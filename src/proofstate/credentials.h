// The per-user credential store that keeps a repository's secrets (its bearer token and the
// owner's X25519 private key) out of the repository's .talmo/ files.
//
// Two operations: Put replaces an entry, Get gives its secret or nothing. The process's store is
// chosen once: the desktop Secret Service when a session bus answers and offers it, otherwise a
// private file store under $XDG_DATA_HOME/talmo/credentials/ (directory 0700, files 0600).
// Tests install an in-memory store.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace talmo::proofstate {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The provider name recorded beside a key kept here.
  virtual std::string Provider() const = 0;
  virtual base::Result<void> Put(std::string_view entry, std::string_view secret) = 0;
  // nullopt when there is no such entry.
  virtual base::Result<std::optional<std::string>> Get(std::string_view entry) = 0;
};

std::shared_ptr<CredentialStore> NewMemoryCredentialStore();

// One file per entry in `dir`, named by the SHA-256 of the entry name; the directory is made
// private (0700) on first use and each file is written atomically with mode 0600.
std::shared_ptr<CredentialStore> NewFileCredentialStore(std::filesystem::path dir);

// $XDG_DATA_HOME/talmo/credentials (else ~/.local/share/talmo/credentials).
base::Result<std::filesystem::path> DefaultCredentialDir();

// The Secret Service when DBUS_SESSION_BUS_ADDRESS names a bus that answers within a short time
// and has (or can start) the Secret Service; null otherwise. Reads fall back to the file store
// in `fallback_dir` for entries the Secret Service lacks (a login made without a desktop session).
std::shared_ptr<CredentialStore> NewSecretServiceCredentialStore(std::filesystem::path fallback_dir);

// The process's store, chosen on first use as described above.
std::shared_ptr<CredentialStore> DefaultCredentialStore();
// Replaces the process's store (tests); null restores the automatic choice on next use.
void SetDefaultCredentialStore(std::shared_ptr<CredentialStore> store);

}  // namespace talmo::proofstate
