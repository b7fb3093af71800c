// The per-commit VUZ artifact: the pod runtime module with three custom sections appended, the
// commit's evidence database (gzip of the "talmo.chromadb.v1" JSON), a manifest binding the
// database, the runtime and the commit together, and an Ed25519 signature of the manifest's exact
// bytes. Build is deterministic: the same inputs give the same bytes. Verify checks that an
// artifact is intact and consistent with the key its own manifest names; it consults no key store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_mapping.h"
#include "chromadb/database.h"
#include "uievents/event.h"
#include "vuz_artifact/evidence_database.h"
#include "vuz_core/bundle.h"
#include "vuz_core/signer.h"

namespace talmo::vuz_artifact {

inline constexpr std::string_view kChromaDBSection = "talmo.vuz.chromadb.v1";
inline constexpr std::string_view kManifestSection = "talmo.vuz.manifest.v1";
inline constexpr std::string_view kSignatureSection = "talmo.vuz.signature.v1";
inline constexpr std::string_view kManifestSchemaVersion = "talmo.vuz-wasm.v1";
inline constexpr std::string_view kDatabaseEncoding = "gzip+json";
inline constexpr std::string_view kSignatureAlgorithm = "ed25519";

// The content of the manifest section: compact JSON, every member always written.
struct Manifest {
  std::string SchemaVersion;
  std::string SessionTag;
  std::string SessionID;
  std::string VUZID;
  std::string ProjectID;
  std::string GitOID;
  std::string GitRawSHA256;
  std::string CreatedAt;
  std::string RuntimeSHA256;   // digest of the module without the three sections
  std::string DatabaseSHA256;  // digest of the compressed database (the section's content)
  std::string DatabaseEncoding;
  std::string BundleHash;
  int64_t EventCount = 0;
  int64_t ResolutionCount = 0;
  int64_t UnresolvedErrors = 0;
  bool EmbeddedAgent = false;
  std::string SigningKeyID;
  std::string SigningPublicKey;  // standard Base64 of the 32-byte key
  bool operator==(const Manifest&) const = default;
};

template <class IO>
void mapping(IO& io, Manifest& m) {
  io.record("Manifest");
  io.member("schema_version", m.SchemaVersion);
  io.member("session_tag", m.SessionTag);
  io.member("session_id", m.SessionID);
  io.member("vuz_id", m.VUZID);
  io.member("project_id", m.ProjectID);
  io.member("git_oid", m.GitOID);
  io.member("git_raw_sha256", m.GitRawSHA256);
  io.member("created_at", m.CreatedAt);
  io.member("runtime_sha256", m.RuntimeSHA256);
  io.member("database_sha256", m.DatabaseSHA256);
  io.member("database_encoding", m.DatabaseEncoding);
  io.member("bundle_hash", m.BundleHash);
  io.member("event_count", m.EventCount);
  io.member("resolution_count", m.ResolutionCount);
  io.member("unresolved_errors", m.UnresolvedErrors);
  io.member("embedded_agent", m.EmbeddedAgent);
  io.member("signing_key_id", m.SigningKeyID);
  io.member("signing_public_key", m.SigningPublicKey);
}

// The content of the signature section.
struct ArtifactSignature {
  std::string Algorithm;  // "ed25519"
  std::string KeyID;
  std::string Value;  // standard Base64 of the 64-byte signature of the manifest section's bytes
};

template <class IO>
void mapping(IO& io, ArtifactSignature& s) {
  io.record("ArtifactSignature");
  io.member("algorithm", s.Algorithm);
  io.member("key_id", s.KeyID);
  io.member("value", s.Value);
}

struct Artifact {
  std::string Bytes;  // the finished module
  vuz_artifact::Manifest Manifest;
  std::string Database;  // the database JSON before compression
  std::string SHA256;    // digest of Bytes
  std::vector<std::string> ResolutionKeys;
};

struct Verification {
  vuz_artifact::Manifest Manifest;
  std::string SHA256;  // digest of the whole artifact
};

// What one artifact is built from. Bundle, evidence and signer must be given; the UI events and
// the resolutions directory may be empty.
struct BuildInput {
  std::string_view Template;  // the pod runtime module
  const vuz_core::Bundle* Bundle = nullptr;
  const vuz_core::Evidence* Evidence = nullptr;
  std::span<const uievents::Event> UIEvents;
  std::string_view ResolutionsDir;
  std::string_view GitOID;
  std::string_view GitRawSHA256;
  std::string_view SessionTag;  // made safe; the bundle's session id when nothing safe is left
  const vuz_core::Signer* Signer = nullptr;
  AssetCopies ArtifactCopies;  // what the assets are read from instead of their files, by name
};

base::Result<Artifact> Build(const BuildInput& in);

// Build's artifact written over `path` as WriteAtomic writes it, as a stream: the assets' files
// are read in pieces and nothing of the artifact is held whole, so memory stays bounded whatever
// their size. The bytes are Build's; the result holds no Bytes and no Database.
base::Result<Artifact> BuildTo(const BuildInput& in, const std::filesystem::path& path);

// The manifest's session tag of an artifact built from `in`: its tag made safe, else the bundle's
// session id made safe ("" when nothing safe is left).
std::string ArtifactSessionTag(const BuildInput& in);

// Writes the artifact's bytes over `path` atomically (mode 0600; missing directories are made
// with 0700). A failed write leaves any existing file at the path as it was.
base::Result<void> WriteAtomic(const std::filesystem::path& path, const Artifact* artifact);

// The database of the module's chromadb section, loaded with the default embedder.
base::Result<std::shared_ptr<chromadb::Database>> DatabaseFromModule(std::string_view module);

base::Result<Verification> Verify(std::string_view artifact);

// "sha256:" and the 64 lower-case hexadecimal digits of the bytes' SHA-256.
std::string digest(std::string_view bytes);

}  // namespace talmo::vuz_artifact
