// `talmo init` as a user meets it: the built binary on a pseudo terminal asks for the network and
// writes the profile answered; with standard input from /dev/null it asks nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/fs.h"
#include "pty/session.h"
#include "support/pty_screen.h"
#include "support/tree_paths.h"

namespace talmo {
namespace {

namespace fs = std::filesystem;

// The testnet server points at a closed loopback port: no public host is reached.
constexpr const char* kTestnet = "http://127.0.0.1:1";

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class InitPromptTest : public ::testing::Test {
 protected:
  void Start(const std::string& redirect) {
    pty::StartOptions o;
    o.Path = "/bin/sh";
    o.Args = {"-c", "\"$0\" init " + redirect + "; echo \"rc=$?\"", (testsupport::BinaryDir() / "talmo").string()};
    o.Dir = tmp.path().string();
    o.Env = {"HOME=" + tmp.path().string(), "XDG_CONFIG_HOME=" + (tmp.path() / "xdg").string(), "PATH=/usr/bin:/bin",
             std::string("TALMO_PUBLIC_TESTNET_ROVODEZEVEDI_URL=") + kTestnet};
    auto s = pty::StartTerminal(o);
    ASSERT_TRUE(s) << s.error().Text();
    session = *s;
    screen.clear();
  }
  bool ReadUntil(std::string_view want) { return testsupport::ReadUntil(*session, screen, want); }
  // The written file with the temporary home as "$HOME" and the testnet as its public default.
  std::string Written() {
    std::string text = ReadFile(tmp.path() / ".talmo.yaml");
    auto replace = [&](const std::string& from, const std::string& to) {
      for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
    };
    replace(tmp.path().string(), "$HOME");
    replace(kTestnet, "https://testnet-gateway.talmo.network");
    return text;
  }
  std::string Golden(const std::string& name) {
    return ReadFile(testsupport::SourceDir() / "tests/cmd/testdata/init" / name);
  }

  base::fs::TempDir tmp{"talmo-e2e-init"};
  std::shared_ptr<pty::TerminalSession> session;
  std::string screen;
};

TEST_F(InitPromptTest, AnswersChooseTheProfile) {
  const std::string question = std::string("Select RERUZODAROV network:\r\n  1) Local devnet (http://localhost:8084)\r\n") +
                               "  2) Public testnet (" + kTestnet + ")\r\nConnect to [1/2] (default 2): ";
  struct Case {
    std::string typed;
    std::string golden;  // empty: the run fails and writes nothing
  } cases[] = {{"\r", "public-testnet.yaml"}, {" DEVNET\r", "local-devnet.yaml"}, {"1\r", "local-devnet.yaml"},
               {"Mainnet\r", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    fs::remove(tmp.path() / ".talmo.yaml");
    Start("");
    ASSERT_TRUE(ReadUntil(question)) << screen;
    ASSERT_TRUE(session->Write(c.typed));
    ASSERT_TRUE(ReadUntil("rc=")) << screen;
    ReadUntil("\n");
    session->Wait();
    if (c.golden.empty()) {
      EXPECT_NE(screen.find("invalid network selection \"Mainnet\"; use 1, 2, local-devnet, or public-testnet"),
                std::string::npos)
          << screen;
      EXPECT_NE(screen.find("rc=1"), std::string::npos) << screen;
      EXPECT_FALSE(fs::exists(tmp.path() / ".talmo.yaml"));
    } else {
      EXPECT_NE(screen.find("rc=0"), std::string::npos) << screen;
      EXPECT_EQ(Written(), Golden(c.golden));
    }
  }
}

TEST_F(InitPromptTest, NullDeviceIsNoTerminal) {
  Start("</dev/null");
  ASSERT_TRUE(ReadUntil("rc=")) << screen;
  ReadUntil("\n");
  session->Wait();
  EXPECT_EQ(screen.find("Select RERUZODAROV network:"), std::string::npos) << screen;
  EXPECT_NE(screen.find("rc=0"), std::string::npos) << screen;
  EXPECT_EQ(Written(), Golden("public-testnet.yaml"));
}

}  // namespace
}  // namespace talmo
