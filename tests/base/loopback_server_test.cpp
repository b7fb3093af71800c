// The shared accept loop: a stop cuts idle connections at once but, when asked, lets a connection
// that is already being answered finish.
#include "base/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/fd.h"
#include "base/http_wire.h"
#include "base/sync.h"
#include "support/loopback_dial.h"

namespace talmo::base {
namespace {

std::string ReadAll(int fd) {
  std::string out;
  while (http_wire::RecvSome(fd, out)) {
  }
  return out;
}

TEST(ConnectionServer, StopSparesBusyConnectionsAndCutsIdleOnes) {
  auto s = ConnectionServer::Bind("127.0.0.1", 0);
  ASSERT_TRUE(s) << s.error().Text();
  Channel<int> busy(2), release(1), reading(2);
  (*s)->Start([&](ConnectionServer::Conn& c) {
    char b = 0;
    if (::recv(c.fd(), &b, 1, 0) != 1) return;
    if (b == 'w') {  // waits for more: an idle peer
      reading.Send(1);
      (void)::recv(c.fd(), &b, 1, 0);
      return;
    }
    ASSERT_TRUE(c.MarkBusy());
    busy.Send(1);
    release.Receive();
    http_wire::SendAll(c.fd(), "answer");
  });
  Fd worker = testsupport::DialLoopback((*s)->Port());
  Fd idle = testsupport::DialLoopback((*s)->Port());
  ASSERT_TRUE(http_wire::SendAll(worker.get(), "x"));
  ASSERT_TRUE(http_wire::SendAll(idle.get(), "w"));
  ASSERT_TRUE(busy.Receive());
  ASSERT_TRUE(reading.Receive());
  std::jthread stopper([&] { (*s)->Stop(true); });
  EXPECT_EQ(ReadAll(idle.get()), "");  // cut without an answer, while the other still works
  release.Send(1);
  stopper.join();
  EXPECT_EQ(ReadAll(worker.get()), "answer");
  // A stopped server takes no more connections.
  Fd late(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>((*s)->Port()));
  EXPECT_NE(::connect(late.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
}

TEST(ConnectionServer, BindRefusesNamesAndBusyPorts) {
  auto named = ConnectionServer::Bind("localhost", 0);
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().Text(), "listen tcp localhost:0: not an IP address");
  auto first = ConnectionServer::Bind("127.0.0.1", 0);
  ASSERT_TRUE(first);
  const int port = (*first)->Port();
  auto second = ConnectionServer::Bind("127.0.0.1", port);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "listen tcp 127.0.0.1:" + std::to_string(port) + ": address already in use");
  // Never started: stopping still frees the port.
  (*first)->Stop(false);
  EXPECT_TRUE(ConnectionServer::Bind("127.0.0.1", port));
}

}  // namespace
}  // namespace talmo::base
