// Cryptographic primitives behind our own types, so callers never see OpenSSL: SHA-256 (one-shot
// and streaming), HKDF-SHA-256, Ed25519 from a 32-byte seed, secure random bytes, constant-time
// comparison and a holder that wipes secrets. Byte strings travel as std::string /
// std::string_view; keys and signatures are raw bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace talmo::base::crypto {

inline constexpr size_t kSha256Size = 32;
inline constexpr size_t kEd25519SeedSize = 32;
inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519SignatureSize = 64;

using Sha256Digest = std::array<uint8_t, kSha256Size>;

// SHA-256 of `data` in one call.
Sha256Digest Sha256Sum(std::string_view data);

// SHA-1, for names and ids other programs define with it (git object ids, short socket names);
// never for anything that must resist collisions.
inline constexpr size_t kSha1Size = 20;
using Sha1Digest = std::array<uint8_t, kSha1Size>;
Sha1Digest Sha1Sum(std::string_view data);

// Streaming SHA-256 for content that is not held whole in memory. Final() ends the stream; the
// object may be reused after Reset().
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void Update(std::string_view data);
  Sha256Digest Final();
  void Reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether `s` is a SHA-256 digest written as 64 lower-case hexadecimal digits.
bool IsSha256Hex(std::string_view s);

// The SHA-256 digest, in lower case, that a checksum list gives for the file `name`. The list's
// lines are "<digest> <name>" as sha256sum writes them (blanks or a tab between, "*" before a name
// hashed in binary mode); with `bareLine`, a list whose one line is a digest alone gives it too.
// nullopt when the list does not name the file; an error when it names it with something that is
// no digest, or with two different digests.
Result<std::optional<std::string>> ListedSha256(std::string_view list, std::string_view name, bool bareLine);

// The Ed25519 public key (32 bytes) of a 32-byte seed. Fails on a seed of another length.
Result<std::string> Ed25519PublicKey(std::string_view seed);

// Plain Ed25519 signature (64 bytes; no pre-hash, no context) of `message` under the key made from
// `seed`. Fails on a seed of another length.
Result<std::string> Ed25519Sign(std::string_view seed, std::string_view message);

// True only when `signature` is a valid 64-byte Ed25519 signature of `message` under the 32-byte
// `public_key`; any malformed input is simply not valid.
bool Ed25519Verify(std::string_view public_key, std::string_view message, std::string_view signature);

// `n` bytes from the system's cryptographically secure random source.
Result<std::string> RandomBytes(size_t n);

// Compares in time that depends only on the lengths; different lengths are unequal.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Overwrites `buf` with zeros in a way the compiler keeps (for secrets about to be dropped).
void Cleanse(std::string& buf);

// HKDF with SHA-256 (RFC 5869): `length` bytes (at most 255 * 32) derived from the input key
// material, salt and info. The output is key material: hold it in SecretBytes.
Result<std::string> HkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info,
                               size_t length);

// Owns secret bytes (a data key, a private key, a shared secret, a seed) and overwrites every byte
// of its buffer when it is destroyed, reassigned or moved from, so no copy outlives its use. It
// has no text form and cannot be copied by accident; Clone() says so out loud.
class SecretBytes {
 public:
  SecretBytes() = default;
  // Takes the bytes; the string given up is wiped too.
  explicit SecretBytes(std::string&& bytes);
  // Copies the bytes; the caller wipes its own copy.
  static SecretBytes Copy(std::string_view bytes);
  ~SecretBytes();
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  SecretBytes Clone() const { return Copy(bytes_); }
  std::string_view view() const { return bytes_; }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  // Wipes the bytes now and leaves the holder empty.
  void Wipe() noexcept;

 private:
  std::string bytes_;
};

}  // namespace talmo::base::crypto
