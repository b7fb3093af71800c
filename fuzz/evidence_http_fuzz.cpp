// Requests sent to the loopback HTTP servers (the evidence tool server, the login pages), taken
// apart by their own HTTP reader: a head either parses into a method, a target beginning with "/"
// and fields without line breaks, or is refused; the framing never admits both a length and
// chunks; a chunked body never decodes past its limit.
#include "fuzz_support.h"
#include "base/http_wire.h"

namespace es = talmo::base::http_wire;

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
    constexpr size_t kLimit = 64;
    const std::string_view wire = in.substr(split + 4);
    auto body = es::DecodeChunked(wire, kLimit);
    if (body && *body) TALMO_FUZZ_CHECK((*body)->size() <= kLimit, **body);
    // Fed in pieces as a socket delivers them, the decoder reads the same body as from the whole.
    es::ChunkedDecoder d(kLimit);
    std::string pending;
    std::optional<bool> done = false;
    for (size_t at = 0, step = 1; at < wire.size() && done && !*done; at += step, step = step % 7 + 1) {
      pending.append(wire.substr(at, step));
      auto r = d.Feed(pending);
      done = r ? std::optional<bool>(*r) : std::nullopt;
    }
    if (body && *body) TALMO_FUZZ_CHECK(done && *done && d.Body() == **body, **body);
    if (!body) TALMO_FUZZ_CHECK(!done || !*done, std::string(wire));
  }
  return 0;
}
