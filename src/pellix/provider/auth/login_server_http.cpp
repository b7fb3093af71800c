// The library was built with these; the class layouts in its header depend on them.
#define CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#include "pellix/provider/auth/login_server_http.h"

#include <sys/socket.h>

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace pellix::provider::auth {

namespace {

// Login pages hold keys and codes: never cached, never framed, and nothing loaded from elsewhere.
void AddPageHeaders(httplib::Response& res) {
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("Content-Security-Policy",
                 "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; form-action 'self'; "
                 "frame-ancestors 'none'; base-uri 'none'");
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
  httplib::Server server;
  HttpHandler handler;
  std::thread thread;
  std::atomic<bool> finished{false};
  base::Context life = base::Context::WithCancel(base::Context::Background());
  base::Context done = base::Context::WithCancel(base::Context::Background());
  std::mutex mu;
  bool stopped = false;

  void Handle(const httplib::Request& req, httplib::Response& res) {
    HttpRequest in;
    in.method = req.method;
    in.path = req.path;
    in.target = req.target;
    if (size_t q = req.target.find('?'); q != std::string::npos) in.query = req.target.substr(q + 1);
    in.host = req.get_header_value("Host");
    in.has_origin = req.has_header("Origin");
    in.origin = req.get_header_value("Origin");
    in.content_type = req.get_header_value("Content-Type");
    in.body = req.body;
    HttpReply out = handler(in, life);
    res.status = out.status;
    AddPageHeaders(res);
    bool cache_set = false;
    for (const auto& [k, v] : out.headers) {
      res.set_header(k, v);
      if (k == "Cache-Control") cache_set = true;
    }
    if (!cache_set) res.set_header("Cache-Control", "no-store");
    res.set_content(out.body, out.content_type);
  }
};

LoopbackHTTP::LoopbackHTTP() : impl_(std::make_unique<Impl>()) {}

base::Result<std::unique_ptr<LoopbackHTTP>> LoopbackHTTP::Bind(const std::string& host, int port,
                                                                HttpHandler handler) {
  std::unique_ptr<LoopbackHTTP> s(new LoopbackHTTP());
  Impl& impl = *s->impl_;
  impl.handler = std::move(handler);
  // The library's default shares the port (SO_REUSEPORT) with any later listener of the same
  // user, which could then take a redirect meant for this one: only reuse a closed port.
  impl.server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  impl.server.set_keep_alive_max_count(1);  // one request per connection: stopping never waits on idle peers
  impl.server.set_read_timeout(15, 0);
  impl.server.set_write_timeout(15, 0);
  impl.server.set_payload_max_length(64 * 1024);  // a form with a key; nothing bigger is read
  auto route = [&impl](const httplib::Request& req, httplib::Response& res) { impl.Handle(req, res); };
  impl.server.Get(".*", route);
  impl.server.Post(".*", route);
  impl.server.Put(".*", route);
  impl.server.Patch(".*", route);
  impl.server.Delete(".*", route);
  impl.server.Options(".*", route);

  errno = 0;
  if (port == 0) {
    s->port_ = impl.server.bind_to_any_port(host);
  } else {
    s->port_ = impl.server.bind_to_port(host, port) ? port : -1;
  }
  if (s->port_ <= 0) {
    std::string what = "listen tcp " + host + ":" + std::to_string(port);
    if (errno != 0) return base::Fail(base::ErrnoError(what, errno));
    return base::Fail(base::Error(what + ": cannot bind", base::ErrorKind::kIO));
  }
  return s;
}

namespace {

// Runs the accept loop on its own thread and returns once it runs (stop() only takes effect then).
void Launch(httplib::Server& server, std::thread& thread, std::atomic<bool>& finished, const base::Context& done) {
  thread = std::thread([&server, &finished, done] {
    server.listen_after_bind();
    finished = true;
    done.Cancel();
  });
  while (!server.is_running() && !finished) std::this_thread::yield();
}

}  // namespace

void LoopbackHTTP::Start() {
  Impl& impl = *impl_;
  std::lock_guard lk(impl.mu);
  if (impl.stopped || impl.thread.joinable()) return;
  Launch(impl.server, impl.thread, impl.finished, impl.done);
}

base::Result<void> LoopbackHTTP::Shutdown(const base::Context& ctx) {
  Impl& impl = *impl_;
  {
    std::lock_guard lk(impl.mu);
    if (impl.stopped) return {};
    impl.stopped = true;
    // A listener bound but never served still holds its socket, which only the loop's stop
    // closes.
    if (!impl.thread.joinable()) Launch(impl.server, impl.thread, impl.finished, impl.done);
  }
  impl.server.stop();
  const uint64_t id = ctx.OnDone([&impl] { impl.life.Cancel(); });
  impl.done.Wait();
  ctx.RemoveCallback(id);
  impl.thread.join();
  impl.life.Cancel();
  if (auto err = ctx.Err()) return base::Fail(*err);
  return {};
}

LoopbackHTTP::~LoopbackHTTP() {
  impl_->life.Cancel();
  (void)Shutdown(base::Context::Background());
}

}  // namespace pellix::provider::auth
