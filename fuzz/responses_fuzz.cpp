// The Responses back end's streamed reply as the server sends it: typed events turned into stream
// events and a final message. The first byte picks the chunk size the body is cut into.
#include <set>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "pellix/provider/responses.h"

namespace {
using namespace pellix::provider;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body = talmo::fuzz::Text(data + 1, size - 1);
  const size_t step = 1 + data[0] % 17;

  CodexStreamDecoder dec("codex");
  std::vector<Event> out;
  bool over = false;
  SSEParser parser;
  auto emit = [&](SSEEvent e) {
    if (!over) over = dec.Handle(e, out);
  };
  for (size_t at = 0; at < body.size(); at += step) {
    if (!parser.Feed(body.substr(at, step), emit)) break;
  }
  parser.Finish(emit);

  std::set<std::string> started;
  for (const Event& e : out) {
    if (const auto* s = std::get_if<EventToolStart>(&e)) started.insert(s->id);
    if (const auto* a = std::get_if<EventToolArgs>(&e))
      TALMO_FUZZ_CHECK(started.count(a->id) == 1, a->id);
    if (const auto* t = std::get_if<EventToolEnd>(&e))
      TALMO_FUZZ_CHECK(started.count(t->id) == 1, t->id);
    TALMO_FUZZ_CHECK(
        !std::holds_alternative<EventUsage>(e) && !std::holds_alternative<EventDone>(e), body);
  }
  TALMO_FUZZ_CHECK(!dec.err() || dec.stop() == kStopError, dec.stop());
  for (bool drop : {false, true}) {
    Message m = dec.Assemble({}, drop);
    for (const Content& c : m.content) {
      if (const auto* t = c.get<TextBlock>()) TALMO_FUZZ_CHECK(!t->text.empty(), body);
      if (const auto* call = c.get<ToolCallBlock>())
        TALMO_FUZZ_CHECK(!call->arguments.empty(), body);
    }
  }
  (void)dec.CurrentUsage(Prices{3, 15, 0.3, 3.75});
  return 0;
}
