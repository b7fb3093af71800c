/*
 * Checks a bundle's signature, evidence and policy decisions and turns the findings into a report.
 * VerifyBundle stops at an unknown schema; otherwise it goes through the signature, hash chain,
 * artifact root, workspace hashes and policy replay, carrying on after a failure so the report
 * shows the later findings too. Each step appends a CheckResult, while rejected, isSigned and
 * replayPassed carry the outcome to the status and trust level. The certificate hash is taken
 * after these because it covers them.
 */
#include "vuz_core/bundle_verify.h"

#include "base/crypto.h"
#include "base/encoding.h"
#include "vuz_core/digest.h"
#include "vuz_core/event_log.h"
#include "vuz_core/merkle.h"
#include "vuz_core/signing_claim.h"
#include "vuz_core/verify_error.h"

namespace talmo::vuz_core {

namespace {

// The part of a report its certificate hash covers; hashed, never read.
struct CertifiedPart {
  // Borrowed: it must outlive the encoding, as it does within CertificateHash.
  const ValidationReport* report = nullptr;
};

template <class IO>
void mapping(IO& io, CertifiedPart& c) {
  io.record("CertifiedPart", base::json::write_only);
  MapCertifiedMembers(io, *c.report);
}

// Call it once status, trust level, checks and warnings are final. VerifiedAt lies outside the
// hashed members, so two runs with the same findings give the same hash.
std::string CertificateHash(const ValidationReport& r) {
  return sha256Hex(base::json::ToJSON(CertifiedPart{&r}));
}

}  // namespace

base::Result<bool> VerifySignature(const Bundle& bundle, const KeyResolver& resolver) {
  if (!bundle.Signature) return false;
  const Signature& sig = *bundle.Signature;
  // Tested before the resolver, so an unsupported algorithm is an error even when no keys are
  // configured.
  if (sig.Algorithm != "ed25519") return FailVerify(kCodeSignature, "unsupported algorithm " + sig.Algorithm);
  if (!resolver) return false;
  std::optional<std::string> pub = resolver(sig.KeyID);
  if (!pub) return FailVerify(kCodeSignature, "unknown signing key " + sig.KeyID);
  auto raw = base::encoding::Base64Decode(sig.Value);
  if (!raw) return FailVerify(kCodeSignature, "malformed signature encoding");
  auto msg = SigningMessage(bundle);
  // A signing message that could not be built ends in the same error, and the short circuit keeps
  // it from being dereferenced.
  if (!msg || !base::crypto::Ed25519Verify(*pub, *msg, *raw)) {
    return FailVerify(kCodeSignature, "signature verification failed");
  }
  return true;
}

ValidationReport VerifyBundle(const Bundle& bundle, const KeyResolver& resolver, const Policy* policy,
                              const Evidence* evidence, base::Clock& clock) {
  ValidationReport r;
  r.SessionID = bundle.SessionID;
  r.DVEID = bundle.DVEID;
  r.VerifiedAt = base::FormatRFC3339(clock.Now());
  auto add = [&r](std::string name, bool passed, std::string detail, bool skipped = false) {
    r.Checks.push_back(CheckResult{std::move(name), passed, std::move(detail), skipped});
  };
  // A failed check that rejects the bundle: its text is both the detail and an error.
  bool rejected = false;
  auto reject = [&](std::string name, std::string text) {
    // Copies the text; moving it here would leave nothing for Errors below.
    add(std::move(name), false, text);
    r.Errors.push_back(std::move(text));
    rejected = true;
  };

  bool isSigned = false;
  bool replayPassed = false;
  // No later check runs on another schema: the report then holds this one check, and TrustLevel
  // stays empty.
  if (bundle.SchemaVersion != kBundleSchemaVersion) {
    add("schema", false, "unexpected schema_version " + bundle.SchemaVersion);
    r.Status = "rejected";
    r.Errors.push_back("unsupported bundle schema");
  } else {
    add("schema", true, std::string(kBundleSchemaVersion));

    // Signature.
    if (!bundle.Signature) {
      // Being unsigned does not reject: if no other check does, the bundle ends as "recorded".
      add("signature", false, "bundle is unsigned");
    } else if (auto valid = VerifySignature(bundle, resolver); !valid) {
      reject("signature", valid.error().Text());
    } else if (*valid) {
      add("signature", true, "ed25519 signature valid");
      isSigned = true;
    } else {
      // A signature nobody can check is a failure, never a pass.
      add("signature", false, "signature not verifiable with configured keys");
      rejected = true;
    }

    // Event-log hash chain.
    if (evidence != nullptr && !evidence->Events.empty()) {
      // Null evidence and an empty event list are treated alike: the check is marked skipped and
      // leaves the status as it is.
      if (auto ok = VerifyEventLog(evidence->Events, bundle.EventLogRoot); !ok) {
        reject("hash_chain", ok.error().Text());
      } else {
        add("hash_chain", true, "event-log hash chain consistent");
      }
    } else {
      add("hash_chain", false, "event log evidence not supplied", true);
    }

    // Artifact Merkle root.
    if (evidence != nullptr && !evidence->ArtifactHashes.empty()) {
      if (MerkleRoot(evidence->ArtifactHashes) != bundle.ArtifactMerkleRoot) {
        reject("merkle_root", VerifyError{kCodeMerkleRoot, "artifact merkle root mismatch"}.Text());
      } else {
        add("merkle_root", true, "artifact merkle root consistent");
      }
    } else {
      add("merkle_root", false, "artifact evidence not supplied", true);
    }

    // Workspace hashes.
    if (!bundle.WorkspaceBaseHash.empty() && !bundle.WorkspaceFinalHash.empty()) {
      add("workspace_hashes", true, "workspace base and final hashes present");
    } else {
      add("workspace_hashes", false, "missing workspace base or final hash");
      r.Warnings.push_back("workspace hashes not recorded");
    }

    // Policy replay.
    if (policy != nullptr) {
      auto violations = ReplayPolicy(bundle, *policy);
      if (!violations.empty()) {
        add("policy_replay", false, "policy replay found violations");
        // Violations become warnings, not errors, so a signed bundle can still reach
        // "verified_with_warnings", with trust level "signed".
        for (const auto& v : violations) {
          r.Warnings.push_back("policy violation: " + v.EventType + " expected " + v.Expected + " got " +
                               v.Actual);
        }
      } else {
        add("policy_replay", true, "all permission decisions consistent with policy");
        replayPassed = true;
      }
    } else {
      add("policy_replay", false, "no policy supplied for replay", true);
    }

    // Status and trust level.
    if (rejected) {
      r.Status = "rejected";
      r.TrustLevel = "unsupervised";
    } else if (!isSigned) {
      r.Status = "recorded";
      r.TrustLevel = "recorded";
    } else {
      // Status and trust are derived separately: a signed bundle lacking its final workspace hash
      // is "verified_with_warnings", yet "policy_verified" if its replay passed and "signed" if no
      // policy was given.
      r.Status = r.Warnings.empty() ? "verified" : "verified_with_warnings";
      // A signed bundle whose decisions all replay is trusted above its signature alone.
      r.TrustLevel = replayPassed ? "policy_verified" : r.Warnings.empty() ? "certified" : "signed";
    }
  }

  // Finishing.
  if (r.Status == "rejected") {
    // Errors is empty when the only cause was a signature that no configured key could check.
    r.Summary = "Bundle rejected: " + (r.Errors.empty() ? std::string("verification failed") : r.Errors.front());
  } else {
    r.CertificateHash = CertificateHash(r);
    r.Summary = "Bundle " + r.Status + " with trust level " + r.TrustLevel + ".";
  }
  return r;
}

}  // namespace talmo::vuz_core
