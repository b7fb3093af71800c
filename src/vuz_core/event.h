// One link of a session's hash chain. The event's hash covers its index, time, type, raw JSON
// payload and the previous event's hash, so the last hash (the event-log root) commits to the
// whole history. EventCanonical is exactly the part that is hashed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/json_mapping.h"

namespace talmo::vuz_core {

struct Event {
  int64_t Index = 0;
  std::string Timestamp;  // RFC 3339 UTC whole seconds
  std::string Type;       // dotted ("session.started")
  std::string Payload;    // raw JSON
  std::string PrevHash;   // empty for the first event
  std::string Hash;

  bool operator==(const Event&) const = default;
};

// The hashed projection of an event: the first five fields of Event.
struct EventCanonical {
  int64_t Index = 0;
  std::string Timestamp;
  std::string Type;
  std::string Payload;
  std::string PrevHash;
};

// The members an event's hash covers, in hashed order.
template <class IO, class E>
void MapEventLink(IO& io, E& e) {
  namespace json = base::json;
  io.member("index", e.Index);
  io.member("timestamp", e.Timestamp);
  io.member("type", e.Type);
  // Written compacted (a payload that is not JSON fails the encoding). Decoded from a parsed
  // value it is the value's compact text, so number texts such as 1.50 may change; DecodeEvent
  // on text keeps the bytes that stand there.
  io.member("payload", e.Payload, json::raw, json::omit_empty);
  io.member("prev_hash", e.PrevHash, json::omit_empty);
}

template <class IO>
void mapping(IO& io, Event& e) {
  io.record("Event");
  MapEventLink(io, e);
  io.member("hash", e.Hash, base::json::omit_empty);
}

template <class IO>
void mapping(IO& io, EventCanonical& e) {
  io.record("EventCanonical", base::json::write_only);
  MapEventLink(io, e);
}

// The compact JSON of the event (one event-log line without its line feed), or the encoding
// error of a payload that is not valid JSON.
base::Result<std::string> MarshalEvent(const Event& e);

// Decodes one event from JSON text. The payload keeps the bytes that stand in the text, so an
// event read back hashes exactly as it was written.
base::Result<Event> DecodeEvent(std::string_view text);

}  // namespace talmo::vuz_core
