// The harness's interactive mode as a user meets it: `talmo supervisor pellix` in a tmux pane,
// against a fake provider on 127.0.0.1. The full-screen session comes up, and SIGTERM ends it
// with status 0 and leaves the pane's terminal in its normal (cooked, echoing) mode.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/fs.h"
#include "base/proc.h"
#include "support/fake_http_server.h"
#include "support/tree_paths.h"

namespace talmo {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

class PellixInteractiveE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = base::proc::LookPath("tmux");
    if (!found) GTEST_SKIP() << "tmux is not installed (scripts/install-deps.sh installs it)";
    tmux = found->string();
    dir = stdfs::canonical(tmp.path());
    stdfs::create_directories(dir / "home");
    stdfs::create_directories(dir / "work");
    provider = testsupport::FakeHttpServer::Start();
  }
  void TearDown() override {
    if (!tmux.empty()) (void)Tmux({"kill-server"});
  }

  base::proc::Output Tmux(std::vector<std::string> args) {
    base::proc::Command c;
    c.argv = {tmux, "-S", (dir / "tmux.sock").string(), "-f", "/dev/null"};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.env = std::vector<std::string>{"HOME=" + (dir / "home").string(), "PATH=/usr/bin:/bin", "TERM=xterm-256color"};
    base::proc::Output partial;
    auto r = base::proc::Run(base::Context::Background(), c, &partial);
    return r ? *r : partial;
  }
  std::string Screen() { return Tmux({"capture-pane", "-p", "-J", "-t", "t"}).out; }
  // Polls the pane until `pred` holds, for at most 20 s: the program runs on its own terminal,
  // so the screen is all there is to wait on.
  bool WaitScreen(const std::function<bool(const std::string&)>& pred) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      if (pred(Screen())) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // The process whose parent is `parent`, or 0.
  static pid_t ChildOf(pid_t parent) {
    for (const auto& e : stdfs::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(e.path() / "stat");
      std::string line;
      std::getline(stat, line);
      const size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      std::string state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      if (ppid == parent) return static_cast<pid_t>(std::stoi(name));
    }
    return 0;
  }

  base::fs::TempDir tmp{"talmo-pellix-tui-e2e"};
  stdfs::path dir;
  std::string tmux;
  std::unique_ptr<testsupport::FakeHttpServer> provider;
};

TEST_F(PellixInteractiveE2ETest, OpensTheSessionAndSigtermLeavesTheTerminalSane) {
  const std::string talmo = (testsupport::BinaryDir() / "talmo").string();
  const std::string script =
      "cd '" + (dir / "work").string() + "' && env -i HOME='" + (dir / "home").string() + "' PELLIX_HOME='" +
      (dir / "pellix").string() + "' XDG_CONFIG_HOME='" + (dir / "xdg").string() +
      "' PATH=/usr/bin:/bin TERM=xterm-256color PELLIX_THEME=dark '" + talmo +
      "' supervisor pellix --provider anthropic --api-key test-key --base-url " + provider->url() +
      " --no-extensions; echo \"exit=$?\"; stty -a | tr '\\n' ' ' | tr -s ' '; echo; echo done; sleep 600";
  auto started = Tmux({"new-session", "-d", "-s", "t", "-x", "120", "-y", "40", "sh", "-c", script});
  ASSERT_EQ(started.exit_status, 0) << started.err;

  ASSERT_TRUE(WaitScreen([](const std::string& s) { return s.find("yet another coding agent harness") != std::string::npos; }))
      << Screen();
  const auto panePid = Tmux({"display-message", "-p", "-t", "t", "#{pane_pid}"});
  const pid_t sh = static_cast<pid_t>(std::stoi(panePid.out));
  const pid_t harness = ChildOf(sh);
  ASSERT_GT(harness, 0);

  ASSERT_EQ(::kill(harness, SIGTERM), 0);
  ASSERT_TRUE(WaitScreen([](const std::string& s) { return s.find("\ndone") != std::string::npos; })) << Screen();
  const std::string screen = Screen();
  EXPECT_NE(screen.find("exit=0"), std::string::npos) << screen;
  // Cooked mode and echo are back.
  EXPECT_NE(screen.find(" icanon "), std::string::npos) << screen;
  EXPECT_EQ(screen.find("-icanon"), std::string::npos) << screen;
  EXPECT_NE(screen.find(" echo "), std::string::npos) << screen;
  EXPECT_EQ(screen.find("-echo "), std::string::npos) << screen;
}

}  // namespace
}  // namespace talmo
