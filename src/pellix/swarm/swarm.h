// The sub-agent swarm: a registry of background sub-agents, each a child harness process working
// on one task in the session's directory. Every agent keeps, under {Root}/agents/{id}, its record
// ("meta.json"), its event log ("events.jsonl") and its chat session, so a later harness can
// reload it as a detached record and resume it.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "base/time.h"
#include "pellix/swarm/event_log.h"
#include "pellix/swarm/inbox.h"

namespace pellix::swarm {

using Status = std::string;
inline const Status kPending = "pending";
inline const Status kRunning = "running";
inline const Status kDone = "done";
inline const Status kFailed = "failed";
inline const Status kKilled = "killed";
inline const Status kDetached = "detached";

inline constexpr size_t kMaxTranscriptLines = 2000;
// The activity of a child waiting for input, and the head of one whose last prompt failed.
inline constexpr std::string_view kActivityIdle = "idle";
inline constexpr std::string_view kActivityFailedPrefix = "failed: ";

// Where a runner reports progress: the one-line activity and transcript lines.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Activity(const std::string& text) = 0;
  virtual void Transcript(const std::string& text) = 0;
};

// Runs one agent to its end; the returned error decides the final status.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual base::Result<void> Run(const base::Context& ctx, Sink& sink) = 0;
};

class Agent;
class Swarm;

// What a child process takes from the session that starts it, decided when it starts, so it goes
// where the session goes and asks as the session asks.
struct ChildInherit {
  std::string Provider, Model;         // given where the agent's own are empty
  std::vector<std::string> Flags;      // further harness flags (endpoint, approval mode)
  std::vector<std::string> Env;        // "NAME=value" entries; a credential goes here, never on argv
  std::vector<std::string> EnvUnset;   // names removed from the inherited environment first
};

struct Config {
  std::string Root;      // state root; each agent owns {Root}/agents/{id}
  std::string RepoRoot;  // working directory of every sub-agent
  // Makes the runner of one agent (the agent outlives it); default: a child harness process.
  std::function<std::unique_ptr<Runner>(Agent&)> NewRunner;
  std::function<base::SysTime()> Now;  // default: the system clock
  // Read by the default runner each time an agent is started; empty: nothing inherited.
  std::function<ChildInherit(const Agent&)> Inherit;
};

struct SpawnRequest {
  std::string Task, Model, Provider;
};

struct AgentSnapshot {
  std::string ID, Task, Dir;
  std::string Status;  // a Status value
  std::string Activity;
  base::ZonedTime Started;
  std::optional<base::ZonedTime> Finished;
  std::string Err;
  std::string Tail;  // last 6 transcript lines
  std::vector<std::string> Lines;
  std::string Model, Provider, InboxPath, EventLogPath, SessionPath;
};

// One sub-agent. The plain fields are set before the agent is shared and never change after;
// the rest is read through the locked accessors.
class Agent {
 public:
  using TurnEndFunc = std::function<void(int step, const std::string& err)>;

  std::string ID, Task, Dir;
  base::ZonedTime Started;
  std::string Model, Provider;
  std::string SessionID;  // the chat session active at spawn; empty: untagged
  bool Resuming = false;  // started again: the child continues its session without the task
  std::string InboxPath, EventLogPath, SessionPath;

  Agent();
  ~Agent();

  Status GetStatus() const;
  std::string Activity() const;
  std::vector<std::string> Transcript() const;
  std::optional<base::Error> Err() const;
  void Wait() const;
  Inbox* GetInbox() const { return inbox_.get(); }
  void SetOnTurnEnd(TurnEndFunc fn);
  // Called once, on a thread of its own, when the agent's run has ended (whatever its final
  // status); at once when it already has. Replaces an earlier one.
  using ExitFunc = std::function<void()>;
  void SetOnExit(ExitFunc fn);
  AgentSnapshot Snapshot() const;

  // Runs `OnTurnEnd` for one finished prompt turn on a thread of its own.
  void NotifyTurnEnd(int step, const std::string& err);

  // For runners and the registry.
  void setStatus(const Status& s);
  void setActivity(const std::string& text);
  // The run's own activity reports: ignored once the agent has been stopped, so a line the child
  // printed before it was killed does not hide "stopped".
  void reportActivity(const std::string& text);
  void appendTranscript(const std::string& text);
  Runner* GetRunner() const { return runner_.get(); }

 private:
  friend class Swarm;

  mutable std::mutex mu_;
  Status status_ = kPending;
  std::string activity_;
  std::vector<std::string> transcript_;
  std::optional<base::ZonedTime> finished_;
  std::optional<base::Error> lastErr_;
  TurnEndFunc onTurnEnd_;

  std::unique_ptr<Inbox> inbox_;
  base::Context ctx_;
  std::unique_ptr<Runner> runner_;
  // Fired when the run has ended.
  mutable std::mutex done_mu_;
  mutable std::condition_variable done_cv_;
  bool done_ = false;
  ExitFunc onExit_;  // guarded by done_mu_
  void fireDone();
  void runCallback(std::function<void()> fn);
  // Starts callback threads; set by the registry, which joins them. Without one, callbacks run
  // on the caller's thread.
  std::function<void(std::function<void()>)> go_;
};

// The registry. Lock order: the registry's lock before any agent's.
class Swarm {
 public:
  explicit Swarm(Config cfg);
  // Cancels the runs still going (their children are killed) and joins every thread it started:
  // no run outlives the registry that owns it. Stop sub-agents with StopAll before this to record
  // them as stopped; Reload in a later process finds them from their logs.
  ~Swarm();
  Swarm(const Swarm&) = delete;
  Swarm& operator=(const Swarm&) = delete;

  void SetActiveSession(const std::string& id);
  std::string ActiveSession() const;

  base::Result<std::shared_ptr<Agent>> SpawnReq(const base::Context& ctx, const SpawnRequest& req);
  base::Result<std::shared_ptr<Agent>> Spawn(const base::Context& ctx, const std::string& task);
  base::Result<void> SendInput(const std::string& id, const std::string& text);
  base::Result<void> SendUserTurn(const std::string& id, const std::string& text);
  std::vector<std::shared_ptr<Agent>> List() const;
  std::shared_ptr<Agent> Get(const std::string& id) const;
  base::Result<void> Stop(const std::string& id);
  void StopAll();
  base::Result<void> Remove(const std::string& id);
  std::vector<AgentSnapshot> SnapshotAll() const;

  // Brings agents found on disk back as detached records; returns how many and the errors of
  // the directories skipped.
  std::pair<int, std::vector<base::Error>> Reload();
  // Starts a stopped or detached agent again as a new child continuing its session.
  base::Result<std::shared_ptr<Agent>> Resume(const base::Context& ctx, const std::string& id);

  // {Root}/agents/{id}.
  std::string agentStateDir(const std::string& id) const;

 private:
  base::SysTime now() const { return cfg_.Now(); }
  std::shared_ptr<Agent> buildDetachedAgent(const struct agentMeta& meta);
  void startRun(std::shared_ptr<Agent> a);
  void run(Agent& a);
  void Go(std::function<void()> fn);
  base::Result<void> checkAgentPaths(const struct agentMeta& meta, const std::string& dir) const;

  Config cfg_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Agent>> agents_;
  std::vector<std::string> order_;
  std::string activeSession_;

  std::mutex threads_mu_;
  std::vector<std::jthread> threads_;
};

// Internal helpers, visible for tests.
std::string newAgentID(const std::string& task, base::SysTime t);
std::string taskSlug(const std::string& task);
std::string truncate(const std::string& text, size_t n);
// Ids are made of a-z, 0-9 and "-"; ids read from disk must be so too.
bool validAgentID(const std::string& id);
void replayEventsIntoAgent(Agent& a, const std::vector<Event>& events);

}  // namespace pellix::swarm
