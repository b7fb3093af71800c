// What a websocket server sends after the upgrade, as the client reads it: frames of every
// kind, fragmentation, control frames, close codes, oversize messages and cut-off input. A
// loopback peer answers the handshake and then writes the input as it is; the client reads
// messages until the stream fails, which it must do without crashing or hanging.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <string>
#include <thread>

#include "base/encoding.h"
#include "base/ws.h"
#include "fuzz_support.h"

namespace ws = talmo::base::ws;

namespace {

int Listener(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) std::abort();
  socklen_t l = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  *port = ntohs(a.sin_port);
  return fd;
}

void Peer(int listenFd, std::string_view input) {
  int c = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return;
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = read(c, buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  std::string key;
  if (auto p = head.find("Sec-WebSocket-Key: "); p != std::string::npos) {
    key = head.substr(p + 19, head.find("\r\n", p) - p - 19);
  }
  key += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), d);
  std::string out = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: " +
                    talmo::base::encoding::Base64Encode(std::string_view(reinterpret_cast<char*>(d), sizeof d)) +
                    "\r\n\r\n";
  out += input;
  for (std::string_view rest = out; !rest.empty();) {
    ssize_t n = send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  shutdown(c, SHUT_WR);
  while (read(c, buf, sizeof buf) > 0) {
  }
  close(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int port = 0;
  static const int listenFd = Listener(&port);
  const std::string_view input = talmo::fuzz::Text(data, size);
  std::thread peer([&] { Peer(listenFd, input); });
  ws::DialOptions opts;
  opts.handshake_timeout = std::chrono::seconds(5);
  auto conn = ws::Dial(talmo::base::Context::Background(), "ws://127.0.0.1:" + std::to_string(port) + "/", opts);
  if (conn) {
    (*conn)->SetReadLimit(1 << 16);
    (*conn)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    for (;;) {
      auto m = (*conn)->Read();
      if (!m) break;
      if (m->data.size() > (1u << 16)) talmo::fuzz::Fail(__FILE__, __LINE__, "message over the read limit");
    }
    conn->reset();
  }
  peer.join();
  return 0;
}
