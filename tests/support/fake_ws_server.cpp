/*
 * Runs a scriptable WebSocket server on loopback, plain or over TLS with a freshly issued
 * certificate. An accept thread wraps each socket in a ConnImpl, whose own thread does the TLS and
 * HTTP handshakes and then reads frames. Test threads never touch the socket's data: they queue
 * encoded frames and wake the connection thread through a pipe, and they wait on condition
 * variables for messages, pings or the end. The server's mutex guards the lists and counters
 * across connections, while each connection has its own for its queues. Destruction stops
 * accepting first, then stops and joins the connections.
 */
#include "support/fake_ws_server.h"

#include "base/sigpipe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/encoding.h"
#include "base/text.h"

namespace talmo::testsupport {
namespace {

// Takes the value in OpenSSL's configuration syntax, such as "critical,CA:TRUE". The certificate
// stores a copy of the extension, so the local one is freed.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Leaves the issuer, extensions and signature to the caller, who also owns the result. The
// certificate takes its own reference to the key.
X509* NewCert(EVP_PKEY* key, const char* cn, long serial) {
  X509* c = X509_new();
  // X.509 versions count from zero, so 2 means version 3, which extensions require.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // Valid from an hour ago until a day ahead, so a small clock difference does not make it look
  // not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600);
  X509_set_pubkey(c, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  return c;
}

std::string Pem(X509* c) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, c);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // The data pointer refers to memory inside the BIO, so the text is copied out before the BIO is
  // freed.
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

// A test CA and a server certificate it issued for 127.0.0.1 and localhost.
struct TestPKI {
  EVP_PKEY* caKey = nullptr;
  X509* ca = nullptr;
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~TestPKI() {
    X509_free(cert);
    EVP_PKEY_free(key);
    X509_free(ca);
    EVP_PKEY_free(caKey);
  }
};

std::unique_ptr<TestPKI> MakePKI() {
  auto p = std::make_unique<TestPKI>();
  p->caKey = EVP_EC_gen("P-256");
  p->ca = NewCert(p->caKey, "talmo test CA", 1);
  // Issuer equal to subject makes this certificate self-signed.
  X509_set_issuer_name(p->ca, X509_get_subject_name(p->ca));
  AddExt(p->ca, p->ca, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(p->ca, p->ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  // The signature covers the name and the extensions, so signing has to come after all of them are
  // set.
  if (X509_sign(p->ca, p->caKey, EVP_sha256()) == 0) throw std::runtime_error("sign CA");
  p->key = EVP_EC_gen("P-256");
  p->cert = NewCert(p->key, "127.0.0.1", 2);
  X509_set_issuer_name(p->cert, X509_get_subject_name(p->ca));
  AddExt(p->cert, p->ca, NID_basic_constraints, "critical,CA:FALSE");
  AddExt(p->cert, p->ca, NID_key_usage, "critical,digitalSignature");
  AddExt(p->cert, p->ca, NID_ext_key_usage, "serverAuth");
  // Clients match the host they connect to against these names, so a connection by IP address
  // needs the IP entry, not just a DNS one.
  AddExt(p->cert, p->ca, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  if (X509_sign(p->cert, p->caKey, EVP_sha256()) == 0) throw std::runtime_error("sign certificate");
  return p;
}

// Proves to the client that the server understood the upgrade: the key with the protocol's fixed
// GUID appended is hashed to 20 bytes, which give 28 base64 characters.
std::string AcceptKey(const std::string& key) {
  const std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), d);
  return base::encoding::Base64Encode(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

// Encodes one unfragmented, unmasked frame, as a server sends it. The text "hi" becomes 81 02 68
// 69 in hex.
std::string Frame(int opcode, std::string_view payload) {
  std::string f;
  f += static_cast<char>(0x80 | opcode);
  if (payload.size() < 126) {
    f += static_cast<char>(payload.size());
  } else if (payload.size() < 65536) {
    // A length byte of 126 announces a 16-bit big-endian length, so 300 bytes are written as 126,
    // 1, 44. The value 127 below announces a 64-bit one.
    f += static_cast<char>(126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  } else {
    f += static_cast<char>(127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((static_cast<uint64_t>(payload.size()) >> (8 * i)) & 0xff);
  }
  f += payload;
  return f;
}

}  // namespace

// Names match without regard to ASCII case and the first match wins; a missing header gives an
// empty string.
std::string WsHandshake::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::text::EqualFoldASCII(k, name)) return v;
  }
  return "";
}

class ConnImpl : public FakeWsConn, public std::enable_shared_from_this<ConnImpl> {
 public:
  // Takes ownership of the socket and the TLS object; a null ssl means plain TCP.
  ConnImpl(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {
    if (pipe(wake_) != 0) throw std::runtime_error("pipe");
  }
  ~ConnImpl() override {
    // The thread uses everything freed below, so it has to finish first.
    if (thread_.joinable()) thread_.join();
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) close(fd_);
    close(wake_[0]);
    close(wake_[1]);
  }

  // Returned without a lock: the connection thread fills hs_ before it hands the connection out
  // and does not change it afterwards.
  const WsHandshake& handshake() const override { return hs_; }

  std::optional<WsFrameIn> Next(std::chrono::milliseconds timeout) override {
    std::unique_lock lk(mu_);
    // Messages that arrived before the end are still delivered after it; nullopt means a timeout
    // or an ended connection with nothing left.
    cv_.wait_for(lk, timeout, [&] { return !in_.empty() || ended_; });
    if (in_.empty()) return std::nullopt;
    WsFrameIn f = std::move(in_.front());
    in_.pop_front();
    return f;
  }
  // The senders just queue bytes and return before anything is written; the connection thread
  // writes them in queue order.
  void SendText(std::string data) override { Queue(Frame(1, data)); }
  void SendBinary(std::string data) override { Queue(Frame(2, data)); }
  void SendPing(std::string payload) override { Queue(Frame(9, payload)); }
  void SendClose(int code, std::string reason) override {
    std::string p;
    // The code goes first in network byte order: 1000 becomes 3, 232. Sending a close does not
    // stop the thread, which goes on reading.
    p += static_cast<char>(code >> 8);
    p += static_cast<char>(code & 0xff);
    p += reason;
    Queue(Frame(8, p));
  }
  void SendFrame(int opcode, std::string payload) override { Queue(Frame(opcode, payload)); }
  void Drop() override {
    {
      std::lock_guard lk(mu_);
      // Pump takes the queue and this flag together and writes before it looks at the flag, so
      // frames queued earlier still go out first.
      drop_ = true;
    }
    Wake();
  }
  void SetAutoPong(bool on) override { autoPong_ = on; }
  int Pings() const override {
    std::lock_guard lk(mu_);
    return pings_;
  }
  bool WaitPings(int n, std::chrono::milliseconds timeout) const override {
    std::unique_lock lk(mu_);
    // The end of the connection does not satisfy this condition, so a connection that ends early
    // still waits out the timeout.
    return cv_.wait_for(lk, timeout, [&] { return pings_ >= n; });
  }
  bool WaitEnded(std::chrono::milliseconds timeout) const override {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return ended_; });
  }
  std::optional<int> ClientCloseCode() const override {
    std::lock_guard lk(mu_);
    return closeCode_;
  }

  // Runs the connection on its own thread; `onHandshake` decides the status (101 accepts) and
  // is told the outcome.
  void Run(std::function<int(const WsHandshake&)> decide, std::function<void(std::shared_ptr<ConnImpl>)> accepted) {
    thread_ = std::thread([this, decide = std::move(decide), accepted = std::move(accepted)]() mutable {
      Serve(decide, accepted);
      // Runs however Serve returns, so a failed handshake also wakes those waiting for the end.
      End();
    });
  }

  void Stop() {
    {
      std::lock_guard lk(mu_);
      drop_ = true;
      stopping_ = true;
    }
    Wake();
    // Wake reaches a thread in poll, but a thread blocked in a TLS handshake or a read needs the
    // socket itself shut down.
    shutdown(fd_, SHUT_RDWR);
  }
  void Join() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  // The bytes are in the queue before the wake byte is written, so the woken thread is sure to
  // find them.
  void Queue(std::string bytes) {
    {
      std::lock_guard lk(mu_);
      out_.push_back(std::move(bytes));
    }
    Wake();
  }
  void Wake() {
    char c = 1;
    (void)!write(wake_[1], &c, 1);
  }
  void End() {
    {
      std::lock_guard lk(mu_);
      ended_ = true;
    }
    cv_.notify_all();
    // The peer sees the end now, but the descriptor stays open until the destructor, so a later
    // Stop cannot hit a reused number.
    shutdown(fd_, SHUT_RDWR);
  }

  // -1: closed or failed.
  ssize_t RawRead(char* buf, size_t n) {
    if (ssl_ != nullptr) {
      int r = SSL_read(ssl_, buf, static_cast<int>(n));
      return r > 0 ? r : -1;
    }
    ssize_t r = read(fd_, buf, n);
    return r > 0 ? r : -1;
  }
  bool RawWrite(std::string_view b) {
    // A client that has gone must fail the write, not end the test process with SIGPIPE.
    base::SigpipeGuard guard;
    // A write may take just part of the data, so the rest is retried until nothing is left.
    while (!b.empty()) {
      ssize_t r = ssl_ != nullptr ? SSL_write(ssl_, b.data(), static_cast<int>(b.size()))
                                  : send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
      if (r <= 0) return false;
      b.remove_prefix(static_cast<size_t>(r));
    }
    return true;
  }

  // Waits for input or for something to send; false when the connection is to end.
  bool Pump(std::string& buf) {
    for (;;) {
      std::deque<std::string> out;
      bool drop;
      {
        std::lock_guard lk(mu_);
        // Swapping the queue out lets the writes below run without the lock, so senders are not
        // held up by a slow client.
        out.swap(out_);
        drop = drop_;
      }
      for (auto& o : out) {
        if (!RawWrite(o)) return false;
      }
      if (drop) return false;
      // Bytes OpenSSL has already decrypted no longer show up in poll; without this check the
      // thread could sleep on input it already has.
      if (ssl_ != nullptr && SSL_pending(ssl_) > 0) break;
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0) return false;
      // The wake bytes are drained before the loop looks at the queue again, so a frame queued in
      // between is not missed.
      if (p[1].revents & POLLIN) {
        char tmp[64];
        (void)!read(wake_[0], tmp, sizeof tmp);
      }
      // A hangup or error also leads to the read, which reports it as a failure and ends the
      // connection.
      if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) break;
    }
    char tmp[16384];
    ssize_t n = RawRead(tmp, sizeof tmp);
    if (n < 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }

  void Serve(std::function<int(const WsHandshake&)>& decide, std::function<void(std::shared_ptr<ConnImpl>)>& accepted) {
    if (ssl_ != nullptr) {
      SSL_set_fd(ssl_, fd_);
      // The handshake writes too; a client that leaves during it must not end the process.
      base::SigpipeGuard guard;
      if (SSL_accept(ssl_) <= 0) return;
    }
    std::string buf;
    size_t end;
    // Reads until the blank line that ends the request head, giving up if more than 65536 bytes
    // arrive without one.
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > 65536 || !Pump(buf)) return;
    }
    const std::string head = buf.substr(0, end);
    // The four bytes of the separator go too; anything after them is kept as the start of the
    // first frame.
    buf.erase(0, end + 4);
    auto lines = base::text::Split(head, "\r\n");
    if (lines.empty()) return;
    // For "GET /chat HTTP/1.1" the second word, /chat, is the target.
    auto first = base::text::Split(lines[0], " ");
    if (first.size() >= 2) hs_.target = first[1];
    for (size_t i = 1; i < lines.size(); ++i) {
      auto colon = lines[i].find(':');
      if (colon == std::string::npos) continue;
      hs_.headers.emplace_back(lines[i].substr(0, colon),
                               std::string(base::text::TrimSpace(std::string_view(lines[i]).substr(colon + 1))));
    }
    const int status = decide(hs_);
    if (status != 101) {
      RawWrite("HTTP/1.1 " + std::to_string(status) + " Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    if (!RawWrite("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Accept: " + AcceptKey(hs_.Header("Sec-WebSocket-Key")) + "\r\n\r\n")) {
      return;
    }
    // Handed out just after the 101 response is written, so frames a test queues cannot get ahead
    // of it.
    accepted(shared_from_this());
    // These two outlive a single frame: they collect a fragmented message, and control frames
    // arriving between its parts leave them alone.
    std::string message;
    int messageOp = 0;
    for (;;) {
      // One frame: header, extended length, mask, payload.
      size_t need = 2;
      while (buf.size() < need) if (!Pump(buf)) return;
      const auto b0 = static_cast<uint8_t>(buf[0]), b1 = static_cast<uint8_t>(buf[1]);
      const bool fin = b0 & 0x80;
      const int op = b0 & 0x0f;
      const bool masked = b1 & 0x80;
      uint64_t len = b1 & 0x7f;
      // Works out the header size before the rest is read. A masked frame with 300 bytes of
      // payload has 2 + 2 + 4 = 8 bytes of header.
      size_t hdr = 2;
      if (len == 126) hdr += 2;
      if (len == 127) hdr += 8;
      if (masked) hdr += 4;
      while (buf.size() < hdr) if (!Pump(buf)) return;
      if (len == 126) {
        // Length bytes 1 and 44 give 256 + 44 = 300.
        len = (static_cast<uint8_t>(buf[2]) << 8) | static_cast<uint8_t>(buf[3]);
      } else if (len == 127) {
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<uint8_t>(buf[2 + i]);
      }
      // A frame announcing more than 64 MiB ends the connection without a close frame; the bound
      // also keeps hdr + len from overflowing.
      if (len > (64u << 20)) return;
      while (buf.size() < hdr + len) if (!Pump(buf)) return;
      std::string payload = buf.substr(hdr, len);
      if (masked) {
        // The key is the last four bytes of the header, and payload byte i is XORed with key byte
        // i mod 4. Unmasked frames are accepted as they are.
        const std::string key = buf.substr(hdr - 4, 4);
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ key[i % 4]);
      }
      // Removes exactly one frame; a following one that came in the same read stays for the next
      // round.
      buf.erase(0, hdr + len);
      if (op == 9) {
        // The pong is queued before the ping counts, so what a test sends after WaitPings
        // follows the pong.
        if (autoPong_) Queue(Frame(10, payload));
        {
          std::lock_guard lk(mu_);
          ++pings_;
        }
        cv_.notify_all();
      } else if (op == 8) {
        {
          std::lock_guard lk(mu_);
          if (payload.size() >= 2) {
            // Payload bytes 3 and 232 give 1000. Without a code the value is 1005, which the
            // protocol reserves for "no status received".
            closeCode_ = (static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]);
          } else {
            closeCode_ = 1005;
          }
        }
        // Written directly, not queued, because returning ends the loop that would send the queue.
        // The reply repeats the client's code without its reason.
        RawWrite(Frame(8, payload.substr(0, 2)));
        return;
      } else if (op == 10) {
        // pong: nothing to do
      } else {
        // Continuation frames have opcode 0, so the message keeps the type of its first frame.
        if (op != 0) messageOp = op;
        message += payload;
        if (fin) {
          {
            std::lock_guard lk(mu_);
            in_.push_back({messageOp, std::move(message)});
          }
          cv_.notify_all();
          // A moved-from string has an unspecified value, so it is cleared before the next message
          // is gathered.
          message.clear();
        }
      }
    }
  }

  int fd_;
  SSL* ssl_;
  // A pipe that lets other threads interrupt poll: read end first, write end second.
  int wake_[2];
  std::thread thread_;
  WsHandshake hs_;
  // Atomic because a test thread sets it while the connection thread reads it without the lock.
  std::atomic<bool> autoPong_{true};
  // Guards the queues, flags, ping count and close code below.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<WsFrameIn> in_;
  std::deque<std::string> out_;
  bool drop_ = false, stopping_ = false, ended_ = false;
  int pings_ = 0;
  std::optional<int> closeCode_;
};

struct FakeWsServer::Impl {
  int listenFd = -1;
  int port = 0;
  bool tls = false;
  SSL_CTX* sslCtx = nullptr;
  std::filesystem::path caFile;
  std::thread acceptThread;
  std::atomic<bool> stopping{false};

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  int refuseStatus = 0;
  int connections = 0;
  std::vector<WsHandshake> handshakes;
  // Connections that finished the handshake and wait for Accept(), in the order they finished.
  std::deque<std::shared_ptr<ConnImpl>> ready;
  // Holds each connection until the server goes, including refused ones, so the destructor can
  // stop and join them.
  std::vector<std::shared_ptr<ConnImpl>> all;

  void Listen() {
    listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listenFd, 64) != 0) {
      throw std::runtime_error("fake websocket server: bind");
    }
    // Binding to port 0 let the kernel choose; the chosen port is read back here, before the
    // accept thread starts.
    socklen_t l = sizeof a;
    getsockname(listenFd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
    acceptThread = std::thread([this] { AcceptLoop(); });
  }

  void AcceptLoop() {
    for (;;) {
      int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      // Checked before the descriptor is used, so the destructor's own wake-up connection is
      // closed and not counted.
      if (stopping) {
        if (fd >= 0) close(fd);
        return;
      }
      if (fd < 0) continue;
      int one = 1;
      // Turns off the delay that gathers small writes, so short frames leave at once.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto c = std::make_shared<ConnImpl>(fd, tls ? SSL_new(sslCtx) : nullptr);
      {
        std::lock_guard lk(mu);
        // Counted before any handshake, so refused and unfinished connections are included.
        ++connections;
        all.push_back(c);
      }
      c->Run(
          [this](const WsHandshake& hs) {
            int status;
            {
              std::lock_guard lk(mu);
              // Recorded before the decision, so refused handshakes show up in Handshakes() too.
              handshakes.push_back(hs);
              status = refuseStatus == 0 ? 101 : refuseStatus;
            }
            cv.notify_all();
            return status;
          },
          [this](std::shared_ptr<ConnImpl> conn) {
            {
              std::lock_guard lk(mu);
              ready.push_back(std::move(conn));
            }
            cv.notify_all();
          });
    }
  }
};

FakeWsServer::FakeWsServer() : impl_(std::make_unique<Impl>()) {}

std::unique_ptr<FakeWsServer> FakeWsServer::Start() {
  std::unique_ptr<FakeWsServer> s(new FakeWsServer());
  s->impl_->Listen();
  return s;
}

std::unique_ptr<FakeWsServer> FakeWsServer::StartTLS() {
  std::unique_ptr<FakeWsServer> s(new FakeWsServer());
  auto pki = MakePKI();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // The context takes its own references to the certificate and key, so the PKI may be freed when
  // this function returns.
  if (SSL_CTX_use_certificate(ctx, pki->cert) != 1 || SSL_CTX_use_PrivateKey(ctx, pki->key) != 1) {
    throw std::runtime_error("fake websocket server: certificate");
  }
  // Set before Listen(), because the accept thread reads both fields without a lock.
  s->impl_->tls = true;
  s->impl_->sslCtx = ctx;
  char tmpl[] = "/tmp/talmo-ws-ca-XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0) throw std::runtime_error("fake websocket server: CA file");
  // mkstemp has created the file under a unique name; it is reopened by path below, and the
  // temporary stream flushes and closes at the end of its statement.
  close(fd);
  s->impl_->caFile = tmpl;
  std::ofstream(s->impl_->caFile) << Pem(pki->ca);
  s->impl_->Listen();
  return s;
}

FakeWsServer::~FakeWsServer() {
  impl_->stopping = true;
  shutdown(impl_->listenFd, SHUT_RDWR);
  // Wake accept() with a connection of our own, then stop.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(impl_->port));
  (void)connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  close(fd);
  // After this join nothing adds to the connection list, so the copy taken below is complete.
  impl_->acceptThread.join();
  close(impl_->listenFd);
  std::vector<std::shared_ptr<ConnImpl>> all;
  {
    std::lock_guard lk(impl_->mu);
    // Copied so that the joins run without the lock, which the connection threads' callbacks need
    // in order to finish.
    all = impl_->all;
    impl_->ready.clear();
  }
  // All are told to stop before the first join, so they wind down side by side. Once joined, no
  // callback can reach Impl any more, even if a test still holds a connection.
  for (auto& c : all) c->Stop();
  for (auto& c : all) c->Join();
  if (impl_->sslCtx != nullptr) SSL_CTX_free(impl_->sslCtx);
  if (!impl_->caFile.empty()) std::filesystem::remove(impl_->caFile);
}

int FakeWsServer::port() const { return impl_->port; }

// An empty scheme picks ws or wss to suit the server, and http becomes https under TLS. Any other
// scheme is kept, so "ws" on a TLS server stays "ws".
std::string FakeWsServer::url(std::string_view scheme) const {
  std::string s(scheme);
  if (s.empty()) s = impl_->tls ? "wss" : "ws";
  if (s == "http" && impl_->tls) s = "https";
  return s + "://127.0.0.1:" + std::to_string(impl_->port);
}

const std::filesystem::path& FakeWsServer::ca_file() const { return impl_->caFile; }

// Applies to handshakes decided from now on; 0 goes back to accepting them, and open connections
// are not affected.
void FakeWsServer::RefuseHandshakes(int status) {
  std::lock_guard lk(impl_->mu);
  impl_->refuseStatus = status;
}

// Each connection is handed out once; null means none completed its handshake in time.
std::shared_ptr<FakeWsConn> FakeWsServer::Accept(std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->mu);
  if (!impl_->cv.wait_for(lk, timeout, [&] { return !impl_->ready.empty(); })) return nullptr;
  auto c = impl_->ready.front();
  impl_->ready.pop_front();
  return c;
}

std::vector<WsHandshake> FakeWsServer::Handshakes() const {
  std::lock_guard lk(impl_->mu);
  return impl_->handshakes;
}

// Refused handshakes count as well, so this can succeed where Accept() would time out.
bool FakeWsServer::WaitHandshakes(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->handshakes.size() >= n; });
}

int FakeWsServer::Connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->connections;
}

}  // namespace talmo::testsupport
