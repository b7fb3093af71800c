// Server-sent event streams as a model provider sends them. The first byte picks where the body is
// cut into chunks and how long a line may be; the events must not depend on the cuts, and none may
// come out of a stream whose line grew too long after that line.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "pellix/provider/sse.h"

namespace {

using pellix::provider::SSEEvent;
using pellix::provider::SSEParser;

std::string Show(const std::vector<SSEEvent>& evs) {
  std::string out;
  for (const SSEEvent& e : evs) out += "[" + e.event + "|" + e.data + "]";
  return out;
}

struct Run {
  std::vector<SSEEvent> events;
  bool ok = true;
};

Run Parse(std::string_view body, size_t step, size_t max_line) {
  Run r;
  SSEParser p(max_line);
  auto emit = [&](SSEEvent e) { r.events.push_back(std::move(e)); };
  for (size_t at = 0; at < body.size() && r.ok; at += step)
    r.ok = p.Feed(body.substr(at, step), emit);
  if (r.ok) p.Finish(emit);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body = talmo::fuzz::Text(data + 1, size - 1);
  const size_t step = 1 + data[0] % 7;
  const size_t max_line = (data[0] & 0x80) != 0 ? 32 : pellix::provider::kSSEMaxLine;

  Run whole = Parse(body, body.size() + 1, max_line);
  Run cut = Parse(body, step, max_line);
  TALMO_FUZZ_CHECK(whole.ok == cut.ok, body);
  TALMO_FUZZ_CHECK(whole.events == cut.events, Show(whole.events), Show(cut.events));
  for (const SSEEvent& e : whole.events) {
    TALMO_FUZZ_CHECK(!e.event.empty() || !e.data.empty(), body);
    TALMO_FUZZ_CHECK(e.event.find('\n') == std::string::npos, e.event);
  }
  return 0;
}
