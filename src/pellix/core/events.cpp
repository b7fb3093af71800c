/*
 * Joins two optional event sinks into one that is never empty, so emitting code can call it
 * unchecked.
 */
#include "pellix/core/events.h"

namespace pellix::core {

EventSink WrapSink(EventSink on_event, EventSink sink) {
  if (!on_event) {
    if (sink) return sink;
    return [](const AgentEvent&) {};
  }
  if (!sink) return on_event;
  return [on_event = std::move(on_event), sink = std::move(sink)](const AgentEvent& e) {
    on_event(e);
    sink(e);
  };
}

}  // namespace pellix::core
