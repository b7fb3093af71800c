// The project's signing key store: one directory (mode 0700) holding the default Ed25519 key's
// public half in "default.json" ({"key_id", "public_key"}, two-blank indented, mode 0600). The
// seed is not in the directory, which belongs to the supervised agent: it lives in the user's
// credential store (SeedStore), under an entry named by the key id. Verification reads only the
// file; signing takes the seed from the store and checks it against the file.
//
// The key is created on first use, never replaced while it can be read, and shared by every
// process of the project: creators take turns, and the store records which key was made for the
// directory before its file appears. A key file naming another key, or holding a seed the store
// does not hold (as the oldest versions wrote it, or as an agent may plant it), is refused for
// signing, never taken in; where nothing is recorded, a file whose key's seed the store holds is
// the user's own and becomes the directory's key (saying so), unless the store records that key
// for another directory. Keys recorded for the directory before its current one keep verifying.
// Directory and key file must belong to the current user: looser modes are brought back to
// 0700 / 0600 when they are opened, and another owner's entry, or a key file that is a symbolic
// link, is refused. A write there killed half-way leaves a temporary name the next opening sweeps.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "vuz_core/signer.h"

namespace talmo::vuz_core {

inline constexpr const char* kDefaultKeyFile = "default.json";

// Where signing seeds are kept: the user's credential store. That store lives above this package,
// so the program installs it at start (SetSeedStore); until then every seed operation fails.
class SeedStore {
 public:
  virtual ~SeedStore() = default;
  // The store's name, for messages.
  virtual std::string Provider() const = 0;
  virtual base::Result<void> Put(std::string_view entry, std::string_view seed) = 0;
  // nullopt when there is no such entry.
  virtual base::Result<std::optional<std::string>> Get(std::string_view entry) = 0;
};

// Replaces the process's seed store; null puts back the one that refuses every operation.
void SetSeedStore(std::shared_ptr<SeedStore> store);
std::shared_ptr<SeedStore> CurrentSeedStore();
// The store entry of a key's seed: "talmo signing seed <key id>".
std::string SeedEntry(std::string_view keyID);
// The store entry naming the key made for a key directory: "talmo signing key of <key>", holding
// the key id; <key> is the directory as base::fs::RepositoryRecordKey names it.
std::string RecordedKeyEntry(const std::filesystem::path& dir);
// Whether the user's store records `keyID` for the key directory: as its key, or as one recorded
// for it before the current one.
bool IsRecordedKey(const std::filesystem::path& dir, std::string_view keyID);

// What the user's store knows of a key met anywhere (a bundle's signer, outside any repository
// too): the directory it was recorded for, as that directory's key or an earlier one (as a
// message names it: "the repository <path>", or "the key directory <path>" for one outside a
// repository), and whether the store holds its seed. A key recorded by a version that kept no
// way back from a key to its directory is found once its repository's key store is next used.
struct KeyOrigin {
  std::optional<std::string> recordedFor;
  bool seedHeld = false;
};
KeyOrigin LookUpKey(std::string_view keyID);

class KeyStore {
 public:
  explicit KeyStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

  const std::filesystem::path& Dir() const { return dir_; }
  std::filesystem::path KeyPath() const { return dir_ / kDefaultKeyFile; }

  // Makes sure default.json names a usable key with the correct key id:
  // - no file: a new key is created, its seed put into the seed store and the key recorded as
  //   the directory's (the one recorded before kept among its earlier keys) before the file is
  //   created (exclusively; a concurrent creator's key is adopted);
  // - nothing recorded for the directory and a file whose key's seed the store holds: that key is
  //   recorded as the directory's (a seed in the file is dropped from it) and a warning names it;
  //   refused when the store records the key for another directory (naming that repository);
  // - a file that holds a seed the store lacks, or names another key than the one the store
  //   recorded for the directory (or none was recorded): refused, naming the remedy (move the
  //   file aside, register the new key); nothing is touched;
  // - a file that cannot be read for another reason (another owner's, a symbolic link, not a
  //   regular file): that error, nothing is touched;
  // - a file that does not decode (JSON, Base64, key lengths): it is renamed to
  //   "default.json.corrupt-<UTC time>" and a new key is created;
  // - a wrong stored key id: the file is rewritten atomically with the id of its public key.
  base::Result<void> EnsureDefault() const;

  // The signer of the default key, creating the key when needed. The seed comes from the seed
  // store and must give the file's public key; a key whose seed the store lacks cannot sign.
  base::Result<Signer> DefaultSigner() const;

  // Resolves the default key's id to the public key in default.json (the key is created when
  // there is none; a file holding a seed gives its public half), and the keys the store recorded
  // for the directory before it to the public keys of the seeds it holds. Where the store
  // recorded another key for the directory than the file's, that recorded key resolves in place
  // of the file's; where no key can be had, the resolver knows none of the file (so a bundle
  // signed with it is rejected).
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
