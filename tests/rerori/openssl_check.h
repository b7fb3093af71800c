// OpenSSL as the independent judge of the pod module's keys and signatures.
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

namespace talmo::rerori {

// True when `sig` (r then s, 32 bytes each) is a valid ECDSA P-256 signature of SHA-256(msg)
// under the DER SubjectPublicKeyInfo `spki`.
inline bool OpenSSLVerify(const std::string& spki, const std::string& msg, const std::string& sig) {
  if (sig.size() != 64) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(spki.data());
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
  if (key == nullptr) return false;
  ECDSA_SIG* s = ECDSA_SIG_new();
  ECDSA_SIG_set0(s, BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int der_len = i2d_ECDSA_SIG(s, &der);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, der, static_cast<size_t>(der_len),
                                   reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  OPENSSL_free(der);
  ECDSA_SIG_free(s);
  EVP_PKEY_free(key);
  return ok;
}

// The DER SubjectPublicKeyInfo OpenSSL derives from a DER private key, or "" when it cannot
// read the key.
inline std::string OpenSSLPublicKeyOf(const std::string& private_der) {
  const auto* p = reinterpret_cast<const unsigned char*>(private_der.data());
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(private_der.size()));
  if (key == nullptr) return "";
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(key, &der);
  std::string out = len > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<size_t>(len)) : "";
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace talmo::rerori
