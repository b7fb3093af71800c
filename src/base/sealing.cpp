/*
 * Wraps libargon2 and libcrypto so that callers deal in byte strings and Result values. Argon2id
 * turns a password into key bytes, and the AES-GCM pair encrypts and decrypts with a key of the
 * right size. Both directions check sizes first, because libcrypto gets bare pointers, and both
 * use the same layout, ciphertext followed by tag. The nonce is not part of that output, so the
 * caller has to keep it for opening.
 */
#include "base/sealing.h"

#include <argon2.h>
#include <openssl/evp.h>

#include <memory>

namespace talmo::base::crypto {

namespace {

struct CipherCtxFree { void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); } };
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* W(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// EVP_*Init_ex reads a fixed number of key and nonce bytes without knowing the view's length, so a
// short view must be stopped here.
Result<void> CheckSizes(std::string_view key, std::string_view nonce) {
  if (key.size() != kAesGcmKeySize) return Fail(Error("aes-gcm: key must be 32 bytes", ErrorKind::kInvalid));
  if (nonce.size() != kAesGcmNonceSize) return Fail(Error("aes-gcm: nonce must be 12 bytes", ErrorKind::kInvalid));
  return {};
}

}  // namespace

Result<SecretBytes> Argon2id(std::string_view password, std::string_view salt, uint32_t time,
                             uint32_t memory_kib, size_t length, uint32_t lanes) {
  std::string out(length, '\0');
  // libargon2 checks the parameters itself; for example, it wants at least 8 KiB per lane, so four
  // lanes with 16 KiB fail here.
  const int rc = argon2id_hash_raw(time, memory_kib, lanes, password.data(), password.size(), salt.data(),
                                   salt.size(), out.data(), out.size());
  if (rc != ARGON2_OK) {
    return Fail(Error(std::string("argon2id: ") + argon2_error_message(rc), ErrorKind::kInvalid));
  }
  return SecretBytes(std::move(out));
}

Result<std::string> AesGcmSeal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                               std::string_view aad) {
  TALMO_TRY(CheckSizes(key, nonce));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string out(plaintext.size() + kAesGcmTagSize, '\0');
  int len = 0, fin = 0;
  // The order matters: additional data goes in before the plaintext and with a null output, and
  // the tag exists only after the final step. A 100-byte plaintext gives 116 bytes, with the tag
  // at offset 100.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(key), U(nonce)) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, U(aad), static_cast<int>(aad.size())) != 1) ||
      EVP_EncryptUpdate(ctx.get(), W(out), &len, U(plaintext), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), W(out) + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kAesGcmTagSize, W(out) + plaintext.size()) != 1) {
    return Fail(Error("aes-gcm: encryption failed"));
  }
  return out;
}

Result<SecretBytes> AesGcmOpen(std::string_view key, std::string_view nonce, std::string_view sealed,
                               std::string_view aad) {
  TALMO_TRY(CheckSizes(key, nonce));
  // One error serves input too short for a tag, a wrong tag and a libcrypto failure, so callers
  // cannot tell them apart.
  const Error auth_failed("aes-gcm: message authentication failed", ErrorKind::kInvalid);
  if (sealed.size() < kAesGcmTagSize) return Fail(auth_failed);
  const size_t n = sealed.size() - kAesGcmTagSize;
  // Copied because the ctrl call takes a non-const pointer.
  std::string tag(sealed.substr(n));
  std::string out(n, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0, fin = 0;
  // The update writes plaintext before anything is authenticated; only the final step compares the
  // tag, so out must not be used until it succeeds.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(key), U(nonce)) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, U(aad), static_cast<int>(aad.size())) != 1) ||
      EVP_DecryptUpdate(ctx.get(), W(out), &len, U(sealed), static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kAesGcmTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), W(out) + len, &fin) != 1) {
    // By now out may hold unauthenticated plaintext, which must not outlive the failure.
    Cleanse(out);
    return Fail(auth_failed);
  }
  return SecretBytes(std::move(out));
}

}  // namespace talmo::base::crypto
