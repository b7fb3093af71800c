// Replies read by the transport that does without libcurl: a head either parses into a
// three-digit status and fields without line breaks, or is refused; its framing never admits
// both a length and chunks; a chunked body never decodes past its limit. The same bytes are then
// sent by a loopback server to the transport itself, whose chunked body must be the one the
// whole-input decoder reads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "base/http.h"
#include "base/http_wire.h"
#include "fuzz_support.h"

namespace hw = talmo::base::http_wire;
namespace http = talmo::base::http;

namespace {

constexpr size_t kLimit = 64;

int Listener(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) std::abort();
  socklen_t l = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  *port = ntohs(a.sin_port);
  return fd;
}

// Takes one request head and answers it with `reply`, then closes.
void Peer(int listenFd, std::string_view reply) {
  int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return;
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::read(c, buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  for (std::string_view rest = reply; !rest.empty();) {
    ssize_t n = ::send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::close(c);
}

void ThroughTransport(std::string_view in) {
  static int port = 0;
  static const int listenFd = Listener(&port);
  std::thread peer(Peer, listenFd, in);
  http::TransportOptions o;
  o.use_environment_proxy = false;
  o.follow_redirects = false;
  o.limits.connect = std::chrono::seconds(5);
  o.limits.response_headers = std::chrono::seconds(5);
  o.limits.total = std::chrono::seconds(5);
  o.limits.max_body_bytes = kLimit;
  http::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto r = http::NewDirectTransport(o)->RoundTrip(talmo::base::Context::Background(), req);
  peer.join();
  if (!r) return;
  TALMO_FUZZ_CHECK(r->body.size() <= kLimit, r->body);
  const size_t split = in.find("\r\n\r\n");
  if (split == std::string_view::npos) return;
  auto head = hw::ParseResponseHead(in.substr(0, split));
  if (!head || head->Status < 200 || head->Status == 204 || head->Status == 304) return;
  auto f = hw::Framing(head->Headers);
  if (!f || !f->Chunked) return;
  auto whole = hw::DecodeChunked(in.substr(split + 4), kLimit);
  TALMO_FUZZ_CHECK(whole && *whole && **whole == r->body, std::string(in.substr(split + 4)), r->body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = talmo::fuzz::Text(data, size);
  const size_t split = in.find("\r\n\r\n");
  auto head = hw::ParseResponseHead(in.substr(0, split));
  if (head) {
    TALMO_FUZZ_CHECK(head->Status >= 100 && head->Status <= 999, std::to_string(head->Status));
    for (const auto& [k, v] : head->Headers) {
      TALMO_FUZZ_CHECK(hw::ValidFieldName(k), k);
      TALMO_FUZZ_CHECK(v.find_first_of("\r\n") == std::string::npos, v);
    }
    if (auto f = hw::Framing(head->Headers); f && f->Chunked) {
      TALMO_FUZZ_CHECK(!f->LengthKnown, std::string(in.substr(0, split)));
    }
  }
  if (split != std::string_view::npos) {
    auto body = hw::DecodeChunked(in.substr(split + 4), kLimit);
    if (body && *body) TALMO_FUZZ_CHECK((*body)->size() <= kLimit, **body);
  }
  ThroughTransport(in);
  return 0;
}
