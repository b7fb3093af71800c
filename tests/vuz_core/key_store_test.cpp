#include "vuz_core/key_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <atomic>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/log.h"
#include "memory_seeds.h"

namespace talmo::vuz_core {
namespace {

namespace stdfs = std::filesystem;

// RFC 8032 test 1: seed and public key; ids computed with sha256sum over the public key.
const std::string kStoreSeed =
    base::encoding::HexDecode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60").value();
constexpr const char* kStoreKeyID = "talmo-ed25519-21fe31dfa154a261626bf854046fd227";
// The file as older versions wrote it, seed included.
constexpr const char* kKeyFile =
    "{\n  \"key_id\": \"talmo-ed25519-21fe31dfa154a261626bf854046fd227\",\n"
    "  \"seed\": \"nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=\"\n}";
// The file as it is written now: the key id and the public key only.
constexpr const char* kPublicFile =
    "{\n  \"key_id\": \"talmo-ed25519-21fe31dfa154a261626bf854046fd227\",\n"
    "  \"public_key\": \"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\"\n}";
constexpr const char* kSeedBase64 = "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=";

// What the seed store holds for a key id.
std::optional<std::string> StoredSeed(std::string_view keyID) {
  auto held = CurrentSeedStore()->Get(SeedEntry(keyID));
  EXPECT_TRUE(held.has_value());
  return held ? *held : std::nullopt;
}

// Records the test key as the one made for `dir`, as creating it there left the store.
void RecordTestKey(const stdfs::path& dir) {
  ASSERT_TRUE(CurrentSeedStore()->Put(RecordedKeyEntry(dir), kStoreKeyID).has_value());
}

// Puts the test key's seed into the store and records it for `dir`.
void StoreTestSeed(const stdfs::path& dir) {
  ASSERT_TRUE(CurrentSeedStore()->Put(SeedEntry(kStoreKeyID), kSeedBase64).has_value());
  RecordTestKey(dir);
}

unsigned Mode(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

std::vector<std::string> Names(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class KeyStoreTest : public ::testing::Test {
 protected:
  // Each test starts with an empty seed store.
  void SetUp() override { SetSeedStore(std::make_shared<testing::MemorySeeds>()); }

  base::fs::TempDir tmp_;
  stdfs::path dir_ = tmp_.path() / ".talmo" / "keys";
};

TEST(SignerTest, IdsAndSeedLength) {
  auto s = SignerFromSeed("k", kStoreSeed);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(base::encoding::HexEncode(s->Public()),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(stableSigningKeyID(s->Public()), kStoreKeyID);
  EXPECT_EQ(s->PublicKeyID(), "talmo-pub-21fe31dfa154a261");
  EXPECT_EQ(s->PublicKeyID().size(), 26u);
  EXPECT_EQ(base::encoding::HexEncode(s->SignBytes("").value()),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  for (size_t n : {0u, 31u, 33u}) {
    auto bad = SignerFromSeed("k", std::string(n, 'x'));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().code(), "signer");
    EXPECT_EQ(bad.error().Text(), "signer: seed must be 32 bytes");
  }
}

TEST_F(KeyStoreTest, CreatesKeyOnFirstUseWithItsSeedInTheStore) {
  auto ks = NewKeyStore(dir_);
  ASSERT_TRUE(ks.has_value());
  EXPECT_EQ(Mode(dir_), 0700u);
  EXPECT_FALSE(stdfs::exists(ks->KeyPath()));  // opening makes no key
  auto signer = ks->DefaultSigner();
  ASSERT_TRUE(signer.has_value()) << signer.error().Text();
  EXPECT_EQ(signer->KeyID().size(), 46u);
  EXPECT_TRUE(signer->KeyID().starts_with("talmo-ed25519-"));
  EXPECT_EQ(Mode(ks->KeyPath()), 0600u);
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"default.json"});  // no temporary left
  // The file's exact form: two-blank indented key_id and the public key in Base64, no final line
  // feed; the seed is in the store under the key's entry, and nowhere in the directory.
  const std::string content = base::fs::ReadFile(ks->KeyPath()).value();
  EXPECT_EQ(content, "{\n  \"key_id\": \"" + signer->KeyID() + "\",\n  \"public_key\": \"" +
                         base::encoding::Base64Encode(signer->Public()) + "\"\n}");
  auto seed = StoredSeed(signer->KeyID());
  ASSERT_TRUE(seed.has_value());
  auto raw = base::encoding::Base64Decode(*seed);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(base::crypto::Ed25519PublicKey(*raw).value(), signer->Public());
  EXPECT_EQ(content.find(*seed), std::string::npos);
  // Stable: a second call keeps the key.
  ASSERT_TRUE(ks->EnsureDefault().has_value());
  EXPECT_EQ(base::fs::ReadFile(ks->KeyPath()).value(), content);
  EXPECT_EQ(ks->DefaultSigner()->Public(), signer->Public());
}

// The remedy every refused key file names: moved aside, never removed.
std::string Remedy(const stdfs::path& file) {
  return "; move the file aside (`mv " + file.string() + " " + file.string() +
         ".old`) to make a new key, and register the new key with `talmo keys export-server`";
}

// The key directory is the agent's: a key file whose key the user's store does not hold never
// signs. Each case is refused with the remedy, touches neither file nor store, and the file moved
// aside gives a new key that the store records.
TEST_F(KeyStoreTest, KeyFileTheStoreDidNotRecordIsRefused) {
  struct Case {
    const char* name;
    const char* file;
    bool recorded;
    std::string want;
  } cases[] = {
      {"seed file, nothing recorded", kKeyFile, false,
       " holds a signing seed, which this version keeps only in the user's credential store"},
      // The store recorded the key, but does not hold its seed: the file is not where seeds come from.
      {"seed file of the recorded key", kKeyFile, true,
       " holds a signing seed, which this version keeps only in the user's credential store"},
      {"public file, nothing recorded", kPublicFile, false,
       std::string(" names key ") + kStoreKeyID +
           ", which the user's credential store has not recorded for this repository"},
  };
  for (const Case& c : cases) {
    SetSeedStore(std::make_shared<testing::MemorySeeds>());
    base::fs::TempDir tmp;
    auto ks = NewKeyStore(tmp.path() / "keys").value();
    ASSERT_TRUE(base::fs::WriteFile(ks.KeyPath(), c.file, 0600).has_value());
    if (c.recorded) RecordTestKey(ks.Dir());
    const auto before = std::static_pointer_cast<testing::MemorySeeds>(CurrentSeedStore())->All();
    const std::string want = "signing key file " + ks.KeyPath().string() + c.want + Remedy(ks.KeyPath());
    auto ensured = ks.EnsureDefault();
    ASSERT_FALSE(ensured.has_value()) << c.name;
    EXPECT_EQ(ensured.error().Text(), want) << c.name;
    auto signer = ks.DefaultSigner();
    ASSERT_FALSE(signer.has_value()) << c.name;
    EXPECT_EQ(signer.error().Text(), want) << c.name;
    EXPECT_EQ(base::fs::ReadFile(ks.KeyPath()).value(), c.file) << c.name;
    EXPECT_EQ(std::static_pointer_cast<testing::MemorySeeds>(CurrentSeedStore())->All(), before) << c.name;
    // Verifying with the file's public half still works.
    auto pub = ks.Resolver()(kStoreKeyID);
    ASSERT_TRUE(pub.has_value()) << c.name;
    EXPECT_EQ(base::encoding::HexEncode(*pub), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");

    // Moving the file aside makes a new key, recorded for the directory, whose seed never was in it.
    stdfs::rename(ks.KeyPath(), ks.KeyPath().string() + ".old");
    auto fresh = ks.DefaultSigner();
    ASSERT_TRUE(fresh.has_value()) << c.name << ": " << fresh.error().Text();
    EXPECT_NE(fresh->KeyID(), kStoreKeyID);
    EXPECT_EQ(CurrentSeedStore()->Get(RecordedKeyEntry(ks.Dir())).value(), fresh->KeyID());
  }
}

// A key file whose key's seed the user's store holds is the user's own where the store recorded
// nothing for the directory: a file of the version that kept seeds in the store without recording
// keys, one whose creation was killed before its record, or one of the version before that still
// holding the seed (rewritten without it). It becomes the directory's key, signs, and a warning
// says which key it is.
TEST_F(KeyStoreTest, KeyFileWhoseSeedTheStoreHoldsIsTheUsersOwn) {
  for (const char* file : {kPublicFile, kKeyFile}) {
    SetSeedStore(std::make_shared<testing::MemorySeeds>());
    base::fs::TempDir tmp;
    auto ks = NewKeyStore(tmp.path() / "keys").value();
    ASSERT_TRUE(base::fs::WriteFile(ks.KeyPath(), file, 0600).has_value());
    ASSERT_TRUE(CurrentSeedStore()->Put(SeedEntry(kStoreKeyID), kSeedBase64).has_value());
    FILE* log = std::tmpfile();
    base::log::Default().SetOutput(log);
    auto signer = ks.DefaultSigner();
    base::log::Default().SetOutput(stderr);
    ASSERT_TRUE(signer.has_value()) << file << ": " << signer.error().Text();
    EXPECT_EQ(signer->KeyID(), kStoreKeyID);
    EXPECT_EQ(CurrentSeedStore()->Get(RecordedKeyEntry(ks.Dir())).value(), kStoreKeyID);
    EXPECT_EQ(base::fs::ReadFile(ks.KeyPath()).value(), kPublicFile) << file;
    EXPECT_EQ(Mode(ks.KeyPath()), 0600u);
    std::rewind(log);
    std::string logged(4096, '\0');
    logged.resize(std::fread(logged.data(), 1, logged.size(), log));
    std::fclose(log);
    EXPECT_NE(logged.find("signing key file " + ks.KeyPath().string() + " names key " + kStoreKeyID +
                          ", whose seed the user's credential store holds: it is now this repository's signing key"),
              std::string::npos)
        << logged;
  }
}

// The user's key of another repository, its key file copied into a fresh one (as an agent may),
// is that repository's: refused naming it and the remedy, nothing recorded; the file moved aside
// gives this repository a key of its own. Also for a key recorded there before its current one.
TEST_F(KeyStoreTest, KeyFileOfAnotherRepositorysKeyIsRefused) {
  const stdfs::path repoA = tmp_.path() / "a";
  auto a = NewKeyStore(repoA / ".talmo" / "keys").value();
  auto first = a.DefaultSigner();
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  const std::string firstFile = base::fs::ReadFile(a.KeyPath()).value();
  stdfs::rename(a.KeyPath(), a.KeyPath().string() + ".old");
  auto second = a.DefaultSigner();
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  const std::string secondFile = base::fs::ReadFile(a.KeyPath()).value();

  for (const auto& [id, content] : {std::pair{second->KeyID(), secondFile}, std::pair{first->KeyID(), firstFile}}) {
    SCOPED_TRACE(id);
    base::fs::TempDir fresh;
    auto b = NewKeyStore(fresh.path() / ".talmo" / "keys").value();
    ASSERT_TRUE(base::fs::WriteFile(b.KeyPath(), content, 0600).has_value());
    auto refused = b.DefaultSigner();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Text(),
              "signing key file " + b.KeyPath().string() + " names key " + id +
                  ", which the user's credential store records for the repository " +
                  stdfs::canonical(repoA).string() + ", not for this one; move the file aside (`mv " +
                  b.KeyPath().string() + " " + b.KeyPath().string() +
                  ".old`) to make a new key, and register the new key with `talmo keys export-server`");
    EXPECT_EQ(CurrentSeedStore()->Get(RecordedKeyEntry(b.Dir())).value(), std::nullopt);
    EXPECT_EQ(base::fs::ReadFile(b.KeyPath()).value(), content);
    stdfs::rename(b.KeyPath(), b.KeyPath().string() + ".old");
    auto own = b.DefaultSigner();
    ASSERT_TRUE(own.has_value()) << own.error().Text();
    EXPECT_NE(own->KeyID(), id);
  }
  // The key of the repository it was made for still signs there.
  auto again = a.DefaultSigner();
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(again->KeyID(), second->KeyID());
  EXPECT_EQ(LookUpKey(first->KeyID()).recordedFor, "the repository " + stdfs::canonical(repoA).string());
}

// Creation records the key before its file appears, so no kill leaves a file the store does not
// know. A creator killed before its link leaves a dead temporary file, and one killed between its
// link and the removal of the temporary name a second name of the key file: the next opening of
// the store removes both, the key file kept.
TEST_F(KeyStoreTest, CreationRecordsTheKeyBeforeItsFileAppears) {
  struct Watching : testing::MemorySeeds {
    stdfs::path file;
    std::vector<bool> fileAtRecord;
    base::Result<void> Put(std::string_view entry, std::string_view value) override {
      if (std::string_view(entry).starts_with("talmo signing key of ")) fileAtRecord.push_back(stdfs::exists(file));
      return MemorySeeds::Put(entry, value);
    }
  };
  auto watching = std::make_shared<Watching>();
  SetSeedStore(watching);
  auto ks = NewKeyStore(dir_).value();
  watching->file = ks.KeyPath();
  ASSERT_TRUE(base::fs::WriteFile(dir_ / "default.json.tmp-00112233aabb", "{}", 0600).has_value());
  auto signer = ks.DefaultSigner();
  ASSERT_TRUE(signer.has_value()) << signer.error().Text();
  EXPECT_EQ(watching->fileAtRecord, std::vector<bool>{false});
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"default.json"});

  const std::string file = base::fs::ReadFile(ks.KeyPath()).value();
  stdfs::create_hard_link(ks.KeyPath(), dir_ / "default.json.tmp-a1b2c3d4e5f6");
  ASSERT_TRUE(NewKeyStore(dir_).has_value());
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"default.json"});
  EXPECT_EQ(base::fs::ReadFile(ks.KeyPath()).value(), file);
}

// A key file moved aside gives a new key; what the earlier key signed keeps verifying from the seed
// the user's store holds, and only keys the store recorded for this directory do.
TEST_F(KeyStoreTest, KeysRecordedBeforeTheCurrentOneKeepVerifying) {
  auto ks = NewKeyStore(dir_).value();
  auto first = ks.DefaultSigner();
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  stdfs::rename(ks.KeyPath(), ks.KeyPath().string() + ".old");
  auto second = ks.DefaultSigner();
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  ASSERT_NE(second->KeyID(), first->KeyID());
  KeyResolver r = ks.Resolver();
  EXPECT_EQ(r(first->KeyID()), std::optional<std::string>(first->Public()));
  EXPECT_EQ(r(second->KeyID()), std::optional<std::string>(second->Public()));
  // The user's key of another directory is not this one's.
  auto other = NewKeyStore(tmp_.path() / "other" / "keys").value();
  auto elsewhere = other.DefaultSigner();
  ASSERT_TRUE(elsewhere.has_value());
  EXPECT_FALSE(r(elsewhere->KeyID()).has_value());
}

TEST_F(KeyStoreTest, KeyFileNamingAnotherKeyThanTheRecordedOneIsRefused) {
  auto ks = NewKeyStore(dir_).value();
  auto mine = ks.DefaultSigner();
  ASSERT_TRUE(mine.has_value()) << mine.error().Text();
  // The agent puts another key's public file in place: its own, or one whose seed the user's
  // store holds from elsewhere.
  StoreTestSeed(tmp_.path() / "elsewhere");
  ASSERT_TRUE(base::fs::WriteFile(ks.KeyPath(), kPublicFile, 0600).has_value());
  const std::string want = "signing key file " + ks.KeyPath().string() + " names key " + kStoreKeyID +
                           ", not the key " + mine->KeyID() +
                           " the user's credential store recorded for this repository" + Remedy(ks.KeyPath());
  auto signer = ks.DefaultSigner();
  ASSERT_FALSE(signer.has_value());
  EXPECT_EQ(signer.error().Text(), want);
  EXPECT_TRUE(signer.error().Is(base::ErrorKind::kPermission));
  // Nor does it verify: bundles the agent signs with it are not the user's.
  EXPECT_FALSE(ks.Resolver()(kStoreKeyID).has_value());
  EXPECT_EQ(base::fs::ReadFile(ks.KeyPath()).value(), kPublicFile);
  // The same directory named with a trailing separator is the same directory.
  EXPECT_EQ(RecordedKeyEntry(dir_), RecordedKeyEntry(dir_.string() + "/"));
}

TEST_F(KeyStoreTest, KeyWhoseSeedTheStoreLacksVerifiesButCannotSign) {
  auto ks = NewKeyStore(dir_).value();
  ASSERT_TRUE(base::fs::WriteFile(ks.KeyPath(), kPublicFile, 0600).has_value());
  RecordTestKey(dir_);
  // Verification reads the file only.
  auto pub = ks.Resolver()(kStoreKeyID);
  ASSERT_TRUE(pub.has_value());
  EXPECT_EQ(base::encoding::HexEncode(*pub), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto signer = ks.DefaultSigner();
  ASSERT_FALSE(signer.has_value());
  EXPECT_EQ(signer.error().Text(), std::string("signing key ") + kStoreKeyID + " of " + ks.KeyPath().string() +
                                       ": its seed is not in the credential store (memory)" +
                                       Remedy(ks.KeyPath()));
  // The file is not replaced by a new key.
  EXPECT_EQ(base::fs::ReadFile(ks.KeyPath()).value(), kPublicFile);

  // A seed of another key under this key's entry does not sign as this key.
  ASSERT_TRUE(CurrentSeedStore()->Put(SeedEntry(kStoreKeyID), base::encoding::Base64Encode(std::string(32, 'x'))));
  signer = ks.DefaultSigner();
  ASSERT_FALSE(signer.has_value());
  EXPECT_NE(signer.error().Text().find("does not match the public key"), std::string::npos) << signer.error().Text();
}

TEST_F(KeyStoreTest, WrongKeyIdIsCorrectedKeepingTheKey) {
  StoreTestSeed(dir_);
  auto ks = NewKeyStore(dir_).value();
  std::string edited = kPublicFile;
  edited.replace(edited.find("21fe"), 4, "0000");
  ASSERT_TRUE(base::fs::WriteFile(ks.KeyPath(), edited, 0600).has_value());
  // A second name for the old file shows whether it was rewritten in place (a crash midway could
  // then lose the key) or replaced whole by a renamed temporary.
  ASSERT_EQ(::link(ks.KeyPath().c_str(), (dir_ / "held").c_str()), 0);
  ASSERT_TRUE(ks.EnsureDefault().has_value());
  EXPECT_EQ(base::fs::ReadFile(ks.KeyPath()).value(), kPublicFile);
  EXPECT_EQ(Mode(ks.KeyPath()), 0600u);
  EXPECT_EQ(base::fs::ReadFile(dir_ / "held").value(), edited);
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"default.json", "held"}));  // no temporary left
  auto signer = ks.DefaultSigner();
  ASSERT_TRUE(signer.has_value());
  EXPECT_EQ(signer->KeyID(), kStoreKeyID);
  EXPECT_EQ(signer->SignBytes("m").value(), base::crypto::Ed25519Sign(kStoreSeed, "m").value());
}

TEST_F(KeyStoreTest, UndecodableKeyFileIsMovedAsideNotDestroyed) {
  const char* cases[] = {
      "{not json",
      R"({"key_id":"x","seed":"not base64!"})",
      R"({"key_id":"x","seed":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="})",  // 31 bytes
      R"({"key_id":5,"seed":"nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A="})",
      R"({"key_id":"x","public_key":"AAAA"})",
      "{}",
      "",
  };
  for (const char* bad : cases) {
    base::fs::TempDir tmp;
    auto ks = NewKeyStore(tmp.path() / "keys").value();
    ASSERT_TRUE(base::fs::WriteFile(ks.KeyPath(), bad, 0600).has_value());
    ASSERT_TRUE(ks.EnsureDefault().has_value()) << bad;
    auto names = Names(ks.Dir());
    ASSERT_EQ(names.size(), 2u) << bad;
    EXPECT_EQ(names[0], "default.json");
    EXPECT_TRUE(names[1].starts_with("default.json.corrupt-")) << names[1];
    EXPECT_EQ(base::fs::ReadFile(ks.Dir() / names[1]).value(), bad);
    EXPECT_TRUE(ks.DefaultSigner().has_value()) << bad;
  }
}

TEST_F(KeyStoreTest, RepeatedCorruptionKeepsEveryCopy) {
  auto ks = NewKeyStore(dir_).value();
  for (const char* bad : {"first", "second", "third"}) {
    ASSERT_TRUE(base::fs::WriteFile(ks.KeyPath(), bad, 0600).has_value());
    ASSERT_TRUE(ks.EnsureDefault().has_value());
  }
  auto names = Names(dir_);
  ASSERT_EQ(names.size(), 4u);  // the key and three distinct corrupt copies
  std::vector<std::string> contents;
  for (size_t i = 1; i < names.size(); ++i) contents.push_back(base::fs::ReadFile(dir_ / names[i]).value());
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"first", "second", "third"}));
}

TEST_F(KeyStoreTest, UnreadableKeyFileIsAnErrorAndUntouched) {
  auto ks = NewKeyStore(dir_).value();
  // A directory in place of the file: reading fails for a reason other than absence.
  ASSERT_TRUE(base::fs::MkdirAll(ks.KeyPath(), 0700).has_value());
  EXPECT_FALSE(ks.EnsureDefault().has_value());
  EXPECT_FALSE(ks.DefaultSigner().has_value());
  EXPECT_TRUE(stdfs::is_directory(ks.KeyPath()));
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"default.json"});
  // The resolver of a store without a signer knows no key.
  EXPECT_FALSE(ks.Resolver()("anything").has_value());
}

TEST_F(KeyStoreTest, LooserModesAreBroughtBackToOwnerOnly) {
  struct Case {
    unsigned dir_mode, file_mode, want_dir, want_file;
  } cases[] = {
      {0755, 0644, 0700, 0600},
      {0777, 0666, 0700, 0600},
      {0701, 0604, 0700, 0600},
      {0700, 0400, 0700, 0400},  // stricter than needed: left alone
  };
  for (const Case& c : cases) {
    base::fs::TempDir tmp;
    const stdfs::path dir = tmp.path() / "keys";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(dir.c_str(), c.dir_mode), 0);
    ASSERT_TRUE(base::fs::WriteFile(dir / "default.json", kPublicFile, 0600).has_value());
    ASSERT_EQ(::chmod((dir / "default.json").c_str(), c.file_mode), 0);
    StoreTestSeed(dir);

    auto ks = NewKeyStore(dir);
    ASSERT_TRUE(ks.has_value()) << ks.error().Text();
    EXPECT_EQ(Mode(dir), c.want_dir) << std::oct << c.dir_mode;
    auto signer = ks->DefaultSigner();
    ASSERT_TRUE(signer.has_value()) << signer.error().Text();
    EXPECT_EQ(signer->KeyID(), kStoreKeyID);
    EXPECT_EQ(Mode(ks->KeyPath()), c.want_file) << std::oct << c.file_mode;
    EXPECT_EQ(base::fs::ReadFile(ks->KeyPath()).value(), kPublicFile);  // the key itself is kept
  }
}

TEST_F(KeyStoreTest, AnotherOwnersDirectoryOrKeyIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  constexpr uid_t kOther = 65534;
  auto ks = NewKeyStore(dir_).value();
  ASSERT_TRUE(base::fs::WriteFile(ks.KeyPath(), kKeyFile, 0644).has_value());
  ASSERT_EQ(::chmod(ks.KeyPath().c_str(), 0644), 0);
  ASSERT_EQ(::chown(ks.KeyPath().c_str(), kOther, kOther), 0);
  const std::string refused = "signing key " + ks.KeyPath().string() +
                              " is owned by uid 65534, not by the current user (uid 0); refusing to use it";
  auto ensured = ks.EnsureDefault();
  ASSERT_FALSE(ensured.has_value());
  EXPECT_EQ(ensured.error().Text(), refused);
  EXPECT_TRUE(ensured.error().Is(base::ErrorKind::kPermission));
  auto signer = ks.DefaultSigner();
  ASSERT_FALSE(signer.has_value());
  EXPECT_EQ(signer.error().Text(), refused);
  // Neither taken over nor replaced.
  struct stat st {};
  ASSERT_EQ(::stat(ks.KeyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOther);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(base::fs::ReadFile(ks.KeyPath()).value(), kKeyFile);
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"default.json"});

  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(::chown(dir_.c_str(), kOther, kOther), 0);
  auto reopened = NewKeyStore(dir_);
  ASSERT_FALSE(reopened.has_value());
  EXPECT_EQ(reopened.error().Text(), "signing key directory " + dir_.string() +
                                         " is owned by uid 65534, not by the current user (uid 0); "
                                         "refusing to use it");
  EXPECT_EQ(Mode(dir_), 0755u);
}

TEST_F(KeyStoreTest, SymlinkedKeyFileIsRefusedAndItsTargetUntouched) {
  auto ks = NewKeyStore(dir_).value();
  const stdfs::path elsewhere = tmp_.path() / "elsewhere.json";
  ASSERT_TRUE(base::fs::WriteFile(elsewhere, kKeyFile, 0644).has_value());
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0644), 0);
  stdfs::create_symlink(elsewhere, ks.KeyPath());
  auto r = ks.EnsureDefault();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "signing key " + ks.KeyPath().string() + " is a symbolic link; refusing to use it");
  EXPECT_FALSE(ks.DefaultSigner().has_value());
  EXPECT_FALSE(ks.Resolver()(kStoreKeyID).has_value());
  EXPECT_TRUE(stdfs::is_symlink(ks.KeyPath()));
  EXPECT_EQ(Mode(elsewhere), 0644u);
  EXPECT_EQ(base::fs::ReadFile(elsewhere).value(), kKeyFile);
}

TEST_F(KeyStoreTest, ResolverKnowsOnlyTheDefaultKey) {
  auto ks = NewKeyStore(dir_).value();
  ASSERT_TRUE(base::fs::WriteFile(ks.KeyPath(), kPublicFile, 0600).has_value());
  KeyResolver r = ks.Resolver();
  auto pub = r(kStoreKeyID);
  ASSERT_TRUE(pub.has_value());
  EXPECT_EQ(base::encoding::HexEncode(*pub), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_FALSE(r("talmo-ed25519-00000000000000000000000000000000").has_value());
  EXPECT_FALSE(r("").has_value());
}

TEST_F(KeyStoreTest, ConcurrentCreatorsShareOneKey) {
  for (int round = 0; round < 20; ++round) {
    base::fs::TempDir tmp;
    auto ks = NewKeyStore(tmp.path() / "keys").value();
    constexpr int kThreads = 6;
    std::vector<std::string> pubs(kThreads);
    std::atomic<int> ready{0};
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
          KeyStore mine(ks.Dir());  // as a separate process would open it
          ready.fetch_add(1);
          while (ready.load() < kThreads) {
          }
          auto s = mine.DefaultSigner();
          if (s) pubs[i] = s->Public();
        });
      }
    }
    for (const auto& p : pubs) EXPECT_EQ(p, pubs[0]);
    EXPECT_EQ(pubs[0].size(), 32u);
    EXPECT_EQ(ks.DefaultSigner()->Public(), pubs[0]);
    EXPECT_EQ(Names(ks.Dir()), std::vector<std::string>{"default.json"});
  }
}

}  // namespace
}  // namespace talmo::vuz_core
