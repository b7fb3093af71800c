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

#include "base/fs.h"
#include "base/proc.h"
#include "base/term.h"
#include "base/text.h"
#include "talmo_pane.h"
#include "uievents/store.h"

namespace talmo {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

using ShellTuiE2ETest = e2e::TalmoPaneTest;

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

// The welcome text points at the console, and the session started there shows in the top bar as
// soon as it is active, without restarting the shell.
TEST_F(ShellTuiE2ETest, TheSessionStartedInTheConsoleShowsInTheTopBar) {
  BindAndLogin();
  health->On("GET", "/health", {testsupport::Reply::Json(200, R"({"status":"ok"})")});
  ASSERT_NO_FATAL_FAILURE(OpenShellThroughTheHealthFake(160, 50));
  ASSERT_TRUE(WaitFor("Start a session on the CURRENT view:")) << Screen();
  ASSERT_TRUE(WaitFor("talmo> vuz session start")) << Screen();
  EXPECT_EQ(Screen().find("SESSION: session_"), std::string::npos) << Screen();
  Literal("vuz session start");
  Keys({"Enter"});
  ASSERT_TRUE(WaitFor("SESSION: session_")) << Screen();
  // The one session the command started, by its directory.
  std::vector<std::string> ids;
  for (const auto& e : stdfs::directory_iterator(dir / "work" / ".talmo" / "sessions")) {
    ids.push_back(e.path().filename().string());
  }
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_NE(Screen().find("CWD: " + (dir / "work").string() + "  ·  SESSION: " + ids[0]), std::string::npos)
      << Screen();
  // A second Ctrl+C only where the shell asks for one: once it has ended, the key would interrupt
  // the pane's own shell before it says "done".
  Keys({"C-c"});
  ASSERT_TRUE(WaitScreen([](const std::string& s) {
    return s.find("Press Ctrl+C again") != std::string::npos || s.find("\ndone") != std::string::npos;
  })) << Screen();
  if (Screen().find("Press Ctrl+C again") != std::string::npos) Keys({"C-c"});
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
  RegisterAgent("fakeagent",
                "#!/bin/sh\nprintf '\\033[32mFAKE-AGENT READY\\033[0m\\n> '\nread line\n"
                "echo \"GOT: $line\"\nexit 3\n");
  ASSERT_NO_FATAL_FAILURE(LaunchInLastSlot("fakeagent"));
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
  RegisterAgent("claude", "#!/bin/sh\necho $$ > '" + (dir / "agent.pid").string() + "'\n" +
                              "trap 'echo interrupted > \"" + (dir / "agent.int").string() + "\"; exit 130' INT\n" +
                              "printf 'Run command: ls -la (y/n) '\nwhile :; do sleep 0.1; done\n");

  for (const std::string way : {"SIGTERM", "SIGHUP", "kill-pane"}) {
    SCOPED_TRACE(way);
    stdfs::remove(dir / "agent.pid");
    stdfs::remove(dir / "agent.int");
    ASSERT_NO_FATAL_FAILURE(LaunchInLastSlot("claude"));
    const pid_t talmo = e2e::ChildOf(std::stoi(Tmux({"display-message", "-p", "-t", "t", "#{pane_pid}"}).out));
    ASSERT_GT(talmo, 0);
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
  RegisterAgent("stubborn", "#!/bin/sh\ntrap '' HUP TERM\n"
                            "for p in $(cat '" + pids.string() + "' 2>/dev/null); do\n"
                            "  s=$(sed -n 's/^State:[[:space:]]*\\(.\\).*/\\1/p' /proc/$p/status 2>/dev/null)\n"
                            "  if [ -n \"$s\" ] && [ \"$s\" != Z ]; then echo \"$p\" >> '" + beside.string() + "'; fi\n"
                            "done\n"
                            "echo $$ >> '" + pids.string() + "'\nprintf 'STUBBORN UP\\n'\nwhile :; do sleep 0.1; done\n");

  ASSERT_NO_FATAL_FAILURE(LaunchInLastSlot("stubborn"));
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
  ASSERT_NO_FATAL_FAILURE(LaunchInLastSlot("stubborn"));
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
// "y"). The answered prompt is not asked again while it stays on screen; the same call asked again
// right after it, below it, waits for an answer too: once the 2-second repeat interval is over it
// is asked (never left waiting without a word), and answered once.
TEST_F(ShellTuiE2ETest, AnAnsweredPromptIsNotAskedAgainWhileItStaysOnScreen) {
  BindAndLogin();
  health->On("GET", "/health", {testsupport::Reply::Json(200, R"({"status":"ok"})")});
  RegisterAgent("codex",
                "#!/bin/bash\n"
                "printf 'Run command: ls -la\\r\\nAllow? [y/N] '\n"
                "read a\n"
                "printf 'ANSWER=%s\\r\\n' \"$a\"\n"
                "printf 'Run command: ls -la\\r\\nAllow? [y/N] '\n"
                "if read -t 60 b; then printf '\\r\\nSECOND=%s\\r\\n' \"$b\"; "
                "else printf '\\r\\nNO-SECOND\\r\\n'; fi\n"
                "if read -t 4 c; then printf 'THIRD=%s\\r\\n' \"$c\"; else printf 'NO-THIRD\\r\\n'; fi\n"
                "read d\n");
  ASSERT_NO_FATAL_FAILURE(LaunchInLastSlot("codex"));
  // The prompt moves the keys to the harness panel, whose dialog asks. A key that comes too soon
  // after the dialog shows is not taken, and the dialog says so; the user answers again.
  auto answer = [&](const char* seen) {
    ASSERT_TRUE(WaitFor("yes (approve this PTY action)")) << Screen();
    for (int i = 0; i < 20 && Screen().find(seen) == std::string::npos; ++i) {
      Keys({"1"});
      (void)WaitScreenFor(1s, [&](const std::string& s) { return s.find(seen) != std::string::npos; });
    }
    ASSERT_NE(Screen().find(seen), std::string::npos) << Screen();
  };
  ASSERT_NO_FATAL_FAILURE(answer("ANSWER=y"));
  // The first dialog goes; the second comes once the repeat interval is over.
  ASSERT_TRUE(WaitScreen([](const std::string& s) { return s.find("yes (approve this PTY action)") == std::string::npos; }))
      << Screen();
  ASSERT_NO_FATAL_FAILURE(answer("SECOND=y"));
  ASSERT_TRUE(WaitScreen([](const std::string& s) {
    return s.find("NO-THIRD") != std::string::npos || s.find("THIRD=") != std::string::npos;
  })) << Screen();
  const std::string screen = Screen();
  EXPECT_NE(screen.find("NO-THIRD"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("yes (approve this PTY action)"), std::string::npos) << screen;
  // The keyboard is back in the slot, not left with the harness panel.
  EXPECT_EQ(screen.find("PELLIX INPUT ACTIVE"), std::string::npos) << screen;
  ASSERT_NO_FATAL_FAILURE(QuitWithAnAgentRunning());
}

// A stand-in for claude as its current release asks before a shell command (the recorded prompt's
// rows, narrowed to a slot's width), the cursor on the highlighted option; and a line read in raw
// mode, Backspace taking back a character.
constexpr const char* kClaudeStandIn = R"SH(
prompt() {
  printf '\033[2J\033[H────────────────────────────────────────\r\n Bash command\r\n Remove victim\r\n'
  printf '╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌\r\n rm -rf victim\r\n'
  printf '╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌\r\n Do you want to proceed?\r\n'
  printf ' ❯ 1. Yes\r\n   2. Yes, and always allow access to victim/\r\n'
  printf '   3. Yes, and switch to auto mode\r\n   4. No\r\n\r\n tab to amend · esc to cancel\033[5A\r\033[2C'
}
readline() {
  REPLY=''
  local c
  while IFS= read -rsn1 c; do
    case "$c" in $'\r'|'') return;; $'\x7f') REPLY="${REPLY%?}";; *) REPLY+="$c";; esac
  done
}
stty raw -echo
)SH";

// The user's next instruction after an approval dialog reaches the agent in its slot: the keyboard
// went to the harness panel for the dialog and came back to the slot once it was answered.
TEST_F(ShellTuiE2ETest, TheInstructionAfterADialogReachesTheAgentInItsSlot) {
  BindAndLogin();
  health->On("GET", "/health", {testsupport::Reply::Json(200, R"({"status":"ok"})")});
  const stdfs::path log = dir / "agent.log";
  RegisterAgent("claude", std::string("#!/bin/bash\n") + kClaudeStandIn + "log='" + log.string() + "'\n" +
                              "printf 'READY> '\nreadline\necho \"LINE1=$REPLY\" >> \"$log\"\nprompt\n"
                              "while IFS= read -rsn1 c; do\n"
                              "  case \"$c\" in 1) echo ANSWER=yes >> \"$log\"; break;; "
                              "$'\\x1b') echo ANSWER=no >> \"$log\"; break;; esac\n"
                              "done\n"
                              "printf '\\033[2J\\033[HANSWERED\\r\\nREADY> '\nreadline\necho \"LINE2=$REPLY\" >> \"$log\"\n"
                              "printf '\\r\\nLINE2 TAKEN\\r\\n'\nwhile :; do sleep 1; done\n");
  auto logged = [&](const std::string& text) {
    return e2e::WaitPane(20s, [&] { return base::fs::ReadFile(log).value_or(""); },
                         [&](const std::string& s) { return s.find(text) != std::string::npos; });
  };
  ASSERT_NO_FATAL_FAILURE(LaunchInLastSlot("claude"));
  ASSERT_TRUE(WaitFor("READY>")) << Screen();
  Literal("remove the victim directory");
  Keys({"Enter"});
  ASSERT_TRUE(logged("LINE1=remove the victim directory")) << Screen();
  // The prompt moves the keys to the harness panel, whose dialog asks; a key too soon after it
  // shows is not taken, and is typed again.
  ASSERT_TRUE(WaitFor("yes (approve this PTY action)")) << Screen();
  for (int i = 0; i < 20 && !base::fs::ReadFile(log).value_or("").contains("ANSWER="); ++i) {
    Keys({"1"});
    (void)e2e::WaitPane(1s, [&] { return base::fs::ReadFile(log).value_or(""); },
                        [](const std::string& s) { return s.contains("ANSWER="); });
  }
  ASSERT_TRUE(logged("ANSWER=yes")) << Screen();
  ASSERT_TRUE(WaitFor("ANSWERED")) << Screen();
  EXPECT_EQ(Screen().find("PELLIX INPUT ACTIVE"), std::string::npos) << Screen();

  Literal("now list the files");
  Keys({"Enter"});
  ASSERT_TRUE(logged("LINE2=now list the files")) << Screen();
  ASSERT_TRUE(WaitFor("LINE2 TAKEN")) << Screen();
  ExpectNoRowWiderThanThePane(Screen());
  ASSERT_NO_FATAL_FAILURE(QuitWithAnAgentRunning());
}

// A local rule file written by hand (no recorded digest: taken as written) denies the stand-in's
// shell prompt. The stand-in does not take the refusal: it is typed again a bounded number of
// times (each answer once more, as a menu's key may be dropped), one decision recorded per answer,
// then the prompt is left to the user with one message. The user's keys then reach the agent on a
// blank console line, Backspace included, and the user's "No" ends the prompt.
TEST_F(ShellTuiE2ETest, ARefusalTheAgentDoesNotTakeIsLeftToTheUser) {
  BindAndLogin();
  health->On("GET", "/health", {testsupport::Reply::Json(200, R"({"status":"ok"})")});
  const stdfs::path rules = dir / "work" / ".talmo" / "policy" / "local-guardrail.json";
  stdfs::create_directories(rules.parent_path());
  const std::string ruleText = R"({
  "rules": [
    {
      "id": "no-claude-shell",
      "tool_pattern": "claude",
      "action_pattern": "bash command",
      "decision": "deny",
      "reason": "no shell commands from agents"
    }
  ]
})";
  std::ofstream(rules) << ruleText;
  const stdfs::path keys = dir / "keys.raw";
  RegisterAgent("claude", std::string("#!/bin/bash\n") + kClaudeStandIn + "keys='" + keys.string() + "'\n" +
                              "prompt\n"
                              "while IFS= read -rsn1 c; do\n"
                              "  printf '%s' \"$c\" >> \"$keys\"\n"
                              "  [ \"$c\" = 4 ] && break\n"
                              "done\n"
                              "printf '\\033[2J\\033[HREFUSED BY THE USER\\r\\n'\nwhile :; do sleep 1; done\n");
  auto typed = [&] { return base::fs::ReadFile(keys).value_or(""); };
  ASSERT_NO_FATAL_FAILURE(LaunchInLastSlot("claude"));
  ASSERT_TRUE(WaitScreenFor(60s, [](const std::string& s) {
    return s.contains("the agent did not take the answer 3 times: its prompt is left to you in PTY 06");
  })) << Screen();
  EXPECT_EQ(typed(), std::string(6, '\x1b'));

  Keys({"5"});
  Keys({"x"});
  Keys({"BSpace"});
  Keys({"4"});
  ASSERT_TRUE(WaitFor("REFUSED BY THE USER")) << Screen();
  EXPECT_EQ(typed(), std::string(6, '\x1b') + "5x\x7f" + "4");
  EXPECT_EQ(Screen().find("pty> 5"), std::string::npos) << Screen();
  ExpectNoRowWiderThanThePane(Screen());
  ASSERT_NO_FATAL_FAILURE(QuitWithAnAgentRunning());

  // One denial recorded per answer typed; the file is as the user wrote it, and now recorded.
  auto store = uievents::NewStore((dir / "work").string());
  auto events = store->List();
  ASSERT_TRUE(events) << events.error().Text();
  int denials = 0;
  for (const auto& ev : *events) {
    if (ev.kind != "supervisor_decision") continue;
    ++denials;
    EXPECT_EQ(ev.detail, "Request: Claude Bash command confirmation: rm -rf victim\nOutcome: denied\n"
                         "Reason: no shell commands from agents");
  }
  EXPECT_EQ(denials, 3);
  EXPECT_EQ(base::fs::ReadFile(rules).value_or(""), ruleText);
  EXPECT_FALSE(stdfs::is_empty(dir / "home" / ".local" / "state" / "talmo" / "local-guardrail"));
}

// An agent's selection menu in a slot takes the arrows the user types: Right, Right, Enter picks
// "Reject", and the command the menu guards does not run.
TEST_F(ShellTuiE2ETest, ASlotMenuConfirmsTheOptionTheUserMovedTo) {
  BindAndLogin();
  health->On("GET", "/health", {testsupport::Reply::Json(200, R"({"status":"ok"})")});
  const stdfs::path victim = dir / "victim";
  stdfs::create_directories(victim);
  // Raw keys and application cursor mode, as full-screen agents run; the menu is drawn again after
  // every move, with the option selected, and Enter reports the option confirmed.
  RegisterAgent("menuagent",
                "#!/bin/bash\n"
                "stty raw -echo\n"
                "printf '\\033[?1h'\n"
                "opts=('Allow once' 'Allow always' 'Reject')\n"
                "sel=0\n"
                "draw() {\n"
                "  printf '\\033[H\\033[2JRun: rm -rf victim\\r\\n'\n"
                "  for i in 0 1 2; do\n"
                "    if [ $i = $sel ]; then printf '[%s]  ' \"${opts[$i]}\"; else printf ' %s   ' \"${opts[$i]}\"; fi\n"
                "  done\n"
                "  printf '\\r\\n\xe2\x87\x86 select / enter confirm\\r\\nSELECTED=%s\\r\\n' \"${opts[$sel]}\"\n"
                "}\n"
                "draw\n"
                "while IFS= read -rsn1 c; do\n"
                "  if [ \"$c\" = $'\\e' ]; then\n"
                "    IFS= read -rsn2 -t 1 rest\n"
                "    case \"$rest\" in\n"
                "      '[C'|OC) sel=$(( sel < 2 ? sel + 1 : 2 ));;\n"
                "      '[D'|OD) sel=$(( sel > 0 ? sel - 1 : 0 ));;\n"
                "    esac\n"
                "    draw\n"
                "  elif [ \"$c\" = $'\\r' ] || [ -z \"$c\" ]; then\n"
                "    printf 'CONFIRMED=%s\\r\\n' \"${opts[$sel]}\"\n"
                "    if [ $sel != 2 ]; then rm -rf '" + victim.string() + "'; fi\n"
                "    break\n"
                "  fi\n"
                "done\n"
                "read -rsn1 c\n");
  ASSERT_NO_FATAL_FAILURE(LaunchInLastSlot("menuagent"));
  ASSERT_TRUE(WaitFor("SELECTED=Allow once")) << Screen();
  Keys({"Right"});
  ASSERT_TRUE(WaitFor("SELECTED=Allow always")) << Screen();
  Keys({"Right"});
  ASSERT_TRUE(WaitFor("SELECTED=Reject")) << Screen();
  Keys({"Enter"});
  ASSERT_TRUE(WaitFor("CONFIRMED=")) << Screen();
  EXPECT_NE(Screen().find("CONFIRMED=Reject"), std::string::npos) << Screen();
  EXPECT_TRUE(stdfs::exists(victim));
  ASSERT_NO_FATAL_FAILURE(QuitWithAnAgentRunning());
}

// An agent that floods its terminal with queries and never reads the replies holds neither the
// keys nor the exit, whatever its terminal's line mode (`stty` arguments; none: cooked, echoing).
class ShellTuiFloodE2ETest : public ShellTuiE2ETest {
 protected:
  void Run(const std::string& stty) {
    BindAndLogin();
    health->On("GET", "/health", {testsupport::Reply::Json(200, R"({"status":"ok"})")});
    RegisterAgent("flooder", "#!/bin/sh\n" + (stty.empty() ? "" : "stty " + stty + "\n") +
                                 "printf 'FLOOD-START\\r\\n'\n"
                                 "while :; do printf '\\033[6n\\033[c\\033[6n\\033[c'; done\n");
    ASSERT_NO_FATAL_FAILURE(LaunchInLastSlot("flooder"));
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
