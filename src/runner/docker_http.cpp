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

constexpr size_t kMaxHead = 64 * 1024;
constexpr std::chrono::milliseconds kDialTimeout = std::chrono::seconds(30);

bool ieq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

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
  if (host.empty() || ec != std::errc() || ptr != port.data() + port.size() || portNum <= 0 || portNum > 65535) {
    return base::Fail("invalid bind address format: " + h.text, base::ErrorKind::kInvalid);
  }
  h.host = std::string(host);
  h.port = std::string(port);
  return h;
}

base::Result<ResponseHead> ParseResponseHead(std::string_view head) {
  ResponseHead out;
  size_t eol = head.find('\n');
  std::string_view status = trim(head.substr(0, eol));
  // "HTTP/1.1 200 OK"
  if (!status.starts_with("HTTP/1.") || status.size() < 12 || status[8] != ' ') {
    return base::Fail("malformed HTTP response \"" + std::string(status.substr(0, 64)) + "\"", base::ErrorKind::kInvalid);
  }
  std::string_view code = status.substr(9, 3);
  if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      (status.size() > 12 && status[12] != ' ')) {
    return base::Fail("malformed HTTP status code \"" + std::string(code) + "\"", base::ErrorKind::kInvalid);
  }
  out.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 1);
  while (!rest.empty()) {
    size_t e = rest.find('\n');
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return base::Fail("malformed MIME header line: " + std::string(line.substr(0, 64)), base::ErrorKind::kInvalid);
    }
    std::string_view name = line.substr(0, colon);
    if (name.find_first_of(" \t") != std::string_view::npos) {
      return base::Fail("malformed MIME header line: " + std::string(line.substr(0, 64)), base::ErrorKind::kInvalid);
    }
    out.headers.Add(std::string(name), std::string(trim(line.substr(colon + 1))));
  }
  return out;
}

base::Result<size_t> ChunkedDecoder::Feed(std::string_view in, std::string& out) {
  size_t used = 0;
  while (used < in.size() && state_ != State::kDone) {
    switch (state_) {
      case State::kSize:
      case State::kDataEnd:
      case State::kTrailer: {
        size_t nl = in.find('\n', used);
        size_t take = (nl == std::string_view::npos ? in.size() : nl + 1) - used;
        line_.append(in.substr(used, take));
        used += take;
        if (line_.size() > 4096) return base::Fail("http chunk length too large", base::ErrorKind::kInvalid);
        if (line_.back() != '\n') return used;
        std::string_view line = trim(std::string_view(line_).substr(0, line_.size() - 1));
        if (state_ == State::kDataEnd) {
          if (!line.empty()) return base::Fail("malformed chunked encoding", base::ErrorKind::kInvalid);
          state_ = State::kSize;
        } else if (state_ == State::kTrailer) {
          if (line.empty()) state_ = State::kDone;
        } else {
          if (size_t semi = line.find(';'); semi != std::string_view::npos) line = trim(line.substr(0, semi));
          uint64_t n = 0;
          auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), n, 16);
          if (line.empty() || ec != std::errc() || p != line.data() + line.size()) {
            return base::Fail("invalid byte in chunk length", base::ErrorKind::kInvalid);
          }
          left_ = n;
          state_ = n == 0 ? State::kTrailer : State::kData;
        }
        line_.clear();
        break;
      }
      case State::kData: {
        size_t take = static_cast<size_t>(std::min<uint64_t>(left_, in.size() - used));
        out.append(in.substr(used, take));
        used += take;
        left_ -= take;
        if (left_ == 0) state_ = State::kDataEnd;
        break;
      }
      case State::kDone:
        break;
    }
  }
  return used;
}

base::Result<size_t> EngineConn::Read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return std::unexpected(base::ErrnoError("read", errno));
  }
}

base::Result<void> EngineConn::WriteAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::ErrnoError("write", errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void EngineConn::Shutdown() { ::shutdown(fd_.get(), SHUT_RDWR); }

base::Result<std::unique_ptr<EngineConn>> Dial(const base::Context& ctx, const EngineHost& host) {
  auto fd = host.unixSocket ? DialUnix(ctx, host.path, kDialTimeout) : DialTCP(ctx, host.host, host.port, kDialTimeout);
  if (!fd) {
    if (ctx.Done()) return std::unexpected(fd.error());
    return std::unexpected(cannotConnect(host, fd.error()));
  }
  return std::make_unique<EngineConn>(std::move(*fd));
}

Response::Response(std::unique_ptr<EngineConn> conn, ResponseHead head, std::string rest, const base::Context& ctx)
    : conn_(std::move(conn)), head_(std::move(head)), pending_(std::move(rest)), ctx_(ctx) {
  EngineConn* c = conn_.get();
  cb_ = ctx.OnDone([c] { c->Shutdown(); });
  if (auto te = head_.headers.Get("Transfer-Encoding"); te && ieq(trim(*te), "chunked")) {
    chunked_ = true;
  } else if (auto cl = head_.headers.Get("Content-Length")) {
    uint64_t n = 0;
    std::string_view v = trim(*cl);
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec == std::errc() && p == v.data() + v.size()) length_ = n;
  }
  if (head_.status == 204 || head_.status == 304 || (head_.status >= 100 && head_.status < 200)) length_ = 0;
}

Response::~Response() { Detach(); }

void Response::Detach() {
  if (uint64_t id = std::exchange(cb_, 0); id && ctx_) ctx_->RemoveCallback(id);
}

void Response::Shutdown() { conn_->Shutdown(); }

base::Result<size_t> Response::readConn(std::span<char> buf) {
  auto n = conn_->Read(buf);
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
    while (decoded_.empty() && !chunks_.Done()) {
      if (pending_.empty()) {
        auto n = fill();
        if (!n) return n;
        if (*n == 0) return base::Fail("unexpected EOF", base::ErrorKind::kIO);
      }
      auto used = chunks_.Feed(pending_, decoded_);
      if (!used) return std::unexpected(used.error());
      pending_.erase(0, *used);
    }
    if (decoded_.empty()) {
      eof_ = true;
      return size_t{0};
    }
    size_t n = std::min(buf.size(), decoded_.size());
    std::memcpy(buf.data(), decoded_.data(), n);
    decoded_.erase(0, n);
    return n;
  }
  size_t want = buf.size();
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
    if (out.size() + *n > limit) return base::Fail("engine reply too large", base::ErrorKind::kInvalid);
    out.append(buf, *n);
  }
}

base::Result<size_t> Response::ReadRaw(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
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
  if (!req.body.empty() || req.method == "POST") {
    if (!req.contentType.empty()) msg += "Content-Type: " + req.contentType + "\r\n";
    msg += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  }
  if (!req.headers.Has("Connection")) msg += "Connection: close\r\n";
  msg += "\r\n";
  msg += req.body;

  EngineConn* c = conn->get();
  uint64_t cb = ctx.OnDone([c] { c->Shutdown(); });
  auto fail = [&](base::Error e) -> base::Result<std::unique_ptr<Response>> {
    ctx.RemoveCallback(cb);
    if (auto ce = ctx.Err()) return std::unexpected(*ce);
    return std::unexpected(std::move(e));
  };
  if (auto w = c->WriteAll(msg); !w) return fail(w.error());
  std::string got;
  size_t end = std::string::npos;
  char buf[8192];
  while ((end = got.find("\r\n\r\n")) == std::string::npos) {
    if (got.size() > kMaxHead) return fail(base::Error("engine reply head too large", base::ErrorKind::kInvalid));
    auto n = c->Read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) return fail(base::Error("unexpected EOF", base::ErrorKind::kIO));
    got.append(buf, *n);
  }
  auto head = ParseResponseHead(std::string_view(got).substr(0, end));
  if (!head) return fail(head.error());
  std::string rest = got.substr(end + 4);
  // The reply takes the cancellation over with its own registration.
  auto resp = std::make_unique<Response>(std::move(*conn), std::move(*head), std::move(rest), ctx);
  ctx.RemoveCallback(cb);
  if (auto ce = ctx.Err()) return std::unexpected(*ce);
  return resp;
}

}  // namespace talmo::runner::docker
