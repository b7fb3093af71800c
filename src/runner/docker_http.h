// HTTP/1.1 to the container engine over its Unix socket (or plain TCP): one connection per
// request, a body read as it arrives, and the connection handed over whole when the engine
// upgrades it to a raw stream (container attach). Small on purpose: the engine's API needs no
// keep-alive, redirects or proxies, and the attach stream needs the socket itself.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "base/http.h"
#include "base/http_wire.h"
#include "base/sync.h"

namespace talmo::runner::docker {

// Where the engine listens: a Unix socket path, or a TCP host and port.
struct EngineHost {
  bool unixSocket = true;
  std::string path;  // Unix socket
  std::string host;  // TCP
  std::string port;
  std::string text;  // as configured, for messages ("unix:///var/run/docker.sock")
};

inline constexpr std::string_view kDefaultEngineHost = "unix:///var/run/docker.sock";

// Parses a DOCKER_HOST value: "unix:///path" or "tcp://host[:port]" (port 2375 when left out;
// IPv6 hosts in brackets). Empty gives the default Unix socket.
base::Result<EngineHost> ParseEngineHost(std::string_view value);

// A connected socket to the engine. Shutdown may come from another task while one reads.
class EngineConn {
 public:
  explicit EngineConn(base::Fd fd) : fd_(std::move(fd)) {}
  base::Result<size_t> Read(std::span<char> buf);
  base::Result<void> WriteAll(std::string_view data);
  // Ends both directions: a blocked Read returns at once.
  void Shutdown();

 private:
  base::Fd fd_;
};

// Opens a connection, giving up when `ctx` ends or after 30 seconds.
base::Result<std::unique_ptr<EngineConn>> Dial(const base::Context& ctx, const EngineHost& host);

struct Request {
  std::string method = "GET";
  std::string target;  // path and query, already escaped
  std::string body;
  std::string contentType;  // set with a body
  base::http::Headers headers;
};

// A reply in progress. Reading fails with the context's error once the request's context ends.
class Response {
 public:
  // `framing` is what the head announces (http_wire::Framing).
  Response(std::unique_ptr<EngineConn> conn, base::http_wire::ResponseHead head, base::http_wire::BodyFraming framing,
           std::string rest, const base::Context& ctx);
  ~Response();
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  const base::http_wire::ResponseHead& Head() const { return head_; }
  int Status() const { return head_.Status; }
  // The next bytes of the body; 0 at its end.
  base::Result<size_t> ReadBody(std::span<char> buf);
  // The whole body, failing when it is longer than `limit`.
  base::Result<std::string> ReadAll(size_t limit);
  // The connection as a raw stream after an upgrade (bytes that came with the head first). The
  // request's context no longer reaches it; Shutdown ends it.
  base::Result<size_t> ReadRaw(std::span<char> buf);
  void Detach();
  void Shutdown();

 private:
  base::Result<size_t> readConn(std::span<char> buf);
  base::Result<size_t> fill();

  std::unique_ptr<EngineConn> conn_;
  base::http_wire::ResponseHead head_;
  std::string pending_;  // bytes read from the socket, not yet handed on
  std::optional<base::Context> ctx_;
  uint64_t cb_ = 0;
  bool chunked_ = false;
  std::optional<uint64_t> length_;
  // A body of any length streams through: what is decoded is taken out of the decoder's body.
  base::http_wire::ChunkedDecoder chunks_{SIZE_MAX};
  bool chunksDone_ = false;
  bool eof_ = false;
};

// Sends one request and reads the reply's head.
base::Result<std::unique_ptr<Response>> Do(const base::Context& ctx, const EngineHost& host, const Request& req);

}  // namespace talmo::runner::docker
