#include "base/crypto.h"

// SHA-256 goes through OpenSSL's direct digest functions, deprecated in favour of EVP: the EVP
// route reads the system's OpenSSL configuration and starts its providers at the first digest,
// about 2 ms, which a guarded tool call (one short process per call) paid every time. The direct
// functions run the same machine code, without the start-up and with less work per call.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <sys/random.h>

#include <cerrno>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "base/text.h"

namespace talmo::base::crypto {

namespace {

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

Result<Pkey> PrivateKey(std::string_view seed) {
  if (seed.size() != kEd25519SeedSize) {
    return Fail(Error("ed25519: seed must be 32 bytes", ErrorKind::kInvalid));
  }
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, U(seed), seed.size()));
  if (!key) return Fail(Error("ed25519: cannot load private key"));
  return key;
}

}  // namespace

Sha1Digest Sha1Sum(std::string_view data) {
  Sha1Digest out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha1(), nullptr) != 1) std::abort();
  return out;
}

bool IsSha256Hex(std::string_view s) {
  return s.size() == 2 * kSha256Size &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<std::optional<std::string>> ListedSha256(std::string_view list, std::string_view name, bool bareLine) {
  std::optional<std::string> named;
  std::optional<std::string> bare;
  size_t lines = 0;
  for (std::string_view line : text::NonEmptyLines(list)) {
    line = text::TrimSpace(line);
    if (line.empty()) continue;
    ++lines;
    const size_t blank = line.find_first_of(" \t");
    std::string_view file = blank == std::string_view::npos ? std::string_view() : text::TrimSpace(line.substr(blank));
    std::string digest = text::ToLower(std::string(line.substr(0, blank)));
    if (file.empty()) {
      bare = std::move(digest);
      continue;
    }
    // The binary-mode mark is part of the name field: "*" alone names a file of no name, not none.
    if (file.front() == '*') file.remove_prefix(1);
    if (file != name) continue;
    if (!IsSha256Hex(digest)) return Fail("checksum list: not a SHA-256 digest for " + std::string(name));
    if (named && *named != digest) return Fail("checksum list: two digests for " + std::string(name));
    named = std::move(digest);
  }
  if (named) return named;
  if (!bareLine || !bare || lines != 1) return std::optional<std::string>();
  if (!IsSha256Hex(*bare)) return Fail("checksum list: not a SHA-256 digest");
  return bare;
}

Sha256Digest Sha256Sum(std::string_view data) {
  SHA256_CTX ctx;
  Sha256Digest out{};
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, data.data(), data.size());
  SHA256_Final(out.data(), &ctx);
  return out;
}

struct Sha256::Impl {
  SHA256_CTX ctx;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) { Reset(); }
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Reset() { SHA256_Init(&impl_->ctx); }

void Sha256::Update(std::string_view data) { SHA256_Update(&impl_->ctx, data.data(), data.size()); }

Sha256Digest Sha256::Final() {
  Sha256Digest out{};
  SHA256_Final(out.data(), &impl_->ctx);
  return out;
}

Result<std::string> Ed25519PublicKey(std::string_view seed) {
  auto key = PrivateKey(seed);
  if (!key) return Fail(key.error());
  std::string pub(kEd25519PublicKeySize, '\0');
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key->get(), reinterpret_cast<unsigned char*>(pub.data()), &len) != 1 ||
      len != kEd25519PublicKeySize) {
    return Fail(Error("ed25519: cannot derive public key"));
  }
  return pub;
}

Result<std::string> Ed25519Sign(std::string_view seed, std::string_view message) {
  auto key = PrivateKey(seed);
  if (!key) return Fail(key.error());
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1) {
    return Fail(Error("ed25519: cannot start signing"));
  }
  std::string sig(kEd25519SignatureSize, '\0');
  size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, U(message),
                     message.size()) != 1 ||
      len != kEd25519SignatureSize) {
    return Fail(Error("ed25519: signing failed"));
  }
  return sig;
}

bool Ed25519Verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) {
    return false;
  }
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, U(public_key), public_key.size()));
  if (!key) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), U(signature), signature.size(), U(message), message.size()) == 1;
}

// The kernel's generator, asked directly: OpenSSL's would first seed a generator of its own from
// the same source, which costs a short-lived process more than the bytes.
Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::getrandom(out.data() + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(Error("random source failed", ErrorKind::kIO).WithErrno(errno));
    }
    done += static_cast<size_t>(got);
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void Cleanse(std::string& buf) {
  if (!buf.empty()) OPENSSL_cleanse(buf.data(), buf.size());
}

namespace {

// Wipes the whole buffer of `s`, spare capacity included (a short string keeps its bytes inside
// the string object itself), and leaves it empty.
void WipeAll(std::string& s) noexcept {
  s.resize(s.capacity());  // never reallocates; fills the spare room with zeros
  Cleanse(s);
  s.clear();
}

struct KdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

}  // namespace

Result<std::string> HkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info,
                               size_t length) {
  if (length == 0 || length > 255 * kSha256Size) {
    return Fail(Error("hkdf: invalid output length", ErrorKind::kInvalid));
  }
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return Fail(Error("hkdf: not available"));
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return Fail(Error("hkdf: cannot make context"));
  char digest[] = "SHA256";
  // OpenSSL takes non-const pointers but only reads these buffers.
  auto octets = [](const char* key, std::string_view v) {
    return OSSL_PARAM_construct_octet_string(key, const_cast<char*>(v.data()), v.size());
  };
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      octets(OSSL_KDF_PARAM_KEY, ikm),
      octets(OSSL_KDF_PARAM_SALT, salt),
      octets(OSSL_KDF_PARAM_INFO, info),
      OSSL_PARAM_construct_end(),
  };
  std::string out(length, '\0');
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), out.size(), params) != 1) {
    Cleanse(out);
    return Fail(Error("hkdf: derivation failed"));
  }
  return out;
}

// Moving hands a heap buffer over whole; a short string's bytes are copied out of the source
// object, so the source is wiped after every move.
SecretBytes::SecretBytes(std::string&& bytes) : bytes_(std::move(bytes)) { WipeAll(bytes); }

SecretBytes SecretBytes::Copy(std::string_view bytes) {
  SecretBytes s;
  s.bytes_.assign(bytes);
  return s;
}

SecretBytes::~SecretBytes() { WipeAll(bytes_); }

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
  WipeAll(other.bytes_);
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    WipeAll(bytes_);
    bytes_ = std::move(other.bytes_);
    WipeAll(other.bytes_);
  }
  return *this;
}

void SecretBytes::Wipe() noexcept { WipeAll(bytes_); }

}  // namespace talmo::base::crypto
