#include "pellix/provider/auth/login_server_http.h"

#include <sys/socket.h>

#include <mutex>

#include "base/http_wire.h"
#include "base/loopback_server.h"
#include "base/text.h"
#include "base/url.h"

namespace pellix::provider::auth {

namespace {

namespace wire = talmo::base::http_wire;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Login pages hold keys and codes: never cached, never framed, and nothing loaded from elsewhere.
Fields PageHeaders() {
  return {{"X-Content-Type-Options", "nosniff"},
          {"X-Frame-Options", "DENY"},
          {"Referrer-Policy", "no-referrer"},
          {"Content-Security-Policy",
           "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; form-action 'self'; "
           "frame-ancestors 'none'; base-uri 'none'"}};
}

constexpr size_t kMaxBody = 64 * 1024;  // a form with a key; nothing bigger is read
constexpr auto kIOTimeout = std::chrono::seconds(15);

void Answer(int fd, const HttpReply& out) {
  Fields fields = PageHeaders();
  bool cache_set = false;
  for (const auto& [k, v] : out.headers) {
    // A handler's field never carries a line break into the head.
    if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
    fields.emplace_back(k, v);
    if (talmo::base::text::EqualFoldASCII(k, "Cache-Control")) cache_set = true;
  }
  if (!cache_set) fields.emplace_back("Cache-Control", "no-store");
  (void)wire::SendAll(fd, wire::ResponseBytes(out.status, out.content_type, out.body, fields));
  // What the peer still sends (a refused body) is read and dropped, so closing does not reset the
  // connection before the answer is read.
  ::shutdown(fd, SHUT_WR);
  wire::SetTimeout(fd, SO_RCVTIMEO, std::chrono::milliseconds(1000));
  std::string sink;
  for (size_t drained = 0; drained < kMaxBody + wire::kMaxHeadBytes && wire::RecvSome(fd, sink);) {
    drained += sink.size();
    sink.clear();
  }
}

}  // namespace

HttpReply HtmlReply(int status, std::string body) {
  HttpReply r;
  r.status = status;
  r.content_type = "text/html; charset=utf-8";
  r.body = std::move(body);
  return r;
}

HttpReply TextReply(int status, std::string body) {
  HttpReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

struct LoopbackHTTP::Impl {
  std::unique_ptr<talmo::base::ConnectionServer> server;
  HttpHandler handler;
  base::Context life = base::Context::WithCancel(base::Context::Background());
  std::mutex mu;
  bool stopped = false;

  void Serve(talmo::base::ConnectionServer::Conn& c) {
    const int fd = c.fd();
    wire::SetTimeout(fd, SO_RCVTIMEO, kIOTimeout);
    wire::SetTimeout(fd, SO_SNDTIMEO, kIOTimeout);
    std::string buf;
    auto head = wire::ReadHead(fd, buf);
    if (!head) {
      if (head.error().code() == wire::kTooLargeCode) return Answer(fd, TextReply(431, "request header fields too large"));
      return Answer(fd, TextReply(400, "bad request"));
    }
    if (!*head) return;  // the peer went away or stopped sending
    const wire::RequestHead& h = **head;
    auto body = wire::ReadBody(fd, h, std::move(buf), kMaxBody);
    if (!body) {
      if (body.error().code() == wire::kTooLargeCode) return Answer(fd, TextReply(413, "payload too large"));
      return Answer(fd, TextReply(400, "bad request"));
    }
    if (!*body) return;
    auto path = talmo::base::url::PathUnescape(h.Path);
    if (!path) return Answer(fd, TextReply(400, "bad request"));
    // From here the answer is being worked out: a shutdown waits for it.
    if (!c.MarkBusy()) return;
    HttpRequest in;
    in.method = h.Method;
    in.path = std::move(*path);
    in.target = h.Target;
    if (size_t q = h.Target.find('?'); q != std::string::npos) in.query = h.Target.substr(q + 1);
    in.host = h.Header("Host").value_or("");
    const auto origin = h.Header("Origin");
    in.has_origin = origin.has_value();
    in.origin = origin.value_or("");
    in.content_type = h.Header("Content-Type").value_or("");
    in.body = std::move(**body);
    Answer(fd, handler(in, life));
  }
};

LoopbackHTTP::LoopbackHTTP() : impl_(std::make_unique<Impl>()) {}

base::Result<std::unique_ptr<LoopbackHTTP>> LoopbackHTTP::Bind(const std::string& host, int port,
                                                                HttpHandler handler) {
  auto server = talmo::base::ConnectionServer::Bind(host, port);
  if (!server) return base::Fail(server.error());
  std::unique_ptr<LoopbackHTTP> s(new LoopbackHTTP());
  s->impl_->handler = std::move(handler);
  s->impl_->server = std::move(*server);
  s->port_ = s->impl_->server->Port();
  return s;
}

void LoopbackHTTP::Start() {
  Impl& impl = *impl_;
  std::lock_guard lk(impl.mu);
  if (impl.stopped) return;
  impl.server->Start([&impl](talmo::base::ConnectionServer::Conn& c) { impl.Serve(c); });
}

base::Result<void> LoopbackHTTP::Shutdown(const base::Context& ctx) {
  Impl& impl = *impl_;
  {
    std::lock_guard lk(impl.mu);
    if (impl.stopped) return {};
    impl.stopped = true;
  }
  // Requests still being read are cut; those being answered are waited for, and told to stop
  // when `ctx` ends first.
  const uint64_t id = ctx.OnDone([&impl] { impl.life.Cancel(); });
  impl.server->Stop(true);
  ctx.RemoveCallback(id);
  impl.life.Cancel();
  if (auto err = ctx.Err()) return base::Fail(*err);
  return {};
}

LoopbackHTTP::~LoopbackHTTP() {
  impl_->life.Cancel();
  (void)Shutdown(base::Context::Background());
}

}  // namespace pellix::provider::auth
