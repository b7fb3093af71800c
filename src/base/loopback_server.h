// A TCP listener on a local address that hands every connection to one function, each on a thread
// of its own: the accept loop the program's small HTTP servers share.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace talmo::base {

class ConnectionServer {
 public:
  // One accepted connection as the serving function sees it.
  class Conn {
   public:
    int fd() const { return fd_; }
    // From here on a Stop that spares busy connections leaves this one be; false when the server
    // is already stopping (the connection may have been cut).
    bool MarkBusy();

   private:
    friend class ConnectionServer;
    struct Shared;
    Conn(int fd, std::shared_ptr<Shared> s, uint64_t id) : fd_(fd), s_(std::move(s)), id_(id) {}
    int fd_;
    std::shared_ptr<Shared> s_;
    uint64_t id_;
  };
  using ServeFunc = std::function<void(Conn&)>;

  // Binds `host` (an IPv4 or IPv6 address literal) at `port` (0: one the system picks).
  // Failures: "listen tcp <host>:<port>: <cause>". No SO_REUSEPORT: no later listener of the same
  // user may share the port and take connections meant for this one.
  static Result<std::unique_ptr<ConnectionServer>> Bind(const std::string& host, int port);
  ~ConnectionServer();
  ConnectionServer(const ConnectionServer&) = delete;
  ConnectionServer& operator=(const ConnectionServer&) = delete;

  int Port() const { return port_; }
  // Serves on a thread of its own until Stop; a second call does nothing.
  void Start(ServeFunc serve);
  // Stops accepting, shuts down the connections (all of them, or only those not marked busy), and
  // joins every connection's thread. Later calls do nothing.
  void Stop(bool spare_busy);

 private:
  struct Impl;
  ConnectionServer();
  std::shared_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace talmo::base
