// Running the program in a tmux pane as a user would: a tmux server of the test's own (its socket
// in the test's directory, no configuration file), polling the pane's text, and finding the
// program the pane's shell started.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/proc.h"

namespace talmo::e2e {

// tmux with `args` on the server at `socket`, with only HOME, PATH and TERM set.
inline base::proc::Output RunTmux(const std::string& tmux, const std::filesystem::path& socket,
                                  const std::filesystem::path& home, std::vector<std::string> args) {
  base::proc::Command c;
  c.argv = {tmux, "-S", socket.string(), "-f", "/dev/null"};
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  c.env = std::vector<std::string>{"HOME=" + home.string(), "PATH=/usr/bin:/bin", "TERM=xterm-256color"};
  base::proc::Output partial;
  auto r = base::proc::Run(base::Context::Background(), c, &partial);
  return r ? *r : partial;
}

// Polls `capture` every 50 ms until `pred` holds, for at most `limit`: the program runs on its
// own terminal, so the screen is all there is to wait on.
inline bool WaitPane(std::chrono::milliseconds limit, const std::function<std::string()>& capture,
                     const std::function<bool(const std::string&)>& pred) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred(capture())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The process whose parent is `parent`, or 0.
inline pid_t ChildOf(pid_t parent) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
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

// A test driving a program in a tmux pane: its own tmux server, the test's directory with "home"
// and "work" in it, and the pane's text. Skipped where tmux is not installed; a derived SetUp
// returns at once when IsSkipped().
class TmuxPaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = base::proc::LookPath("tmux");
    if (!found) GTEST_SKIP() << "tmux is not installed (scripts/install-deps.sh installs it)";
    tmux = found->string();
    dir = std::filesystem::canonical(tmp.path());
    std::filesystem::create_directories(dir / "home");
    std::filesystem::create_directories(dir / "work");
  }
  void TearDown() override {
    if (!tmux.empty()) (void)Tmux({"kill-server"});
  }

  base::proc::Output Tmux(std::vector<std::string> args) {
    return RunTmux(tmux, dir / "tmux.sock", dir / "home", std::move(args));
  }
  std::string Screen() { return Tmux({"capture-pane", "-p", "-J", "-t", "t"}).out; }
  bool WaitScreenFor(std::chrono::milliseconds limit, const std::function<bool(const std::string&)>& pred) {
    return WaitPane(limit, [this] { return Screen(); }, pred);
  }
  bool WaitScreen(const std::function<bool(const std::string&)>& pred) {
    return WaitScreenFor(std::chrono::seconds(20), pred);
  }
  // The pane's `stty -a` line, printed after the program ended: cooked mode and echo are back.
  static void ExpectCookedAndEchoing(const std::string& screen) {
    EXPECT_NE(screen.find(" icanon "), std::string::npos) << screen;
    EXPECT_EQ(screen.find("-icanon"), std::string::npos) << screen;
    EXPECT_NE(screen.find(" echo "), std::string::npos) << screen;
    EXPECT_EQ(screen.find("-echo "), std::string::npos) << screen;
  }

  base::fs::TempDir tmp{"talmo-tmux-e2e"};
  std::filesystem::path dir;
  std::string tmux;
};

}  // namespace talmo::e2e
