/*
 * Turns a commit's evidence into one signed module and checks such a module again. Both builds run
 * Prepare, CompressDatabase and SignManifest in that order, because the manifest carries the
 * digest of the compressed database and the signature covers the manifest's encoded bytes. Build
 * holds the pieces in memory and packs them at once; BuildTo compresses the database twice, so
 * that the section's size can be written ahead of its content. Verify follows the same chain from
 * the manifest to the database, the runtime and the signature, and returns at the first mismatch.
 */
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
#include "vuz_core/workspace.h"

namespace talmo::vuz_artifact {

namespace {

namespace json = base::json;

base::Error Invalid(std::string message) { return base::Error(std::move(message), base::ErrorKind::kInvalid); }

// Prepare and Verify both strip exactly this list, so both take the runtime digest over the same
// remainder. A section that is packed but not listed here would stay in the runtime Verify hashes,
// and the digests would differ.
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

namespace {

// What both builds share: the checked input, the session tag, the database and the runtime.
struct Prepared {
  std::string Tag;
  EvidenceDatabase DB;
  std::string Runtime;
};

base::Result<Prepared> Prepare(const BuildInput& in) {
  // Past this check the later steps dereference the bundle, the evidence and the signer without
  // testing them again.
  if (in.Template.empty() || in.Bundle == nullptr || in.Evidence == nullptr || in.Signer == nullptr) {
    return base::Fail(Invalid("vuz artifact: template, bundle, evidence, and signer are required"));
  }
  Prepared p;
  // The tag is settled before the database is built, so a build without a usable tag fails before
  // an asset is read.
  p.Tag = ArtifactSessionTag(in);
  if (p.Tag.empty()) return base::Fail(Invalid("vuz artifact: session tag is required"));
  auto db = buildDatabase(*in.Bundle, *in.Evidence, in.UIEvents, in.ResolutionsDir, in.ArtifactCopies);
  if (!db) return base::Fail(std::move(db).error());
  p.DB = std::move(*db);
  // A template may already carry these sections, for instance when it is itself a finished
  // artifact. They are dropped first, since Verify accepts just one copy of each.
  auto runtime = RemoveCustomSections(in.Template, ArtifactSections());
  if (!runtime) return base::Fail(std::move(runtime).error());
  p.Runtime = std::move(*runtime);
  return p;
}

// The database, compressed, handed to `out`; its JSON to `json` as well when given. The digest and
// size of what `out` got.
struct Compressed {
  std::string SHA256;
  uint64_t Size = 0;
};

base::Result<Compressed> CompressDatabase(const EvidenceDatabase& db, const ByteSink& out, std::string* json) {
  base::crypto::Sha256 sum;
  Compressed c;
  // Digest and size are taken behind the compressor, so they describe the section's content and
  // not the JSON. The JSON copy is taken in front of it, in the writer below.
  GzipStream gz([&](std::string_view b) -> base::Result<void> {
    sum.Update(b);
    c.Size += b.size();
    return out(b);
  });
  TALMO_TRY(writeDatabase(db, [&](std::string_view b) -> base::Result<void> {
    if (json != nullptr) json->append(b);
    return gz.Write(b);
  }));
  // The digest may be read only after Finish: ending a gzip stream still sends buffered data and
  // the trailer through the sink, which updates both the sum and the size.
  TALMO_TRY(gz.Finish());
  c.SHA256 = vuz_core::DigestText(sum.Final());
  return c;
}

// The manifest of the database digest `databaseSHA256`, with its JSON and the signature
// section's JSON.
struct Signed {
  vuz_artifact::Manifest Manifest;
  std::string ManifestJSON;
  std::string SignatureJSON;
};

// Expects input that Prepare has accepted. The digest is passed in because the two builds get it
// differently, one from the bytes it keeps and the other from its measuring pass.
base::Result<Signed> SignManifest(const BuildInput& in, const Prepared& p, std::string databaseSHA256) {
  const vuz_core::Bundle& bundle = *in.Bundle;
  auto bundleHash = vuz_core::BundleHash(bundle);
  if (!bundleHash) return base::Fail(std::move(bundleHash).error());
  Signed out;
  Manifest& m = out.Manifest;
  m.SchemaVersion = std::string(kManifestSchemaVersion);
  m.SessionTag = p.Tag;
  m.SessionID = bundle.SessionID;
  m.VUZID = bundle.DVEID;
  m.ProjectID = bundle.ProjectID;
  m.GitOID = std::string(in.GitOID);
  m.GitRawSHA256 = std::string(in.GitRawSHA256);
  // The time comes from the bundle and not from a clock, so that building again gives the same
  // bytes.
  m.CreatedAt = bundle.CompletedAt;
  m.RuntimeSHA256 = digest(p.Runtime);
  m.DatabaseSHA256 = std::move(databaseSHA256);
  m.DatabaseEncoding = std::string(kDatabaseEncoding);
  m.BundleHash = std::move(*bundleHash);
  m.EventCount = p.DB.EventCount;
  m.ResolutionCount = static_cast<int64_t>(p.DB.ResolutionKeys.size());
  // This counts resolutions with the unresolved status, not events: one error event with two such
  // resolutions adds two.
  m.UnresolvedErrors = p.DB.Unresolved;
  m.EmbeddedAgent = false;
  // The key is named inside the manifest before it is encoded, so the signature covers the key id
  // and the public key too.
  m.SigningKeyID = in.Signer->KeyID();
  m.SigningPublicKey = base::encoding::Base64Encode(in.Signer->Public());

  // Encoded once: the same string is signed and later stored as the section. Encoding it a second
  // time for storage would risk bytes the signature does not match.
  auto manifestJSON = json::Encode(m);
  if (!manifestJSON) return base::Fail(std::move(manifestJSON).error());
  auto signature = in.Signer->SignBytes(*manifestJSON);
  if (!signature) return base::Fail(std::move(signature).error());
  const ArtifactSignature sig{std::string(kSignatureAlgorithm), in.Signer->KeyID(),
                              base::encoding::Base64Encode(*signature)};
  auto signatureJSON = json::Encode(sig);
  if (!signatureJSON) return base::Fail(std::move(signatureJSON).error());
  out.ManifestJSON = std::move(*manifestJSON);
  out.SignatureJSON = std::move(*signatureJSON);
  return out;
}

}  // namespace

// A null bundle is tolerated, so this can be called on input that Prepare has not checked; the
// result is then the safe form of the given tag, possibly empty.
std::string ArtifactSessionTag(const BuildInput& in) {
  std::string tag = safeTag(in.SessionTag);
  if (tag.empty() && in.Bundle != nullptr) tag = safeTag(in.Bundle->SessionID);
  return tag;
}

base::Result<Artifact> Build(const BuildInput& in) {
  auto p = Prepare(in);
  if (!p) return base::Fail(std::move(p).error());
  std::string compressed, database;
  auto c = CompressDatabase(p->DB,
                            [&compressed](std::string_view b) -> base::Result<void> {
                              compressed.append(b);
                              return {};
                            },
                            &database);
  if (!c) return base::Fail(std::move(c).error());
  auto s = SignManifest(in, *p, std::move(c->SHA256));
  if (!s) return base::Fail(std::move(s).error());
  // The order database, manifest, signature is part of the format. Verify packs the sections again
  // in this order and compares the result with the whole artifact, so a change here has to be made
  // there and in BuildTo as well.
  auto packed = PackCustomSections(p->Runtime, {{std::string(kChromaDBSection), std::move(compressed)},
                                                {std::string(kManifestSection), std::move(s->ManifestJSON)},
                                                {std::string(kSignatureSection), std::move(s->SignatureJSON)}});
  if (!packed) return base::Fail(std::move(packed).error());
  Artifact out;
  out.Manifest = std::move(s->Manifest);
  out.Bytes = std::move(*packed);
  out.Database = std::move(database);
  // Taken from `out.Bytes`, because `packed` has been moved from by now.
  out.SHA256 = digest(out.Bytes);
  out.ResolutionKeys = std::move(p->DB.ResolutionKeys);
  return out;
}

base::Result<Artifact> BuildTo(const BuildInput& in, const std::filesystem::path& path) {
  auto p = Prepare(in);
  if (!p) return base::Fail(std::move(p).error());
  // The section's size comes before its content: a first pass measures the compressed database,
  // the second writes it (the same bytes, read again from the same copies or files).
  vuz_core::ArtifactPass("measure");
  // The sink throws the bytes away; only their digest and count are wanted, so this pass needs no
  // room for the compressed data.
  auto measured = CompressDatabase(p->DB, [](std::string_view) -> base::Result<void> { return {}; }, nullptr);
  if (!measured) return base::Fail(std::move(measured).error());
  // The digest is copied here, not moved as in Build, because the writer below still compares the
  // second pass with it.
  auto s = SignManifest(in, *p, measured->SHA256);
  if (!s) return base::Fail(std::move(s).error());
  // The head fixes the section's length before its content exists. Were the second pass to give
  // another length, a reader would look for the next section in the wrong place.
  auto dbHead = CustomSectionHead(kChromaDBSection, measured->Size);
  if (!dbHead) return base::Fail(std::move(dbHead).error());
  // Manifest and signature are complete by now, so their heads and contents are joined here, in
  // Build's order, and written in one go behind the database.
  std::string tail;
  for (const auto& [name, data] : {std::pair{kManifestSection, std::string_view(s->ManifestJSON)},
                                   std::pair{kSignatureSection, std::string_view(s->SignatureJSON)}}) {
    auto head = CustomSectionHead(name, data.size());
    if (!head) return base::Fail(std::move(head).error());
    tail.append(*head).append(data);
  }

  // Fed with the same pieces that go to the file, in the same order, so the artifact's digest is
  // known without reading the file back.
  base::crypto::Sha256 whole;
  auto write = [&](int fd) -> base::Result<void> {
    auto put = [&](std::string_view b) -> base::Result<void> {
      whole.Update(b);
      return base::fs::WriteAll(fd, b, path);
    };
    TALMO_TRY(put(p->Runtime));
    TALMO_TRY(put(*dbHead));
    vuz_core::ArtifactPass("write");
    auto again = CompressDatabase(p->DB, put, nullptr);
    if (!again) return base::Fail(std::move(again).error());
    // The head and the signed manifest already state the measured values, so a differing second
    // pass cannot be kept. Failing inside the writer fails the atomic write, and a file already at
    // `path` stays as it was.
    if (again->SHA256 != measured->SHA256 || again->Size != measured->Size) {
      return base::Fail(Invalid("vuz artifact: the database changed while it was written; run the command again"));
    }
    return put(tail);
  };
  const std::filesystem::path dir = path.parent_path();
  // Inside a workspace's .talmo no link is followed from the workspace down.
  const std::filesystem::path ws = base::fs::ParentOfElement(path, ".talmo");
  // A bare file name has an empty parent, so there is no directory to make.
  if (!dir.empty()) TALMO_TRY(base::fs::MkdirAllUnder(ws, dir, 0700));
  TALMO_TRY(base::fs::WriteFileAtomicUnder(ws, path, base::fs::FileWriter(write), 0600));
  // `Bytes` and `Database` stay empty, so WriteAtomic refuses this result; the file is already in
  // place.
  Artifact out;
  out.Manifest = std::move(s->Manifest);
  out.SHA256 = vuz_core::DigestText(whole.Final());
  out.ResolutionKeys = std::move(p->DB.ResolutionKeys);
  return out;
}

base::Result<void> WriteAtomic(const std::filesystem::path& path, const Artifact* artifact) {
  // An empty artifact, such as the result of BuildTo, is refused before anything is touched, so it
  // cannot replace a good file with an empty one.
  if (artifact == nullptr || artifact->Bytes.empty()) return base::Fail(Invalid("vuz artifact: empty artifact"));
  const std::filesystem::path dir = path.parent_path();
  // Inside a workspace's .talmo no link is followed from the workspace down.
  const std::filesystem::path ws = base::fs::ParentOfElement(path, ".talmo");
  if (!dir.empty()) TALMO_TRY(base::fs::MkdirAllUnder(ws, dir, 0700));
  return base::fs::WriteFileAtomicUnder(ws, path, artifact->Bytes, 0600);
}

// Neither digest nor signature is looked at here. A caller that relies on them has to run Verify
// on the same bytes.
base::Result<std::shared_ptr<chromadb::Database>> DatabaseFromModule(std::string_view module) {
  auto compressed = ReadCustomSection(module, kChromaDBSection);
  if (!compressed) return base::Fail(std::move(compressed).error());
  return LoadCompressed(*compressed);
}

// The steps before the signature compare against a manifest that is not yet proven, so their
// success means nothing alone; a result is returned only after the last check has passed.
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
  // The digest is taken over the compressed bytes and compared before they are unpacked, so
  // altered data never reaches gunzip or the database loader.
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
  // Packing the parts again and comparing every byte also catches mere reordering. If the manifest
  // stood before the database, both digests above would still match, but the repacked module would
  // have the database first and differ.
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
  // The signature section is not itself signed, so its key id counts only if it equals the one
  // inside the signed manifest.
  if (sig->Algorithm != kSignatureAlgorithm || sig->KeyID != m.SigningKeyID) {
    return base::Fail(Invalid("vuz artifact: signature metadata mismatch"));
  }
  auto publicKey = base::encoding::Base64Decode(m.SigningPublicKey);
  // Ed25519Verify is given only values of the exact length: a 32-byte key is 44 Base64 characters,
  // a 64-byte signature 88.
  if (!publicKey || publicKey->size() != base::crypto::kEd25519PublicKeySize) {
    return base::Fail(Invalid("vuz artifact: invalid signing public key"));
  }
  auto value = base::encoding::Base64Decode(sig->Value);
  if (!value || value->size() != base::crypto::kEd25519SignatureSize) {
    return base::Fail(Invalid("vuz artifact: invalid signature encoding"));
  }
  // Checked over the section's bytes as read and not over a new encoding of `m`, so a difference
  // in mere formatting fails too.
  if (!base::crypto::Ed25519Verify(*publicKey, *manifestBytes, *value)) {
    return base::Fail(Invalid("vuz artifact: signature verification failed"));
  }
  return Verification{m, digest(artifact)};
}

}  // namespace talmo::vuz_artifact
