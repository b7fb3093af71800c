/*
 * Runs one supervising thread per watch. Watch registers the agent's state in agents_ and starts
 * supervise, which reads standard output itself, leaves standard error to a second thread, and
 * asks for the exit code only after both have finished. Matching lines and non-zero exits both go
 * through handleIncident. The two locks are separate: mu_ guards agents_, tasksMu_ guards tasks_,
 * and no thread is joined while either is held.
 */
#include "watchtower/watchtower.h"

#include "watchtower/line_scanner.h"

namespace talmo::watchtower {

struct Watchtower::Watched {
  std::shared_ptr<runner::AgentProcess> proc;
  std::shared_ptr<RingBuffer> ring;
  base::Context ctx;  // the watch's own; cancelled when the watch ends
  Watched(std::shared_ptr<runner::AgentProcess> p, std::shared_ptr<RingBuffer> r, base::Context c)
      : proc(std::move(p)), ring(std::move(r)), ctx(std::move(c)) {}
  std::mutex incMu;
  std::optional<std::chrono::steady_clock::time_point> lastIncident;
};

void FileToVault(const incident::Incident& inc) {
  if (auto path = incident::WriteToVault(inc)) incident::OpenInObsidian(*path);
}

Watchtower::Watchtower(base::Channel<UILogLine>& ui, base::Channel<incident::Incident>& incidents,
                       base::Clock& clock, IncidentFiler filer)
    : ui_(ui), incidents_(incidents), clock_(clock), filer_(std::move(filer)), sigs_(DefaultSignatures()) {}

Watchtower::~Watchtower() {
  std::vector<Task> tasks;
  {
    std::lock_guard lk(tasksMu_);
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins
}

std::unique_ptr<Watchtower> New(base::Channel<UILogLine>& ui, base::Channel<incident::Incident>& incidents) {
  return std::make_unique<Watchtower>(ui, incidents);
}

std::shared_ptr<base::Channel<AgentResult>> Watchtower::Watch(const base::Context& ctx,
                                                              std::shared_ptr<runner::AgentProcess> proc) {
  auto w = std::make_shared<struct Watched>(proc, std::make_shared<RingBuffer>(kRingLines), base::Context::WithCancel(ctx));
  auto results = std::make_shared<base::Channel<AgentResult>>(1);
  {
    std::lock_guard lk(mu_);
    // A second watch of the same ID replaces the entry; the earlier watch's supervise then finds a
    // different pointer at its end and leaves the new entry alone.
    agents_[proc->ID] = w;
  }
  // Declared before the lock so that it is destroyed after it: the threads are joined with
  // tasksMu_ already released.
  std::vector<Task> finished;
  std::lock_guard lk(tasksMu_);
  // Tasks of watches that have ended are joined here, so a long-lived watchtower keeps none.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      finished.push_back(std::move(*it));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::jthread([this, w, results, done] {
                          supervise(w, results);
                          // Set after supervise has returned, so joining a task marked done waits
                          // only for its thread to exit.
                          done->store(true);
                        }),
                        done});
  return results;
}

std::shared_ptr<RingBuffer> Watchtower::Ring(const std::string& agentID) const {
  std::lock_guard lk(mu_);
  auto it = agents_.find(agentID);
  return it == agents_.end() ? nullptr : it->second->ring;
}

size_t Watchtower::WatchedCount() const {
  std::lock_guard lk(mu_);
  return agents_.size();
}

void Watchtower::supervise(std::shared_ptr<struct Watched> w, std::shared_ptr<base::Channel<AgentResult>> results) {
  runner::AgentProcess& p = *w->proc;
  AgentResult result{p.ID, 0, std::nullopt};
  {
    // Standard error: every line to the UI, waiting for room; never stored or matched.
    std::jthread errTask([&] {
      if (!p.Stderr) return;
      LineScanner in(*p.Stderr);
      std::string line;
      while (in.Next(&line)) {
        if (!ui_.Send(UILogLine{p.ID, line, true}, w->ctx)) return;
      }
    });
    if (p.Stdout) {
      LineScanner in(*p.Stdout);
      std::string line;
      while (in.Next(&line)) {
        if (w->ctx.Done()) break;
        // Stored before matching, so the snapshot taken for an incident already holds the line
        // that triggered it.
        w->ring->Push(line);
        auto [matched, name] = sigs_.Match(line);
        (void)ui_.TrySend(UILogLine{p.ID, line, matched});
        if (matched) handleIncident(*w, line, name, 0);
      }
    }
  }  // the standard-error task has ended
  if (p.WaitFn) {
    runner::WaitResult r = p.WaitFn();
    result.ExitCode = r.Code;
    result.Err = r.Err;
  }
  if (result.ExitCode != 0) {
    handleIncident(*w, std::string(incident::kExitTrigger), std::string(incident::kExitSignature), result.ExitCode);
  }
  (void)results->TrySend(std::move(result));

  w->ctx.Cancel();
  {
    std::lock_guard lk(mu_);
    if (auto it = agents_.find(p.ID); it != agents_.end() && it->second == w) agents_.erase(it);
  }
  // Closed last: a receiver that has the result may still find the ring, but one that has seen the
  // close finds this watch's entry gone.
  results->Close();
}

void Watchtower::handleIncident(struct Watched& w, const std::string& line, const std::string& signature,
                                int exitCode) {
  std::lock_guard lk(w.incMu);
  auto now = clock_.Monotonic();
  if (w.lastIncident && now - *w.lastIncident < kIncidentThrottle) return;
  // Set before filing, so an attempt whose write fails counts as well. After an incident at 10 s,
  // one at 12 s is dropped and one at 15 s is filed.
  w.lastIncident = now;
  incident::Incident inc =
      incident::New(w.proc->AgentName, w.proc->Type, w.ring->Snapshot(), line, signature, exitCode, clock_);
  // Runs before the queue takes inc by move, and on the supervising thread, so reading of standard
  // output waits for it.
  if (filer_) filer_(inc);
  (void)incidents_.TrySend(std::move(inc));
}

}  // namespace talmo::watchtower
