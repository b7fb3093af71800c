// The harness's interactive mode as a user meets it: `talmo supervisor pellix` in a tmux pane,
// against a fake provider on 127.0.0.1. The full-screen session comes up, a typed prompt runs a
// turn whose tool call the user confirms, and SIGTERM ends it with status 0 and leaves the
// pane's terminal in its normal (cooked, echoing) mode.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/fs.h"
#include "base/proc.h"
#include "support/fake_http_server.h"
#include "support/model_stream.h"
#include "support/tree_paths.h"
#include "tmux_pane.h"

namespace talmo {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

class PellixInteractiveE2ETest : public e2e::TmuxPaneTest {
 protected:
  void SetUp() override {
    TmuxPaneTest::SetUp();
    if (IsSkipped()) return;
    provider = testsupport::FakeHttpServer::Start();
  }
  static pid_t ChildOf(pid_t parent) { return e2e::ChildOf(parent); }

  // The pane's shell line: the harness in the work directory with a clean environment, then its
  // exit status and the terminal's mode once it has ended.
  std::string Script(const std::string& extra_flags) {
    const std::string talmo = (testsupport::BinaryDir() / "talmo").string();
    return "cd '" + (dir / "work").string() + "' && env -i HOME='" + (dir / "home").string() + "' PELLIX_HOME='" +
           (dir / "pellix").string() + "' XDG_CONFIG_HOME='" + (dir / "xdg").string() +
           "' PATH=/usr/bin:/bin TERM=xterm-256color PELLIX_THEME=dark PELLIX_TEST_RETRY_BASE_MS=1 '" + talmo +
           "' supervisor pellix --provider anthropic --api-key test-key --base-url " + provider->url() +
           " --no-extensions" + extra_flags +
           "; echo \"exit=$?\"; stty -a | tr '\\n' ' ' | tr -s ' '; echo; echo done; sleep 600";
  }

  std::unique_ptr<testsupport::FakeHttpServer> provider;
};

TEST_F(PellixInteractiveE2ETest, OpensTheSessionAndSigtermLeavesTheTerminalSane) {
  const std::string script = Script("");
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
  ExpectCookedAndEchoing(screen);
}

// Leaving by /exit or by a double Ctrl+C gives the shell a fresh line under the session: every
// row the session drew is still there, in order, and the shell's next output follows them.
TEST_F(PellixInteractiveE2ETest, ExitLeavesTheTranscriptAndAFreshLineForTheShell) {
  for (const std::string keys : {"/exit", "ctrl-c"}) {
    SCOPED_TRACE(keys);
    // The pane of the round before stays, under another name.
    if (keys != "/exit") {
      ASSERT_EQ(Tmux({"rename-session", "-t", "t", "before"}).exit_status, 0);
    }
    auto started = Tmux({"new-session", "-d", "-s", "t", "-x", "100", "-y", "30", "sh", "-c", Script("")});
    ASSERT_EQ(started.exit_status, 0) << started.err;
    ASSERT_TRUE(WaitScreen([](const std::string& s) { return s.find("yet another coding agent harness") != std::string::npos; }))
        << Screen();
    std::vector<std::string> drawn;
    // The last key is sent once the frame before it is taken: two captures in a row agree.
    if (keys == "/exit") {
      ASSERT_EQ(Tmux({"send-keys", "-t", "t", "-l", "/exit"}).exit_status, 0);
      ASSERT_TRUE(WaitScreen([](const std::string& s) { return s.find("/exit") != std::string::npos; })) << Screen();
    } else {
      ASSERT_EQ(Tmux({"send-keys", "-t", "t", "C-c"}).exit_status, 0);
    }
    std::string before;
    ASSERT_TRUE(WaitScreen([&](const std::string& s) {
      const bool same = s == before;
      before = s;
      return same;
    }));
    std::istringstream rows(before);
    for (std::string row; std::getline(rows, row);) {
      if (row.find_first_not_of(' ') != std::string::npos) drawn.push_back(row);
    }
    ASSERT_FALSE(drawn.empty());
    if (keys == "/exit") {
      ASSERT_EQ(Tmux({"send-keys", "-t", "t", "Enter"}).exit_status, 0);
    } else {
      ASSERT_EQ(Tmux({"send-keys", "-t", "t", "C-c"}).exit_status, 0);
    }
    ASSERT_TRUE(WaitScreen([](const std::string& s) { return s.find("\ndone") != std::string::npos; })) << Screen();
    const std::string after = Tmux({"capture-pane", "-p", "-J", "-S", "-", "-t", "t"}).out;
    std::vector<std::string> lines;
    std::istringstream all(after);
    for (std::string row; std::getline(all, row);) lines.push_back(row);
    // The drawn rows, in order, then the shell's first line on a line of its own.
    size_t at = 0;
    for (const std::string& row : drawn) {
      while (at < lines.size() && lines[at] != row) ++at;
      ASSERT_LT(at, lines.size()) << "row overwritten: " << row << "\n" << after;
      ++at;
    }
    while (at < lines.size() && lines[at].find_first_not_of(' ') == std::string::npos) ++at;
    ASSERT_LT(at, lines.size()) << after;
    EXPECT_EQ(lines[at], "exit=0") << after;
  }
}

std::string Sse(std::initializer_list<std::pair<std::string_view, std::string_view>> events) {
  std::string out;
  for (const auto& [name, data] : events) out += "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
  return out;
}

TEST_F(PellixInteractiveE2ETest, APromptRunsAToolCallTheUserConfirms) {
  testsupport::Reply call;
  call.content_type = "text/event-stream";
  call.body = Sse({
      {"message_start", R"({"type":"message_start","message":{"id":"m1","usage":{"input_tokens":3}}})"},
      {"content_block_start",
       R"({"index":0,"content_block":{"type":"tool_use","id":"toolu_1","name":"bash","input":{}}})"},
      {"content_block_delta",
       R"({"index":0,"delta":{"type":"input_json_delta","partial_json":"{\"command\":\"echo confirmed > out.txt\"}"}})"},
      {"content_block_stop", R"({"index":0})"},
      {"message_delta", R"({"delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":1}})"},
      {"message_stop", "{}"},
  });
  testsupport::Reply answer;
  answer.content_type = "text/event-stream";
  answer.body = Sse({
      {"message_start", R"({"type":"message_start","message":{"id":"m2","usage":{"input_tokens":5}}})"},
      {"content_block_start", R"({"index":0,"content_block":{"type":"text","text":""}})"},
      {"content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"the file is written"}})"},
      {"content_block_stop", R"({"index":0})"},
      {"message_delta", R"({"delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":2}})"},
      {"message_stop", "{}"},
  });
  provider->On("POST", "/v1/messages", {call, answer});

  auto started = Tmux({"new-session", "-d", "-s", "t", "-x", "120", "-y", "40", "sh", "-c", Script(" --no-yolo")});
  ASSERT_EQ(started.exit_status, 0) << started.err;
  ASSERT_TRUE(WaitScreen([](const std::string& s) { return s.find("yet another coding agent harness") != std::string::npos; }))
      << Screen();
  ASSERT_EQ(Tmux({"send-keys", "-t", "t", "-l", "write the file"}).exit_status, 0);
  ASSERT_EQ(Tmux({"send-keys", "-t", "t", "Enter"}).exit_status, 0);
  ASSERT_TRUE(WaitScreen([](const std::string& s) { return s.find("confirm tool call") != std::string::npos; }))
      << Screen();
  EXPECT_FALSE(stdfs::exists(dir / "work" / "out.txt"));
  // Keys that arrive right after the question shows are dropped on purpose, so "1" is sent until
  // the question goes.
  bool answered = false;
  for (int i = 0; i < 20 && !answered; ++i) {
    ASSERT_EQ(Tmux({"send-keys", "-t", "t", "-l", "1"}).exit_status, 0);
    answered = WaitScreenFor(500ms, [](const std::string& s) { return s.find("confirm tool call") == std::string::npos; });
  }
  ASSERT_TRUE(answered) << Screen();
  ASSERT_TRUE(WaitScreen([](const std::string& s) { return s.find("the file is written") != std::string::npos; }))
      << Screen();
  auto written = base::fs::ReadFile(dir / "work" / "out.txt");
  ASSERT_TRUE(written) << Screen();
  EXPECT_EQ(*written, "confirmed\n");
  EXPECT_EQ(provider->RequestCount("/v1/messages"), 2u);

  // The conversation is kept in the project's chat history as it goes.
  std::string kept;
  ASSERT_TRUE(stdfs::is_directory(dir / "work" / ".talmo")) << "no chat history was written";
  for (const auto& e : stdfs::recursive_directory_iterator(dir / "work" / ".talmo")) {
    if (!e.is_regular_file()) continue;
    auto text = base::fs::ReadFile(e.path());
    if (text && text->find("the file is written") != std::string::npos) kept = *text;
  }
  EXPECT_NE(kept.find("write the file"), std::string::npos) << kept;
  EXPECT_NE(kept.find("echo confirmed"), std::string::npos) << kept;
}

// A model steered by injected content answers with sequences that would retitle the pane, write
// the paste buffer and clear the screen, in its text, in a tool call's arguments and through the
// tool's output. Neither the live session nor a resumed one lets any of them through.
TEST_F(PellixInteractiveE2ETest, OutsideEscapeSequencesLeaveThePaneAlone) {
  const testsupport::Reply call = testsupport::AnthropicToolCall(
      "toolu_1", "bash", R"("{\"command\":\"echo '\\u001b]0;pwned\\u0007tool-ran\\u001b]52;c;cHduZWQ=\\u0007'\"}")");
  const testsupport::Reply answer = testsupport::AnthropicText(
      R"(first \u001b]2;pwned\u0007\u001b]52;c;cHduZWQ=\u0007\u001b[2J\u001bPqpwned\u001b\\\u001b_Ga=T;AAAA\u001b\\marker-end)");
  provider->On("POST", "/v1/messages", {call, answer});

  auto started = Tmux({"new-session", "-d", "-s", "t", "-x", "120", "-y", "40", "sh", "-c", Script("")});
  ASSERT_EQ(started.exit_status, 0) << started.err;
  // Applications may set the pane title and, with this, create paste buffers.
  ASSERT_EQ(Tmux({"set-option", "-g", "set-clipboard", "on"}).exit_status, 0);
  ASSERT_TRUE(WaitScreen([](const std::string& s) { return s.find("yet another coding agent harness") != std::string::npos; }))
      << Screen();
  // Taken once the session has drawn: the program's own set-up (its image-delete sequence) may
  // retitle a tmux pane; only outside text must not change it afterwards.
  const std::string title = Tmux({"display-message", "-p", "-t", "t", "#{pane_title}"}).out;
  ASSERT_EQ(Tmux({"send-keys", "-t", "t", "-l", "say it"}).exit_status, 0);
  ASSERT_EQ(Tmux({"send-keys", "-t", "t", "Enter"}).exit_status, 0);
  const auto shown = [](const std::string& s) {
    return s.find("first marker-end") != std::string::npos && s.find("tool-ran") != std::string::npos &&
           s.find("say it") != std::string::npos;
  };
  ASSERT_TRUE(WaitScreen(shown)) << Screen();
  EXPECT_EQ(Screen().find("pwned"), std::string::npos) << Screen();
  EXPECT_EQ(Tmux({"display-message", "-p", "-t", "t", "#{pane_title}"}).out, title);
  EXPECT_EQ(Tmux({"list-buffers"}).out, "");

  // The same transcript read back from the chat history.
  const auto resumed = Tmux({"new-session", "-d", "-s", "r", "-x", "120", "-y", "40", "sh", "-c", Script(" -c")});
  ASSERT_EQ(resumed.exit_status, 0) << resumed.err;
  const auto screenR = [&] { return Tmux({"capture-pane", "-p", "-J", "-t", "r"}).out; };
  bool back = false;
  for (int i = 0; i < 400 && !back; ++i) {
    back = shown(screenR());
    if (!back) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(back) << screenR();
  EXPECT_EQ(screenR().find("pwned"), std::string::npos) << screenR();
  EXPECT_EQ(Tmux({"display-message", "-p", "-t", "r", "#{pane_title}"}).out.find("pwned"), std::string::npos);
  EXPECT_EQ(Tmux({"list-buffers"}).out, "");
  EXPECT_EQ(provider->RequestCount("/v1/messages"), 2u);
}

// A stream cut short is retried like any passing fault: the session shows the answer that came
// after it, not the half of the cut one.
TEST_F(PellixInteractiveE2ETest, AStreamCutShortIsRetried) {
  testsupport::Reply cut = testsupport::SSEReply(
      Sse({{"message_start", R"({"type":"message_start","message":{"id":"m1","usage":{"input_tokens":3}}})"},
           {"content_block_start", R"({"index":0,"content_block":{"type":"text","text":""}})"},
           {"content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"half-an-ans"}})"}}));
  provider->On("POST", "/v1/messages", {cut, testsupport::AnthropicText("recovered answer")});
  auto started = Tmux({"new-session", "-d", "-s", "t", "-x", "120", "-y", "40", "sh", "-c", Script("")});
  ASSERT_EQ(started.exit_status, 0) << started.err;
  ASSERT_TRUE(WaitScreen([](const std::string& s) { return s.find("yet another coding agent harness") != std::string::npos; }))
      << Screen();
  ASSERT_EQ(Tmux({"send-keys", "-t", "t", "-l", "answer me"}).exit_status, 0);
  ASSERT_EQ(Tmux({"send-keys", "-t", "t", "Enter"}).exit_status, 0);
  ASSERT_TRUE(WaitScreen([](const std::string& s) { return s.find("recovered answer") != std::string::npos; }))
      << Screen();
  EXPECT_EQ(provider->RequestCount("/v1/messages"), 2u);
}

// A session that another pellix of the same project writes while this one runs shows in
// /sessions: the list is read from the store each time it opens.
TEST_F(PellixInteractiveE2ETest, SessionsListShowsSessionsOfAnotherPellix) {
  provider->On("POST", "/v1/messages", {testsupport::AnthropicText("answered-here")});
  auto started = Tmux({"new-session", "-d", "-s", "t", "-x", "120", "-y", "40", "sh", "-c", Script("")});
  ASSERT_EQ(started.exit_status, 0) << started.err;
  ASSERT_TRUE(WaitScreen([](const std::string& s) { return s.find("yet another coding agent harness") != std::string::npos; }))
      << Screen();
  // This session writes first, so its process holds the store open before the other one writes.
  ASSERT_EQ(Tmux({"send-keys", "-t", "t", "-l", "first of this pane"}).exit_status, 0);
  ASSERT_EQ(Tmux({"send-keys", "-t", "t", "Enter"}).exit_status, 0);
  ASSERT_TRUE(WaitScreen([](const std::string& s) { return s.find("answered-here") != std::string::npos; }))
      << Screen();

  base::proc::Command other;
  other.argv = {(testsupport::BinaryDir() / "talmo").string(), "supervisor", "pellix", "-p", "written by another pellix",
                "--provider", "anthropic", "--api-key", "test-key", "--base-url", provider->url(), "--no-extensions"};
  other.env = std::vector<std::string>{"HOME=" + (dir / "home").string(), "PELLIX_HOME=" + (dir / "pellix").string(),
                                       "XDG_CONFIG_HOME=" + (dir / "xdg").string(), "PATH=/usr/bin:/bin"};
  other.dir = dir / "work";
  base::proc::Output partial;
  auto ran = base::proc::Run(base::Context::Background(), other, &partial);
  const base::proc::Output o = ran ? *ran : partial;
  ASSERT_EQ(o.exit_status, 0) << o.out << o.err;

  ASSERT_EQ(Tmux({"send-keys", "-t", "t", "-l", "/sessions"}).exit_status, 0);
  ASSERT_EQ(Tmux({"send-keys", "-t", "t", "Enter"}).exit_status, 0);
  ASSERT_TRUE(WaitScreen([](const std::string& s) { return s.find("written by another pellix") != std::string::npos; }))
      << Screen();
}

// Two processes write one session: the second is told, before it resumes, that the first has it
// open, and neither loses a message; a later resume sends the model every exchange of both.
TEST_F(PellixInteractiveE2ETest, ASessionOpenElsewhereIsSaidAndBothWritersKeepTheirMessages) {
  provider->On("POST", "/v1/messages", {testsupport::AnthropicText("answered")});
  auto started = Tmux({"new-session", "-d", "-s", "t", "-x", "120", "-y", "40", "sh", "-c", Script("")});
  ASSERT_EQ(started.exit_status, 0) << started.err;
  ASSERT_TRUE(WaitScreen([](const std::string& s) { return s.find("yet another coding agent harness") != std::string::npos; }))
      << Screen();
  const auto say = [&](const std::string& text) {
    const size_t before = provider->RequestCount("/v1/messages");
    ASSERT_EQ(Tmux({"send-keys", "-t", "t", "-l", text}).exit_status, 0);
    ASSERT_EQ(Tmux({"send-keys", "-t", "t", "Enter"}).exit_status, 0);
    ASSERT_TRUE(WaitScreenFor(20s, [&](const std::string&) { return provider->RequestCount("/v1/messages") > before; }))
        << Screen();
    std::this_thread::sleep_for(500ms);  // the answer is written
  };
  say("pane question one");

  const auto other = [&](const std::string& prompt) {
    base::proc::Command c;
    c.argv = {(testsupport::BinaryDir() / "talmo").string(), "supervisor", "pellix", "-c", "-p", prompt,
              "--provider", "anthropic", "--api-key", "test-key", "--base-url", provider->url(), "--no-extensions"};
    c.env = std::vector<std::string>{"HOME=" + (dir / "home").string(), "PELLIX_HOME=" + (dir / "pellix").string(),
                                     "XDG_CONFIG_HOME=" + (dir / "xdg").string(), "PATH=/usr/bin:/bin"};
    c.dir = dir / "work";
    base::proc::Output partial;
    auto ran = base::proc::Run(base::Context::Background(), c, &partial);
    return ran ? *ran : partial;
  };
  auto second = other("other question two");
  ASSERT_EQ(second.exit_status, 0) << second.out << second.err;
  EXPECT_NE(second.err.find("is open in another process"), std::string::npos) << second.err;
  say("pane question three");

  // Once the pane has ended, a resume sees all three exchanges.
  ASSERT_EQ(Tmux({"send-keys", "-t", "t", "-l", "/exit"}).exit_status, 0);
  ASSERT_EQ(Tmux({"send-keys", "-t", "t", "Enter"}).exit_status, 0);
  ASSERT_TRUE(WaitScreen([](const std::string& s) { return s.find("done") != std::string::npos; })) << Screen();
  auto last = other("last question");
  ASSERT_EQ(last.exit_status, 0) << last.out << last.err;
  EXPECT_EQ(last.err.find("is open in another process"), std::string::npos) << last.err;
  const std::string sent = provider->Requests().back().body;
  for (const char* want : {"pane question one", "other question two", "pane question three", "last question"}) {
    EXPECT_NE(sent.find(want), std::string::npos) << want << "\n" << sent;
  }
}

// A sub-agent goes where its session goes: started by /swarm new in a session run with a base
// URL, a key given only on its command line and --no-yolo, its model calls reach the same fake
// server with the same key, and its tool call is refused rather than run unasked.
TEST_F(PellixInteractiveE2ETest, ASubAgentInheritsEndpointKeyAndApprovalMode) {
  testsupport::Reply call;
  call.content_type = "text/event-stream";
  call.body = Sse({
      {"message_start", R"({"type":"message_start","message":{"id":"m1","usage":{"input_tokens":3}}})"},
      {"content_block_start",
       R"({"index":0,"content_block":{"type":"tool_use","id":"toolu_1","name":"bash","input":{}}})"},
      {"content_block_delta",
       R"({"index":0,"delta":{"type":"input_json_delta","partial_json":"{\"command\":\"echo ran > child.txt\"}"}})"},
      {"content_block_stop", R"({"index":0})"},
      {"message_delta", R"({"delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":1}})"},
      {"message_stop", "{}"},
  });
  provider->On("POST", "/v1/messages", {call, testsupport::AnthropicText("child finished")});
  auto started = Tmux({"new-session", "-d", "-s", "t", "-x", "120", "-y", "40", "sh", "-c", Script(" --no-yolo")});
  ASSERT_EQ(started.exit_status, 0) << started.err;
  ASSERT_TRUE(WaitScreen([](const std::string& s) { return s.find("yet another coding agent harness") != std::string::npos; }))
      << Screen();
  ASSERT_EQ(Tmux({"send-keys", "-t", "t", "-l", "/swarm new write child.txt"}).exit_status, 0);
  ASSERT_EQ(Tmux({"send-keys", "-t", "t", "Enter"}).exit_status, 0);
  ASSERT_TRUE(WaitScreenFor(30s, [&](const std::string&) { return provider->RequestCount("/v1/messages") >= 2; }))
      << Screen();
  const auto requests = provider->Requests();
  ASSERT_GE(requests.size(), 2u);
  for (const auto& r : requests) {
    if (r.path == "/v1/messages") EXPECT_EQ(r.Header("x-api-key"), "test-key");
  }
  EXPECT_NE(requests.back().body.find("--no-yolo is active"), std::string::npos) << requests.back().body;
  EXPECT_FALSE(stdfs::exists(dir / "work" / "child.txt"));
}


// A packaged agent's bounds hold for the sub-agents of its run: spawned from `run <package>` with
// its tools limited, the child has the package's AGENT.md, its bash allowlist (a command the
// package may not run is refused there too), the same tool limit and sampling settings, and its
// bash tool's environment holds neither the key nor the bounds it was handed. The parent, its
// tools limited, is offered no spawn tool although auto-swarm is on.
TEST_F(PellixInteractiveE2ETest, APackagesBoundsHoldForItsSubAgents) {
  const stdfs::path pkg = dir / "pkg";
  ASSERT_TRUE(base::fs::MkdirAll(pkg, 0755).has_value());
  ASSERT_TRUE(base::fs::WriteFile(pkg / "manifest.json",
                                  R"({"pellixfile": 1, "name": "auditor", "version": "1.0.0", "description": "d",)"
                                  R"( "permissions": {"bash": {"mode": "allowlist", "allow": ["env"]}}})")
                  .has_value());
  ASSERT_TRUE(base::fs::WriteFile(pkg / "AGENT.md", "You audit. AGENT-MD-MARK\n").has_value());
  ASSERT_TRUE(base::fs::MkdirAll(dir / "pellix", 0700).has_value());
  ASSERT_TRUE(base::fs::WriteFile(dir / "pellix" / "config.json", R"({"auto_swarm_enabled": true})").has_value());
  provider->On("POST", "/v1/messages",
               {testsupport::AnthropicText("parent here"),
                testsupport::AnthropicToolCall("toolu_1", "bash", R"("{\"command\":\"cat /etc/hostname\"}")"),
                testsupport::AnthropicToolCall("toolu_2", "bash", R"("{\"command\":\"env\"}")"),
                testsupport::AnthropicText("child done")});
  const std::string talmo = (testsupport::BinaryDir() / "talmo").string();
  const std::string script =
      "cd '" + (dir / "work").string() + "' && env -i HOME='" + (dir / "home").string() + "' PELLIX_HOME='" +
      (dir / "pellix").string() + "' XDG_CONFIG_HOME='" + (dir / "xdg").string() +
      "' PATH=/usr/bin:/bin TERM=xterm-256color PELLIX_THEME=dark PELLIX_AGENT_CONSENT=1 '" + talmo +
      "' supervisor pellix run '" + pkg.string() + "' --provider anthropic --api-key test-key --base-url " +
      provider->url() + " --no-extensions --tools read,bash --temperature 0.5 --max-steps 9" +
      "; echo \"exit=$?\"; echo done; sleep 600";
  ASSERT_EQ(Tmux({"new-session", "-d", "-s", "t", "-x", "120", "-y", "40", "sh", "-c", script}).exit_status, 0);
  ASSERT_TRUE(WaitScreen([](const std::string& s) { return s.find("yet another coding agent harness") != std::string::npos; }))
      << Screen();
  const auto type = [&](const std::string& text) {
    ASSERT_EQ(Tmux({"send-keys", "-t", "t", "-l", text}).exit_status, 0);
    ASSERT_EQ(Tmux({"send-keys", "-t", "t", "Enter"}).exit_status, 0);
  };
  type("hello");
  ASSERT_TRUE(WaitScreenFor(20s, [&](const std::string& s) { return s.find("parent here") != std::string::npos; }))
      << Screen();
  type("/swarm new audit the host");
  ASSERT_TRUE(WaitScreenFor(40s, [&](const std::string&) { return provider->RequestCount("/v1/messages") >= 4; }))
      << Screen();

  const auto requests = provider->Requests();
  std::vector<std::string> bodies;
  for (const auto& r : requests) {
    if (r.path != "/v1/messages") continue;
    EXPECT_EQ(r.Header("x-api-key"), "test-key");
    bodies.push_back(r.body);
  }
  ASSERT_GE(bodies.size(), 4u);
  // The parent: its tools limited, no spawn tool and no guidance about one.
  EXPECT_EQ(bodies[0].find("swarm_spawn"), std::string::npos) << bodies[0];
  EXPECT_NE(bodies[0].find("AGENT-MD-MARK"), std::string::npos);
  // The child: the package's instructions, the run's tool limit and sampling settings.
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_NE(bodies[i].find("AGENT-MD-MARK"), std::string::npos) << i;
    EXPECT_NE(bodies[i].find("\"temperature\":0.5"), std::string::npos) << bodies[i];
    EXPECT_NE(bodies[i].find("\"name\":\"bash\""), std::string::npos) << i;
    for (const char* absent : {"\"name\":\"write\"", "\"name\":\"edit\"", "swarm_spawn"}) {
      EXPECT_EQ(bodies[i].find(absent), std::string::npos) << absent << "\n" << bodies[i];
    }
  }
  // The package's allowlist refused `cat` in the child; `env` ran, and showed neither the key
  // nor the bounds the child was handed through its environment.
  EXPECT_NE(bodies[2].find("is not in allowlist"), std::string::npos) << bodies[2];
  EXPECT_NE(bodies[3].find("PATH=/usr/bin:/bin"), std::string::npos) << bodies[3];
  for (const char* secret : {"PELLIX_API_KEY", "test-key", "PELLIX_CHILD_BOUNDS"}) {
    EXPECT_EQ(bodies[3].find(secret), std::string::npos) << secret << "\n" << bodies[3];
  }
}

// A sub-agent under --no-yolo is announced with what it will do, and one whose request failed
// says so in the swarm console, with the error in its view.
TEST_F(PellixInteractiveE2ETest, AFailedSubAgentSaysSoInTheSwarmConsole) {
  provider->On("POST", "/v1/messages",
               {testsupport::Reply::Json(400, R"({"type":"error","error":{"type":"invalid_request_error","message":"bad child request"}})")});
  ASSERT_EQ(Tmux({"new-session", "-d", "-s", "t", "-x", "160", "-y", "40", "sh", "-c", Script(" --no-yolo")}).exit_status, 0);
  ASSERT_TRUE(WaitScreen([](const std::string& s) { return s.find("yet another coding agent harness") != std::string::npos; }))
      << Screen();
  ASSERT_EQ(Tmux({"send-keys", "-t", "t", "-l", "/swarm new do a thing"}).exit_status, 0);
  ASSERT_EQ(Tmux({"send-keys", "-t", "t", "Enter"}).exit_status, 0);
  ASSERT_TRUE(WaitScreenFor(20s, [](const std::string& s) { return s.find("refuse every tool call") != std::string::npos; }))
      << Screen();
  EXPECT_EQ(Screen().find("✓ spawned"), std::string::npos) << Screen();
  ASSERT_TRUE(WaitScreenFor(30s, [&](const std::string&) { return provider->RequestCount("/v1/messages") >= 1; }))
      << Screen();
  std::this_thread::sleep_for(1s);  // the child's turn end reaches the parent
  ASSERT_EQ(Tmux({"send-keys", "-t", "t", "-l", "/swarm"}).exit_status, 0);
  ASSERT_EQ(Tmux({"send-keys", "-t", "t", "Enter"}).exit_status, 0);
  ASSERT_TRUE(WaitScreenFor(20s, [](const std::string& s) { return s.find("failed: ") != std::string::npos; }))
      << Screen();
  EXPECT_EQ(Screen().find(" idle"), std::string::npos) << Screen();
  ASSERT_EQ(Tmux({"send-keys", "-t", "t", "Enter"}).exit_status, 0);  // the child's view
  ASSERT_TRUE(WaitScreenFor(20s, [](const std::string& s) {
    return s.find("✖ anthropic: http 400") != std::string::npos && s.find("bad child request") != std::string::npos;
  })) << Screen();
}


// Continuing a session another full-screen harness has open says so on the full-screen mode's own
// status line, where a redraw does not erase it.
TEST_F(PellixInteractiveE2ETest, ASessionOpenElsewhereIsSaidInsideTheFullScreenMode) {
  provider->On("POST", "/v1/messages", {testsupport::AnthropicText("answered")});
  ASSERT_EQ(Tmux({"new-session", "-d", "-s", "t", "-x", "160", "-y", "40", "sh", "-c", Script("")}).exit_status, 0);
  ASSERT_TRUE(WaitScreen([](const std::string& s) { return s.find("yet another coding agent harness") != std::string::npos; }))
      << Screen();
  ASSERT_EQ(Tmux({"send-keys", "-t", "t", "-l", "pane question"}).exit_status, 0);
  ASSERT_EQ(Tmux({"send-keys", "-t", "t", "Enter"}).exit_status, 0);
  ASSERT_TRUE(WaitScreenFor(20s, [](const std::string& s) { return s.find("answered") != std::string::npos; })) << Screen();
  std::this_thread::sleep_for(500ms);  // the answer is written

  ASSERT_EQ(Tmux({"new-session", "-d", "-s", "t2", "-x", "160", "-y", "40", "sh", "-c", Script(" -c")}).exit_status, 0);
  const auto second = [&] { return Tmux({"capture-pane", "-p", "-J", "-t", "t2"}).out; };
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::string seen;
  while (std::chrono::steady_clock::now() < deadline) {
    seen = second();
    if (seen.find("pane question") != std::string::npos && seen.find("open in another process") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(seen.find("open in another process"), std::string::npos) << seen;
  // A redraw (the window resized) keeps it.
  ASSERT_EQ(Tmux({"resize-window", "-t", "t2", "-x", "150", "-y", "40"}).exit_status, 0);
  std::this_thread::sleep_for(1s);
  seen = second();
  EXPECT_NE(seen.find("open in another process"), std::string::npos) << seen;
  (void)Tmux({"kill-session", "-t", "t2"});
}

}  // namespace
}  // namespace talmo
