/*
 * Puts libsodium's one-shot AEAD calls behind functions that take and return strings. Sealing and
 * opening both check the key and nonce sizes, make sure the library is initialised, and size the
 * output exactly before the call. The nonce is not part of the sealed output: the caller must keep
 * it for opening and must not use it twice under one key.
 */
#include "base/xchacha20poly1305.h"

#include <sodium.h>

#include <cstdlib>

#include "base/crypto.h"

namespace talmo::base::crypto {

namespace {

// These stop the build if the header's sizes drift from libsodium's, since buffers and length
// checks here rely on the header's values.
static_assert(kXChaCha20Poly1305KeySize == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
static_assert(kXChaCha20Poly1305NonceSize == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(kXChaCha20Poly1305TagSize == crypto_aead_xchacha20poly1305_ietf_ABYTES);

// A function-local static is initialised once, even when first calls race. Only a negative result
// is fatal, because sodium_init returns 1 when the library was already initialised.
void EnsureSodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) std::abort();  // libsodium cannot run at all on this machine
    return true;
  }();
  (void)ready;
}

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* U(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// libsodium takes the key and nonce as bare pointers without lengths, so a short one would be read
// past its end.
Result<void> CheckSizes(std::string_view key, std::string_view nonce) {
  if (key.size() != kXChaCha20Poly1305KeySize) {
    return Fail(Error("chacha20poly1305: bad key length", ErrorKind::kInvalid));
  }
  if (nonce.size() != kXChaCha20Poly1305NonceSize) {
    return Fail(Error("chacha20poly1305: bad nonce length", ErrorKind::kInvalid));
  }
  return {};
}

}  // namespace

Result<std::string> XChaCha20Poly1305Seal(std::string_view key, std::string_view nonce,
                                          std::string_view message, std::string_view associated_data) {
  TALMO_TRY(CheckSizes(key, nonce));
  EnsureSodium();
  // A 5-byte message gives 21 bytes, 5 of ciphertext and 16 of tag; an empty message gives the tag
  // alone.
  std::string out(message.size() + kXChaCha20Poly1305TagSize, '\0');
  unsigned long long len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(U(out), &len, U(message), message.size(), U(associated_data),
                                                 associated_data.size(), nullptr, U(nonce), U(key)) != 0 ||
      len != out.size()) {
    return Fail(Error("chacha20poly1305: sealing failed"));
  }
  return out;
}

Result<std::string> XChaCha20Poly1305Open(std::string_view key, std::string_view nonce,
                                          std::string_view sealed, std::string_view associated_data) {
  TALMO_TRY(CheckSizes(key, nonce));
  EnsureSodium();
  // Keeps the unsigned subtraction below from wrapping: 10 - 16 would ask for an enormous string.
  // Exactly 16 bytes passes, as a sealed empty message.
  if (sealed.size() < kXChaCha20Poly1305TagSize) {
    return Fail(Error("chacha20poly1305: message authentication failed", ErrorKind::kInvalid));
  }
  std::string out(sealed.size() - kXChaCha20Poly1305TagSize, '\0');
  unsigned long long len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(U(out), &len, nullptr, U(sealed), sealed.size(),
                                                 U(associated_data), associated_data.size(), U(nonce),
                                                 U(key)) != 0 ||
      len != out.size()) {
    Cleanse(out);
    return Fail(Error("chacha20poly1305: message authentication failed", ErrorKind::kInvalid));
  }
  return out;
}

}  // namespace talmo::base::crypto
