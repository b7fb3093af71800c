/*
 * Exchanges raw key bytes held in strings with OpenSSL's EVP interface. Both public functions load
 * the private key through the same length-checking helper, then ask OpenSSL for the derived bytes
 * and accept them only at full key size. Owning pointers hold the EVP objects, so an early return
 * frees them, and no state is kept between calls.
 */
#include "base/x25519.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

namespace talmo::base::crypto {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The length is tested before OpenSSL sees the bytes, so a 31-byte key fails with its own message.
// Both failures carry kInvalid, which marks bad input rather than a failed computation.
Result<Pkey> PrivateKey(std::string_view key) {
  if (key.size() != kX25519KeySize) return Fail(Error("x25519: bad private key length", ErrorKind::kInvalid));
  Pkey p(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, U(key), key.size()));
  if (!p) return Fail(Error("x25519: invalid private key", ErrorKind::kInvalid));
  return p;
}

}  // namespace

Result<std::string> X25519PublicKey(std::string_view private_key) {
  auto key = PrivateKey(private_key);
  if (!key) return Fail(key.error());
  std::string pub(kX25519KeySize, '\0');
  // Goes in as the buffer's capacity and comes back as the number of bytes written, hence the
  // second check below.
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key->get(), reinterpret_cast<unsigned char*>(pub.data()), &len) != 1 ||
      len != kX25519KeySize) {
    return Fail(Error("x25519: cannot derive public key"));
  }
  return pub;
}

Result<std::string> X25519(std::string_view private_key, std::string_view peer_public_key) {
  auto key = PrivateKey(private_key);
  if (!key) return Fail(key.error());
  if (peer_public_key.size() != kX25519KeySize) {
    return Fail(Error("x25519: bad public key length", ErrorKind::kInvalid));
  }
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, U(peer_public_key), peer_public_key.size()));
  if (!peer) return Fail(Error("x25519: invalid public key", ErrorKind::kInvalid));
  PkeyCtx ctx(EVP_PKEY_CTX_new(key->get(), nullptr));
  // The order matters: `||` stops a null context from reaching OpenSSL, and the derivation must be
  // initialised before a peer can be set.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    return Fail(Error("x25519: key agreement failed"));
  }
  std::string secret(kX25519KeySize, '\0');
  size_t len = secret.size();
  // OpenSSL refuses an all-zero result, which a small-order peer point gives.
  if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(secret.data()), &len) != 1 ||
      len != kX25519KeySize) {
    // A failed derivation may leave secret bytes in the buffer, so it is wiped before the string
    // releases its memory.
    OPENSSL_cleanse(secret.data(), secret.size());
    return Fail(Error("x25519: key agreement failed"));
  }
  return secret;
}

}  // namespace talmo::base::crypto
