// The built program in a tmux pane as a user runs it, in a Git repository ("work") bound to the
// fake proof API: the interactive shell reached through the network selection screen and a fake
// health server, agents registered for its slots, or any other command line of the program.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/proc.h"
#include "base/term.h"
#include "base/text.h"
#include "support/fake_http_server.h"
#include "support/fake_proof_api.h"
#include "support/tree_paths.h"
#include "tmux_pane.h"

namespace talmo::e2e {

class TalmoPaneTest : public TmuxPaneTest {
 protected:
  static constexpr const char* kToken = "e2e-shell-token-31ab";

  void SetUp() override {
    TmuxPaneTest::SetUp();
    if (IsSkipped()) return;
    std::filesystem::create_directories(dir / "ledger");
    api = testsupport::FakeProofAPI::Start(kToken, dir / "ledger");
    api->ProvisionSigningKeyFile("proj-1", dir / "work" / ".talmo" / "keys" / "default.json");
    health = testsupport::FakeHttpServer::Start();
    ASSERT_EQ(Exec({"git", "init", "-q"}).exit_status, 0);
  }

  std::vector<std::string> Env() const {
    return {"HOME=" + (dir / "home").string(),
            "XDG_CONFIG_HOME=" + (dir / "xdg").string(),
            "XDG_DATA_HOME=" + (dir / "data").string(),
            "PATH=/usr/bin:/bin",
            "TERM=xterm-256color",
            "TALMO_SERVER_URL=" + api->url(),
            "TALMO_DISABLE_BITMAP_GFX=1",
            "GIT_CONFIG_NOSYSTEM=1"};
  }
  base::proc::Output Exec(std::vector<std::string> argv, std::optional<std::string> input = std::nullopt) {
    base::proc::Command c;
    c.argv = std::move(argv);
    c.env = Env();
    c.dir = dir / "work";
    c.stdin_data = std::move(input);
    base::proc::Output partial;
    auto r = base::proc::Run(base::Context::Background(), c, &partial);
    return r ? *r : partial;
  }
  // The repository bound to the fake proof API's project with a saved login.
  void BindAndLogin() {
    const std::string talmo = (testsupport::BinaryDir() / "talmo").string();
    auto init = Exec({talmo, "project", "init", "--project", "proj-1", "--gateway", api->url()});
    ASSERT_EQ(init.exit_status, 0) << init.out << init.err;
    auto login = Exec({talmo, "auth", "login", "--token", "-"}, std::string(kToken) + "\n");
    ASSERT_EQ(login.exit_status, 0) << login.out << login.err;
  }

  // Starts `talmo` with `args` (none: the shell) in a pane of w x h, its standard error into
  // `errFile` when given; after it ends the pane shows its exit status, the terminal's modes and
  // "done". A `before` line is printed first.
  void StartTalmo(int w, int h, const std::vector<std::string>& args, const std::string& before = "",
                  const std::filesystem::path& errFile = {}) {
    std::string env;
    for (const auto& e : Env()) env += " '" + e + "'";
    std::string line = "'" + (testsupport::BinaryDir() / "talmo").string() + "'";
    for (const auto& a : args) line += " " + base::text::ShellQuote(a);
    if (!errFile.empty()) line += " 2>" + base::text::ShellQuote(errFile.string());
    const std::string script = (before.empty() ? "" : "echo '" + before + "'; ") + "cd '" + (dir / "work").string() +
                               "' && env -i" + env + " " + line +
                               "; echo \"exit=$?\"; stty -a | tr '\\n' ' ' | tr -s ' '; echo; echo done; sleep 600";
    auto started = Tmux({"new-session", "-d", "-s", "t", "-x", std::to_string(w), "-y", std::to_string(h), "sh", "-c",
                         script});
    ASSERT_EQ(started.exit_status, 0) << started.err;
    width = w;
  }
  void Start(int w, int h, const std::string& before = "") { StartTalmo(w, h, {}, before); }
  void Keys(std::vector<std::string> keys) {
    std::vector<std::string> args = {"send-keys", "-t", "t"};
    args.insert(args.end(), keys.begin(), keys.end());
    ASSERT_EQ(Tmux(args).exit_status, 0);
  }
  void Literal(const std::string& text) { ASSERT_EQ(Tmux({"send-keys", "-t", "t", "-l", text}).exit_status, 0); }
  // With the colours: the highlighted tab shows in them even where two tabs draw the same text.
  std::string StyledScreen() { return Tmux({"capture-pane", "-p", "-e", "-J", "-t", "t"}).out; }
  bool WaitFor(const std::string& text) {
    return WaitScreen([&](const std::string& s) { return s.find(text) != std::string::npos; });
  }
  void ExpectNoRowWiderThanThePane(const std::string& screen) {
    std::istringstream rows(screen);
    for (std::string row; std::getline(rows, row);) {
      EXPECT_LE(base::term::StringWidth(row), width) << "row: " << row;
    }
  }
  // `talmo` in a pane of w x h, the custom endpoint pointed at the health fake, and the shell's
  // frame in place of the selection screen.
  void OpenShellThroughTheHealthFake(int w, int h) {
    Start(w, h);
    ASSERT_TRUE(WaitFor("TALMO NETWORK SELECT")) << Screen();
    Keys({"4"});
    ASSERT_TRUE(WaitFor("Custom endpoint")) << Screen();
    Literal(health->url());
    Keys({"Enter"});
    ASSERT_TRUE(WaitScreen([](const std::string& s) {
      return s.find("POLICIES") != std::string::npos && s.find("TALMO NETWORK SELECT") == std::string::npos;
    })) << Screen();
  }
  // `script` as the user's one registered agent `name` (made executable); its path.
  std::filesystem::path RegisterAgent(const std::string& name, const std::string& script) {
    const std::filesystem::path agent = dir / name;
    std::ofstream(agent) << script;
    std::filesystem::permissions(agent, std::filesystem::perms::owner_all);
    std::filesystem::create_directories(dir / "home" / ".talmo");
    std::ofstream(dir / "home" / ".talmo" / "agents.yaml")
        << "agents:\n  - name: " << name << "\n    type: local\n    path: " << agent.string() << "\n";
    return agent;
  }
  // The shell opened and the registered agent `name` launched in the last slot: Shift+Tab from the
  // console reaches the harness panel, then that slot; Enter focuses it, and its picker's first
  // row is the agent.
  void LaunchInLastSlot(const std::string& name) {
    ASSERT_NO_FATAL_FAILURE(OpenShellThroughTheHealthFake(160, 50));
    Keys({"BTab"});
    Keys({"BTab"});
    Keys({"Enter"});
    ASSERT_TRUE(WaitFor(name)) << Screen();
    Keys({"Enter"});
  }
  // The shell left while an agent still runs: the first Ctrl+C asks, the second ends it.
  void QuitWithAnAgentRunning() {
    Keys({"C-c"});
    ASSERT_TRUE(WaitFor("Press Ctrl+C again")) << Screen();
    Keys({"C-c"});
    ExpectSaneTerminal();
  }
  // After the program has ended: cooked mode, echo, and the main screen.
  void ExpectSaneTerminal() {
    ASSERT_TRUE(WaitFor("\ndone")) << Screen();
    ExpectCookedAndEchoing(Screen());
    EXPECT_EQ(base::text::TrimSpace(Tmux({"display-message", "-p", "-t", "t", "#{alternate_on}"}).out), "0");
  }

  int width = 0;
  std::unique_ptr<testsupport::FakeProofAPI> api;
  std::unique_ptr<testsupport::FakeHttpServer> health;
};

}  // namespace talmo::e2e
