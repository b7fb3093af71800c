// The built `talmo` refusing a login the agent planted in .talmo/auth.json: the command the refusal
// names, pasted into a shell as written, is the way on, and the commit is then certified.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "base/proc.h"
#include "base/text.h"
#include "support/fake_exec.h"
#include "support/fake_http_server.h"
#include "support/fake_proof_api.h"
#include "support/sandbox_run.h"
#include "support/tree_paths.h"

namespace talmo {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRoadToken = "e2e-road-token-5c1e";

struct RoadOutcome {
  int status = -1;
  std::string out, err;
};

class RefusalRoadE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work());
    std::ofstream(work() / "a.txt") << "one\n";
    ASSERT_EQ(Run({"git", "init", "-q"}).status, 0);
    ASSERT_EQ(Run({"git", "add", "."}).status, 0);
    ASSERT_EQ(Run({"git", "commit", "-q", "-m", "init"}).status, 0);
    base::proc::Command bare;
    bare.argv = {"git", "init", "-q", "--bare", "proj-1.git"};
    bare.dir = tmp.path() / "ledger";
    fs::create_directories(bare.dir);
    ASSERT_TRUE(base::proc::Run(base::Context::Background(), bare));
    api->ProvisionSigningKeyFile("proj-1", work() / ".talmo" / "keys" / "default.json");
  }
  fs::path work() const { return tmp.path() / "work"; }

  // `argv` in the work tree, as the user's shell runs it: the built talmo first on PATH.
  RoadOutcome Run(std::vector<std::string> argv, std::optional<std::string> input = std::nullopt) {
    const base::proc::Output o = testsupport::RunInSandbox(
        std::move(argv), work(),
        testsupport::SandboxEnv(tmp.path(), testsupport::BinaryDir().string() + ":" + fakes.PathValue()),
        std::move(input));
    return RoadOutcome{o.exit_status, o.out, o.err};
  }
  RoadOutcome Talmo(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    args.insert(args.begin(), (testsupport::BinaryDir() / "talmo").string());
    return Run(std::move(args), std::move(input));
  }

  base::fs::TempDir tmp{"talmo-e2e-road"};
  testsupport::FakeExecDir fakes;
  std::unique_ptr<testsupport::FakeProofAPI> api = testsupport::FakeProofAPI::Start(kRoadToken, tmp.path() / "ledger");
};

// The agent points .talmo/auth.json at its own server: nothing is sent there, and the refusal's
// first command (the login to the user's own gateway, token read from standard input) restores the
// road when run as written.
TEST_F(RefusalRoadE2ETest, ThePlantedLoginsRefusalNamesACommandThatWorksAsWritten) {
  ASSERT_EQ(Talmo({"project", "init", "--project", "proj-1", "--gateway", api->url()}).status, 0);
  RoadOutcome login = Talmo({"auth", "login", "--token", "-"}, std::string(kRoadToken) + "\n");
  ASSERT_EQ(login.status, 0) << login.out << login.err;
  ASSERT_EQ(Talmo({"vuz", "session", "start"}).status, 0);
  std::ofstream(work() / "a.txt") << "two\n";
  ASSERT_EQ(Run({"git", "add", "a.txt"}).status, 0);

  auto agent = testsupport::FakeHttpServer::Start();
  const fs::path auth = work() / ".talmo" / "auth.json";
  std::string planted = base::fs::ReadFile(auth).value();
  const size_t at = planted.find("\"gateway_url\": \"") + 16;
  ASSERT_NE(at, std::string::npos + 16) << planted;
  planted.replace(at, planted.find('"', at) - at, agent->url());
  std::ofstream(auth, std::ios::trunc) << planted;

  RoadOutcome refused = Talmo({"git", "commit", "-m", "feat: two"});
  ASSERT_EQ(refused.status, 1) << refused.out << refused.err;
  const std::string keep_at = "to keep your token where it is, run `";
  const size_t from = refused.out.find(keep_at);
  ASSERT_NE(from, std::string::npos) << refused.out;
  const size_t start = from + keep_at.size();
  const std::string command = refused.out.substr(start, refused.out.find('`', start) - start);
  EXPECT_TRUE(command.starts_with("talmo auth login ")) << command;
  EXPECT_EQ(agent->RequestCount(), 0u);

  // Pasted into a shell as written; the token is typed where the login asks for it.
  RoadOutcome again = Run({"sh", "-c", command}, std::string(kRoadToken) + "\n");
  ASSERT_EQ(again.status, 0) << command << ": " << again.out << again.err;

  RoadOutcome commit = Talmo({"git", "commit", "-m", "feat: two"});
  ASSERT_EQ(commit.status, 0) << commit.out << commit.err;
  EXPECT_NE(commit.out.find("certified commit "), std::string::npos) << commit.out;
  EXPECT_EQ(agent->RequestCount(), 0u);
}

}  // namespace
}  // namespace talmo
