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

// Status line and header fields of a reply.
struct ResponseHead {
  int status = 0;
  base::http::Headers headers;
};

// Parses a reply head: the status line and the fields, without the blank line that ends them.
base::Result<ResponseHead> ParseResponseHead(std::string_view head);

// Chunked transfer coding, decoded as bytes arrive.
class ChunkedDecoder {
 public:
  // Decodes a prefix of `in`, appending payload bytes to `out`; returns how many bytes of `in`
  // were used. Less than all only when the body ended (Done) or more input is needed to go on.
  base::Result<size_t> Feed(std::string_view in, std::string& out);
  bool Done() const { return state_ == State::kDone; }

 private:
  enum class State { kSize, kData, kDataEnd, kTrailer, kDone };
  State state_ = State::kSize;
  std::string line_;
  uint64_t left_ = 0;
};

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
  Response(std::unique_ptr<EngineConn> conn, ResponseHead head, std::string rest, const base::Context& ctx);
  ~Response();
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  const ResponseHead& Head() const { return head_; }
  int Status() const { return head_.status; }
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
  ResponseHead head_;
  std::string pending_;  // bytes read from the socket, not yet handed on
  std::optional<base::Context> ctx_;
  uint64_t cb_ = 0;
  bool chunked_ = false;
  std::optional<uint64_t> length_;
  ChunkedDecoder chunks_;
  std::string decoded_;
  bool eof_ = false;
};

// Sends one request and reads the reply's head.
base::Result<std::unique_ptr<Response>> Do(const base::Context& ctx, const EngineHost& host, const Request& req);

}  // namespace talmo::runner::docker
