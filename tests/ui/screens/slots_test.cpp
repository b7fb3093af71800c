// Agent slots end to end over real pseudo terminals with a small fake agent, and the tasks of
// local and remote agents with scripted sessions and processes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pty/session.h"
#include "support/scoped_env.h"
#include "runner/agent.h"
#include "ui/screens/shell.h"
#include "ui/screens/slots.h"
#include "vteterm/terminal.h"

namespace talmo::screens {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Matches a part of a line, so callers can leave out text that varies, such as the system's reason
// after "failed: ".
bool contains(const std::vector<std::string>& lines, std::string_view want) {
  for (const auto& l : lines) {
    if (l.find(want) != std::string::npos) return true;
  }
  return false;
}

// Prints a coloured line and a prompt, reads one line, echoes it and exits with $CODE.
constexpr const char* kFakeAgent =
    "#!/bin/sh\n"
    "printf '\\033[32mgreen ready\\033[0m\\n'\n"
    "printf 'agent> '\n"
    "read line\n"
    "echo \"got:$line\"\n"
    "exit ${CODE:-0}\n";

// Gives each test its own directory, registry path, manual clock and shell. Agents are real
// scripts, but what they send stays in the shell's queue until the test takes it out, so the test
// decides when their output reaches the model.
class SlotsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep parallel runs and neighbouring tests out of each
    // other's files.
    dir = fs::temp_directory_path() / ("slots-test-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
    // The slot locks go to the user's data directory: this test's own.
    env = std::make_unique<testsupport::ScopedEnv>("XDG_DATA_HOME", (dir / "data").string());
    m = std::make_unique<BruxShellModel>("dark", (dir / "registry.yaml").string(), bitmapgfx::Capability{},
                                         ShellHookSet{});
    m->clock = &clk;
    // Agents that end with an error are part of these tests, and their incidents must not be filed
    // anywhere.
    m->incidentFiler = [](const incident::Incident&) {};
  }
  void TearDown() override {
    // The shell goes first, while the variable and the files it works with are still in place; the
    // directory goes last.
    m.reset();
    env.reset();
    fs::remove_all(dir);
  }

  std::string script(const std::string& name, const std::string& body) {
    auto p = dir / name;
    // The unnamed stream is destroyed at the end of this statement, so the script is flushed and
    // closed before an agent can be started from it.
    std::ofstream(p) << body;
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }
  void addAgent(const std::string& name, const std::string& path, std::vector<std::string> env = {},
                const std::string& type = "local") {
    registry::AgentRecord r;
    r.Name = name;
    r.Type = type;
    r.Path = path;
    r.Env = std::move(env);
    m->agents.push_back(r);
  }
  // Runs the launch command as the program would and hands its message back as the dispatcher does.
  uint64_t launch(int64_t slot, const std::string& name) {
    auto cmd = m->startPTYAgentForSlot(slot, name);
    EXPECT_TRUE(cmd);
    if (!cmd) return 0;
    auto msg = cmd(base::Context::Background());
    const auto* l = msg.App<ptyAgentLaunchedMsg>();
    EXPECT_NE(l, nullptr);
    // Brings the model's own copies of the selected slot's fields up to date, which some tests
    // compare with the slot.
    m->syncActivePTYFields();
    // The launch id ties later messages to this start of the agent. Zero stands for no launch.
    return l ? l->launch : 0;
  }
  // One queued message; fails instead of hanging when none comes.
  tuiapp::Msg next() {
    auto msg = m->events->ReceiveFor(20s);
    EXPECT_TRUE(msg.has_value()) << "no message from the slot tasks";
    return msg ? *msg : tuiapp::Msg();
  }
  // Applies slot messages as the dispatcher does (launch check included) until `done` holds.
  void pumpUntil(const std::function<bool()>& done) {
    // The condition is checked before a message is taken, so messages that come after the awaited
    // one stay queued for the next call.
    while (!done()) {
      auto msg = next();
      // An empty message means that next has timed out and already reported the failure; going on
      // would only wait again.
      if (msg.Empty()) return;
      if (const auto* d = msg.App<agentTermDataMsg>()) {
        if (m->ptySessionForLaunch(d->session, d->slot, d->launch)) (void)m->handlePTYData(d->session, d->slot, d->data);
      } else if (const auto* e = msg.App<agentTermExitMsg>()) {
        if (auto s = m->ptySessionForLaunch(e->session, e->slot, e->launch)) m->handlePTYExit(s, e->exitCode, e->err);
        // Kept even when the launch check has refused the exit, so a test can wait for the end of
        // an agent whose slot is no longer its own.
        exits.push_back(*e);
      }
    }
  }
  // Joins the terminal's rows with newlines, so a text that wraps over two rows is not found in
  // one piece.
  std::string screen(int64_t slot) {
    std::string out;
    for (const auto& l : m->ptySessionAt(slot)->term->RenderedLines()) out += l + "\n";
    return out;
  }

  fs::path dir;
  std::unique_ptr<testsupport::ScopedEnv> env;
  pellix::tui::ManualLoopClock clk;
  std::unique_ptr<BruxShellModel> m;
  std::vector<agentTermExitMsg> exits;
};

// A second shell (as one started again after the first was killed) does not start an agent in a
// slot whose agent still runs: its launch waits, then says which process holds the slot. Once
// that agent has ended the slot is free.
TEST_F(SlotsTest, ASlotWhoseAgentStillRunsIsNotStartedTwice) {
  addAgent("fake", script("agent.sh", kFakeAgent));
  launch(2, "fake");
  auto first = m->ptySessionAt(2);
  ASSERT_NE(first->session, nullptr);
  // Read while the agent runs, because the slot drops its process once the exit is handled.
  const int firstPid = first->proc->PID;

  // Shares the registry path and, through the environment, the data directory with the first
  // shell, so both meet at the same slot locks although they share no memory.
  BruxShellModel other("dark", (dir / "registry.yaml").string(), bitmapgfx::Capability{}, ShellHookSet{});
  other.clock = &clk;
  other.agents = m->agents;
  auto cmd = other.startPTYAgentForSlot(2, "fake");
  ASSERT_TRUE(cmd);
  (void)cmd(base::Context::Background());
  // The message returned by the command was dropped above; this call is what brings the outcome of
  // the launch into the slot.
  other.applyFinishedLaunches();
  auto second = other.ptySessionAt(2);
  EXPECT_EQ(second->session, nullptr);
  EXPECT_EQ(second->status, "IDLE");
  EXPECT_TRUE(contains(second->messages, "[ERROR] an agent started earlier in this slot is still running (pid " +
                                             std::to_string(firstPid) + "); end it, then start the agent again"))
      << (second->messages.empty() ? "" : second->messages.back());

  // The script reads a single line and then exits, so any line ends it once the delayed Enter has
  // gone out.
  EXPECT_FALSE(m->handleAgentEnterForSlot(2, "done"));
  clk.Advance(100ms);
  pumpUntil([&] { return !exits.empty(); });
  auto again = other.startPTYAgentForSlot(2, "fake");
  ASSERT_TRUE(again);
  (void)again(base::Context::Background());
  other.applyFinishedLaunches();
  EXPECT_NE(second->session, nullptr) << (second->messages.empty() ? "" : second->messages.back());
  // The newly started agent waits for input and would not end by itself, so its session is closed
  // here.
  if (second->session) (void)second->session->Close();
}

TEST_F(SlotsTest, LocalAgentRunsTypedToResizedAndExits) {
  // The script exits with $CODE, so this value must come back as the exit code 3 below.
  addAgent("fake", script("agent.sh", kFakeAgent), {"CODE=3"});
  const uint64_t id = launch(0, "fake");
  auto slot = m->ptySessionAt(0);
  ASSERT_NE(slot->session, nullptr);
  EXPECT_EQ(slot->launchID, id);
  EXPECT_EQ(slot->status, "RUNNING: fake");
  EXPECT_TRUE(contains(slot->messages, "[STARTED] Agent \"fake\" (local) - PTY mode"));
  const auto [cols, rows] = m->ptySlotSize(0);
  EXPECT_EQ(slot->term->Width(), cols);
  EXPECT_EQ(slot->term->Height(), rows);

  // The prompt is printed after the coloured line, so once it is on the screen the green text must
  // be there too.
  pumpUntil([&] { return screen(0).find("agent>") != std::string::npos; });
  EXPECT_NE(screen(0).find("green ready"), std::string::npos);
  // The rendered rows carry no escape sequences; the colour is found only in the styled lines
  // checked next.
  EXPECT_EQ(screen(0).find('\x1b'), std::string::npos);
  EXPECT_TRUE(contains(slot->term->StyledLines("#FFFFFF", "#000000"), "\x1b["));
  EXPECT_EQ(m->ptyTerm, slot->term) << "the selected slot is mirrored";

  // A wider window: a live console resized less than 350 ms ago keeps its size until later.
  m->width = 240;
  const auto [wideCols, wideRows] = m->ptySlotSize(0);
  // With equal widths the resize checks below would pass without any resize taking place.
  ASSERT_NE(wideCols, cols);
  m->resizePTYSessions();
  EXPECT_EQ(slot->term->Width(), cols);
  // Exactly the 350 ms named above, so the limit itself already allows the resize.
  clk.Advance(350ms);
  m->resizePTYSessions();
  EXPECT_EQ(slot->term->Width(), wideCols);
  EXPECT_TRUE(contains(m->logBuf, "[PTY] slot=0 resize " + std::to_string(cols) + "x" + std::to_string(rows) +
                                      " -> " + std::to_string(wideCols) + "x" + std::to_string(wideRows)));

  // The line goes at once, its Enter 100 ms later on the shell's clock.
  EXPECT_FALSE(m->handleAgentEnterForSlot(0, "hello"));
  EXPECT_EQ(slot->messages.back(), "pty> hello");
  // The one timer is the pending Enter. It must still be there after 99 ms and be gone after 100.
  EXPECT_EQ(clk.Pending(), 1u);
  clk.Advance(99ms);
  EXPECT_EQ(clk.Pending(), 1u);
  clk.Advance(1ms);
  EXPECT_EQ(clk.Pending(), 0u);

  // The exit is sent after the agent's output, so the echoed line has been handled by the time
  // this returns.
  pumpUntil([&] { return !exits.empty(); });
  EXPECT_EQ(exits[0].exitCode, 3);
  EXPECT_EQ(slot->status, "FAILED: exit code 3");
  EXPECT_EQ(slot->session, nullptr);
  EXPECT_TRUE(contains(slot->messages, "got:hello"));
  EXPECT_EQ(slot->messages.back(), "[PTY EXIT] exit code 3");
  EXPECT_TRUE(contains(m->logBuf, "[PTY] slot=0 agent=fake exit code=3"));
  // The old screen is replaced on exit, yet the new terminal keeps the resized width, as the next
  // line checks.
  EXPECT_FALSE(slot->term->Dirty()) << "a fresh terminal after the exit";
  EXPECT_EQ(slot->term->Width(), wideCols);
  EXPECT_EQ(m->ptyStatus, "FAILED: exit code 3");
  EXPECT_EQ(slot->agentName, "fake") << "a local agent's name stays after its exit";
  // Nothing runs any more: the automatic banner may grow back, and a stop only cancels.
  EXPECT_EQ(slot->proc, nullptr);
  EXPECT_FALSE(m->anyPTYAgentRunning());
  m->stopFocusedPTY();
  EXPECT_EQ(slot->status, "FAILED: exit code 3");
}

TEST_F(SlotsTest, FullQueueMakesTheReaderWaitWithoutLosingBytes) {
  // Without stty -onlcr the terminal would turn each newline into two bytes. As it is, 20000 lines
  // of 10 bytes must give exactly 200000 bytes.
  addAgent("flood", script("flood.sh", "#!/bin/sh\nstty -onlcr\nyes abcdefghi | head -n 20000\n"));
  // The queue is filled before the launch, so the reader finds no room for its first piece of
  // output and has to wait until the loop below takes messages out.
  for (size_t i = 0; i < kEventQueueCapacity; ++i) ASSERT_TRUE(m->events->TrySend(bruxLogMsg{}));
  const uint64_t id = launch(0, "flood");
  std::string got;
  bool exited = false;
  size_t fillers = 0;
  while (!exited) {
    auto msg = next();
    ASSERT_FALSE(msg.Empty());
    if (msg.App<bruxLogMsg>()) {
      ++fillers;
    } else if (const auto* d = msg.App<agentTermDataMsg>()) {
      EXPECT_EQ(d->launch, id);
      // A piece of output holds at most 4096 bytes, so the flood arrives in many messages whose
      // order matters.
      EXPECT_LE(d->data.size(), 4096u);
      got += d->data;
    } else if (msg.App<agentTermExitMsg>()) {
      exited = true;
    }
  }
  EXPECT_EQ(fillers, kEventQueueCapacity);
  std::string want;
  for (int i = 0; i < 20000; ++i) want += "abcdefghi\n";
  EXPECT_EQ(got.size(), want.size());
  // Compared inside EXPECT_TRUE so that a failure does not print both texts of 200000 bytes; the
  // size check above gives the short answer.
  EXPECT_TRUE(got == want) << "every byte arrives, in order, before the exit";
}

TEST_F(SlotsTest, OldLaunchOutputAndExitIgnoredAfterWorkspacesReplaced) {
  // The long sleep keeps the agent alive while the workspaces are replaced, so its end must come
  // from the replacement.
  addAgent("old", script("old.sh", "#!/bin/sh\necho old-output\nsleep 30\n"));
  const uint64_t id = launch(0, "old");
  // Holding the old slot keeps it alive after the model has let go of it, so its state can still
  // be checked.
  auto oldSlot = m->ptySessionAt(0);
  // Some of its output is queued before the workspaces change under it.
  while (m->events->Size() == 0) std::this_thread::yield();
  uievents::Session row;
  row.id = "s1";
  // The blanks around the name are there to show that the workspace gets it trimmed.
  row.name = "  first  ";
  row.cwd = dir.string();
  m->replaceSessionWorkspaces({row});

  ASSERT_EQ(m->sessions.size(), 1u);
  EXPECT_EQ(m->sessions[0].name, "first");
  auto fresh = m->ptySessionAt(0);
  ASSERT_NE(fresh, oldSlot);
  EXPECT_EQ(oldSlot->session, nullptr) << "the unbound slot's agent is ended";
  EXPECT_EQ(oldSlot->proc, nullptr);
  // The killed agent still reports; nothing of it reaches the slot now at (0, 0).
  std::vector<tuiapp::Msg> late;
  for (bool exited = false; !exited;) {
    auto msg = next();
    ASSERT_FALSE(msg.Empty());
    if (const auto* d = msg.App<agentTermDataMsg>()) {
      EXPECT_EQ(d->launch, id);
      // Session and slot number still name a valid place, now taken by the fresh slot. Only the
      // launch id tells that the message belongs to the agent before it.
      EXPECT_EQ(m->ptySessionForLaunch(d->session, d->slot, d->launch), nullptr);
    } else if (const auto* e = msg.App<agentTermExitMsg>()) {
      EXPECT_EQ(m->ptySessionForLaunch(e->session, e->slot, e->launch), nullptr);
      exited = true;
    }
  }
  // The opposite case: with launch 0 the lookup goes by position alone and finds the fresh slot.
  EXPECT_NE(m->ptySessionForLaunch(0, 0, 0), nullptr) << "launch 0 is not tied to a launch";
  EXPECT_FALSE(fresh->term->Dirty());
  EXPECT_EQ(fresh->status, "IDLE");
}

// The session list can arrive after the user has started an agent; an empty one must not end it.
TEST_F(SlotsTest, AnEmptySessionListKeepsTheAgentsRunningInTheKeptSlots) {
  addAgent("fake", script("agent.sh", kFakeAgent), {"CODE=3"});
  m->setSelectedSession(2);
  // The commit may hand back a command or just move the focus; either will do here, and the focus
  // itself is checked after the replacement.
  ASSERT_TRUE(m->commitCurrentSelection() || m->focus == focusPTY);
  launch(2, "fake");
  auto slot = m->ptySessionAt(2);
  pumpUntil([&] { return screen(2).find("agent>") != std::string::npos; });

  m->replaceSessionWorkspaces({});
  // The same object, not merely an equal one: the running agent's session and later messages
  // depend on it.
  ASSERT_EQ(m->ptySessionAt(2), slot) << "with no rows the active slots stay as the loose set";
  EXPECT_NE(slot->session, nullptr);
  EXPECT_EQ(slot->status, "RUNNING: fake");
  EXPECT_EQ(m->selectedSession, 2) << "keys still go to the slot the focus is on";
  EXPECT_EQ(m->focus, focusPTY);

  EXPECT_FALSE(m->handleAgentEnterForSlot(2, "still here"));
  clk.Advance(100ms);
  pumpUntil([&] { return !exits.empty(); });
  EXPECT_TRUE(contains(slot->messages, "got:still here"));
  EXPECT_EQ(slot->status, "FAILED: exit code 3") << "the agent's own exit reaches the kept slot";
}

TEST_F(SlotsTest, LaunchFailuresLeaveTheSlotIdleWithTheReason) {
  // No agent has been added yet, so besides the missing name the slot also gets the hint about an
  // empty registry.
  launch(1, "ghost");
  auto slot = m->ptySessionAt(1);
  EXPECT_EQ(slot->status, "IDLE");
  EXPECT_TRUE(contains(slot->messages, "[ERROR] Agent \"ghost\" not found in registry"));
  EXPECT_TRUE(contains(slot->messages, "[ERROR] No agents loaded. Check --registry-file or TALMO_AGENT_REGISTRY."));
  EXPECT_TRUE(contains(m->logBuf, "[PTY] slot=1 agent \"ghost\" not found in registry"));

  addAgent("a1", "/bin/true");
  addAgent("missing", (dir / "no-such-program").string());
  // Now that two agents are known, the last line lists their names instead of the hint about the
  // registry.
  launch(1, "ghost");
  EXPECT_EQ(slot->messages.back(), "Available agents: a1, missing");

  launch(1, "missing");
  EXPECT_EQ(slot->status, "IDLE");
  EXPECT_EQ(slot->agentName, "missing") << "a failed start keeps the name, so the picker is not offered";
  EXPECT_TRUE(slot->cancel);
  // Only the start of the line is checked, as the reason after the colon comes from the system.
  EXPECT_TRUE(contains(m->logBuf, "[PTY] slot=1 spawn missing failed: "));

  addAgent("weird", "/bin/true", {}, "teleport");
  launch(1, "weird");
  EXPECT_EQ(slot->messages.back(), "[ERROR] unknown agent type: teleport");
}

TEST_F(SlotsTest, StopWithoutProcessKeepsTheStatusAndLongerLinesDoNotLaunch) {
  addAgent("fake", script("agent.sh", kFakeAgent));
  auto slot = m->ptySessionAt(2);
  bool cancelled = false;
  slot->cancel = [&] { cancelled = true; };
  // No process is attached, so the stop has only the cancel to run and the status stays IDLE.
  EXPECT_FALSE(m->handleAgentEnterForSlot(2, "stop"));
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(slot->cancel);
  EXPECT_EQ(slot->status, "IDLE");
  // The line begins with an agent's name but has more after it, so it is treated as input and not
  // as a launch.
  EXPECT_FALSE(m->handleAgentEnterForSlot(2, "fake now"));
  EXPECT_EQ(slot->messages.back(), "pty> fake now");
  EXPECT_TRUE(m->handleAgentEnterForSlot(2, "fake")) << "the whole line naming an agent launches it";
}

// ---- Tasks with scripted sessions and processes ----

// Reads come from a queue of results; Close ends them.
class ScriptedSession : public pty::TerminalSession {
 public:
  base::Channel<base::Result<std::string>> reads{16};
  // Blocks until a test queues a result or the channel is closed. A closed and emptied channel
  // reads as 0 bytes, the end of output, and a queued failure becomes the failure of this read. A
  // queued text must fit into buf, since it is copied whole.
  base::Result<size_t> Read(std::span<char> buf) override {
    auto r = reads.Receive();
    if (!r) return 0;
    if (!*r) return base::Fail(r->error());
    std::copy(r->value().begin(), r->value().end(), buf.begin());
    return r->value().size();
  }
  base::Result<size_t> Write(std::string_view d) override { return d.size(); }
  base::Result<void> Resize(int, int) override { return {}; }
  int PID() const override { return 42; }
  pty::WaitResult Wait() override { return {0, std::nullopt}; }
  base::Result<void> Interrupt(const base::Context&) override { return {}; }
  base::Result<void> Stop(const base::Context&) override { return {}; }
  base::Result<void> Kill() override { return {}; }
  base::Result<void> Close() override {
    // Closing the channel wakes a Read that is blocked on it, much as closing a terminal ends its
    // reads.
    reads.Close();
    return {};
  }
};

TEST(SlotTasks, ReadErrorComesBeforeTheExit) {
  pellix::tui::ManualLoopClock clk;
  auto q = std::make_shared<EventQueue>(8);
  auto sess = std::make_shared<ScriptedSession>();
  auto proc = std::make_shared<runner::AgentProcess>();
  // The process counts as ended from the start, so only the order kept by the tasks puts its exit
  // behind the output and the read error.
  proc->WaitFn = [] { return pty::WaitResult{5, std::nullopt}; };
  ASSERT_TRUE(sess->reads.Send(std::string("out")));
  ASSERT_TRUE(sess->reads.Send(base::Result<std::string>(base::Fail("read /dev/ptmx: broken"))));
  {
    base::TaskGroup tasks;
    startLocalAgentTasks(tasks, q, base::Context::Background(), sess, proc, &clk, 1, 4, 9);
    // The declarators are evaluated from left to right, so a, b and c hold the messages in the
    // order they were queued.
    auto a = q->ReceiveFor(20s), b = q->ReceiveFor(20s), c = q->ReceiveFor(20s);
    ASSERT_TRUE(a && b && c);
    ASSERT_NE(a->App<agentTermDataMsg>(), nullptr);
    EXPECT_EQ(a->App<agentTermDataMsg>()->data, "out");
    ASSERT_NE(b->App<agentTermReadErrMsg>(), nullptr);
    EXPECT_EQ(b->App<agentTermReadErrMsg>()->err.Text(), "read /dev/ptmx: broken");
    const auto* e = c->App<agentTermExitMsg>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->exitCode, 5);
    // The numbers 1, 4 and 9 given to startLocalAgentTasks must come back as session, slot and
    // launch; they differ so that a swap would show.
    EXPECT_EQ(std::tie(e->session, e->slot, e->launch), std::make_tuple(int64_t{1}, int64_t{4}, uint64_t{9}));
  }
}

TEST(SlotTasks, TerminalHeldOpenAfterExitIsClosedAfterTheDrain) {
  // The agent ended but a grandchild keeps the terminal open: reads would block for ever.
  pellix::tui::ManualLoopClock clk;
  auto q = std::make_shared<EventQueue>(8);
  auto sess = std::make_shared<ScriptedSession>();
  auto proc = std::make_shared<runner::AgentProcess>();
  // The wait returns at once while nothing is ever queued for reading, so the reader stays blocked
  // until the session is closed.
  proc->WaitFn = [] { return pty::WaitResult{0, std::nullopt}; };
  base::TaskGroup tasks;
  startLocalAgentTasks(tasks, q, base::Context::Background(), sess, proc, &clk, 0, 0, 1);
  while (clk.Pending() == 0) std::this_thread::yield();
  EXPECT_EQ(q->Size(), 0u) << "no exit while the drain lasts";
  // The end of the drain closes the session, which ends the blocked read and lets the exit
  // through.
  clk.Advance(kPTYDrainAfterExit);
  auto msg = q->ReceiveFor(20s);
  ASSERT_TRUE(msg);
  EXPECT_NE(msg->App<agentTermExitMsg>(), nullptr);
  EXPECT_TRUE(sess->reads.Closed());
}

// A container or remote agent: output from a string, an end the test releases.
struct ScriptedStream : runner::ByteStream {
  std::string data;
  size_t at = 0;
  explicit ScriptedStream(std::string d) : data(std::move(d)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    // Once everything has been handed out n is 0, which the reader takes as the end. For "line
    // one\n" a large buffer gets 9 bytes and then 0.
    const size_t n = std::min(buf.size(), data.size() - at);
    std::copy_n(data.data() + at, n, buf.data());
    at += n;
    return n;
  }
};

std::shared_ptr<runner::AgentProcess> remoteProc(std::string out, std::shared_future<int> end) {
  auto p = std::make_shared<runner::AgentProcess>();
  p->ID = "remote-1";
  p->AgentName = "box";
  p->Type = "docker";
  p->Stdout = std::make_shared<ScriptedStream>(std::move(out));
  p->Stderr = std::make_shared<ScriptedStream>("");
  // The wait blocks until the test sets the promise behind end. A shared future is used because
  // the function holding it must be copyable and may be called again.
  p->WaitFn = [end] { return pty::WaitResult{end.get(), std::nullopt}; };
  return p;
}

TEST(SlotTasks, RelaysDropLinesAndIncidentsOnAFullQueueWhileTheResultWaits) {
  auto q = std::make_shared<EventQueue>(2);
  ASSERT_TRUE(q->TrySend(bruxLogMsg{}));
  ASSERT_TRUE(q->TrySend(bruxLogMsg{}));
  std::promise<int> end;
  // Set before the relays start, so the process has ended from their point of view as soon as they
  // ask.
  end.set_value(7);  // a non-zero end also files an incident
  std::promise<void> drained;
  base::TaskGroup tasks;
  startAgentRelays(tasks, q, base::Context::Background(), base::Context::Background(),
                   remoteProc("line one\n", end.get_future().share()), [](const incident::Incident&) {}, 2, 3, 11,
                   [&] { drained.set_value(); });
  // Nothing is taken from the queue before the output has been drained, so the line meets a full
  // queue and is dropped. Making room earlier could let it in.
  drained.get_future().wait();
  EXPECT_EQ(q->Size(), 2u);
  ASSERT_TRUE(q->ReceiveFor(20s)->App<bruxLogMsg>());
  ASSERT_TRUE(q->ReceiveFor(20s)->App<bruxLogMsg>());
  // Taking out the two fillers made room for the result, which had been waiting to be queued.
  auto r = q->ReceiveFor(20s);
  ASSERT_TRUE(r);
  const auto* res = r->App<bruxResultMsg>();
  ASSERT_NE(res, nullptr) << "the line and the incident were dropped, the result waited";
  EXPECT_EQ(res->result.ExitCode, 7);
  EXPECT_EQ(std::tie(res->session, res->slot, res->launch), std::make_tuple(int64_t{2}, int64_t{3}, uint64_t{11}));
  // Neither the line nor the incident turns up late.
  EXPECT_FALSE(q->TryReceive());
}

class FakeRunner : public runner::Runner {
 public:
  std::shared_ptr<runner::AgentProcess> proc;
  // Ignores the configuration and hands out the process prepared by the test, so the slot can be
  // compared with that same object.
  base::Result<std::shared_ptr<runner::AgentProcess>> Start(const base::Context&, const runner::AgentConfig&) override {
    return proc;
  }
};

TEST_F(SlotsTest, ContainerAgentThroughAFakeRunnerIsBusyUntilItsResult) {
  std::promise<int> end;
  auto proc = remoteProc("built ok\n", end.get_future().share());
  bool stopped = false;
  proc->StopFn = [&](const base::Context&) -> base::Result<void> {
    stopped = true;
    return {};
  };
  // The factory is registered for the whole program, not just this fixture, so the end of the test
  // has to take it back.
  runner::SetRunnerFactory("docker", [proc]() -> base::Result<std::unique_ptr<runner::Runner>> {
    auto r = std::make_unique<FakeRunner>();
    r->proc = proc;
    return std::unique_ptr<runner::Runner>(std::move(r));
  });
  addAgent("box", "", {}, "docker");
  const uint64_t id = launch(3, "box");
  auto slot = m->ptySessionAt(3);
  EXPECT_EQ(slot->proc, proc);
  EXPECT_EQ(slot->session, nullptr);
  EXPECT_TRUE(contains(slot->messages, "[STARTED] Agent \"box\" (docker) - PTY mode"));
  auto line = next();
  ASSERT_NE(line.App<bruxLogMsg>(), nullptr);
  EXPECT_EQ(line.App<bruxLogMsg>()->line.Line, "built ok");

  // Live without a terminal: its name typed again does not start a second agent.
  EXPECT_FALSE(m->startPTYAgentForSlot(3, "box"));
  EXPECT_FALSE(m->handleAgentEnterForSlot(3, "box"));
  EXPECT_EQ(slot->messages.back(), "pty> box");
  EXPECT_FALSE(m->handleAgentEnterForSlot(3, "stop"));
  // The word stop reaches the agent through StopFn. The status is only STOPPING..., because the
  // promise is still open and the agent has not ended.
  EXPECT_TRUE(stopped);
  EXPECT_EQ(slot->status, "STOPPING...");

  // Lets the agent's wait return, so its result can follow.
  end.set_value(0);
  auto r = next();
  ASSERT_NE(r.App<bruxResultMsg>(), nullptr);
  EXPECT_EQ(r.App<bruxResultMsg>()->launch, id);
  // Removes the fake, so later tests in the same program do not get a process that has already
  // ended.
  runner::SetRunnerFactory("docker", nullptr);
}

}  // namespace
}  // namespace talmo::screens
