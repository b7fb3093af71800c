// The durable proof state of one Git repository, kept in ".talmo/" at the top of its working
// tree: the repository binding ("config.json"), the bearer credential ("auth.json"), a copy of
// the owner's X25519 public key ("keys/owner-x25519.json"; the pair lives in the credential
// store) and one transaction per commit proof ("transactions/<digest>.json"). Every file is replaced whole through an atomic write; secrets
// go to the per-user credential store, never into these files. Holds no state beyond the root
// and makes no network calls; the only program it runs is git.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "proofstate/credentials.h"
#include "proofstate/destinations.h"
#include "proofstate/records.h"

namespace talmo::proofstate {

// The key pair EnsureOwnerKey gives.
struct OwnerKeyPair {
  std::string PrivateKey;  // 32 bytes
  std::string PublicKey;   // 32 bytes
  OwnerKey Record;
};

struct Repository {
  // Absolute top-level directory of the working tree, as git prints it.
  std::string Root;
  // Where the secrets go; null: the process's DefaultCredentialStore().
  std::shared_ptr<CredentialStore> Credentials;

  std::filesystem::path TALMODir() const;
  std::filesystem::path ConfigPath() const;

  // The binding. Fails with the read error as it is (a missing file names its path), the JSON
  // error, or "unsupported repository config schema %q".
  base::Result<RepositoryConfig> LoadConfig() const;
  // Binds the repository to `project_id` on `gateway_url` (both trimmed, the URL without
  // trailing "/"); keeps the user id and UUID of an existing binding. The ledger URL is
  // `proof_ledger_url` when given, else derived from the gateway (an earlier binding's ledger
  // URL is not kept: it follows the new gateway). The gateway and the given ledger URL are
  // recorded in the credential store as the user's own choice (LoadBoundGateway).
  base::Result<RepositoryConfig> InitConfig(std::string_view gateway_url, std::string_view project_id,
                                            std::string_view proof_ledger_url = {}) const;
  // What the user's own InitConfig recorded; nullopt when nothing was (a binding made before the
  // record existed, or none).
  base::Result<std::optional<BoundGateway>> LoadBoundGateway() const;
  // Writes `cfg` with the current schema.
  base::Result<void> SaveConfig(RepositoryConfig cfg) const;

  // Puts the login (token, user id, the URLs it was verified against and the ledger URL the
  // user gave, empty for the gateway's own) into the credential store as one LoginRecord and
  // writes "auth.json" without the token.
  base::Result<void> SaveAuth(std::string_view gateway_url, std::string_view auth_server_url,
                              std::string_view token, std::string_view user_id,
                              std::string_view proof_ledger_url = {}) const;
  // TALMO_TOKEN (trimmed, when not blank) wins over the saved login; its Destinations are the
  // servers the user's saved login and binding record. Otherwise the login comes from the
  // credential store, its URLs and user id included ("auth.json" is checked against it, never
  // trusted). Fills Destinations and Recorded. Fails with "this repository has no TALMO login;
  // run `talmo auth login --gateway <url> --token -`" (kNotFound) when there is no "auth.json", the read
  // or JSON error of "auth.json", a credential-store error,
  // "empty bearer credential", the old-login error (a login saved before the store recorded its
  // addresses: log in again), or a refusal naming the address "auth.json" names.
  base::Result<AuthRecord> LoadAuth() const;
  // The login in the credential store; nullopt when there is none. An entry in an older form
  // fails with the old-login error.
  base::Result<std::optional<LoginRecord>> LoadLogin() const;

  // The owner's current X25519 key pair, from the credential store, public half included: made
  // on first use (or taken from the bare private key an earlier version stored), each pair in an
  // entry of its own that is never replaced. "keys/owner-x25519.json" is rewritten as a copy and
  // never read to choose the key. Fails with a credential-store error, "invalid owner key file"
  // when a stored pair does not decode, or the missing-pair error when the store names a current
  // pair it no longer holds.
  base::Result<OwnerKeyPair> EnsureOwnerKey() const;
  // The owner pair with `key_id`, current or earlier, to open the envelopes of earlier proofs:
  // from the credential store, else from a key file that holds the private key of exactly that
  // id (an earlier development file). nullopt when neither has it.
  base::Result<std::optional<OwnerKeyPair>> OwnerKeyFor(std::string_view key_id) const;

  // "transactions/<hex>.json" for a raw SHA-256 digest with or without "sha256:". The digest is
  // not checked here; SaveTransaction and LoadTransaction check it.
  std::filesystem::path TransactionPath(std::string_view digest) const;
  // Fills the schema when empty, CreatedAt when empty and UpdatedAt always; `tx` is taken by
  // value so the caller's record is never changed. Fails with "invalid transaction digest %q"
  // unless GitRawSHA256 is "sha256:" (optional) and 64 hexadecimal digits.
  base::Result<void> SaveTransaction(Transaction tx) const;
  // By "sha256:" and exactly 64 hexadecimal digits (the file), or by the exact git object id or
  // operation id of a saved transaction. Fails with "invalid transaction digest %q", the read
  // error, "unsupported transaction schema %q", or "file does not exist" when nothing matches.
  base::Result<Transaction> LoadTransaction(std::string_view ref) const;
  // Every readable transaction in file-name order; other files are skipped.
  base::Result<std::vector<Transaction>> ListTransactions() const;

  // A supervised commit about to be made: "transactions/pending/<session>.json", saved durably
  // before Git runs, so a commit that exists always has a record resume can take up (the commit's
  // digest is not known before it exists). The record carries project, fingerprint and session;
  // its Git ids are empty. Fails with "invalid session id %q" unless the session id is one
  // path element.
  std::filesystem::path PendingCommitPath(std::string_view session) const;
  base::Result<void> SavePendingCommit(Transaction tx) const;
  base::Result<Transaction> LoadPendingCommit(std::string_view session) const;
  // Best effort: removes the record and flushes its directory.
  void RemovePendingCommit(std::string_view session) const;
  base::Result<std::vector<Transaction>> ListPendingCommits() const;

  // The credential-store entries of this repository's state directory.
  std::string BearerEntry() const;
  std::string OwnerKeyEntry() const;  // an earlier version's bare private key, only read
  std::string OwnerKeyPairEntry(std::string_view key_id) const;
  std::string CurrentOwnerKeyEntry() const;
  std::string BoundGatewayEntry() const;

 private:
  CredentialStore& Store() const;
  base::Result<std::optional<OwnerKeyPair>> StoredOwnerKey(std::string_view key_id) const;
};

// The repository containing `dir` (git rev-parse --show-toplevel), with ".talmo/" added to its
// shared exclude file. Fails with "resolve git repository: %w".
base::Result<Repository> Open(const std::filesystem::path& dir);


// True for 64 hexadecimal digits, with or without a leading "sha256:".
bool ValidTransactionDigest(std::string_view digest);

// Encodes `v` as JSON with two-space indentation and a final line feed and writes it with
// WriteAtomic.
template <typename T>
base::Result<void> WriteJSONAtomic(const std::filesystem::path& path, const T& v, int mode);
base::Result<void> WriteJSONAtomic(const std::filesystem::path& path, const base::json::Value& v, int mode);

// Makes the parent directories (0700 for new ones) and replaces `path` with `data` through a
// temporary file in the same directory that is flushed and renamed over it; on failure the old
// file is untouched and the temporary file removed.
base::Result<void> WriteAtomic(const std::filesystem::path& path, std::string_view data, int mode);

template <typename T>
base::Result<void> WriteJSONAtomic(const std::filesystem::path& path, const T& v, int mode) {
  base::json::Writer w("  ");
  to_json(w, v);
  auto text = std::move(w).Finish();
  if (!text) return base::Fail(std::move(text).error());
  text->push_back('\n');
  return WriteAtomic(path, *text, mode);
}

}  // namespace talmo::proofstate
