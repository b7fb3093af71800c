// The interactive shell as a user meets it: `talmo` without arguments in a tmux pane. The network
// selection screen comes up; a custom endpoint leads to a fake health server on 127.0.0.1, the
// login hook passes with a saved token against the fake proof API, and the shell model takes the
// terminal. Ctrl+C quits and leaves the pane's terminal cooked, echoing and off the alternate
// screen; no row of any capture is wider than the pane.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/proc.h"
#include "base/term.h"
#include "base/text.h"
#include "support/fake_http_server.h"
#include "support/fake_proof_api.h"
#include "support/tree_paths.h"
#include "tmux_pane.h"

namespace talmo {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kToken = "e2e-shell-token-31ab";

class ShellTuiE2ETest : public e2e::TmuxPaneTest {
 protected:
  void SetUp() override {
    TmuxPaneTest::SetUp();
    if (IsSkipped()) return;
    stdfs::create_directories(dir / "ledger");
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

  // Starts `talmo` without arguments in a pane of w x h; after it ends the pane shows its exit
  // status, the terminal's modes and "done". A `before` line is printed first.
  void Start(int w, int h, const std::string& before = "") {
    std::string env;
    for (const auto& e : Env()) env += " '" + e + "'";
    const std::string script = (before.empty() ? "" : "echo '" + before + "'; ") + "cd '" + (dir / "work").string() +
                               "' && env -i" + env + " '" +
                               (testsupport::BinaryDir() / "talmo").string() +
                               "'; echo \"exit=$?\"; stty -a | tr '\\n' ' ' | tr -s ' '; echo; echo done; sleep 600";
    auto started = Tmux({"new-session", "-d", "-s", "t", "-x", std::to_string(w), "-y", std::to_string(h), "sh", "-c",
                         script});
    ASSERT_EQ(started.exit_status, 0) << started.err;
    width = w;
  }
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

TEST_F(ShellTuiE2ETest, NoArgumentsOpensTheNetworkSelectionAndCtrlCQuits) {
  Start(80, 24);
  ASSERT_TRUE(WaitFor("TALMO NETWORK SELECT")) << Screen();
  EXPECT_EQ(base::text::TrimSpace(Tmux({"display-message", "-p", "-t", "t", "#{alternate_on}"}).out), "1");
  ExpectNoRowWiderThanThePane(Screen());
  Keys({"C-c"});
  ExpectSaneTerminal();
  EXPECT_NE(Screen().find("exit=0"), std::string::npos) << Screen();
}

TEST_F(ShellTuiE2ETest, ACustomEndpointIsProbedLoggedInAndHandedToTheShell) {
  BindAndLogin();
  // The endpoint's path holds j, k and q: typed into the input, they neither move nor quit.
  health->On("GET", "/jkq/health", {testsupport::Reply::Json(503, "{}")});
  health->On("GET", "/jkq/api/health", {testsupport::Reply::Json(200, R"({"status":"ok"})")});
  Start(120, 40);
  ASSERT_TRUE(WaitFor("TALMO NETWORK SELECT")) << Screen();
  Keys({"4"});
  ASSERT_TRUE(WaitFor("Custom endpoint")) << Screen();
  Literal(health->url() + "/jkq/");
  ASSERT_TRUE(WaitFor("jkq")) << Screen();
  ExpectNoRowWiderThanThePane(Screen());
  Keys({"Enter"});

  // Healthy, logged in with the saved token (no device login), then the shell has the screen.
  ASSERT_TRUE(WaitScreen([](const std::string& s) { return s.find("TALMO NETWORK SELECT") == std::string::npos; }))
      << Screen();
  ASSERT_TRUE(health->WaitForRequests(2));
  EXPECT_EQ(health->Requests()[1].path, "/jkq/api/health");
  EXPECT_GE(api->Count("GET /api/auth/me"), 1);
  EXPECT_EQ(api->Count("POST /api/auth/device"), 0);
  ExpectNoRowWiderThanThePane(Screen());

  // The hand-over clears the screen and draws the shell again: wait for a whole frame, not for
  // the first of its words.
  ASSERT_TRUE(WaitScreen([](const std::string& s) {
    for (const char* tab : {"SESSIONS", "CURRENT", "POLICIES", "NETWORK"}) {
      if (s.find(tab) == std::string::npos) return false;
    }
    return true;
  })) << Screen();
  // Tab walks the four tabs and comes back.
  for (int i = 0; i < 4; ++i) {
    const std::string before = StyledScreen();
    Keys({"Tab"});
    ASSERT_TRUE(e2e::WaitPane(30s, [this] { return StyledScreen(); }, [&](const std::string& s) { return s != before; }))
        << Screen();
    ExpectNoRowWiderThanThePane(Screen());
  }
  Keys({"C-c"});
  ExpectSaneTerminal();
}

TEST_F(ShellTuiE2ETest, ThePoliciesTabAddsAPolicyThroughTheEditor) {
  BindAndLogin();
  health->On("GET", "/health", {testsupport::Reply::Json(200, R"({"status":"ok"})")});
  ASSERT_NO_FATAL_FAILURE(OpenShellThroughTheHealthFake(160, 50));

  // CURRENT -> POLICIES; once the seeded defaults are listed (they load while the shell starts),
  // Up wraps to the last row, "+ Add Policy".
  Keys({"Tab"});
  ASSERT_TRUE(WaitScreen([](const std::string& s) {
    return s.find("+ Add Policy") != std::string::npos && s.find("Confirm Before Deleting") != std::string::npos;
  })) << Screen();
  Keys({"Up"});
  Keys({"Enter"});
  ASSERT_TRUE(WaitFor("Ctrl+S save")) << Screen();
  Literal("No force pushes");
  Keys({"Tab"});
  Literal("History stays linear");
  Keys({"Tab"});
  Literal("Never run git push --force.");
  Keys({"C-s"});
  ASSERT_TRUE(WaitFor("Policy saved (project): No force pushes")) << Screen();
  EXPECT_NE(Screen().find("No force pushes"), std::string::npos);

  // Written into the project's policy directory, once.
  int found = 0;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(dir / "work" / ".talmo" / "policies", ec)) {
    if (e.path().filename().string().find("no-force-pushes") != std::string::npos) ++found;
  }
  EXPECT_EQ(found, 1);
  ExpectNoRowWiderThanThePane(Screen());
  Keys({"C-c"});
  ExpectSaneTerminal();
}

TEST_F(ShellTuiE2ETest, AnAgentRunsInASlotTakesALineAndExits) {
  BindAndLogin();
  health->On("GET", "/health", {testsupport::Reply::Json(200, R"({"status":"ok"})")});
  // A coding agent of our own: a coloured greeting, one line read, the line echoed, exit 3.
  const stdfs::path agent = dir / "fakeagent";
  {
    std::ofstream(agent) << "#!/bin/sh\nprintf '\\033[32mFAKE-AGENT READY\\033[0m\\n> '\nread line\n"
                            "echo \"GOT: $line\"\nexit 3\n";
  }
  stdfs::permissions(agent, stdfs::perms::owner_all);
  stdfs::create_directories(dir / "home" / ".talmo");
  std::ofstream(dir / "home" / ".talmo" / "agents.yaml")
      << "agents:\n  - name: fakeagent\n    type: local\n    path: " << agent.string() << "\n";

  ASSERT_NO_FATAL_FAILURE(OpenShellThroughTheHealthFake(160, 50));

  // Shift+Tab from the console: the harness panel, then the last slot; Enter focuses it and its
  // picker's first row is the registered agent.
  Keys({"BTab"});
  Keys({"BTab"});
  Keys({"Enter"});
  ASSERT_TRUE(WaitFor("fakeagent")) << Screen();
  Keys({"Enter"});
  ASSERT_TRUE(WaitFor("FAKE-AGENT READY")) << Screen();
  Literal("hello slot");
  Keys({"Enter"});
  ASSERT_TRUE(WaitFor("GOT: hello slot")) << Screen();
  ASSERT_TRUE(WaitFor("exit code 3")) << Screen();
  ExpectNoRowWiderThanThePane(Screen());
  Keys({"C-c"});
  ExpectSaneTerminal();
}

// A process that has ended (gone, or a zombie nobody reaped yet).
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t close = line.rfind(')');
  return close == std::string::npos || line.compare(close + 2, 1, "Z") == 0;
}

// However the shell is left while an agent's approval waits in the harness panel (a signal, or the
// terminal closing), talmo ends within 5 s and the agent is interrupted on the way.
TEST_F(ShellTuiE2ETest, EveryWayOutEndsTheShellAndItsAgent) {
  BindAndLogin();
  health->On("GET", "/health", {testsupport::Reply::Json(200, R"({"status":"ok"})")});
  // A coding CLI that asks before it runs a command and notes the interrupt it gets.
  const stdfs::path agent = dir / "fake-cli";
  {
    std::ofstream(agent) << "#!/bin/sh\necho $$ > '" << (dir / "agent.pid").string() << "'\n"
                         << "trap 'echo interrupted > \"" << (dir / "agent.int").string() << "\"; exit 130' INT\n"
                         << "printf 'Run command: ls -la (y/n) '\nwhile :; do sleep 0.1; done\n";
  }
  stdfs::permissions(agent, stdfs::perms::owner_all);
  stdfs::create_directories(dir / "home" / ".talmo");
  std::ofstream(dir / "home" / ".talmo" / "agents.yaml")
      << "agents:\n  - name: claude\n    type: local\n    path: " << agent.string() << "\n";

  for (const std::string way : {"SIGTERM", "SIGHUP", "kill-pane"}) {
    SCOPED_TRACE(way);
    stdfs::remove(dir / "agent.pid");
    stdfs::remove(dir / "agent.int");
    ASSERT_NO_FATAL_FAILURE(OpenShellThroughTheHealthFake(160, 50));
    const pid_t talmo = e2e::ChildOf(std::stoi(Tmux({"display-message", "-p", "-t", "t", "#{pane_pid}"}).out));
    ASSERT_GT(talmo, 0);
    Keys({"BTab"});
    Keys({"BTab"});
    Keys({"Enter"});
    ASSERT_TRUE(WaitFor("claude")) << Screen();
    Keys({"Enter"});
    // The first confirmation starts the harness panel, which asks.
    ASSERT_TRUE(WaitFor("confirm tool call")) << Screen();
    std::string pidText;
    std::ifstream(dir / "agent.pid") >> pidText;
    ASSERT_FALSE(pidText.empty());
    const pid_t agentPid = std::stoi(pidText);

    if (way == "kill-pane") {
      ASSERT_EQ(Tmux({"kill-pane", "-t", "t"}).exit_status, 0);
    } else {
      ASSERT_EQ(::kill(talmo, way == "SIGTERM" ? SIGTERM : SIGHUP), 0);
    }
    const bool ended = e2e::WaitPane(5s, [&] { return Ended(talmo) && Ended(agentPid) ? "yes" : ""; },
                                     [](const std::string& s) { return !s.empty(); });
    EXPECT_TRUE(ended) << "talmo ended: " << Ended(talmo) << ", agent ended: " << Ended(agentPid);
    EXPECT_TRUE(stdfs::exists(dir / "agent.int")) << "the agent was not interrupted";
    if (!Ended(agentPid)) ::kill(agentPid, SIGKILL);
    if (!Ended(talmo)) ::kill(talmo, SIGKILL);
    // The next round's pane takes the name; the server stays up (kill-pane, last, ends it).
    (void)Tmux({"rename-session", "-t", "t", "after-" + way});
  }
}

// Killed outright, the shell takes its agents with it: an agent that ignores hang-up and terminate
// signals is gone within 5 s. A shell started again at once starts its agent in the same slot only
// after the first one has gone (the agent notes any earlier one still running beside it).
TEST_F(ShellTuiE2ETest, AnAgentEndsWithAShellKilledOutright) {
  BindAndLogin();
  health->On("GET", "/health", {testsupport::Reply::Json(200, R"({"status":"ok"})")});
  const stdfs::path pids = dir / "agents.pid", beside = dir / "beside.log";
  const stdfs::path agent = dir / "stubborn";
  {
    std::ofstream(agent) << "#!/bin/sh\ntrap '' HUP TERM\n"
                         << "for p in $(cat '" << pids.string() << "' 2>/dev/null); do\n"
                         << "  s=$(sed -n 's/^State:[[:space:]]*\\(.\\).*/\\1/p' /proc/$p/status 2>/dev/null)\n"
                         << "  if [ -n \"$s\" ] && [ \"$s\" != Z ]; then echo \"$p\" >> '" << beside.string() << "'; fi\n"
                         << "done\n"
                         << "echo $$ >> '" << pids.string() << "'\nprintf 'STUBBORN UP\\n'\nwhile :; do sleep 0.1; done\n";
  }
  stdfs::permissions(agent, stdfs::perms::owner_all);
  stdfs::create_directories(dir / "home" / ".talmo");
  std::ofstream(dir / "home" / ".talmo" / "agents.yaml")
      << "agents:\n  - name: stubborn\n    type: local\n    path: " << agent.string() << "\n";
  const auto launch = [&] {
    ASSERT_NO_FATAL_FAILURE(OpenShellThroughTheHealthFake(160, 50));
    Keys({"BTab"});
    Keys({"BTab"});
    Keys({"Enter"});
    ASSERT_TRUE(WaitFor("stubborn")) << Screen();
    Keys({"Enter"});
  };

  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_TRUE(WaitFor("STUBBORN UP")) << Screen();
  const pid_t talmo = e2e::ChildOf(std::stoi(Tmux({"display-message", "-p", "-t", "t", "#{pane_pid}"}).out));
  ASSERT_GT(talmo, 0);
  std::string first;
  std::ifstream(pids) >> first;
  ASSERT_FALSE(first.empty());
  const pid_t firstPid = std::stoi(first);
  ASSERT_EQ(::kill(talmo, SIGKILL), 0);
  const auto killedAt = std::chrono::steady_clock::now();

  (void)Tmux({"rename-session", "-t", "t", "killed"});
  ASSERT_NO_FATAL_FAILURE(launch());
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(5s - (std::chrono::steady_clock::now() - killedAt));
  const bool ended = e2e::WaitPane(std::max(left, std::chrono::milliseconds(0)) + 100ms,
                                   [&] { return Ended(firstPid) ? "yes" : ""; },
                                   [](const std::string& s) { return !s.empty(); });
  EXPECT_TRUE(ended) << "the agent outlived the shell killed outright";
  if (!ended) ::kill(firstPid, SIGKILL);
  ASSERT_TRUE(WaitFor("STUBBORN UP")) << Screen();
  EXPECT_FALSE(stdfs::exists(beside)) << "a second agent started beside the first";
  const pid_t again = e2e::ChildOf(std::stoi(Tmux({"display-message", "-p", "-t", "t", "#{pane_pid}"}).out));
  ASSERT_GT(again, 0);
  ASSERT_EQ(::kill(again, SIGTERM), 0);
  ExpectSaneTerminal();
}

// What the user had on the screen stays: a line printed before the program is intact after it
// ends, and what the pane's shell prints next goes below it.
TEST_F(ShellTuiE2ETest, TheUsersScreenContinuesBelowWhatWasThere) {
  for (const std::string key : {"q", "C-c"}) {
    SCOPED_TRACE(key);
    Start(80, 24, "MARKER-BEFORE-TALMO");
    ASSERT_TRUE(WaitFor("TALMO NETWORK SELECT")) << Screen();
    Keys({key});
    ASSERT_TRUE(WaitFor("\ndone")) << Screen();
    const std::string screen = Screen();
    EXPECT_TRUE(screen.starts_with("MARKER-BEFORE-TALMO\nexit=0")) << screen;
    (void)Tmux({"rename-session", "-t", "t", std::string("after-") + key});
  }
}

TEST_F(ShellTuiE2ETest, TheSelectionFitsALargePaneAndQQuits) {
  Start(200, 60);
  ASSERT_TRUE(WaitFor("TALMO NETWORK SELECT")) << Screen();
  ExpectNoRowWiderThanThePane(Screen());
  Keys({"q"});
  ExpectSaneTerminal();
  EXPECT_NE(Screen().find("exit=0"), std::string::npos) << Screen();
}


// An agent whose confirmation prompt stays on screen after the answer (its terminal echoes the
// "y") and is then drawn again: the user is asked once, and only one answer reaches the agent.
TEST_F(ShellTuiE2ETest, AnAnsweredPromptIsNotAskedAgainWhileItStaysOnScreen) {
  BindAndLogin();
  health->On("GET", "/health", {testsupport::Reply::Json(200, R"({"status":"ok"})")});
  // Named as a coding CLI with a prompt detector; it waits 4 s for a second answer it must not get.
  const stdfs::path agent = dir / "codex";
  {
    std::ofstream(agent) << "#!/bin/bash\n"
                            "printf 'Run command: ls -la\\r\\nAllow? [y/N] '\n"
                            "read a\n"
                            "printf 'ANSWER=%s\\r\\n' \"$a\"\n"
                            "printf 'Run command: ls -la\\r\\nAllow? [y/N] '\n"
                            "if read -t 4 b; then printf '\\r\\nSECOND=%s\\r\\n' \"$b\"; "
                            "else printf '\\r\\nNO-SECOND\\r\\n'; fi\n"
                            "read c\n";
  }
  stdfs::permissions(agent, stdfs::perms::owner_all);
  stdfs::create_directories(dir / "home" / ".talmo");
  std::ofstream(dir / "home" / ".talmo" / "agents.yaml")
      << "agents:\n  - name: codex\n    type: local\n    path: " << agent.string() << "\n";

  ASSERT_NO_FATAL_FAILURE(OpenShellThroughTheHealthFake(160, 50));
  Keys({"BTab"});
  Keys({"BTab"});
  Keys({"Enter"});
  ASSERT_TRUE(WaitFor("codex")) << Screen();
  Keys({"Enter"});
  // The prompt moves the keys to the harness panel, whose dialog asks.
  ASSERT_TRUE(WaitFor("yes (approve this PTY action)")) << Screen();
  // A key that comes too soon after the dialog shows is not taken, and the dialog says so; the
  // user answers again.
  Keys({"1"});
  ASSERT_TRUE(WaitScreen([](const std::string& s) {
    return s.find("ANSWER=y") != std::string::npos || s.find("key too early, not taken") != std::string::npos;
  })) << Screen();
  for (int i = 0; i < 20 && Screen().find("ANSWER=y") == std::string::npos; ++i) {
    Keys({"1"});
    (void)WaitScreenFor(1s, [](const std::string& s) { return s.find("ANSWER=y") != std::string::npos; });
  }
  ASSERT_NE(Screen().find("ANSWER=y"), std::string::npos) << Screen();
  ASSERT_TRUE(WaitScreen([](const std::string& s) {
    return s.find("NO-SECOND") != std::string::npos || s.find("SECOND=") != std::string::npos;
  })) << Screen();
  const std::string screen = Screen();
  EXPECT_NE(screen.find("NO-SECOND"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("yes (approve this PTY action)"), std::string::npos) << screen;
  // The harness panel has the keys (its Ctrl+C is its own): back to the console, then quit.
  Keys({"C-Space"});
  ASSERT_TRUE(WaitScreen([](const std::string& s) {
    return s.find("PELLIX INPUT ACTIVE") == std::string::npos;
  })) << Screen();
  // The agent still runs: the first Ctrl+C asks, the second ends the shell.
  Keys({"C-c"});
  ASSERT_TRUE(WaitFor("Press Ctrl+C again")) << Screen();
  Keys({"C-c"});
  ExpectSaneTerminal();
}

// An agent that floods its terminal with queries and never reads the replies holds neither the
// keys nor the exit, whatever its terminal's line mode (`stty` arguments; none: cooked, echoing).
class ShellTuiFloodE2ETest : public ShellTuiE2ETest {
 protected:
  void Run(const std::string& stty) {
    BindAndLogin();
    health->On("GET", "/health", {testsupport::Reply::Json(200, R"({"status":"ok"})")});
    const stdfs::path agent = dir / "flooder";
    {
      std::ofstream(agent) << "#!/bin/sh\n" << (stty.empty() ? "" : "stty " + stty + "\n")
                           << "printf 'FLOOD-START\\r\\n'\n"
                              "while :; do printf '\\033[6n\\033[c\\033[6n\\033[c'; done\n";
    }
    stdfs::permissions(agent, stdfs::perms::owner_all);
    stdfs::create_directories(dir / "home" / ".talmo");
    std::ofstream(dir / "home" / ".talmo" / "agents.yaml")
        << "agents:\n  - name: flooder\n    type: local\n    path: " << agent.string() << "\n";

    ASSERT_NO_FATAL_FAILURE(OpenShellThroughTheHealthFake(160, 50));
    Keys({"BTab"});
    Keys({"BTab"});
    Keys({"Enter"});
    ASSERT_TRUE(WaitFor("flooder")) << Screen();
    Keys({"Enter"});
    // An echoing terminal scrolls the greeting away at once: the slot's status says it runs.
    ASSERT_TRUE(WaitFor("RUNNING: flooder")) << Screen();
    // The replies fill the agent's unread input at once; Tab still walks the tabs.
    for (int i = 0; i < 3; ++i) {
      const std::string before = StyledScreen();
      Keys({"Tab"});
      // Whether the key is taken, not how fast: a loaded machine shares its cores with the flooder.
      EXPECT_TRUE(
          e2e::WaitPane(30s, [this] { return StyledScreen(); }, [&](const std::string& s) { return s != before; }))
          << "Tab " << i << "\n" << Screen();
    }
    // The flooder still runs: the first Ctrl+C asks, the second ends the shell.
    Keys({"C-c"});
    EXPECT_TRUE(WaitScreenFor(30s, [](const std::string& s) { return s.find("Press Ctrl+C again") != std::string::npos; }))
        << Screen();
    Keys({"C-c"});
    EXPECT_TRUE(WaitScreenFor(30s, [](const std::string& s) { return s.find("exit=") != std::string::npos; }))
        << Screen();
    ExpectSaneTerminal();
  }
};

TEST_F(ShellTuiFloodE2ETest, RawAgentFloodingQueriesLeavesTheKeysToTheUser) { Run("raw -echo"); }
TEST_F(ShellTuiFloodE2ETest, CookedEchoingAgentFloodingQueriesLeavesTheKeysToTheUser) { Run(""); }

}  // namespace
}  // namespace talmo
