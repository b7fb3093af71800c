/*
 * Speaks HTTP/1.1 to the engine, one connection per request. `Do` dials, writes the request and
 * reads until the reply's head is complete; bytes that arrived beyond the head go to the
 * `Response`, which serves them before reading more. `ReadBody` and `ReadAll` follow the reply's
 * framing, while `ReadRaw` ignores it for a connection turned into a stream. Cancellation shuts
 * the socket down from a context callback, which wakes a blocked read or write, and the context's
 * error is then returned in place of the socket's.
 */
#include "runner/docker_http.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

#include "runner/dial.h"

namespace talmo::runner::docker {
namespace {

constexpr std::chrono::milliseconds kDialTimeout = std::chrono::seconds(30);

// The kind is set to kIO whatever the cause was, so a dial that timed out also reads as an I/O
// failure here.
base::Error cannotConnect(const EngineHost& host, base::Error cause) {
  return base::Wrap("Cannot connect to the Docker daemon at " + host.text + ". Is the docker daemon running?",
                    std::move(cause))
      .WithKind(base::ErrorKind::kIO);
}

}  // namespace

base::Result<EngineHost> ParseEngineHost(std::string_view value) {
  if (value.empty()) value = kDefaultEngineHost;
  EngineHost h;
  h.text = std::string(value);
  size_t sep = value.find("://");
  if (sep == std::string_view::npos) return base::Fail("unable to parse docker host `" + h.text + "`", base::ErrorKind::kInvalid);
  std::string_view scheme = value.substr(0, sep), rest = value.substr(sep + 3);
  if (scheme == "unix") {
    if (rest.empty()) return base::Fail("unable to parse docker host `" + h.text + "`", base::ErrorKind::kInvalid);
    h.unixSocket = true;
    h.path = std::string(rest);
    return h;
  }
  if (scheme != "tcp") return base::Fail("protocol not available: " + std::string(scheme), base::ErrorKind::kUnsupported);
  h.unixSocket = false;
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  std::string_view host = rest, port = "2375";
  // Brackets are handled before the search for a port colon, because an IPv6 address is full of
  // colons: "[::1]:2376" gives "::1" and "2376", and "[::1]" keeps the default port.
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return base::Fail("invalid bind address format: " + h.text, base::ErrorKind::kInvalid);
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return base::Fail("invalid bind address format: " + h.text, base::ErrorKind::kInvalid);
      port = after.substr(1);
    }
  } else if (size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  int portNum = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), portNum);
  // The port must be digits to its end and lie in 1 to 65535. An empty port, as in "box:", fails
  // in `from_chars`.
  if (host.empty() || ec != std::errc() || ptr != port.data() + port.size() || portNum <= 0 || portNum > 65535) {
    return base::Fail("invalid bind address format: " + h.text, base::ErrorKind::kInvalid);
  }
  h.host = std::string(host);
  h.port = std::string(port);
  return h;
}

base::Result<size_t> EngineConn::Read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
    // Zero means the peer closed or `Shutdown` was called; callers look at the context to tell the
    // two apart.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return std::unexpected(base::ErrnoError("read", errno));
  }
}

base::Result<void> EngineConn::WriteAll(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a closed peer an EPIPE error; otherwise SIGPIPE would by default end the
    // program. One call may take only part of the data, hence the loop.
    ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::ErrnoError("write", errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Shuts down without closing: a thread blocked on the socket wakes up, and the descriptor number
// can't be reused under it.
void EngineConn::Shutdown() { ::shutdown(fd_.get(), SHUT_RDWR); }

base::Result<std::unique_ptr<EngineConn>> Dial(const base::Context& ctx, const EngineHost& host) {
  auto fd = host.unixSocket ? DialUnix(ctx, host.path, kDialTimeout) : DialTCP(ctx, host.host, host.port, kDialTimeout);
  if (!fd) {
    if (ctx.Done()) return std::unexpected(fd.error());
    return std::unexpected(cannotConnect(host, fd.error()));
  }
  return std::make_unique<EngineConn>(std::move(*fd));
}

Response::Response(std::unique_ptr<EngineConn> conn, base::http_wire::ResponseHead head,
                   base::http_wire::BodyFraming framing, std::string rest, const base::Context& ctx)
    : conn_(std::move(conn)), head_(std::move(head)), pending_(std::move(rest)), ctx_(ctx) {
  // The callback keeps a plain pointer to the connection, so it must be removed before the
  // connection is destroyed; the destructor does this through `Detach`.
  EngineConn* c = conn_.get();
  cb_ = ctx.OnDone([c] { c->Shutdown(); });
  chunked_ = framing.Chunked;
  if (!chunked_ && framing.LengthKnown) length_ = framing.Length;
  // These statuses never carry a body, whatever their headers say. For a 101 this makes `ReadBody`
  // end at once, while `ReadRaw` still delivers the stream.
  if (head_.Status == 204 || head_.Status == 304 || (head_.Status >= 100 && head_.Status < 200)) {
    chunked_ = false;
    length_ = 0;
  }
}

Response::~Response() { Detach(); }

void Response::Detach() {
  // Swapping in 0, which stands for no registration, makes a second call harmless, such as the
  // destructor's after an explicit `Detach`.
  if (uint64_t id = std::exchange(cb_, 0); id && ctx_) ctx_->RemoveCallback(id);
}

void Response::Shutdown() { conn_->Shutdown(); }

base::Result<size_t> Response::readConn(std::span<char> buf) {
  auto n = conn_->Read(buf);
  // A shutdown by the callback looks like an ordinary end of data, so the context is checked even
  // after a successful read. Once detached, `cb_` is 0 and the context no longer counts.
  if (cb_ && ctx_ && ctx_->Done()) return std::unexpected(*ctx_->Err());
  return n;
}

base::Result<size_t> Response::fill() {
  char buf[16 * 1024];
  auto n = readConn(buf);
  if (!n) return n;
  pending_.append(buf, *n);
  return n;
}

base::Result<size_t> Response::ReadBody(std::span<char> buf) {
  if (buf.empty() || eof_) return size_t{0};
  if (chunked_) {
    std::string& decoded = chunks_.Body();
    // The decoder keeps a partial size line or trailer in `pending_`: more is read until a byte of
    // the body or its end comes.
    while (decoded.empty() && !chunksDone_) {
      auto done = chunks_.Feed(pending_);
      if (!done) return base::Fail("malformed chunked reply from the engine", base::ErrorKind::kIO);
      chunksDone_ = *done;
      if (!decoded.empty() || chunksDone_) break;
      auto n = fill();
      if (!n) return n;
      if (*n == 0) return base::Fail("unexpected EOF", base::ErrorKind::kIO);
    }
    // Reached with nothing decoded only once the last chunk was seen, so this is the real end of
    // the body.
    if (decoded.empty()) {
      eof_ = true;
      return size_t{0};
    }
    size_t n = std::min(buf.size(), decoded.size());
    std::memcpy(buf.data(), decoded.data(), n);
    // What didn't fit stays in the decoder's buffer: 10 decoded bytes read with a 4-byte `buf`
    // come out as 4, 4 and 2.
    decoded.erase(0, n);
    return n;
  }
  size_t want = buf.size();
  // Without a known length the body runs until the engine closes the connection. With one, no read
  // goes past it.
  if (length_) {
    if (*length_ == 0) {
      eof_ = true;
      return size_t{0};
    }
    want = static_cast<size_t>(std::min<uint64_t>(want, *length_));
  }
  size_t n;
  if (!pending_.empty()) {
    n = std::min(want, pending_.size());
    std::memcpy(buf.data(), pending_.data(), n);
    pending_.erase(0, n);
  } else {
    auto r = readConn(buf.first(want));
    if (!r) return r;
    n = *r;
    if (n == 0) {
      eof_ = true;
      // `length_` can't be zero here, as that case returned above, so the engine closed before
      // sending all it had announced.
      if (length_) return base::Fail("unexpected EOF", base::ErrorKind::kIO);
      return size_t{0};
    }
  }
  if (length_) *length_ -= n;
  return n;
}

base::Result<std::string> Response::ReadAll(size_t limit) {
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    auto n = ReadBody(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    // Checked before appending, so `out` never grows past `limit`; a body of exactly `limit` bytes
    // passes.
    if (out.size() + *n > limit) return base::Fail("engine reply too large", base::ErrorKind::kInvalid);
    out.append(buf, *n);
  }
}

base::Result<size_t> Response::ReadRaw(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  // Bytes that came in together with the head are the start of the stream and must go out before
  // anything new from the socket.
  if (!pending_.empty()) {
    size_t n = std::min(buf.size(), pending_.size());
    std::memcpy(buf.data(), pending_.data(), n);
    pending_.erase(0, n);
    return n;
  }
  return readConn(buf);
}

base::Result<std::unique_ptr<Response>> Do(const base::Context& ctx, const EngineHost& host, const Request& req) {
  auto conn = Dial(ctx, host);
  if (!conn) return std::unexpected(conn.error());
  std::string msg = req.method + " " + req.target + " HTTP/1.1\r\n";
  // The engine ignores the host of a Unix-socket request; "docker" is what its clients send.
  msg += "Host: " + (host.unixSocket ? std::string("docker") : host.host + ":" + host.port) + "\r\n";
  msg += "User-Agent: talmo\r\n";
  for (const auto& [k, v] : req.headers) msg += k + ": " + v + "\r\n";
  // A POST without a body still states a length of 0, so the engine knows not to wait for one.
  if (!req.body.empty() || req.method == "POST") {
    if (!req.contentType.empty()) msg += "Content-Type: " + req.contentType + "\r\n";
    msg += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  }
  if (!req.headers.Has("Connection")) msg += "Connection: close\r\n";
  msg += "\r\n";
  msg += req.body;

  EngineConn* c = conn->get();
  uint64_t cb = ctx.OnDone([c] { c->Shutdown(); });
  // Removes the callback before the connection goes away, and prefers the context's error, because
  // a cancellation shows up here as a failed write or an unexpected end.
  auto fail = [&](base::Error e) -> base::Result<std::unique_ptr<Response>> {
    ctx.RemoveCallback(cb);
    if (auto ce = ctx.Err()) return std::unexpected(*ce);
    return std::unexpected(std::move(e));
  };
  if (auto w = c->WriteAll(msg); !w) return fail(w.error());
  std::string got;
  size_t end = std::string::npos;
  size_t searched = 0;
  char buf[8192];
  while ((end = base::http_wire::FindHeadEnd(got, searched)) == std::string::npos) {
    // Tested before each read, so `got` can pass the limit by at most one 8192-byte buffer.
    if (got.size() > base::http_wire::kMaxHeadBytes) {
      return fail(base::Error("engine reply head too large", base::ErrorKind::kInvalid));
    }
    auto n = c->Read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) return fail(base::Error("unexpected EOF", base::ErrorKind::kIO));
    got.append(buf, *n);
  }
  auto head = base::http_wire::ParseResponseHead(std::string_view(got).substr(0, end));
  if (!head) return fail(head.error());
  auto framing = base::http_wire::Framing(head->Headers);
  if (!framing) return fail(base::Error("malformed reply framing from the engine", base::ErrorKind::kIO));
  // The 4 bytes skipped are the two line ends that close the head.
  std::string rest = got.substr(end + 4);
  // The reply takes the cancellation over with its own registration.
  auto resp = std::make_unique<Response>(std::move(*conn), std::move(*head), *framing, std::move(rest), ctx);
  // Removed only now that the reply has registered, so there is no moment at which a cancellation
  // would go unnoticed.
  ctx.RemoveCallback(cb);
  if (auto ce = ctx.Err()) return std::unexpected(*ce);
  return resp;
}

}  // namespace talmo::runner::docker
