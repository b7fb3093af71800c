// Requests sent to the loopback HTTP servers (the evidence tool server, the login pages), taken
// apart by their own HTTP reader: a head either parses into a method, a target beginning with "/"
// and fields without line breaks, or is refused; the framing never admits both a length and
// chunks; a chunked body never decodes past its limit. The same bytes are also read from a socket
// by the servers' own loops (ReadHead, ReadBody), arriving in reads of 1 to 7 bytes, and must give
// what the whole-input readers give.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "fuzz_support.h"
#include "base/http_wire.h"

namespace es = talmo::base::http_wire;

namespace {

constexpr size_t kLimit = 64;

// Cuts `s` into pieces of 1, 2, ... 7, 1, ... bytes.
template <class F>
void Pieces(std::string_view s, F each) {
  for (size_t at = 0, step = 1; at < s.size(); at += step, step = step % 7 + 1) {
    if (!each(s.substr(at, step))) return;
  }
}

// `in` read by ReadHead and ReadBody from a socket whose peer sends it in pieces, one read each
// (a socket that keeps message bounds), then closes.
void ReadFromSocket(std::string_view in) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return;
  std::atomic<bool> stop{false};
  std::thread peer([&] {
    Pieces(in, [&](std::string_view p) {
      for (;;) {
        if (::send(sv[1], p.data(), p.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) return true;
        if ((errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) || stop) return false;
        pollfd w{sv[1], POLLOUT, 0};
        ::poll(&w, 1, 10);
      }
    });
    ::shutdown(sv[1], SHUT_WR);
  });
  std::string buf;
  auto head = es::ReadHead(sv[0], buf);
  const size_t split = in.find("\r\n\r\n");
  std::optional<es::RequestHead> read;
  if (head && *head) read = **head;
  if (split == std::string_view::npos) {
    // No end of head: the peer's close, or the head's limit.
    TALMO_FUZZ_CHECK(!read, std::string(in));
    TALMO_FUZZ_CHECK(head || head.error().code() == es::kTooLargeCode, std::string(in));
  } else if (head) {
    auto whole = es::ParseRequestHead(in.substr(0, split));
    TALMO_FUZZ_CHECK(read && whole && read->Method == whole->Method && read->Target == whole->Target &&
                         read->Headers == whole->Headers,
                     std::string(in.substr(0, split)));
    TALMO_FUZZ_CHECK(buf == in.substr(split + 4, buf.size()), buf);
  }
  if (read) {
    auto body = es::ReadBody(sv[0], *read, std::move(buf), kLimit);
    auto framing = es::Framing(*read);
    TALMO_FUZZ_CHECK(framing.has_value() || !body.has_value(), read->Target);
    const std::string_view rest = in.substr(split + 4);
    if (body && *body && framing && framing->Chunked) {
      auto whole = es::DecodeChunked(rest, kLimit);
      TALMO_FUZZ_CHECK(whole && *whole && **whole == **body, std::string(rest), **body);
    } else if (body && *body) {
      TALMO_FUZZ_CHECK(**body == rest.substr(0, framing->Length), std::string(rest), **body);
    }
  }
  stop = true;  // a peer still sending gives up
  peer.join();
  ::close(sv[0]);
  ::close(sv[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = talmo::fuzz::Text(data, size);
  const size_t split = in.find("\r\n\r\n");
  auto head = es::ParseRequestHead(in.substr(0, split));
  if (head) {
    TALMO_FUZZ_CHECK(!head->Target.empty() && head->Target[0] == '/', head->Target);
    TALMO_FUZZ_CHECK(head->Target.starts_with(head->Path), head->Path);
    for (const auto& [k, v] : head->Headers) {
      TALMO_FUZZ_CHECK(k.find_first_of("\r\n:") == std::string::npos, k);
      TALMO_FUZZ_CHECK(v.find_first_of("\r\n") == std::string::npos, v);
    }
    if (auto f = es::Framing(*head); f && f->Chunked) {
      TALMO_FUZZ_CHECK(!head->Header("Content-Length"), head->Target);
    }
  }
  if (split != std::string_view::npos) {
    const std::string_view wire = in.substr(split + 4);
    auto body = es::DecodeChunked(wire, kLimit);
    if (body && *body) TALMO_FUZZ_CHECK((*body)->size() <= kLimit, **body);
    // Fed in pieces as a socket delivers them, the decoder reads the same body as from the whole,
    // and refuses what the whole is refused for.
    es::ChunkedDecoder d(kLimit);
    std::string pending;
    std::optional<bool> done = false;
    Pieces(wire, [&](std::string_view p) {
      pending.append(p);
      auto r = d.Feed(pending);
      done = r ? std::optional<bool>(*r) : std::nullopt;
      return done && !*done;
    });
    if (body && *body) TALMO_FUZZ_CHECK(done && *done && d.Body() == **body, **body);
    if (!body) TALMO_FUZZ_CHECK(!done, std::string(wire));
    if (body && !*body) TALMO_FUZZ_CHECK(done && !*done, std::string(wire));
    // Every byte is searched for a line end a bounded number of times, however small the pieces.
    TALMO_FUZZ_CHECK(d.Scanned() <= 2 * wire.size() + 2, std::string(wire));
  }
  ReadFromSocket(in);
  return 0;
}
