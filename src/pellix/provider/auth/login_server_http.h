// The HTTP side shared by the two loopback login servers: one listener, every request handed to
// one handler as plain values, and a shutdown that waits for requests in flight within a limit.
// It speaks HTTP through base/http_wire, so no HTTP library is loaded for logins.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/sync.h"

namespace pellix::provider::auth {

namespace base = talmo::base;

struct HttpRequest {
  std::string method;
  std::string path;    // decoded path
  std::string target;  // path and query as the request line wrote them
  std::string query;   // the raw query of `target`, without "?"
  std::string host;    // the Host header; empty when absent
  std::string origin;  // the Origin header; empty when absent
  bool has_origin = false;
  std::string content_type;
  std::string body;
};

struct HttpReply {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// "text/html; charset=utf-8" pages and plain-text answers.
HttpReply HtmlReply(int status, std::string body);
HttpReply TextReply(int status, std::string body);

// `ctx` is cancelled when a shutdown runs out of time, so long work in a handler can stop.
using HttpHandler = std::function<HttpReply(const HttpRequest& req, const base::Context& ctx)>;

class LoopbackHTTP {
 public:
  // Binds `host`:`port` (port 0: one the system picks); nothing is answered before Start.
  // Failures: "listen tcp <host>:<port>: <cause>".
  static base::Result<std::unique_ptr<LoopbackHTTP>> Bind(const std::string& host, int port, HttpHandler handler);
  ~LoopbackHTTP();
  LoopbackHTTP(const LoopbackHTTP&) = delete;
  LoopbackHTTP& operator=(const LoopbackHTTP&) = delete;

  int Port() const { return port_; }
  // Serves on a thread of its own.
  void Start();
  // Stops accepting and waits for the requests in flight; when `ctx` ends first they are told to
  // stop (their context is cancelled), still waited for, and the context's error is returned.
  base::Result<void> Shutdown(const base::Context& ctx);

 private:
  struct Impl;
  LoopbackHTTP();
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace pellix::provider::auth
