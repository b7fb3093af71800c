// The wallet password prompt as a user meets it: the built binary on a pseudo terminal, the
// password typed at "Wallet password: " never shown, and the terminal's echo back afterwards, also
// when Ctrl+C ends the program at the prompt.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "base/fs.h"
#include "pty/session.h"
#include "support/pty_screen.h"
#include "support/tree_paths.h"

namespace talmo {
namespace {

namespace fs = std::filesystem;

class WalletPromptTest : public ::testing::Test {
 protected:
  // `talmo <args>` under sh, which then reports the exit status and the terminal's settings.
  void Start(const std::string& args) {
    pty::StartOptions o;
    o.Path = "/bin/sh";
    o.Args = {"-c", "trap 'echo interrupted' INT; \"$0\" " + args + "; echo \"rc=$?\"; stty -a",
              (testsupport::BinaryDir() / "talmo").string()};
    o.Dir = tmp.path().string();
    o.Env = {"HOME=" + tmp.path().string(), "XDG_CONFIG_HOME=" + (tmp.path() / "xdg").string(),
             "PATH=/usr/bin:/bin", "TALMO_ENABLE_DEMO=true", "WALLET_DIRECTORY=" + wallets().string()};
    auto s = pty::StartTerminal(o);
    ASSERT_TRUE(s) << s.error().Text();
    session = *s;
    screen.clear();
  }
  bool ReadUntil(std::string_view want) { return testsupport::ReadUntil(*session, screen, want); }
  // Everything up to the end, then whether the terminal echoes again.
  bool EchoBack() {
    ReadUntil("\x01never");
    session->Wait();
    return std::regex_search(screen, std::regex(R"((^|\s)echo(\s|$))")) &&
           !std::regex_search(screen, std::regex(R"((^|\s)-echo(\s|$))"));
  }
  fs::path wallets() const { return tmp.path() / "wallets"; }

  base::fs::TempDir tmp{"talmo-e2e-wallet"};
  std::shared_ptr<pty::TerminalSession> session;
  std::string screen;
};

TEST_F(WalletPromptTest, PasswordIsNeverShownAndEchoComesBack) {
  Start("wallet new");
  ASSERT_TRUE(ReadUntil("Wallet password: ")) << screen;
  ASSERT_TRUE(session->Write("typed-secret-1\r"));
  ASSERT_TRUE(ReadUntil("rc=")) << screen;
  EXPECT_TRUE(EchoBack()) << screen;
  EXPECT_NE(screen.find("rc=0"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("typed-secret-1"), std::string::npos) << screen;

  // The wallet opens with what was typed, asked for the same way.
  std::string address;
  for (const auto& e : fs::directory_iterator(wallets())) address = e.path().stem().string();
  ASSERT_FALSE(address.empty());
  Start("wallet export --force --address " + address);
  ASSERT_TRUE(ReadUntil("Wallet password: ")) << screen;
  ASSERT_TRUE(session->Write("typed-secret-1\r"));
  ASSERT_TRUE(ReadUntil("rc=")) << screen;
  EXPECT_TRUE(EchoBack()) << screen;
  EXPECT_TRUE(std::regex_search(screen, std::regex("\n0x[0-9a-f]{64}\r?\n"))) << screen;
  EXPECT_EQ(screen.find("typed-secret-1"), std::string::npos) << screen;
}

TEST_F(WalletPromptTest, CtrlCAtThePromptLeavesEchoOn) {
  Start("wallet new");
  ASSERT_TRUE(ReadUntil("Wallet password: ")) << screen;
  ASSERT_TRUE(session->Write("half\x03"));
  ASSERT_TRUE(ReadUntil("rc=")) << screen;
  EXPECT_TRUE(EchoBack()) << screen;
  EXPECT_EQ(screen.find("rc=0"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("half"), std::string::npos) << screen;
  EXPECT_FALSE(fs::exists(wallets()));
}

}  // namespace
}  // namespace talmo
