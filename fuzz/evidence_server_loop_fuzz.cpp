// The evidence tool server's loop of connections without a task, driven over real sockets on
// 127.0.0.1: the input is a script for up to four peers (connect, send the next piece of its bytes,
// half-close, close, pause), so heads arrive in pieces of every size, peers stop mid-head, go away
// during the answer or keep sending after it. Checked: everything a peer reads is whole HTTP
// answers; the server closes every connection by itself within its deadlines (a silent peer, one
// dripping bytes, one draining); afterwards it holds no connection and still answers a plain
// request. The server's token is empty, so no call is ever authenticated and no tool runs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "fuzz_support.h"
#include "supervisor/evidence_server/server.h"

namespace es = talmo::supervisor::evidence_server;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr auto kRequestTimeout = 40ms;
constexpr auto kDrainTimeout = 20ms;
// How long a connection may stay open past its deadlines before the check fails: generous, for a
// loaded machine.
constexpr auto kGrace = 3s;

struct Fixture {
  std::unique_ptr<es::Server> server;
  int port = 0;
};

Fixture& Get() {
  static Fixture f = [] {
    talmo::fuzz::QuietLogs();
    es::Options o;
    o.RequestTimeout = kRequestTimeout;
    o.DrainTimeout = kDrainTimeout;
    o.ReadTimeout = 200ms;
    o.WriteTimeout = 200ms;
    o.MaxConnections = 2;
    o.MaxWaiting = 6;
    o.MaxBodyBytes = 256;
    Fixture x;
    x.server = es::New(nullptr, "", o);
    auto addr = x.server->Start();
    if (!addr) std::abort();
    x.port = std::stoi(addr->substr(addr->rfind(':') + 1));
    return x;
  }();
  return f;
}

int Dial(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// What is readable now (the peer's side keeps what the server answered).
void ReadAvailable(int fd, std::string& got, bool& closed) {
  char b[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, b, sizeof b, MSG_DONTWAIT);
    if (n > 0) {
      got.append(b, static_cast<size_t>(n));
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) closed = true;
    return;
  }
}

// Everything read on one connection: nothing, or one answer whose head is whole and well formed.
void CheckAnswer(const std::string& got) {
  if (got.empty()) return;
  TALMO_FUZZ_CHECK(got.starts_with("HTTP/1.1 ") && got.size() > 12, got);
  const size_t end = got.find("\r\n\r\n");
  TALMO_FUZZ_CHECK(end != std::string::npos, got);
  const int status = std::atoi(got.substr(9, 3).c_str());
  TALMO_FUZZ_CHECK(status >= 200 && status < 600, got);
  const size_t length = got.find("Content-Length: ");
  TALMO_FUZZ_CHECK(length != std::string::npos && length < end, got);
  const size_t body = std::strtoul(got.c_str() + length + 16, nullptr, 10);
  TALMO_FUZZ_CHECK(got.size() == end + 4 + body, got);
}

struct Peer {
  int fd = -1;
  std::string got;
  bool closed = false;  // by the server
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  Fixture& f = Get();
  std::array<Peer, 4> peers;
  // The first byte is the script's length; the bytes after the script are what the peers send,
  // taken in order.
  const size_t scriptEnd = size == 0 ? 0 : std::min<size_t>(size, 1 + data[0]);
  size_t at = 1;
  auto next = [&]() -> uint8_t { return at < scriptEnd ? data[at++] : 0; };
  size_t sendAt = scriptEnd;
  int ops = 0;
  while (at < scriptEnd && ops++ < 64) {
    const uint8_t op = next();
    Peer& p = peers[(op >> 4) & 3];
    switch (op & 7) {
      case 0:
      case 1:
        if (p.fd < 0) p.fd = Dial(f.port);
        break;
      case 2:
      case 3: {
        // The next piece, of 1 to 64 bytes.
        const size_t n = std::min<size_t>((next() & 63) + 1, size - std::min(size, sendAt));
        if (p.fd >= 0 && n > 0) (void)::send(p.fd, data + sendAt, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        sendAt += n;
        break;
      }
      case 4:
        if (p.fd >= 0) ::shutdown(p.fd, SHUT_WR);
        break;
      case 5:
        if (p.fd >= 0) {
          ReadAvailable(p.fd, p.got, p.closed);
          CheckAnswer(p.got);
          ::close(p.fd);
          p = Peer{};
        }
        break;
      case 6:
        std::this_thread::sleep_for(std::chrono::milliseconds(next() & 15));
        break;
      case 7:
        // A whole request, as a well-behaved caller sends it.
        if (p.fd >= 0) {
          constexpr std::string_view kHealth = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
          (void)::send(p.fd, kHealth.data(), kHealth.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        break;
    }
  }

  // Every connection still open is closed by the server at its own deadline, whatever its peer did.
  const auto giveUp = SteadyClock::now() + kRequestTimeout + kDrainTimeout + kGrace;
  for (Peer& p : peers) {
    if (p.fd < 0) continue;
    while (!p.closed) {
      ReadAvailable(p.fd, p.got, p.closed);
      if (p.closed) break;
      TALMO_FUZZ_CHECK(SteadyClock::now() < giveUp, "connection left open past its deadlines", p.got);
      pollfd w{p.fd, POLLIN, 0};
      ::poll(&w, 1, 10);
    }
    CheckAnswer(p.got);
    ::close(p.fd);
  }

  // Nothing is held after every peer went, and a plain request is still answered.
  while (f.server->WaitingConnections() != 0 || f.server->ServedConnections() != 0) {
    TALMO_FUZZ_CHECK(SteadyClock::now() < giveUp + kGrace, "connections still held after every peer went");
    std::this_thread::sleep_for(1ms);
  }
  // A request slower than the short deadline on a loaded machine is closed unanswered, as it
  // should be: it is asked again, and must be answered within the grace.
  constexpr std::string_view kHealth = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  const auto healthBy = SteadyClock::now() + kGrace;
  std::string got;
  while (got.empty()) {
    TALMO_FUZZ_CHECK(SteadyClock::now() < healthBy, "a plain request is no longer answered");
    const int fd = Dial(f.port);
    TALMO_FUZZ_CHECK(fd >= 0, "no connection after the script");
    (void)::send(fd, kHealth.data(), kHealth.size(), MSG_NOSIGNAL);
    bool closed = false;
    while (!closed && SteadyClock::now() < healthBy) {
      pollfd w{fd, POLLIN, 0};
      ::poll(&w, 1, 10);
      ReadAvailable(fd, got, closed);
    }
    ::close(fd);
  }
  TALMO_FUZZ_CHECK(got.starts_with("HTTP/1.1 200 "), got);
  CheckAnswer(got);
  return 0;
}
