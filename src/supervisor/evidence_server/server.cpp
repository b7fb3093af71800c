// The HTTP side of the tool server: routes, bearer check, body limit, start and stop. One request
// per connection, each connection on a thread of its own.
#include "supervisor/evidence_server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "supervisor/evidence_server/http_wire.h"
#include "vuz_core/recorders.h"

namespace talmo::supervisor::evidence_server {

namespace json = base::json;

namespace {

constexpr std::string_view kBearer = "Bearer ";
constexpr const char* kJSON = "application/json";
constexpr const char* kText = "text/plain; charset=utf-8";

struct Reply {
  int status = 200;
  std::string contentType;
  std::string body;
};

Reply JSONReply(int status, const std::string& body) { return {status, kJSON, body + "\n"}; }
Reply TextReply(int status, const std::string& text) { return {status, kText, text + "\n"}; }

// The error body: {"detail": cause, "error": message}.
Reply ErrorReply(int status, std::string_view message, std::string_view cause) {
  json::Writer w;
  w.BeginObject().Member("detail", cause).Member("error", message).EndObject();
  return JSONReply(status, w.str());
}

void SetTimeout(int fd, int option, std::chrono::milliseconds d) {
  struct timeval tv {};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Appends what arrives to `buf`; false at the end of input, on an error or past the read limit.
bool RecvSome(int fd, std::string& buf) {
  char chunk[16384];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

}  // namespace

struct Server::Impl {
  base::Fd listener;
  base::Fd wakeRead, wakeWrite;  // wakes the accept loop for Stop
  std::atomic<bool> stopping{false};
  std::mutex mu;  // guards the connections
  uint64_t nextID = 0;
  struct Conn {
    int fd = -1;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::map<uint64_t, Conn> conns;

  // Joins the connections that have finished; under mu.
  void reap() {
    for (auto it = conns.begin(); it != conns.end();) {
      if (*it->second.done) {
        it->second.thread.join();
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  }
};

namespace {

// What the routes do; the server's own operations.
struct Routes {
  std::function<bool(std::string_view authorization)> Authenticate;
  std::function<Reply()> Tools;
  std::function<Reply(const std::string& body)> Call;
};

// One exchange on `fd`: the head, the route, the body when the route needs it, the answer. Status 0:
// no answer (the peer went away or stopped sending). Authentication and the method check come
// before the body is read.
Reply Exchange(const Options& options, int fd, const Routes& routes) {
  std::string buf;
  size_t headEnd;
  while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > kMaxHeadBytes) return TextReply(431, "request header fields too large");
    if (!RecvSome(fd, buf)) return Reply{0, {}, {}};
  }
  auto head = ParseRequestHead(std::string_view(buf).substr(0, headEnd));
  if (!head) return TextReply(400, "bad request");
  std::string rest = buf.substr(headEnd + 4);

  if (head->Path == "/health") return JSONReply(200, R"({"status":"ok"})");
  if (head->Path != "/tools" && head->Path != "/tools/call") return TextReply(404, "404 page not found");
  if (!routes.Authenticate(head->Header("Authorization").value_or(""))) return TextReply(401, "unauthorized");
  if (head->Path == "/tools") return routes.Tools();
  if (head->Method != "POST") return TextReply(405, "method not allowed");

  auto framing = Framing(*head);
  if (!framing) return TextReply(400, "bad request");
  const size_t maxBody = options.MaxBodyBytes;
  auto tooLarge = [&] {
    return ErrorReply(413, "request body too large", "request body exceeds " + std::to_string(maxBody) + " bytes");
  };
  if (!framing->Chunked && framing->Length > maxBody) return tooLarge();
  if (base::text::EqualFoldASCII(head->Header("Expect").value_or(""), "100-continue")) {
    if (!SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return Reply{0, {}, {}};
  }
  std::string body;
  if (framing->Chunked) {
    for (;;) {
      auto decoded = DecodeChunked(rest, maxBody);
      if (!decoded) {
        if (decoded.error().code() == kTooLargeCode) return tooLarge();
        return TextReply(400, "bad request");
      }
      if (*decoded) {
        body = std::move(**decoded);
        break;
      }
      if (!RecvSome(fd, rest)) return Reply{0, {}, {}};
    }
  } else {
    while (rest.size() < framing->Length) {
      if (!RecvSome(fd, rest)) return Reply{0, {}, {}};
    }
    rest.resize(framing->Length);
    body = std::move(rest);
  }
  return routes.Call(body);
}

}  // namespace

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

void Server::serve(int fd) {
  SetTimeout(fd, SO_RCVTIMEO, options_.ReadTimeout);
  SetTimeout(fd, SO_SNDTIMEO, options_.WriteTimeout);
  Routes routes;
  routes.Authenticate = [this](std::string_view a) { return authenticate(a); };
  routes.Tools = [this] {
    json::Writer w;
    w.BeginObject().Key("tools").BeginArray();
    for (const ToolDef& d : ToolDefs()) json::to_json(w, d);
    w.EndArray().EndObject();
    return JSONReply(200, w.str());
  };
  routes.Call = [this](const std::string& body) {
    auto call = DecodeCallToolRequest(body);
    if (!call) return ErrorReply(400, "parse request", call.error().Text());
    return JSONReply(200, json::ToJSON(executeTool(*call)));
  };
  Reply r = Exchange(options_, fd, routes);
  if (r.status == 0) return;  // the peer went away or stopped sending
  SendAll(fd, ResponseBytes(r.status, r.contentType, r.body));
  // What the peer still sends (a refused body) is read and dropped, so closing does not reset the
  // connection before the answer is read.
  ::shutdown(fd, SHUT_WR);
  SetTimeout(fd, SO_RCVTIMEO, std::chrono::milliseconds(1000));
  std::string sink;
  for (size_t drained = 0; drained < options_.MaxBodyBytes + kMaxHeadBytes && RecvSome(fd, sink);) {
    drained += sink.size();
    sink.clear();
  }
}

base::Result<std::string> Server::Start() {
  std::lock_guard lk(mu_);
  if (impl_) return base::Fail(base::Error("evidence server listen: already started", base::ErrorKind::kInvalid));
  auto listenError = [](int err) {
    return base::Fail(base::Wrap("evidence server listen", base::ErrnoError("listen tcp 127.0.0.1:0", err)));
  };
  auto impl = std::make_unique<Impl>();
  impl->listener = base::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (impl->listener.get() < 0) return listenError(errno);
  // Not SO_REUSEPORT: no later listener of the same user may share the port.
  int yes = 1;
  ::setsockopt(impl->listener.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(impl->listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl->listener.get(), SOMAXCONN) != 0) {
    return listenError(errno);
  }
  socklen_t len = sizeof addr;
  if (::getsockname(impl->listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return listenError(errno);
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return listenError(errno);
  impl->wakeRead = base::Fd(pipeFds[0]);
  impl->wakeWrite = base::Fd(pipeFds[1]);
  addr_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  Impl* raw = impl.get();
  impl_ = std::move(impl);
  thread_ = std::thread([this, raw] {
    for (;;) {
      pollfd fds[2] = {{raw->listener.get(), POLLIN, 0}, {raw->wakeRead.get(), POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (raw->stopping) return;
      if (n < 0) {
        if (errno == EINTR) continue;
        base::log::Default().Error("[evidence-server] serve error: accept loop failed");
        return;
      }
      if (fds[0].revents == 0) continue;
      int fd = ::accept4(raw->listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lk(raw->mu);
      raw->reap();
      const uint64_t id = raw->nextID++;
      auto done = std::make_shared<std::atomic<bool>>(false);
      Impl::Conn& c = raw->conns[id];
      c.fd = fd;
      c.done = done;
      c.thread = std::thread([this, raw, id, fd, done] {
        serve(fd);
        {
          // Closed under the lock, so Stop never shuts down a number the system gave out again.
          std::lock_guard lk2(raw->mu);
          raw->conns[id].fd = -1;
          ::close(fd);
        }
        *done = true;
      });
    }
  });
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
  char b = 1;
  (void)!::write(impl->wakeWrite.get(), &b, 1);
  if (thread.joinable()) thread.join();
  impl->listener.Reset();
  // Idle peers are not waited for: their connections are shut down.
  {
    std::lock_guard lk(impl->mu);
    for (auto& [id, c] : impl->conns) {
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    }
  }
  for (;;) {
    std::thread t;
    {
      std::lock_guard lk(impl->mu);
      for (auto& [id, c] : impl->conns) {
        if (c.thread.joinable()) {
          t = std::move(c.thread);
          break;
        }
      }
    }
    if (!t.joinable()) break;
    t.join();
  }
  return {};
}

std::string Server::Addr() const {
  std::lock_guard lk(mu_);
  return addr_;
}

}  // namespace talmo::supervisor::evidence_server
