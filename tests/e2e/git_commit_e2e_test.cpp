// The built `talmo` through the whole supervised commit: login, binding, session start, a change,
// `git commit -m` against the fake proof API, the receipt and the proof ledger's ref.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "base/proc.h"
#include "base/sync.h"
#include "base/text.h"
#include "nativeproof/coordinator.h"
#include "support/fake_exec.h"
#include "support/fake_proof_api.h"
#include "support/scoped_env.h"
#include "support/tree_paths.h"

namespace talmo {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCommitToken = "e2e-commit-token-77aa";

struct CommitOutcome {
  int status = -1;
  std::string out, err;
};

class GitCommitE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work());
    fs::create_directories(tmp.path() / "home");
    fs::create_directories(tmp.path() / "ledger");
    std::ofstream(work() / "a.txt") << "one\n";
    ASSERT_EQ(Exec({"git", "init", "-q"}).status, 0);
    ASSERT_EQ(Exec({"git", "add", "."}).status, 0);
    ASSERT_EQ(Exec({"git", "commit", "-q", "-m", "init"}).status, 0);
    base::proc::Command bare;
    bare.argv = {"git", "init", "-q", "--bare", "proj-1.git"};
    bare.dir = tmp.path() / "ledger";
    ASSERT_TRUE(base::proc::Run(base::Context::Background(), bare));
  }

  fs::path work() const { return tmp.path() / "work"; }

  CommitOutcome Exec(std::vector<std::string> argv, std::optional<std::string> input = std::nullopt,
               const base::Context& ctx = base::Context::Background(), std::vector<std::string> extra_env = {}) {
    base::proc::Command c;
    c.argv = std::move(argv);
    c.env = std::vector<std::string>{"HOME=" + (tmp.path() / "home").string(),
                                     "XDG_CONFIG_HOME=" + (tmp.path() / "xdg").string(),
                                     "XDG_DATA_HOME=" + (tmp.path() / "data").string(),
                                     "PATH=" + fakes.PathValue(),
                                     "GIT_CONFIG_NOSYSTEM=1",
                                     "GIT_AUTHOR_NAME=Dev",
                                     "GIT_AUTHOR_EMAIL=dev@example.invalid",
                                     "GIT_COMMITTER_NAME=Dev",
                                     "GIT_COMMITTER_EMAIL=dev@example.invalid"};
    c.env->insert(c.env->end(), extra_env.begin(), extra_env.end());
    c.dir = work();
    c.stdin_data = std::move(input);
    base::proc::Output partial;
    auto r = base::proc::Run(ctx, c, &partial);
    const base::proc::Output& o = r ? *r : partial;
    return CommitOutcome{o.exit_status, o.out, o.err};
  }
  CommitOutcome Talmo(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    args.insert(args.begin(), (testsupport::BinaryDir() / "talmo").string());
    CommitOutcome r = Exec(std::move(args), std::move(input));
    EXPECT_EQ((r.out + r.err).find(kCommitToken), std::string::npos) << "the token was printed";
    return r;
  }

  base::fs::TempDir tmp{"talmo-e2e-commit"};
  testsupport::FakeExecDir fakes;
  std::unique_ptr<testsupport::FakeProofAPI> api = testsupport::FakeProofAPI::Start(kCommitToken, tmp.path() / "ledger");
};

TEST_F(GitCommitE2ETest, CommitPrintsCertifiedAndLeavesReceiptAndLedgerRef) {
  CommitOutcome init = Talmo({"project", "init", "--project", "proj-1", "--gateway", api->url()});
  ASSERT_EQ(init.status, 0) << init.out << init.err;
  CommitOutcome login = Talmo({"auth", "login", "--token", "-"}, std::string(kCommitToken) + "\n");
  ASSERT_EQ(login.status, 0) << login.out << login.err;
  CommitOutcome start = Talmo({"vuz", "session", "start"});
  ASSERT_EQ(start.status, 0) << start.out << start.err;
  const std::string session =
      base::text::Split(start.out, "\n").front().substr(std::string("session started: ").size());

  std::ofstream(work() / "a.txt") << "two\n";
  ASSERT_EQ(Exec({"git", "add", "a.txt"}).status, 0);
  CommitOutcome commit = Talmo({"git", "commit", "-m", "feat: two"});
  ASSERT_EQ(commit.status, 0) << commit.out << commit.err;
  const std::string head(base::text::TrimSpace(Exec({"git", "rev-parse", "HEAD"}).out));
  const auto lines = base::text::Split(commit.out, "\n");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines[lines.size() - 2].starts_with("certified commit " + head + " with proof sha256:"))
      << commit.out;
  EXPECT_TRUE(api->Problems().empty()) << api->Problems().front();

  size_t receipts = 0;
  for (const auto& e : fs::directory_iterator(work() / ".talmo" / "receipts")) receipts += e.is_regular_file();
  EXPECT_EQ(receipts, 1u);
  base::proc::Command ref;
  ref.argv = {"git", "rev-parse", "--verify", "-q", "refs/talmo/vuz/" + session};
  ref.dir = tmp.path() / "ledger" / "proj-1.git";
  EXPECT_TRUE(base::proc::Run(base::Context::Background(), ref));

  // The deprecated spelling warns and then behaves the same.
  CommitOutcome start2 = Talmo({"vuz", "session", "start"});
  ASSERT_EQ(start2.status, 0) << start2.out << start2.err;
  std::ofstream(work() / "a.txt") << "three\n";
  ASSERT_EQ(Exec({"git", "add", "a.txt"}).status, 0);
  CommitOutcome old = Talmo({"commit", "-m", "feat: three"});
  ASSERT_EQ(old.status, 0) << old.out << old.err;
  EXPECT_NE(old.err.find("warning: 'talmo commit' is deprecated; use 'talmo git commit'\n"), std::string::npos) << old.err;
  EXPECT_NE(old.out.find("certified commit "), std::string::npos);
}

// The process killed when it reaches each network step (every durable write before it is done),
// then the proof resumed from what is on disk: always certified and published, nothing lost.
TEST_F(GitCommitE2ETest, KilledAtEveryStepResumesToFinality) {
  const std::vector<std::string> env = {std::string("TALMO_TOKEN=") + kCommitToken};
  ASSERT_EQ(Talmo({"project", "init", "--project", "proj-1", "--gateway", api->url()}).status, 0);
  {
    // The binding names the principal the token belongs to.
    testsupport::ScopedEnv home("HOME", (tmp.path() / "home").string());
    auto repo = proofstate::Open(work());
    auto cfg = repo->LoadConfig();
    cfg->UserID = "user-42";
    ASSERT_TRUE(repo->SaveConfig(*cfg));
  }
  const std::vector<std::string> points = {
      "POST /api/v1/talmo/cas/objects/batch",          "PUT /api/v1/talmo/cas/objects/",
      "POST /api/v1/talmo/projects/proj-1/proofs",     "GET /api/v1/talmo/projects/proj-1/operations/",
      "GET /api/v1/talmo/projects/proj-1/proofs/",     "POST /git/proj-1.git/git-receive-pack",
  };
  int n = 0;
  for (const auto& point : points) {
    SCOPED_TRACE(point);
    ++n;
    ASSERT_EQ(Exec({(testsupport::BinaryDir() / "talmo").string(), "vuz", "session", "start"}, std::nullopt,
                   base::Context::Background(), env)
                  .status,
              0);
    std::ofstream(work() / "a.txt") << "kill " << n << "\n";
    ASSERT_EQ(Exec({"git", "add", "a.txt"}).status, 0);
    base::Context ctx = base::Context::WithCancel(base::Context::Background());
    api->OnceOn(point, [ctx] { ctx.Cancel(); });
    CommitOutcome killed = Exec({(testsupport::BinaryDir() / "talmo").string(), "git", "commit", "-m", "kill"}, std::nullopt,
                          ctx, env);
    EXPECT_NE(killed.status, 0);
    EXPECT_EQ(killed.out.find("certified commit"), std::string::npos);
    const std::string head(base::text::TrimSpace(Exec({"git", "rev-parse", "HEAD"}).out));

    testsupport::ScopedEnv token("TALMO_TOKEN", kCommitToken);
    auto c = nativeproof::Open(work(), nullptr, nullptr);
    ASSERT_TRUE(c) << c.error().Text();
    auto r = c->Resume(base::Context::Background(), head);
    ASSERT_FALSE(r.Err) << r.Err->Text();
    EXPECT_EQ(r.Tx.Status, "certified");
    EXPECT_EQ(r.Tx.LedgerStatus, "published");
  }
  EXPECT_TRUE(api->Problems().empty()) << api->Problems().front();
}

}  // namespace
}  // namespace talmo
