/*
 * Opens Unix-domain and TCP stream sockets in a way that lets a context or a time limit cut the
 * attempt short. Both dial functions check the context, make a non-blocking socket and hand it to
 * `connectWithin`, which polls the socket together with an eventfd that the context's callback
 * writes to. If the context has ended by the time a connect fails, the error goes back without the
 * address prefix, so callers can tell a cancellation from an unreachable peer.
 */
#include "runner/dial.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace talmo::runner {
namespace {

// Connects the non-blocking `fd` to `addr`, waiting until connected, `ctx` ends or `limit` passes;
// the socket is made blocking again once connected.
base::Result<void> connectWithin(const base::Context& ctx, int fd, const sockaddr* addr, socklen_t len,
                                 std::chrono::milliseconds limit) {
  // Later reads and writes are meant to wait for data; on a non-blocking socket they would fail
  // with EAGAIN, which `EngineConn` reports as an error.
  auto blocking = [fd]() -> base::Result<void> {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return {};
  };
  if (::connect(fd, addr, len) == 0) return blocking();
  if (errno != EINPROGRESS && errno != EAGAIN) return std::unexpected(base::ErrnoError("connect", errno));
  base::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return std::unexpected(base::ErrnoError("eventfd", errno));
  int wfd = wake.get();
  uint64_t cb = ctx.OnDone([wfd] {
    uint64_t one = 1;
    (void)!::write(wfd, &one, sizeof one);
  });
  // The deadline is fixed once on the steady clock, so a poll restarted after EINTR waits only for
  // the time left and clock changes don't matter.
  auto deadline = std::chrono::steady_clock::now() + limit;
  base::Result<void> out;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      out = base::Fail(base::Error("i/o timeout", base::ErrorKind::kDeadline));
      break;
    }
    pollfd p[2] = {{fd, POLLOUT, 0}, {wfd, POLLIN, 0}};
    int r = ::poll(p, 2, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      out = std::unexpected(base::ErrnoError("poll", errno));
      break;
    }
    // Looked at before the socket, so a cancellation wins when both become ready in the same poll.
    if (p[1].revents) {
      out = std::unexpected(ctx.Err().value_or(base::Error("context canceled", base::ErrorKind::kCanceled)));
      break;
    }
    // Writability only says that the pending connect is over; SO_ERROR says whether it succeeded.
    if (p[0].revents) {
      int soErr = 0;
      socklen_t sl = sizeof soErr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &sl);
      if (soErr != 0) out = std::unexpected(base::ErrnoError("connect", soErr));
      break;
    }
  }
  // The callback holds just the number of the eventfd, so it has to go before `wake` closes on
  // return. This is why the loop leaves with `break` and not with `return`.
  ctx.RemoveCallback(cb);
  if (!out) return out;
  return blocking();
}

}  // namespace

std::string JoinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

base::Result<base::Fd> DialUnix(const base::Context& ctx, const std::string& path, std::chrono::milliseconds limit) {
  if (auto err = ctx.Err()) return std::unexpected(*err);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // `>=` keeps one byte for the terminating zero: with the 108-byte `sun_path` of Linux the
  // longest path accepted is 107 bytes.
  if (path.size() >= sizeof sa.sun_path) {
    return base::Fail("dial unix " + path + ": socket path too long", base::ErrorKind::kInvalid);
  }
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return std::unexpected(base::ErrnoError("socket", errno));
  auto r = connectWithin(ctx, fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa, limit);
  if (!r) {
    if (ctx.Done()) return std::unexpected(r.error());
    return std::unexpected(base::Wrap("dial unix " + path, r.error()));
  }
  return fd;
}

base::Result<base::Fd> DialTCP(const base::Context& ctx, const std::string& host, const std::string& port,
                               std::chrono::milliseconds limit) {
  if (auto err = ctx.Err()) return std::unexpected(*err);
  const std::string addr = JoinHostPort(host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return base::Fail("dial tcp " + addr + ": lookup " + host + ": " + ::gai_strerror(rc), base::ErrorKind::kIO);
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, ::freeaddrinfo);
  base::Error last("no address", base::ErrorKind::kIO);
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    base::Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (fd.get() < 0) {
      last = base::ErrnoError("socket", errno);
      continue;
    }
    // Each address gets the full `limit`: three silent addresses with a limit of 30 s can take 90
    // s.
    auto r = connectWithin(ctx, fd.get(), ai->ai_addr, ai->ai_addrlen, limit);
    if (r) return fd;
    // An ended context stops the search; other errors move on to the next address, and the last
    // one is reported.
    if (ctx.Done()) return std::unexpected(r.error());
    last = r.error();
  }
  return std::unexpected(base::Wrap("dial tcp " + addr, last));
}

}  // namespace talmo::runner
