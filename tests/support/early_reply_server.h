// A one-connection HTTP server on 127.0.0.1 that answers as soon as it has read a request's head
// and closes without reading the body, as a server refusing a request for its size may: a client
// still sending finds the connection gone (reset, since unread bytes were left behind).
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "support/loopback_dial.h"

namespace talmo::testsupport {

class EarlyReplyServer {
 public:
  explicit EarlyReplyServer(std::string reply) {
    thread_ = std::jthread([this, reply = std::move(reply)] {
      int c = ::accept(listener_.fd(), nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  ~EarlyReplyServer() { ::shutdown(listener_.fd(), SHUT_RDWR); }
  EarlyReplyServer(const EarlyReplyServer&) = delete;
  EarlyReplyServer& operator=(const EarlyReplyServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }

 private:
  LoopbackListener listener_;
  std::jthread thread_;
};

}  // namespace talmo::testsupport
