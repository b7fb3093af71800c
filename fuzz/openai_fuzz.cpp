// The chat-completions back end's streamed reply as the server sends it: server-sent events
// turned into stream events and a final message. The first byte picks the chunk size the body is
// cut into.
#include "fuzz_support.h"
#include "pellix/provider/openai.h"
#include "stream_decoder_check.h"

using namespace pellix::provider;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body = talmo::fuzz::Text(data + 1, size - 1);
  const size_t step = 1 + data[0] % 17;
  OpenAIStreamDecoder dec;
  talmo::fuzz::CheckStreamDecoder(dec, body, step, true);
  return 0;
}
