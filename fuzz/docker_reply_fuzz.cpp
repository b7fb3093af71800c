// Replies of the container engine as the container runner reads them: the bytes after the reply
// head go through the runner's reply reader over a socket pair, the first byte choosing the head
// (chunked, with a length, or to the close) and how much came with it. A chunked body read in
// pieces must be the one the whole-input decoder reads; no body is longer than its input. Then
// the JSON bodies of create, wait and errors.
#include <sys/socket.h>

#include "base/http_wire.h"
#include "fuzz_support.h"
#include "runner/docker_http.h"
#include "runner/docker_records.h"

namespace docker = talmo::runner::docker;
namespace hw = talmo::base::http_wire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Kept under a socket pair's buffer, so the whole input is sent before the reader starts.
  if (size > 64 * 1024) return 0;
  const std::string_view s = talmo::fuzz::Text(data + 1, size - 1);
  const size_t withHead = std::min<size_t>(s.size(), data[0] >> 2);
  const std::string heads[] = {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked",
                               "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(s.size() / 2), "HTTP/1.1 200 OK",
                               "HTTP/1.1 204 No Content"};
  const std::string& headText = heads[data[0] % 4];

  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  talmo::base::Fd engine(sv[1]);
  const std::string_view later = s.substr(withHead);
  TALMO_FUZZ_CHECK(::send(engine.get(), later.data(), later.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(later.size()),
                   s);
  engine.Reset();
  auto head = hw::ParseResponseHead(headText);
  TALMO_FUZZ_CHECK(head.has_value(), headText);
  auto framing = hw::Framing(head->Headers);
  TALMO_FUZZ_CHECK(framing.has_value(), headText);
  docker::Response r(std::make_unique<docker::EngineConn>(talmo::base::Fd(sv[0])), *head, *framing,
                     std::string(s.substr(0, withHead)), talmo::base::Context::Background());
  auto body = r.ReadAll(1 << 20);
  if (body) TALMO_FUZZ_CHECK(body->size() <= s.size(), s);
  if (framing->Chunked) {
    auto whole = hw::DecodeChunked(s, SIZE_MAX);
    // The whole-input decoder needs more input exactly where the reader met the close.
    TALMO_FUZZ_CHECK(body.has_value() == (whole.has_value() && whole->has_value()), s);
    if (body) TALMO_FUZZ_CHECK(*body == **whole, *body, **whole);
  }

  (void)docker::DecodeCreateContainerReply(s);
  if (auto w = docker::DecodeWaitReply(s)) (void)w->StatusCode;
  (void)docker::EngineError(static_cast<int>(data[0]) + 300, s).Text();
  return 0;
}
