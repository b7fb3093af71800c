/*
 * Computes P-256 keys and signatures from 32-bit limbs upwards. Mod supplies modular arithmetic
 * for two moduli, the coordinate field and the group order; the point functions use the first, and
 * SignDigest combines both. Values inside Mod's products are in Montgomery form, so they enter
 * through ToMont and leave through FromMont, and mixing the two forms gives wrong numbers without
 * any error. Keys travel as 32 big-endian bytes, and the DER functions at the end wrap and unwrap
 * them.
 */
#include "internal/tee/p256.h"

#include <cstring>

#include "internal/tee/sha256.h"

namespace talmo::rerori::tee {

namespace {

// 256-bit unsigned integer, eight 32-bit limbs, least significant first.
struct U256 {
  uint32_t w[8] = {};
};

U256 FromBE(const uint8_t* b) {
  U256 r;
  for (int i = 0; i < 8; ++i) {
    // Limb 0 is the least significant, so it comes from the last four bytes, 28 to 31, and limb 7
    // from bytes 0 to 3.
    const uint8_t* p = b + 4 * (7 - i);
    r.w[i] = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  }
  return r;
}

std::array<uint8_t, 32> ToBE(const U256& a) {
  std::array<uint8_t, 32> out{};
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j) out[static_cast<size_t>(4 * (7 - i) + j)] = static_cast<uint8_t>(a.w[i] >> (24 - 8 * j));
  }
  return out;
}

U256 Hex256(const char* hex) {
  uint8_t b[32];
  // The result is used without a check, so the argument must be a literal of exactly 64
  // hexadecimal digits.
  auto v = Unhex(hex);
  std::memcpy(b, v->data(), 32);
  return FromBE(b);
}

// r = a + b; returns the carry.
uint32_t Add(U256& r, const U256& a, const U256& b) {
  uint64_t c = 0;
  for (int i = 0; i < 8; ++i) {
    c += uint64_t{a.w[i]} + b.w[i];
    r.w[i] = static_cast<uint32_t>(c);
    c >>= 32;
  }
  return static_cast<uint32_t>(c);
}

// r = a - b; returns the borrow (1 when a < b).
uint32_t Sub(U256& r, const U256& a, const U256& b) {
  int64_t c = 0;
  for (int i = 0; i < 8; ++i) {
    c += int64_t{a.w[i]} - b.w[i];
    r.w[i] = static_cast<uint32_t>(c);
    c >>= 32;  // arithmetic: 0 or -1
  }
  return static_cast<uint32_t>(-c);
}

// r = bit ? a : b, without a branch on bit.
U256 Select(uint32_t bit, const U256& a, const U256& b) {
  // bit must be exactly 0 or 1: 1 gives a mask of all ones and picks a, 0 gives a mask of zeros
  // and picks b.
  const uint32_t mask = 0u - bit;
  U256 r;
  for (int i = 0; i < 8; ++i) r.w[i] = (a.w[i] & mask) | (b.w[i] & ~mask);
  return r;
}

bool IsZero(const U256& a) {
  uint32_t acc = 0;
  for (uint32_t w : a.w) acc |= w;
  return acc == 0;
}

// Montgomery arithmetic modulo an odd 256-bit modulus m, R = 2^256.
class Mod {
 public:
  explicit Mod(const U256& m) : m_(m) {
    uint32_t inv = 1;  // m^-1 mod 2^32 by Newton's iteration
    // For an odd m the start value 1 is right in the lowest bit, and each round doubles the number
    // of right bits: 1, 2, 4, 8, 16, 32. Five rounds are therefore enough.
    for (int i = 0; i < 5; ++i) inv *= 2 - m.w[0] * inv;
    m0inv_ = 0u - inv;
    U256 x;
    x.w[0] = 1;
    // Doubling 1 modulo m 512 times gives 2^512 mod m, which is R^2. ToMont needs both this value
    // and m0inv_, so one_ can only be computed after them.
    for (int i = 0; i < 512; ++i) x = AddMod(x, x);
    r2_ = x;
    U256 one;
    one.w[0] = 1;
    one_ = ToMont(one);
  }

  const U256& m() const { return m_; }
  const U256& One() const { return one_; }

  U256 AddMod(const U256& a, const U256& b) const {
    U256 sum, diff;
    const uint32_t carry = Add(sum, a, b);
    const uint32_t borrow = Sub(diff, sum, m_);
    // With a and b below m the sum is below 2m, so one subtraction is enough. It is taken when the
    // sum overflowed 256 bits or when it did not borrow, meaning sum >= m.
    return Select(carry | (borrow ^ 1), diff, sum);
  }
  U256 SubMod(const U256& a, const U256& b) const {
    U256 diff, back;
    const uint32_t borrow = Sub(diff, a, b);
    Add(back, diff, m_);
    // A borrow means a < b and diff has wrapped by 2^256; adding m wraps it back to a - b + m.
    return Select(borrow, back, diff);
  }
  // a * b / R mod m (coarsely integrated operand scanning).
  U256 Mul(const U256& a, const U256& b) const {
    // Holds the running sum: eight limbs of result and two for the carries above them.
    uint32_t t[10] = {};
    for (int i = 0; i < 8; ++i) {
      uint64_t c = 0;
      for (int j = 0; j < 8; ++j) {
        const uint64_t s = uint64_t{t[j]} + uint64_t{a.w[j]} * b.w[i] + c;
        t[j] = static_cast<uint32_t>(s);
        c = s >> 32;
      }
      uint64_t s = uint64_t{t[8]} + c;
      t[8] = static_cast<uint32_t>(s);
      t[9] = static_cast<uint32_t>(s >> 32);
      // q is chosen so that adding q * m makes the lowest limb zero. That limb can then be
      // dropped, which divides by 2^32 in each round and by R after all eight.
      const uint32_t q = t[0] * m0inv_;
      s = uint64_t{t[0]} + uint64_t{q} * m_.w[0];
      c = s >> 32;
      for (int j = 1; j < 8; ++j) {
        s = uint64_t{t[j]} + uint64_t{q} * m_.w[j] + c;
        t[j - 1] = static_cast<uint32_t>(s);
        c = s >> 32;
      }
      s = uint64_t{t[8]} + c;
      t[7] = static_cast<uint32_t>(s);
      t[8] = t[9] + static_cast<uint32_t>(s >> 32);
    }
    U256 r, d;
    std::memcpy(r.w, t, sizeof r.w);
    const uint32_t borrow = Sub(d, r, m_);
    // For inputs below m the sum is now below 2m, with t[8] as its bit 256, so a single
    // conditional subtraction brings it below m.
    return Select((t[8] != 0) | (borrow ^ 1), d, r);
  }
  U256 ToMont(const U256& a) const { return Mul(a, r2_); }
  U256 FromMont(const U256& a) const {
    U256 one;
    one.w[0] = 1;
    return Mul(a, one);
  }
  // a^(m-2) in the Montgomery domain; the exponent is public.
  U256 Inv(const U256& a) const {
    U256 e, two;
    two.w[0] = 2;
    Sub(e, m_, two);
    U256 r = one_;
    for (int i = 255; i >= 0; --i) {
      r = Mul(r, r);
      if ((e.w[i / 32] >> (i % 32)) & 1) r = Mul(r, a);
    }
    return r;
  }

 private:
  U256 m_, r2_, one_;
  uint32_t m0inv_ = 0;
};

const Mod& Field() {
  static const Mod f(Hex256("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff"));
  return f;
}
const Mod& Order() {
  static const Mod n(Hex256("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551"));
  return n;
}

// Projective point (X:Y:Z), coordinates in the field's Montgomery domain; (0:1:0) is infinity.
struct Point {
  U256 x, y, z;
};

const U256& CurveB() {
  static const U256 b = Field().ToMont(Hex256("5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b"));
  return b;
}

// The y coordinate must be the Montgomery form of 1, not a plain 1, because AddPoints multiplies
// it as a field element.
Point Infinity() { return Point{U256{}, Field().One(), U256{}}; }

Point Generator() {
  const Mod& f = Field();
  return Point{f.ToMont(Hex256("6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296")),
               f.ToMont(Hex256("4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5")), f.One()};
}

// Complete addition for a = -3 (Renes, Costello and Batina, algorithm 4): right for every pair
// of points, doubling and infinity included.
Point AddPoints(const Point& p, const Point& q) {
  const Mod& f = Field();
  auto mul = [&](const U256& a, const U256& b) { return f.Mul(a, b); };
  auto add = [&](const U256& a, const U256& b) { return f.AddMod(a, b); };
  auto sub = [&](const U256& a, const U256& b) { return f.SubMod(a, b); };
  const U256& b = CurveB();
  U256 t0 = mul(p.x, q.x);
  U256 t1 = mul(p.y, q.y);
  U256 t2 = mul(p.z, q.z);
  U256 t3 = add(p.x, p.y);
  U256 t4 = add(q.x, q.y);
  t3 = mul(t3, t4);
  t4 = add(t0, t1);
  // t3 becomes X1*Y2 + X2*Y1 with one multiplication: (X1+Y1)(X2+Y2) less the products already in
  // t0 and t1. The same trick gives the Y,Z pair in t4 and the X,Z pair in y3.
  t3 = sub(t3, t4);
  t4 = add(p.y, p.z);
  U256 x3 = add(q.y, q.z);
  t4 = mul(t4, x3);
  x3 = add(t1, t2);
  t4 = sub(t4, x3);
  x3 = add(p.x, p.z);
  U256 y3 = add(q.x, q.z);
  x3 = mul(x3, y3);
  y3 = add(t0, t2);
  y3 = sub(x3, y3);
  U256 z3 = mul(b, t2);
  x3 = sub(y3, z3);
  z3 = add(x3, x3);
  x3 = add(x3, z3);
  z3 = sub(t1, x3);
  x3 = add(t1, x3);
  y3 = mul(b, y3);
  t1 = add(t2, t2);
  t2 = add(t1, t2);
  y3 = sub(y3, t2);
  y3 = sub(y3, t0);
  t1 = add(y3, y3);
  y3 = add(t1, y3);
  t1 = add(t0, t0);
  t0 = add(t1, t0);
  t0 = sub(t0, t2);
  // From here the variables are overwritten while others still need them, so the order counts: t1
  // and t2 take their products with y3 before y3 is replaced, and y3 takes x3 * z3 before those
  // two are.
  t1 = mul(t4, y3);
  t2 = mul(t0, y3);
  y3 = mul(x3, z3);
  y3 = add(y3, t2);
  x3 = mul(t3, x3);
  x3 = sub(x3, t1);
  z3 = mul(t4, z3);
  t1 = mul(t3, t0);
  z3 = add(z3, t1);
  return Point{x3, y3, z3};
}

// k * p, k as 32 big-endian bytes: four-bit windows, every table entry read for each window.
Point ScalarMult(const std::array<uint8_t, 32>& k, const Point& p) {
  Point table[16];
  table[0] = Infinity();
  table[1] = p;
  for (int i = 2; i < 16; ++i) table[i] = AddPoints(table[i - 1], p);
  Point q = Infinity();
  for (uint8_t byte : k) {
    for (int shift : {4, 0}) {
      // Four doublings multiply q by 16 to make room for the next digit, highest digit first. For
      // a byte 0xA7 the digits are 10 and 7, giving 10 * 16 + 7 = 167 times p.
      for (int i = 0; i < 4; ++i) q = AddPoints(q, q);
      const uint32_t nibble = (byte >> shift) & 0xF;
      Point pick = table[0];
      for (uint32_t i = 1; i < 16; ++i) {
        // For equal values 0 - 1 wraps to all ones and its top bit is 1; otherwise the XOR is 1 to
        // 15, and one less has a top bit of 0. A nibble of 0 matches no entry and leaves infinity
        // picked, which the addition below accepts.
        const uint32_t hit = ((i ^ nibble) - 1) >> 31;  // 1 when i == nibble
        pick.x = Select(hit, table[i].x, pick.x);
        pick.y = Select(hit, table[i].y, pick.y);
        pick.z = Select(hit, table[i].z, pick.z);
      }
      q = AddPoints(q, pick);
    }
  }
  return q;
}

// Affine coordinates as plain integers.
void ToAffine(const Point& p, U256* x, U256* y) {
  const Mod& f = Field();
  // Infinity has z = 0 and would yield (0, 0). The callers never pass it, since they multiply the
  // generator by scalars from 1 to n-1.
  const U256 zinv = f.Inv(p.z);
  *x = f.FromMont(f.Mul(p.x, zinv));
  *y = f.FromMont(f.Mul(p.y, zinv));
}

// a mod n for a < 2^256 (less than 2n).
U256 ReduceOnce(const U256& a) {
  U256 d;
  const uint32_t borrow = Sub(d, a, Order().m());
  // One subtraction is enough because n is above 2^255; a borrow means a was already below n.
  return Select(borrow, a, d);
}

// Nonces of RFC 6979 (HMAC-SHA-256) for key x and message digest h1, one candidate per Next().
class Rfc6979 {
 public:
  Rfc6979(const PrivateKey& key, const std::array<uint8_t, 32>& digest) : v_(32, '\x01'), k_(32, '\0') {
    const std::string x(reinterpret_cast<const char*>(key.d.data()), 32);
    const auto h = ToBE(ReduceOnce(FromBE(digest.data())));
    const std::string h1(reinterpret_cast<const char*>(h.data()), 32);
    // The separator byte is built as a counted string because a literal "\0" would append nothing.
    // The two rounds differ only in that byte, and each must refresh v_ before the next uses it.
    k_ = Mac(k_, v_ + std::string(1, '\0') + x + h1);
    v_ = Mac(k_, v_);
    k_ = Mac(k_, v_ + std::string(1, '\1') + x + h1);
    v_ = Mac(k_, v_);
  }

  U256 Next() {
    for (;;) {
      // Each candidate after the first needs K and V advanced beforehand. The flag lives in the
      // object so that this also holds when SignDigest comes back for another nonce.
      if (started_) {
        k_ = Mac(k_, v_ + std::string(1, '\0'));
        v_ = Mac(k_, v_);
      }
      started_ = true;
      v_ = Mac(k_, v_);
      const U256 k = FromBE(reinterpret_cast<const uint8_t*>(v_.data()));
      U256 d;
      // Sub borrows exactly when k < n, so together with the zero test this accepts 1 to n-1.
      // Out-of-range candidates are discarded rather than reduced, which would favour small
      // values.
      if (!IsZero(k) && Sub(d, k, Order().m()) == 1) return k;
    }
  }

 private:
  static std::string Mac(const std::string& key, const std::string& msg) {
    return std::string(AsBytes(HmacSha256(key, msg)));
  }
  std::string v_, k_;
  bool started_ = false;
};

constexpr uint8_t kP256OID[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
constexpr uint8_t kSPKIPrefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,
                                   0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};

std::string_view Bytes(const uint8_t* p, size_t n) { return std::string_view(reinterpret_cast<const char*>(p), n); }

// One DER element: tag, content, and what follows it.
struct Tlv {
  // Both views point into the buffer given to ReadTlv, which must outlive them.
  uint8_t tag = 0;
  std::string_view content;
  std::string_view rest;
};

Result<Tlv> ReadTlv(std::string_view in) {
  if (in.size() < 2) return Fail("truncated DER element");
  Tlv t;
  t.tag = static_cast<uint8_t>(in[0]);
  size_t len = static_cast<uint8_t>(in[1]);
  size_t pos = 2;
  if (len & 0x80) {
    // With the top bit set, the low seven bits count the length bytes that follow: 82 01 02 means
    // 0x0102 = 258 content bytes. A count of zero, the indefinite form, is refused, and so is a
    // count above two.
    const size_t n = len & 0x7F;
    if (n == 0 || n > 2 || in.size() < 2 + n) return Fail("bad DER length");
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<uint8_t>(in[2 + i]);
    pos += n;
  }
  // pos is never beyond in.size() here, so the subtraction cannot wrap.
  if (len > in.size() - pos) return Fail("truncated DER element");
  t.content = in.substr(pos, len);
  t.rest = in.substr(pos + len);
  return t;
}

}  // namespace

Result<PrivateKey> PrivateKeyFromBytes(std::string_view bytes32) {
  if (bytes32.size() != 32) return Fail("private key must be 32 bytes");
  PrivateKey key;
  std::memcpy(key.d.data(), bytes32.data(), 32);
  const U256 d = FromBE(key.d.data());
  U256 diff;
  // No borrow means d >= n, which is refused just like zero.
  if (IsZero(d) || Sub(diff, d, Order().m()) == 0) return Fail("invalid elliptic curve private key value");
  return key;
}

std::string PublicPoint(const PrivateKey& key) {
  U256 x, y;
  ToAffine(ScalarMult(key.d, Generator()), &x, &y);
  const auto xb = ToBE(x), yb = ToBE(y);
  std::string out(1, '\x04');
  out.append(Bytes(xb.data(), 32));
  out.append(Bytes(yb.data(), 32));
  return out;
}

std::string SignDigest(const PrivateKey& key, const std::array<uint8_t, 32>& digest) {
  const Mod& n = Order();
  const U256 e = n.ToMont(ReduceOnce(FromBE(digest.data())));
  const U256 d = n.ToMont(FromBE(key.d.data()));
  // Kept outside the loop so that a retry after r or s is zero continues the nonce sequence; a new
  // object would give the same k again.
  Rfc6979 nonces(key, digest);
  for (;;) {
    const U256 k = nonces.Next();
    U256 rx, ry;
    ToAffine(ScalarMult(ToBE(k), Generator()), &rx, &ry);
    const U256 r = ReduceOnce(rx);
    if (IsZero(r)) continue;
    const U256 kinv = n.Inv(n.ToMont(k));
    // Computes s = k^-1 * (e + r * d) mod n. All factors are in Montgomery form, and FromMont
    // turns the result back into a plain integer.
    const U256 s = n.FromMont(n.Mul(kinv, n.AddMod(e, n.Mul(n.ToMont(r), d))));
    if (IsZero(s)) continue;
    // Both halves at their full 32 bytes, so the signature always splits in the middle.
    const auto rb = ToBE(r), sb = ToBE(s);
    return std::string(Bytes(rb.data(), 32)) + std::string(Bytes(sb.data(), 32));
  }
}

std::string MarshalPublicKey(const PrivateKey& key) {
  // A constant prefix works because the point that follows is always 65 bytes long.
  return std::string(Bytes(kSPKIPrefix, sizeof kSPKIPrefix)) + PublicPoint(key);
}

std::string MarshalPrivateKey(const PrivateKey& key) {
  std::string out = "\x30\x77\x02\x01\x01\x04\x20";
  out.append(Bytes(key.d.data(), 32));
  out += "\xa0\x0a";
  out.append(Bytes(kP256OID, sizeof kP256OID));
  out += "\xa1\x44\x03\x42";
  // The zero byte is pushed separately because appending a string literal stops at its first zero.
  out.push_back('\0');
  out += PublicPoint(key);
  return out;
}

Result<PrivateKey> ParsePrivateKey(std::string_view der) {
  auto seq = ReadTlv(der);
  if (!seq) return Fail(seq.error());
  if (seq->tag != 0x30 || !seq->rest.empty()) return Fail("not an EC private key");
  auto version = ReadTlv(seq->content);
  if (!version) return Fail(version.error());
  if (version->tag != 0x02 || version->content != std::string_view("\x01", 1)) {
    return Fail("unknown EC private key version");
  }
  auto scalar = ReadTlv(version->rest);
  if (!scalar) return Fail(scalar.error());
  if (scalar->tag != 0x04 || scalar->content.empty() || scalar->content.size() > 32) {
    return Fail("invalid private key length");
  }
  std::string rest(scalar->rest);
  std::string_view tail = rest;
  while (!tail.empty()) {
    auto field = ReadTlv(tail);
    if (!field) return Fail(field.error());
    // Only the curve field is compared. Other fields merely have to be well-formed elements, and
    // the public point is always computed again from the scalar.
    if (field->tag == 0xa0 && field->content != Bytes(kP256OID, sizeof kP256OID)) {
      return Fail("unsupported elliptic curve");
    }
    tail = field->rest;
  }
  // A shorter scalar is padded on the left, which keeps its big-endian value: 31 bytes get one
  // leading zero.
  std::string padded(32 - scalar->content.size(), '\0');
  padded.append(scalar->content);
  return PrivateKeyFromBytes(padded);
}

}  // namespace talmo::rerori::tee
