// Replies read by the transport that does without libcurl: a head either parses into a
// three-digit status and fields without line breaks, or is refused; its framing never admits
// both a length and chunks; a chunked body never decodes past its limit.
#include "fuzz_support.h"
#include "base/http_wire.h"

namespace hw = talmo::base::http_wire;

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
    constexpr size_t kLimit = 64;
    auto body = hw::DecodeChunked(in.substr(split + 4), kLimit);
    if (body && *body) TALMO_FUZZ_CHECK((*body)->size() <= kLimit, **body);
  }
  return 0;
}
