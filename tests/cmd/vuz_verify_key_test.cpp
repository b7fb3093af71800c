// `vuz verify --key` names the key it trusted and what the user's store records of it: the
// repository's own, another repository's (also when run outside any repository), or nothing (a
// key directory supplied with the bundle), beside the unchanged report.
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/proc.h"
#include "proofstate/credentials.h"
#include "root_harness.h"
#include "support/fake_exec.h"
#include "vuz_core/bundle.h"
#include "vuz_core/key_store.h"
#include "vuz_core/workspace.h"

namespace talmo::cmd {
namespace {

namespace stdfs = std::filesystem;

class VuzVerifyKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h.env.Set("PATH", fakes.PathValue());
    h.Write(h.work() / "main.go", "package main\n");
    for (std::vector<std::string> args : {std::vector<std::string>{"init", "-q"}, {"add", "."},
                                          {"commit", "-q", "-m", "initial"}}) {
      base::proc::Command git;
      git.argv = {"git", "-c", "user.name=T", "-c", "user.email=t@example.invalid"};
      git.argv.insert(git.argv.end(), args.begin(), args.end());
      git.dir = h.work();
      ASSERT_TRUE(base::proc::Run(base::Context::Background(), git).has_value());
    }
    auto ws = vuz_core::StartSession(h.work(), "vuz-1", "u-1", "p1", nullptr);
    ASSERT_TRUE(ws.has_value()) << ws.error().Text();
    auto committed = (*ws)->Commit();
    ASSERT_TRUE(committed.has_value()) << committed.error().Text();
    ASSERT_TRUE(committed->Bundle.Signature.has_value());
    keyID = committed->Bundle.Signature->KeyID;
    bundle = ((*ws)->SessionDir() / "bundle.json").string();
  }

  // Runs verify; the report's status and trust level.
  std::string Verify(std::vector<std::string> args) {
    args.insert(args.begin(), {"vuz", "verify"});
    h.out.str("");
    h.err.str("");
    EXPECT_EQ(h.Run(args), 0) << h.out.str();
    auto report = base::json::Parse(h.out.str());
    if (!report) return "unparsed: " + h.out.str();
    return (*report)["status"].get<std::string>() + " " + (*report)["trust_level"].get<std::string>();
  }

  testsupport::FakeExecDir fakes;
  testing::RootHarness h;
  std::string keyID, bundle;
};

TEST_F(VuzVerifyKeyTest, NamesTheKeyAndWhetherTheUsersStoreRecordsItForThisRepository) {
  const std::string keys = (h.work() / ".talmo" / "keys").string();
  EXPECT_EQ(Verify({bundle, "--key", keys}), "verified certified");
  EXPECT_NE(h.err.str().find("[talmo vuz verify] signature verified with key " + keyID + " from " + keys +
                             ", the signing key your credential store records for this repository\n"),
            std::string::npos)
      << h.err.str();

  // The agent makes a key directory of its own, with its own seed store, and signs the same
  // bundle with it.
  const stdfs::path agentKeys = h.home() / "agent-keys";
  const auto users = proofstate::DefaultCredentialStore();
  proofstate::SetDefaultCredentialStore(proofstate::NewMemoryCredentialStore());
  auto store = vuz_core::NewKeyStore(agentKeys);
  ASSERT_TRUE(store.has_value()) << store.error().Text();
  auto signer = store->DefaultSigner();
  proofstate::SetDefaultCredentialStore(users);
  ASSERT_TRUE(signer.has_value()) << signer.error().Text();
  auto forged = vuz_core::DecodeBundle(base::fs::ReadFile(bundle).value());
  ASSERT_TRUE(forged.has_value());
  ASSERT_TRUE(signer->Sign(*forged).has_value());
  const std::string forgedFile = (h.home() / "forged.json").string();
  h.Write(forgedFile, vuz_core::MarshalBundleIndent(*forged).value());
  // The report is the one the signature earns, as before.
  EXPECT_EQ(Verify({forgedFile, "--key", agentKeys.string()}), "verified certified");
  EXPECT_NE(h.err.str().find("[talmo vuz verify] signature verified with key " + signer->KeyID() + " from " +
                             agentKeys.string() +
                             "; your credential store records no such key: it is a key supplied with the "
                             "bundle, not one you registered\n"),
            std::string::npos)
      << h.err.str();

  // No key, or a key that did not verify: no key to name (without one, that it is missing).
  EXPECT_EQ(Verify({bundle}), "rejected unsupervised");
  EXPECT_EQ(h.err.str().find("[talmo vuz verify] signature verified"), std::string::npos) << h.err.str();
  EXPECT_NE(h.err.str().find("[talmo vuz verify] no --key given"), std::string::npos) << h.err.str();
  EXPECT_EQ(Verify({forgedFile, "--key", keys}), "rejected unsupervised");
  EXPECT_EQ(h.err.str().find("[talmo vuz verify]"), std::string::npos) << h.err.str();

  // The key file moved aside, as a refusal advises: a new key is made for the repository, and the
  // bundle its earlier key signed still names a key the user's store records for it.
  stdfs::rename(stdfs::path(keys) / "default.json", stdfs::path(keys) / "default.json.old");
  EXPECT_EQ(Verify({bundle, "--key", keys}), "verified certified");
  EXPECT_NE(h.err.str().find("[talmo vuz verify] signature verified with key " + keyID + " from " + keys +
                             ", the signing key your credential store records for this repository\n"),
            std::string::npos)
      << h.err.str();
}

// Away from its repository the user's own key is still the user's: outside any repository the
// line names the repository the store records it for, and in another repository says it is not
// that one's.
TEST_F(VuzVerifyKeyTest, NamesTheRepositoryTheKeyIsRecordedForFromElsewhere) {
  const std::string keys = (h.work() / ".talmo" / "keys").string();
  const std::string recorded = "[talmo vuz verify] signature verified with key " + keyID + " from " + keys +
                               ", the signing key your credential store records for the repository " +
                               stdfs::canonical(h.work()).string();
  const stdfs::path outside = h.home() / "outside";
  const stdfs::path other = h.home() / "other";
  stdfs::create_directories(outside);
  stdfs::create_directories(other);
  base::proc::Command init;
  init.argv = {"git", "init", "-q"};
  init.dir = other;
  ASSERT_TRUE(base::proc::Run(base::Context::Background(), init).has_value());
  struct Case {
    stdfs::path cwd;
    std::string line;
  } cases[] = {
      {outside, recorded + "\n"},
      {other, recorded + ", not for this one\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cwd);
    h.env.Chdir(c.cwd);
    EXPECT_EQ(Verify({bundle, "--key", keys}), "verified certified");
    EXPECT_NE(h.err.str().find(c.line), std::string::npos) << h.err.str();
  }
}

}  // namespace
}  // namespace talmo::cmd
