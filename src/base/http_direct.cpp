// The transport that does not load libcurl: one HTTP/1.1 exchange per connection over a
// non-blocking socket, TLS through OpenSSL. See NewDirectTransport in http.h for why it exists.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/http.h"
#include "base/http_wire.h"
#include "base/sigpipe.h"
#include "base/text.h"
#include "base/url.h"

namespace talmo::base::http {

namespace {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// Sets both the kDeadline kind and the "timeout" code, so each limit that runs out in this
// transport looks the same to a caller whichever phase it hit; only the text differs.
Error TimedOut(std::string what) { return Error(std::move(what), ErrorKind::kDeadline).WithCode("timeout"); }

// `cause`, marked as a request that did not reach the server whole; its text is unchanged.
Error NotSent(Error cause) {
  // Wrapping keeps the cause's own error, and the code is set on the wrapper. RoundTrip uses this
  // for a send that failed or ran out of time, so callers can tell it from a failure after the
  // whole request went out.
  Error e = Wrap("", std::move(cause));
  e.WithCode(std::string(kRequestNotSentCode));
  return e;
}
// For error texts: 1500 milliseconds reads as "1500ms".
std::string Millis(std::chrono::milliseconds d) { return fmt::format("{}ms", d.count()); }

// A proxy from the environment that libcurl would use for this scheme (it reads http_proxy only
// in lower case, against header injection through the HTTP_PROXY variable of CGI programs).
bool ProxyConfigured(std::string_view scheme) {
  // A variable that is set but empty counts as no proxy.
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
  };
  if (scheme == "http" && set("http_proxy")) return true;
  if (scheme == "https" && (set("https_proxy") || set("HTTPS_PROXY"))) return true;
  // The all_proxy pair is asked for any scheme, including the empty one RoundTrip passes for a URL
  // that did not parse. Only the presence of a proxy is decided here; exemptions such as no_proxy
  // are not looked at, so an exempt host still goes through Fallback.
  return set("all_proxy") || set("ALL_PROXY");
}

// Takes the address without brackets: "::1" is a literal, "[::1]" is not. Resolve uses the answer
// to skip the lookup thread, Handshake to choose between checking an IP address and a host name.
bool IsIPLiteral(const std::string& host) {
  in6_addr a6{};
  in_addr a4{};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

std::string OpenSSLReason() {
  // Takes the oldest error in this thread's OpenSSL queue, which is nearest the root cause, and
  // empties the rest so that a later call does not report them as its own.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// The limits of one exchange as points in time. A phase ends at its own limit or at the whole
// exchange's, whichever comes first, and says which one ran out.
struct Clockwork {
  // Taken when the object is made, so RoundTrip creates it just before connecting. The total limit
  // and the connect limit both count from here.
  TimePoint start = Clock::now();
  Limits lim;

  // A total of zero or less means no overall limit, given as nullopt. Waiter::Wait then waits
  // without a deadline.
  std::optional<TimePoint> Total() const {
    if (lim.total.count() <= 0) return std::nullopt;
    return start + lim.total;
  }
  std::optional<TimePoint> Phase(std::chrono::milliseconds limit, TimePoint from) const {
    std::optional<TimePoint> end = Total();
    // With a total of 1000ms and a phase limit of 5000ms from the start, the end stays at 1000ms;
    // with a phase limit of 300ms it becomes 300ms. The comparison is strict, so on a tie the
    // total is kept. A phase limit of zero or less adds nothing.
    if (limit.count() > 0 && (!end || from + limit < *end)) end = from + limit;
    return end;
  }
  // The error for a phase that ran out at `end`.
  Error Expired(std::optional<TimePoint> end, std::string phaseText) const {
    // The end is compared with the total to learn which limit it came from, so `end` must be a
    // value made by Phase or Total on this same object. A freshly computed time would be blamed on
    // the phase.
    if (Total() && end == Total()) return TimedOut("timeout after " + Millis(lim.total) + " (whole exchange)");
    return TimedOut(std::move(phaseText));
  }
};

// Waits for a socket, the caller's context or a deadline. The context wakes the wait through an
// eventfd, so a cancel acts at once.
class Waiter {
 public:
  // Keeps a reference to the context, which must outlive the waiter. If no eventfd can be had, no
  // callback is registered and Wait falls back to looking at the context at short intervals.
  explicit Waiter(const Context& ctx) : ctx_(ctx) {
    efd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (efd_ >= 0) {
      int fd = efd_;
      cb_ = ctx.OnDone([fd] {
        // An eventfd takes 8-byte writes. Nothing reads the counter back, so once cancelled it
        // stays readable and each later Wait sees it too.
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
      });
    }
  }
  ~Waiter() {
    if (efd_ >= 0) {
      // The callback goes before the descriptor is closed; in the other order a late cancel could
      // write to a number the process has since reused for something else.
      ctx_.RemoveCallback(cb_);
      ::close(efd_);
    }
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  enum class Outcome { kReady, kExpired, kCancelled };

  // Returns kReady when the socket is worth trying again, not when the operation is sure to
  // succeed. Callers therefore loop: try the call, wait for what it wants, try again.
  Outcome Wait(int fd, short events, std::optional<TimePoint> end) {
    for (;;) {
      if (ctx_.Done()) return Outcome::kCancelled;
      int timeout = -1;
      if (end) {
        // Rounded up, so 0.3ms left becomes a 1ms poll. Rounding down would give 0 and report the
        // deadline as passed before it is.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*end - Clock::now()).count();
        if (left <= 0) return Outcome::kExpired;
        // Long waits are cut into slices of a minute, which keeps the value within an int. When a
        // slice ends with nothing to report, the loop works out the time left afresh.
        timeout = static_cast<int>(std::min<int64_t>(left, 60'000));
      }
      pollfd fds[2] = {{fd, events, 0}, {efd_, POLLIN, 0}};
      // Without an eventfd only the socket is polled, for at most 50ms at a time, and the check of
      // the context at the top of the loop notices a cancel. With one, -1 means wait until
      // something happens.
      int n = ::poll(fds, efd_ >= 0 ? 2 : 1, efd_ >= 0 ? timeout : std::min(timeout < 0 ? 50 : timeout, 50));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Outcome::kReady;  // let the following call report the socket's error
      // Looked at before the socket, so a cancel wins when both are ready at once.
      if (efd_ >= 0 && fds[1].revents != 0) return Outcome::kCancelled;
      // Any event counts, including POLLERR and POLLHUP, which poll reports unasked. The caller's
      // next socket call then yields the actual error.
      if (fds[0].revents != 0) return Outcome::kReady;
    }
  }

  bool Cancelled() const { return ctx_.Done(); }
  Error CancelError() const { return ctx_.Err().value_or(Error("context canceled", ErrorKind::kCanceled)); }

 private:
  const Context& ctx_;
  int efd_ = -1;
  uint64_t cb_ = 0;
};

// Name resolution on a thread of its own, so a stuck resolver cannot outlast the exchange's
// limits: the lookup is left to finish in the background and its result dropped.
struct Lookup {
  // Guards `done`, `rc` and `result` while the lookup thread may still write them. Both sides hold
  // the object through a shared_ptr, so whichever finishes last frees it and the address list with
  // it.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  addrinfo* result = nullptr;
  ~Lookup() {
    if (result != nullptr) freeaddrinfo(result);
  }
};

// One connection: a socket and, for https, its TLS session.
class Connection {
 public:
  Connection() = default;
  // Covers each way out of RoundTrip, including a handshake that stopped halfway. SSL_free does
  // not close a descriptor given through SSL_set_fd, so the socket is closed separately, after the
  // session that uses it.
  ~Connection() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd_ = -1;
  SSL* ssl_ = nullptr;
};

}  // namespace

// Holds only what exchanges share: the options, the TLS context and the libcurl transport, the
// last two made on first use. Sockets, deadlines and buffers live in RoundTrip's own frame, so
// calls from several threads meet only at `mu_`.
class DirectTransport final : public Transport {
 public:
  explicit DirectTransport(TransportOptions o) : opts_(std::move(o)) {}
  ~DirectTransport() override {
    if (tls_ != nullptr) SSL_CTX_free(tls_);
  }

  Result<Response> RoundTrip(const Context& ctx, const Request& req) override;

 private:
  Transport& Fallback();
  Result<SSL_CTX*> TlsContext();
  Result<void> Resolve(const std::string& host, const std::string& port, const Clockwork& clock,
                       Waiter& waiter, std::shared_ptr<Lookup>& out);
  Result<void> Connect(Connection& c, const std::string& host, const std::string& port, const Clockwork& clock,
                       Waiter& waiter);
  Result<void> Handshake(Connection& c, const std::string& host, const Clockwork& clock, Waiter& waiter);

  TransportOptions opts_;
  // Guards the creation of `curl_` and `tls_`. Once set, neither is replaced before the
  // destructor, so the pointer or reference handed out stays good after the lock is released.
  std::mutex mu_;
  std::shared_ptr<CurlTransport> curl_;
  SSL_CTX* tls_ = nullptr;
};

Transport& DirectTransport::Fallback() {
  std::lock_guard lk(mu_);
  // Passes the same options on, so a request that is handed over keeps its limits, certificates
  // and proxy settings.
  if (!curl_) curl_ = NewCurlTransport(opts_);
  return *curl_;
}

Result<SSL_CTX*> DirectTransport::TlsContext() {
  std::lock_guard lk(mu_);
  // One context serves all connections; loading the trusted certificates is the costly part and
  // happens once. A failed setup is not remembered, so the next https request tries again.
  if (tls_ != nullptr) return tls_;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return Fail(Error("TLS setup failed: " + OpenSSLReason(), ErrorKind::kIO));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A peer that closes without a TLS close alert ends the reply like a plain close would.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (opts_.insecure_skip_verify) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Becomes true once any source of trust was accepted. With none, every handshake would fail on
    // its certificate, so setup stops here with a clearer error.
    bool loaded = false;
    if (opts_.ca_pem.empty()) {
      // Honours SSL_CERT_FILE and SSL_CERT_DIR, like the system's other TLS clients.
      loaded = SSL_CTX_set_default_verify_paths(ctx) == 1;
    } else {
      X509_STORE* store = SSL_CTX_get_cert_store(ctx);
      BIO* bio = BIO_new_mem_buf(opts_.ca_pem.data(), static_cast<int>(opts_.ca_pem.size()));
      // The PEM text may hold several certificates; each pass reads the next until none is left.
      // The store takes its own reference, hence the X509_free after each add. One accepted
      // certificate is enough for `loaded`.
      while (X509* cert = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr) {
        loaded = X509_STORE_add_cert(store, cert) == 1 || loaded;
        X509_free(cert);
      }
      if (bio != nullptr) BIO_free(bio);
      ERR_clear_error();  // the end of the PEM text reads as an error
    }
    if (!loaded) {
      SSL_CTX_free(ctx);
      return Fail(Error("TLS setup failed: no trusted certificates could be loaded", ErrorKind::kIO));
    }
  }
  tls_ = ctx;
  return tls_;
}

Result<void> DirectTransport::Resolve(const std::string& host, const std::string& port, const Clockwork& clock,
                                      Waiter& waiter, std::shared_ptr<Lookup>& out) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  // Replaced by a fresh object on each call, because an abandoned thread may still write to the
  // one it captured.
  out = std::make_shared<Lookup>();
  if (IsIPLiteral(host)) {
    // A literal needs no name server, so it is converted on the calling thread. No other thread
    // touches the result, which is why neither the lock nor `done` is used on this path.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    out->rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &out->result);
  } else {
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    // Everything is captured by value: the thread is detached and may outlive this call, its
    // arguments and the transport. The lookup itself runs before the lock is taken, so a slow
    // resolver never holds up the waiting side.
    std::thread([l = out, host, port, hints] {
      addrinfo* r = nullptr;
      int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &r);
      std::lock_guard lk(l->mu);
      l->rc = rc;
      l->result = r;
      l->done = true;
      l->cv.notify_all();
    }).detach();
    const std::optional<TimePoint> end = clock.Phase(clock.lim.connect, clock.start);
    std::unique_lock lk(out->mu);
    for (;;) {
      if (out->done) break;
      // The context's cancel wakes the socket waiter, not this condition: look at it often.
      if (waiter.Cancelled()) return Fail(waiter.CancelError());
      // Cancels are noticed within about 20ms. Near the deadline the slice is shortened, so the
      // wait does not run past it.
      TimePoint slice = Clock::now() + std::chrono::milliseconds(20);
      if (end && *end < slice) slice = *end;
      out->cv.wait_until(lk, slice);
      // A result that arrives right at the deadline is still taken, since `done` is tested first.
      if (!out->done && end && Clock::now() >= *end) {
        return Fail(clock.Expired(end, "timeout after " + Millis(clock.lim.connect) + " while connecting"));
      }
    }
  }
  // Read without the lock: either no thread was started, or `done` was seen under the lock and the
  // thread writes nothing after it.
  if (out->rc != 0) {
    return Fail(Error(fmt::format("connect failed: Could not resolve host: {}", host), ErrorKind::kIO));
  }
  return {};
}

Result<void> DirectTransport::Connect(Connection& c, const std::string& host, const std::string& port,
                                      const Clockwork& clock, Waiter& waiter) {
  std::shared_ptr<Lookup> lookup;
  if (auto r = Resolve(host, port, clock, waiter, lookup); !r) return r;
  // Counted from the clock's start, so this is the same moment Resolve used. With a limit of 5s
  // and a lookup that took 3s, 2s remain for all the addresses together.
  const std::optional<TimePoint> end = clock.Phase(clock.lim.connect, clock.start);
  // Reported only if every address fails; each failure overwrites it, so the message names the
  // last one.
  int lastErrno = ECONNREFUSED;
  for (addrinfo* ai = lookup->result; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      lastErrno = errno;
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      // EINPROGRESS is the normal answer of a non-blocking socket; anything else is final for this
      // address and the next one is tried.
      if (errno != EINPROGRESS) {
        lastErrno = errno;
        ::close(fd);
        continue;
      }
      switch (waiter.Wait(fd, POLLOUT, end)) {
        case Waiter::Outcome::kCancelled:
          ::close(fd);
          return Fail(waiter.CancelError());
        case Waiter::Outcome::kExpired:
          ::close(fd);
          return Fail(clock.Expired(end, "timeout after " + Millis(clock.lim.connect) + " while connecting"));
        case Waiter::Outcome::kReady:
          break;
      }
      // Writable only means the attempt is over. SO_ERROR tells how it ended, with 0 for
      // connected.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        lastErrno = err;
        ::close(fd);
        continue;
      }
    }
    // From here the Connection owns the descriptor; until this line each way out of the loop
    // closes it by hand.
    c.fd_ = fd;
    return {};
  }
  return Fail(Error(fmt::format("connect failed: Failed to connect to {} port {}: {}", host, port,
                                std::strerror(lastErrno)),
                    ErrorKind::kIO));
}

Result<void> DirectTransport::Handshake(Connection& c, const std::string& host, const Clockwork& clock,
                                        Waiter& waiter) {
  auto tls = TlsContext();
  if (!tls) return Fail(tls.error());
  // Stored in the connection at once, so its destructor frees the session on any return below.
  c.ssl_ = SSL_new(*tls);
  if (c.ssl_ == nullptr || SSL_set_fd(c.ssl_, c.fd_) != 1) {
    return Fail(Error("TLS setup failed: " + OpenSSLReason(), ErrorKind::kIO));
  }
  const bool literal = IsIPLiteral(host);
  // Sent as SNI so that a server with several names picks the right certificate. SNI carries host
  // names only, so a literal address is left out.
  if (!literal) SSL_set_tlsext_host_name(c.ssl_, host.c_str());
  if (!opts_.insecure_skip_verify) {
    // Chain verification alone accepts a valid certificate for any site. These settings tie it to
    // the requested name or address, and must be in place before SSL_connect, which applies them.
    X509_VERIFY_PARAM* param = SSL_get0_param(c.ssl_);
    if (literal) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    }
  }
  // Unlike the connect limit, this one counts from now, so time spent on lookup and connecting
  // does not shorten it. The total limit still caps it.
  const std::optional<TimePoint> end = clock.Phase(clock.lim.tls_handshake, Clock::now());
  // OpenSSL writes to the socket without MSG_NOSIGNAL, so a peer that has closed could raise
  // SIGPIPE. The plain path in RoundTrip passes that flag itself.
  SigpipeGuard guard;
  for (;;) {
    // SSL_get_error also looks at this thread's error queue, so an old entry left there could turn
    // a plain "want read" into a failure.
    ERR_clear_error();
    int rc = SSL_connect(c.ssl_);
    if (rc == 1) return {};
    int why = SSL_get_error(c.ssl_, rc);
    short events = why == SSL_ERROR_WANT_READ ? POLLIN : why == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (events == 0) {
      // A refused certificate is explained by the verify result, which is more telling than the
      // queue's general handshake error; the queue is used when the verify result is fine.
      long verify = SSL_get_verify_result(c.ssl_);
      std::string reason = verify != X509_V_OK
                               ? std::string("certificate problem: ") + X509_verify_cert_error_string(verify)
                               : OpenSSLReason();
      return Fail(Error(fmt::format("TLS handshake with {} failed: {}", host, reason), ErrorKind::kIO));
    }
    switch (waiter.Wait(c.fd_, events, end)) {
      case Waiter::Outcome::kCancelled:
        return Fail(waiter.CancelError());
      case Waiter::Outcome::kExpired:
        return Fail(clock.Expired(end, "TLS handshake timeout after " + Millis(clock.lim.tls_handshake)));
      case Waiter::Outcome::kReady:
        break;
    }
  }
}

Result<Response> DirectTransport::RoundTrip(const Context& ctx, const Request& req) {
  if (ctx.Done()) return Fail(*ctx.Err());
  auto parsed = url::Parse(req.url);
  std::string scheme = parsed ? text::ToLower(parsed->scheme) : std::string();
  // What this transport does not do itself goes to libcurl, which does it all.
  if ((opts_.use_environment_proxy && ProxyConfigured(scheme)) || !opts_.unix_socket_path.empty() ||
      opts_.follow_redirects || req.body_source || req.on_body || req.on_head) {
    return Fallback().RoundTrip(ctx, req);
  }
  // Done before any connection is opened. A line break inside a name or value would otherwise end
  // the field early and let the rest pass as further fields.
  for (const auto& [name, value] : req.headers) {
    if (!http_wire::ValidFieldName(name) || !http_wire::ValidFieldValue(value)) {
      return Fail(Error("invalid header field " + std::string(name), ErrorKind::kInvalid));
    }
  }
  if (req.method.empty() || !http_wire::ValidFieldName(req.method)) {
    return Fail(Error("invalid method", ErrorKind::kInvalid));
  }
  if (!parsed) return Fail(Error("invalid URL: " + parsed.error().Text(), ErrorKind::kInvalid));
  if (scheme != "http" && scheme != "https") {
    return Fail(Error("invalid URL: unsupported protocol scheme \"" + parsed->scheme + "\"", ErrorKind::kInvalid));
  }
  const std::string host = parsed->Hostname();
  if (host.empty()) return Fail(Error("invalid URL: no host in URL", ErrorKind::kInvalid));
  const bool tls = scheme == "https";
  const std::string defaultPort = tls ? "443" : "80";
  const std::string port = parsed->Port().empty() ? defaultPort : parsed->Port();

  Clockwork clock;
  // A request's own limits replace the transport's as a whole; they are not merged field by field.
  clock.lim = req.limits.value_or(opts_.limits);
  // Declared before the connection and used by every phase, so one cancel callback serves the
  // whole exchange.
  Waiter waiter(ctx);
  Connection conn;
  if (auto r = Connect(conn, host, port, clock, waiter); !r) return Fail(r.error());
  if (tls) {
    if (auto r = Handshake(conn, host, clock, waiter); !r) return Fail(r.error());
  }

  // The request, with only the caller's fields beside Host, User-Agent and Content-Length.
  std::string target = parsed->path.empty() ? "/" : parsed->path;
  if (parsed->has_query) target += "?" + parsed->query;
  // A colon in the host means an IPv6 address, which needs its brackets back: "::1" on port 8080
  // becomes "[::1]:8080". A default port is left out.
  std::string hostField = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != defaultPort) hostField += ":" + port;
  std::string out = req.method + " " + target + " HTTP/1.1\r\nHost: " + hostField + "\r\n";
  if (!opts_.user_agent.empty() && !req.headers.Has("User-Agent")) out += "User-Agent: " + opts_.user_agent + "\r\n";
  for (const auto& [name, value] : req.headers) out += name + (value.empty() ? ":" : ": " + value) + "\r\n";
  // A POST with an empty body still announces a length of 0, since some servers refuse one without
  // it. A caller's own Content-Length is kept as given.
  if ((!req.body.empty() || req.method == "POST") && !req.headers.Has("Content-Length")) {
    out += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  }
  out += "\r\n";
  out += req.body;

  const std::string where = fmt::format("{} port {}", host, port);
  auto lostError = [&](std::string what) {
    return Error("connection lost: " + what + " (" + where + ")", ErrorKind::kIO);
  };
  auto lost = [&](std::string what) { return Fail(lostError(std::move(what))); };
  const std::optional<TimePoint> totalEnd = clock.Total();

  SigpipeGuard guard;
  // Sends everything, or says why not. A server may answer before it has read the whole request
  // (a refusal of its size) and close: its reply is still read below, and only when there is none
  // is the failure to send the exchange's error.
  std::optional<Error> sendFailed;
  // A view into `out`, which must stay unchanged until the loop ends.
  std::string_view pending = out;
  while (!pending.empty() && !sendFailed) {
    ssize_t n;
    short want = POLLOUT;
    if (conn.ssl_ != nullptr) {
      ERR_clear_error();
      // At most 1 MiB per call, which also fits the int parameter. OpenSSL wants a write that
      // could not finish repeated with the same bytes, and it is, because `pending` moves only
      // after a success.
      int rc = SSL_write(conn.ssl_, pending.data(), static_cast<int>(std::min<size_t>(pending.size(), 1 << 20)));
      n = rc;
      if (rc <= 0) {
        int why = SSL_get_error(conn.ssl_, rc);
        // TLS may have to read a record before it can write, so the wait follows what OpenSSL asks
        // for, not the direction of the call.
        if (why == SSL_ERROR_WANT_READ) want = POLLIN;
        else if (why != SSL_ERROR_WANT_WRITE) sendFailed = lostError("send failed: " + OpenSSLReason());
      }
    } else {
      n = ::send(conn.fd_, pending.data(), pending.size(), MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        sendFailed = lostError(std::string("send failed: ") + std::strerror(errno));
      }
    }
    if (sendFailed) break;
    if (n > 0) {
      pending.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    switch (waiter.Wait(conn.fd_, want, totalEnd)) {
      case Waiter::Outcome::kCancelled: return Fail(waiter.CancelError());
      case Waiter::Outcome::kExpired:
        // Marked as not sent because part of the request is still pending. The end is the total
        // limit itself, so Expired words it as the whole exchange.
        return Fail(NotSent(clock.Expired(totalEnd, "timeout while sending the request")));
      case Waiter::Outcome::kReady: break;
    }
  }

  // Appends what arrives to `buf`; false at the end of the reply's bytes.
  std::string buf;
  // Returns after the first read that brings bytes, at most 16 KiB, so callers can test for
  // completeness in between. An error means failure, cancel or deadline; what had arrived stays in
  // `buf`.
  auto readSome = [&](std::optional<TimePoint> end, std::string phaseText) -> Result<bool> {
    char chunk[16384];
    for (;;) {
      ssize_t n;
      short want = POLLIN;
      if (conn.ssl_ != nullptr) {
        ERR_clear_error();
        int rc = SSL_read(conn.ssl_, chunk, sizeof chunk);
        n = rc;
        if (rc <= 0) {
          int why = SSL_get_error(conn.ssl_, rc);
          // The peer's close alert, and through SSL_OP_IGNORE_UNEXPECTED_EOF also a close without
          // one. Whether the reply was complete by then is for the caller to judge.
          if (why == SSL_ERROR_ZERO_RETURN) return false;
          if (why == SSL_ERROR_WANT_WRITE) want = POLLOUT;
          else if (why != SSL_ERROR_WANT_READ) return lost("receive failed: " + OpenSSLReason());
        }
      } else {
        n = ::recv(conn.fd_, chunk, sizeof chunk, 0);
        if (n == 0) return false;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          return lost(std::string("receive failed: ") + std::strerror(errno));
        }
      }
      if (n > 0) {
        buf.append(chunk, static_cast<size_t>(n));
        return true;
      }
      switch (waiter.Wait(conn.fd_, want, end)) {
        case Waiter::Outcome::kCancelled: return Fail(waiter.CancelError());
        case Waiter::Outcome::kExpired: return Fail(clock.Expired(end, std::move(phaseText)));
        case Waiter::Outcome::kReady: break;
      }
    }
  };

  // The head of the final reply; interim 1xx replies are passed over.
  const std::optional<TimePoint> headEnd = clock.Phase(clock.lim.response_headers, Clock::now());
  const std::string headText = "timeout after " + Millis(clock.lim.response_headers) + " awaiting response headers";
  http_wire::ResponseHead head;
  size_t searched = 0;  // a head arriving in small reads is searched once, not again from its start
  for (;;) {
    size_t end = http_wire::FindHeadEnd(buf, searched);
    if (end == std::string::npos) {
      if (buf.size() > http_wire::kMaxHeadBytes) return lost("reply head too large");
      auto more = readSome(headEnd, headText);
      // With no usable head, the earlier failure to send explains more than the read error that
      // followed from it, so it is the one reported.
      if (sendFailed && (!more || !*more)) return Fail(NotSent(std::move(*sendFailed)));
      if (!more) return Fail(more.error());
      if (!*more) return lost(buf.empty() ? "empty reply from server" : "reply ended inside its head");
      continue;
    }
    auto h = http_wire::ParseResponseHead(std::string_view(buf).substr(0, end));
    if (!h && sendFailed) return Fail(NotSent(std::move(*sendFailed)));
    if (!h) return Fail(Error(h.error().Text() + " (" + where + ")", ErrorKind::kIO));
    // The 4 is the blank line that ends the head. What stays in `buf` is the next head after an
    // interim reply, or the start of the body.
    buf.erase(0, end + 4);
    searched = 0;
    // 101 is final: after it the connection no longer speaks HTTP, so no further head would come.
    if (h->Status >= 100 && h->Status < 200 && h->Status != 101) continue;
    head = std::move(*h);
    break;
  }

  // Must come before the loop below, which moves the strings out of head.Headers. A framing error
  // is kept and reported by readBody.
  auto framing = http_wire::Framing(head.Headers);
  Response resp;
  resp.status = head.Status;
  for (auto& [k, v] : head.Headers) resp.headers.Add(std::move(k), std::move(v));
  // Zero or less means no cap.
  const int64_t cap = clock.lim.max_body_bytes;
  auto tooLarge = [&] {
    return Fail(Error(fmt::format("response body larger than {} bytes", cap), ErrorKind::kInvalid)
                    .WithCode("body_too_large"));
  };
  // The body, as its framing says. A reply to a request that could not be sent whole is what the
  // server chose to say before it closed: its head counts even when its body is cut short, and it
  // is marked as such, so no caller takes it for an answer to the request.
  resp.request_sent_whole = !sendFailed;
  auto readBody = [&]() -> Result<Response> {
    const std::string bodyText = "timeout after " + Millis(clock.lim.total) + " (whole exchange)";
    // These replies have no body even when their fields give a length, as the answer to HEAD does;
    // waiting for one would hang until the deadline.
    const bool noBody = req.method == "HEAD" || head.Status == 204 || head.Status == 304 || head.Status == 101;
    if (!framing) return lost("malformed reply framing");
    if (noBody) return std::move(resp);
    if (framing->Chunked) {
      // Without a cap the decoder still needs a limit, so it gets one far beyond what memory could
      // hold.
      const size_t limit = cap > 0 ? static_cast<size_t>(cap) : SIZE_MAX / 4;
      http_wire::ChunkedDecoder decoder(limit);
      for (;;) {
        // Feed removes what it has decoded, so `buf` keeps only an unfinished piece between reads.
        auto done = decoder.Feed(buf);
        if (!done) {
          if (done.error().code() == http_wire::kTooLargeCode) return tooLarge();
          return lost("malformed chunked reply");
        }
        if (*done) {
          resp.body = std::move(decoder.Body());
          return std::move(resp);
        }
        auto more = readSome(totalEnd, bodyText);
        if (!more) return Fail(more.error());
        if (!*more) return lost("reply ended inside its body");
      }
    }
    if (framing->LengthKnown) {
      // Refused on the announced length, before more of the body is read: a length of 5000 against
      // a cap of 1000 fails at once.
      if (cap > 0 && framing->Length > static_cast<size_t>(cap)) return tooLarge();
      while (buf.size() < framing->Length) {
        auto more = readSome(totalEnd, bodyText);
        if (!more) return Fail(more.error());
        if (!*more) return lost("reply ended inside its body");
      }
      // Drops anything after the announced length; the connection is not used again.
      buf.resize(framing->Length);
      resp.body = std::move(buf);
      return std::move(resp);
    }
    // Neither a length nor chunks: the body runs to the close.
    for (;;) {
      // Checked after each read, so at most one read's worth beyond the cap is held in memory.
      if (cap > 0 && buf.size() > static_cast<size_t>(cap)) return tooLarge();
      auto more = readSome(totalEnd, bodyText);
      if (!more) return Fail(more.error());
      if (!*more) break;
    }
    resp.body = std::move(buf);
    return std::move(resp);
  };
  auto whole = readBody();
  // `resp` is still intact here, since readBody moves it out only on success. The status and
  // fields are returned with an empty body and request_sent_whole false. Too large a body stays an
  // error even then.
  if (!whole && sendFailed && whole.error().code() != "body_too_large") {
    resp.body.clear();
    return resp;
  }
  return whole;
}

std::shared_ptr<Transport> NewDirectTransport(TransportOptions options) {
  return std::make_shared<DirectTransport>(std::move(options));
}

}  // namespace talmo::base::http
