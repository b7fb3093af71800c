/*
 * Signing and hashing both go through SigningMessage, so BundleHash digests the same bytes that
 * Signer::Sign signs.
 */
#include "vuz_core/signing_claim.h"

#include "base/encoding.h"
#include "vuz_core/digest.h"
#include "vuz_core/signer.h"

namespace talmo::vuz_core {

SigningClaim ClaimOf(const Bundle& b) {
  // Filled by position: the order must follow the fields of SigningClaim, and since all of them
  // are strings, a swap would compile yet change the signed bytes.
  return SigningClaim{b.SchemaVersion,  b.SessionID,         b.DVEID,
                      b.UserID,         b.ProjectID,         b.PolicyHash,
                      b.EventLogRoot,   b.ArtifactMerkleRoot, b.WorkspaceBaseHash,
                      b.WorkspaceFinalHash, b.EventBundleRoot};
}

base::Result<std::string> SigningMessage(const Bundle& b) { return base::json::Encode(ClaimOf(b)); }

base::Result<std::string> BundleHash(const Bundle& b) {
  auto msg = SigningMessage(b);
  if (!msg) return base::Fail(msg.error());
  return sha256Hex(*msg);
}

base::Result<void> Signer::Sign(Bundle& bundle) const {
  // An old signature goes first, so an early return below cannot leave it in place.
  bundle.Signature.reset();
  auto msg = SigningMessage(bundle);
  if (!msg) return base::Fail(msg.error());
  auto sig = SignBytes(*msg);
  if (!sig) return base::Fail(sig.error());
  bundle.Signature = vuz_core::Signature{keyID_, "ed25519", base::encoding::Base64Encode(*sig)};
  return {};
}

}  // namespace talmo::vuz_core
