// Websocket client connections (ws and wss). A Conn is one open connection: one reader at a time,
// one writer at a time (writes, pings and the close are serialised inside), deadlines for reads
// and writes, a pong handler and a limit on incoming message size. Each connection runs its I/O
// on a thread of its own, so none of the blocking calls below ties up another connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/sync.h"

namespace talmo::base::ws {

using TimePoint = std::chrono::steady_clock::time_point;

enum class MessageType { kText = 1, kBinary = 2 };

struct Message {
  MessageType type = MessageType::kText;
  std::string data;
};

inline constexpr int kCloseNormalClosure = 1000;
inline constexpr int kCloseGoingAway = 1001;

struct DialOptions {
  // Extra handshake headers, sent as given. Authorization, Cookie and Proxy-Authorization count
  // as credentials: Dial refuses to send them over plain ws to a host that is not loopback.
  std::vector<std::pair<std::string, std::string>> headers;
  // Bounds the whole dial: name lookup, TCP connect, proxy tunnel, TLS and the upgrade.
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(45);
  // Use HTTP_PROXY / HTTPS_PROXY / NO_PROXY (ws goes by the HTTP one, wss by the HTTPS one);
  // loopback hosts are never proxied. Only http:// proxies (CONNECT tunnels) are supported.
  bool proxy_from_environment = false;
};

// When `err` (or a cause) reports a close frame received from the peer, its close code.
std::optional<int> CloseCode(const Error& err);

class Conn {
 public:
  virtual ~Conn() = default;

  // The next data message (text or binary). Pings are answered and pongs passed to the pong
  // handler on the way. Failures: a close frame ("websocket: close 1000 (normal)", see
  // CloseCode), "i/o timeout" (kDeadline) once the read deadline has passed, "websocket: read
  // limit exceeded", "use of closed network connection" after Close, or the network's error.
  // A failed read leaves the connection unusable.
  virtual Result<Message> Read() = 0;
  // One whole message; `deadline` bounds the write (a write that misses it kills the connection).
  virtual Result<void> Write(MessageType type, std::string_view data, std::optional<TimePoint> deadline) = 0;
  virtual Result<void> WritePing(std::string_view payload, std::optional<TimePoint> deadline) = 0;
  // A close frame with `code` and `reason` (the connection stays open until the peer answers or
  // Close is called).
  virtual Result<void> WriteClose(int code, std::string_view reason, std::optional<TimePoint> deadline) = 0;

  // Reads fail with "i/o timeout" once `deadline` passes (none: no limit). When it passes, the
  // network connection is closed: like a missed write deadline, it ends the connection.
  virtual void SetReadDeadline(std::optional<TimePoint> deadline) = 0;
  // Largest incoming message in bytes; a larger one fails the read.
  virtual void SetReadLimit(uint64_t bytes) = 0;
  // Called with each pong's payload, on the connection's I/O thread, while a Read is running.
  // It may call SetReadDeadline; it must not block.
  virtual void SetPongHandler(std::function<void(std::string_view)> handler) = 0;

  // Closes the network connection at once, without a close frame; a blocked Read or Write fails.
  // A second call fails with "use of closed network connection".
  virtual Result<void> Close() = 0;
};

// Opens a connection to a "ws://" or "wss://" URL. wss verifies the server's certificate and name
// against the system's trust roots (SSL_CERT_FILE / SSL_CERT_DIR name other ones). `ctx` bounds
// the dial only. Failures: "malformed ws or wss URL", "websocket: bad handshake" (no upgrade),
// "i/o timeout" (handshake time-out), the context's error, or the network's error.
Result<std::unique_ptr<Conn>> Dial(const Context& ctx, std::string_view url, const DialOptions& options);

}  // namespace talmo::base::ws
