// The project's signing key store: one directory (mode 0700) holding the default Ed25519 key in
// "default.json" ({"key_id", "seed"}, two-blank indented, mode 0600). The key is created on first
// use, never replaced while it can be read, and shared by every process of the project: when two
// create it at once, one file wins and both use it. Directory and key file must belong to the
// current user: looser modes are brought back to 0700 / 0600 when they are opened, and another
// owner's entry, or a key file that is a symbolic link, is refused.
#pragma once

#include <filesystem>

#include "base/error.h"
#include "vuz_core/signer.h"

namespace talmo::vuz_core {

inline constexpr const char* kDefaultKeyFile = "default.json";

class KeyStore {
 public:
  explicit KeyStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

  const std::filesystem::path& Dir() const { return dir_; }
  std::filesystem::path KeyPath() const { return dir_ / kDefaultKeyFile; }

  // Makes sure default.json holds a usable key with the correct key id:
  // - no file: a new key is created (exclusively; a concurrent creator's key is adopted);
  // - a file that cannot be read for another reason (another owner's, a symbolic link, not a
  //   regular file): that error, nothing is touched;
  // - a file that does not decode (JSON, Base64 or seed length): it is renamed to
  //   "default.json.corrupt-<UTC time>" and a new key is created;
  // - a wrong stored key id: the file is rewritten atomically with the same seed.
  base::Result<void> EnsureDefault() const;

  // The signer of the default key, creating the key when needed.
  base::Result<Signer> DefaultSigner() const;

  // Resolves exactly the default key's id to its public key. When no signer can be had, the
  // resolver knows no key at all (so every signed bundle verified with it is rejected).
  KeyResolver Resolver() const;

 private:
  std::filesystem::path dir_;
};

// Opens the store on `dir`, creating the directory with mode 0700 when missing. An existing
// directory of ours open to others is brought to 0700; another owner's is refused.
// With `root` (the project directory) the store's directory is made and opened below it without
// following any link.
base::Result<KeyStore> NewKeyStore(std::filesystem::path dir, const std::filesystem::path& root = {});

}  // namespace talmo::vuz_core
