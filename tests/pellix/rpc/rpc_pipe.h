// An RPC server driven through a pair of pipes, as an embedding program drives the harness: the
// test writes request lines into one pipe and reads the server's lines from the other.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/sync.h"
#include "pellix/rpc/line_reader.h"
#include "pellix/rpc/server.h"

namespace pellix::rpc::testing {

namespace base = talmo::base;
namespace json = talmo::base::json;

struct Pipe {
  base::Fd r, w;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      r = base::Fd(fds[0]);
      w = base::Fd(fds[1]);
    }
  }
};

// Writes all of `data` to `fd`; false once the reader has gone. A test's writer thread may
// outlive the reading side, so SIGPIPE stays blocked in the writing thread.
inline bool WriteAll(int fd, std::string_view data) {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads the lines a server wrote into `fd`.
class LineTap {
 public:
  explicit LineTap(int fd) : reader_(fd, "server output", 64 * 1024 * 1024) {}
  // The next line; "<eof>" when the output ended.
  std::string Line() {
    auto l = reader_.Next();
    if (!l) return "<error: " + l.error().Text() + ">";
    return *l ? **l : "<eof>";
  }
  json::Value Object() {
    auto v = json::Parse(Line());
    return v ? *v : json::Value(nullptr);
  }
  // Lines up to and including the first whose "type" is `type`.
  std::vector<std::string> Until(std::string_view type) {
    std::vector<std::string> out;
    for (;;) {
      std::string l = Line();
      out.push_back(l);
      if (l.starts_with("<")) return out;
      auto v = json::Parse(l);
      if (v && v->is_object() && v->value("type", "") == type) return out;
    }
  }

 private:
  LineReader reader_;
};

// A server on `agent` reading `in` and writing `out`, its read loop on a thread of its own.
class RunningServer {
 public:
  RunningServer(core::Agent& agent, std::string token = "", std::string provider = "anthropic",
                std::string model = "claude-sonnet-4-5")
      : tap(out.r.get()) {
    cli::Args args;
    args.CWD = "/work/project";
    server = std::make_unique<rpcServer>(base::Context::Background(), args, &agent, std::move(provider),
                                         std::move(model), out.w.get(), "1.2.3");
    loop = std::jthread([this, token] {
      result = server->run(in.r.get(), token);
      returned.Close();
    });
  }
  ~RunningServer() { CloseInput(); }

  void Send(std::string_view line) { WriteAll(in.w.get(), std::string(line) + "\n"); }
  // Ends the input and waits for the read loop's result.
  base::Result<void> CloseInput() {
    in.w.Reset();
    if (loop.joinable()) loop.join();
    return result;
  }

  Pipe in, out;
  LineTap tap;
  std::unique_ptr<rpcServer> server;
  base::Result<void> result;
  base::Channel<bool> returned{1};  // closed when the read loop has returned
  std::jthread loop;
};

}  // namespace pellix::rpc::testing
