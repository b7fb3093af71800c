// The evidence tool server: a small HTTP server on the loopback interface that the supervisor
// offers its coding agents for one run. An agent learns the address and a bearer token from its
// prompt, lists the tools (GET /tools) and calls them (POST /tools/call) to submit its plan and
// artifacts, run shell commands, read the Git repository and work the local work graph. Every
// call is recorded as evidence through an ArtifactRecorder.
//
// Each connection is served on a task of its own, so calls run side by side; the recorder is only
// ever called by one of them at a time. Stop closes the listener, ends the commands still
// running and waits for their tasks.
//
// Peers are held to bounds: reading a request must end within RequestTimeout however slowly the
// bytes come, and at most MaxConnections are served at once. At the cap a new connection takes
// the place of a connection already answered that only drains what its peer still sends, else of
// the one, of those that have not yet sent a request head with the token (idle or trickling
// peers), that has sent the fewest bytes (the oldest of equals), so a flood of idle connections
// cannot push out a call whose head is on its way; a connection whose request is being read or
// answered is never let go. When every connection is being served, the new one is closed at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/loopback_server.h"
#include "base/sync.h"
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
  virtual base::Result<void> RecordArtifact(std::string_view name, std::string_view artifactClass,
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
  base::Result<void> RecordArtifact(std::string_view name, std::string_view artifactClass, std::string_view hash,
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
  // Connections served at once (see above).
  size_t MaxConnections = 64;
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
  // The connections being served now, within MaxConnections.
  size_t ServedConnections() const;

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

  // Answers the one request of an accepted connection.
  void serve(int fd);

  // The connection table of the cap. admit takes a new connection in (making room as described
  // above) and gives its number, or nullopt when it is to be closed; admitted marks it as having
  // shown the token (false when it was let go meanwhile); answered, as having sent its answer (it
  // only drains what the peer still sends); release takes it out.
  std::optional<uint64_t> admit(int fd, const std::atomic<size_t>* received);
  bool admitted(uint64_t conn);
  void answered(uint64_t conn);
  void release(uint64_t conn);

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

  struct Served {
    int fd = -1;
    // Sending its head; shown the token, its request read or answered; answered and draining.
    enum class Stage { kHead, kServing, kDraining } stage = Stage::kHead;
    const std::atomic<size_t>* received = nullptr;  // head bytes read so far, kept by the serving task
  };
  mutable std::mutex connMu_;
  std::map<uint64_t, Served> served_;  // by arrival, oldest first; an entry's fd is open while it is here
  uint64_t nextConn_ = 0;

  mutable std::mutex mu_;  // guards addr_ and listener_ during Start, Stop and Addr (kept after Stop)
  std::string addr_;
  std::unique_ptr<base::ConnectionServer> listener_;
};

std::unique_ptr<Server> New(ArtifactRecorder* recorder, std::string token, Options options = {});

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
