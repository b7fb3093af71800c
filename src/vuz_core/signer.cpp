/*
 * Derives an Ed25519 key pair from a seed, signs with it and names public keys by a hash prefix;
 * the moves and the destructor wipe the seed they give up.
 */
#include "vuz_core/signer.h"

#include "base/crypto.h"
#include "base/encoding.h"
#include "vuz_core/verify_error.h"

namespace talmo::vuz_core {

namespace {
// `bytes` must not exceed the 32-byte digest the span is cut from; 16 bytes give 32 hex digits.
std::string HexPrefix(std::string_view publicKey, size_t bytes) {
  auto digest = base::crypto::Sha256Sum(publicKey);
  return base::encoding::HexEncode(std::span<const uint8_t>(digest.data(), bytes));
}
}  // namespace

std::string stableSigningKeyID(std::string_view publicKey) {
  return "talmo-ed25519-" + HexPrefix(publicKey, 16);
}

Signer::Signer(Signer&& other) noexcept
    : keyID_(std::move(other.keyID_)), seed_(std::move(other.seed_)), public_(std::move(other.public_)) {
  // A moved-from string has unspecified content and may still hold seed bytes, which clear() alone
  // need not erase.
  base::crypto::Cleanse(other.seed_);
  other.seed_.clear();
}

Signer& Signer::operator=(Signer&& other) noexcept {
  if (this != &other) {
    // Wiped before the move assignment below drops or reuses this buffer; the self-check keeps a
    // self-move from erasing the only seed.
    base::crypto::Cleanse(seed_);
    keyID_ = std::move(other.keyID_);
    seed_ = std::move(other.seed_);
    public_ = std::move(other.public_);
    base::crypto::Cleanse(other.seed_);
    other.seed_.clear();
  }
  return *this;
}

Signer::~Signer() { base::crypto::Cleanse(seed_); }

base::Result<std::string> Signer::SignBytes(std::string_view message) const {
  return base::crypto::Ed25519Sign(seed_, message);
}

std::string Signer::PublicKeyID() const { return "talmo-pub-" + HexPrefix(public_, 8); }

base::Result<Signer> SignerFromSeed(std::string keyID, std::string_view seed) {
  if (seed.size() != base::crypto::kEd25519SeedSize) {
    return FailVerify(kCodeSigner, "seed must be 32 bytes");
  }
  auto pub = base::crypto::Ed25519PublicKey(seed);
  if (!pub) return base::Fail(pub.error());
  Signer s;
  s.keyID_ = std::move(keyID);
  s.seed_ = std::string(seed);
  s.public_ = std::move(*pub);
  return s;
}

}  // namespace talmo::vuz_core
