// Agent slot launch and the tasks of a running agent: the reader and waiter of a local agent's
// terminal, and the line, incident and result relays of a container or remote agent.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/text.h"
#include "pellix/tui/shell_output.h"
#include "pellixguard/evaluator.h"
#include "ptydetect/screen.h"
#include "pty/session.h"
#include "registry/records.h"
#include "runner/local_runner.h"
#include "ui/screens/shell.h"
#include "ui/screens/slots.h"
#include "vteterm/terminal.h"

namespace talmo::screens {

namespace {

// The reader's end, which the waiter awaits before it reports the exit; `expired` ends the
// waiter's bounded drain.
struct drainState {
  std::mutex mu;
  std::condition_variable cv;
  bool readerDone = false, expired = false;
  void set(bool drainState::*flag) {
    std::lock_guard lk(mu);
    this->*flag = true;
    cv.notify_all();
  }
};

// Counts relays that have finished.
struct relayCount {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  void done() {
    std::lock_guard lk(mu);
    ++n;
    cv.notify_all();
  }
  void wait(int want) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return n >= want; });
  }
};

// The queues a watchtower reports into must outlive it: all three live as long as a relay runs.
struct remoteWatch {
  base::Channel<watchtower::UILogLine> lines{128};
  base::Channel<incident::Incident> incidents{16};
  std::unique_ptr<watchtower::Watchtower> tower;
};

// How long a launch waits for an agent still running in its slot: one left by a shell that was
// killed ends within about 2 s, when its keeper sees the shell gone.
constexpr auto kSlotLockWait = std::chrono::seconds(5);
constexpr auto kSlotLockPoll = std::chrono::milliseconds(100);

// The lock of one slot's agent in one working tree, in the user's data directory. The agent's
// keeper holds it while the agent runs, so a shell started again after this one was killed does
// not start a second agent in the slot beside the first. The file names the holder's pid. Fails
// only while another agent holds it; a lock that cannot be set up at all (no home directory) is
// no lock, and `problem` says why.
base::Result<base::Fd> lockAgentSlot(const std::string& cwd, int64_t ws, int64_t slot, const base::Context& ctx,
                                     std::string& problem) {
  auto data = base::fs::UserDataDir();
  if (!data) {
    problem = data.error().Text();
    return base::Fd();
  }
  const std::filesystem::path dir = *data / "talmo" / "agent-slots";
  auto abs = base::fs::AbsPath(cwd.empty() ? "." : cwd);
  if (auto made = base::fs::EnsurePrivateDir(dir); !made || !abs) {
    problem = !made ? made.error().Text() : abs.error().Text();
    return base::Fd();
  }
  const base::crypto::Sha256Digest sum = base::crypto::Sha256Sum(*abs);
  const std::filesystem::path path =
      dir / fmt::format("{}-{}-{}.lock", base::encoding::HexEncode(std::span<const uint8_t>(sum.data(), 16)), ws, slot);
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    problem = base::ErrnoError("open " + path.string(), errno).Text();
    return base::Fd();
  }
  base::Fd fd(raw);
  const auto until = std::chrono::steady_clock::now() + kSlotLockWait;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      problem = base::ErrnoError("lock " + path.string(), errno).Text();
      return base::Fd();
    }
    if (std::chrono::steady_clock::now() >= until || ctx.WaitFor(kSlotLockPoll)) {
      char buf[32] = {};
      const ssize_t n = ::pread(fd.get(), buf, sizeof buf - 1, 0);
      const std::string holder(base::text::TrimSpace(std::string_view(buf, n > 0 ? static_cast<size_t>(n) : 0)));
      return base::Fail(fmt::format("an agent started earlier in this slot is still running{}; end it, then start "
                                    "the agent again",
                                    holder.empty() ? "" : " (pid " + holder + ")"));
    }
  }
  return fd;
}

// Notes the agent's pid in its slot lock, for the message a second start shows.
void noteSlotHolder(int fd, int pid) {
  const std::string text = std::to_string(pid) + "\n";
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, text.data(), text.size(), 0);
}

}  // namespace

void startLocalAgentTasks(base::TaskGroup& tasks, std::shared_ptr<EventQueue> q, base::Context life,
                          std::shared_ptr<pty::TerminalSession> sess, std::shared_ptr<runner::AgentProcess> proc,
                          pellix::tui::LoopClock* clk, int64_t ws, int64_t slot, uint64_t launch) {
  auto drain = std::make_shared<drainState>();
  tasks.Go([q, life, sess, drain, ws, slot, launch] {
    std::optional<std::chrono::steady_clock::time_point> busy;
    for (;;) {
      std::string buf(4096, '\0');
      auto n = sess->Read(buf);
      if (!n) {
        (void)q->Send(agentTermReadErrMsg{ws, slot, n.error(), launch}, life);
        break;
      }
      if (*n == 0) break;
      buf.resize(*n);
      // The slot's screen is looked at for a prompt only once the agent pauses after a write.
      const auto now = std::chrono::steady_clock::now();
      if (!busy) busy = now;
      const bool settled = now - *busy >= ptydetect::kDrawBusy || !sess->MoreWithin(ptydetect::kDrawQuiet);
      if (settled) busy.reset();
      if (!q->Send(agentTermDataMsg{ws, slot, std::move(buf), launch, settled}, life)) break;
    }
    drain->set(&drainState::readerDone);
  });
  tasks.Go([q, life, sess, proc, drain, clk, ws, slot, launch] {
    const pty::WaitResult wr = proc->WaitFn ? proc->WaitFn() : sess->Wait();
    // A grandchild may keep the terminal open after the agent ended: drain for a bounded time,
    // then close it so the reader ends and the exit is reported.
    const uint64_t timer = clk->AfterFunc(kPTYDrainAfterExit, [drain] { drain->set(&drainState::expired); });
    const uint64_t onDone = life.OnDone([drain] { drain->set(&drainState::expired); });
    bool drained = false;
    {
      std::unique_lock lk(drain->mu);
      drain->cv.wait(lk, [&] { return drain->readerDone || drain->expired; });
      drained = drain->readerDone;
    }
    life.RemoveCallback(onDone);
    clk->Stop(timer);
    if (!drained) {
      (void)sess->Close();
      std::unique_lock lk(drain->mu);
      drain->cv.wait(lk, [&] { return drain->readerDone; });
    }
    (void)q->Send(agentTermExitMsg{ws, slot, wr.Code, wr.Err, launch}, life);
  });
}


void startAgentRelays(base::TaskGroup& tasks, std::shared_ptr<EventQueue> q, base::Context life,
                      base::Context agentCtx, std::shared_ptr<runner::AgentProcess> proc,
                      watchtower::IncidentFiler filer, int64_t ws, int64_t slot, uint64_t launch,
                      std::function<void()> relaysDrained) {
  auto rw = std::make_shared<remoteWatch>();
  rw->tower = std::make_unique<watchtower::Watchtower>(rw->lines, rw->incidents, base::RealClock(), std::move(filer));
  auto results = rw->tower->Watch(agentCtx, std::move(proc));
  auto drained = std::make_shared<relayCount>();
  // Lines and incidents are dropped when the shell's queue is full; the result waits for room.
  tasks.Go([rw, q, drained] {
    while (auto l = rw->lines.Receive()) (void)q->TrySend(bruxLogMsg{std::move(*l)});
    drained->done();
  });
  tasks.Go([rw, q, drained] {
    while (auto i = rw->incidents.Receive()) {
      (void)q->TrySend(bruxIncidentMsg{std::make_shared<incident::Incident>(std::move(*i))});
    }
    drained->done();
  });
  tasks.Go([rw, q, life, results, drained, ws, slot, launch, relaysDrained = std::move(relaysDrained)] {
    auto r = results->Receive(life);
    // The watch has ended, so every line and incident is queued: the result comes after them.
    rw->lines.Close();
    rw->incidents.Close();
    drained->wait(2);
    if (relaysDrained) relaysDrained();
    if (r) (void)q->Send(bruxResultMsg{ws, slot, std::move(*r), launch}, life);
  });
}

ptySessionPtr BruxShellModel::ptySessionForLaunch(int64_t workspace, int64_t slot, uint64_t launch) {
  auto s = ptySessionAtWorkspace(workspace, slot);
  if (!s || (launch != 0 && s->launchID != launch)) return nullptr;
  return s;
}

void BruxShellModel::applyFinishedLaunches() {
  if (!launches || !launches->any) return;
  std::vector<launchBoard::outcome> done;
  {
    std::lock_guard lk(launches->mu);
    done.swap(launches->done);
    launches->any = false;
    for (const auto& o : done) launches->inFlight.erase(o.slot.get());
  }
  for (auto& o : done) {
    auto& s = *o.slot;
    if (s.launchID != o.launch) {
      // The slot was cleaned up or rebound while the agent started: end that agent.
      if (o.proc) {
        auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(1));
        (void)runner::Kill(o.proc.get(), ctx);
      }
      if (o.session) (void)o.session->Close();
      continue;
    }
    for (auto& l : o.log) logBuf.push_back(std::move(l));
    for (auto& l : o.transcript) s.messages.push_back(std::move(l));
    if (o.failed) {
      s.status = "IDLE";
      continue;
    }
    s.session = o.session;
    s.proc = o.proc;
    s.lastPTYResizeAt = loopClock().Now();
    appendPTYChat(o.workspace, s.index, "pty_launch", "system",
                  base::json::Value{{"agent", s.agentName}, {"pid", o.proc->PID}, {"kind", o.proc->Type}});
  }
}

tuiapp::Cmd BruxShellModel::startPTYAgentForSlot(int64_t slotIndex, const std::string& text) {
  const int64_t ws = activeSession;
  auto slot = ptySessionAtWorkspace(ws, slotIndex);
  const auto words = base::text::Fields(text);
  if (!slot || words.empty()) return nullptr;
  const std::string name(words[0]);
  if (!launches) launches = std::make_shared<launchBoard>();
  const auto launched = [ws, slotIndex](uint64_t launch) {
    return tuiapp::Cmd([=] { return ptyAgentLaunchedMsg{ws, slotIndex, launch}; });
  };
  const auto settle = [&] {
    slot->status = "IDLE";
    if (ws == activeSession && slotIndex == selectedSession) syncActivePTYFields();
    return launched(slot->launchID);
  };
  {
    std::lock_guard lk(launches->mu);
    // One agent per slot: a launch still starting counts as a live process.
    if (launches->inFlight.contains(slot.get())) return nullptr;
  }
  if (slot->session || (slot->proc && !slot->proc->Session)) return nullptr;

  const registry::AgentRecord* rec = nullptr;
  for (const auto& a : agents) {
    if (a.Name == name) {
      rec = &a;
      break;
    }
  }
  if (rec == nullptr) {
    logBuf.push_back(fmt::format("[PTY] slot={} agent {} not found in registry", slotIndex, base::text::Quote(name)));
    slot->messages.push_back(fmt::format("[ERROR] Agent {} not found in registry", base::text::Quote(name)));
    if (!agents.empty()) {
      std::string names;
      for (const auto& a : agents) names += (names.empty() ? "" : ", ") + a.Name;
      slot->messages.push_back("Available agents: " + names);
    } else {
      slot->messages.push_back("[ERROR] No agents loaded. Check --registry-file or TALMO_AGENT_REGISTRY.");
    }
    return settle();
  }
  auto made = runner::ForType(rec->Type);
  if (!made) {
    slot->messages.push_back("[ERROR] " + made.error().Text());
    return settle();
  }
  std::shared_ptr<runner::Runner> agentRunner = std::move(*made);

  // Under the model's lifetime, so the shell's end also ends its agents.
  auto ctx = base::Context::WithCancel(lifetime);
  slot->cancel = [ctx] { ctx.Cancel(); };
  slot->agentName = rec->Name;
  slot->status = "RUNNING: " + rec->Name;
  slot->scroll = 0;
  slot->promptShown = false;
  slot->adapter = std::shared_ptr<ptydetect::Adapter>(ptydetect::AdapterFor(rec->Name));
  slot->pellixEvaluator.reset();
  if (auto* policy = ensurePellixPolicy()) {
    slot->pellixEvaluator = std::make_shared<pellixguard::Evaluator>();
    slot->pellixEvaluator->Policy = policy;
    // A rule file that failed to load, or is not as the shell saved it, denies every prompt; the
    // user is told why, once.
    if (policy->LoadError() && !pellixPolicyErrorShown) {
      pellixPolicyErrorShown = true;
      logBuf.push_back("[pellix] local guard rules failed to load; every prompt they guard is denied: " +
                       pellix::tui::normalizeBashOutputLine(policy->LoadError()->Text()));
    }
  }
  runner::AgentConfig cfg = registry::RunnerConfig(*rec);
  if (base::text::TrimSpace(cfg.CWD).empty()) cfg.CWD = sessionCWDAt(ws);

  const uint64_t launch = ++nextLaunchID;
  slot->launchID = launch;
  {
    std::lock_guard lk(launches->mu);
    launches->inFlight[slot.get()] = launch;
  }

  auto* local = dynamic_cast<runner::LocalRunner*>(agentRunner.get());
  int cols = 0, rows = 0;
  if (local != nullptr) {
    auto [c, r] = ptySlotSize(slotIndex);
    cols = static_cast<int>(std::max<int64_t>(c, 1));
    rows = static_cast<int>(std::max<int64_t>(r, 1));
    if (slot->term) {
      slot->term->Resize(cols, rows);
    } else {
      slot->term = std::shared_ptr<vteterm::VirtualTerminal>(vteterm::NewVirtualTerminal(cols, rows));
    }
    logBuf.push_back(fmt::format("[PTY] slot={} spawning {} size={}x{}", slotIndex, rec->Name, cols, rows));
  }
  if (ws == activeSession && slotIndex == selectedSession) syncActivePTYFields();

  return [=, board = launches, q = events, life = lifetime, tasks = slotTasks, clk = &loopClock(),
          filer = incidentFiler, agentName = rec->Name]() -> tuiapp::Msg {
    launchBoard::outcome o{slot, ws, launch};
    const auto fail = [&](const base::Error& err, bool logged) {
      ctx.Cancel();
      if (logged) o.log.push_back(fmt::format("[PTY] slot={} spawn {} failed: {}", slotIndex, agentName, err.Text()));
      o.transcript.push_back("[ERROR] " + err.Text());
      o.failed = true;
      board->post(std::move(o));
      return ptyAgentLaunchedMsg{ws, slotIndex, launch};
    };
    if (local != nullptr) {
      // Held by the agent's keeper from here on; this copy closes when the launch returns.
      std::string lockProblem;
      auto slotLock = lockAgentSlot(cfg.CWD, ws, slotIndex, ctx, lockProblem);
      if (!slotLock) return fail(slotLock.error(), true);
      if (!lockProblem.empty()) o.log.push_back(fmt::format("[PTY] slot={} no slot lock: {}", slotIndex, lockProblem));
      auto started = local->StartPTY(ctx, cfg, cols, rows, slotLock->get());
      if (!started) return fail(started.error(), true);
      if (slotLock->get() >= 0) noteSlotHolder(slotLock->get(), started->first->PID);
      o.proc = started->first;
      o.session = started->second;
      if (auto res = o.session->Resize(cols, rows); !res) {
        o.log.push_back(fmt::format("[PTY] slot={} initial resize error: {}", slotIndex, res.error().Text()));
      }
    } else {
      auto started = agentRunner->Start(ctx, cfg);
      if (!started) return fail(started.error(), false);
      o.proc = *started;
    }
    o.log.push_back(fmt::format("[PTY] slot={} started {} pid={} type={}", slotIndex, agentName, o.proc->PID,
                                o.proc->Type));
    o.transcript.push_back(fmt::format("[STARTED] Agent {} ({}) - PTY mode", base::text::Quote(agentName), o.proc->Type));
    auto sess = o.session;
    auto proc = o.proc;
    // Posted before the tasks start, so the UI task holds the session before any of their messages.
    board->post(std::move(o));
    if (sess) {
      startLocalAgentTasks(*tasks, q, life, sess, proc, clk, ws, slotIndex, launch);
    } else {
      startAgentRelays(*tasks, q, life, ctx, proc, filer, ws, slotIndex, launch, nullptr);
    }
    return ptyAgentLaunchedMsg{ws, slotIndex, launch};
  };
}

}  // namespace talmo::screens
