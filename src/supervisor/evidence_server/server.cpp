// The HTTP side of the tool server: routes, bearer check, body limit, request deadline, the loop
// of connections waiting for their heads, the tasks that serve requests, start and stop. One
// request per connection.
#include "supervisor/evidence_server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/fd.h"
#include "base/http_wire.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "vuz_core/recorders.h"

namespace talmo::supervisor::evidence_server {

namespace json = base::json;
using namespace base::http_wire;
using SteadyClock = std::chrono::steady_clock;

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

// The most a draining connection's read drops at once.
constexpr size_t kDrainPiece = size_t{1} << 20;

// Allocator arenas of the process once a server has started (see Start).
constexpr int kMallocArenas = 2;
// Blocks at least this large are mapped on their own and unmapped when freed (see Start).
constexpr int kMallocMapAbove = 256 * 1024;
// How long the loop must hold no connection, with no request served, before freed memory goes
// back to the system.
constexpr auto kTrimWhenQuietFor = std::chrono::seconds(1);

// What the routes do; the server's own operations.
struct Routes {
  std::function<bool(std::string_view authorization)> Authenticate;
  std::function<Reply()> Tools;
  std::function<Reply(const std::string& body)> Call;
};

// Shuts the connection down at the deadline unless disarmed before, ending a read in progress: the
// socket's own time-out starts again with every byte, and one byte a second would never meet it.
class ReadDeadline {
 public:
  ReadDeadline(const base::Context& parent, int fd, SteadyClock::duration d)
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

// One exchange on `fd` whose head is in `buf` up to `headEnd` (npos: past kMaxHeadBytes): the
// route, the body when the route needs it, the answer. Status 0: no answer (the peer went away or
// stopped sending). Authentication and the method check come before the body is read.
Reply Exchange(const Options& options, int fd, std::string& buf, size_t headEnd, const Routes& routes) {
  if (headEnd == std::string::npos) return TextReply(431, "request header fields too large");
  auto head = TakeHead(buf, headEnd);
  if (!head) return TextReply(400, "bad request");
  const RequestHead& h = *head;

  if (h.Path == "/health") return JSONReply(200, R"({"status":"ok"})");
  if (h.Path != "/tools" && h.Path != "/tools/call") return TextReply(404, "404 page not found");
  if (!routes.Authenticate(h.Header("Authorization").value_or(""))) return TextReply(401, "unauthorized");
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

void SetBlocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

// A connection the loop holds: waiting for its head, or answered and draining what its peer still
// sends (a refused body), so closing does not reset the connection before the answer is read.
struct Held {
  base::Fd fd;
  std::string buf;
  size_t searched = 0;  // FindHeadEnd's place
  SteadyClock::time_point accepted;
  SteadyClock::time_point deadline;
  bool draining = false;
  size_t drained = 0;
};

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

size_t Server::ServedConnections() const {
  std::lock_guard lk(connMu_);
  return busy_;
}

size_t Server::WaitingConnections() const {
  std::lock_guard lk(connMu_);
  return waiting_ + queued_.size();
}

void Server::wake() {
  char b = 1;
  (void)!::write(wakeWrite_.get(), &b, 1);
}

void Server::poll() {
  std::list<Held> held;  // oldest first
  std::vector<pollfd> fds;
  std::vector<std::list<Held>::iterator> of;  // the connection of each entry of fds past the first two
  char chunk[16384];
  auto drop = [&](std::list<Held>::iterator it) { return held.erase(it); };
  // Once the server has been quiet a while after serving, what the arenas hold free goes back
  // to the system: they keep freed pages between used ones otherwise, and a burst of abuse
  // would leave its peak resident for good.
  bool served = false;
  std::optional<SteadyClock::time_point> trimAt;
  for (;;) {
    const auto now = SteadyClock::now();
    bool quiet;
    {
      std::lock_guard lk(connMu_);
      if (stopping_) break;
      quiet = busy_ == 0 && queued_.empty() && returned_.empty();
      for (base::Fd& fd : returned_) {
        Held h;
        h.fd = std::move(fd);
        h.draining = true;
        h.deadline = now + options_.DrainTimeout;
        held.push_back(std::move(h));
      }
      returned_.clear();
      waiting_ = held.size();
    }
    // Each connection ends at its own deadline: one that sent no head in time, or drained long enough.
    // They are closed once no longer counted, so a peer that sees its close finds them gone.
    std::list<Held> expired;
    SteadyClock::time_point next = SteadyClock::time_point::max();
    for (auto it = held.begin(); it != held.end();) {
      if (it->deadline <= now) {
        expired.splice(expired.end(), held, it++);
        continue;
      }
      next = std::min(next, it->deadline);
      ++it;
    }
    size_t queued;
    {
      std::lock_guard lk(connMu_);
      waiting_ = held.size();
      queued = queued_.size();
    }
    expired.clear();
    if (!quiet || !held.empty()) {
      served = true;
      trimAt.reset();
    } else if (served && !trimAt) {
      trimAt = now + kTrimWhenQuietFor;
    } else if (trimAt && *trimAt <= now) {
      ::malloc_trim(0);
      served = false;
      trimAt.reset();
    }
    if (trimAt) next = std::min(next, *trimAt);
    fds.clear();
    of.clear();
    fds.push_back({wakeRead_.get(), POLLIN, 0});
    // At the cap new connections wait in the listening socket's queue.
    const bool accepting = held.size() + queued < options_.MaxWaiting;
    fds.push_back({accepting ? listener_.get() : -1, POLLIN, 0});
    for (auto it = held.begin(); it != held.end(); ++it) {
      fds.push_back({it->fd.get(), POLLIN, 0});
      of.push_back(it);
    }
    int timeout = -1;
    if (next != SteadyClock::time_point::max()) {
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
      timeout = static_cast<int>(std::clamp<int64_t>(ms, 0, 60000));
    }
    const int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) {
      base::log::Default().Warn("[evidence-server] serve error: poll: " + std::string(std::strerror(errno)));
      break;
    }
    if (n <= 0) continue;
    if (fds[0].revents != 0) {
      while (::read(wakeRead_.get(), chunk, sizeof chunk) > 0) {
      }
    }
    const auto arrived = SteadyClock::now();
    for (size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      auto it = of[i - 2];
      // What a draining peer sends is dropped by the system in large pieces, never copied here.
      const ssize_t got = it->draining ? ::recv(it->fd.get(), nullptr, kDrainPiece, MSG_TRUNC)
                                       : ::recv(it->fd.get(), chunk, sizeof chunk, 0);
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (got <= 0) {
        drop(it);  // the peer went away: no answer
        continue;
      }
      if (it->draining) {
        it->drained += static_cast<size_t>(got);
        if (it->drained > options_.MaxBodyBytes + kMaxHeadBytes) drop(it);
        continue;
      }
      it->buf.append(chunk, static_cast<size_t>(got));
      const size_t headEnd = FindHeadEnd(it->buf, it->searched);
      if (headEnd == std::string::npos && it->buf.size() <= kMaxHeadBytes) continue;
      Request req;
      req.fd = std::move(it->fd);
      req.buf = std::move(it->buf);
      req.headEnd = headEnd;
      req.left = it->deadline - arrived;
      held.erase(it);
      dispatch(std::move(req));
    }
    if (fds[1].revents != 0) {
      // A few at a time, so connections already held are read in between.
      for (int k = 0; k < 64 && held.size() + queued < options_.MaxWaiting; ++k) {
        const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        Held h;
        h.fd = base::Fd(fd);
        h.accepted = SteadyClock::now();
        h.deadline = h.accepted + options_.RequestTimeout;
        held.push_back(std::move(h));
      }
    }
  }
  std::lock_guard lk(connMu_);
  waiting_ = 0;
  returned_.clear();
}

void Server::dispatch(Request req) {
  std::lock_guard lk(connMu_);
  if (stopping_) return;
  if (busy_ >= options_.MaxConnections) {
    queued_.push_back(std::move(req));
    return;
  }
  ++busy_;
  serving_.insert(req.fd.get());
  tasks_.Spawn([this, r = std::make_shared<Request>(std::move(req))]() mutable { work(std::move(*r)); });
}

void Server::work(Request req) {
  for (;;) {
    serve(std::move(req));
    std::lock_guard lk(connMu_);
    if (stopping_ || queued_.empty()) {
      --busy_;
      return;
    }
    req = std::move(queued_.front());
    queued_.pop_front();
    serving_.insert(req.fd.get());
  }
}

void Server::drain(base::Fd fd) {
  {
    std::lock_guard lk(connMu_);
    serving_.erase(fd.get());
    if (stopping_) return;  // closed on the way out; Stop no longer sees it
    returned_.push_back(std::move(fd));
  }
  wake();
}

void Server::serve(Request req) {
  const int fd = req.fd.get();
  struct Done {
    Server* s;
    base::Fd& fd;
    ~Done() {
      if (fd.get() < 0) return;
      std::lock_guard lk(s->connMu_);
      s->serving_.erase(fd.get());
      fd.Reset();
    }
  } done{this, req.fd};
  SetBlocking(fd, true);
  SetTimeout(fd, SO_RCVTIMEO, options_.ReadTimeout);
  SetTimeout(fd, SO_SNDTIMEO, options_.WriteTimeout);
  // What is left of the request's deadline (the wait for this task not counted).
  ReadDeadline reading(ctx_, fd, std::max(req.left, SteadyClock::duration::zero()));
  Routes routes;
  routes.Authenticate = [this](std::string_view a) { return authenticate(a); };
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
  Reply r = Exchange(options_, fd, req.buf, req.headEnd, routes);
  reading.Disarm();
  if (r.status == 0) return;  // the peer went away or stopped sending
  SendAll(fd, ResponseBytes(r.status, r.contentType, r.body));
  ::shutdown(fd, SHUT_WR);
  SetBlocking(fd, false);
  drain(std::move(req.fd));
}

base::Result<std::string> Server::Start() {
  // Each request has a thread of its own, and the C library gives every new thread an arena of its
  // own that keeps what the thread freed: under a flood of requests that is one arena per thread
  // holding its peak request buffers for good. Two arenas serve the process alike and give freed
  // buffers back to the next request; set before the first serving thread exists.
  // Left alone, the C library also raises the size from which it maps a block on its own to the
  // largest block freed so far (up to 32 MB), so after one large body every later one is carved
  // from the arenas, whose freed middle parts stay resident; a fixed size keeps that dynamic
  // threshold off, and bodies of a few MB are unmapped once answered.
  static std::once_flag arenas;
  std::call_once(arenas, [] {
    ::mallopt(M_ARENA_MAX, kMallocArenas);
    ::mallopt(M_MMAP_THRESHOLD, kMallocMapAbove);
  });
  std::lock_guard lk(mu_);
  if (started_) {
    return base::Fail(base::Error("evidence server listen: already started", base::ErrorKind::kInvalid));
  }
  auto fail = [](int err) { return base::Fail(base::ErrnoError("evidence server listen: listen tcp 127.0.0.1:0", err)); };
  base::Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (listener.get() < 0) return fail(errno);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener.get(), SOMAXCONN) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return fail(errno);
  }
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return fail(errno);
  wakeRead_ = base::Fd(pipeFds[0]);
  wakeWrite_ = base::Fd(pipeFds[1]);
  listener_ = std::move(listener);
  addr_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  started_ = true;
  loop_ = std::thread([this] { poll(); });
  return addr_;
}

base::Result<void> Server::Stop() {
  std::thread loop;
  {
    std::lock_guard lk(mu_);
    if (!started_ || !loop_.joinable()) return {};
    loop = std::move(loop_);
  }
  // Commands still running are ended, so their tasks finish and can be joined; connections are
  // shut down, those waiting for a head or a task closed unanswered.
  ctx_.Cancel();
  std::deque<Request> queued;
  {
    std::lock_guard lk(connMu_);
    stopping_ = true;
    queued.swap(queued_);
    for (int fd : serving_) ::shutdown(fd, SHUT_RDWR);
  }
  wake();
  loop.join();
  tasks_.JoinAll();
  std::lock_guard lk(mu_);
  listener_.Reset();
  return {};
}

std::string Server::Addr() const {
  std::lock_guard lk(mu_);
  return addr_;
}

}  // namespace talmo::supervisor::evidence_server
