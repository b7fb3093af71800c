// The output watchtower: follows running agents. For each watched agent it reads standard output
// and standard error line by line, keeps the last output lines in a ring, matches output lines
// against the failure signatures, reports every line to the caller's UI queue, files an incident
// (a note in the notes vault, opened in the notes app, then offered to the caller's incident queue)
// when a signature matches or the agent ends with a non-zero code, at most one per agent every
// kIncidentThrottle, and delivers the agent's result.
#pragma once

#include <atomic>
#include <chrono>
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
#include "incident/incident.h"
#include "runner/agent.h"
#include "watchtower/ring_buffer.h"
#include "watchtower/signatures.h"

namespace talmo::watchtower {

struct UILogLine {
  std::string AgentID;
  std::string Line;
  bool IsError = false;  // a standard-error line, or an output line that matched a signature
};

struct AgentResult {
  std::string AgentID;
  int ExitCode = 0;
  std::optional<base::Error> Err;  // the wait's error
};

inline constexpr size_t kRingLines = 500;
inline constexpr std::chrono::seconds kIncidentThrottle{5};

// How an incident is recorded before it is offered to the incident queue. The default writes the
// note into the vault and, when that worked, opens it in the notes app.
using IncidentFiler = std::function<void(const incident::Incident&)>;
void FileToVault(const incident::Incident& inc);

class Watchtower {
 public:
  // The caller owns both queues and keeps reading the UI queue while agents are watched:
  // standard-error lines wait for room (output lines and incidents are dropped when full).
  Watchtower(base::Channel<UILogLine>& ui, base::Channel<incident::Incident>& incidents,
             base::Clock& clock = base::RealClock(), IncidentFiler filer = FileToVault);
  // Waits for every supervision task: the watched agents must have ended (or their streams closed).
  ~Watchtower();
  Watchtower(const Watchtower&) = delete;
  Watchtower& operator=(const Watchtower&) = delete;

  // Starts following `proc`; the returned queue gets exactly one result when the agent has
  // ended and is then closed. When `ctx` ends, reading standard output stops at the next line.
  std::shared_ptr<base::Channel<AgentResult>> Watch(const base::Context& ctx,
                                                    std::shared_ptr<runner::AgentProcess> proc);

  // The ring of a watched agent (null once its watch has ended), for callers that take snapshots.
  std::shared_ptr<RingBuffer> Ring(const std::string& agentID) const;
  size_t WatchedCount() const;

 private:
  struct Watched;
  void supervise(std::shared_ptr<Watched> w, std::shared_ptr<base::Channel<AgentResult>> results);
  void handleIncident(Watched& w, const std::string& line, const std::string& signature, int exitCode);

  base::Channel<UILogLine>& ui_;
  base::Channel<incident::Incident>& incidents_;
  base::Clock& clock_;
  IncidentFiler filer_;
  SignatureSet sigs_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Watched>> agents_;

  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasksMu_;
  std::vector<Task> tasks_;
};

// A watchtower with the real clock, filing incidents into the vault.
std::unique_ptr<Watchtower> New(base::Channel<UILogLine>& ui, base::Channel<incident::Incident>& incidents);

}  // namespace talmo::watchtower
