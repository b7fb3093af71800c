/*
 * Computes two digests of data held in memory. RIPEMD-160 is delegated to OpenSSL, and a failure
 * there ends the process, as callers get no error to check. Keccak-256 is computed here: blocks
 * are mixed into a 25-lane state that is permuted after each one, and the digest is read from the
 * start of the final state.
 */
#include "base/hashes.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

namespace talmo::base::crypto {

Ripemd160Digest Ripemd160Sum(std::string_view data) {
  // OpenSSL 3.0.7 and later carry RIPEMD-160 in the default provider.
  static EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "RIPEMD160", nullptr);
    if (m == nullptr) std::abort();
    return m;
  }();
  Ripemd160Digest out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != out.size()) {
    std::abort();
  }
  return out;
}

namespace {

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};
constexpr int kRotations[24] = {1, 3, 6, 10, 15, 21, 28, 36, 45, 55, 2, 14,
                                27, 41, 56, 8, 25, 43, 62, 18, 39, 61, 20, 44};
constexpr int kLanes[24] = {10, 7, 11, 17, 18, 3, 5, 16, 8, 21, 24, 4,
                            15, 23, 19, 13, 12, 2, 20, 14, 22, 9, 6, 1};

// n must be 1 to 63, since 0 would shift by 64, which is undefined.
uint64_t Rotl(uint64_t v, int n) { return (v << n) | (v >> (64 - n)); }

void KeccakF(uint64_t st[25]) {
  for (uint64_t rc : kRoundConstants) {
    uint64_t bc[5];
    for (int i = 0; i < 5; ++i) bc[i] = st[i] ^ st[i + 5] ^ st[i + 10] ^ st[i + 15] ^ st[i + 20];
    for (int i = 0; i < 5; ++i) {
      const uint64_t t = bc[(i + 4) % 5] ^ Rotl(bc[(i + 1) % 5], 1);
      for (int j = 0; j < 25; j += 5) st[j + i] ^= t;
    }
    // Lanes move along one cycle, each saved before it is overwritten: old lane 1 goes to 10
    // rotated by 1, old lane 10 to 7 rotated by 3. Lane 0 stays.
    uint64_t t = st[1];
    for (int i = 0; i < 24; ++i) {
      const int j = kLanes[i];
      const uint64_t next = st[j];
      st[j] = Rotl(t, kRotations[i]);
      t = next;
    }
    for (int j = 0; j < 25; j += 5) {
      // The row is copied because its lanes are overwritten while later ones still need the old
      // values.
      for (int i = 0; i < 5; ++i) bc[i] = st[j + i];
      for (int i = 0; i < 5; ++i) st[j + i] ^= (~bc[(i + 1) % 5]) & bc[(i + 2) % 5];
    }
    st[0] ^= rc;
  }
}

void AbsorbBlock(uint64_t st[25], const uint8_t* block, size_t rate) {
  for (size_t i = 0; i < rate / 8; ++i) {
    uint64_t lane = 0;
    // Going from byte 7 down makes the lane little-endian on any host.
    for (int b = 7; b >= 0; --b) lane = (lane << 8) | block[i * 8 + b];
    st[i] ^= lane;
  }
  KeccakF(st);
}

}  // namespace

Keccak256Digest Keccak256Sum(std::string_view data) {
  constexpr size_t kRate = 136;
  uint64_t st[25] = {};
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  size_t n = data.size();
  while (n >= kRate) {
    AbsorbBlock(st, p, kRate);
    p += kRate;
    n -= kRate;
  }
  // n is 0 to 135 here, so padding fits; empty input or a multiple of 136 gets a block of padding
  // alone.
  uint8_t last[kRate] = {};
  if (n > 0) std::memcpy(last, p, n);
  // The 0x01 padding is original Keccak's; SHA3-256 uses 0x06 and gives other digests. With n =
  // 135 both marks share one byte, 0x81.
  last[n] ^= 0x01;
  last[kRate - 1] ^= 0x80;
  AbsorbBlock(st, last, kRate);
  Keccak256Digest out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(st[i / 8] >> (8 * (i % 8)));
  return out;
}

}  // namespace talmo::base::crypto
