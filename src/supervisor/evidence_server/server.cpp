// The HTTP side of the tool server: routes, bearer check, body limit, request deadline, the cap on
// connections, start and stop. One request per connection, each connection on a thread of its own.
#include "supervisor/evidence_server/server.h"

#include <malloc.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/fd.h"
#include "base/http_wire.h"
#include "base/json.h"
#include "base/log.h"
#include "base/loopback_server.h"
#include "base/text.h"
#include "vuz_core/recorders.h"

namespace talmo::supervisor::evidence_server {

namespace json = base::json;
using namespace base::http_wire;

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

}  // namespace

namespace {

// Allocator arenas of the process once a server has started (see Start).
constexpr int kMallocArenas = 2;

// What the routes do; the server's own operations.
struct Routes {
  std::function<bool(std::string_view authorization)> Authenticate;
  // The peer has shown the token; false: the connection was let go meanwhile.
  std::function<bool()> Admit;
  std::function<Reply()> Tools;
  std::function<Reply(const std::string& body)> Call;
};

// Shuts the connection down at the deadline unless disarmed before, ending a read in progress: the
// socket's own time-out starts again with every byte, and one byte a second would never meet it.
class ReadDeadline {
 public:
  ReadDeadline(const base::Context& parent, int fd, std::chrono::milliseconds d)
      : ctx_(base::Context::WithTimeout(parent, d)), id_(ctx_.OnDone([fd] { ::shutdown(fd, SHUT_RDWR); })) {}
  ~ReadDeadline() { Disarm(); }
  ReadDeadline(const ReadDeadline&) = delete;
  ReadDeadline& operator=(const ReadDeadline&) = delete;
  // After this the connection is left alone (waits for a shutdown already under way).
  void Disarm() { ctx_.RemoveCallback(std::exchange(id_, 0)); }

 private:
  base::Context ctx_;
  uint64_t id_;
};

// One exchange on `fd`: the head, the route, the body when the route needs it, the answer. Status 0:
// no answer (the peer went away, stopped sending or was let go). Authentication and the method
// check come before the body is read.
Reply Exchange(const Options& options, int fd, const Routes& routes, std::atomic<size_t>& received) {
  std::string buf;
  auto head = ReadHead(fd, buf, &received);
  if (!head) {
    if (head.error().code() == kTooLargeCode) return TextReply(431, "request header fields too large");
    return TextReply(400, "bad request");
  }
  if (!*head) return Reply{0, {}, {}};
  const RequestHead& h = **head;

  if (h.Path == "/health") return JSONReply(200, R"({"status":"ok"})");
  if (h.Path != "/tools" && h.Path != "/tools/call") return TextReply(404, "404 page not found");
  if (!routes.Authenticate(h.Header("Authorization").value_or(""))) return TextReply(401, "unauthorized");
  if (!routes.Admit()) return Reply{0, {}, {}};
  if (h.Path == "/tools") return routes.Tools();
  if (h.Method != "POST") return TextReply(405, "method not allowed");

  const size_t maxBody = options.MaxBodyBytes;
  auto body = ReadBody(fd, h, std::move(buf), maxBody);
  if (!body) {
    if (body.error().code() == kTooLargeCode) {
      return ErrorReply(413, "request body too large", "request body exceeds " + std::to_string(maxBody) + " bytes");
    }
    return TextReply(400, "bad request");
  }
  if (!*body) return Reply{0, {}, {}};
  return routes.Call(**body);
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

std::optional<uint64_t> Server::admit(int fd, const std::atomic<size_t>* received) {
  std::lock_guard lk(connMu_);
  if (served_.size() >= options_.MaxConnections) {
    // A connection already answered and only draining goes first (the oldest); else the one still
    // sending its head that has sent the least, bytes read and bytes waiting both counted, of
    // equals the oldest: a caller whose head is on its way has sent more than one left idle.
    auto idle = std::find_if(served_.begin(), served_.end(),
                             [](const auto& e) { return e.second.stage == Served::Stage::kDraining; });
    if (idle == served_.end()) {
      size_t least = 0;
      for (auto it = served_.begin(); it != served_.end(); ++it) {
        if (it->second.stage != Served::Stage::kHead) continue;
        int waiting = 0;
        if (::ioctl(it->second.fd, FIONREAD, &waiting) != 0 || waiting < 0) waiting = 0;
        const size_t sent = *it->second.received + static_cast<size_t>(waiting);
        if (idle == served_.end() || sent < least) {
          idle = it;
          least = sent;
        }
      }
    }
    if (idle == served_.end()) return std::nullopt;
    // Its task sees the end of input and finishes; its descriptor is still open while listed.
    ::shutdown(idle->second.fd, SHUT_RDWR);
    served_.erase(idle);
  }
  const uint64_t conn = nextConn_++;
  served_[conn] = Served{fd, Served::Stage::kHead, received};
  return conn;
}

bool Server::admitted(uint64_t conn) {
  std::lock_guard lk(connMu_);
  auto it = served_.find(conn);
  if (it == served_.end()) return false;
  it->second.stage = Served::Stage::kServing;
  return true;
}

void Server::answered(uint64_t conn) {
  std::lock_guard lk(connMu_);
  auto it = served_.find(conn);
  if (it != served_.end()) it->second.stage = Served::Stage::kDraining;
}

void Server::release(uint64_t conn) {
  std::lock_guard lk(connMu_);
  served_.erase(conn);
}

size_t Server::ServedConnections() const {
  std::lock_guard lk(connMu_);
  return served_.size();
}

void Server::serve(int fd) {
  std::atomic<size_t> received{0};  // outlives the connection's entry (Release below)
  const std::optional<uint64_t> conn = admit(fd, &received);
  if (!conn) return;  // closed at once by the caller
  struct Release {
    Server* s;
    uint64_t conn;
    ~Release() { s->release(conn); }
  } release{this, *conn};

  SetTimeout(fd, SO_RCVTIMEO, options_.ReadTimeout);
  SetTimeout(fd, SO_SNDTIMEO, options_.WriteTimeout);
  ReadDeadline reading(ctx_, fd, options_.RequestTimeout);
  Routes routes;
  routes.Authenticate = [this](std::string_view a) { return authenticate(a); };
  routes.Admit = [this, &conn] { return admitted(*conn); };
  routes.Tools = [this] {
    json::Writer w;
    w.BeginObject().Key("tools").BeginArray();
    for (const ToolDef& d : ToolDefs()) json::to_json(w, d);
    w.EndArray().EndObject();
    return JSONReply(200, w.str());
  };
  routes.Call = [this, &reading](const std::string& body) {
    reading.Disarm();  // the request is read; the tool may take as long as it takes
    auto call = DecodeCallToolRequest(body);
    if (!call) return ErrorReply(400, "parse request", call.error().Text());
    return JSONReply(200, json::ToJSON(executeTool(*call)));
  };
  Reply r = Exchange(options_, fd, routes, received);
  reading.Disarm();
  if (r.status == 0) return;  // the peer went away, stopped sending or was let go
  SendAll(fd, ResponseBytes(r.status, r.contentType, r.body));
  answered(*conn);
  // What the peer still sends (a refused body) is read and dropped, so closing does not reset the
  // connection before the answer is read; for a short while only, however slowly it comes.
  ::shutdown(fd, SHUT_WR);
  SetTimeout(fd, SO_RCVTIMEO, options_.DrainTimeout);
  ReadDeadline draining(ctx_, fd, options_.DrainTimeout);
  std::string sink;
  for (size_t drained = 0; drained < options_.MaxBodyBytes + kMaxHeadBytes && RecvSome(fd, sink);) {
    drained += sink.size();
    sink.clear();
  }
}

base::Result<std::string> Server::Start() {
  // Each connection has a thread of its own, and the C library gives every new thread an arena of
  // its own that keeps what the thread freed: under a flood of connections that is one arena per
  // connection holding its peak request buffers for good. Two arenas serve the process alike and
  // give freed buffers back to the next request; set before the first connection thread exists.
  static std::once_flag arenas;
  std::call_once(arenas, [] { ::mallopt(M_ARENA_MAX, kMallocArenas); });
  std::lock_guard lk(mu_);
  if (listener_) {
    return base::Fail(base::Error("evidence server listen: already started", base::ErrorKind::kInvalid));
  }
  auto listener = base::ConnectionServer::Bind("127.0.0.1", 0);
  if (!listener) return base::Fail(base::Wrap("evidence server listen", listener.error()));
  listener_ = std::move(*listener);
  addr_ = "127.0.0.1:" + std::to_string(listener_->Port());
  listener_->Start([this](base::ConnectionServer::Conn& c) { serve(c.fd()); });
  return addr_;
}

base::Result<void> Server::Stop() {
  base::ConnectionServer* listener = nullptr;
  {
    std::lock_guard lk(mu_);
    if (!listener_) return {};
    listener = listener_.get();
  }
  // Commands still running are ended, so their tasks finish and can be joined; idle peers are
  // not waited for: their connections are shut down.
  ctx_.Cancel();
  listener->Stop(false);
  return {};
}

std::string Server::Addr() const {
  std::lock_guard lk(mu_);
  return addr_;
}

}  // namespace talmo::supervisor::evidence_server
