// The HTTP side of the tool server: routes, bearer check, body limit, start and stop.
#include "supervisor/evidence_server/server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "base/log.h"
#include "vuz_core/recorders.h"

namespace talmo::supervisor::evidence_server {

namespace json = base::json;

namespace {

constexpr std::string_view kBearer = "Bearer ";

void WriteJSON(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body + "\n", "application/json");
}

void WriteText(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

// The error body: {"detail": cause, "error": message}.
void writeError(httplib::Response& res, int status, std::string_view message, std::string_view cause) {
  json::Writer w;
  w.BeginObject().Member("detail", cause).Member("error", message).EndObject();
  WriteJSON(res, status, w.str());
}

// One thread per connection, so a long tool call holds up only its own caller. Finished threads
// are joined as new connections come; shutdown joins the rest.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  ~ThreadPerConnection() override { shutdown(); }
  void enqueue(std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    reap();
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back({std::thread([fn = std::move(fn), done] {
                        fn();
                        *done = true;
                      }),
                      done});
  }
  void shutdown() override {
    std::vector<Task> tasks;
    {
      std::lock_guard lk(mu_);
      tasks.swap(tasks_);
    }
    for (Task& t : tasks) {
      if (t.thread.joinable()) t.thread.join();
    }
  }
  void on_idle() override {
    std::lock_guard lk(mu_);
    reap();
  }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reap() {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (*it->done) {
        it->thread.join();
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::mutex mu_;
  std::vector<Task> tasks_;
};

}  // namespace

struct Server::Impl {
  httplib::Server http;
  std::atomic<bool> stopping{false};  // set before the listener is closed
  std::atomic<bool> finished{false};  // the accept loop has ended
};

Server::Server(ArtifactRecorder* recorder, std::string token, Options options)
    : recorder_(recorder),
      token_(std::move(token)),
      options_(std::move(options)),
      ctx_(base::Context::WithCancel(base::Context::Background())) {}

Server::~Server() { (void)Stop(); }

std::unique_ptr<Server> New(ArtifactRecorder* recorder, std::string token, Options options) {
  return std::make_unique<Server>(recorder, std::move(token), std::move(options));
}

bool Server::authenticate(std::string_view authorization) const {
  if (token_.empty() || authorization.size() <= kBearer.size() || !authorization.starts_with(kBearer)) return false;
  return base::crypto::ConstantTimeEqual(authorization.substr(kBearer.size()), token_);
}

std::vector<ToolDef> Server::ToolDefs() const {
  std::string execDescription =
      "Run a shell command (sh -c) in the supervisor's directory. A short static deny-list of command prefixes "
      "is checked first; it catches obvious mistakes and is not a security boundary";
  if (options_.Policy.Engine != nullptr) {
    execDescription += ". Then the policy engine decides; when it cannot be reached the command is refused";
  }
  return {
      {"submit_artifact", "Submit a content-addressed artifact reference to the active session's evidence log",
       {"name", "class", "hash", "size"}},
      {"submit_plan", "Submit the agent's plan text as a plan-class event", {"plan"}},
      {"exec", execDescription, {"command"}},
      {"git_read",
       "Read-only git: log, show, diff, status, blame, rev-parse, ls-files, ls-tree, cat-file, and listing "
       "branches and tags",
       {"subcommand", "args"}},
      {"bd_ready", "List claimable beads, optionally filtered by type", {"types"}},
      {"bd_show", "Show one bead", {"id"}},
      {"bd_create", "Create a bead in the local work graph", {"title", "description", "type"}},
      {"bd_claim", "Atomically claim one bead for this supervisor run", {"id"}},
      {"bd_close", "Close one completed bead", {"id"}},
  };
}

base::Result<std::string> Server::Start() {
  std::lock_guard lk(mu_);
  if (impl_) return base::Fail(base::Error("evidence server listen: already started", base::ErrorKind::kInvalid));
  auto impl = std::make_unique<Impl>();
  httplib::Server& http = impl->http;
  // The library's default shares the port (SO_REUSEPORT) with any later listener of the same user.
  http.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  // Socket time limits apply to each read and write, not to the whole exchange: a tool that runs
  // longer than the write limit still has its answer delivered.
  http.set_read_timeout(options_.ReadTimeout);
  http.set_write_timeout(options_.WriteTimeout);
  // One request per connection: a body cut short by the limit cannot be read as a next request,
  // and stopping never waits on idle peers.
  http.set_keep_alive_max_count(1);
  http.new_task_queue = [] { return new ThreadPerConnection(); };
  http.set_payload_max_length(options_.MaxBodyBytes);

  // Authentication and the method check run before the body is read.
  http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    using R = httplib::Server::HandlerResponse;
    if (req.path == "/health") {
      WriteJSON(res, 200, R"({"status":"ok"})");
      return R::Handled;
    }
    if (req.path != "/tools" && req.path != "/tools/call") return R::Unhandled;
    if (!authenticate(req.get_header_value("Authorization"))) {
      WriteText(res, 401, "unauthorized");
      return R::Handled;
    }
    if (req.path == "/tools") {
      json::Writer w;
      w.BeginObject().Key("tools").BeginArray();
      for (const ToolDef& d : ToolDefs()) json::to_json(w, d);
      w.EndArray().EndObject();
      WriteJSON(res, 200, w.str());
      return R::Handled;
    }
    if (req.method != "POST") {
      WriteText(res, 405, "method not allowed");
      return R::Handled;
    }
    return R::Unhandled;
  });
  http.Post("/tools/call", [this](const httplib::Request& req, httplib::Response& res) {
    auto call = DecodeCallToolRequest(req.body);
    if (!call) {
      writeError(res, 400, "parse request", call.error().Text());
      return;
    }
    WriteJSON(res, 200, json::ToJSON(executeTool(*call)));
  });
  const size_t maxBody = options_.MaxBodyBytes;
  http.set_error_handler(httplib::Server::HandlerWithResponse([maxBody](const httplib::Request&,
                                                                         httplib::Response& res) {
    using R = httplib::Server::HandlerResponse;
    if (res.status == 413) {
      writeError(res, 413, "request body too large",
                 "request body exceeds " + std::to_string(maxBody) + " bytes");
      return R::Handled;
    }
    if (res.status == 404 && res.body.empty()) {
      WriteText(res, 404, "404 page not found");
      return R::Handled;
    }
    return R::Unhandled;
  }));

  errno = 0;
  const int port = http.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    const int err = errno;
    if (err != 0) return base::Fail(base::Wrap("evidence server listen", base::ErrnoError("listen tcp 127.0.0.1:0", err)));
    return base::Fail(base::Error("evidence server listen: listen tcp 127.0.0.1:0: cannot bind", base::ErrorKind::kIO));
  }
  addr_ = "127.0.0.1:" + std::to_string(port);
  Impl* raw = impl.get();
  impl_ = std::move(impl);
  thread_ = std::thread([this, raw] {
    const bool ok = raw->http.listen_after_bind();
    if (!ok && !raw->stopping) base::log::Default().Error("[evidence-server] serve error: accept loop failed");
    raw->finished = true;
  });
  // stop() only takes effect once the accept loop runs, so wait for it (or for its end).
  while (!raw->http.is_running() && !raw->finished) std::this_thread::yield();
  return addr_;
}

base::Result<void> Server::Stop() {
  std::thread thread;
  Impl* impl = nullptr;
  {
    std::lock_guard lk(mu_);
    if (!impl_ || impl_->stopping) return {};
    impl_->stopping = true;
    impl = impl_.get();
    thread = std::move(thread_);
  }
  // Commands still running are ended, so their tasks finish and can be joined.
  ctx_.Cancel();
  impl->http.stop();
  if (thread.joinable()) thread.join();
  return {};
}

std::string Server::Addr() const {
  std::lock_guard lk(mu_);
  return addr_;
}

}  // namespace talmo::supervisor::evidence_server
