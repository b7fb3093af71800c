// What the swarm reads that others wrote: a sub-agent's event log (and the lines a child prints,
// which the runner turns into activity and transcript), an agent record "meta.json", and the
// bytes a client sends to an inbox. Built three times, one target per SWARM_FUZZ_* definition.
#include <string>
#include <vector>

#include "base/fs.h"
#include "fuzz_support.h"
#include "pellix/swarm/inbox.h"
#include "pellix/swarm/meta.h"
#include "pellix/swarm/runner.h"
#include "pellix/swarm/swarm.h"

namespace base = talmo::base;
namespace swarm = pellix::swarm;

namespace {

class NullSink : public swarm::Sink {
 public:
  void Activity(const std::string&) override {}
  void Transcript(const std::string&) override {}
};

std::string Lines(const std::vector<swarm::Event>& events) {
  std::string out;
  for (const auto& e : events) {
    auto line = swarm::MarshalEvent(e);
    TALMO_FUZZ_CHECK(line.has_value(), e.Type, line ? "" : line.error().Text());
    out += *line + "\n";
  }
  return out;
}

[[maybe_unused]] void Events(std::string_view input) {
  // Read, written back and read again, the events are the same lines.
  auto events = swarm::readEvents(input);
  const std::string once = Lines(events);
  auto again = swarm::readEvents(once);
  TALMO_FUZZ_CHECK(Lines(again) == once, once, Lines(again));
  swarm::Agent a;
  a.setStatus(swarm::kDetached);
  a.setActivity("detached");
  swarm::replayEventsIntoAgent(a, events);
  TALMO_FUZZ_CHECK(a.Transcript().size() <= swarm::kMaxTranscriptLines);
  // The same bytes as a child's output lines.
  NullSink sink;
  for (const auto& part : talmo::fuzz::Split(input, '\n')) {
    if (auto e = swarm::parseEventLine(part)) {
      swarm::applyEventToSink(*e, sink);
      swarm::notifyPromptTurnEnd(a, *e);
    }
  }
}

[[maybe_unused]] void Meta(std::string_view input) {
  auto meta = swarm::decodeAgentMeta(input);
  if (!meta) return;
  auto text = swarm::encodeAgentMeta(*meta);
  TALMO_FUZZ_CHECK(text.has_value(), input, text ? "" : text.error().Text());
  auto back = swarm::decodeAgentMeta(*text);
  TALMO_FUZZ_CHECK(back.has_value(), *text, back ? "" : back.error().Text());
  auto twice = swarm::encodeAgentMeta(*back);
  TALMO_FUZZ_CHECK(twice && *twice == *text, *text, twice ? *twice : "");
}

[[maybe_unused]] void Inbox(std::string_view input) {
  // However the bytes arrive in pieces, the same lines come out, none holding a line break.
  std::string whole_pending;
  auto whole = swarm::takeInboxLines(whole_pending, input);
  std::string pending;
  std::vector<std::string> pieces;
  size_t step = input.empty() ? 1 : 1 + static_cast<unsigned char>(input[0]) % 7;
  for (size_t i = 0; i < input.size(); i += step) {
    for (auto& l : swarm::takeInboxLines(pending, input.substr(i, step))) pieces.push_back(std::move(l));
  }
  TALMO_FUZZ_CHECK(pieces == whole && pending == whole_pending, input);
  for (const auto& l : whole) TALMO_FUZZ_CHECK(l.find('\n') == std::string::npos, input, l);
  TALMO_FUZZ_CHECK(whole_pending.find('\n') == std::string::npos, input, whole_pending);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = talmo::fuzz::Text(data, size);
#if defined(SWARM_FUZZ_EVENTS)
  Events(input);
#elif defined(SWARM_FUZZ_META)
  Meta(input);
#else
  Inbox(input);
#endif
  return 0;
}
