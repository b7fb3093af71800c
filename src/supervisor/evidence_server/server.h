// The evidence tool server: a small HTTP server on the loopback interface that the supervisor
// offers its coding agents for one run. An agent learns the address and a bearer token from its
// prompt, lists the tools (GET /tools) and calls them (POST /tools/call) to submit its plan and
// artifacts, run shell commands, read the Git repository and work the local work graph. Every
// call is recorded as evidence through an ArtifactRecorder.
//
// A connection holds no task of its own until its request head is in: one loop polls the
// connections waiting for their heads (and those draining after their answer) and closes each at
// its own deadline, so idle or trickling peers cost a descriptor and a small buffer, not a thread,
// and never push out a caller. A request whose head is in is served on a task of its own, at most
// MaxConnections at once; one that finds every task busy waits its turn. The recorder is only
// ever called by one task at a time. Stop closes the listener, ends the commands still running
// and waits for every task.
//
// Peers are held to bounds: reading a request, head and body, must end within RequestTimeout
// however slowly the bytes come (time spent waiting for a free task not counted), and at most
// MaxWaiting connections are held without a task; past that, new connections wait in the
// system's queue of the listening socket until one goes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/sync.h"
#include "base/task_set.h"
#include "base/time.h"
#include "supervisor/evidence_server/records.h"

namespace talmo::policyguard {
class Client;
}
namespace talmo::vuz_core {
class EvidenceServerRecorder;
}

namespace talmo::supervisor::evidence_server {

// Where the server's calls are recorded (the session workspace's EvidenceServerRecorder).
class ArtifactRecorder {
 public:
  virtual ~ArtifactRecorder() = default;
  // True when the artifact now stands in the session's artifact list, which the commit takes in.
  virtual base::Result<bool> RecordArtifact(std::string_view name, std::string_view artifactClass,
                                            std::string_view hash, int64_t size) = 0;
  virtual base::Result<void> RecordDecision(std::string_view id, std::string_view timestamp,
                                            std::string_view eventType, std::string_view action,
                                            std::string_view input, std::string_view reason,
                                            std::string_view approver, bool allowed,
                                            std::string_view resources) = 0;
  virtual base::Result<void> RecordEvent(std::string_view eventType, std::string_view payload) = 0;
};

// The session workspace's recorder as an ArtifactRecorder (kept by reference).
class WorkspaceRecorder : public ArtifactRecorder {
 public:
  explicit WorkspaceRecorder(const vuz_core::EvidenceServerRecorder& rec) : rec_(rec) {}
  base::Result<bool> RecordArtifact(std::string_view name, std::string_view artifactClass, std::string_view hash,
                                    int64_t size) override;
  base::Result<void> RecordDecision(std::string_view id, std::string_view timestamp, std::string_view eventType,
                                    std::string_view action, std::string_view input, std::string_view reason,
                                    std::string_view approver, bool allowed, std::string_view resources) override;
  base::Result<void> RecordEvent(std::string_view eventType, std::string_view payload) override;

 private:
  const vuz_core::EvidenceServerRecorder& rec_;
};

// The policy engine exec asks after the static deny-list. The engine's verdict is final; when it
// cannot be asked the command is refused, whatever the client's own fail-open setting.
struct ExecPolicy {
  const policyguard::Client* Engine = nullptr;  // none: exec is not forwarded
  std::string PolicyID;
  std::string NodeID;
};

struct Options {
  // Per-operation socket time limits; a tool that runs longer still gets its answer delivered.
  std::chrono::milliseconds ReadTimeout{10000};
  std::chrono::milliseconds WriteTimeout{10000};
  // Reading one request, head and body, must end within this; then the connection is closed.
  std::chrono::milliseconds RequestTimeout{10000};
  // Reading and dropping what a peer still sends after its answer (a refused body) ends after this.
  std::chrono::milliseconds DrainTimeout{1000};
  // Requests served at once, each on a task of its own (see above).
  size_t MaxConnections = 64;
  // Connections held without a task: waiting for their heads or a free task, or draining.
  size_t MaxWaiting = 512;
  // Larger /tools/call bodies are answered 413.
  size_t MaxBodyBytes = size_t{4} << 20;
  ExecPolicy Policy;
  base::Clock* Clock = nullptr;  // the call times; none: the real clock
};

class Server {
 public:
  Server(ArtifactRecorder* recorder, std::string token, Options options = {});
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on 127.0.0.1 with a port the system picks and starts serving; returns the address
  // ("127.0.0.1:<port>"). Fails with "evidence server listen: %w". Once only.
  base::Result<std::string> Start();
  // Closes the listener at once (no draining), ends the commands still running and waits for the
  // serving tasks. Does nothing when never started or already stopped.
  base::Result<void> Stop();
  std::string Addr() const;
  const std::string& Token() const { return token_; }
  // The requests being served on a task now, within MaxConnections.
  size_t ServedConnections() const;
  // The connections held without a task now (waiting for a head or a task, or draining).
  size_t WaitingConnections() const;

  // Hands the event to the recorder (none: nothing happens), in turn with the tools' own records.
  base::Result<void> RecordEvent(std::string_view eventType, std::string_view payload);

  // The tool list, new on every call.
  std::vector<ToolDef> ToolDefs() const;

  // The bearer check of an "Authorization" header value: "Bearer " and the token, compared in
  // constant time. An empty token authenticates nobody.
  bool authenticate(std::string_view authorization) const;

  // Runs one tool call (the work of POST /tools/call after the body is read).
  CallToolResponse executeTool(const CallToolRequest& req);

 private:

  // Recorder calls, one at a time; errors are the caller's to ignore or return.
  base::Result<void> recordEvent(std::string_view eventType, std::string_view payload);
  base::Result<void> recordDecision(std::string_view id, std::string_view timestamp, std::string_view eventType,
                                    std::string_view action, std::string_view input, std::string_view reason,
                                    bool allowed);

  // A connection whose head is in (or passed kMaxHeadBytes): its socket, what was read, where its
  // head ends (npos: too large), and what is left of the request's deadline.
  struct Request {
    base::Fd fd;
    std::string buf;
    size_t headEnd = std::string::npos;
    std::chrono::steady_clock::duration left{};
  };

  // The loop of the connections without a task (see above); runs until Stop.
  void poll();
  // Hands a request to a task, or queues it when MaxConnections are busy.
  void dispatch(Request req);
  // A task: serves its request, then those queued, until none is left.
  void work(Request req);
  // Answers one request; the connection goes back to the loop to drain.
  void serve(Request req);
  // Takes a connection back from a task to drain what its peer still sends, and wakes the loop.
  void drain(base::Fd fd);
  void wake();

  CallToolResponse execTool(const CallToolRequest& req, const std::string& callTime, const std::string& eventID);
  CallToolResponse gitReadTool(const CallToolRequest& req, const std::string& callTime, const std::string& eventID);
  CallToolResponse submitPlan(const CallToolRequest& req, const std::string& callTime, const std::string& eventID);
  CallToolResponse submitArtifact(const CallToolRequest& req, const std::string& callTime,
                                  const std::string& eventID);
  CallToolResponse executeBeadsTool(const CallToolRequest& req, const std::string& callTime,
                                    const std::string& eventID);

  ArtifactRecorder* recorder_;
  const std::string token_;
  const Options options_;
  base::Context ctx_;  // cancelled by Stop: ends running commands
  std::mutex recordMu_;

  mutable std::mutex connMu_;  // guards what follows up to `tasks_`
  bool stopping_ = false;
  size_t busy_ = 0;                // tasks serving
  std::deque<Request> queued_;     // heads in, waiting for a task
  std::set<int> serving_;          // sockets tasks hold, shut down by Stop
  std::vector<base::Fd> returned_;  // answered, for the loop to drain
  size_t waiting_ = 0;             // connections the loop holds
  base::TaskSet tasks_;

  mutable std::mutex mu_;  // guards addr_, listener_ and loop_ during Start, Stop and Addr (kept after Stop)
  std::string addr_;
  base::Fd listener_;
  base::Fd wakeRead_, wakeWrite_;  // wakes the loop
  std::thread loop_;
  bool started_ = false;
};

std::unique_ptr<Server> New(ArtifactRecorder* recorder, std::string token, Options options = {});

// What one call may put into the session's evidence. Every tool's recorded text is held to a
// bound well below the request body's, so one client cannot fill a session's event log (and the
// memory of whoever loads it) with a few calls; past it the call fails before anything runs or is
// recorded, with the texts below.
// A plan (submit_plan): "plan text too large: N bytes (at most 262144 are recorded)".
inline constexpr size_t kMaxPlanBytes = size_t{256} << 10;
// An exec command, a git_read command text, a work-graph tool's arguments (their compact JSON):
// "command too large: ...", "git_read command too large: ...", "arguments too large: ...".
inline constexpr size_t kMaxCommandBytes = size_t{256} << 10;
// An artifact's class and hash (its name is held to a file name's 255 bytes):
// "artifact class and hash are limited to 1024 bytes each".
inline constexpr size_t kMaxArtifactFieldBytes = 1024;
// Artifacts submitted to one session (each submission is a line of its list and an entry of the
// bundle in memory): "artifact list full: session S holds 10000 submitted artifacts, the most one
// session records; ...".
inline constexpr int64_t kMaxSubmittedArtifacts = 10000;
// Any one event payload the server records (a work-graph tool's result included): larger ones
// are refused ("event payload too large: ...") and the call fails.
inline constexpr size_t kMaxRecordedPayloadBytes = size_t{1} << 20;

// A command's outcome: exit code (-1 when it could not be run or waited for, or was ended) and its
// two output streams, each held to kOutputLimit bytes plus the cut marker.
struct CommandOutput {
  int ExitCode = -1;
  std::string Stdout;
  std::string Stderr;
};

// `sh -c <command>` in our directory and environment, input from the null device.
CommandOutput runShellCommand(const base::Context& ctx, std::string_view command);
// `git <subcommand> <args...>` without a shell, in our directory, as a read (base::git).
CommandOutput runGitRead(const base::Context& ctx, std::string_view subcommand, const std::vector<std::string>& args);

}  // namespace talmo::supervisor::evidence_server
