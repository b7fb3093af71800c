/*
 * Simulates the engine's HTTP API with one thread that accepts connections and one more for each
 * connection, which answers a single request and closes. The threads share the request log and the
 * container's state under mu_, and cv_ announces each change to them. An attach or a wait can
 * therefore block on its own connection until a stop, a kill or EndContainer on another thread
 * ends the container. Destruction wakes whatever still blocks and joins the threads.
 */
#include "support/fake_docker_engine.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

namespace talmo::testsupport {
namespace {

// A send may take only part of the data, so it loops over the rest. MSG_NOSIGNAL turns a client
// that has gone away into a false return instead of a SIGPIPE that would end the test process.
bool sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Returns false when the client closes or fails before the head and the announced body are in;
// serve then sends no reply.
bool readRequest(int fd, EngineRequest& req) {
  std::string got;
  char buf[4096];
  size_t end;
  while ((end = got.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  std::string head = got.substr(0, end);
  // The read that completed the head may already hold the start of the body, so those bytes must
  // be kept.
  std::string body = got.substr(end + 4);
  // For "GET /_ping HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
  // position 4.
  size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
  req.method = head.substr(0, sp1);
  req.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t length = 0;
  for (size_t pos = head.find("\r\n"); pos != std::string::npos; pos = head.find("\r\n", pos + 2)) {
    // On the last header line the inner find returns npos; the length is then huge and substr
    // stops at the end of the head. Without a Content-Length the length stays 0 and nothing more
    // is read.
    std::string line = head.substr(pos + 2, head.find("\r\n", pos + 2) - pos - 2);
    if (strncasecmp(line.c_str(), "Content-Length:", 15) == 0) length = std::stoul(line.substr(15));
  }
  while (body.size() < length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    body.append(buf, static_cast<size_t>(n));
  }
  req.body = body;
  return true;
}

// A 204 must not carry a body, so it gets no content headers either.
std::string reply(int status, const std::string& body, const std::string& type = "application/json") {
  std::string reason = status == 200 ? "OK" : status == 201 ? "Created" : status == 204 ? "No Content" : "Error";
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  if (status != 204) out += "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Api-Version: 1.41\r\n\r\n";
  if (status != 204) out += body;
  return out;
}

}  // namespace

// A payload of 300 bytes gives the length bytes 0, 0, 1 and 44, as 300 is 1 * 256 + 44.
std::string EngineFrame(unsigned char type, const std::string& payload) {
  std::string f(8, '\0');
  f[0] = static_cast<char>(type);
  uint32_t n = static_cast<uint32_t>(payload.size());
  f[4] = static_cast<char>(n >> 24);
  f[5] = static_cast<char>(n >> 16);
  f[6] = static_cast<char>(n >> 8);
  f[7] = static_cast<char>(n);
  return f + payload;
}

FakeDockerEngine::FakeDockerEngine(Script script) : script_(std::move(script)) {
  socketPath_ = (dir_.path() / "engine.sock").string();
  listener_ = base::Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
  if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener_.get(), 16) != 0) {
    std::abort();
  }
  // Started last, once the socket listens. Clients may connect as soon as the constructor returns,
  // since the backlog holds them until they are accepted.
  acceptor_ = std::jthread([this] { acceptLoop(); });
}

// The order matters. Setting stopping_ and shutting the connections releases threads blocked in
// recv or on cv_, and shutting the listener releases accept4. Once the acceptor is joined, no
// thread can be added to threads_.
FakeDockerEngine::~FakeDockerEngine() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    cv_.notify_all();
  }
  ::shutdown(listener_.get(), SHUT_RDWR);
  acceptor_.join();
  // The threads are joined outside the lock, because serve takes mu_ before it returns and would
  // otherwise deadlock with this destructor.
  std::vector<std::jthread> ts;
  {
    std::lock_guard lk(mu_);
    ts.swap(threads_);
  }
  ts.clear();
}

void FakeDockerEngine::acceptLoop() {
  for (;;) {
    int c = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lk(mu_);
    if (c < 0) {
      if (stopping_ || errno != EINTR) return;
      continue;
    }
    // The destructor has already gone through conns_ by now, so a connection added here would not
    // be shut and its thread could block the join.
    if (stopping_) {
      ::close(c);
      return;
    }
    conns_.push_back(c);
    threads_.emplace_back([this, c] { serve(c); });
  }
}

std::vector<EngineRequest> FakeDockerEngine::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::vector<std::string> FakeDockerEngine::Targets(const std::string& part) const {
  std::vector<std::string> out;
  for (const auto& r : Requests()) {
    if (r.target.find(part) != std::string::npos) out.push_back(r.target);
  }
  return out;
}

// Earlier requests count too, so it returns at once if a match is already recorded. The reply to
// that request may not have been sent yet. Destruction also ends the wait.
void FakeDockerEngine::WaitForRequest(const std::string& part) const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] {
    for (const auto& r : requests_) {
      if (r.target.find(part) != std::string::npos) return true;
    }
    return stopping_;
  });
}

void FakeDockerEngine::EndContainer(int code) {
  std::lock_guard lk(mu_);
  endLocked(code);
}

// The caller must hold mu_, which is not recursive, so serve calls this and not EndContainer. The
// first end wins: after an exit with 0, a later stop does not change the status that waits report.
void FakeDockerEngine::endLocked(int code) {
  if (ended_) return;
  ended_ = true;
  exitCode_ = code;
  cv_.notify_all();
}

void FakeDockerEngine::serve(int fd) {
  EngineRequest req;
  if (readRequest(fd, req)) {
    std::string op;
    const std::string& t = req.target;
    if (t == "/_ping") op = "ping";
    else if (t.find("/images/create") != std::string::npos) op = "pull";
    else if (t.find("/containers/create") != std::string::npos) op = "create";
    else if (t.find("/start") != std::string::npos) op = "start";
    else if (t.find("/attach") != std::string::npos) op = "attach";
    else if (t.find("/stop") != std::string::npos) op = "stop";
    else if (t.find("/kill") != std::string::npos) op = "kill";
    else if (t.find("/wait") != std::string::npos) op = "wait";
    {
      // Recorded before the reply goes out, so a client that has its answer finds the request in
      // Requests().
      std::lock_guard lk(mu_);
      requests_.push_back(req);
      cv_.notify_all();
    }
    // A scripted failure replaces the whole operation: a failing stop, for example, leaves the
    // container running.
    auto fail = script_.failures.find(op);
    if (fail != script_.failures.end()) {
      sendAll(fd, reply(fail->second.first, fail->second.second));
    } else if (op == "ping") {
      // Written by hand because reply() puts a fixed Api-Version in its head, while the script may
      // change or omit this one.
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n";
      if (!script_.apiVersion.empty()) head += "Api-Version: " + script_.apiVersion + "\r\n";
      sendAll(fd, head + "\r\nOK");
    } else if (op == "pull") {
      // The progress stream, chunked, as the engine sends it.
      std::string p1 = "{\"status\":\"Pulling from library/agent\"}\r\n";
      std::string p2 = "{\"status\":\"Status: Image is up to date\"}\r\n";
      // A chunk is its size in hex, the data, and a line break after each; p1 has 41 bytes and so
      // starts with "29". The chunk of size 0 ends the body.
      auto chunk = [](const std::string& s) {
        char len[16];
        std::snprintf(len, sizeof len, "%zx", s.size());
        return std::string(len) + "\r\n" + s + "\r\n";
      };
      sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
                      chunk(p1) + chunk(p2) + "0\r\n\r\n");
    } else if (op == "create") {
      sendAll(fd, reply(201, "{\"Id\":\"" + script_.containerId + "\",\"Warnings\":[]}\n"));
    } else if (op == "start") {
      sendAll(fd, reply(204, ""));
    } else if (op == "attach") {
      sendAll(fd, "HTTP/1.1 101 UPGRADED\r\nContent-Type: application/vnd.docker.raw-stream\r\nConnection: Upgrade\r\n"
                  "Upgrade: tcp\r\n\r\n" + script_.attachOutput);
      std::unique_lock lk(mu_);
      // Runs after the output is sent, so a client can read all of it before the container counts
      // as ended.
      if (script_.exitAfterOutput) endLocked(*script_.exitAfterOutput);
      // Staying here keeps the stream open; the close at the end of serve is what tells the client
      // that the output is over.
      cv_.wait(lk, [&] { return ended_ || stopping_; });
    } else if (op == "stop" || op == "kill") {
      // One lock covers both the test and the change, so of two concurrent stops only one ends the
      // container. A kill ends it whatever signal the query names.
      std::lock_guard lk(mu_);
      if (ended_) {
        sendAll(fd, op == "stop" ? reply(204, "")
                                 : reply(409, "{\"message\":\"container " + script_.containerId + " is not running\"}"));
      } else {
        endLocked(op == "stop" ? script_.stopCode : script_.interruptCode);
        sendAll(fd, reply(204, ""));
      }
    } else if (op == "wait") {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return ended_ || stopping_; });
      // When the fake is torn down with the container still running, there is no status to report
      // and the connection closes without a reply.
      if (ended_) sendAll(fd, reply(200, "{\"Error\":null,\"StatusCode\":" + std::to_string(exitCode_) + "}\n"));
    } else {
      sendAll(fd, reply(404, "{\"message\":\"page not found\"}"));
    }
  }
  // Removing and closing the descriptor under one lock keeps the destructor from shutting a number
  // that the system has already given to something else.
  std::lock_guard lk(mu_);
  std::erase(conns_, fd);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace talmo::testsupport
