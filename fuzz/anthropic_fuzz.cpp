// The Anthropic back end's streamed reply as the server sends it: server-sent events turned into
// stream events and a final message. The first byte picks the subscription mode (which maps tool
// names back) and the chunk size the body is cut into.
#include "fuzz_support.h"
#include "pellix/provider/anthropic.h"
#include "stream_decoder_check.h"

using namespace pellix::provider;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body = talmo::fuzz::Text(data + 1, size - 1);
  const bool oauth = (data[0] & 1) != 0;
  const size_t step = 1 + (data[0] >> 1) % 13;
  AnthropicStreamDecoder dec({Tool{"read", "", "{}"}, Tool{"My_Tool", "", "{}"}}, oauth);
  talmo::fuzz::CheckStreamDecoder(dec, body, step, true);
  return 0;
}
