// The network selection screen: its keys in every state, the hand-over to the shell model, the
// login step's prompt lines, and the resize requests it writes.
#include <chrono>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "globalconfig/store.h"
#include "pellix/tui/styled.h"
#include "support/fake_terminal.h"
#include "support/scoped_env.h"
#include "ui/screens/network_select.h"

namespace talmo::screens {
namespace {

namespace tui = pellix::tui;
using tuiapp::Cmd;
using tuiapp::KeyMsg;
using tuiapp::Msg;

Msg Rune(char32_t r, bool alt = false) { return KeyMsg{tui::Key{.Kind = tui::KeyRune, .Rune = r, .Alt = alt}}; }
Msg Kind(tui::KeyKind k) { return KeyMsg{tui::Key{.Kind = k}}; }

// Runs a command as the program would, flattening batches and sequences, and gives back every
// message it produced (runtime messages included). Each command gets a context that ends after a
// while, as the program's does when it ends: after the hand-over the shell's start-up includes a
// receive on its queue, which nothing here ever writes.
void RunInto(const Cmd& c, std::vector<Msg>& out) {
  if (!c) return;
  Msg m = c(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(2)));
  if (const auto* b = m.Get<tuiapp::BatchMsg>()) {
    for (const auto& sub : b->Cmds) RunInto(sub, out);
  } else if (const auto* s = m.Get<tuiapp::SequenceMsg>()) {
    for (const auto& sub : s->Cmds) RunInto(sub, out);
  } else if (!m.Empty()) {
    out.push_back(std::move(m));
  }
}
std::vector<Msg> RunCmd(const Cmd& c) {
  std::vector<Msg> out;
  RunInto(c, out);
  return out;
}

// Feeds every message a command produced back into the screen, as the program does, until no
// command is left.
void Settle(NetworkSelectModel& m, Cmd c) {
  for (const Msg& msg : RunCmd(c)) {
    if (m.active) return;
    Settle(m, m.Update(msg).Cmd);
  }
}

class NetworkSelectTest : public ::testing::Test {
 protected:
  NetworkSelectTest() {
    screen.probe = [this](const base::Context&, const std::string& endpoint) -> base::Result<void> {
      probed.push_back(endpoint);
      if (!probeError.empty()) return base::Fail(probeError);
      return {};
    };
  }
  Cmd Type(std::string_view text) {
    Cmd last;
    for (char c : text) last = screen.Update(Rune(static_cast<unsigned char>(c))).Cmd;
    return last;
  }
  NetworkChoice Choice(size_t i) const { return screen.choices.at(i); }

  NetworkSelectModel screen{"dark", "", {}, {}};
  std::vector<std::string> probed;
  std::string probeError;
};

TEST(NetworkChoicesTest, FourRowsWithEndpointsFromTheEnvironment) {
  testsupport::ScopedEnv env;
  env.Set("TALMO_MAINNET_GATEWAY_URL", "http://127.0.0.1:4001/");
  env.Set("TALMO_TESTNET_GATEWAY_URL", " 127.0.0.1:4002 ");
  env.Set("TALMO_DEVNET_GATEWAY_URL", "");
  const std::vector<NetworkChoice> want = {
      {"Mainnet", "Comming soon at 127.0.0.1", "http://127.0.0.1:4001", false},
      {"Testnet", "Default at 127.0.0.1", "https://127.0.0.1:4002", false},
      {"Devnet", "localhost:8084", "http://localhost:8084", false},
      {"Custom Network", "User inputs endpoint", "", true},
  };
  EXPECT_EQ(NetworkChoices(), want);
}

TEST(NormalizeNetworkEndpointTest, Cases) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {" gateway.example.test/ ", "https://gateway.example.test"},
      {"http://127.0.0.1:8084//", "http://127.0.0.1:8084"},
      {"https://gw.example.test/base/", "https://gw.example.test/base"},
      {"HTTPS://gw.example.test", "HTTPS://gw.example.test"},
      // Not a URL with a host: the text with the scheme added, trailing "/" removed.
      {"http://", "http:"},
      {"bad host name/", "https://bad host name"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeNetworkEndpoint(c.in), c.want) << "input " << c.in;
}

TEST(TerminalResizeTest, RequestBytesGoThroughTheProgramOutput) {
  EXPECT_EQ(terminalResizeRequest(91, 29), "\x1b[8;29;91t");
  EXPECT_EQ(terminalResizeRequest(168, 52), "\x1b[8;52;168t");

  tui::testing::FakeTerminal term(80, 24);
  auto out = std::make_shared<tuiapp::Output>(term);
  NetworkSelectModel m("dark", "", {}, {});
  m.SetOutput(out);
  // Init: the resize to the selection screen's size, then the alternate screen.
  const auto msgs = RunCmd(m.Init());
  ASSERT_EQ(msgs.size(), 1u);
  ASSERT_NE(msgs[0].Get<tuiapp::ScreenMsg>(), nullptr);
  EXPECT_EQ(msgs[0].Get<tuiapp::ScreenMsg>()->Op, tuiapp::ScreenOp::EnterAltScreen);
  EXPECT_EQ(term.Writes(), std::vector<std::string>{"\x1b[8;29;91t"});

  // The hand-over's first step asks for the shell's size.
  term.ClearOutput();
  m.probe = [](const base::Context&, const std::string&) -> base::Result<void> { return {}; };
  auto next = m.Update(networkProbeResultMsg{NetworkChoices()[2], "http://localhost:8084", std::nullopt});
  ASSERT_NE(m.active, nullptr);
  Msg seq = next.Cmd(base::Context::Background());
  const auto* s = seq.Get<tuiapp::SequenceMsg>();
  ASSERT_NE(s, nullptr);
  ASSERT_GE(s->Cmds.size(), 2u);
  EXPECT_TRUE(s->Cmds[0](base::Context::Background()).Empty());
  EXPECT_EQ(term.Writes(), std::vector<std::string>{"\x1b[8;52;168t"});
  EXPECT_EQ(s->Cmds[1](base::Context::Background()).Get<tuiapp::ScreenMsg>()->Op, tuiapp::ScreenOp::ClearScreen);

  // Without an output nothing is written and nothing fails.
  EXPECT_TRUE(writeTerminalResizeCmd(nullptr, 1, 1)(base::Context::Background()).Empty());
}

TEST_F(NetworkSelectTest, ChoosingKeys) {
  // Starts on Testnet; moving wraps both ways.
  EXPECT_EQ(screen.selected, 1);
  screen.Update(Rune('k'));
  screen.Update(Kind(tui::KeyUp));
  EXPECT_EQ(screen.selected, 3) << "up from the first row selects the custom row";
  EXPECT_TRUE(screen.customInput.Focused());
  screen.Update(Kind(tui::KeyDown));
  EXPECT_EQ(screen.selected, 0);
  EXPECT_FALSE(screen.customInput.Focused());

  screen.Update(Rune('3'));
  EXPECT_EQ(screen.selected, 2);
  screen.Update(Rune('1', /*alt=*/true));
  EXPECT_EQ(screen.selected, 2) << "an Alt chord selects nothing";
  screen.Update(Rune('x'));
  EXPECT_EQ(screen.selected, 2);

  for (auto quit : {Rune('q'), Kind(tui::KeyCtrlC)}) {
    auto msgs = RunCmd(screen.Update(quit).Cmd);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_NE(msgs[0].Get<tuiapp::QuitMsg>(), nullptr);
  }

  // Enter probes the row's own endpoint.
  Cmd probe = screen.Update(Kind(tui::KeyEnter)).Cmd;
  EXPECT_TRUE(screen.checking);
  EXPECT_EQ(screen.status, "Pinging Devnet at " + Choice(2).Endpoint);
  auto msgs = RunCmd(probe);
  ASSERT_EQ(msgs.size(), 1u);
  const auto* r = msgs[0].App<networkProbeResultMsg>();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->choice, Choice(2));
  EXPECT_EQ(r->endpoint, Choice(2).Endpoint);
  EXPECT_FALSE(r->err.has_value());
}

TEST_F(NetworkSelectTest, TypingTheCustomEndpointTakesEveryPrintableKey) {
  screen.Update(Rune('4'));
  ASSERT_TRUE(screen.customInput.Focused());
  // j, k, q and digits are text here: q never quits, j and k never move.
  Cmd c = Type("jkq1.example.test/");
  EXPECT_EQ(screen.customInput.Value(), "jkq1.example.test/");
  EXPECT_EQ(screen.selected, 3);
  for (const Msg& m : RunCmd(c)) EXPECT_EQ(m.Get<tuiapp::QuitMsg>(), nullptr);

  // Esc leaves the input (the text stays); then q quits and j moves again.
  screen.errText = "old";
  screen.Update(Kind(tui::KeyEscape));
  EXPECT_FALSE(screen.customInput.Focused());
  EXPECT_EQ(screen.errText, "");
  EXPECT_EQ(screen.customInput.Value(), "jkq1.example.test/");
  auto quit = RunCmd(screen.Update(Rune('q')).Cmd);
  ASSERT_EQ(quit.size(), 1u);
  EXPECT_NE(quit[0].Get<tuiapp::QuitMsg>(), nullptr);
  screen.Update(Rune('4'));
  ASSERT_TRUE(screen.customInput.Focused());

  // Ctrl+C still quits from the input; arrows still move.
  auto ctrlc = RunCmd(screen.Update(Kind(tui::KeyCtrlC)).Cmd);
  ASSERT_EQ(ctrlc.size(), 1u);
  EXPECT_NE(ctrlc[0].Get<tuiapp::QuitMsg>(), nullptr);

  // Enter probes the typed endpoint, normalised.
  Settle(screen, screen.Update(Kind(tui::KeyEnter)).Cmd);
  EXPECT_EQ(probed, std::vector<std::string>{"https://jkq1.example.test"});
  ASSERT_NE(screen.active, nullptr) << "no login hook: a healthy probe hands over at once";
  auto& g = globalconfig::Global();
  EXPECT_EQ(g.GetString("talmo.network.selected"), "custom-network");
  EXPECT_EQ(g.GetString("talmo.network.endpoint"), "https://jkq1.example.test");
  EXPECT_EQ(g.GetString("talmo.services.rovodezevedi.url"), "https://jkq1.example.test");
}

TEST_F(NetworkSelectTest, EmptyCustomEndpointIsRefused) {
  screen.Update(Rune('4'));
  Type("   ");
  EXPECT_FALSE(static_cast<bool>(screen.Update(Kind(tui::KeyEnter)).Cmd));
  EXPECT_EQ(screen.errText, "Enter a custom endpoint before continuing.");
  EXPECT_FALSE(screen.checking);
  // Moving off the row clears the error and leaves the input.
  screen.Update(Kind(tui::KeyUp));
  EXPECT_EQ(screen.errText, "");
  EXPECT_FALSE(screen.customInput.Focused());
}

TEST_F(NetworkSelectTest, WhileCheckingOnlyQuitKeysCount) {
  screen.Update(Kind(tui::KeyEnter));
  ASSERT_TRUE(screen.checking);
  for (auto key : {Rune('j'), Kind(tui::KeyDown), Rune('3'), Kind(tui::KeyEnter), Kind(tui::KeyEscape)}) {
    EXPECT_FALSE(static_cast<bool>(screen.Update(key).Cmd));
  }
  EXPECT_EQ(screen.selected, 1);
  for (auto quit : {Rune('q'), Kind(tui::KeyCtrlC)}) {
    auto msgs = RunCmd(screen.Update(quit).Cmd);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_NE(msgs[0].Get<tuiapp::QuitMsg>(), nullptr);
  }
}

TEST_F(NetworkSelectTest, FailedProbeLeavesTheScreenUsable) {
  probeError = "network https://x is not healthy (...)";
  Settle(screen, screen.Update(Kind(tui::KeyEnter)).Cmd);
  EXPECT_FALSE(screen.checking);
  EXPECT_EQ(screen.active, nullptr);
  EXPECT_EQ(screen.errText, probeError);
  EXPECT_EQ(screen.status, "Network health check failed. Select another network or retry.");
  EXPECT_NE(screen.View().find("not healthy"), std::string::npos);
  probeError.clear();
  Settle(screen, screen.Update(Kind(tui::KeyEnter)).Cmd);
  EXPECT_NE(screen.active, nullptr) << "Enter retries";
}

// The login step: the hook's prompt lines become status lines of the screen, cleaned of escape
// sequences; a failure keeps the screen, a success hands over.
TEST_F(NetworkSelectTest, LoginLinesAreShownAndFailuresKeepTheScreen) {
  std::vector<std::string> hookEndpoints;
  bool fail = true;
  screen.hooks.EnsureAuthenticationHook = [&](const base::Context& ctx, const std::string& endpoint,
                                              const ShellLoginOutput& out) -> base::Result<void> {
    EXPECT_TRUE(ctx.Deadline().has_value());
    hookEndpoints.push_back(endpoint);
    out("Complete RERUZODAROV login in your browser:");
    out("  http://127.0.0.1:9/device?code=AB\x1b]52;c;aGk=\x07" "CD");
    out("  User code: \x1b[2JWXYZ-1234");
    if (fail) return base::Fail("start RERUZODAROV browser login: refused");
    return {};
  };
  Cmd c = screen.Update(Kind(tui::KeyEnter)).Cmd;
  auto msgs = RunCmd(c);
  ASSERT_EQ(msgs.size(), 1u);
  Cmd login = screen.Update(msgs[0]).Cmd;
  EXPECT_TRUE(screen.checking);
  EXPECT_EQ(screen.status, "Waiting for RERUZODAROV login in your browser...");
  // Logging in: only q and Ctrl+C count.
  EXPECT_FALSE(static_cast<bool>(screen.Update(Rune('j')).Cmd));
  EXPECT_EQ(screen.selected, 1);

  Settle(screen, login);
  EXPECT_EQ(hookEndpoints, std::vector<std::string>{Choice(1).Endpoint});
  EXPECT_EQ(screen.loginLines, (std::vector<std::string>{"Complete RERUZODAROV login in your browser:",
                                                         "  http://127.0.0.1:9/device?code=ABCD",
                                                         "  User code: WXYZ-1234"}));
  EXPECT_FALSE(screen.checking);
  EXPECT_EQ(screen.active, nullptr);
  EXPECT_EQ(screen.status, "Server login failed. Press Enter to retry or select another network.");
  EXPECT_EQ(screen.errText, "start RERUZODAROV browser login: refused");
  const std::string view = screen.View();
  EXPECT_NE(view.find("User code: WXYZ-1234"), std::string::npos);
  EXPECT_EQ(view.find("\x1b]"), std::string::npos);
  EXPECT_EQ(view.find("\x1b[2J"), std::string::npos);

  // Enter probes and logs in again; this time the shell takes over.
  fail = false;
  Settle(screen, screen.Update(Kind(tui::KeyEnter)).Cmd);
  ASSERT_NE(screen.active, nullptr);
  EXPECT_EQ(hookEndpoints.size(), 2u);
}

TEST_F(NetworkSelectTest, HandOverBuildsTheShellAndForwardsEveryLaterMessage) {
  BruxShellModel* handed = nullptr;
  screen.onHandOver = [&](BruxShellModel& s) { handed = &s; };
  screen.Update(tuiapp::WindowSizeMsg{0, 0});
  EXPECT_FALSE(screen.sizeKnown);
  Settle(screen, screen.Update(Rune('3')).Cmd);
  Settle(screen, screen.Update(Kind(tui::KeyEnter)).Cmd);
  ASSERT_NE(screen.active, nullptr);
  auto* shell = dynamic_cast<BruxShellModel*>(screen.active.get());
  ASSERT_NE(shell, nullptr);
  EXPECT_EQ(handed, shell);
  EXPECT_EQ(shell->networkName, "Devnet");
  EXPECT_EQ(shell->networkEndpoint, Choice(2).Endpoint);
  shell->welcomeDismissed = true;  // the welcome animation follows the wall clock between two views
  EXPECT_EQ(screen.View(), shell->View());

  // The first forwarded message hands the program the shell model itself.
  auto next = screen.Update(Rune('x'));
  EXPECT_EQ(next.Model.get(), shell);
  EXPECT_EQ(screen.active, nullptr);
  screen.Shutdown();  // the shell is no longer this screen's to stop
}

TEST_F(NetworkSelectTest, WindowSizeWidensTheInputAndTheViewFits) {
  screen.Update(tuiapp::WindowSizeMsg{120, 40});
  EXPECT_TRUE(screen.sizeKnown);
  EXPECT_EQ(screen.customInput.Width, 64);
  screen.Update(tuiapp::WindowSizeMsg{60, 20});
  EXPECT_EQ(screen.customInput.Width, 44);
  for (auto [w, h] : {std::pair{80, 24}, {91, 29}, {120, 40}, {200, 60}}) {
    screen.Update(tuiapp::WindowSizeMsg{w, h});
    screen.Update(Rune('4'));
    screen.errText = std::string(300, 'e');
    const std::string view = screen.View();
    size_t start = 0;
    while (start <= view.size()) {
      size_t end = view.find('\n', start);
      if (end == std::string::npos) end = view.size();
      EXPECT_LE(tui::visibleWidth(std::string_view(view).substr(start, end - start)), w) << w << "x" << h;
      start = end + 1;
    }
    EXPECT_NE(view.find("TALMO NETWORK SELECT"), std::string::npos);
    screen.Update(Kind(tui::KeyDown));
  }
}

TEST_F(NetworkSelectTest, TheBannerGivesWayOnAShortTerminal) {
  const std::string bannerRow = "\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2557";
  for (auto [w, h, banner] : {std::tuple{80, 24, false}, {120, 40, true}, {91, 29, false}, {200, 60, true}}) {
    screen.Update(tuiapp::WindowSizeMsg{w, h});
    screen.Update(Rune('4'));
    const std::string view = screen.View();
    EXPECT_LE(std::count(view.begin(), view.end(), '\n') + 1, h) << w << "x" << h;
    EXPECT_EQ(view.find(bannerRow) != std::string::npos, banner) << w << "x" << h;
    EXPECT_NE(view.find("Custom endpoint"), std::string::npos) << w << "x" << h;
    EXPECT_NE(view.find("q exits."), std::string::npos) << w << "x" << h;
    screen.Update(Kind(tui::KeyDown));
  }
}

}  // namespace
}  // namespace talmo::screens
