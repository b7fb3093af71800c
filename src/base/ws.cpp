// The websocket client over Boost.Beast. This is the only file that includes Beast or Asio, so
// their heavy headers are compiled once. Each connection owns an io_context run by one thread;
// the public calls post their operation to it and wait, which keeps every touch of the stream on
// that one thread (Beast streams are not thread-safe) while allowing one read and one write to be
// in flight together.
#include "base/ws.h"

#include <array>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/encoding.h"
#include "base/term_sanitize.h"
#include "base/text.h"
#include "base/url.h"

namespace talmo::base::ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using beast::error_code;

using text::EqualFoldASCII;
using text::HasPrefix;
using text::HasSuffix;
using text::Split;
using text::ToLower;
using text::TrimSpace;

constexpr std::string_view kCloseCodePrefix = "websocket-close:";

std::string CloseCodeText(int code) {
  switch (code) {
    case 1000: return "(normal)";
    case 1001: return "(going away)";
    case 1002: return "(protocol error)";
    case 1003: return "(unsupported data)";
    case 1005: return "(no status)";
    case 1006: return "(abnormal closure)";
    case 1007: return "(invalid payload data)";
    case 1008: return "(policy violation)";
    case 1009: return "(message too big)";
    case 1010: return "(mandatory extension missing)";
    case 1011: return "(internal server error)";
    case 1015: return "(TLS handshake error)";
    default: return "";
  }
}

Error CloseError(int code, std::string_view reason) {
  std::string text = "websocket: close " + std::to_string(code);
  if (std::string t = CloseCodeText(code); !t.empty()) text += " " + t;
  // The peer's reason is its own text: on the error's one line, every control written out.
  if (!reason.empty()) text += ": " + term::ShowTerminalControls(reason);
  return Error(std::move(text), ErrorKind::kIO).WithCode(std::string(kCloseCodePrefix) + std::to_string(code));
}

// The system's text in the lower-case form the program prints.
std::string Lower(const error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z') m[0] = static_cast<char>(m[0] - 'A' + 'a');
  return m;
}

bool IsCredentialHeader(std::string_view name) {
  return EqualFoldASCII(name, "Authorization") || EqualFoldASCII(name, "Cookie") ||
         EqualFoldASCII(name, "Proxy-Authorization");
}

struct Target {
  bool tls = false;
  std::string host;        // without brackets
  std::string port;        // digits
  std::string hostHeader;  // as written in the URL
  std::string resource;    // path and query
};

Result<Target> ParseTarget(std::string_view raw) {
  auto u = url::Parse(raw);
  if (!u) return Fail(Wrap("malformed ws or wss URL", u.error()));
  Target t;
  const std::string scheme = ToLower(u->scheme);
  if (scheme == "ws") {
    t.tls = false;
  } else if (scheme == "wss") {
    t.tls = true;
  } else {
    return Fail("malformed ws or wss URL", ErrorKind::kInvalid);
  }
  if (u->has_userinfo) return Fail("websocket: user information in the URL is not supported", ErrorKind::kInvalid);
  t.host = u->Hostname();
  if (t.host.empty()) return Fail("malformed ws or wss URL", ErrorKind::kInvalid);
  t.port = u->Port();
  if (t.port.empty()) t.port = t.tls ? "443" : "80";
  t.hostHeader = u->host;
  t.resource = u->path.empty() ? "/" : u->path;
  if (u->has_query) t.resource += "?" + u->query;
  return t;
}

std::string EnvFirst(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (const char* v = std::getenv(n); v != nullptr && *v != '\0') return v;
  }
  return "";
}

// NO_PROXY: comma-separated hosts or domains ("example.com" and ".example.com" also cover their
// sub-domains), each optionally with a port; "*" covers everything.
bool NoProxyCovers(std::string_view noProxy, std::string_view host, std::string_view port) {
  for (const std::string& raw : Split(noProxy, ",")) {
    std::string entry = ToLower(TrimSpace(raw));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::string entryPort;
    if (auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(']') == std::string::npos &&
                                       entry.find(':') == colon) {
      entryPort = entry.substr(colon + 1);
      entry.resize(colon);
    }
    if (!entryPort.empty() && entryPort != port) continue;
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    const std::string h = ToLower(host);
    if (h == entry || (h.size() > entry.size() && HasSuffix(h, "." + entry))) return true;
  }
  return false;
}

struct Proxy {
  std::string host, port, authorization;
};

Result<std::optional<Proxy>> ProxyFor(const Target& t) {
  if (url::IsLoopbackHost(t.host)) return std::optional<Proxy>();
  std::string raw = t.tls ? EnvFirst({"HTTPS_PROXY", "https_proxy"}) : EnvFirst({"HTTP_PROXY", "http_proxy"});
  if (raw.empty()) return std::optional<Proxy>();
  if (NoProxyCovers(EnvFirst({"NO_PROXY", "no_proxy"}), t.host, t.port)) return std::optional<Proxy>();
  if (raw.find("://") == std::string::npos) raw = "http://" + raw;
  auto u = url::Parse(raw);
  if (!u) return Fail(Wrap("invalid proxy address", u.error()));
  if (ToLower(u->scheme) != "http") return Fail("proxy: unknown scheme: " + u->scheme, ErrorKind::kUnsupported);
  Proxy p{u->Hostname(), u->Port(), ""};
  if (p.port.empty()) p.port = "80";
  if (u->has_userinfo) {
    // userinfo is "user:password" as written (percent escapes kept); Basic takes the decoded form.
    auto decoded = url::PathUnescape(u->userinfo);
    if (!decoded) return Fail(Wrap("invalid proxy address", decoded.error()));
    p.authorization = "Basic " + encoding::Base64Encode(*decoded);
  }
  return std::optional<Proxy>(std::move(p));
}

// The byte stream under the websocket: TCP, or TLS over TCP. Both kinds sit behind this one type
// and reach it through type-erased handlers, so Beast's websocket code is compiled once rather
// than once per stream kind and per handler (that code was nearly all of this file's build).
class Transport {
 public:
  using executor_type = asio::io_context::executor_type;
  using IoHandler = std::move_only_function<void(error_code, size_t)>;
  using DoneHandler = std::move_only_function<void(error_code)>;

  Transport(asio::io_context& ioc, ssl::context* tls) : ioc_(ioc) {
    if (tls != nullptr) {
      tls_.emplace(ioc, *tls);
    } else {
      plain_.emplace(ioc);
    }
  }

  executor_type get_executor() noexcept { return ioc_.get_executor(); }
  tcp::socket& socket() { return tls_ ? tls_->next_layer() : *plain_; }
  beast::ssl_stream<tcp::socket>* tls() { return tls_ ? &*tls_ : nullptr; }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    ReadSome(Gather<asio::mutable_buffer>(buffers), IoHandler(std::forward<Handler>(handler)));
  }
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    WriteSome(Gather<asio::const_buffer>(buffers), IoHandler(std::forward<Handler>(handler)));
  }

  void ReadSome(const std::array<asio::mutable_buffer, 8>& buffers, IoHandler handler) {
    if (tls_) {
      tls_->async_read_some(buffers, std::move(handler));
    } else {
      plain_->async_read_some(buffers, std::move(handler));
    }
  }
  void WriteSome(const std::array<asio::const_buffer, 8>& buffers, IoHandler handler) {
    if (tls_) {
      tls_->async_write_some(buffers, std::move(handler));
    } else {
      plain_->async_write_some(buffers, std::move(handler));
    }
  }
  // Beast's own teardown of the stream kind: TLS close_notify first, then the TCP shutdown.
  void Teardown(beast::role_type role, DoneHandler handler) {
    using websocket::async_teardown;
    if (tls_) {
      async_teardown(role, *tls_, std::move(handler));
    } else {
      async_teardown(role, *plain_, std::move(handler));
    }
  }

 private:
  // The first non-empty buffers of a sequence: a partial read or write is what *_some promises.
  template <class B, class Seq>
  static std::array<B, 8> Gather(const Seq& seq) {
    std::array<B, 8> out{};
    size_t n = 0;
    for (auto it = asio::buffer_sequence_begin(seq); it != asio::buffer_sequence_end(seq) && n < out.size(); ++it) {
      const B b(*it);
      if (b.size() > 0) out[n++] = b;
    }
    return out;
  }

  asio::io_context& ioc_;
  std::optional<tcp::socket> plain_;
  std::optional<beast::ssl_stream<tcp::socket>> tls_;
};

// Found by Beast through argument-dependent lookup.
template <class Handler>
void async_teardown(beast::role_type role, Transport& t, Handler&& handler) {
  t.Teardown(role, Transport::DoneHandler(std::forward<Handler>(handler)));
}
void beast_close_socket(Transport& t) {
  error_code ignored;
  t.socket().close(ignored);
}

using WS = websocket::stream<Transport, /*deflateSupported=*/false>;
using WriteDone = std::move_only_function<void(error_code)>;

class ConnImpl final : public Conn {
 public:
  explicit ConnImpl(bool tls)
      : work_(asio::make_work_guard(ioc_)), ws_(ioc_, MakeTLSContext(tls)), readTimer_(ioc_), writeTimer_(ioc_) {
    thread_ = std::jthread([this] {
      for (;;) {
        try {
          ioc_.run();
          return;
        } catch (...) {
          // A step of the dial threw (a header Beast refuses, say): the dial fails, as it did
          // when the dial was one coroutine. Elsewhere an exception is as fatal as before.
          if (!dial_) throw;
          Finish(Error("websocket: dial failed", ErrorKind::kIO));
        }
      }
    });
  }

  ~ConnImpl() override {
    OnIo([this] {
      closed_ = true;
      Shutdown();
      readTimer_.cancel();
      writeTimer_.cancel();
      if (resolver_) resolver_->cancel();
    });
    work_.reset();
    ioc_.stop();
    thread_.join();
  }

  Result<void> DoDial(const Context& ctx, const Target& target, const DialOptions& opts,
                      const std::optional<Proxy>& proxy) {
    // The whole dial is bounded by the handshake time-out and by the context; either ends it by
    // closing the socket, which fails whatever step is running.
    // A stop can still be on its way when the dial ends (the deadline fires just as the last step
    // completes), so what it touches is shared, not on this frame.
    auto abort = std::make_shared<std::atomic<int>>(0);  // 1: context, 2: time-out, 3: dial over
    auto stop = [this, abort](int why) {
      asio::post(ioc_, [this, abort, why] {
        int expected = 0;
        if (abort->compare_exchange_strong(expected, why)) {
          if (resolver_) resolver_->cancel();
          Shutdown();
        }
      });
    };
    Dialing dialing{target, opts, proxy, {}, {}, {}, {}, {}};
    auto fut = dialing.done.get_future();
    asio::steady_timer deadline(ioc_);
    OnIo([&] {
      if (opts.handshake_timeout > std::chrono::nanoseconds::zero()) {
        deadline.expires_after(opts.handshake_timeout);
        deadline.async_wait([stop](const error_code& ec) {
          if (!ec) stop(2);
        });
      }
      dial_ = &dialing;
      Resolve();
    });
    const uint64_t cb = ctx.OnDone([stop] { stop(1); });
    std::optional<Error> err = fut.get();
    ctx.RemoveCallback(cb);
    OnIo([&] { deadline.cancel(); });
    // From here a late stop finds the dial over and leaves the connection alone; one that got in
    // first has shut it, and the dial reports why.
    int expected = 0;
    abort->compare_exchange_strong(expected, 3);
    const int why = abort->load();
    if (why == 1) return Fail(ctx.Err().value_or(Error("context canceled", ErrorKind::kCanceled)));
    if (why == 2) return Fail("i/o timeout", ErrorKind::kDeadline);
    if (err) return Fail(std::move(*err));
    return {};
  }

  Result<Message> Read() override {
    std::promise<Result<Message>> p;
    auto f = p.get_future();
    asio::post(ioc_, [this, &p] {
      ws_.async_read(readBuf_, [this, &p](const error_code& ec, size_t) {
        if (ec) {
          p.set_value(Fail(ReadError(ec)));
          return;
        }
        Message m{ws_.got_text() ? MessageType::kText : MessageType::kBinary,
                  beast::buffers_to_string(readBuf_.data())};
        readBuf_.consume(readBuf_.size());
        p.set_value(std::move(m));
      });
    });
    return f.get();
  }

  Result<void> Write(MessageType type, std::string_view data, std::optional<TimePoint> deadline) override {
    return WriteOp(deadline, [this, type, data](WriteDone done) {
      ws_.text(type == MessageType::kText);
      ws_.async_write(asio::buffer(data.data(), data.size()),
                      [h = std::move(done)](const error_code& ec, size_t) mutable { h(ec); });
    });
  }

  Result<void> WritePing(std::string_view payload, std::optional<TimePoint> deadline) override {
    if (payload.size() > 125) return Fail("websocket: invalid control frame", ErrorKind::kInvalid);
    return WriteOp(deadline, [this, payload](WriteDone done) {
      ws_.async_ping(websocket::ping_data(payload.data(), payload.size()), std::move(done));
    });
  }

  Result<void> WriteClose(int code, std::string_view reason, std::optional<TimePoint> deadline) override {
    if (reason.size() > 123) return Fail("websocket: invalid control frame", ErrorKind::kInvalid);
    return WriteOp(deadline, [this, code, reason](WriteDone done) {
      websocket::close_reason cr(static_cast<websocket::close_code>(code), beast::string_view(reason.data(), reason.size()));
      ws_.async_close(cr, std::move(done));
    });
  }

  void SetReadDeadline(std::optional<TimePoint> deadline) override {
    OnIo([this, deadline] { Arm(readTimer_, readGen_, readExpired_, deadline); });
  }

  void SetReadLimit(uint64_t bytes) override {
    OnIo([this, bytes] { ws_.read_message_max(bytes); });
  }

  void SetPongHandler(std::function<void(std::string_view)> handler) override {
    std::lock_guard lk(pongMu_);
    pong_ = std::move(handler);
  }

  Result<void> Close() override {
    bool first = false;
    OnIo([this, &first] {
      first = !closed_;
      closed_ = true;
      Shutdown();
    });
    if (!first) return Fail("use of closed network connection", ErrorKind::kIO);
    return {};
  }

 private:
  // What the steps of a dial share; lives on DoDial's frame, which waits for `done`.
  struct Dialing {
    Target target;
    DialOptions opts;
    std::optional<Proxy> proxy;
    std::promise<std::optional<Error>> done;
    http::request<http::empty_body> connect;
    beast::flat_buffer buf;
    std::optional<http::response_parser<http::empty_body>> parser;
    websocket::response_type res;
  };

  ssl::context* MakeTLSContext(bool tls) {
    if (!tls) return nullptr;
    sslCtx_.emplace(ssl::context::tls_client);
    sslCtx_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    // Honours SSL_CERT_FILE and SSL_CERT_DIR, like the system's other TLS clients.
    sslCtx_->set_default_verify_paths();
    sslCtx_->set_verify_mode(ssl::verify_peer);
    return &*sslCtx_;
  }

  // Runs `fn` on the I/O thread and waits for it (inline when already there).
  template <class F>
  void OnIo(F&& fn) {
    if (ioc_.get_executor().running_in_this_thread()) {
      fn();
      return;
    }
    std::promise<void> p;
    auto f = p.get_future();
    asio::post(ioc_, [&] {
      fn();
      p.set_value();
    });
    f.get();
  }

  void Shutdown() {
    error_code ignored;
    ws_.next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
    ws_.next_layer().socket().close(ignored);
  }

  void Arm(asio::steady_timer& timer, uint64_t& gen, bool& expired, std::optional<TimePoint> deadline) {
    const uint64_t g = ++gen;
    timer.cancel();
    if (!deadline) return;
    timer.expires_at(*deadline);
    timer.async_wait([this, g, &gen, &expired](const error_code& ec) {
      if (ec || g != gen) return;
      expired = true;
      Shutdown();
    });
  }

  Result<void> WriteOp(std::optional<TimePoint> deadline, const std::function<void(WriteDone)>& start) {
    std::lock_guard lk(writeMu_);
    std::promise<error_code> p;
    auto f = p.get_future();
    asio::post(ioc_, [&] {
      if (closed_) {
        p.set_value(asio::error::bad_descriptor);
        return;
      }
      Arm(writeTimer_, writeGen_, writeExpired_, deadline);
      start([this, &p](const error_code& ec) {
        ++writeGen_;
        writeTimer_.cancel();
        p.set_value(ec);
      });
    });
    const error_code ec = f.get();
    if (!ec) return {};
    std::optional<Error> err;
    OnIo([&] {
      if (writeExpired_ || readExpired_) {
        err = Error("i/o timeout", ErrorKind::kDeadline);
      } else if (closed_) {
        err = Error("use of closed network connection", ErrorKind::kIO);
      } else if (ec == websocket::error::closed) {
        err = Error("websocket: close sent", ErrorKind::kIO);
      } else {
        err = Error("write: " + Lower(ec), ErrorKind::kIO);
      }
    });
    return Fail(std::move(*err));
  }

  // Runs on the I/O thread.
  Error ReadError(const error_code& ec) {
    if (readExpired_ || writeExpired_) return Error("i/o timeout", ErrorKind::kDeadline);
    if (closed_) return Error("use of closed network connection", ErrorKind::kIO);
    if (ec == websocket::error::closed) {
      const auto& r = ws_.reason();
      return CloseError(static_cast<int>(r.code), std::string_view(r.reason.data(), r.reason.size()));
    }
    if (ec == websocket::error::message_too_big) return Error("websocket: read limit exceeded", ErrorKind::kInvalid);
    if (ec == asio::error::eof || ec == http::error::end_of_stream || ec == asio::ssl::error::stream_truncated) {
      // The connection ended without a close frame: a network failure, not a peer's close code.
      return Error("websocket: close 1006 (abnormal closure): unexpected EOF", ErrorKind::kIO);
    }
    return Error("read: " + Lower(ec), ErrorKind::kIO);
  }

  // The dial, one step per function, each started on the I/O thread by the one before:
  // lookup, connect, proxy tunnel, TLS, upgrade.
  void Finish(std::optional<Error> err) {
    Dialing* d = std::exchange(dial_, nullptr);
    if (d != nullptr) d->done.set_value(std::move(err));
  }
  // Whether the dial ends here: on `ec` (failing with `text`), or because it already ended.
  bool Failed(const error_code& ec, const std::function<std::string()>& text) {
    if (dial_ == nullptr) return true;
    if (!ec) return false;
    Finish(Error(text(), ErrorKind::kIO));
    return true;
  }
  const std::string& ConnectHost() const { return dial_->proxy ? dial_->proxy->host : dial_->target.host; }
  const std::string& ConnectPort() const { return dial_->proxy ? dial_->proxy->port : dial_->target.port; }

  void Resolve() {
    resolver_.emplace(ioc_);
    resolver_->async_resolve(ConnectHost(), ConnectPort(), [this](const error_code& ec, tcp::resolver::results_type endpoints) {
      if (Failed(ec, [&] { return "dial tcp " + ConnectHost() + ":" + ConnectPort() + ": lookup: " + Lower(ec); })) return;
      asio::async_connect(ws_.next_layer().socket(), endpoints, [this](const error_code& ec, const tcp::endpoint&) {
        if (Failed(ec, [&] { return "dial tcp " + ConnectHost() + ":" + ConnectPort() + ": connect: " + Lower(ec); })) return;
        if (dial_->proxy) {
          Tunnel();
        } else {
          SecureAndUpgrade();
        }
      });
    });
  }

  void Tunnel() {
    const Target& target = dial_->target;
    const std::string authority =
        (target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host) + ":" + target.port;
    auto& req = dial_->connect;
    req = http::request<http::empty_body>{http::verb::connect, authority, 11};
    req.set(http::field::host, authority);
    if (!dial_->proxy->authorization.empty()) req.set(http::field::proxy_authorization, dial_->proxy->authorization);
    http::async_write(ws_.next_layer().socket(), req, [this](const error_code& ec, size_t) {
      if (Failed(ec, [&] { return "proxy: " + Lower(ec); })) return;
      auto& parser = dial_->parser.emplace();
      parser.skip(true);  // a CONNECT answer has no body; the tunnel starts right after the header
      http::async_read_header(ws_.next_layer().socket(), dial_->buf, parser, [this](const error_code& ec, size_t) {
        if (Failed(ec, [&] { return "proxy: " + Lower(ec); })) return;
        const auto& res = dial_->parser->get();
        if (res.result_int() != 200) {
          Finish(Error("proxy: " + std::to_string(res.result_int()) + " " +
                           term::ShowTerminalControls(std::string(res.reason())),
                       ErrorKind::kIO));
          return;
        }
        if (dial_->buf.size() != 0) {
          Finish(Error("proxy: unexpected data after the tunnel was opened", ErrorKind::kIO));
          return;
        }
        SecureAndUpgrade();
      });
    });
  }

  void SecureAndUpgrade() {
    auto* tls = ws_.next_layer().tls();
    if (tls == nullptr) {
      Upgrade();
      return;
    }
    const std::string& host = dial_->target.host;
    SSL* native = tls->native_handle();
    boost::system::error_code addrEc;
    (void)asio::ip::make_address(host, addrEc);
    X509_VERIFY_PARAM* param = SSL_get0_param(native);
    if (addrEc) {
      // Server name indication and the name check are for names only, not addresses.
      SSL_set_tlsext_host_name(native, host.c_str());
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    }
    tls->async_handshake(ssl::stream_base::client, [this](const error_code& ec) {
      if (Failed(ec, [&] { return "tls: " + Lower(ec); })) return;
      Upgrade();
    });
  }

  void Upgrade() {
    // Beast's own time-outs stay off: deadlines are the caller's.
    websocket::stream_base::timeout to{};
    to.handshake_timeout = websocket::stream_base::none();
    to.idle_timeout = websocket::stream_base::none();
    to.keep_alive_pings = false;
    ws_.set_option(to);
    ws_.read_message_max(0);
    ws_.auto_fragment(false);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::pong) return;
      std::function<void(std::string_view)> h;
      {
        std::lock_guard lk(pongMu_);
        h = pong_;
      }
      if (h) h(std::string_view(payload.data(), payload.size()));
    });
    std::vector<std::pair<std::string, std::string>> headers = dial_->opts.headers;
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      req.erase(http::field::user_agent);
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    ws_.async_handshake(dial_->res, dial_->target.hostHeader, dial_->target.resource, [this](const error_code& ec) {
      if (dial_ != nullptr && ec == websocket::condition::handshake_failed) {
        Finish(Error("websocket: bad handshake", ErrorKind::kIO));
        return;
      }
      if (Failed(ec, [&] { return "websocket: " + Lower(ec); })) return;
      Finish(std::nullopt);
    });
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::optional<ssl::context> sslCtx_;
  WS ws_;
  std::optional<tcp::resolver> resolver_;
  beast::flat_buffer readBuf_;
  asio::steady_timer readTimer_, writeTimer_;
  // Touched on the I/O thread only.
  Dialing* dial_ = nullptr;
  uint64_t readGen_ = 0, writeGen_ = 0;
  bool readExpired_ = false, writeExpired_ = false, closed_ = false;
  std::mutex writeMu_;
  std::mutex pongMu_;
  std::function<void(std::string_view)> pong_;
  std::jthread thread_;
};

}  // namespace

std::optional<int> CloseCode(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (text::HasPrefix(e->code(), kCloseCodePrefix)) {
      return std::stoi(e->code().substr(kCloseCodePrefix.size()));
    }
  }
  return std::nullopt;
}

Result<std::unique_ptr<Conn>> Dial(const Context& ctx, std::string_view rawURL, const DialOptions& options) {
  auto target = ParseTarget(rawURL);
  if (!target) return Fail(target.error());
  if (!target->tls && !url::IsLoopbackHost(target->host)) {
    for (const auto& [name, value] : options.headers) {
      if (IsCredentialHeader(name)) {
        return Fail("websocket: refusing to send credentials over unencrypted ws to " + target->host,
                    ErrorKind::kPermission);
      }
    }
  }
  std::optional<Proxy> proxy;
  if (options.proxy_from_environment) {
    auto p = ProxyFor(*target);
    if (!p) return Fail(p.error());
    proxy = std::move(*p);
  }
  if (ctx.Done()) return Fail(ctx.Err().value_or(Error("context canceled", ErrorKind::kCanceled)));
  auto c = std::make_unique<ConnImpl>(target->tls);
  TALMO_TRY(c->DoDial(ctx, *target, options, proxy));
  return std::unique_ptr<Conn>(std::move(c));
}

}  // namespace talmo::base::ws
