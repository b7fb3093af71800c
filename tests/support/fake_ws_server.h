// A websocket server on 127.0.0.1 for tests of websocket clients, plain (ws) or over TLS (wss,
// with a test CA made when the server starts).
//
// Every connection runs on its own thread. A test takes connections with Accept() and then reads
// what the client sent (messages, pings, a close frame) and scripts what the server sends or
// does (messages, pings, close frames, raw frames, dropping the TCP connection). Pings are
// answered with pongs unless the connection is told not to. Handshakes can be refused with an
// HTTP status. Written by hand over sockets (and OpenSSL for TLS) so it shares nothing with the
// client under test.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talmo::testsupport {

struct WsHandshake {
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  // First value of a header, compared without regard to case; empty when absent.
  std::string Header(std::string_view name) const;
};

struct WsFrameIn {
  int opcode = 0;  // 1 text, 2 binary
  std::string data;
};

class FakeWsConn {
 public:
  virtual ~FakeWsConn() = default;
  virtual const WsHandshake& handshake() const = 0;
  // The next data message the client sent, or nullopt when none came in time or the connection
  // ended.
  virtual std::optional<WsFrameIn> Next(std::chrono::milliseconds timeout = std::chrono::seconds(10)) = 0;
  virtual void SendText(std::string data) = 0;
  virtual void SendBinary(std::string data) = 0;
  virtual void SendPing(std::string payload = "") = 0;
  virtual void SendClose(int code, std::string reason = "") = 0;
  // One frame as given (FIN set, unmasked): for frames a well-behaved server would not send.
  virtual void SendFrame(int opcode, std::string payload) = 0;
  // Closes the TCP connection without a close frame.
  virtual void Drop() = 0;
  // Stop answering pings (the client then sees no pongs).
  virtual void SetAutoPong(bool on) = 0;
  // Pings received so far; WaitPings blocks until at least `n` came (true) or the time passed.
  virtual int Pings() const = 0;
  virtual bool WaitPings(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const = 0;
  // Blocks until the connection has ended (the client closed it or Drop was called).
  virtual bool WaitEnded(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const = 0;
  // The close code the client sent, if it sent a close frame.
  virtual std::optional<int> ClientCloseCode() const = 0;
};

class FakeWsServer {
 public:
  static std::unique_ptr<FakeWsServer> Start();
  // TLS with a certificate for 127.0.0.1 and localhost issued by a CA made for this server; the
  // CA's PEM is in ca_file() (point SSL_CERT_FILE at it).
  static std::unique_ptr<FakeWsServer> StartTLS();
  ~FakeWsServer();
  FakeWsServer(const FakeWsServer&) = delete;
  FakeWsServer& operator=(const FakeWsServer&) = delete;

  int port() const;
  // "ws://127.0.0.1:PORT" or "wss://127.0.0.1:PORT"; url("http") gives "http://..." (https).
  std::string url(std::string_view scheme = "") const;
  const std::filesystem::path& ca_file() const;

  // Answers handshakes with this HTTP status instead of 101 (0: accept).
  void RefuseHandshakes(int status);
  // The next connection whose handshake was accepted, in order of arrival.
  std::shared_ptr<FakeWsConn> Accept(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Handshakes received (accepted or not).
  std::vector<WsHandshake> Handshakes() const;
  // Blocks until at least `n` handshakes came (true) or the time passed.
  bool WaitHandshakes(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // TCP connections accepted so far.
  int Connections() const;

  struct Impl;

 private:
  FakeWsServer();
  std::unique_ptr<Impl> impl_;
};

}  // namespace talmo::testsupport
