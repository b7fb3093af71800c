#include "tuiapp/program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <thread>

#include "pellix/tui/loop_clock.h"
#include "support/fake_terminal.h"

namespace talmo::tuiapp {
namespace {

using namespace std::chrono_literals;
using pellix::tui::ManualLoopClock;
using pellix::tui::MouseAction;
using pellix::tui::MouseButton;
using pellix::tui::testing::FakeTerminal;

struct Marker {
  int n = 0;
};

// What the model saw, shared with the test (the program owns the model).
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Msg> msgs;
  std::vector<std::string> log;  // commands' own notes
  int keys = 0;

  template <class Pred>
  void WaitUntil(Pred pred) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return pred(); });
  }
  void Note(std::string s) {
    std::lock_guard lk(mu);
    log.push_back(std::move(s));
    cv.notify_all();
  }
  // The messages of one type, the application's (App) or the runtime's (Runtime).
  template <class T, bool app>
  std::vector<T> Of() {
    std::lock_guard lk(mu);
    std::vector<T> out;
    for (const Msg& m : msgs) {
      const T* v = nullptr;
      if constexpr (app) {
        v = m.App<T>();
      } else {
        v = m.Get<T>();
      }
      if (v != nullptr) out.push_back(*v);
    }
    return out;
  }
  template <class T>
  std::vector<T> App() { return Of<T, true>(); }
  template <class T>
  std::vector<T> Runtime() { return Of<T, false>(); }
};

// Shows how many keys it saw; "q" quits; Init runs what the test gives it.
class TestModel : public Model {
 public:
  TestModel(std::shared_ptr<Seen> s, Cmd init) : seen_(std::move(s)), init_(std::move(init)) {}
  Cmd Init() override { return init_; }
  Next Update(const Msg& m) override {
    std::lock_guard lk(seen_->mu);
    seen_->msgs.push_back(m);
    seen_->cv.notify_all();
    if (const auto* k = m.Get<KeyMsg>()) {
      ++seen_->keys;
      if (k->String() == "q") return {nullptr, Quit()};
    }
    return {};
  }
  std::string View() override {
    std::lock_guard lk(seen_->mu);
    return "keys=" + std::to_string(seen_->keys) + "\nsecond row";
  }

 private:
  std::shared_ptr<Seen> seen_;
  Cmd init_;
};

class ProgramRun {
 public:
  explicit ProgramRun(Cmd init = {}, ProgramOptions o = {}) : seen(std::make_shared<Seen>()) {
    o.Terminal = &term;
    o.Clock = &clock;
    p = std::make_unique<Program>(std::make_unique<TestModel>(seen, std::move(init)), std::move(o));
  }
  ~ProgramRun() {
    if (runner.joinable()) {
      ctx.Cancel();
      runner.join();
    }
  }
  void Start() {
    runner = std::jthread([this] { result = p->Run(ctx); });
    seen->WaitUntil([&] { return !seen->msgs.empty(); });
    Sync();
  }
  // Returns once the UI task has handled everything sent before.
  void Sync() {
    const int n = ++markers;
    ASSERT_TRUE(p->Send(Marker{n}));
    seen->WaitUntil([&] {
      return std::any_of(seen->msgs.rbegin(), seen->msgs.rend(),
                         [&](const Msg& m) { return m.App<Marker>() != nullptr && m.App<Marker>()->n == n; });
    });
  }
  // Plain characters are each one key the model counts: wait for the count as well, so the
  // check does not rest on the reader having queued its keys before the marker.
  void Keys(std::string_view bytes) {
    int before = 0;
    {
      std::lock_guard lk(seen->mu);
      before = seen->keys;
    }
    term.Feed(bytes);
    const bool plain = std::all_of(bytes.begin(), bytes.end(), [](char c) { return c > 0x20 && c < 0x7f; });
    if (plain) seen->WaitUntil([&] { return seen->keys >= before + static_cast<int>(bytes.size()); });
    Sync();
  }
  void Advance(std::chrono::nanoseconds d) {
    clock.Advance(d);
    Sync();
  }
  base::Result<std::unique_ptr<Model>> Wait() {
    runner.join();
    return std::move(result);
  }

  FakeTerminal term{40, 10};
  ManualLoopClock clock;
  std::shared_ptr<Seen> seen;
  std::unique_ptr<Program> p;
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  std::jthread runner;
  base::Result<std::unique_ptr<Model>> result = base::Fail("not run");
  int markers = 0;
};

std::string restoreBytes(bool mouse, bool alt) {
  std::string s;
  if (mouse) s += kMouseOff;
  if (alt) s += kExitAltScreen;
  return s + pellix::tui::terminalRestoreSequence();
}

TEST(Program, StartsWithWindowSizeAndFrameAndQuitGivesTerminalBack) {
  ProgramRun r(Cmd{}, ProgramOptions{.AltScreen = true, .MouseCellMotion = true});
  r.Start();
  const auto sizes = r.seen->Runtime<WindowSizeMsg>();
  ASSERT_EQ(sizes.size(), 1u);
  EXPECT_EQ(sizes[0], (WindowSizeMsg{40, 10}));
  EXPECT_EQ(r.p->Frames(), 1);
  const std::string out = r.term.Output();
  EXPECT_TRUE(out.starts_with(std::string(kBracketedPasteOn) + std::string(kEnterAltScreen) +
                              std::string(kMouseCellMotionOn)));
  EXPECT_NE(out.find("keys=0"), std::string::npos);
  EXPECT_NE(out.find("second row"), std::string::npos);

  r.term.Push("q");  // the program ends: its reader will not wait for more
  auto res = r.Wait();
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_TRUE(r.term.Output().ends_with(restoreBytes(true, true)));
  const auto events = r.term.Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), "raw");
  EXPECT_EQ(events.back(), "restore");
  // Nothing reaches the terminal after it was given back.
  EXPECT_FALSE(r.p->Out()->Write("late").has_value());
}

TEST(Program, EveryWayOutGivesTheTerminalBack) {
  enum Way { Cancel, InputEnd, Signal };
  for (Way way : {Cancel, InputEnd, Signal}) {
    SCOPED_TRACE(way);
    ProgramRun r(Cmd{}, ProgramOptions{.MouseCellMotion = true, .CatchSignals = way == Signal});
    r.Start();
    r.Keys("\x1b[<0;1;1M");  // mouse reporting was switched on at start and stays on
    if (way == Cancel) r.ctx.Cancel();
    if (way == InputEnd) r.term.CloseInput();
    if (way == Signal) {
      ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
    }
    auto res = r.Wait();
    ASSERT_FALSE(res.has_value());
    if (way == InputEnd) {
      EXPECT_EQ(res.error().Text(), "read input: EOF");
    }
    if (way == Signal) {
      EXPECT_EQ(res.error().Text(), "ended by signal " + std::to_string(SIGHUP));
      EXPECT_EQ(r.seen->Runtime<SignalMsg>().size(), 1u);  // the model had its last word
    }
    EXPECT_TRUE(r.term.Output().ends_with(restoreBytes(true, false)));
    EXPECT_EQ(r.term.Events().back(), "restore");
  }
}

// The way out calls OnEnd once, after the terminal is given back and before the commands are
// joined (a command that only OnEnd can end still lets the program end), and signals stay caught
// through it: a second hang-up while the application stops its work does not end the process.
TEST(Program, OnEndRunsBeforeTheJoinWithSignalsStillCaught) {
  auto released = std::make_shared<base::Context>(base::Context::WithCancel(base::Context::Background()));
  auto seenAtEnd = std::make_shared<std::vector<std::string>>();
  ProgramOptions o{.CatchSignals = true};
  ProgramRun* run = nullptr;
  o.OnEnd = [&run, released, seenAtEnd](Model&) {
    seenAtEnd->push_back(run->term.Events().back());
    seenAtEnd->push_back(released->Done() ? "command released" : "command running");
    (void)::kill(::getpid(), SIGHUP);
    released->Cancel();
  };
  ProgramRun r(Cmd([released]() -> Msg {
                 released->Wait();  // deaf to the program's context, as a stuck child would be
                 return std::string("late");
               }),
               std::move(o));
  run = &r;
  r.Start();
  ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
  auto res = r.Wait();
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Text(), "ended by signal " + std::to_string(SIGHUP));
  EXPECT_EQ(*seenAtEnd, (std::vector<std::string>{"restore", "command running"}));
}

// Two commands of Init's batch wait for each other: they can only both finish when they run at
// the same time.
TEST(Program, InitBatchRunsConcurrentlyAndResultsComeBackAsMessages) {
  auto met = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto arrived = std::make_shared<int>(0);
  auto meet = [met, arrived](std::string name) {
    return Cmd([=]() -> Msg {
      std::unique_lock lk(met->first);
      ++*arrived;
      met->second.notify_all();
      // A safety net against hanging the suite, not a timing check.
      const bool both = met->second.wait_for(lk, 60s, [&] { return *arrived == 2; });
      return name + (both ? " met" : " alone");
    });
  };
  ProgramRun r(Batch({meet("a"), meet("b"), Cmd{}}));
  r.Start();
  r.seen->WaitUntil([&] {
    int n = 0;
    for (const Msg& m : r.seen->msgs) n += m.App<std::string>() != nullptr;
    return n == 2;
  });
  auto got = r.seen->App<std::string>();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a met", "b met"}));
}

TEST(Program, SequenceRunsInOrderAndNoneIsNone) {
  EXPECT_FALSE(Batch({}));
  EXPECT_FALSE(Sequence({Cmd{}, nullptr}));
  auto seen = std::make_shared<Seen>();
  auto step = [seen](std::string name) {
    return Cmd([seen, name]() -> Msg {
      seen->Note(name + " start");
      seen->Note(name + " end");
      return name;
    });
  };
  ProgramRun r(Sequence({step("one"), step("two"), step("three")}));
  r.Start();
  r.seen->WaitUntil([&] { return r.seen->msgs.size() >= 5; });
  r.Sync();
  EXPECT_EQ(r.seen->App<std::string>(), (std::vector<std::string>{"one", "two", "three"}));
  std::lock_guard lk(seen->mu);
  EXPECT_EQ(seen->log, (std::vector<std::string>{"one start", "one end", "two start", "two end", "three start",
                                                  "three end"}));
}

// A command that waits until the program ends keeps neither keys nor frames from coming; quitting
// ends its wait and joins it.
TEST(Program, BlockedCommandDoesNotStopFrames) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  ProgramRun r(Cmd([ended](const base::Context& ctx) -> Msg {
    ctx.Wait();
    ended->store(true);
    return std::string("late");
  }));
  r.Start();
  r.Advance(16ms);
  r.Keys("x");
  r.Advance(16ms);
  EXPECT_NE(r.term.Output().find("keys=1"), std::string::npos);
  r.term.Push("q");  // the program ends: its reader will not wait for more
  ASSERT_TRUE(r.Wait().has_value());
  EXPECT_TRUE(ended->load());
  EXPECT_TRUE(r.seen->App<std::string>().empty());  // its result came after the end
}

TEST(Program, AtMostOneFramePerInterval) {
  ProgramRun r;
  r.Start();
  ASSERT_EQ(r.p->Frames(), 1);
  r.Keys("a");
  r.Keys("b");
  r.Keys("c");
  EXPECT_EQ(r.p->Frames(), 1);
  EXPECT_EQ(r.term.Output().find("keys=3"), std::string::npos);
  r.Advance(15ms);
  EXPECT_EQ(r.p->Frames(), 1);
  r.Advance(1ms);
  EXPECT_EQ(r.p->Frames(), 2);
  EXPECT_NE(r.term.Output().find("keys=3"), std::string::npos);
  // Idle longer than the interval: the next change is drawn at once.
  r.Advance(100ms);
  r.Keys("d");
  EXPECT_EQ(r.p->Frames(), 3);
}

TEST(Program, ResizeGivesWindowSizeAndFrame) {
  ProgramRun r;
  r.Start();
  r.Advance(16ms);
  r.term.ClearOutput();
  r.term.SetSize(100, 30, true);
  r.Sync();
  r.Advance(16ms);
  const auto sizes = r.seen->Runtime<WindowSizeMsg>();
  ASSERT_EQ(sizes.size(), 2u);
  EXPECT_EQ(sizes[1], (WindowSizeMsg{100, 30}));
  EXPECT_EQ(r.p->Frames(), 2);
  const std::string out = r.term.Output();
  EXPECT_NE(out.find("\x1b[2J"), std::string::npos);  // the new size starts from a clear screen
  EXPECT_NE(out.find("keys=0"), std::string::npos);
  EXPECT_NE(out.find("\x1b[30;1H"), std::string::npos);  // all 30 rows drawn
}

TEST(Program, MousePressMotionReleaseAndWheelArriveAtTheirCells) {
  ProgramRun r(Cmd{}, ProgramOptions{.MouseCellMotion = true});
  r.Start();
  r.Keys("\x1b[<0;5;3M\x1b[<32;6;3M\x1b[<0;6;3m\x1b[<65;2;9M\x1b[<20;1;1M");
  const auto got = r.seen->Runtime<MouseMsg>();
  const std::vector<MouseMsg> want = {
      {.X = 4, .Y = 2, .Action = MouseAction::Press, .Button = MouseButton::Left},
      {.X = 5, .Y = 2, .Action = MouseAction::Motion, .Button = MouseButton::Left},
      {.X = 5, .Y = 2, .Action = MouseAction::Release, .Button = MouseButton::Left},
      {.X = 1, .Y = 8, .Action = MouseAction::Press, .Button = MouseButton::WheelDown},
      {.X = 0, .Y = 0, .Shift = true, .Ctrl = true, .Action = MouseAction::Press, .Button = MouseButton::Left},
  };
  EXPECT_EQ(got, want);
  EXPECT_TRUE(r.seen->Runtime<KeyMsg>().empty());
}

TEST(Program, ScreenCommandsSwitchModesAndTheExitFollowsThem) {
  ProgramRun r(Sequence({EnterAltScreen(), DisableMouse(), EnableMouseCellMotion(), ClearScreen(),
                         Cmd([] { return std::string("done"); })}));
  r.Start();
  r.seen->WaitUntil([&] {
    return std::any_of(r.seen->msgs.begin(), r.seen->msgs.end(),
                       [](const Msg& m) { return m.App<std::string>() != nullptr; });
  });
  r.term.Push("q");  // the program ends: its reader will not wait for more
  ASSERT_TRUE(r.Wait().has_value());
  const std::string out = r.term.Output();
  const size_t alt = out.find(kEnterAltScreen);
  const size_t off = out.find(kMouseOff);
  const size_t on = out.find(kMouseCellMotionOn);
  ASSERT_NE(alt, std::string::npos);
  ASSERT_NE(off, std::string::npos);
  ASSERT_NE(on, std::string::npos);
  EXPECT_LT(alt, off);
  EXPECT_LT(off, on);
  EXPECT_TRUE(out.ends_with(restoreBytes(true, true)));
}

TEST(Program, MessagesCarryTheApplicationsValues) {
  Msg m = std::string("hi");
  ASSERT_NE(m.App<std::string>(), nullptr);
  EXPECT_EQ(*m.App<std::string>(), "hi");
  EXPECT_EQ(m.Get<KeyMsg>(), nullptr);
  Msg q = QuitMsg{};
  EXPECT_NE(q.Get<QuitMsg>(), nullptr);
  EXPECT_EQ(q.App<QuitMsg>(), nullptr);
  EXPECT_TRUE(Msg().Empty());
}

}  // namespace
}  // namespace talmo::tuiapp
