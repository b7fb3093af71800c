// The library was built with these; the class layouts in the header depend on them.
#define CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#include "support/fake_http_server.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "base/text.h"

namespace talmo::testsupport {

namespace {

// Worker pool that counts the connections the server accepted (one task per connection).
class CountingPool : public httplib::ThreadPool {
 public:
  CountingPool(size_t n, std::atomic<uint64_t>* counter) : ThreadPool(n), counter_(counter) {}
  void enqueue(std::function<void()> fn) override {
    // Counted on arrival in the queue, so a connection still waiting for a free worker is already
    // included.
    ++*counter_;
    ThreadPool::enqueue(std::move(fn));
  }

 private:
  std::atomic<uint64_t>* counter_;
};

// The server-side socket of the loopback connection between the two ports, or -1.
int FindServerSocket(int local_port, int remote_port) {
  // Probes descriptor numbers one by one, since the request gives only the ports. A client in the
  // same process holds the other end with the ports swapped: with the server on 8080 and the
  // client on 50000, the client's socket has local port 50000 and is passed over.
  for (int fd = 3; fd < 4096; ++fd) {
    sockaddr_in local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    // Fails for closed descriptors and for files that are not sockets, which are simply skipped.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 || local.sin_family != AF_INET) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    if (ntohs(local.sin_port) == local_port && ntohs(peer.sin_port) == remote_port) return fd;
  }
  return -1;
}

// A self-signed certificate for 127.0.0.1 and localhost, valid from an hour ago for a day.
struct SelfSigned {
  // Both pointers are owned here. The OpenSSL free functions accept null, so an exception halfway
  // through MakeSelfSigned() still releases whatever was created.
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string pem;
  ~SelfSigned() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

void AddExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject because it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("certificate extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores its own copy, so the extension made here must still be freed.
  X509_EXTENSION_free(ext);
}

std::unique_ptr<SelfSigned> MakeSelfSigned() {
  auto s = std::make_unique<SelfSigned>();
  s->key = EVP_EC_gen("P-256");
  s->cert = X509_new();
  if (s->key == nullptr || s->cert == nullptr) throw std::runtime_error("certificate key");
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(s->cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(s->cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(s->cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(s->cert), 24 * 3600);
  X509_set_pubkey(s->cert, s->key);
  X509_NAME* name = X509_get_subject_name(s->cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equal to subject is what makes the certificate its own root, so a client can verify it
  // with this one PEM.
  X509_set_issuer_name(s->cert, name);
  AddExt(s->cert, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(s->cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
  AddExt(s->cert, NID_ext_key_usage, "serverAuth");
  // Clients connecting by address match it against an IP entry, those using localhost against a
  // DNS entry, so both are listed.
  AddExt(s->cert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  // Signing comes last because the signature covers all the fields and extensions set above.
  if (X509_sign(s->cert, s->key, EVP_sha256()) == 0) throw std::runtime_error("certificate sign");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, s->cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // The data pointer refers to memory inside the BIO, so the text is copied out before the BIO is
  // freed.
  s->pem.assign(data, static_cast<size_t>(len));
  BIO_free(bio);
  return s;
}

}  // namespace

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::text::EqualFoldASCII(k, name)) return v;
  }
  return "";
}

// State shared by the test's thread, the accept thread and the pool workers. The mutex guards
// stopping, requests and scripts. The one condition variable signals both a new request and
// shutdown, so waiters must recheck their own predicate.
struct FakeHttpServer::Impl {
  std::unique_ptr<httplib::Server> server;
  std::atomic<uint64_t> accepted{0};
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;
  std::vector<RecordedRequest> requests;

  struct Script {
    std::vector<Reply> replies;
    size_t next = 0;
    Handler handler;
  };
  std::map<std::pair<std::string, std::string>, Script> scripts;

  void StartThread() {
    thread = std::thread([this] { server->listen_after_bind(); });
    // stop() only takes effect once the accept loop runs.
    while (!server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // Waits `d` (or until the server stops); true when the server is stopping.
  bool WaitStop(std::chrono::milliseconds d) {
    std::unique_lock lk(mu);
    // The predicate keeps a notification for a newly recorded request from ending the delay early.
    return cv.wait_for(lk, d, [&] { return stopping; });
  }
  void WaitStopForever() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return stopping; });
  }

  // Runs on a pool worker, possibly several at once. It records the request, picks a reply under
  // the lock, then releases the lock before anything that can block.
  void Dispatch(const httplib::Request& hreq, httplib::Response& hres) {
    RecordedRequest rr;
    rr.method = hreq.method;
    rr.path = hreq.path;
    rr.target = hreq.target;
    rr.body = hreq.body;
    rr.remote_port = hreq.remote_port;
    for (const auto& [k, v] : hreq.headers) rr.headers.emplace_back(k, v);

    Reply reply;
    bool found = false;
    Handler handler;
    {
      std::lock_guard lk(mu);
      requests.push_back(rr);
      cv.notify_all();
      // An exact method is tried before the wildcard, so a script for GET wins over one for * on
      // the same path.
      for (const std::string& m : {hreq.method, std::string("*")}) {
        auto it = scripts.find({m, hreq.path});
        if (it == scripts.end()) continue;
        Script& s = it->second;
        if (s.handler) {
          handler = s.handler;
        } else if (!s.replies.empty()) {
          // With two replies, successive requests take index 0, 1, 1 and so on. An empty list
          // leaves the default Reply, status 200 with an empty body, because the path still counts
          // as found.
          reply = s.replies[std::min(s.next, s.replies.size() - 1)];
          ++s.next;
        }
        found = true;
        break;
      }
    }
    // Called without the lock, so a handler may use On() or Requests() on this server without
    // deadlocking, but it can run on several workers at the same time.
    if (handler) reply = handler(rr);
    if (!found) reply = Reply::Text(404, "not found");

    if (reply.delay.count() > 0 && WaitStop(reply.delay)) return;
    hres.status = reply.status;
    for (const auto& [k, v] : reply.headers) hres.set_header(k, v);
    switch (reply.mode) {
      case Reply::Mode::kNormal:
        hres.set_content(reply.body, reply.content_type.c_str());
        break;
      case Reply::Mode::kNeverAnswer:
        WaitStopForever();
        break;
      case Reply::Mode::kCloseWithoutReply:
        // Shut the socket down under the server; its attempt to answer then fails quietly.
        if (int fd = FindServerSocket(hreq.local_port, hreq.remote_port); fd >= 0) shutdown(fd, SHUT_RDWR);
        break;
      case Reply::Mode::kChunked:
        // The provider runs after Dispatch() has returned, so it holds its own copy of the chunks.
        // Returning false, on shutdown or a failed write, abandons the stream without the final
        // chunk.
        hres.set_chunked_content_provider(
            reply.content_type,
            [this, chunks = reply.chunks, delay = reply.chunk_delay](size_t, httplib::DataSink& sink) {
              for (const std::string& c : chunks) {
                if (delay.count() > 0 && WaitStop(delay)) return false;
                if (!sink.write(c.data(), c.size())) return false;
              }
              sink.done();
              return true;
            });
        break;
      case Reply::Mode::kDropMidBody:
      case Reply::Mode::kResetMidBody: {
        bool reset = reply.mode == Reply::Mode::kResetMidBody;
        std::string body = reply.body;
        int local_port = hreq.local_port, remote_port = hreq.remote_port;
        hres.set_content_provider(
            body.size(), reply.content_type,
            [body, reset, local_port, remote_port](size_t, size_t, httplib::DataSink& sink) {
              // The full size was declared, but a 7-byte body sends only 3 bytes. Returning false
              // below then makes the server close the connection, leaving the client short of the
              // promised length.
              sink.write(body.data(), body.size() / 2);
              int fd = reset ? FindServerSocket(local_port, remote_port) : -1;
              if (fd >= 0) {
                linger l{1, 0};  // close abortively: the peer sees a reset
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
              }
              return false;
            });
        break;
      }
    }
  }
};

FakeHttpServer::FakeHttpServer() : impl_(std::make_unique<Impl>()) {}

namespace {
// Routes every method registered here to Dispatch(), which does the real matching. It must run
// before StartThread(), since the task queue factory is used when the server begins listening.
void Setup(FakeHttpServer::Impl& impl, httplib::Server& svr) {
  auto handler = [&impl](const httplib::Request& req, httplib::Response& res) { impl.Dispatch(req, res); };
  const char* any = R"(.*)";
  svr.Get(any, handler);
  svr.Post(any, handler);
  svr.Put(any, handler);
  svr.Patch(any, handler);
  svr.Delete(any, handler);
  svr.Options(any, handler);
  // Keep connections open as a real service would, so clients can show reuse.
  svr.set_keep_alive_max_count(1000000);
  svr.set_keep_alive_timeout(60);
  svr.set_tcp_nodelay(true);
  auto* counter = &impl.accepted;
  // A connection occupies one worker for as long as it is kept alive, so with 16 workers a 17th
  // simultaneous connection waits to be served.
  svr.new_task_queue = [counter] { return new CountingPool(16, counter); };
}
}  // namespace

std::unique_ptr<FakeHttpServer> FakeHttpServer::Start() {
  std::unique_ptr<FakeHttpServer> s(new FakeHttpServer());
  s->impl_->server = std::make_unique<httplib::Server>();
  Setup(*s->impl_, *s->impl_->server);
  // Binding happens before the thread starts, so the port is known and the socket is ready by the
  // time the caller gets the object.
  s->port_ = s->impl_->server->bind_to_any_port("127.0.0.1");
  if (s->port_ <= 0) throw std::runtime_error("fake server: cannot bind 127.0.0.1");
  s->impl_->StartThread();
  return s;
}

std::unique_ptr<FakeHttpServer> FakeHttpServer::StartTLS() {
  std::unique_ptr<FakeHttpServer> s(new FakeHttpServer());
  auto cert = MakeSelfSigned();
  s->tls_ = true;
  s->ca_pem_ = cert->pem;
  // The TLS context takes its own references to the certificate and key, so the local cert may be
  // freed when this function returns.
  auto tls = std::make_unique<httplib::SSLServer>(cert->cert, cert->key);
  if (!tls->is_valid()) throw std::runtime_error("fake server: TLS setup failed");
  s->impl_->server = std::move(tls);
  Setup(*s->impl_, *s->impl_->server);
  s->port_ = s->impl_->server->bind_to_any_port("127.0.0.1");
  if (s->port_ <= 0) throw std::runtime_error("fake server: cannot bind 127.0.0.1");
  s->impl_->StartThread();
  return s;
}

FakeHttpServer::~FakeHttpServer() {
  {
    std::lock_guard lk(impl_->mu);
    // Must be set before stop() and join(): workers held in a delay or an unanswered request wake
    // only on this flag, and the accept thread waits for its workers before it ends.
    impl_->stopping = true;
    impl_->cv.notify_all();
  }
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeHttpServer::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void FakeHttpServer::On(std::string method, std::string path, std::vector<Reply> replies) {
  std::lock_guard lk(impl_->mu);
  // Replaces an earlier script for the same method and path, and restarts the sequence at its
  // first reply.
  impl_->scripts[{std::move(method), std::move(path)}] = Impl::Script{std::move(replies), 0, nullptr};
}

void FakeHttpServer::On(std::string method, std::string path, Handler handler) {
  std::lock_guard lk(impl_->mu);
  impl_->scripts[{std::move(method), std::move(path)}] = Impl::Script{{}, 0, std::move(handler)};
}

std::vector<RecordedRequest> FakeHttpServer::Requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

size_t FakeHttpServer::RequestCount() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests.size();
}

size_t FakeHttpServer::RequestCount(std::string_view path) const {
  std::lock_guard lk(impl_->mu);
  size_t n = 0;
  for (const auto& r : impl_->requests) n += r.path == path ? 1 : 0;
  return n;
}

bool FakeHttpServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  // The count runs from the server's start, not from this call, so it returns at once if n
  // requests have already arrived.
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->requests.size() >= n; });
}

uint64_t FakeHttpServer::connections() const { return impl_->accepted.load(); }

}  // namespace talmo::testsupport
