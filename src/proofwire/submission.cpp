// The claim of a proof submission, its Ed25519 signature, and the validator key's decoding.
#include "base/crypto.h"
#include "base/encoding.h"
#include "proofwire/records.h"
#include "vuz_core/signer.h"

namespace talmo::proofwire {

namespace {

// The signed part of a submission; signed and sent, never read back on its own.
struct SubmissionClaim {
  const ProofSubmission* submission = nullptr;
};

template <class IO>
void mapping(IO& io, SubmissionClaim& c) {
  io.record("SubmissionClaim", base::json::write_only);
  MapSubmission(io, *c.submission, /*with_signature=*/false);
}

}  // namespace

base::Result<std::string> ProofSubmission::ClaimBytes() const { return base::json::Encode(SubmissionClaim{this}); }

base::Result<void> ProofSubmission::Sign(std::string_view private_key) {
  // A 64-byte private key is the seed followed by its public key; only the seed signs.
  if (private_key.size() == 2 * base::crypto::kEd25519SeedSize) {
    private_key = private_key.substr(0, base::crypto::kEd25519SeedSize);
  }
  auto claim = ClaimBytes();
  if (!claim) return base::Fail(std::move(claim).error());
  auto sig = base::crypto::Ed25519Sign(private_key, *claim);
  if (!sig) return base::Fail(std::move(sig).error());
  Signature = base::encoding::Base64Encode(*sig);
  return {};
}

base::Result<void> ProofSubmission::Sign(const vuz_core::Signer& signer) {
  SigningKeyID = signer.KeyID();
  auto claim = ClaimBytes();
  if (!claim) return base::Fail(std::move(claim).error());
  auto sig = signer.SignBytes(*claim);
  if (!sig) return base::Fail(std::move(sig).error());
  Signature = base::encoding::Base64Encode(*sig);
  return {};
}

bool ProofSubmission::VerifySignature(std::string_view public_key) const {
  auto claim = ClaimBytes();
  auto sig = base::encoding::Base64Decode(Signature);
  return claim && sig && base::crypto::Ed25519Verify(public_key, *claim, *sig);
}

base::Result<std::string> ValidatorKey::Decode() const {
  if (KeyID.empty() || Algorithm != kValidatorKeyAlgorithm) {
    return base::Fail(base::Error("invalid validator key metadata", base::ErrorKind::kInvalid));
  }
  auto key = base::encoding::Base64Decode(PublicKey);
  if (!key || key->size() != 32) {
    return base::Fail(
        base::Error("validator public key must be base64-encoded 32-byte X25519 key", base::ErrorKind::kInvalid));
  }
  return std::move(*key);
}

}  // namespace talmo::proofwire
