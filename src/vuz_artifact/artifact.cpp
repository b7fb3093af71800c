#include "vuz_artifact/artifact.h"

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/text.h"
#include "vuz_artifact/evidence_database.h"
#include "vuz_artifact/gzip.h"
#include "vuz_artifact/resolutions.h"
#include "vuz_artifact/wasm_sections.h"
#include "vuz_core/digest.h"
#include "vuz_core/signing_claim.h"

namespace talmo::vuz_artifact {

namespace {

namespace json = base::json;

base::Error Invalid(std::string message) { return base::Error(std::move(message), base::ErrorKind::kInvalid); }

const std::vector<std::string>& ArtifactSections() {
  static const std::vector<std::string> names{std::string(kChromaDBSection), std::string(kManifestSection),
                                              std::string(kSignatureSection)};
  return names;
}

base::Result<std::shared_ptr<chromadb::Database>> LoadCompressed(std::string_view compressed) {
  auto data = gunzip(compressed);
  if (!data) return base::Fail(std::move(data).error());
  return chromadb::Load(*data);
}

}  // namespace

std::string digest(std::string_view bytes) { return vuz_core::sha256Hex(bytes); }

base::Result<Artifact> Build(const BuildInput& in) {
  if (in.Template.empty() || in.Bundle == nullptr || in.Evidence == nullptr || in.Signer == nullptr) {
    return base::Fail(Invalid("vuz artifact: template, bundle, evidence, and signer are required"));
  }
  const vuz_core::Bundle& bundle = *in.Bundle;
  std::string tag = safeTag(in.SessionTag);
  if (tag.empty()) tag = safeTag(bundle.SessionID);
  if (tag.empty()) return base::Fail(Invalid("vuz artifact: session tag is required"));

  auto db = buildDatabase(bundle, *in.Evidence, in.UIEvents, in.ResolutionsDir);
  if (!db) return base::Fail(std::move(db).error());
  auto database = db->DB->MarshalBinary();
  if (!database) return base::Fail(std::move(database).error());
  auto compressed = deterministicGZIP(*database);
  if (!compressed) return base::Fail(std::move(compressed).error());
  auto bundleHash = vuz_core::BundleHash(bundle);
  if (!bundleHash) return base::Fail(std::move(bundleHash).error());
  auto runtime = RemoveCustomSections(in.Template, ArtifactSections());
  if (!runtime) return base::Fail(std::move(runtime).error());

  Artifact out;
  Manifest& m = out.Manifest;
  m.SchemaVersion = std::string(kManifestSchemaVersion);
  m.SessionTag = tag;
  m.SessionID = bundle.SessionID;
  m.VUZID = bundle.DVEID;
  m.ProjectID = bundle.ProjectID;
  m.GitOID = std::string(in.GitOID);
  m.GitRawSHA256 = std::string(in.GitRawSHA256);
  m.CreatedAt = bundle.CompletedAt;
  m.RuntimeSHA256 = digest(*runtime);
  m.DatabaseSHA256 = digest(*compressed);
  m.DatabaseEncoding = std::string(kDatabaseEncoding);
  m.BundleHash = std::move(*bundleHash);
  m.EventCount = db->EventCount;
  m.ResolutionCount = static_cast<int64_t>(db->ResolutionKeys.size());
  m.UnresolvedErrors = db->Unresolved;
  m.EmbeddedAgent = false;
  m.SigningKeyID = in.Signer->KeyID();
  m.SigningPublicKey = base::encoding::Base64Encode(in.Signer->Public());

  auto manifestJSON = json::Encode(m);
  if (!manifestJSON) return base::Fail(std::move(manifestJSON).error());
  auto signature = in.Signer->SignBytes(*manifestJSON);
  if (!signature) return base::Fail(std::move(signature).error());
  const ArtifactSignature sig{std::string(kSignatureAlgorithm), in.Signer->KeyID(),
                              base::encoding::Base64Encode(*signature)};
  auto signatureJSON = json::Encode(sig);
  if (!signatureJSON) return base::Fail(std::move(signatureJSON).error());

  auto packed = PackCustomSections(*runtime, {{std::string(kChromaDBSection), std::move(*compressed)},
                                              {std::string(kManifestSection), std::move(*manifestJSON)},
                                              {std::string(kSignatureSection), std::move(*signatureJSON)}});
  if (!packed) return base::Fail(std::move(packed).error());
  out.Bytes = std::move(*packed);
  out.Database = std::move(*database);
  out.SHA256 = digest(out.Bytes);
  out.ResolutionKeys = std::move(db->ResolutionKeys);
  return out;
}

base::Result<void> WriteAtomic(const std::filesystem::path& path, const Artifact* artifact) {
  if (artifact == nullptr || artifact->Bytes.empty()) return base::Fail(Invalid("vuz artifact: empty artifact"));
  const std::filesystem::path dir = path.parent_path();
  // Inside a workspace's .talmo no link is followed from the workspace down.
  const std::filesystem::path ws = base::fs::ParentOfElement(path, ".talmo");
  if (!dir.empty()) TALMO_TRY(base::fs::MkdirAllUnder(ws, dir, 0700));
  return base::fs::WriteFileAtomicUnder(ws, path, artifact->Bytes, 0600);
}

base::Result<std::shared_ptr<chromadb::Database>> DatabaseFromModule(std::string_view module) {
  auto compressed = ReadCustomSection(module, kChromaDBSection);
  if (!compressed) return base::Fail(std::move(compressed).error());
  return LoadCompressed(*compressed);
}

base::Result<Verification> Verify(std::string_view artifact) {
  // 1-3: the manifest, its schema, and no embedded agent (before any digest is computed).
  auto manifestBytes = ReadCustomSection(artifact, kManifestSection);
  if (!manifestBytes) return base::Fail(std::move(manifestBytes).error());
  auto manifest = json::Decode<Manifest>(*manifestBytes);
  if (!manifest) return base::Fail(base::Wrap("vuz artifact: decode manifest", std::move(manifest).error()));
  const Manifest& m = *manifest;
  if (m.SchemaVersion != kManifestSchemaVersion) {
    return base::Fail(Invalid("vuz artifact: unsupported manifest schema " + base::text::Quote(m.SchemaVersion)));
  }
  if (m.EmbeddedAgent) return base::Fail(Invalid("vuz artifact: per-commit artifacts must not embed an agent"));

  // 4-5: the database is the one the manifest names, and it loads.
  auto compressed = ReadCustomSection(artifact, kChromaDBSection);
  if (!compressed) return base::Fail(std::move(compressed).error());
  if (digest(*compressed) != m.DatabaseSHA256) return base::Fail(Invalid("vuz artifact: database hash mismatch"));
  auto db = LoadCompressed(*compressed);
  if (!db) return base::Fail(base::Wrap("vuz artifact: invalid embedded database", std::move(db).error()));

  // 6: the runtime is the one the manifest names.
  auto runtime = RemoveCustomSections(artifact, ArtifactSections());
  if (!runtime) return base::Fail(std::move(runtime).error());
  if (digest(*runtime) != m.RuntimeSHA256) return base::Fail(Invalid("vuz artifact: runtime hash mismatch"));

  // The three sections must each occur once, behind the runtime and in build order: a second copy
  // of a section is left out of every digest, yet a reader that takes another copy than the one
  // checked here would see other content.
  auto signatureBytes = ReadCustomSection(artifact, kSignatureSection);
  if (!signatureBytes) return base::Fail(std::move(signatureBytes).error());
  auto canonical = PackCustomSections(*runtime, {{std::string(kChromaDBSection), *compressed},
                                                 {std::string(kManifestSection), *manifestBytes},
                                                 {std::string(kSignatureSection), *signatureBytes}});
  if (!canonical) return base::Fail(std::move(canonical).error());
  if (*canonical != artifact) {
    return base::Fail(Invalid("vuz artifact: custom sections are repeated or out of place"));
  }

  // 7-11: the signature of the manifest's exact bytes under the key the manifest names.
  auto sig = json::Decode<ArtifactSignature>(*signatureBytes);
  if (!sig) return base::Fail(base::Wrap("vuz artifact: decode signature", std::move(sig).error()));
  if (sig->Algorithm != kSignatureAlgorithm || sig->KeyID != m.SigningKeyID) {
    return base::Fail(Invalid("vuz artifact: signature metadata mismatch"));
  }
  auto publicKey = base::encoding::Base64Decode(m.SigningPublicKey);
  if (!publicKey || publicKey->size() != base::crypto::kEd25519PublicKeySize) {
    return base::Fail(Invalid("vuz artifact: invalid signing public key"));
  }
  auto value = base::encoding::Base64Decode(sig->Value);
  if (!value || value->size() != base::crypto::kEd25519SignatureSize) {
    return base::Fail(Invalid("vuz artifact: invalid signature encoding"));
  }
  if (!base::crypto::Ed25519Verify(*publicKey, *manifestBytes, *value)) {
    return base::Fail(Invalid("vuz artifact: signature verification failed"));
  }
  return Verification{m, digest(artifact)};
}

}  // namespace talmo::vuz_artifact
