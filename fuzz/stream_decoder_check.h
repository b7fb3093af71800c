// What every model back end's stream decoder is held to: the body goes through the event-stream
// parser in `step`-byte pieces, argument pieces and ends only name a call that was started, usage
// and done are left to the caller, an error means the "error" stop, and no assembled message
// holds an empty text or a call without arguments.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "pellix/provider/sse.h"

namespace talmo::fuzz {

template <class Decoder>
void CheckStreamDecoder(Decoder& dec, std::string_view body, size_t step, bool assistant_role) {
  using namespace pellix::provider;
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
    if (assistant_role) TALMO_FUZZ_CHECK(m.role == kRoleAssistant, m.role);
    for (const Content& c : m.content) {
      if (const auto* t = c.get<TextBlock>()) TALMO_FUZZ_CHECK(!t->text.empty(), body);
      if (const auto* call = c.get<ToolCallBlock>())
        TALMO_FUZZ_CHECK(!call->arguments.empty(), body);
    }
  }
  (void)dec.CurrentUsage(Prices{3, 15, 0.3, 3.75});
}

}  // namespace talmo::fuzz
