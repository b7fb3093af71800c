// The project's Ed25519 signing identity: a key pair made from a 32-byte seed, with the key id
// written into signatures. It signs bundles and any other byte string. The seed never leaves the
// object: there is no accessor, printer or text form that shows it, and it is wiped on
// destruction.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace talmo::vuz_core {

struct Bundle;

// Looks up the 32-byte Ed25519 public key of a key id; nullopt when the id is unknown.
using KeyResolver = std::function<std::optional<std::string>(std::string_view keyID)>;

// "talmo-ed25519-" + 32 hex digits: the first 16 bytes of SHA-256 of the public key.
std::string stableSigningKeyID(std::string_view publicKey);

class Signer {
 public:
  Signer(const Signer& other) = default;
  Signer& operator=(const Signer& other) = default;
  Signer(Signer&& other) noexcept;
  Signer& operator=(Signer&& other) noexcept;
  ~Signer();

  const std::string& KeyID() const { return keyID_; }
  // The 32-byte public key.
  const std::string& Public() const { return public_; }
  // The 64-byte Ed25519 signature of `message`.
  base::Result<std::string> SignBytes(std::string_view message) const;
  // "talmo-pub-" + 16 hex digits: the first 8 bytes of SHA-256 of the public key.
  std::string PublicKeyID() const;

  // Clears the bundle's signature, signs its signing claim and attaches a signature with this
  // key id, "ed25519" and the Base64 value. On failure the bundle stays unsigned.
  base::Result<void> Sign(Bundle& bundle) const;

 private:
  friend base::Result<Signer> SignerFromSeed(std::string keyID, std::string_view seed);
  Signer() = default;

  std::string keyID_;
  std::string seed_;
  std::string public_;
};

// Derives the key pair of a 32-byte seed. Any other length fails with the VerifyError
// "signer: seed must be 32 bytes".
base::Result<Signer> SignerFromSeed(std::string keyID, std::string_view seed);

}  // namespace talmo::vuz_core
