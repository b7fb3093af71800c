// The records of a repository's proof state under .talmo/: the repository binding, the bearer
// credential record, the owner's X25519 key record and one commit's durable proof transaction.
// Each writes itself member by member in its file order and decodes leniently (unknown members
// ignored, names matched without regard to case).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace talmo::proofstate {

inline constexpr std::string_view kRepositoryConfigSchema = "talmo.repository-config.v1";
inline constexpr std::string_view kAuthSchema = "talmo.auth.v1";
inline constexpr std::string_view kOwnerKeySchema = "talmo.owner-x25519.v1";
inline constexpr std::string_view kTransactionSchema = "talmo.cli-transaction.v1";

// "config.json": which server project the repository belongs to.
struct RepositoryConfig {
  std::string SchemaVersion;
  std::string GatewayURL;
  std::string ProofLedgerURL;  // omitted when empty
  std::string ProjectID;
  std::string UserID;          // omitted when empty
  std::string RepositoryUUID;  // omitted when empty
  std::string RepositoryFingerprint;
};

// "auth.json": the bearer credential; the token itself lives in the credential store and the
// file's "token" is written empty.
struct AuthRecord {
  std::string SchemaVersion;
  std::string GatewayURL;
  std::string AuthServerURL;
  std::string Token;
  std::string UserID;
};

// "keys/owner-x25519.json": the owner's key pair; the private key lives in the credential store
// and the file's "private_key" is written empty.
struct OwnerKey {
  std::string SchemaVersion;
  std::string Provider;
  std::string KeyID;
  std::string PrivateKey;  // standard Base64
  std::string PublicKey;   // standard Base64
};

// "transactions/<digest>.json": one commit's native proof, keyed by the raw SHA-256 digest of
// its commit object.
struct Transaction {
  std::string SchemaVersion;
  std::string ProjectID;
  std::string SessionID;
  std::string RepositoryFingerprint;
  std::string GitOID;
  std::string GitRawSHA256;
  std::string ProofRoot;
  std::string StorageRoot;
  std::string EncryptedManifestCID;
  std::string OperationID;  // omitted when empty
  std::string Status;
  std::optional<std::map<std::string, std::string>> ObjectPaths;  // null when absent
  std::map<std::string, bool> Uploaded;                           // omitted when empty
  std::string SubmissionPath;
  std::string VUZPath;     // omitted when empty
  std::string DVESHA256;   // "vuz_sha256", omitted when empty
  std::string VUZSchema;   // omitted when empty
  int64_t VUZUnresolvedErrors = 0;  // omitted when zero
  std::string CreatedAt;   // RFC 3339 UTC with nanoseconds
  std::string UpdatedAt;
  std::string LastError;   // always written
  std::string LedgerStatus;  // omitted when empty
};

void to_json(base::json::Writer& w, const RepositoryConfig& v);
void to_json(base::json::Writer& w, const AuthRecord& v);
void to_json(base::json::Writer& w, const OwnerKey& v);
void to_json(base::json::Writer& w, const Transaction& v);

base::Result<void> DecodeJSON(const base::json::Value& j, RepositoryConfig& out);
base::Result<void> DecodeJSON(const base::json::Value& j, AuthRecord& out);
base::Result<void> DecodeJSON(const base::json::Value& j, OwnerKey& out);
base::Result<void> DecodeJSON(const base::json::Value& j, Transaction& out);

// Parses `text` as one JSON document and decodes it into `out`; the parse or decode error as is.
template <typename T>
base::Result<void> DecodeRecord(std::string_view text, T& out) {
  auto v = base::json::Parse(text);
  if (!v) return base::Fail(std::move(v).error());
  return DecodeJSON(*v, out);
}

}  // namespace talmo::proofstate
