/*
 * Checks how keys become addresses, how key text is parsed, how a wallet directory is listed, and
 * how an encrypted wallet file is written, loaded and refused. The file tests share one wallet
 * that the suite saves once. They load it as saved or as a copy with one text replaced, so a
 * refusal points at that one change. The remaining tests work in directories of their own or touch
 * no disk.
 */
#include "core/wallet.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/encoding.h"
#include "base/fs.h"

namespace talmo::core {
namespace {

namespace fs = base::fs;

// Builds the key from raw bytes without ParsePrivateKey, so the address check does not depend on
// the parser tested below.
PrivateKey KeyOf(std::string_view hex) { return PrivateKey(base::encoding::HexDecode(hex).value()); }

TEST(WalletAddressTest, Eip55Vectors) {
  for (std::string want : {"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359",
                           "0xdbF03B407c01E7cD3CBea99509d93f8DDDC8C6FB", "0xD1220A0cf47c7B9Be7A2E6BA89F429762e7b9aDb"}) {
    // The 0x is cut off and the case removed before decoding, so the mixed case of the result can
    // come only from ChecksumAddress.
    std::string lower;
    for (char c : want.substr(2)) lower.push_back(static_cast<char>(std::tolower(c)));
    EXPECT_EQ(ChecksumAddress(base::encoding::HexDecode(lower).value()), want);
  }
  // Private key 1 has the generator point of the curve as its public key, which makes this address
  // a widely known fixed value.
  EXPECT_EQ(WalletManager::GetAddressFromPrivateKey(
                KeyOf("0000000000000000000000000000000000000000000000000000000000000001")),
            "0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf");
}

TEST(WalletParseKeyTest, Forms) {
  const std::string digits(64, '1');
  auto plain = WalletManager::ParsePrivateKey(digits);
  auto prefixed = WalletManager::ParsePrivateKey("0x" + digits);
  ASSERT_TRUE(plain.has_value() && prefixed.has_value());
  EXPECT_EQ(plain->view(), prefixed->view());
  // Only a lower-case 0x counts as a prefix, so the X of 0X is reported as a bad digit. 63 digits
  // leave half a byte over, and 62 decode to 31 bytes, 248 bits instead of 256. The last two cases
  // are the edges of the valid range: zero, and the curve order N, which is itself already too
  // large.
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"0X" + digits, "invalid private key: invalid hex character 'X' in private key"},
      {std::string(63, '1'), "invalid private key: invalid hex data for private key"},
      {std::string(62, '1'), "invalid private key: invalid length, need 256 bits"},
      {std::string(64, '0'), "invalid private key: invalid private key, zero or negative"},
      {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141", "invalid private key: invalid private key, >=N"},
  };
  for (const auto& c : cases) {
    auto r = WalletManager::ParsePrivateKey(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST(WalletListTest, MissingDirectoryAndExtensions) {
  fs::TempDir tmp;
  // A directory that does not exist gives an empty list and not an error.
  EXPECT_TRUE(NewWalletManager(tmp.path() / "none", nullptr).ListWallets()->empty());
  // Created out of order, so the expected list also proves the sorting. The extension must be
  // exactly .json at the very end, which leaves out c.JSON and d.json.bak.
  for (const char* name : {"b.json", "a.json", "c.JSON", "d.json.bak", "e.txt"}) {
    ASSERT_TRUE(fs::WriteFileAtomic(tmp.path() / name, "{}").has_value());
  }
  // The listing goes by name alone, so a directory called dir.json appears in it as well.
  std::filesystem::create_directory(tmp.path() / "dir.json");
  auto m = NewWalletManager(tmp.path(), nullptr);
  EXPECT_EQ(*m.ListWallets(), (std::vector<std::string>{"a", "b", "dir"}));
  EXPECT_TRUE(m.WalletExists("a"));
  // c.JSON is there, but the lookup wants c.json. This expectation needs a file system that tells
  // upper from lower case.
  EXPECT_FALSE(m.WalletExists("c"));
  // No directory x exists, so the x/.. pair has to be dropped from the text of the path and not
  // resolved on disk.
  EXPECT_EQ(m.GetWalletPath("x/../a"), tmp.path() / "a.json");
}

// One saved wallet serves every load check: each derivation costs 64 MiB and three passes.
class WalletFileTest : public ::testing::Test {
 protected:
  // The wallets directory does not exist yet, so the manager has to create it; the mode check on
  // that directory relies on this.
  static void SetUpTestSuite() {
    tmp_ = new fs::TempDir();
    auto m = NewWalletManager(tmp_->path() / "wallets", nullptr);
    key_ = new PrivateKey(m.GenerateKeyPair().value());
    ASSERT_TRUE(m.SaveWallet(*key_, "pw", m.GetWalletPath("main")).has_value());
    text_ = new std::string(fs::ReadFile(m.GetWalletPath("main")).value());
  }
  static void TearDownTestSuite() {
    delete text_;
    delete key_;
    delete tmp_;
  }
  // A new manager each time, so a load can draw only on the file and not on anything the saving
  // manager still holds.
  WalletManager Manager() const { return NewWalletManager(tmp_->path() / "wallets", nullptr); }
  // The saved file with one text replaced, written beside it.
  std::filesystem::path Variant(std::string_view from, std::string_view to) const {
    // Works on a copy, since the other tests read the shared text. Only the first occurrence is
    // replaced.
    std::string t = *text_;
    const auto at = t.find(from);
    // Without this check a text that no longer occurs would leave the file unchanged, and the load
    // would succeed for no visible reason.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) t.replace(at, from.size(), to);
    // Lies above the wallets directory, so ListWallets does not see it. Each call overwrites the
    // last variant, so load one before making the next.
    const auto p = tmp_->path() / "variant.json";
    EXPECT_TRUE(fs::WriteFileAtomic(p, t).has_value());
    return p;
  }
  // Set once by the suite and only read by the tests, so their order does not matter.
  static fs::TempDir* tmp_;
  static PrivateKey* key_;
  static std::string* text_;
};
fs::TempDir* WalletFileTest::tmp_ = nullptr;
PrivateKey* WalletFileTest::key_ = nullptr;
std::string* WalletFileTest::text_ = nullptr;

TEST_F(WalletFileTest, RoundTripLayoutAndModes) {
  auto m = Manager();
  EXPECT_EQ(*m.ListWallets(), std::vector<std::string>{"main"});
  auto loaded = m.LoadWallet(m.GetWalletPath("main"), "pw");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  EXPECT_EQ(loaded->view(), key_->view());
  struct stat st {};
  ASSERT_EQ(::stat(m.GetWalletPath("main").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((tmp_->path() / "wallets").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Key order, two-space indentation, no final line break.
  const std::string address = WalletManager::GetAddressFromPrivateKey(*key_);
  // Compares raw text, because parsing the JSON would hide a change in key order or indentation.
  EXPECT_TRUE(text_->starts_with("{\n  \"version\": 1,\n  \"address\": \"" + address +
                                 "\",\n  \"crypto\": {\n    \"cipher\": \"aes-256-gcm\",\n    \"ciphertext\": \""));
  for (const char* part : {"\"cipherparams\": {\n      \"nonce\": \"", "\"kdf\": \"argon2id\",\n    \"kdfparams\": {\n"
                           "      \"iterations\": 3,\n      \"memory\": 65536,\n      \"parallelism\": 4,\n      \"salt\": \"",
                           "\"mac\": \"", "\"timestamp\": \""}) {
    EXPECT_NE(text_->find(part), std::string::npos) << part;
  }
  EXPECT_EQ(text_->back(), '}');
}

TEST_F(WalletFileTest, WrongPasswordAndUpperCaseMac) {
  auto m = Manager();
  EXPECT_EQ(m.LoadWallet(m.GetWalletPath("main"), "other").error().Text(), "invalid password or corrupted wallet file");
  // The 8 skips the characters of "mac": " up to the first digit. The MAC itself is 64 hex digits,
  // 32 bytes.
  const auto mac_at = text_->find("\"mac\": \"") + 8;
  std::string mac = text_->substr(mac_at, 64);
  std::string upper;
  for (char c : mac) upper.push_back(static_cast<char>(std::toupper(c)));
  // A MAC made of decimal digits alone has no upper-case form; the variant would equal the saved
  // file and load.
  if (upper != mac) {
    EXPECT_EQ(m.LoadWallet(Variant(mac, upper), "pw").error().Text(), "invalid password or corrupted wallet file");
  }
}

TEST_F(WalletFileTest, RefusalsBeforeTheKeyDerivation) {
  auto m = Manager();
  // The password is the right one, so each error comes from the replaced text. The salt case puts
  // a ! in front of the first character, hence byte 0. The memory of 4294967295 KiB would be close
  // to 4 TiB.
  struct Case {
    const char* from;
    const char* to;
    const char* error;
  } cases[] = {
      {"\"version\": 1", "\"version\": 2", "unsupported wallet version: 2"},
      {"aes-256-gcm", "aes-128-gcm", "unsupported cipher: aes-128-gcm"},
      {"argon2id", "scrypt", "unsupported KDF: scrypt"},
      {"\"memory\": 65536", "\"memory\": \"65536\"", "invalid KDF parameter: memory"},
      {"\"iterations\": 3", "\"iterations\": null", "invalid KDF parameter: iterations"},
      {"\"salt\": \"", "\"salt\": \"!", "failed to decode salt: illegal base64 data at input byte 0"},
      // Parameters of a crafted file are bounded before any memory is taken.
      {"\"memory\": 65536", "\"memory\": 4294967295",
       "unsupported KDF parameters: iterations 3, memory 4294967295 KiB, parallelism 4"},
      {"\"iterations\": 3", "\"iterations\": 0",
       "unsupported KDF parameters: iterations 0, memory 65536 KiB, parallelism 4"},
  };
  for (const auto& c : cases) {
    auto r = m.LoadWallet(Variant(c.from, c.to), "pw");
    ASSERT_FALSE(r.has_value()) << c.from;
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST_F(WalletFileTest, NonceOfAnotherLengthIsRefused) {
  // The 10 skips "nonce": " and the 16 base64 characters after it hold the 12 nonce bytes. The
  // replacement has 20 characters, which decode to 15 bytes.
  const auto at = text_->find("\"nonce\": \"") + 10;
  const std::string nonce = text_->substr(at, 16);
  auto r = Manager().LoadWallet(Variant(nonce, "AAAAAAAAAAAAAAAAAAAA"), "pw");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "invalid nonce length 15, need 12");
}

TEST(WalletSaveTest, EmptyPasswordIsRefused) {
  fs::TempDir tmp;
  auto m = NewWalletManager(tmp.path(), nullptr);
  auto r = m.SaveWallet(m.GenerateKeyPair().value(), "", m.GetWalletPath("w"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "wallet password must not be empty");
  // The refusal must leave no file behind.
  EXPECT_FALSE(m.WalletExists("w"));
}

TEST(WalletSaveTest, WithoutPasswordOnlyWhenAskedFor) {
  fs::TempDir tmp;
  auto m = NewWalletManager(tmp.path(), nullptr);
  auto key = m.GenerateKeyPair().value();
  ASSERT_TRUE(m.SaveWalletWithoutPassword(key, m.GetWalletPath("dev")).has_value());
  // Such a file still goes through the password check: the empty password opens it, while x fails
  // like any wrong one.
  auto loaded = m.LoadWallet(m.GetWalletPath("dev"), "");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  EXPECT_EQ(loaded->view(), key.view());
  EXPECT_EQ(m.LoadWallet(m.GetWalletPath("dev"), "x").error().Text(), "invalid password or corrupted wallet file");
}

TEST(CreateTransactionTest, FillsTheDetails) {
  // Whole seconds taken before the call give a lower bound; within the same second both values are
  // equal.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(base::Now().time_since_epoch()).count();
  auto d = CreateTransaction("talmo1abc", "", 0, base::json::Value{{"k", 1}}, 25, "REGISTER_SERVER");
  EXPECT_EQ(d.From, "talmo1abc");
  EXPECT_EQ(d.Fee, 25u);
  EXPECT_EQ(d.Type, "REGISTER_SERVER");
  EXPECT_EQ(d.Data["k"], 1);
  EXPECT_GE(d.Timestamp, before);
}

}  // namespace
}  // namespace talmo::core
