/*
 * Converts between raw key and signature bytes and libcrypto's objects for the secp256k1 curve.
 * Public keys are parsed with plain big-number arithmetic into a Point, which Compress and Verify
 * take. Private scalars go through PublicKeyOf first, which checks their range and derives the
 * public half; signing and DER export then load both halves as one key. libcrypto speaks DER for
 * signatures, so Sign unpacks it to fixed-width r|s and Verify packs it again.
 */
#include "base/secp256k1.h"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

#include "base/encoding.h"

namespace talmo::base::secp256k1 {

namespace {

// Numbers are wiped as they are freed, since some of them are private scalars.
struct BnFree { void operator()(BIGNUM* b) const { BN_clear_free(b); } };
struct CtxFree { void operator()(BN_CTX* c) const { BN_CTX_free(c); } };
struct GroupFree { void operator()(EC_GROUP* g) const { EC_GROUP_free(g); } };
struct PointFree { void operator()(EC_POINT* p) const { EC_POINT_free(p); } };
struct PkeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct PkeyCtxFree { void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); } };
struct SigFree { void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); } };
struct BldFree { void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); } };
struct ParamFree { void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); } };
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, CtxFree>;
using Group = std::unique_ptr<EC_GROUP, GroupFree>;
using EcPoint = std::unique_ptr<EC_POINT, PointFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using Sig = std::unique_ptr<ECDSA_SIG, SigFree>;

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

Bn FromBytes(std::string_view b) { return Bn(BN_bin2bn(U(b), static_cast<int>(b.size()), nullptr)); }
// With a null target BN_hex2bn allocates the number, which the returned Bn then owns.
Bn FromHex(const char* hex) {
  BIGNUM* b = nullptr;
  BN_hex2bn(&b, hex);
  return Bn(b);
}
// Pads with zeros on the left: a value that needs only 31 bytes still fills 32, which keeps the
// offsets in r|s and in points fixed.
std::string ToBytes32(const BIGNUM* b) {
  std::string out(32, '\0');
  BN_bn2binpad(b, reinterpret_cast<unsigned char*>(out.data()), 32);
  return out;
}

// The two constants differ only in their lower half and are not interchangeable: coordinates are
// compared with the field prime, while private scalars, r and s are compared with the group order.
constexpr const char* kFieldPrime = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFC2F";
constexpr const char* kOrder = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141";

Error Invalid(std::string message) { return Error(std::move(message), ErrorKind::kInvalid); }

// y^2 = x^3 + 7 (mod p).
Bn CurveRhs(const BIGNUM* x, const BIGNUM* p, BN_CTX* ctx) {
  // Squares x, multiplies by x again and adds 7, reducing at each step; x = 2 goes 4, 8, 15.
  Bn rhs(BN_new());
  Bn seven(BN_new());
  BN_set_word(seven.get(), 7);
  BN_mod_sqr(rhs.get(), x, p, ctx);
  BN_mod_mul(rhs.get(), rhs.get(), x, p, ctx);
  BN_mod_add(rhs.get(), rhs.get(), seven.get(), p, ctx);
  return rhs;
}

Result<Pkey> PublicPkey(const Point& point) {
  // Whatever form the key was parsed from, it is loaded in the uncompressed one: the byte 04, then
  // x and y.
  std::string encoded = "\x04" + point.x + point.y;
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "secp256k1", 0);
  // The builder keeps only a pointer to these bytes until OSSL_PARAM_BLD_to_param copies them, so
  // encoded has to live past that call.
  OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, encoded.data(), encoded.size());
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return Fail(Invalid("secp256k1: cannot load public key"));
  }
  return Pkey(key);
}

}  // namespace

Result<Point> ParsePublicKey(std::string_view key) {
  BnCtx ctx(BN_CTX_new());
  Bn p = FromHex(kFieldPrime);
  // An empty key gets format 0 and falls through both length branches to the length error at the
  // end.
  const auto format = key.empty() ? 0 : static_cast<uint8_t>(key[0]);
  if (key.size() == 65) {
    if (format != 4 && format != 6 && format != 7) {
      return Fail(Invalid(fmt::format("invalid public key: unsupported format: {:x}", format)));
    }
    Bn x = FromBytes(key.substr(1, 32));
    Bn y = FromBytes(key.substr(33, 32));
    // Coordinates at or above the prime are refused rather than reduced; otherwise x and x + p
    // would be two encodings of one point.
    if (BN_cmp(x.get(), p.get()) >= 0) return Fail(Invalid("invalid public key: x >= field prime"));
    if (BN_cmp(y.get(), p.get()) >= 0) return Fail(Invalid("invalid public key: y >= field prime"));
    Bn y2(BN_new());
    BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
    // Both coordinates were given, so it is enough to compare y squared with the right side of the
    // curve equation.
    if (BN_cmp(y2.get(), CurveRhs(x.get(), p.get(), ctx.get()).get()) != 0) {
      return Fail(Invalid(fmt::format("invalid public key: [{},{}] not on secp256k1 curve",
                                      encoding::HexEncode(key.substr(1, 32)), encoding::HexEncode(key.substr(33, 32)))));
    }
    // Hybrid keys state the parity of y in their first byte, 06 for even and 07 for odd, so 07
    // with an even y fails. Format 04 makes no such claim and skips the test.
    if (format != 4 && (BN_is_odd(y.get()) != 0) != (format == 7)) {
      return Fail(Invalid(fmt::format("invalid public key: y oddness does not match specified value of {}",
                                      format == 7)));
    }
    return Point{std::string(key.substr(1, 32)), std::string(key.substr(33, 32))};
  }
  if (key.size() == 33) {
    if (format != 2 && format != 3) {
      return Fail(Invalid(fmt::format("invalid public key: unsupported format: {:x}", format)));
    }
    Bn x = FromBytes(key.substr(1, 32));
    if (BN_cmp(x.get(), p.get()) >= 0) return Fail(Invalid("invalid public key: x >= field prime"));
    Bn rhs = CurveRhs(x.get(), p.get(), ctx.get());
    // Not every x has a point: when the right side has no square root modulo p, BN_mod_sqrt
    // returns null. A root that is returned is squared again below and compared before it is used.
    Bn y(BN_mod_sqrt(nullptr, rhs.get(), p.get(), ctx.get()));
    Bn check(BN_new());
    if (y) BN_mod_sqr(check.get(), y.get(), p.get(), ctx.get());
    if (!y || BN_cmp(check.get(), rhs.get()) != 0) {
      return Fail(Invalid(fmt::format("invalid public key: x coordinate {} is not on the secp256k1 curve",
                                      encoding::HexEncode(key.substr(1, 32)))));
    }
    // The roots are y and p - y, and as p is odd exactly one of them is odd. Format 03 asks for
    // the odd one, so an even root is replaced by p - y; format 02 works the other way round.
    if ((BN_is_odd(y.get()) != 0) != (format == 3)) BN_sub(y.get(), p.get(), y.get());
    return Point{std::string(key.substr(1, 32)), ToBytes32(y.get())};
  }
  return Fail(Invalid(fmt::format("malformed public key: invalid length: {}", key.size())));
}

std::string Compress(const Point& pt) {
  // The coordinate is big-endian, so its last byte holds the parity bit; an empty y counts as
  // even.
  const bool odd = !pt.y.empty() && (static_cast<uint8_t>(pt.y.back()) & 1) != 0;
  return std::string(1, odd ? '\x03' : '\x02') + pt.x;
}

Result<std::string> PublicKeyOf(std::string_view private_key, bool compressed) {
  Bn d = FromBytes(private_key);
  Bn n = FromHex(kOrder);
  // Zero and values from n upwards are not valid private keys. Sign and MarshalECPrivateKey rely
  // on this check, as KeyPair does none of its own.
  if (private_key.size() != 32 || BN_is_zero(d.get()) || BN_cmp(d.get(), n.get()) >= 0) {
    return Fail(Invalid("secp256k1: private key must be a 32-byte scalar in [1, n-1]"));
  }
  Group group(EC_GROUP_new_by_curve_name(NID_secp256k1));
  EcPoint pub(EC_POINT_new(group.get()));
  BnCtx ctx(BN_CTX_new());
  // Passing the scalar in the first factor's place multiplies the curve's generator; the null
  // arguments leave out a second point.
  if (!group || !pub || EC_POINT_mul(group.get(), pub.get(), d.get(), nullptr, nullptr, ctx.get()) != 1) {
    return Fail(Error("secp256k1: cannot derive public key"));
  }
  std::string out(compressed ? 33 : 65, '\0');
  const auto form = compressed ? POINT_CONVERSION_COMPRESSED : POINT_CONVERSION_UNCOMPRESSED;
  // Returns the number of bytes written, or 0 on failure, so the buffer size must match the form
  // exactly: 33 is prefix and x, 65 is prefix, x and y.
  if (EC_POINT_point2oct(group.get(), pub.get(), form, reinterpret_cast<unsigned char*>(out.data()), out.size(),
                         ctx.get()) != out.size()) {
    return Fail(Error("secp256k1: cannot encode public key"));
  }
  return out;
}

namespace {

// The key pair of a checked private scalar and its uncompressed public key.
Result<Pkey> KeyPair(std::string_view private_key, std::string_view uncompressed_pub) {
  Bn d = FromBytes(private_key);
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "secp256k1", 0);
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get());
  // The public half must belong to this same scalar; both callers derive it with PublicKeyOf just
  // before.
  OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, uncompressed_pub.data(),
                                   uncompressed_pub.size());
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return Fail(Error("secp256k1: cannot load private key"));
  }
  return Pkey(raw);
}

}  // namespace

Result<crypto::SecretBytes> MarshalECPrivateKey(std::string_view private_key) {
  auto pub = PublicKeyOf(private_key, false);
  if (!pub) return Fail(pub.error());
  auto key = KeyPair(private_key, *pub);
  if (!key) return Fail(key.error());
  // The type-specific DER of an EC key is the RFC 5915 structure, with the named curve's OID and
  // the public key in the point form the key carries.
  unsigned char* der = nullptr;
  // With a null der, libcrypto allocates the buffer and leaves it to this function to free.
  const int len = i2d_PrivateKey(key->get(), &der);
  if (len <= 0 || der == nullptr) return Fail(Error("secp256k1: cannot encode private key"));
  auto out = crypto::SecretBytes::Copy({reinterpret_cast<const char*>(der), static_cast<size_t>(len)});
  // The DER contains the private scalar, so the buffer is wiped as well as freed once copied.
  OPENSSL_clear_free(der, static_cast<size_t>(len));
  return out;
}

Result<std::string> Sign(std::string_view private_key, std::string_view digest) {
  auto pub = PublicKeyOf(private_key, false);
  if (!pub) return Fail(pub.error());
  if (digest.size() != crypto::kSha256Size) return Fail(Invalid("secp256k1: digest must be 32 bytes"));
  auto loaded = KeyPair(private_key, *pub);
  if (!loaded) return Fail(loaded.error());
  Pkey key = std::move(*loaded);
  PkeyCtx sctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  size_t len = 0;
  // The call without a buffer only asks for the largest possible signature length; nothing is
  // signed yet.
  if (!sctx || EVP_PKEY_sign_init(sctx.get()) != 1 ||
      EVP_PKEY_sign(sctx.get(), nullptr, &len, U(digest), digest.size()) != 1) {
    return Fail(Error("secp256k1: cannot sign"));
  }
  std::string der(len, '\0');
  // No hash is configured on the context, so the digest is signed as given. len now becomes the
  // real DER length, which can be below the maximum, and parsing must use it rather than
  // der.size().
  if (EVP_PKEY_sign(sctx.get(), reinterpret_cast<unsigned char*>(der.data()), &len, U(digest), digest.size()) != 1) {
    return Fail(Error("secp256k1: cannot sign"));
  }
  // d2i_ECDSA_SIG advances the pointer it is given, hence a separate variable.
  const unsigned char* q = U(der);
  Sig sig(d2i_ECDSA_SIG(nullptr, &q, static_cast<long>(len)));
  if (!sig) return Fail(Error("secp256k1: cannot sign"));
  return ToBytes32(ECDSA_SIG_get0_r(sig.get())) + ToBytes32(ECDSA_SIG_get0_s(sig.get()));
}

VerifyResult Verify(const Point& point, std::string_view signature, std::string_view digest) {
  if (signature.size() != 64) return VerifyResult::kBadScalar;
  Bn r = FromBytes(signature.substr(0, 32));
  Bn s = FromBytes(signature.substr(32, 32));
  Bn n = FromHex(kOrder);
  // Both halves must lie in [1, n-1]. This comes before the key is loaded, so a bad scalar is
  // reported as such even if the point is unusable too.
  if (BN_is_zero(r.get()) || BN_is_zero(s.get()) || BN_cmp(r.get(), n.get()) >= 0 ||
      BN_cmp(s.get(), n.get()) >= 0) {
    return VerifyResult::kBadScalar;
  }
  auto key = PublicPkey(point);
  if (!key) return VerifyResult::kMismatch;
  Sig sig(ECDSA_SIG_new());
  // On success the signature object owns r and s, so the two smart pointers must let go afterwards
  // to avoid a double free; on failure they still own them.
  if (!sig || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return VerifyResult::kMismatch;
  (void)r.release();
  (void)s.release();
  unsigned char* der = nullptr;
  // EVP_PKEY_verify expects DER, so r|s is encoded again into a buffer libcrypto allocates.
  const int der_len = i2d_ECDSA_SIG(sig.get(), &der);
  if (der_len <= 0) return VerifyResult::kMismatch;
  struct DerFree { void operator()(unsigned char* b) const { OPENSSL_free(b); } };
  std::unique_ptr<unsigned char, DerFree> der_owner(der);
  PkeyCtx vctx(EVP_PKEY_CTX_new(key->get(), nullptr));
  if (!vctx || EVP_PKEY_verify_init(vctx.get()) != 1) return VerifyResult::kMismatch;
  // Only 1 means valid; 0 for a wrong signature and negative values for errors both become
  // kMismatch.
  return EVP_PKEY_verify(vctx.get(), der, static_cast<size_t>(der_len), U(digest), digest.size()) == 1
             ? VerifyResult::kValid
             : VerifyResult::kMismatch;
}

std::string NegateS(std::string_view signature) {
  Bn s = FromBytes(signature.substr(32, 32));
  Bn n = FromHex(kOrder);
  // Negating s modulo n mirrors the point computed in verification, whose x coordinate, the part
  // compared with r, stays the same. Doing it twice gives the first signature back. The input must
  // be a full 64 bytes with s below n.
  BN_sub(s.get(), n.get(), s.get());
  return std::string(signature.substr(0, 32)) + ToBytes32(s.get());
}

}  // namespace talmo::base::secp256k1
