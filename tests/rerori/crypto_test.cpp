// The TEE context's cryptography: digests, P-256 keys and signatures, attestation reports.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "fake_host.h"
#include "internal/jsonlite/json.h"
#include "internal/tee/context.h"
#include "internal/tee/p256.h"
#include "internal/tee/sha256.h"
#include "openssl_check.h"

namespace talmo::rerori::tee {
namespace {

std::string H(const Digest& d) { return Hex(AsBytes(d)); }
std::string Bytes(std::string_view hex) { return *Unhex(hex); }

PrivateKey Key(std::string_view hex) { return *PrivateKeyFromBytes(Bytes(hex)); }

TEST(TeeCryptoTest, Sha256AndHmac) {
  EXPECT_EQ(H(Sha256Sum("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(H(Sha256Sum("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Across block boundaries, fed in pieces.
  const std::string long_text(1000, 'a');
  Sha256 h;
  for (size_t i = 0; i < long_text.size(); i += 7) h.Update(std::string_view(long_text).substr(i, 7));
  EXPECT_EQ(H(h.Final()), H(Sha256Sum(long_text)));
  EXPECT_EQ(H(Sha256Sum(long_text)), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3");
  // RFC 4231, test case 2.
  EXPECT_EQ(H(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(TeeCryptoTest, RFC6979Vectors) {
  // RFC 6979, A.2.5: ECDSA, 256 bits (prime field), SHA-256.
  const PrivateKey key = Key("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
  EXPECT_EQ(Hex(PublicPoint(key)),
            "04" "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
            "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299");
  EXPECT_EQ(Hex(SignDigest(key, Sha256Sum("sample"))),
            "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"
            "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8");
  EXPECT_EQ(Hex(SignDigest(key, Sha256Sum("test"))),
            "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367"
            "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083");
}

TEST(TeeCryptoTest, SignaturesAlwaysSplitInTheMiddle) {
  // r or s below 2^248 has a leading zero byte; it must still take its full 32 bytes. The nonces
  // are deterministic, so the search below always finds the same messages.
  const PrivateKey key = Key("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
  const std::string spki = MarshalPublicKey(key);
  int short_halves = 0;
  for (int i = 0; i < 2000 && short_halves < 3; ++i) {
    const std::string msg = "message " + std::to_string(i);
    const std::string sig = SignDigest(key, Sha256Sum(msg));
    ASSERT_EQ(sig.size(), 64u) << msg;
    if (sig[0] == '\0' || sig[32] == '\0') ++short_halves;
    ASSERT_TRUE(OpenSSLVerify(spki, msg, sig)) << msg;
  }
  EXPECT_EQ(short_halves, 3);
}

TEST(TeeCryptoTest, KeysAgreeWithOpenSSL) {
  // Edge scalars and random ones: OpenSSL reads our DER and derives the same public key.
  std::vector<std::string> scalars = {
      "0000000000000000000000000000000000000000000000000000000000000001",
      "0000000000000000000000000000000000000000000000000000000000000002",
      "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550",  // n - 1
  };
  for (int i = 0; i < 5; ++i) scalars.push_back(Hex(*FakeHost().RandomBytes(32)));
  for (const auto& hex : scalars) {
    auto key = PrivateKeyFromBytes(Bytes(hex));
    if (!key) continue;  // a random value at or above n
    const std::string der = MarshalPrivateKey(*key);
    EXPECT_EQ(der.size(), 121u);
    EXPECT_EQ(OpenSSLPublicKeyOf(der), MarshalPublicKey(*key)) << hex;
    auto back = ParsePrivateKey(der);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->d, key->d);
  }
  EXPECT_FALSE(PrivateKeyFromBytes(std::string(32, '\0')));
  EXPECT_FALSE(PrivateKeyFromBytes(Bytes("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551")));  // n

  // A key OpenSSL made, in its own SEC 1 encoding.
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  ASSERT_NE(pkey, nullptr);
  unsigned char* der = nullptr;
  const int len = i2d_PrivateKey(pkey, &der);
  const std::string openssl_der(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  EVP_PKEY_free(pkey);
  auto parsed = ParsePrivateKey(openssl_der);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(MarshalPublicKey(*parsed), OpenSSLPublicKeyOf(openssl_der));

  for (std::string bad : {std::string(), std::string("\x30\x03\x02\x01\x02", 5), openssl_der.substr(0, 20)}) {
    EXPECT_FALSE(ParsePrivateKey(bad));
  }
}

TEST(TeeContextTest, AttestationVerifiesAndIdentityPersists) {
  FakeWorld world;
  FakeHost host;
  {
    std::ofstream(world.paths.self_exe, std::ios::binary) << "module bytes";
  }
  auto ctx = NewContext(host, world.paths);
  ASSERT_TRUE(ctx) << ctx.error();
  EXPECT_EQ(ctx->wasm_hash, H(Sha256Sum("module bytes")));
  EXPECT_EQ(ctx->measurement, H(Sha256Sum(*Unhex(ctx->wasm_hash) + "rerori-measurement-v1")).substr(0, 32));
  EXPECT_EQ(ctx->tee_type, "wasmer");
  EXPECT_EQ(ctx->node_id.size(), 7u + 16u);
  EXPECT_EQ(ctx->node_id.rfind("rerori-", 0), 0u);
  EXPECT_EQ(ctx->started, host.now);

  auto a = Attest(*ctx, 1700000123);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->payload, "{\"measurement\":\"" + ctx->measurement + "\",\"node_id\":\"" + ctx->node_id +
                            "\",\"public_key\":\"" + ctx->public_key +
                            "\",\"tee_type\":\"wasmer\",\"timestamp\":1700000123,\"version\":\"rerori/1.0\","
                            "\"wasm_hash\":\"" + ctx->wasm_hash + "\"}");
  ASSERT_EQ(a->signature.size(), 128u);
  EXPECT_TRUE(OpenSSLVerify(*Unhex(ctx->public_key), a->payload, *Unhex(a->signature)));
  auto doc = jsonlite::Parse(AttestationJSON(*a));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->members.at(0).first, "payload");
  EXPECT_EQ(doc->members.at(1).second.text, a->signature);

  // The key file is SEC 1 DER that OpenSSL reads; the next start keeps the key, not the node id.
  const std::filesystem::path key_file = std::filesystem::path(world.paths.home) / ".talmo" / "identity.key";
  auto der = base::fs::ReadFile(key_file);
  ASSERT_TRUE(der);
  EXPECT_EQ(Hex(OpenSSLPublicKeyOf(*der)), ctx->public_key);
  auto again = NewContext(host, world.paths);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->public_key, ctx->public_key);
  EXPECT_NE(again->node_id, ctx->node_id);

  // A key file that cannot be read as a key is replaced by a new key.
  ASSERT_TRUE(base::fs::WriteFile(key_file, "garbage"));
  auto fresh = NewContext(host, world.paths);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->public_key, ctx->public_key);
  EXPECT_EQ(Hex(OpenSSLPublicKeyOf(*base::fs::ReadFile(key_file))), fresh->public_key);
}

TEST(TeeContextTest, MeasurementFallbackAndTeeType) {
  struct Case {
    std::vector<std::string> devices;
    std::string type;
  } cases[] = {
      {{}, "wasmer"},
      {{"tdx-guest"}, "tdx"},
      {{"sgx_provision", "tdx-guest"}, "sgx"},
      {{"sgx_enclave"}, "sgx"},
      {{"tdx-guest", "sgx_enclave", "sev-guest"}, "sev-snp"},
  };
  for (const auto& c : cases) {
    FakeWorld world;
    FakeHost host;
    for (const auto& d : c.devices) std::ofstream(world.paths.dev + "/" + d) << "";
    auto ctx = NewContext(host, world.paths);
    ASSERT_TRUE(ctx) << ctx.error();
    EXPECT_EQ(ctx->tee_type, c.type);
    // No module file to read: the fixed text is measured.
    EXPECT_EQ(ctx->wasm_hash, H(Sha256Sum("rerori-unknown-binary")));
  }
}

}  // namespace
}  // namespace talmo::rerori::tee
