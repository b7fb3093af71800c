// The RPC server: reads one JSON request per line, answers each with one response line, and runs
// prompts and compactions on tasks of their own, one at a time, streaming the agent's events as
// further lines. One server serves one agent for the life of the process; the transcript lives
// only in memory.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/proc.h"
#include "base/sync.h"
#include "pellix/cli/args.h"
#include "pellix/core/agent.h"
#include "pellix/provider/message.h"

namespace pellix::rpc {

namespace base = talmo::base;
namespace json = talmo::base::json;

// The environment variable holding the handshake token; unset or empty: no handshake.
inline constexpr std::string_view kTokenEnv = talmo::base::proc::kRPCTokenEnv;

// True when `got` equals `want` byte for byte and in length. The time taken does not depend on
// where the texts first differ, so a peer cannot find the token one byte at a time.
bool tokenMatches(std::string_view got, std::string_view want);

// Message objects for "get_messages": role, content blocks, time; in transcript order.
json::Value messagesToJSON(const std::vector<provider::Message>& msgs);

// An image of a prompt request, its bytes decoded from Base64.
struct rpcImage {
  std::string mime_type;
  std::string data;
};

class rpcServer {
 public:
  // `agent` outlives the server; `out_fd` is where every line goes. The server applies its model
  // and reasoning level to the agent at the start of each prompt or compaction.
  rpcServer(base::Context ctx, cli::Args args, core::Agent* agent, std::string provider, std::string model,
            int out_fd, std::string version);
  // Joins every task; run() has normally waited for them already.
  ~rpcServer();
  rpcServer(const rpcServer&) = delete;
  rpcServer& operator=(const rpcServer&) = delete;

  // The read loop over `in_fd` until the end of input, a read error or a wrong token. `token` is
  // the handshake token (empty: none). Returns after every started task has finished.
  base::Result<void> run(int in_fd, std::string_view token);
  void dispatch(const std::string& type, const std::string& id, const std::string& line);

  // One output line (the object and "\n" written as one unit); the building blocks of responses.
  void write(const json::Value& obj);
  void writeResponse(const std::string& id, const std::string& command, const std::optional<json::Value>& data);
  void writeError(const std::string& id, const std::string& command, const std::string& message);

  json::Value snapshotState();

 private:
  void runPrompt(uint64_t ticket, const std::string& id, const std::string& message,
                 const std::vector<rpcImage>& images);
  void runCompact(uint64_t ticket, const std::string& id);
  // Starts `fn` on a task of its own, counted in flight until it returns; `fn` gets its turn
  // ticket.
  void startTask(std::function<void(uint64_t ticket)> fn);
  // Waits for the ticket's turn; the turn ends with finishTurn.
  void awaitTurn(uint64_t ticket);
  void finishTurn();
  void waitForTasks();
  // Takes the turn lock's side of a task: applies pending settings and registers the cancel
  // function of the returned context.
  base::Context beginTurn();
  void endTurn();
  void setCancel(std::optional<base::Context> c);
  std::optional<base::Context> takeCancel();
  json::Value helloData();

  base::Context ctx_;
  cli::Args args_;
  core::Agent* agent_;
  const std::string provider_;
  const int out_;
  const std::string version_;

  // Guards the output and the cancel slot.
  std::mutex writeMu_;
  std::optional<base::Context> activeCancel_;
  // One prompt or compaction at a time, in the order the requests arrived: each task draws a
  // ticket on the reader thread and takes its turn when the ticket is served.
  std::mutex turnMu_;
  std::condition_variable turnCv_;
  uint64_t nextTicket_ = 0;
  uint64_t serving_ = 0;
  // The model id and reasoning level as last set; a turn picks them up when it starts, so a
  // change during a turn never races with the turn reading them.
  std::mutex settingsMu_;
  std::string model_;
  std::string reasoning_;
  bool authed_ = false;

  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  int inFlight_ = 0;
  struct Task {
    std::jthread thread;
    std::shared_ptr<bool> finished;  // set under tasksMu_ when the task's function has returned
  };
  std::list<Task> tasks_;
};

}  // namespace pellix::rpc
