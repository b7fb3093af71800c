/*
 * Drives the shell's shutdown, the stop of the focused slot and the cleanup of slots with fake
 * agents whose interrupt, stop and kill only count their calls and return a chosen result. The
 * fakes are put straight into the slots' proc and cancel fields, so no process is started. A
 * recording clock tells which graces were asked for without spending them; a manual clock in one
 * case shows just when the grace ends. Chat handles are checked through the reference count of
 * their shared database.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chathistory/store.h"
#include "console_fixture.h"
#include "pellix/tui/loop_clock.h"
#include "ui/screens/shell.h"

namespace talmo::screens {
namespace {

using namespace std::chrono_literals;
using consoletest::ConsoleFixture;
using consoletest::CountingPane;

// Records every wait the shell asks of it and lets it pass at once.
class RecordingClock : public pellix::tui::LoopClock {
 public:
  pellix::tui::LoopTime Now() override { return {}; }
  // Runs the callback on the caller's thread before returning, so whoever waits for it finds the
  // wait already over. The id is the new length of waits, so the first timer gets 1.
  uint64_t AfterFunc(pellix::tui::LoopDuration d, std::function<void()> fn) override {
    waits.push_back(d);
    fn();
    return waits.size();
  }
  // Each timer has fired inside AfterFunc, so there is none left to stop.
  bool Stop(uint64_t) override { return false; }
  std::vector<pellix::tui::LoopDuration> waits;
};

// Holds every interrupt until `expected` of them have begun: interrupts sent one after the other
// never all begin, and each then reports the hold as its failure.
class Gate {
 public:
  explicit Gate(int expected) : expected_(expected) {}
  // Counts the caller in, wakes the others and sleeps until expected_ callers are inside. With 3
  // expected, the first two sleep; the third makes the count 3, passes at once and frees them. The
  // count changes under the mutex the waiters check it with, so no wake-up is lost.
  base::Result<void> Enter() {
    std::unique_lock lk(mu_);
    ++entered_;
    cv_.notify_all();
    // A bound on a fault (sequential interrupts), not a timing check.
    if (!cv_.wait_for(lk, 20s, [&] { return entered_ >= expected_; })) return base::Fail("interrupts ran one by one");
    return {};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  const int expected_;
};

// The outcomes a shutdown must tell apart: success, a failure saying that the process had already
// ended, and a deadline that ran out. Only the last one leads to a grace and a kill.
enum class OnInterrupt { Stops, AlreadyGone, Ignores };

struct FakeAgent {
  std::shared_ptr<runner::AgentProcess> proc = std::make_shared<runner::AgentProcess>();
  // Atomic because interrupts arrive from several threads at once, and one test reads kills while
  // the shutdown runs on another thread.
  std::atomic<int> interrupts{0}, kills{0};
};

// The lambdas hold a raw pointer, since a shared one would form a cycle through proc and the agent
// would never be freed. The returned agent must therefore outlive every call made through its
// proc. A null gate means that interrupts do not wait for each other.
std::shared_ptr<FakeAgent> fakeAgent(Gate* gate, OnInterrupt how) {
  auto a = std::make_shared<FakeAgent>();
  FakeAgent* raw = a.get();
  a->proc->InterruptFn = [raw, gate, how](const base::Context&) -> base::Result<void> {
    ++raw->interrupts;
    // The interrupt is counted before the gate, so it shows up even when the gate times out; the
    // gate's failure then replaces the outcome chosen by how.
    if (gate != nullptr) TALMO_TRY(gate->Enter());
    switch (how) {
      case OnInterrupt::Stops: return {};
      case OnInterrupt::AlreadyGone: return base::Fail("os: process already finished", base::ErrorKind::kInvalid);
      case OnInterrupt::Ignores: return base::Fail("context deadline exceeded", base::ErrorKind::kDeadline);
    }
    return {};
  };
  a->proc->KillFn = [raw](const base::Context&) -> base::Result<void> {
    ++raw->kills;
    return {};
  };
  return a;
}

// A shell whose waits are recorded and whose harness pane counts its stops.
struct ShutdownShell : ConsoleFixture {
  ShutdownShell() {
    model->clock = &clock;
    model->pellixSession = pane;
  }
  RecordingClock clock;
  std::shared_ptr<CountingPane> pane = std::make_shared<CountingPane>();
};

TEST(Shutdown, InterruptsAllAtOnceGivesGraceAndKillsOnlyTheStubborn) {
  ShutdownShell f;
  auto& m = *f.model;
  auto& clock = f.clock;
  auto& pane = f.pane;

  // Three slots below get a process, so the gate opens only when all three interrupts are under
  // way together. The slot with just a cancel has no process to interrupt.
  Gate gate(3);
  auto polite = fakeAgent(&gate, OnInterrupt::Stops);
  auto gone = fakeAgent(&gate, OnInterrupt::AlreadyGone);
  auto stubborn = fakeAgent(&gate, OnInterrupt::Ignores);
  m.sessions[0].ptySessions[0]->proc = polite->proc;
  m.sessions[0].ptySessions[3]->proc = gone->proc;
  m.sessions[1].ptySessions[2]->proc = stubborn->proc;
  m.sessions[1].ptySessions[2]->agentName = "stubborn";
  int cancels = 0;
  m.sessions[2].ptySessions[4]->cancel = [&] { ++cancels; };  // a launch still starting
  m.ptySessions[5]->approvalPending = true;                   // not running: left alone

  m.Shutdown();
  for (auto* a : {polite.get(), gone.get(), stubborn.get()}) EXPECT_EQ(a->interrupts, 1);
  EXPECT_EQ(polite->kills, 0);
  EXPECT_EQ(gone->kills, 0);
  EXPECT_EQ(stubborn->kills, 1);
  // One grace of a second in all, though three agents were interrupted.
  EXPECT_EQ(clock.waits, (std::vector<pellix::tui::LoopDuration>{1s}));
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(pane->stops, 1);
  // A process that was already gone is no error worth a line; only the interrupt that timed out is
  // logged. The 2 is the slot's index within its workspace, sessions[1].
  EXPECT_EQ(m.logBuf, std::vector<std::string>{"[PTY] slot=2 SIGINT error: context deadline exceeded"});
  for (const auto& s : {m.sessions[0].ptySessions[0], m.sessions[0].ptySessions[3], m.sessions[1].ptySessions[2],
                        m.sessions[2].ptySessions[4]}) {
    EXPECT_FALSE(s->proc);
    EXPECT_FALSE(s->cancel);
    EXPECT_TRUE(s->agentName.empty());
    EXPECT_EQ(s->status, "IDLE");
  }
  // Cleanup would have cleared this flag, so its survival shows that the slot was passed over.
  EXPECT_TRUE(m.ptySessions[5]->approvalPending);

  // Once only.
  m.Shutdown();
  EXPECT_EQ(stubborn->interrupts, 1);
  EXPECT_EQ(stubborn->kills, 1);
  EXPECT_EQ(pane->stops, 1);
  EXPECT_EQ(clock.waits.size(), 1u);
  EXPECT_EQ(m.logBuf.size(), 1u);
}

TEST(Shutdown, NoGraceWhenEveryAgentGaveWay) {
  ShutdownShell f;
  auto& m = *f.model;
  auto a = fakeAgent(nullptr, OnInterrupt::Stops);
  auto b = fakeAgent(nullptr, OnInterrupt::AlreadyGone);
  m.sessions[0].ptySessions[1]->proc = a->proc;
  m.sessions[3].ptySessions[5]->proc = b->proc;
  m.Shutdown();
  EXPECT_EQ(a->interrupts + b->interrupts, 2);
  EXPECT_EQ(a->kills + b->kills, 0);
  // Both agents count as ended after the interrupt, so there is nobody to wait for and the clock
  // is never asked.
  EXPECT_TRUE(f.clock.waits.empty());
  EXPECT_TRUE(m.logBuf.empty());
  EXPECT_EQ(f.pane->stops, 1);
}

TEST(Shutdown, WithNothingRunningOnlyStopsThePane) {
  ShutdownShell f;
  f.model->Shutdown();
  EXPECT_EQ(f.pane->stops, 1);
  EXPECT_TRUE(f.clock.waits.empty());
  EXPECT_TRUE(f.model->logBuf.empty());
}

TEST(Shutdown, LooseSlotsCloseTheirChatHandles) {
  ConsoleFixture f;
  auto& m = *f.model;
  m.sessions.clear();  // the loose slot set of a shell without workspaces
  auto path = chathistory::DatabasePath(f.dir.path().string());
  ASSERT_TRUE(path);
  m.ptySessions[2]->chatStore = chathistory::NewStoreAt(*path);
  ASSERT_TRUE(m.ptySessions[2]->chatStore->List("", ""));  // opens the shared database
  // Shows that the open handle is counted, so that the zero after the shutdown means it was closed
  // and not that it was never opened.
  ASSERT_EQ(chathistory::SharedRefs(*path), 1);
  m.Shutdown();
  EXPECT_FALSE(m.ptySessions[2]->chatStore);
  EXPECT_EQ(chathistory::SharedRefs(*path), 0);
}

TEST(Shutdown, GraceRunsOnTheShellsClock) {
  ConsoleFixture f;
  auto& m = *f.model;
  pellix::tui::ManualLoopClock clock;
  m.clock = &clock;
  auto stubborn = fakeAgent(nullptr, OnInterrupt::Ignores);
  m.sessions[0].ptySessions[0]->proc = stubborn->proc;
  // Shutdown blocks until the grace is over, so it needs a thread of its own while this one moves
  // the clock.
  std::jthread shutdown([&] { m.Shutdown(); });
  // The shell waits on a timer of its clock; moving the clock ends the grace.
  while (clock.Pending() == 0 && stubborn->kills == 0) std::this_thread::yield();
  EXPECT_EQ(stubborn->kills, 0);
  // One millisecond short of the one-second grace, so the agent must still be alive; the next step
  // reaches 1000 ms.
  clock.Advance(999ms);
  EXPECT_EQ(stubborn->kills, 0);
  clock.Advance(1ms);
  // The kill comes after the timer has fired, on the shutdown thread, so it can be checked
  // reliably only after the join.
  shutdown.join();
  EXPECT_EQ(stubborn->kills, 1);
}

TEST(StopFocusedPTY, StopsTheAgentAndCancelsItsTask) {
  struct Case {
    const char* name;
    bool proc;
    // The text StopFn fails with; nullopt lets the stop succeed.
    std::optional<std::string> stopErr;
    std::string wantStatus;
    std::vector<std::string> wantLog, wantMessages;
  };
  const Case cases[] = {
      {"stopped", true, std::nullopt, "STOPPING...", {}, {}},
      {"already gone", true, "os: process already finished", "STOPPING...", {}, {}},
      {"signal failed", true, "permission denied", "STOPPING...", {"[PTY] slot=1 stop signal error: permission denied"},
       {"[STOP] signal error: permission denied"}},
      {"no process", false, std::nullopt, "RUNNING", {}, {}},
  };
  for (const auto& c : cases) {
    ConsoleFixture f;
    auto& m = *f.model;
    m.selectedSession = 1;
    auto slot = m.ptySessions[1];
    slot->status = "RUNNING";
    int stops = 0, cancels = 0;
    if (c.proc) {
      slot->proc = std::make_shared<runner::AgentProcess>();
      slot->proc->StopFn = [&, err = c.stopErr](const base::Context& ctx) -> base::Result<void> {
        ++stops;
        // The stop must be given a context that has not ended yet, or the request would be over
        // before it began.
        EXPECT_FALSE(ctx.Done());
        if (err) return base::Fail(*err);
        return {};
      };
    }
    slot->cancel = [&] { ++cancels; };
    m.stopFocusedPTY();
    EXPECT_EQ(stops, c.proc ? 1 : 0) << c.name;
    // The cancel runs in each case, even when the stop signal failed or there was no process at
    // all.
    EXPECT_EQ(cancels, 1) << c.name;
    EXPECT_FALSE(slot->cancel) << c.name;
    EXPECT_EQ(slot->status, c.wantStatus) << c.name;
    // The model's own status and cancel mirror the focused slot and must follow it.
    EXPECT_EQ(m.ptyStatus, c.wantStatus) << c.name;
    EXPECT_FALSE(m.ptyCancel) << c.name;
    EXPECT_EQ(m.logBuf, c.wantLog) << c.name;
    EXPECT_EQ(slot->messages, c.wantMessages) << c.name;
  }
}

TEST(SlotCleanup, ResetsTheSlotButKeepsItsHistory) {
  ConsoleFixture f;
  auto& m = *f.model;
  auto agent = fakeAgent(nullptr, OnInterrupt::Stops);
  auto slot = m.ptySessions[0];
  slot->proc = agent->proc;
  int cancels = 0;
  slot->cancel = [&] { ++cancels; };
  slot->agentName = "coder";
  slot->status = "RUNNING";
  slot->approvalPending = true;
  slot->approvalAction = ptydetect::PromptAction{};
  slot->approvalGen = 7;
  slot->messages = {"[STARTED] Agent \"coder\" (local)"};
  auto term = slot->term;
  m.cleanupPTYSlot(slot);
  EXPECT_EQ(cancels, 1);
  EXPECT_FALSE(slot->proc);
  EXPECT_FALSE(slot->cancel);
  EXPECT_TRUE(slot->agentName.empty());
  EXPECT_EQ(slot->status, "IDLE");
  EXPECT_FALSE(slot->approvalPending);
  EXPECT_FALSE(slot->approvalAction);
  // The generation number is kept while the approval it belongs to is cleared.
  EXPECT_EQ(slot->approvalGen, 7u);
  EXPECT_EQ(slot->messages.size(), 1u);
  EXPECT_EQ(slot->term, term);
  // Cleanup cancels the task and drops the process handle without a kill; closeUnboundSlots below
  // does kill.
  EXPECT_EQ(agent->kills, 0);

  // Before the workspace list is replaced, running agents are ended and chat handles closed.
  auto other = fakeAgent(nullptr, OnInterrupt::Stops);
  m.ptySessions[3]->proc = other->proc;
  auto path = chathistory::DatabasePath(f.dir.path().string());
  ASSERT_TRUE(path);
  m.ptySessions[4]->chatStore = chathistory::NewStoreAt(*path);
  m.ptySessions[4]->chatID = "kept-id";
  m.closeUnboundSlots();
  EXPECT_EQ(other->kills, 1);
  EXPECT_FALSE(m.ptySessions[3]->proc);
  EXPECT_FALSE(m.ptySessions[4]->chatStore);
}

}  // namespace
}  // namespace talmo::screens
