// A scripted HTTP (or HTTPS) server on 127.0.0.1 for tests of network clients.
//
// Start() binds an ephemeral port and serves on its own thread until the destructor stops and
// joins it. Replies are scripted per method and path (a sequence: each request takes the next,
// the last repeats) or computed by a handler; a reply may be delayed, streamed in chunks, cut off
// mid-body, reset mid-body, never sent, or replaced by a closed connection. Every request is recorded. Unscripted paths get 404.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace talmo::testsupport {

struct Reply {
  enum class Mode {
    kNormal,        // status, headers and body at once (Content-Length)
    kChunked,       // `chunks` sent one by one (chunked encoding), `chunk_delay` before each
    kDropMidBody,   // declares the whole body's length, sends its first half, closes (FIN)
    kResetMidBody,  // declares the whole body's length, sends its first half, resets (RST)
    kNeverAnswer,   // reads the request and never answers until the server stops
    kCloseWithoutReply,  // reads the request and closes the connection without a byte
  };
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // before the reply starts
  Mode mode = Mode::kNormal;
  std::vector<std::string> chunks;
  std::chrono::milliseconds chunk_delay{0};

  static Reply Json(int status, std::string body) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  static Reply Text(int status, std::string body) {
    Reply r = Json(status, std::move(body));
    r.content_type = "text/plain";
    return r;
  }
};

struct RecordedRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // as sent: path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int remote_port = 0;

  // First value of a header, compared without regard to case; empty when absent.
  std::string Header(std::string_view name) const;
};

class FakeHttpServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  // Plain HTTP on 127.0.0.1 and an ephemeral port.
  static std::unique_ptr<FakeHttpServer> Start();
  // HTTPS with a self-signed certificate for 127.0.0.1 and localhost made for this server;
  // clients trust ca_pem().
  static std::unique_ptr<FakeHttpServer> StartTLS();

  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" (or https), without a trailing slash.
  std::string url() const;
  // PEM of the certificate of a TLS server (empty for plain HTTP).
  const std::string& ca_pem() const { return ca_pem_; }

  // Scripts `method` ("GET", "POST", ...; "*" for any) on `path` (exact, without query).
  void On(std::string method, std::string path, std::vector<Reply> replies);
  void On(std::string method, std::string path, Handler handler);

  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  size_t RequestCount(std::string_view path) const;
  // Blocks until at least `n` requests were received or `timeout` passed; true when they were.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // TCP connections the server accepted so far.
  uint64_t connections() const;

  struct Impl;

 private:
  FakeHttpServer();
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::string ca_pem_;
  bool tls_ = false;
};

}  // namespace talmo::testsupport
