// The Gemini and Bedrock back ends' streamed replies: the first byte picks the decoder. Gemini
// reads the body as server-sent events; Bedrock reads the body as event-stream messages. Tool
// argument pieces and ends only ever name a call that was started.
#include <set>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "pellix/provider/aws_eventstream.h"
#include "pellix/provider/bedrock.h"
#include "pellix/provider/gemini.h"
#include "pellix/provider/sse.h"

namespace {

using namespace pellix::provider;

void CheckCalls(const std::vector<Event>& out) {
  std::set<std::string> started;
  for (const Event& e : out) {
    if (const auto* s = std::get_if<EventToolStart>(&e)) started.insert(s->id);
    if (const auto* a = std::get_if<EventToolArgs>(&e))
      TALMO_FUZZ_CHECK(started.count(a->id) == 1, a->id);
    if (const auto* x = std::get_if<EventToolEnd>(&e))
      TALMO_FUZZ_CHECK(started.count(x->id) == 1, x->id);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body = talmo::fuzz::Text(data + 1, size - 1);
  std::vector<Event> out;
  if ((data[0] & 1) == 0) {
    GeminiStreamDecoder dec(false);
    SSEParser parser;
    bool over = false;
    auto emit = [&](SSEEvent e) {
      if (!over) over = dec.Handle(e, out);
    };
    if (parser.Feed(body, emit)) parser.Finish(emit);
    (void)dec.Assemble({});
    CheckCalls(out);
  } else {
    BedrockStreamDecoder dec("fuzz-model");
    // Each frame of the body in turn, and the payload alone as an untyped event.
    size_t at = 0;
    while (at + 12 <= body.size()) {
      const auto* p = reinterpret_cast<const unsigned char*>(body.data() + at);
      const size_t total = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
      if (total < 16 || at + total > body.size()) break;
      auto m = ParseEventStreamMessage(body.substr(at, total));
      at += total;
      if (!m) break;
      if (dec.Handle(*m, out)) break;
    }
    EventStreamMessage raw;
    raw.payload = std::string(body);
    (void)dec.Handle(raw, out);
    (void)dec.Assemble({});
    (void)BedrockEventTypeFromPayload(body);
  }
  return 0;
}
