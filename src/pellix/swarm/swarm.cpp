/*
 * Keeps the registry of sub-agents and carries them from spawn to removal. SpawnReq claims a state
 * directory, registers the agent and starts a thread in which run drives its runner; the runner
 * reports back through a sink, and fireDone then wakes waiters and runs the exit callback. Reload
 * rebuilds agents from their records and event logs as detached ones, and Resume replaces a
 * finished or detached agent with a fresh one on the same files. The swarm's mu_ guards the
 * registry and active session, an agent's mu_ its visible state, and done_mu_ its completion;
 * callbacks run with these locks released.
 */
#include "pellix/swarm/swarm.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/fs.h"
#include "base/text.h"
#include "pellix/swarm/meta.h"
#include "pellix/swarm/runner.h"

namespace pellix::swarm {

namespace stdfs = std::filesystem;

namespace {

// Text that is all whitespace gives "", which is how SpawnReq comes to reject a blank task.
std::string Trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

base::ZonedTime Zoned(base::SysTime t) { return base::ZonedTime{t, base::LocalOffsetSeconds(t)}; }

// Passes a runner's reports to its agent. Activity goes through reportActivity, not setActivity,
// so that late output cannot overwrite the state of a stopped agent.
class agentSink : public Sink {
 public:
  explicit agentSink(Agent& a) : a_(a) {}
  void Activity(const std::string& text) override { a_.reportActivity(text); }
  void Transcript(const std::string& text) override { a_.appendTranscript(text); }

 private:
  Agent& a_;
};

// `path` lies strictly inside `dir` (both compared in their cleaned forms).
bool Inside(const std::string& path, const std::string& dir) {
  const std::string p = base::fs::CleanPath(path), d = base::fs::CleanPath(dir);
  // The separator test keeps out siblings that share a prefix: with dir "/r/a", the path "/r/ab/x"
  // starts with it but has 'b' at index 4. The size test rules out the directory itself.
  return p.size() > d.size() + 1 && p.starts_with(d) && p[d.size()] == '/';
}

// Detached counts as terminal because no run of this process stands behind such an agent, so Stop
// has nothing to cancel.
bool Terminal(const Status& s) { return s == kDone || s == kFailed || s == kKilled || s == kDetached; }

}  // namespace

// ---- Agent ----------------------------------------------------------------------------------

Agent::Agent() : ctx_(base::Context::Background()) {}
Agent::~Agent() = default;

// This and the getters below return copies made under the lock, so callers can use them while the
// run goes on changing the originals.
Status Agent::GetStatus() const {
  std::lock_guard lk(mu_);
  return status_;
}
std::string Agent::Activity() const {
  std::lock_guard lk(mu_);
  return activity_;
}
std::vector<std::string> Agent::Transcript() const {
  std::lock_guard lk(mu_);
  return transcript_;
}
std::optional<base::Error> Agent::Err() const {
  std::lock_guard lk(mu_);
  return lastErr_;
}
void Agent::Wait() const {
  std::unique_lock lk(done_mu_);
  // The flag is tested as well as the signal, so a call made after the end returns at once instead
  // of waiting for a wakeup that has already passed.
  done_cv_.wait(lk, [&] { return done_; });
}
void Agent::fireDone() {
  ExitFunc fn;
  {
    std::lock_guard lk(done_mu_);
    done_ = true;
    done_cv_.notify_all();
    // Moved out under the lock and called after it is released: the callback runs at most once,
    // and may itself call Wait or SetOnExit without deadlock. The reset is needed because a
    // moved-from function has no specified content.
    fn = std::move(onExit_);
    onExit_ = nullptr;
  }
  if (fn) runCallback(std::move(fn));
}
void Agent::SetOnExit(ExitFunc fn) {
  {
    std::lock_guard lk(done_mu_);
    // Tested under the lock that fireDone takes, so a callback is either stored before the end and
    // run there, or finds done_ set and is run below; none falls between. Before the end, a second
    // call replaces the first.
    if (!done_) {
      onExit_ = std::move(fn);
      return;
    }
  }
  if (fn) runCallback(std::move(fn));
}
void Agent::runCallback(std::function<void()> fn) {
  // With go_ set, the callback gets a swarm thread of its own, so a slow one does not hold up the
  // child's output. A detached agent has no go_, and its callback runs on the caller's thread.
  if (go_) {
    go_(std::move(fn));
  } else {
    fn();
  }
}
void Agent::SetOnTurnEnd(TurnEndFunc fn) {
  std::lock_guard lk(mu_);
  onTurnEnd_ = std::move(fn);
}
void Agent::setStatus(const Status& s) {
  std::lock_guard lk(mu_);
  status_ = s;
}
void Agent::setActivity(const std::string& text) {
  std::lock_guard lk(mu_);
  activity_ = Trim(text);
}
void Agent::reportActivity(const std::string& text) {
  std::lock_guard lk(mu_);
  // Output can still arrive between Stop and the child's end; without this test it would replace
  // "stopped" with something like "thinking".
  if (status_ == kKilled) return;
  activity_ = Trim(text);
}
void Agent::appendTranscript(const std::string& text) {
  // Trailing line feeds are dropped so they add no empty lines, while blank lines inside the text
  // are kept: "a\n\nb\n" adds "a", "" and "b".
  std::string_view t = text;
  while (!t.empty() && t.back() == '\n') t.remove_suffix(1);
  if (t.empty()) return;
  std::lock_guard lk(mu_);
  size_t start = 0;
  for (;;) {
    size_t nl = t.find('\n', start);
    transcript_.emplace_back(t.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // Trimmed after the whole text is in, so the limit can be passed briefly under the lock but is
  // not seen by readers. The oldest lines go first.
  if (transcript_.size() > kMaxTranscriptLines) {
    transcript_.erase(transcript_.begin(),
                      transcript_.begin() + static_cast<std::ptrdiff_t>(transcript_.size() - kMaxTranscriptLines));
  }
}

void Agent::NotifyTurnEnd(int step, const std::string& err) {
  TurnEndFunc fn;
  {
    std::lock_guard lk(mu_);
    // Copied, not moved as in fireDone, because a turn can end many times in one run.
    fn = onTurnEnd_;
  }
  if (!fn) return;
  runCallback([fn, step, err] { fn(step, err); });
}

AgentSnapshot Agent::Snapshot() const {
  // One lock over the whole copy keeps status, activity and transcript consistent with one
  // another.
  std::lock_guard lk(mu_);
  AgentSnapshot s;
  s.ID = ID;
  s.Task = Task;
  s.Dir = Dir;
  s.Status = status_;
  s.Activity = activity_;
  s.Started = Started;
  s.Finished = finished_;
  s.Err = lastErr_ ? lastErr_->Text() : "";
  size_t from = transcript_.size() > 6 ? transcript_.size() - 6 : 0;
  for (size_t i = from; i < transcript_.size(); ++i) {
    if (i > from) s.Tail += "\n";
    s.Tail += transcript_[i];
  }
  s.Lines = transcript_;
  s.Model = Model;
  s.Provider = Provider;
  s.InboxPath = InboxPath;
  s.EventLogPath = EventLogPath;
  s.SessionPath = SessionPath;
  return s;
}

// ---- helpers --------------------------------------------------------------------------------

std::string taskSlug(const std::string& task) {
  // Lowercases ASCII letters and turns a run of other characters into one dash: "Fix the Bug #12!"
  // becomes "fix-the-bug-12-", and the final trim removes the last dash. The result uses only
  // characters that validAgentID accepts.
  std::string slug;
  bool dash = false;
  for (char c : task) {
    char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9')) {
      slug.push_back(l);
      dash = false;
    } else if (!slug.empty() && !dash) {
      slug.push_back('-');
      dash = true;
    }
    // Stops at 24 characters, which leaves room for the number and counter added later within
    // validAgentID's limit of 128.
    if (slug.size() >= 24) break;
  }
  size_t b = slug.find_first_not_of('-');
  // Reached when the task has no ASCII letter or digit, so the id still gets a readable first
  // part.
  if (b == std::string::npos) return "agent";
  size_t e = slug.find_last_not_of('-');
  return slug.substr(b, e - b + 1);
}

std::string newAgentID(const std::string& task, base::SysTime t) {
  // Takes the last six digits of the clock count without padding: "Fix bug" at count 1234567890
  // gives "fix-bug-567890". Ids can therefore repeat, and SpawnReq has to deal with collisions.
  return taskSlug(task) + "-" + std::to_string(t.time_since_epoch().count() % 1000000);
}

std::string truncate(const std::string& text, size_t n) {
  if (text.size() <= n) return text;
  // The dots count towards n, so a limit of 60 keeps 57 bytes and adds three. At 3 or less there
  // is room for dots alone.
  if (n > 3) return text.substr(0, n - 3) + "...";
  return std::string(n, '.');
}

bool validAgentID(const std::string& id) {
  if (id.empty() || id.size() > 128) return false;
  // Neither '/' nor '.' is accepted, so a valid id is a single path component and cannot be "..".
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

void replayEventsIntoAgent(Agent& a, const std::vector<Event>& events) {
  // Events are applied in log order, so where a log holds several "agent_stopped" records, the
  // last one decides the status and activity.
  bool stopped = false;
  for (const auto& e : events) {
    const std::string& t = e.Type;
    if (t == "error") {
      if (auto m = textField(e.Data, "message"); m && !m->empty()) a.appendTranscript("error: " + *m);
    } else if (t == "stderr") {
      if (auto m = textField(e.Data, "text"); m && !m->empty()) a.appendTranscript("stderr: " + *m);
    } else if (t == "stdout") {
      if (auto m = textField(e.Data, "text"); m && !m->empty()) a.appendTranscript(*m);
    } else if (t == "user_message") {
      for (const auto& text : messageTextBlocks(e.Data)) a.appendTranscript("user: " + text);
    } else if (t == "assistant_message") {
      for (const auto& text : messageTextBlocks(e.Data)) a.appendTranscript(text);
    } else if (t == "agent_stopped") {
      stopped = true;
      const std::string reason = textField(e.Data, "reason").value_or("");
      // An unknown or missing reason keeps these defaults and reads as done.
      Status status = kDone;
      std::string activity = "stopped (offline)";
      if (reason == "exit") {
        auto code = e.Data.find("code");
        // A missing or non-numeric code stays 0 and counts as success; a code of 2 gives kFailed
        // and "exit 2 (offline)".
        int c = 0;
        if (code != e.Data.end() && code->second.is_number()) c = clampToInt(code->second.get<double>());
        if (c != 0) {
          status = kFailed;
          activity = "exit " + std::to_string(c) + " (offline)";
        } else {
          activity = "done (offline)";
        }
      } else if (reason == "shutdown") {
        activity = "shutdown (offline)";
      } else if (reason == "cancelled") {
        status = kKilled;
        activity = "cancelled (offline)";
      }
      a.setStatus(status);
      a.setActivity(activity);
    }
  }
  // With no stop record the status stays detached. The hint to resume is given only if the log
  // left something to show.
  if (!stopped && a.Activity() == "detached" && !a.Transcript().empty()) {
    a.setActivity("detached (resume to continue)");
  }
}

// ---- Swarm ----------------------------------------------------------------------------------

Swarm::Swarm(Config cfg) : cfg_(std::move(cfg)) {
  if (!cfg_.NewRunner) {
    // The lambda owns a copy of the Inherit function but calls it for each new agent, so an agent
    // gets the settings in force when it is created.
    cfg_.NewRunner = [inherit = cfg_.Inherit](Agent& a) -> std::unique_ptr<Runner> {
      auto r = std::make_unique<execRunner>(a);
      if (inherit) r->Inherit = inherit(a);
      return r;
    };
  }
  if (!cfg_.Now) cfg_.Now = [] { return base::Now(); };
}

Swarm::~Swarm() {
  {
    std::lock_guard lk(mu_);
    // Cancelled first, since the joins below would otherwise wait for children that nobody has
    // told to stop.
    for (auto& [id, a] : agents_) a->ctx_.Cancel();
  }
  // Repeated until no threads are left, because a run that is ending can start another one for its
  // exit callback. The list is swapped out and joined without the lock, which that Go call needs.
  for (;;) {
    std::vector<std::jthread> ts;
    {
      std::lock_guard lk(threads_mu_);
      ts.swap(threads_);
    }
    if (ts.empty()) break;
    for (auto& t : ts) t.join();
  }
}

void Swarm::Go(std::function<void()> fn) {
  // Threads are kept rather than detached, so the destructor can wait for them while the swarm
  // they refer to still exists.
  std::lock_guard lk(threads_mu_);
  threads_.emplace_back(std::move(fn));
}

std::string Swarm::agentStateDir(const std::string& id) const {
  // Joined unchecked: an absolute id would replace the root. Code that deletes a directory or
  // accepts a stored record tests the id with validAgentID first.
  return (stdfs::path(cfg_.Root) / "agents" / id).string();
}

void Swarm::SetActiveSession(const std::string& id) {
  std::lock_guard lk(mu_);
  // Agents spawned from now on carry this id; those already registered keep theirs, which
  // SnapshotAll compares with it.
  activeSession_ = id;
}
std::string Swarm::ActiveSession() const {
  std::lock_guard lk(mu_);
  return activeSession_;
}

base::Result<std::shared_ptr<Agent>> Swarm::Spawn(const base::Context& ctx, const std::string& task) {
  return SpawnReq(ctx, SpawnRequest{task, "", ""});
}

base::Result<std::shared_ptr<Agent>> Swarm::SpawnReq(const base::Context& ctx, const SpawnRequest& req) {
  const std::string task = Trim(req.Task);
  if (task.empty()) return base::Fail("swarm: empty task", base::ErrorKind::kInvalid);

  const stdfs::path agents_dir = stdfs::path(cfg_.Root) / "agents";
  // The parent has to exist first, because the mkdir in the loop creates a single level.
  if (auto r = base::fs::MkdirAll(agents_dir, 0700); !r) return base::Fail(base::Wrap("swarm state dir", r.error()));
  // The id rests on the clock's nanoseconds; on a collision (with a registered agent or a
  // directory left on disk) a fresh reading is taken, then a counter, and the directory is made
  // exclusively so two spawns never share one.
  std::string id, prev;
  for (int attempt = 0;; ++attempt) {
    if (attempt >= 1000) {
      return base::Fail(base::Wrap("swarm state dir", base::Error("no free agent id", base::ErrorKind::kExists)));
    }
    id = newAgentID(task, now());
    // With a clock stuck at one value the tries are "fix-bug-567890", then "fix-bug-567890-2"
    // since it equals prev, then "fix-bug-567890-3". From the third try on the counter is added in
    // any case.
    if (id == prev || attempt > 1) id += "-" + std::to_string(attempt + 1);
    prev = id;
    {
      std::lock_guard lk(mu_);
      if (agents_.contains(id)) continue;
    }
    const std::string dir = agentStateDir(id);
    // A plain mkdir fails when the directory exists, so success means this call made it and owns
    // the id. That holds against other processes too, which the registry test above cannot see.
    if (::mkdir(dir.c_str(), 0700) == 0) break;
    if (errno == EEXIST) continue;
    return base::Fail(base::Wrap("swarm state dir", base::ErrnoError("mkdir " + dir, errno)));
  }
  const std::string dir = agentStateDir(id);
  auto inbox = inboxSocketPath(cfg_.Root, id);
  // The directory made above is taken away again, so a failed spawn leaves no empty one behind.
  if (!inbox) {
    ::rmdir(dir.c_str());
    return base::Fail(base::Wrap("swarm inbox path", inbox.error()));
  }

  auto a = std::make_shared<Agent>();
  a->ID = id;
  a->Task = task;
  a->Dir = cfg_.RepoRoot;
  a->SessionID = ActiveSession();
  a->Started = Zoned(now());
  a->Model = Trim(req.Model);
  a->Provider = Trim(req.Provider);
  a->InboxPath = *inbox;
  a->EventLogPath = (stdfs::path(dir) / "events.jsonl").string();
  a->SessionPath = (stdfs::path(dir) / "session.json").string();
  a->inbox_ = std::make_unique<Inbox>(a->InboxPath);
  // Set without the agent's lock, as no other thread can reach the agent until it is registered
  // below.
  a->status_ = kPending;
  a->activity_ = "queued";
  a->ctx_ = base::Context::WithCancel(ctx);
  a->go_ = [this](std::function<void()> fn) { Go(std::move(fn)); };
  // Built after the fields are filled in, because the factory receives the agent and may read
  // them.
  a->runner_ = cfg_.NewRunner(*a);
  {
    std::lock_guard lk(mu_);
    agents_[id] = a;
    order_.push_back(id);
  }
  (void)writeAgentMeta(dir, *a);
  // Started last, so that the agent can be found by id and its record has been attempted before
  // the run begins. A failed record write does not fail the spawn.
  startRun(a);
  return a;
}

void Swarm::startRun(std::shared_ptr<Agent> a) {
  // The captured pointer keeps the agent alive for the whole run, even if the registry drops it
  // meanwhile.
  Go([this, a] { run(*a); });
}

void Swarm::run(Agent& a) {
  a.setStatus(kRunning);
  a.setActivity("starting");
  agentSink sink(a);
  // An agent without a runner counts as having finished well.
  base::Result<void> r = a.runner_ ? a.runner_->Run(a.ctx_, sink) : base::Result<void>{};
  {
    std::lock_guard lk(a.mu_);
    a.finished_ = Zoned(now());
    // Stop has already recorded the outcome in this case, so the runner's result, often an error
    // caused by the cancellation, is not allowed to replace it.
    if (a.status_ != kKilled) {
      if (!r) {
        const base::Error& err = r.error();
        // A deadline error counts as cancelled only when the agent's own context has ended; a
        // timeout from anywhere else is a failure.
        if (err.Is(base::ErrorKind::kCanceled) || (a.ctx_.Done() && err.Is(base::ErrorKind::kDeadline))) {
          a.status_ = kKilled;
          a.activity_ = "cancelled";
        } else {
          a.status_ = kFailed;
          a.activity_ = "error: " + truncate(err.Text(), 120);
          a.lastErr_ = err;
        }
      } else {
        a.status_ = kDone;
        a.activity_ = "done";
      }
    }
  }
  // Called after the final status is set and the lock released, so whoever wakes from Wait sees
  // how the run ended.
  a.fireDone();
}

std::vector<std::shared_ptr<Agent>> Swarm::List() const {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<Agent>> out;
  // Walks order_ to give agents in the order they were registered; the shared pointers stay valid
  // after the lock is gone.
  for (const auto& id : order_) {
    if (auto it = agents_.find(id); it != agents_.end()) out.push_back(it->second);
  }
  return out;
}

std::shared_ptr<Agent> Swarm::Get(const std::string& id) const {
  std::lock_guard lk(mu_);
  // An exact match wins, so "fix-bug-1" is found even beside "fix-bug-1-2". Otherwise a prefix
  // will do if it fits one agent; with two matches the result is null, as for none.
  if (auto it = agents_.find(id); it != agents_.end()) return it->second;
  std::shared_ptr<Agent> found;
  for (const auto& [key, a] : agents_) {
    if (!key.starts_with(id)) continue;
    if (found) return nullptr;
    found = a;
  }
  return found;
}

base::Result<void> Swarm::SendInput(const std::string& id, const std::string& text) {
  auto a = Get(id);
  if (!a) return base::Fail("no such agent " + base::text::Quote(id), base::ErrorKind::kNotFound);
  if (!a->inbox_) return base::Fail("agent " + id + " has no inbox");
  return a->inbox_->SendInput(text);
}

base::Result<void> Swarm::SendUserTurn(const std::string& id, const std::string& text) {
  return SendInput(id, "user " + text);
}

base::Result<void> Swarm::Stop(const std::string& id) {
  auto a = Get(id);
  if (!a) return base::Fail("no such agent " + base::text::Quote(id), base::ErrorKind::kNotFound);
  {
    std::lock_guard lk(a->mu_);
    // Stopping an agent that has already ended succeeds and changes nothing.
    if (Terminal(a->status_)) return {};
    a->status_ = kKilled;
    a->activity_ = "stopped";
  }
  // The status is set before this, so that run and reportActivity already see kKilled when the
  // child goes down. Stop does not wait for that; Wait does.
  a->ctx_.Cancel();
  if (a->inbox_) (void)a->inbox_->Close();
  return {};
}

void Swarm::StopAll() {
  // Works on the copy from List, since Stop takes the registry lock itself through Get.
  for (const auto& a : List()) (void)Stop(a->ID);
}

base::Result<void> Swarm::Remove(const std::string& id) {
  auto a = Get(id);
  if (!a) return base::Fail("no such agent " + base::text::Quote(id), base::ErrorKind::kNotFound);
  const Status st = a->GetStatus();
  if (st == kRunning || st == kPending) return base::Fail("agent " + a->ID + " still " + st);
  // Only a well-formed id names a directory of its own inside the agents directory.
  const std::string dir = agentStateDir(a->ID);
  if (validAgentID(a->ID) && Inside(dir, (stdfs::path(cfg_.Root) / "agents").string())) {
    // The error code keeps a failed delete from throwing, and the agent is unregistered either
    // way.
    std::error_code ec;
    stdfs::remove_all(dir, ec);
  }
  std::lock_guard lk(mu_);
  // Erased by the agent's full ID, because the id passed in may be just a prefix.
  agents_.erase(a->ID);
  if (auto it = std::find(order_.begin(), order_.end(), a->ID); it != order_.end()) order_.erase(it);
  return {};
}

std::vector<AgentSnapshot> Swarm::SnapshotAll() const {
  auto agents = List();
  const std::string active = ActiveSession();
  std::vector<AgentSnapshot> out;
  for (const auto& a : agents) {
    // An agent is hidden only if both session ids are set and differ; one without a session shows
    // up in all of them.
    if (!a->SessionID.empty() && !active.empty() && a->SessionID != active) continue;
    out.push_back(a->Snapshot());
  }
  // Stable, so agents with equal start times keep their registration order.
  std::stable_sort(out.begin(), out.end(),
                   [](const AgentSnapshot& x, const AgentSnapshot& y) { return x.Started.time < y.Started.time; });
  return out;
}

// ---- reload and resume ------------------------------------------------------------------------

base::Result<void> Swarm::checkAgentPaths(const agentMeta& m, const std::string& dirName) const {
  // A record names its own directory and only files inside it (or its socket in this root's
  // private socket directory): the paths are later written, listened on and deleted.
  if (!validAgentID(m.ID) || m.ID != dirName) {
    return base::Fail("swarm meta " + agentStateDir(dirName) + ": id " + base::text::Quote(m.ID) +
                          " does not match its directory",
                      base::ErrorKind::kInvalid);
  }
  const std::string dir = agentStateDir(m.ID);
  auto bad = [&](const std::string& what) {
    return base::Fail("swarm meta " + dir + ": " + what + " outside the agent directory",
                      base::ErrorKind::kInvalid);
  };
  // An empty path passes, here and below, as it names no file.
  if (!m.EventLogPath.empty() && !Inside(m.EventLogPath, dir)) return bad("event_log_path");
  if (!m.SessionPath.empty() && !Inside(m.SessionPath, dir)) return bad("session_path");
  if (!m.InboxPath.empty() && !Inside(m.InboxPath, dir)) {
    stdfs::path p(base::fs::CleanPath(m.InboxPath));
    const bool own_socket_dir = p.parent_path().filename() == "pellix-swarm-" + shortHash(cfg_.Root) &&
                                p.extension() == ".sock" && p.is_absolute();
    if (!own_socket_dir) return bad("inbox_path");
  }
  return {};
}

std::shared_ptr<Agent> Swarm::buildDetachedAgent(const agentMeta& m) {
  auto a = std::make_shared<Agent>();
  a->ID = m.ID;
  a->Task = m.Task;
  a->Started = m.Started.value_or(base::ZonedTime{});
  a->Model = m.Model;
  a->Provider = m.Provider;
  a->InboxPath = m.InboxPath;
  a->EventLogPath = m.EventLogPath;
  a->SessionPath = m.SessionPath;
  a->SessionID = m.SessionID;
  // The current repository root takes precedence over the recorded directory, which serves only
  // when no root is configured.
  a->Dir = cfg_.RepoRoot.empty() ? m.Dir : cfg_.RepoRoot;
  a->inbox_ = std::make_unique<Inbox>(m.InboxPath);
  a->status_ = kDetached;
  a->activity_ = "detached";
  // No run here will call fireDone for this agent, so without this Wait, and with it Resume, would
  // block forever.
  a->done_ = true;
  if (!m.EventLogPath.empty()) {
    // Replayed after the detached state is set, because a stop record in the log has to override
    // it. If the log cannot be read, the agent is still listed, without a transcript.
    if (auto events = ReadEventLog(m.EventLogPath)) replayEventsIntoAgent(*a, *events);
  }
  return a;
}

std::pair<int, std::vector<base::Error>> Swarm::Reload() {
  const stdfs::path agents_dir = stdfs::path(cfg_.Root) / "agents";
  std::error_code ec;
  stdfs::directory_iterator it(agents_dir, ec);
  if (ec) {
    // A missing directory means no agents yet, not a failure.
    if (ec == std::errc::no_such_file_or_directory) return {0, {}};
    return {0, {base::Wrap("swarm reload", base::ErrnoError("open " + agents_dir.string(), ec.value()))}};
  }
  std::vector<std::string> names;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    // A link to a directory elsewhere is not an agent directory of this root.
    if (it->symlink_status(sec).type() == stdfs::file_type::directory) names.push_back(it->path().filename().string());
  }
  // Directory order is unspecified; sorting makes the registration order the same from one reload
  // to the next.
  std::sort(names.begin(), names.end());

  int added = 0;
  std::vector<base::Error> errs;
  for (const auto& name : names) {
    const std::string dir = (agents_dir / name).string();
    auto meta = readAgentMeta(dir);
    if (!meta) {
      // A directory without a record is passed over silently; other read errors are collected, and
      // the loop goes on so one bad record does not hide the rest.
      if (!meta.error().Is(base::ErrorKind::kNotFound)) errs.push_back(meta.error());
      continue;
    }
    if (auto ok = checkAgentPaths(*meta, name); !ok) {
      errs.push_back(ok.error());
      continue;
    }
    // Held from the test to the insert, so an id cannot be registered twice. Agents already known
    // are left alone, which makes a repeated Reload harmless to running ones. Replay takes the
    // agent's lock inside this one, so the opposite order must be avoided.
    std::lock_guard lk(mu_);
    if (agents_.contains(meta->ID)) continue;
    agents_[meta->ID] = buildDetachedAgent(*meta);
    order_.push_back(meta->ID);
    ++added;
  }
  return {added, errs};
}

base::Result<std::shared_ptr<Agent>> Swarm::Resume(const base::Context& ctx, const std::string& id) {
  auto old = Get(id);
  if (!old) return base::Fail("swarm: no such agent " + base::text::Quote(id), base::ErrorKind::kNotFound);
  const Status st = old->GetStatus();
  if (st == kRunning || st == kPending) {
    return base::Fail("swarm: agent " + old->ID + " is still " + st + "; stop it first");
  }
  old->Wait();  // a stopped run of this process ends (its child is killed) before a new one starts
  // A child left running by an earlier harness still serves its inbox; a second child on the
  // same session and socket would take the socket over and interleave the log.
  if (!old->InboxPath.empty()) {
    if (auto conn = dialUnix(old->InboxPath, std::chrono::milliseconds(0))) {
      return base::Fail("swarm: agent " + old->ID + " is still running; stop it first");
    }
  }
  // A new object is built instead of reusing the old one, whose done flag and context are spent.
  // Whoever still holds the old pointer keeps seeing the finished run.
  auto a = std::make_shared<Agent>();
  a->ID = old->ID;
  a->Task = old->Task;
  a->Dir = old->Dir;
  a->Started = old->Started;
  a->Model = old->Model;
  a->Provider = old->Provider;
  a->InboxPath = old->InboxPath;
  a->EventLogPath = old->EventLogPath;
  a->SessionPath = old->SessionPath;
  a->Resuming = true;
  a->inbox_ = std::make_unique<Inbox>(a->InboxPath);
  a->status_ = kPending;
  a->activity_ = "resuming";
  // The earlier transcript is carried over so the view continues from it; appendTranscript splits
  // the joined text into lines again.
  auto lines = old->Transcript();
  if (!lines.empty()) {
    std::string joined;
    for (size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + lines[i];
    a->appendTranscript(joined);
  }
  a->ctx_ = base::Context::WithCancel(ctx);
  a->go_ = [this](std::function<void()> fn) { Go(std::move(fn)); };
  a->runner_ = cfg_.NewRunner(*a);
  {
    std::lock_guard lk(mu_);
    agents_[a->ID] = a;
    // The agent keeps its place in the list; the id is added again only if it was removed in the
    // meantime.
    if (std::find(order_.begin(), order_.end(), a->ID) == order_.end()) order_.push_back(a->ID);
  }
  if (validAgentID(a->ID)) (void)writeAgentMeta(agentStateDir(a->ID), *a);
  startRun(a);
  return a;
}

}  // namespace pellix::swarm
